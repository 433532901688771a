// Internal records of execution plans, shared by the plan, replay and
// scheduler code inside the tensor library.
#pragma once

#include "ggml-ext-impl.h"
#include "ggml-ext-plan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One kernel step: a single node or a fused run of consecutive nodes.
struct ggml_ext_step {
    int32_t                           first;          // graph index of the step's first node
    uint64_t                          uid;            // graph id of the native range just before the step
    std::vector<struct ggml_tensor *> nodes;          // in graph order
    const ggml_ext_kernel *           kernel;
    void *                            state;          // made by the kernel's prepare, or null
    bool                              prepared;       // prepare was called: release is owed
    size_t                            workspace_size; // rounded up to the back-end's alignment
};

struct ggml_ext_plan {
    ggml_backend_buffer_t      workspace; // shared by all steps; allocated on first compute
    ggml_backend_t             backend;
    int32_t                    status;    // enum ggml_status; non-zero after a failed prepare
    std::vector<ggml_ext_step> steps;     // graph order, never overlapping
    uint64_t                   uid;       // graph id of the native range after the last step

    // graph executor and replay state
    const struct ggml_ext_graph_executor * executor;
    void *                                 executor_state;
    bool                                   replayable;
    bool                                   recorded; // the last run through the executor succeeded
    std::vector<uint8_t>                   signature;
};

// Runs the nodes [start, end) of the planned graph; a bound inside a fused
// step fails. Used to observe nodes between steps of a fused plan.
enum ggml_status ggml_ext_plan_compute_range(struct ggml_ext_plan * plan, struct ggml_cgraph * graph, int start,
                                             int end);

// Index of the last node of the fused step holding node `index`, or `index`
// when no fused step holds it.
int ggml_ext_plan_step_end(const struct ggml_ext_plan * plan, int index);

// True when some step computes two or more nodes.
bool ggml_ext_plan_has_fused_steps(const struct ggml_ext_plan * plan);

// ---- graph executors and the replay cache (ggml-ext-replay.cpp) --------------------------

// Looks for an executor at the end of plan creation (fusion enabled, status 0).
void ggml_ext_plan_find_executor(struct ggml_ext_plan * plan);

// Rebuilds the plan's signature for the graph.
void ggml_ext_plan_sign(struct ggml_ext_plan * plan, struct ggml_cgraph * graph);

// Before the first workspace allocation: adopts a matching recording's
// executor state and workspace from the cache.
void ggml_ext_plan_adopt_recording(struct ggml_ext_plan * plan);

// When the plan is freed: hands its recording (executor state and workspace)
// to the cache when it qualifies.
void ggml_ext_plan_keep_recording(struct ggml_ext_plan * plan);

// Number of recordings the cache holds for the back-end.
size_t ggml_ext_replay_cache_size(ggml_backend_t backend);
