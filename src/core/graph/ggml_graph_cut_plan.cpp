// Cut plans: a cut-marked graph turned into validated segments, cached per
// session and recognised again by the graph's fingerprint.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "ggml-graph.h"

namespace vx {
namespace ggml_graph_cut {

namespace {

// What the segment builder shares across the segments of one plan.
struct PlanBuildState {
    // Graph, backend and parameter set are borrowed and must outlive the state.
    ggml_cgraph* gf;
    ggml_backend_t backend;
    const ParamTensorSet* params;
    std::unordered_map<const ggml_tensor*, int32_t> node_index;
    std::unordered_map<const ggml_tensor*, int32_t> leaf_index; // first position of each leaf
    // Node positions of the outputs of segments built so far. Later segments stop their walk there
    // and read the node as an input.
    std::unordered_set<int32_t> covered;
};

// Group key of a cut name: the text after the prefix, up to the first bar, with one trailing bar
// dropped beforehand. After the prefix, "a|x" and "a|" both give "a". The name must be at least
// kCutPrefixLength long, which is why callers pass names of tensors accepted by
// is_graph_cut_tensor.
std::string cut_group(const char* name) {
    std::string rest(name + kCutPrefixLength);
    if (!rest.empty() && rest.back() == '|') {
        rest.pop_back();
    }
    const size_t bar = rest.find('|');
    return bar == std::string::npos ? rest : rest.substr(0, bar);
}

// An unnamed tensor is given its address as a name, which tells it apart within this graph but
// differs in another build.
std::string input_name(const ggml_tensor* tensor) {
    if (tensor->name[0] != '\0') {
        return std::string(tensor->name);
    }
    return vx_format("<tensor@%p>", static_cast<const void*>(tensor));
}

// Walks back from the outputs through src until it meets outputs of earlier segments or tensors
// that are not nodes; both become inputs. Inner nodes of earlier segments are not boundaries, so a
// node that two segments need without a cut is listed in both. Segments must therefore be built in
// execution order, with state.covered updated after each.
void build_segment(PlanBuildState& state, Plan& plan, Segment segment) {
    std::vector<ggml_tensor*> stack;
    for (int32_t output : segment.outputs) {
        stack.push_back(output >= 0 && output < ggml_graph_n_nodes(state.gf) ? ggml_graph_node(state.gf, output)
                                                                             : nullptr);
    }
    std::unordered_set<const ggml_tensor*> visited_inputs;
    // An ordered set, so that the node list comes out in ascending graph position, which is the
    // order the segment graph adds them in.
    std::set<int32_t> nodes;

    while (!stack.empty()) {
        ggml_tensor* tensor = stack.back();
        stack.pop_back();
        if (tensor == nullptr) {
            continue;
        }
        auto node = state.node_index.find(tensor);
        if (node != state.node_index.end()) {
            const int32_t k = node->second;
            // Tested before the node is taken into the segment: a covered node is read as a cut
            // input (kind 1) and its own sources are not followed.
            if (state.covered.count(k) != 0) {
                if (visited_inputs.insert(tensor).second) {
                    segment.inputs.push_back({1, input_name(tensor), -1, k});
                }
                continue;
            }
            if (!nodes.insert(k).second) {
                continue;
            }
            for (int s = 0; s < GGML_MAX_SRC; ++s) {
                if (tensor->src[s] != nullptr) {
                    stack.push_back(tensor->src[s]);
                }
            }
            continue;
        }
        if (!visited_inputs.insert(tensor).second) {
            continue;
        }
        // A view of a parameter counts as a parameter too, since its memory is the parameter's.
        // Kind 2 marks these, kind 0 the remaining leaf inputs.
        const bool is_param = state.params->count(tensor) != 0 ||
                              (tensor->view_src != nullptr && state.params->count(tensor->view_src) != 0);
        auto leaf           = state.leaf_index.find(tensor);
        // A tensor that is neither node nor leaf of the graph gets leaf index -1, which
        // plan_validation_failure later rejects.
        segment.inputs.push_back(
            {is_param ? 2 : 0, input_name(tensor), leaf != state.leaf_index.end() ? leaf->second : -1, -1});
    }

    segment.nodes.assign(nodes.begin(), nodes.end());
    // Orders inputs by kind, then name, so the order does not depend on how the stack happened to
    // be walked, except between equal names.
    std::stable_sort(segment.inputs.begin(), segment.inputs.end(),
                     [](const Segment::InputRef& a, const Segment::InputRef& b) {
                         if (a.kind != b.kind) {
                             return a.kind < b.kind;
                         }
                         return a.name < b.name;
                     });
    // Needs the finished node and input lists, so it comes after both are filled.
    segment.compute_bytes = measure_segment_compute_buffer(state.backend, state.gf, segment, nullptr);
    // Marked after the walk, not before: an output of this segment that feeds another of its
    // outputs has to be computed here and must not turn into an input.
    for (int32_t output : segment.outputs) {
        state.covered.insert(output);
    }
    plan.segments.push_back(std::move(segment));
}

} // namespace

// Returns an empty string for a usable plan, otherwise the first problem found. Segments are
// checked in execution order, with produced holding the outputs of those already passed, so a cut
// input is accepted just when an earlier segment delivers it.
std::string plan_validation_failure(ggml_cgraph* gf, const Plan& plan) {
    GGML_ASSERT(gf != nullptr);
    if (plan.segments.size() < 2) {
        return "fewer than two segments";
    }
    const int32_t n_nodes = ggml_graph_n_nodes(gf);
    const int32_t n_leafs = ggml_graph_n_leafs(gf);
    std::unordered_set<int32_t> produced;
    for (size_t i = 0; i < plan.segments.size(); ++i) {
        const Segment& segment = plan.segments[i];
        const std::string prefix = "segment " + std::to_string(i) + " ('" + segment.name + "')";
        if (segment.nodes.empty() || segment.outputs.empty()) {
            return prefix + " has no internal nodes or outputs";
        }
        for (const Segment::InputRef& input : segment.inputs) {
            if (input.kind == 1) {
                if (input.node_index < 0 || input.node_index >= n_nodes || produced.count(input.node_index) == 0) {
                    return prefix + " references an unavailable cut node " + std::to_string(input.node_index);
                }
            } else if (input.leaf_index < 0 || input.leaf_index >= n_leafs) {
                return prefix + " references an invalid leaf " + std::to_string(input.leaf_index);
            }
        }
        // Reset for each segment: the same node may occur in several segments, but not twice in
        // one. Outputs are stricter, as produced spans the whole plan.
        std::unordered_set<int32_t> seen;
        for (int32_t node : segment.nodes) {
            if (node < 0 || node >= n_nodes) {
                return prefix + " contains an invalid node " + std::to_string(node);
            }
            if (!seen.insert(node).second) {
                return prefix + " contains duplicate node " + std::to_string(node);
            }
        }
        for (int32_t output : segment.outputs) {
            if (output < 0 || output >= n_nodes || seen.count(output) == 0) {
                return prefix + " has an output outside its node set: " + std::to_string(output);
            }
            if (!produced.insert(output).second) {
                return prefix + " repeats output node " + std::to_string(output);
            }
        }
    }
    return std::string();
}

// Builds in a fixed order: fingerprint, whole-graph measurement, grouping of cuts, one segment per
// group, a final segment for what remains, keep sets, validation. A graph without cuts returns
// early as valid but with no segments, so callers need has_cuts as well as valid.
Plan build_plan(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params, const char* log_name) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    Plan plan;
    plan.built = true;
    plan.valid = true;
    const int n_nodes = ggml_graph_n_nodes(gf);
    // An empty graph yields a valid plan without layout, names or segments.
    if (n_nodes == 0) {
        return plan;
    }
    const int n_leafs = ggml_graph_n_leafs(gf);

