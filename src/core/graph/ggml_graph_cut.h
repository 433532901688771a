// Graph cutting: cut-point names set by the model code on the tensors a block
// hands on, and the per-device graph memory budgets of the --max-vram option.
#pragma once

#include <cstdint>
#include <list>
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

// The weights a graph run uses.
using ParamTensorSet = std::unordered_set<const ggml_tensor*>;

// Name of the node that holds a runner's final result, and of the segment that computes it.
constexpr const char* kFinalResultTensorName = "ggml_runner_final_result_tensor";
constexpr const char* kFinalSegmentName      = "ggml_runner.final";
constexpr size_t kPlanCacheCapacity          = 4;

// Plans of one execution session, most recently used first. A linked list, so
// a reference to a cached plan stays valid while the plan stays cached.
using PlanCache = std::list<Plan>;

// Cuts the graph at its cut-marked nodes into validated segments. A graph
// without cut marks gives a valid plan without segments.
Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params, const char* log_name);
// The cached plan that fits the graph, built and cached (at most four) when none does.
const Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* gf, PlanCache* cache, const ParamTensorSet& params,
                         const char* log_name);
// The first check a cut plan fails (the reason logged when it is set aside),
// or an empty text when the plan is sound.
std::string plan_validation_failure(ggml_cgraph* gf, const Plan& plan);
// Whether a plan built earlier fits the graph with the given fingerprint.
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan, const std::vector<uint64_t>& fingerprint);
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan);

// Node of the segment's i-th output; null when out of range.
ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t i);
// Node (kind 1) or leaf (other kinds) of the input; null when out of range.
ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input);
// Distinct weight leaves of the segment, in input order.
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment);

// Distinct tensors in the order added, with a pointer-keyed open-addressing
// index; a tensor's position is its list index plus one.
struct GraphLayoutTensors {
    struct Entry {
        ggml_tensor* tensor = nullptr;
        uint64_t position   = 0;
    };

    std::vector<ggml_tensor*> tensors;
    std::vector<Entry> entries;

    explicit GraphLayoutTensors(size_t expected_count);
    // Appends the tensor unless it is null or listed already.
    void add(ggml_tensor* tensor);
    // Position of the tensor; 0 when null or not listed.
    uint64_t position(const ggml_tensor* tensor) const;

private:
    void insert_entry(ggml_tensor* tensor, uint64_t position);
};

// Structural fingerprint of the graph: equal for graphs of the same shape,
// wiring and operation parameters (scale factors excepted), whatever their
// tensor addresses.
std::vector<uint64_t> graph_layout(ggml_cgraph* gf, bool with_buffer_details);

int leaf_count(ggml_cgraph* gf);
// The leaf at the index; null when outside the leaves.
ggml_tensor* leaf_tensor(ggml_cgraph* gf, int index);

// A graph of the segment's nodes over the full graph's own tensors; the
// context it lives in goes to the caller, who frees it. Sets the output flag
// on the segment's outputs (and their view sources).
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out);
// Compute-buffer bytes of the segment, cut outputs and weights left out.
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment,
                                        const char* log_name);
// Compute-buffer bytes of the whole graph, weights left out.
uint64_t measure_graph_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params);

// Buffer of the tensor's view source, or of the tensor; null for null.
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor);
// Bytes of the tensor's view source, or of the tensor; 0 for null.
size_t cache_tensor_bytes(const ggml_tensor* tensor);
// The tensor whose bytes stand for this one when it is cached: unallocated
// same-size chains are followed through source 0.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor);

} // namespace ggml_graph_cut
} // namespace vx
