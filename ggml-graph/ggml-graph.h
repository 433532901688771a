// Graph utilities added to the tensor library: leaf access, use counts,
// copying a graph through a tensor mapping, and computing a range of a graph.
#pragma once

#include "ggml.h"
#include "ggml-backend.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maps a tensor of the source graph to the destination's tensor, or NULL for none.
typedef struct ggml_tensor * (*ggml_graph_tensor_map_t)(struct ggml_tensor * tensor, void * user);

GGML_API int ggml_graph_n_leafs(struct ggml_cgraph * graph);

// The leaf at index; a negative index counts from the end (-1 is the last leaf).
// An index outside the leaves aborts.
GGML_API struct ggml_tensor * ggml_graph_leaf(struct ggml_cgraph * graph, int index);

// Appends a leaf; a null tensor or a full graph aborts.
GGML_API void ggml_graph_add_leaf(struct ggml_cgraph * graph, struct ggml_tensor * tensor);

// Number of uses the graph recorded for the tensor; 0 when it knows none.
GGML_API int32_t ggml_graph_use_count(const struct ggml_cgraph * graph, const struct ggml_tensor * tensor);

// Rebuilds dst as a copy of src whose tensors are map(tensor): the mapped
// nodes and leaves in source order, with the source's use counts for every
// mapped tensor. The mapping must be one-to-one and give every node and leaf a
// tensor. On failure dst is left as it was.
GGML_API bool ggml_graph_cpy_mapped(struct ggml_cgraph * src, struct ggml_cgraph * dst, ggml_graph_tensor_map_t map,
                                    void * user);

// Gives every node and leaf of dst that src knows the use count recorded in src.
GGML_API bool ggml_graph_cpy_use_counts(const struct ggml_cgraph * src, struct ggml_cgraph * dst);

// Computes the nodes [start, end) of the graph on the back-end (asynchronously,
// as ggml_backend_graph_compute_async); GGML_STATUS_FAILED for an invalid range.
GGML_API enum ggml_status ggml_backend_graph_compute_async_range(ggml_backend_t backend, struct ggml_cgraph * graph,
                                                                 int start, int end);

#ifdef __cplusplus
}
#endif
