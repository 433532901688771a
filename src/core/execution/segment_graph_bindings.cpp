/*
 * Runs one full graph segment by segment by rewriting its tensors in place. The constructor
 * records each node's links and the storage of external inputs while the graph is intact. For each
 * segment, reset puts the links back and clears old storage, then bind_cached_inputs turns the cut
 * inputs into leaves that read cached values. The order matters, because reset would undo a
 * binding made before it. The graph and the cache must outlive the object, whose destructor still
 * writes to the nodes.
 */
#include "core/execution/segment_graph_bindings.h"

#include <utility>
#include <vector>

#include "core/log.h"

namespace vx {

namespace {

// The ggml allocator takes a tensor with a data pointer as already placed, so all storage fields
// are emptied to have it placed anew.
void clear_storage(ggml_tensor* tensor) {
    tensor->buffer = nullptr;
    tensor->data   = nullptr;
    tensor->extra  = nullptr;
}

ggml_tensor* segment_node(ggml_cgraph* graph, int32_t index) {
    if (index < 0 || index >= ggml_graph_n_nodes(graph)) {
        return nullptr;
    }
    return ggml_graph_node(graph, index);
}

} // namespace

SegmentGraphBindings::SegmentGraphBindings(GraphCutTensorCache& cache, const ggml_graph_cut::Plan& plan,
                                           ggml_cgraph* graph)
    : cache_(cache), graph_(graph) {
    GGML_ASSERT(graph_ != nullptr);
    const int n_nodes = ggml_graph_n_nodes(graph_);
    topology_.reserve(static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_nodes; ++i) {
        ggml_tensor* node = ggml_graph_node(graph_, i);
        Topology topology;
        topology.op = static_cast<int32_t>(node->op);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            topology.src[s] = node->src[s];
        }
        topology.view_src = node->view_src;
        topology.flags    = node->flags;
        topology_.emplace(node, topology);
    }
    for (const ggml_graph_cut::Segment& segment : plan.segments) {
        for (const ggml_graph_cut::Segment::InputRef& input : segment.inputs) {
            if (input.kind != 0) {
                continue;
            }
            ggml_tensor* tensor = ggml_graph_cut::input_tensor(graph_, input);
            // Storage of its own: a back-end buffer, or host memory without
            // one (a host tensor a CPU graph reads directly). Clearing the
            // latter would lose its values and rewire the caller's tensor.
            if (tensor != nullptr && (tensor->buffer != nullptr || tensor->data != nullptr)) {
                // An input read by several segments is recorded once; emplace ignores the repeats.
                external_bindings_.emplace(tensor, ExternalBinding{tensor->buffer, tensor->data, tensor->extra});
            }
        }
    }
}

SegmentGraphBindings::~SegmentGraphBindings() { restore(); }

// Puts back operations, sources, view links and flags only; buffers and data pointers are left to
// reset.
void SegmentGraphBindings::restore() {
    for (auto& entry : topology_) {
        ggml_tensor* node        = entry.first;
        const Topology& topology = entry.second;
        node->op                 = static_cast<ggml_op>(topology.op);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            node->src[s] = topology.src[s];
        }
        node->view_src = topology.view_src;
        node->flags    = topology.flags;
    }
}

void SegmentGraphBindings::reset(const ggml_graph_cut::Segment& segment) {
    // Comes first, so that a node the previous segment turned into a leaf has its operation and
    // sources again if this segment computes it.
    restore();
    for (const ggml_graph_cut::Segment::InputRef& input : segment.inputs) {
        ggml_tensor* tensor = ggml_graph_cut::input_tensor(graph_, input);
        if (tensor == nullptr) {
            continue;
        }
        if (input.kind == 0) {
            auto it = external_bindings_.find(tensor);
            if (it != external_bindings_.end()) {
                tensor->buffer = it->second.buffer;
                tensor->data   = it->second.data;
                tensor->extra  = it->second.extra;
            } else {
                // The segment's allocator places it; queued input data follows.
                clear_storage(tensor);
            }
        } else if (input.kind == 1) {
            clear_storage(tensor); // bound from the cache next
        }
        // Weights (kind 2) belong to the residency manager.
    }
    // Addresses from an earlier run would point into compute memory that may since have been
    // reused.
    for (int32_t index : segment.nodes) {
        ggml_tensor* node = segment_node(graph_, index);
        if (node != nullptr) {
            clear_storage(node);
        }
    }
}

// On failure the inputs handled so far stay rewired; the next reset or the destructor restores
// their links.
bool SegmentGraphBindings::bind_cached_inputs(const ggml_graph_cut::Segment& segment, const char* log_name) {
    // (initial view source, cached copy of it) of every cut input that is a view.
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> view_sources;
    for (const ggml_graph_cut::Segment::InputRef& input : segment.inputs) {
        if (input.kind != 1) {
            continue;
        }
        ggml_tensor* tensor = ggml_graph_cut::input_tensor(graph_, input);
        if (tensor == nullptr) {
            continue;
        }
        ggml_tensor* cached = cache_.get(input.name);
        if (cached == nullptr) {
            LOG_ERROR("%s missing graph cut cache tensor: %s", log_name != nullptr ? log_name : "", input.name.c_str());
            return false;
        }
        if (tensor->view_src != nullptr) {
            // The cache holds the view's storage owner: keep the view's offset into it.
            view_sources.emplace_back(topology_.at(tensor).view_src, cached);
            // The view keeps its byte offset but counts it from the cached copy: with view_offs
            // 256 it reads from byte 256 of the copy. Its own buffer stays null because ggml finds
            // a view's buffer through view_src.
            tensor->view_src = cached;
            tensor->buffer   = nullptr;
            tensor->data     = cached->data != nullptr ? static_cast<char*>(cached->data) + tensor->view_offs : nullptr;
        } else {
            tensor->buffer = cached->buffer;
            tensor->data   = cached->data;
        }
        tensor->extra = cached->extra;
        // Without operation and sources the tensor is a leaf, so its value is read and not
        // computed again from the earlier segment's nodes.
        tensor->op    = GGML_OP_NONE;
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            tensor->src[s] = nullptr;
        }
    }
    if (view_sources.empty()) {
        return true;
    }
    // Other views of the same storage read the cached copy too.
    for (int32_t index : segment.nodes) {
        ggml_tensor* node = segment_node(graph_, index);
        if (node == nullptr) {
            continue;
        }
        // Compared with the recorded link, since view_sources holds recorded owners too. ggml
        // points a view of a view straight at the storage owner, so one comparison is enough.
        ggml_tensor* recorded = topology_.at(node).view_src;
        if (recorded == nullptr) {
            continue;
        }
        for (const auto& pair : view_sources) {
            if (pair.first == recorded) {
                // Only the link changes; reset has cleared the node's data, which is set later
                // from the new owner plus the node's offset.
                node->view_src = pair.second;
                break;
            }
        }
    }
    return true;
}

} // namespace vx
