// Layer split: spreading the segments of a cut graph over several devices.
// Each segment goes to one device, every weight to the device of the first
// segment that uses it, within per-device memory budgets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vx {

// Where the weights and nodes of one graph go; vectors are indexed like the
// list of split back-ends.
struct GraphCutLayerSplitAssignment {
    std::vector<std::vector<ggml_tensor*>> tensors; // canonical weights per back-end, in placement order
    std::vector<uint64_t> bytes;                    // sum of their ggml_nbytes
    std::vector<uint64_t> first_segment;            // lowest segment placing a weight here; segment_count if none
    std::vector<uint64_t> end_segment;              // one past the highest such segment; 0 if none
    std::unordered_map<ggml_tensor*, ggml_backend_t> node_backends;
    uint64_t segment_count = 0;
    bool changed           = false; // the placement map gained an entry
};

// Places the plan's segments on the split back-ends (in list order) under
// budgets from free device memory (minus a 2 GiB reserve) and the limits
// (element k for back-end k; primary_limit_bytes for back-end 0 when the
// vector is empty; 0 means no limit). `placement` persists between calls:
// entries are only added, and an existing entry always wins.
// `canonical_param_tensor` maps a graph weight to its canonical weight (null:
// not a managed weight). On success *assignment_out is replaced; on failure
// one error line is logged and it is left as it was.
bool partition_graph_cut_layer_split(const char* label,
                                     ggml_cgraph* gf,
                                     const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_limits,
                                     uint64_t primary_limit_bytes,
                                     std::unordered_map<ggml_tensor*, ggml_backend_t>& placement,
                                     const std::function<ggml_tensor*(ggml_tensor*)>& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out);

// One line per back-end that received weights: at info level when the
// placement changed, at verbose level for a repeat.
void log_graph_cut_layer_split_assignment(const char* label,
                                          const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment);

// The device's name, else the back-end's name; "unknown" when that is null.
std::string layer_split_backend_device_display_name(ggml_backend_t backend);

// Block number of a weight name ("...transformer_blocks.12.attn..." gives 12);
// -1 for UNet block names and names without a block number.
int layer_split_tensor_block_index(const std::string& name);

} // namespace vx