    plan.layout = graph_layout(gf, false);
    plan.leaf_names.reserve(static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        plan.leaf_names.emplace_back(ggml_graph_leaf(gf, i)->name);
    }
    plan.graph_compute_bytes = measure_graph_compute_buffer(backend, gf, params);

    PlanBuildState state{gf, backend, &params, {}, {}, {}};
    state.node_index.reserve(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        // emplace keeps the first entry, so a tensor listed twice maps to its first position.
        state.node_index.emplace(node, i);
        if (is_graph_cut_tensor(node)) {
            plan.cut_nodes.emplace_back(i, std::string(node->name));
        }
    }

    std::vector<Segment> group_segments;
    // Maps a group to an index, not a pointer, because group_segments may reallocate as it grows.
    // Groups keep the order of their first cut: cuts "a|x" at node 10, "b" at 14 and "a|y" at 20
    // give segment a with outputs 10 and 20, then b with output 14.
    std::unordered_map<std::string, size_t> group_of;
    for (const auto& cut : plan.cut_nodes) {
        plan.has_cuts           = true;
        const std::string group = cut_group(cut.second.c_str());
        auto found              = group_of.find(group);
        if (found == group_of.end()) {
            found = group_of.emplace(group, group_segments.size()).first;
            group_segments.emplace_back();
            group_segments.back().name = group;
        }
        group_segments[found->second].outputs.push_back(cut.first);
    }
    if (!plan.has_cuts) {
        return plan;
    }

    state.leaf_index.reserve(static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        state.leaf_index.emplace(ggml_graph_leaf(gf, i), i);
    }
    for (Segment& segment : group_segments) {
        build_segment(state, plan, std::move(segment));
    }

