// Graph utilities added to the tensor library.

#include "ggml-graph.h"

#include "ggml-graph-layout.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Looks the tensor up without inserting it. On true, slot indexes the set's parallel arrays, such
// as use_counts; on false, slot is left untouched. The size test comes first because probing a
// table of size 0 would take a remainder by zero.
bool hash_holds(const struct ggml_hash_set & set, const struct ggml_tensor * tensor, size_t * slot) {
    if (set.size == 0 || tensor == nullptr) {
        return false;
    }
    const size_t i = ggml_hash_find(&set, tensor);
    // A lookup that misses can still return an index, that of the free slot where the key would
    // go, so only the used bit tells a stored tensor from an empty place.
    if (i == GGML_HASHSET_FULL || !ggml_bitset_get(set.used, i)) {
        return false;
    }
    *slot = i;
    return true;
}

size_t hash_used_slots(const struct ggml_hash_set & set) {
    size_t used = 0;
    for (size_t i = 0; i < set.size; ++i) {
        used += ggml_bitset_get(set.used, i) ? 1 : 0;
    }
    return used;
}

} // namespace

int ggml_graph_n_leafs(struct ggml_cgraph * graph) {
    return graph->n_leafs;
}

// With 5 leaves, index -2 becomes 3, while -6 becomes -1 and aborts.
struct ggml_tensor * ggml_graph_leaf(struct ggml_cgraph * graph, int index) {
    if (index < 0) {
        index += graph->n_leafs;
    }
    GGML_ASSERT(index >= 0 && index < graph->n_leafs);
    return graph->leafs[index];
}

// Writes only the leaf array; the visited hash set is not touched, so a leaf added here has no use
// count until one is stored separately.
void ggml_graph_add_leaf(struct ggml_cgraph * graph, struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor && graph->n_leafs < graph->size);
    graph->leafs[graph->n_leafs++] = tensor;
}

int32_t ggml_graph_use_count(const struct ggml_cgraph * graph, const struct ggml_tensor * tensor) {
    size_t slot = 0;
    if (graph == nullptr || !hash_holds(graph->visited_hash_set, tensor, &slot)) {
        return 0;
    }
    return graph->use_counts[slot];
}

// Works in two phases: first it maps every reachable tensor and collects the counts, then it
// rewrites dst. The callback runs at most once per source tensor, but it may already have run for
// many when the copy is refused.
bool ggml_graph_cpy_mapped(struct ggml_cgraph * src, struct ggml_cgraph * dst, ggml_graph_tensor_map_t map,
                           void * user) {
    // A graph view (capacity 0) shares its parent's hash set: rebuilding it
    // would clear the parent's use counts.
    if (src == nullptr || dst == nullptr || src == dst || map == nullptr || dst->grads != nullptr ||
        dst->grad_accs != nullptr || dst->size <= 0 || dst->size < src->n_nodes || dst->size < src->n_leafs) {
        return false;
    }

    std::unordered_map<struct ggml_tensor *, struct ggml_tensor *> cache;
    std::unordered_set<struct ggml_tensor *>                       produced;
    std::vector<struct ggml_tensor *>                              work;

    // Maps a tensor not seen yet; false when the mapping is not one-to-one.
    auto map_new = [&](struct ggml_tensor * tensor) -> bool {
        struct ggml_tensor * mapped = map(tensor, user);
        // Null results are exempt from the uniqueness test, so several tensors may map to none.
        // They are still cached and queued, which keeps their own sources reachable.
        if (mapped != nullptr && !produced.insert(mapped).second) {
            return false;
        }
        cache.emplace(tensor, mapped);
        work.push_back(tensor);
        return true;
    };
    // Nodes and leaves must map to a tensor of their own.
    auto map_member = [&](struct ggml_tensor * tensor) -> bool {
        auto it = cache.find(tensor);
        if (it != cache.end()) {
            // A tensor listed twice, or as both node and leaf, reuses its first mapping and does
            // not count as a collision.
            return it->second != nullptr;
        }
        return map_new(tensor) && cache[tensor] != nullptr;
    };

    for (int i = 0; i < src->n_nodes; ++i) {
        if (!map_member(src->nodes[i])) {
            return false;
        }
    }
    for (int i = 0; i < src->n_leafs; ++i) {
        if (!map_member(src->leafs[i])) {
            return false;
        }
    }

    std::vector<std::pair<struct ggml_tensor *, int32_t>> counts;
    // The list grows while it is walked, so the loop goes by index and copies the pointer out; an
    // iterator or reference would dangle once push_back reallocates.
    for (size_t w = 0; w < work.size(); ++w) {
        struct ggml_tensor * tensor = work[w];
        if (tensor->view_src != nullptr && cache.find(tensor->view_src) == cache.end() && !map_new(tensor->view_src)) {
            return false;
        }
        for (struct ggml_tensor * s : tensor->src) {
            if (s != nullptr && cache.find(s) == cache.end() && !map_new(s)) {
                return false;
            }
        }
        struct ggml_tensor * mapped = cache[tensor];
        size_t               slot   = 0;
        if (mapped != nullptr && hash_holds(src->visited_hash_set, tensor, &slot)) {
            // The mapped tensors are distinct, so each needs a slot of its own. With 2 slots in
            // dst, the third count gives 3 > 2 and fails here, before dst is changed.
            if (counts.size() + 1 > dst->visited_hash_set.size) {
                return false;
            }
            counts.emplace_back(mapped, src->use_counts[slot]);
        }
    }

    // No failure return follows this point. Clearing must precede the inserts below, since it
    // empties the hash set along with the node and leaf lists.
    ggml_graph_clear(dst);
    dst->order = src->order;
    dst->uid   = 0;
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[dst->n_nodes++] = cache[src->nodes[i]];
    }
    for (int i = 0; i < src->n_leafs; ++i) {
        ggml_graph_add_leaf(dst, cache[src->leafs[i]]);
    }
    for (const auto & [tensor, count] : counts) {
        dst->use_counts[ggml_hash_find_or_insert(&dst->visited_hash_set, tensor)] = count;
    }
    return true;
}

