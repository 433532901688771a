// Segment graphs over the full graph's tensors, and compute-buffer measuring
// with weights and cached inputs left out.
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-graph.h"

namespace vx {
namespace ggml_graph_cut {

namespace {

// Makes tensors look allocated to the graph allocator for the duration of a
// measurement, then gives them their buffer, data and extra pointers back.
class AllocationExclusion {
public:
    AllocationExclusion() = default;
    // Not copyable, because two objects holding the same saved pointers would both write them
    // back, the second possibly over newer values.
    AllocationExclusion(const AllocationExclusion&) = delete;
    AllocationExclusion& operator=(const AllocationExclusion&) = delete;
    // Covers exits without an explicit restore. After an explicit one the list is empty and this
    // does nothing.
    ~AllocationExclusion() { restore(); }

    // Saves a tensor once. A second save would record the placeholder as the original data
    // pointer, and restore would leave it there. Null is accepted so that view_src can be passed
    // unchecked.
    void exclude(ggml_tensor* tensor) {
        if (tensor == nullptr || !seen_.insert(tensor).second) {
            return;
        }
        saved_.push_back({tensor, tensor->buffer, tensor->data, tensor->extra});
        // Any non-null address marks the tensor as placed; nothing is written to it.
        tensor->data = placeholder_address();
    }

    void restore() {
        for (const Saved& saved : saved_) {
            saved.tensor->buffer = saved.buffer;
            saved.tensor->data   = saved.data;
            saved.tensor->extra  = saved.extra;
        }
        saved_.clear();
        seen_.clear();
    }

private:
    struct Saved {
        ggml_tensor* tensor;
        ggml_backend_buffer_t buffer;
        void* data;
        void* extra;
    };

    // A static has a lasting, unique address, so the pointer stays valid for as long as a tensor
    // carries it.
    static void* placeholder_address() {
        static char placeholder;
        return &placeholder;
    }

    std::vector<Saved> saved_;
    std::unordered_set<const ggml_tensor*> seen_;
};

// Asks the graph allocator for the size it would need, without allocating the compute buffer.
// Tensors whose data is already set are skipped by the allocator, which is what
// AllocationExclusion relies on.
uint64_t reserve_size(ggml_backend_t backend, ggml_cgraph* graph) {
    ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    GGML_ASSERT(allocator != nullptr);
    size_t size = 0;
    ggml_gallocr_reserve_n_size(allocator, graph, nullptr, nullptr, &size);
    ggml_gallocr_free(allocator);
    return static_cast<uint64_t>(size);
}

// Kind 1 is looked up among the nodes, the other kinds among the leafs. An index out of range,
// such as the -1 of an unknown leaf, gives null.
ggml_tensor* node_or_leaf(ggml_cgraph* gf, const Segment::InputRef& input) {
    if (input.kind == 1) {
        if (input.node_index < 0 || input.node_index >= ggml_graph_n_nodes(gf)) {
            return nullptr;
        }
        return ggml_graph_node(gf, input.node_index);
    }
    return leaf_tensor(gf, input.leaf_index);
}

} // namespace

int leaf_count(ggml_cgraph* gf) {
    GGML_ASSERT(gf != nullptr);
    return ggml_graph_n_leafs(gf);
}

ggml_tensor* leaf_tensor(ggml_cgraph* gf, int index) {
    GGML_ASSERT(gf != nullptr);
    if (index < 0 || index >= ggml_graph_n_leafs(gf)) {
        return nullptr;
    }
    return ggml_graph_leaf(gf, index);
}

// A view has no memory of its own, so its buffer is read from the source. One step is enough
// because ggml points view_src at the root tensor when a view of a view is made.
ggml_backend_buffer_t tensor_buffer(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

// Size of the whole underlying tensor, not of the window a view shows: a view of 10 floats into a
// tensor of 100 counts 400 bytes. This fits cache_source_tensor, which also ends at the view
// source.
size_t cache_tensor_bytes(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return 0;
    }
    return ggml_nbytes(tensor->view_src != nullptr ? tensor->view_src : tensor);
}

// Goes back along src[0] while the tensor has no buffer and the source matches it in element count
// and byte size, then resolves a view to its source. The test compares sizes and not the
// operation, so a change to the loop condition alters which tensor is taken.
ggml_tensor* cache_source_tensor(ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return nullptr;
    }
    while (tensor_buffer(tensor) == nullptr && tensor->src[0] != nullptr &&
           ggml_nelements(tensor->src[0]) == ggml_nelements(tensor) &&
           ggml_nbytes(tensor->src[0]) == ggml_nbytes(tensor)) {
        tensor = tensor->src[0];
    }
    return tensor->view_src != nullptr ? tensor->view_src : tensor;
}

// Builds a graph that points at the full graph's own tensors instead of copying them. The caller
// owns the context returned in graph_ctx_out and must free it; that releases the graph structure
// and leaves the tensors alone. The output flags set below remain on those shared tensors after
// the return.
ggml_cgraph* build_segment_graph(ggml_cgraph* gf, const Segment& segment, ggml_context** graph_ctx_out) {
    GGML_ASSERT(gf != nullptr);
    GGML_ASSERT(graph_ctx_out != nullptr);

    std::unordered_set<const ggml_tensor*> segment_nodes;
    for (int32_t index : segment.nodes) {
        if (index >= 0 && index < ggml_graph_n_nodes(gf)) {
            segment_nodes.insert(ggml_graph_node(gf, index));
        }
    }

    // Whatever the segment reads but does not compute becomes a leaf here, including cut outputs
    // that are nodes in the full graph. Listing them as leafs keeps their own operations out of
    // the segment.
    std::vector<ggml_tensor*> leaves;
    std::unordered_set<const ggml_tensor*> collected;
    auto collect = [&](ggml_tensor* tensor) {
        if (tensor != nullptr && segment_nodes.count(tensor) == 0 && collected.insert(tensor).second) {
            leaves.push_back(tensor);
        }
    };
    // Declared inputs go first, then sources found through the nodes; collect drops repeats and
    // the segment's own nodes.
    for (const Segment::InputRef& input : segment.inputs) {
        collect(node_or_leaf(gf, input));
    }
    for (int32_t index : segment.nodes) {
        if (index < 0 || index >= ggml_graph_n_nodes(gf)) {
            continue;
        }
        ggml_tensor* node = ggml_graph_node(gf, index);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            collect(node->src[s]);
        }
        collect(node->view_src);
    }
    // Indexed loop, since collect may append to leaves and reallocate it while it runs.
    for (size_t i = 0; i < leaves.size(); ++i) {
        collect(leaves[i]->view_src);
    }

