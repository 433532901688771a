// Structural fingerprint of a graph: positions instead of addresses, so two
// builds of the same network compare equal.
#include <cstring>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-graph.h"

namespace vx {
namespace ggml_graph_cut {

namespace {

// Smallest power of two, at least 2, that is no less than twice count: 5 gives 2, 4, 8, 16 and
// stops as 16 >= 10, while 0 stays at 2. The power of two lets slots be masked instead of divided.
size_t capacity_for(size_t count) {
    size_t capacity = 2;
    while (capacity < count * 2) {
        capacity *= 2;
    }
    return capacity;
}

// Hashes the address into a slot. Dropping the low four bits matters because aligned tensors have
// them equal, and the mask with capacity - 1 is a valid modulo just for a power-of-two capacity.
size_t slot_of(const ggml_tensor* tensor, size_t capacity) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(tensor);
    return static_cast<size_t>((address >> 20) ^ (address >> 4)) & (capacity - 1);
}

} // namespace

GraphLayoutTensors::GraphLayoutTensors(size_t expected_count) {
    tensors.reserve(expected_count);
    entries.assign(capacity_for(expected_count), Entry{});
}

// Linear probing that wraps through the mask. The caller must pass a non-null tensor that is not
// in the table yet, and at least one slot must be free or the loop would not end.
void GraphLayoutTensors::insert_entry(ggml_tensor* tensor, uint64_t position) {
    const size_t mask = entries.size() - 1;
    size_t slot       = slot_of(tensor, entries.size());
    while (entries[slot].tensor != nullptr) {
        slot = (slot + 1) & mask;
    }
    entries[slot] = Entry{tensor, position};
}

// Positions count from 1, so 0 can stand for null as well as for a tensor that was not added. The
// probe ends at an empty slot, which exists because add keeps the table at most half full.
uint64_t GraphLayoutTensors::position(const ggml_tensor* tensor) const {
    if (tensor == nullptr) {
        return 0;
    }
    const size_t mask = entries.size() - 1;
    size_t slot       = slot_of(tensor, entries.size());
    while (entries[slot].tensor != nullptr) {
        if (entries[slot].tensor == tensor) {
            return entries[slot].position;
        }
        slot = (slot + 1) & mask;
    }
    return 0;
}

void GraphLayoutTensors::add(ggml_tensor* tensor) {
    if (tensor == nullptr || position(tensor) != 0) {
        return;
    }
    // Checked before the insertion, so that capacity stays at least twice the new count. With 16
    // slots the eighth tensor still fits (16 < 16 is false); the ninth doubles the table to 32
    // first.
    if (entries.size() < tensors.size() * 2 + 2) {
        entries.assign(entries.size() * 2, Entry{});
        // A new capacity changes the slots, so the entries are placed again, with the same
        // positions as before: index + 1 in tensors.
        for (size_t i = 0; i < tensors.size(); ++i) {
            insert_entry(tensors[i], i + 1);
        }
    }
    tensors.push_back(tensor);
    insert_entry(tensor, tensors.size());
}

std::vector<uint64_t> graph_layout(ggml_cgraph* gf, bool with_buffer_details) {
    GGML_ASSERT(gf != nullptr);
    const int n_nodes = ggml_graph_n_nodes(gf);
    const int n_leafs = ggml_graph_n_leafs(gf);

    GraphLayoutTensors list(static_cast<size_t>(n_leafs) + static_cast<size_t>(n_nodes));
    for (int i = 0; i < n_leafs; ++i) {
        list.add(ggml_graph_leaf(gf, i));
    }
    for (int i = 0; i < n_nodes; ++i) {
        list.add(ggml_graph_node(gf, i));
    }
    // Tensors reached only through references (sources, view sources) join too.
    for (size_t i = 0; i < list.tensors.size(); ++i) {
        ggml_tensor* tensor = list.tensors[i];
        list.add(tensor->view_src);
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            list.add(tensor->src[s]);
        }
    }

    // Upper bound for reserving: a scale tensor writes 16 words less. Keep the sum in step with
    // the pushes below.
    const size_t words_per_tensor = 4 + (with_buffer_details ? 2 : 0) + 8 + 1 + GGML_MAX_SRC + 16;
    std::vector<uint64_t> layout;
    layout.reserve(2 + static_cast<size_t>(n_leafs) + static_cast<size_t>(n_nodes) +
                   list.tensors.size() * words_per_tensor);
    layout.push_back(static_cast<uint64_t>(n_nodes));
    layout.push_back(static_cast<uint64_t>(n_leafs));
    for (int i = 0; i < n_leafs; ++i) {
        layout.push_back(list.position(ggml_graph_leaf(gf, i)));
    }
    for (int i = 0; i < n_nodes; ++i) {
        layout.push_back(list.position(ggml_graph_node(gf, i)));
    }
    for (const ggml_tensor* tensor : list.tensors) {
        layout.push_back(static_cast<uint64_t>(tensor->op));
        layout.push_back(static_cast<uint64_t>(tensor->type));
        // Flags are part of the fingerprint, so an output flag left behind on a tensor changes the
        // result for the same graph.
        layout.push_back(static_cast<uint64_t>(static_cast<int64_t>(tensor->flags)));
        layout.push_back(static_cast<uint64_t>(tensor->view_offs));
        if (with_buffer_details) {
            layout.push_back(tensor->data != nullptr ? 1 : 0);
            ggml_backend_buffer_t buffer = tensor_buffer(tensor);
            // The buffer type enters by address, so a layout with buffer details can be compared
            // just within one process.
            layout.push_back(buffer != nullptr
                                 ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_type(buffer)))
                                 : 0);
        }
        for (int d = 0; d < 4; ++d) {
            layout.push_back(static_cast<uint64_t>(tensor->ne[d]));
            layout.push_back(static_cast<uint64_t>(tensor->nb[d]));
        }
        layout.push_back(list.position(tensor->view_src));
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            layout.push_back(list.position(tensor->src[s]));
        }
        if (tensor->op != GGML_OP_SCALE) {
            // Scale factors stay out: graphs that differ only in them share a plan.
            for (int p = 0; p < 16; ++p) {
                // Going through uint32_t avoids sign extension: -1 is stored as
                // 0x00000000FFFFFFFF.
                int32_t value = 0;
                std::memcpy(&value, reinterpret_cast<const char*>(tensor->op_params) + p * sizeof(int32_t),
                            sizeof(value));
                layout.push_back(static_cast<uint64_t>(static_cast<uint32_t>(value)));
            }
        }
    }
    return layout;
}

} // namespace ggml_graph_cut
} // namespace vx
