// Side-effect rules of nodes and the node reordering helper of the extension
// layer.

#include "ggml-ext-impl.h"

#include <algorithm>

bool ggml_ext_is_view_op(const struct ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

const struct ggml_tensor * ggml_ext_ultimate_view_src(const struct ggml_tensor * tensor) {
    while (tensor != nullptr && tensor->view_src != nullptr) {
        tensor = tensor->view_src;
    }
    return tensor;
}

// Works from a list of known operations, so one that is not listed counts as having side effects.
// A null node is not pure either.
bool ggml_ext_is_pure(const struct ggml_tensor * node, bool allow_view_src) {
    if (node == nullptr) {
        return false;
    }
    // Apart from the four view operations, a node with a view source writes its result into
    // another tensor's memory, which is an effect others can see.
    if (!allow_view_src && node->view_src != nullptr && !ggml_ext_is_view_op(node)) {
        return false;
    }
    switch (node->op) {
        case GGML_OP_ADD:
        case GGML_OP_MUL:
        case GGML_OP_REPEAT:
        case GGML_OP_CONCAT:
        case GGML_OP_NORM:
        case GGML_OP_RMS_NORM:
        case GGML_OP_GROUP_NORM:
        case GGML_OP_MUL_MAT:
        case GGML_OP_SCALE:
        case GGML_OP_CONT:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
        case GGML_OP_FLASH_ATTN_EXT:
        case GGML_OP_UNARY:
        case GGML_OP_GLU:
            return true;
        // ggml_cast makes a CPY node whose second source is the node itself, which is how a cast
        // is told from a copy into a given destination.
        case GGML_OP_CPY:
            // a cast into a fresh tensor, not a copy into another tensor's memory
            return node->view_src == nullptr && node->src[1] == node;
        case GGML_OP_CUSTOM:
            return ggml_ext_is_extension_node(node);
        default:
            return false;
    }
}

namespace {

// A node writing into an earlier tensor's memory (not a plain view) whose
// operation is otherwise free of side effects.
bool is_inplace(const struct ggml_tensor * node) {
    return node->view_src != nullptr && !ggml_ext_is_view_op(node) && ggml_ext_is_pure(node, true);
}

} // namespace

// Moves the run [start, start + count) behind the nodes up to end, if no result changes by it. The
// checks come first and the graph is altered in the last step, so a false return leaves the order
// untouched.
bool ggml_ext_graph_delay(struct ggml_cgraph * graph, int start, int count, int end) {
    if (graph == nullptr || start < 0 || count <= 0) {
        return false;
    }
    const int n_nodes = ggml_graph_n_nodes(graph);
    // Comparing with the difference keeps start + count from overflowing, and also refuses a start
    // beyond the last node.
    if (count > n_nodes - start) {
        return false;
    }
    const int run_end = start + count;
    if (end < run_end || end > n_nodes) {
        return false;
    }
    struct ggml_tensor ** nodes = ggml_graph_nodes(graph);

    auto in_run = [&](const struct ggml_tensor * t) {
        for (int i = start; i < run_end; ++i) {
            if (nodes[i] == t) {
                return true;
            }
        }
        return false;
    };

    // What the run reads or writes, as the memory behind it.
    std::vector<const struct ggml_tensor *> run_memory;
    for (int i = start; i < run_end; ++i) {
        const struct ggml_tensor * node = nodes[i];
        if (ggml_ext_is_pure(node, false)) {
            // fine as it is
        } else if (is_inplace(node)) {
            // An in-place node may move only with the node whose memory it overwrites. If that
            // memory came from outside the run, nodes passed over could see it before the write
            // instead of after.
            const struct ggml_tensor * base = ggml_ext_ultimate_view_src(node);
            bool                       earlier_run_node = false;
            for (int j = start; j < i; ++j) {
                earlier_run_node = earlier_run_node || nodes[j] == base;
            }
            if (!earlier_run_node) {
                return false;
            }
        } else {
            return false;
        }
        run_memory.push_back(ggml_ext_ultimate_view_src(node));
        for (const struct ggml_tensor * src : node->src) {
            if (src != nullptr) {
                run_memory.push_back(ggml_ext_ultimate_view_src(src));
            }
        }
    }

    for (int i = run_end; i < end; ++i) {
        const struct ggml_tensor * node = nodes[i];
        if (!ggml_ext_is_pure(node, false)) {
            // A passed-over node may write into existing memory as long as the run does not touch
            // that memory; otherwise the run would read or overwrite different contents once it
            // comes later.
            const bool writes_view = (node->op == GGML_OP_CPY && node->view_src != nullptr) || is_inplace(node);
            if (!writes_view) {
                return false;
            }
            const struct ggml_tensor * written = ggml_ext_ultimate_view_src(node);
            if (std::find(run_memory.begin(), run_memory.end(), written) != run_memory.end()) {
                return false;
            }
        }
        for (const struct ggml_tensor * src : node->src) {
            // The whole view chain is walked, since reading a view of a run node needs that node
            // computed just as much as reading it directly.
            for (const struct ggml_tensor * t = src; t != nullptr; t = t->view_src) {
                if (in_run(t)) {
                    return false;
                }
            }
        }
    }

    // With start 1, count 1 and end 4, the nodes A B C D become A C D B.
    std::rotate(nodes + start, nodes + run_end, nodes + end);
    return true;
}
