// Execution plans of the extension layer: which nodes of a graph the
// registered kernels compute (alone or as fused runs) and which stay with the
// back-end's own graph computation; graph executors offered by back-ends and
// the replay cache of their recordings; the procedures back-ends offer to
// kernels.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Defined in the back-end layer's internal header; passed by the scheduler.
struct ggml_backend_graph_optimize_params;

struct ggml_ext_plan;

// ---- plans ----------------------------------------------------------------------------

// Plans the graph for the back-end; NULL when the back-end's device has no
// registered kernel (the graph is then optimised once as a whole when params
// are given, and the caller computes it with the back-end's own function).
// Fusion is considered only with params and allow_fusion.
GGML_API struct ggml_ext_plan * ggml_ext_plan_create(ggml_backend_t backend, struct ggml_cgraph * graph,
                                                     struct ggml_backend_graph_optimize_params * params,
                                                     bool allow_fusion);

// Runs the plan on the graph it was made for; a failed prepare is returned here.
GGML_API enum ggml_status ggml_ext_plan_compute(struct ggml_ext_plan * plan, struct ggml_cgraph * graph);

// Runs steps and native ranges in order, without executor or replay handling
// (what an executor calls).
GGML_API enum ggml_status ggml_ext_plan_execute(struct ggml_ext_plan * plan, struct ggml_cgraph * graph);

// Largest workspace of the plan's steps; 0 for NULL or a plan without steps.
GGML_API size_t ggml_ext_plan_workspace_size(const struct ggml_ext_plan * plan);

// Frees the plan (NULL is allowed), after synchronising its back-end.
GGML_API void ggml_ext_plan_free(struct ggml_ext_plan * plan);

// ---- graph executors and the replay cache -----------------------------------------------

typedef enum ggml_status (*ggml_ext_run_fn)(void * arg);

// Offered by a back-end through its registry's procedure lookup.
struct ggml_ext_graph_executor {
    void * (*create)(ggml_backend_t backend);
    // Runs the plan's work: calls run(arg) itself, or replays an earlier recording of it.
    enum ggml_status (*run)(void * state, struct ggml_cgraph * graph, ggml_ext_run_fn run, void * arg);
    void (*destroy)(void * state);
};

// "ggml_ext_graph_executor_v1" (for plans whose kernels all allow it) and
// "ggml_ext_graph_batch_v1" (for any plan, never replayed).
typedef const struct ggml_ext_graph_executor * (*ggml_ext_graph_executor_get_t)(ggml_backend_t backend);

#define GGML_EXT_GRAPH_EXECUTOR_PROC "ggml_ext_graph_executor_v1"
#define GGML_EXT_GRAPH_BATCH_PROC    "ggml_ext_graph_batch_v1"

// At most this many recordings and this many workspace bytes are kept per back-end.
#define GGML_EXT_REPLAY_MAX_ENTRIES 16
#define GGML_EXT_REPLAY_MAX_BYTES   ((size_t) 256 * 1024 * 1024)

// Drops the back-end's recordings; called by ggml_backend_free before the back-end goes.
GGML_API void ggml_ext_backend_free(ggml_backend_t backend);

// ---- procedures the CPU back-end offers to kernels ------------------------------------

// "ggml_ext_cpu_parallel_v1": runs fn(copy of node, thread index, thread count,
// user) once on every thread of the CPU back-end and returns when all finished.
typedef enum ggml_status (*ggml_ext_cpu_parallel_t)(ggml_backend_t backend, struct ggml_tensor * node,
                                                     ggml_custom_op_t fn, void * user);

#define GGML_EXT_CPU_PARALLEL_PROC "ggml_ext_cpu_parallel_v1"

#ifdef __cplusplus
}
#endif