// Counts are gathered before any is written, so a false return leaves dst unchanged. Members src
// does not know keep what dst had.
bool ggml_graph_cpy_use_counts(const struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    if (src == nullptr || dst == nullptr || src->visited_hash_set.size == 0 || dst->visited_hash_set.size == 0) {
        return false;
    }

    std::vector<struct ggml_tensor *>        members;
    std::unordered_set<struct ggml_tensor *> seen;
    for (int i = 0; i < dst->n_nodes; ++i) {
        // Duplicates are dropped so that one missing tensor is not charged two slots in the
        // capacity check.
        if (seen.insert(dst->nodes[i]).second) {
            members.push_back(dst->nodes[i]);
        }
    }
    for (int i = 0; i < dst->n_leafs; ++i) {
        if (seen.insert(dst->leafs[i]).second) {
            members.push_back(dst->leafs[i]);
        }
    }

    size_t                                                used = hash_used_slots(dst->visited_hash_set);
    std::vector<std::pair<struct ggml_tensor *, int32_t>> counts;
    for (struct ggml_tensor * tensor : members) {
        size_t src_slot = 0;
        if (!hash_holds(src->visited_hash_set, tensor, &src_slot)) {
            continue;
        }
        size_t dst_slot = 0;
        if (!hash_holds(dst->visited_hash_set, tensor, &dst_slot)) {
            // Only tensors new to dst take a slot: with 7 of 8 used, one newcomer fits and a
            // second makes 9 and fails.
            if (++used > dst->visited_hash_set.size) {
                return false;
            }
        }
        counts.emplace_back(tensor, src->use_counts[src_slot]);
    }

    for (const auto & [tensor, count] : counts) {
        dst->use_counts[ggml_hash_find_or_insert(&dst->visited_hash_set, tensor)] = count;
    }
    return true;
}

enum ggml_status ggml_backend_graph_compute_async_range(ggml_backend_t backend, struct ggml_cgraph * graph, int start,
                                                        int end) {
    if (backend == nullptr || graph == nullptr || start < 0 || end < start || end > graph->n_nodes) {
        return GGML_STATUS_FAILED;
    }
    // An empty range succeeds without reaching the back-end.
    if (start == end) {
        return GGML_STATUS_SUCCESS;
    }
    struct ggml_cgraph view = ggml_graph_view(graph, start, end);
    return ggml_backend_graph_compute_async(backend, &view);
}
