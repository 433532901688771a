// Graph cutting: cut-point names set by the model code on the tensors a block
// hands on, and the per-device graph memory budgets of the --max-vram option.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace vx {
namespace ggml_graph_cut {

// Every cut name starts with this prefix: "ggml_runner_cut:" group "|" name "|".
constexpr const char* kCutPrefix      = "ggml_runner_cut:";
constexpr size_t kCutPrefixLength     = 16;

std::string make_graph_cut_name(const std::string& group, const std::string& name);
// Names the tensor as a cut point of the group; a null tensor is ignored.
void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name);
// True for a non-null tensor whose name has the cut prefix and ends in "|".
bool is_graph_cut_tensor(const ggml_tensor* tensor);

// Budgets in GiB: > 0 a budget, 0 none, < 0 free device memory minus that many GiB.
struct MaxVramAssignment {
    float default_gib = 0.0f;
    std::unordered_map<std::string, float> backend_gib;
    std::unordered_map<std::string, uint64_t> resolved_bytes;

    void reset(float default_value);
    // Applies the option text ("8", "cuda0=4,cpu=0", ...).
    bool parse(const std::string& text, std::string* error = nullptr);
    // Replaces the keys by the lower-case names of the devices they resolve to.
    bool canonicalize_backend_keys(std::string* error = nullptr);
    // Byte budget of the back-end (0: none); memoised per back-end name.
    uint64_t bytes_for_backend(ggml_backend_t backend);
};

bool parse_max_vram_budget_value(const std::string& text, float& value, std::string* error = nullptr);
float resolve_max_vram_gib(float gib, ggml_backend_t backend);
uint64_t max_vram_gib_to_bytes(float gib);

// One part of a cut graph, executed on its own compute buffer.
struct Segment {
    // A tensor the segment reads but does not compute.
    struct InputRef {
        int32_t kind = 0; // 0: graph input leaf, 1: output of an earlier segment, 2: weight
        std::string name;
        int32_t leaf_index = -1;
        int32_t node_index = -1;
    };

    uint64_t compute_bytes = 0;
    std::string name;
    std::vector<int32_t> nodes;   // ascending graph node indices
    std::vector<int32_t> outputs; // graph node indices the segment produces
    std::vector<InputRef> inputs; // sorted by (kind, name)
    std::unordered_set<std::string> keep_after;
    std::unordered_set<std::string> keep_at_start;
};

// The segmentation of one graph.
struct Plan {
    bool built                   = false;
    bool has_cuts                = false;
    bool valid                   = false;
    uint64_t graph_compute_bytes = 0;
    std::vector<uint64_t> layout;
    std::vector<std::string> leaf_names;
    std::vector<std::pair<int32_t, std::string>> cut_nodes;
    std::vector<Segment> segments;
};

// Node of the segment's i-th output; null when out of range.
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t i);
// Node (kind 1) or leaf (other kinds) of the input; null when out of range.
ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input);
// Distinct weight leaves of the segment, in input order.
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment);

} // namespace ggml_graph_cut
} // namespace vx