    // Room for the leafs and nodes with a small margin. The context is created with no_alloc, so
    // it holds graph metadata and no tensor data.
    const size_t graph_size = leaves.size() + segment.nodes.size() + 8;
    ggml_init_params params = {ggml_graph_overhead_custom(graph_size, false) + 1024, nullptr, true};
    ggml_context* graph_ctx = ggml_init(params);
    GGML_ASSERT(graph_ctx != nullptr);
    ggml_cgraph* segment_graph = ggml_new_graph_custom(graph_ctx, graph_size, false);
    GGML_ASSERT(segment_graph != nullptr);

    for (ggml_tensor* leaf : leaves) {
        ggml_graph_add_leaf(segment_graph, leaf);
    }
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* output = output_tensor(gf, segment, i);
        if (output == nullptr) {
            continue;
        }
        // The output flag stops the allocator from reusing this memory for later nodes, so the
        // value is still there when the segment has finished. For a view the memory belongs to the
        // source, which needs the flag as well.
        output->flags |= GGML_TENSOR_FLAG_OUTPUT;
        if (output->view_src != nullptr) {
            output->view_src->flags |= GGML_TENSOR_FLAG_OUTPUT;
        }
    }
    // Nodes are added in the order of segment.nodes, so that list must place sources before their
    // users.
    for (int32_t index : segment.nodes) {
        if (index >= 0 && index < ggml_graph_n_nodes(gf)) {
            ggml_graph_add_node(segment_graph, ggml_graph_node(gf, index));
        }
    }
    GGML_ASSERT(ggml_graph_cpy_use_counts(gf, segment_graph));

    *graph_ctx_out = graph_ctx;
    return segment_graph;
}

// Measures a segment by building its graph temporarily. The tensors are shared with the full
// graph, so data pointers and flags changed on the way are put back before returning. Kind 0
// inputs are not excluded and do count towards the size.
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const Segment& segment,
                                        const char* /*log_name*/) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    if (segment.nodes.empty()) {
        return 0;
    }

    // Cut outputs come from the cache and weights from their owner: neither
    // takes space in the segment's compute buffer.
    AllocationExclusion exclusion;
    for (const Segment::InputRef& input : segment.inputs) {
        if (input.kind != 1 && input.kind != 2) {
            continue;
        }
        ggml_tensor* tensor = node_or_leaf(gf, input);
        if (tensor != nullptr) {
            // The view source is excluded along with the view, because it may appear as a leaf of
            // its own and would then be given space.
            exclusion.exclude(tensor);
            exclusion.exclude(tensor->view_src);
        }
    }

    // Has to be recorded before build_segment_graph sets the output flags. Left in place, they
    // would alter the fingerprint of the graph and the outputs build_plan picks for its final
    // segment.
    std::vector<std::pair<ggml_tensor*, int32_t>> saved_flags;
    std::unordered_set<const ggml_tensor*> flagged;
    // The set keeps the first record when two outputs share a view source.
    auto remember_flags = [&](ggml_tensor* tensor) {
        if (tensor != nullptr && flagged.insert(tensor).second) {
            saved_flags.emplace_back(tensor, tensor->flags);
        }
    };
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* output = output_tensor(gf, segment, i);
        if (output != nullptr) {
            remember_flags(output);
            remember_flags(output->view_src);
        }
    }

    ggml_context* graph_ctx    = nullptr;
    ggml_cgraph* segment_graph = build_segment_graph(gf, segment, &graph_ctx);
    const uint64_t size        = reserve_size(backend, segment_graph);
    ggml_free(graph_ctx);

    for (const auto& saved : saved_flags) {
        saved.first->flags = saved.second;
    }
    exclusion.restore();
    return size;
}

// Compute buffer size for running the whole graph in one go, with parameter leafs and views of
// them left out. An empty params set excludes nothing, so leafs without data are then counted.
uint64_t measure_graph_compute_buffer(ggml_backend_t backend, ggml_cgraph* gf, const ParamTensorSet& params) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(gf != nullptr);
    AllocationExclusion exclusion;
    if (!params.empty()) {
        const int n_leafs = ggml_graph_n_leafs(gf);
        for (int i = 0; i < n_leafs; ++i) {
            ggml_tensor* leaf = ggml_graph_leaf(gf, i);
            if (params.count(leaf) != 0 || (leaf->view_src != nullptr && params.count(leaf->view_src) != 0)) {
                exclusion.exclude(leaf);
                exclusion.exclude(leaf->view_src);
            }
        }
    }
    const uint64_t size = reserve_size(backend, gf);
    exclusion.restore();
    return size;
}

} // namespace ggml_graph_cut
} // namespace vx