    // The end of the graph is the first node bearing the final result name, or the last node if
    // none does.
    int32_t end_node = n_nodes - 1;
    for (int i = 0; i < n_nodes; ++i) {
        if (std::strcmp(ggml_graph_node(gf, i)->name, kFinalResultTensorName) == 0) {
            end_node = i;
            break;
        }
    }
    Segment final_segment;
    final_segment.name = kFinalSegmentName;
    // An end node that is itself a cut output has been produced already; adding it again would
    // fail validation as a repeated output.
    if (state.covered.count(end_node) == 0) {
        final_segment.outputs.push_back(end_node);
    }
    // Other nodes flagged as outputs must be computed as well. This reads the flags after segments
    // were measured, so it relies on the measurement putting them back; otherwise view sources of
    // cut outputs could show up here.
    for (int i = 0; i < n_nodes; ++i) {
        if (i != end_node && (ggml_graph_node(gf, i)->flags & GGML_TENSOR_FLAG_OUTPUT) != 0 &&
            state.covered.count(i) == 0) {
            final_segment.outputs.push_back(i);
        }
    }
    if (!final_segment.outputs.empty()) {
        build_segment(state, plan, std::move(final_segment));
    }

    // What each segment must keep: every cut output a later segment reads.
    std::unordered_set<std::string> running;
    // Walks backwards with the names that later segments read. If segment 1 reads h0 and segment 2
    // reads h1, segment 2 has keep_after {} and keep_at_start {h1}, and segment 1 has {h1} and
    // {h0, h1}. Segment 0 gets {h0, h1} for both, since names are not removed at their producer.
    for (auto it = plan.segments.rbegin(); it != plan.segments.rend(); ++it) {
        it->keep_after    = running;
        it->keep_at_start = running;
        for (const Segment::InputRef& input : it->inputs) {
            if (input.kind == 1) {
                it->keep_at_start.insert(input.name);
                running.insert(input.name);
            }
        }
    }

    // A plan that fails is still returned with its segments; valid tells the caller not to run
    // them.
    const std::string failure = plan_validation_failure(gf, plan);
    plan.valid                = failure.empty();
    if (!plan.valid && log_name != nullptr) {
        LOG_WARN("%s graph cut plan validation failed (%s); using monolithic execution", log_name, failure.c_str());
    }
    return plan;
}

// The fingerprint must be graph_layout(gf, false) of this same graph, as that is the form stored
// in the plan. Names are not part of it, so leaf names and cut names are compared here separately;
// cut names decide the grouping and thus the segments.
bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan, const std::vector<uint64_t>& fingerprint) {
    const int n_leafs = ggml_graph_n_leafs(gf);
    if (plan.leaf_names.size() != static_cast<size_t>(n_leafs) || plan.layout != fingerprint) {
        return false;
    }
    for (int i = 0; i < n_leafs; ++i) {
        if (plan.leaf_names[static_cast<size_t>(i)] != ggml_graph_leaf(gf, i)->name) {
            return false;
        }
    }
    // Steps through the recorded cuts alongside the graph. A cut that is extra, moved or renamed
    // fails inside the loop, a missing one at the final count.
    size_t met        = 0;
    const int n_nodes = ggml_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(gf, i);
        if (!is_graph_cut_tensor(node)) {
            continue;
        }
        if (met >= plan.cut_nodes.size() || plan.cut_nodes[met].first != i || plan.cut_nodes[met].second != node->name) {
            return false;
        }
        ++met;
    }
    return met == plan.cut_nodes.size();
}

bool plan_matches_graph(ggml_cgraph* gf, const Plan& plan) {
    return plan_matches_graph(gf, plan, graph_layout(gf, false));
}

// Looks the graph up in a list ordered by latest use and builds a plan on a miss. Matching looks
// at the graph alone, so one cache should serve one backend and one parameter set. Plans that
// failed validation are cached too, which spares rebuilding them. The returned reference belongs
// to the cache and lasts until that entry is evicted or the cache is cleared.
const Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* gf, PlanCache* cache, const ParamTensorSet& params,
                         const char* log_name) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(cache != nullptr);
    // Computed once here and compared with each candidate, instead of once per cached plan.
    const std::vector<uint64_t> fingerprint = graph_layout(gf, false);
    for (auto it = cache->begin(); it != cache->end(); ++it) {
        if (it->built && plan_matches_graph(gf, *it, fingerprint)) {
            // splice relinks the entry without copying the plan, so references to it stay valid.
            cache->splice(cache->begin(), *cache, it);
            return cache->front();
        }
    }
    const int64_t start = ggml_time_ms();
    cache->push_front(build_plan(backend, gf, params, log_name));
    // The new plan sits at the front, so eviction from the back drops the ones unused for longest.
    while (cache->size() > kPlanCacheCapacity) {
        cache->pop_back();
    }
    if (log_name != nullptr) {
        LOG_INFO("%s build cached graph cut plan done (taking %lld ms)", log_name,
                 static_cast<long long>(ggml_time_ms() - start));
    }
    return cache->front();
}

} // namespace ggml_graph_cut
} // namespace vx
