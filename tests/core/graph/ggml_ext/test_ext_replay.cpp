// Graph executors offered through a registry's procedure lookup and the
// replay cache of their recordings, with a recording executor on simulated
// devices.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-ext-plan-impl.h"
#include "ggml-ext-plan.h"
#include "toy_kernel.h"

using namespace vx_test;

namespace {

// Runs a small graph of an addition and a scaling through plans on simulated devices, and checks
// which executor a plan picks and when its recording is kept for a later plan. The executor
// callbacks count their calls in one global log, which each new Rig resets, so two Rigs must not
// be in use at once. A test makes a Rig, has it create and compute a plan, and frees the plan.
// Only then does a replayable recording enter the back-end's cache, where the next plan for an
// identical graph finds it.
struct ExecutorLog {
    int created = 0;
    int runs    = 0;
    int replays = 0;
    std::vector<int> destroyed; // ids of destroyed states
};
ExecutorLog g_exec;

struct RecordingState {
    int id;
    bool recorded;
};

// Ids start at 1 and follow the order of creation, because each Rig zeroes the counter. This lets
// tests name the state they expect in the destroyed list.
void* create_state(ggml_backend_t) { return new RecordingState{++g_exec.created, false}; }

// A run counts as a replay when the state was already recorded on entry, so the first successful
// run of a state is its recording. The work itself is done by run(arg), whose status is passed
// back unchanged.
ggml_status run_state(void* state, ggml_cgraph*, ggml_ext_run_fn run, void* arg) {
    auto* s = static_cast<RecordingState*>(state);
    ++g_exec.runs;
    g_exec.replays += s->recorded ? 1 : 0;
    const ggml_status status = run(arg);
    // The mark is sticky: a later failure does not clear it, while a failed first run leaves the
    // state unrecorded.
    s->recorded              = s->recorded || status == GGML_STATUS_SUCCESS;
    return status;
}

void destroy_state(void* state) {
    g_exec.destroyed.push_back(static_cast<RecordingState*>(state)->id);
    delete static_cast<RecordingState*>(state);
}

// Both tables hold the same callbacks, so tests tell the two executors apart by address alone.
const ggml_ext_graph_executor g_executor = {create_state, run_state, destroy_state};
const ggml_ext_graph_executor g_batch    = {create_state, run_state, destroy_state};

const ggml_ext_graph_executor* get_executor(ggml_backend_t) { return &g_executor; }
const ggml_ext_graph_executor* get_batch(ggml_backend_t) { return &g_batch; }

constexpr size_t MiB = size_t(1) << 20;

// A back-end whose registry offers the chosen executors, with a kernel for ADD
// whose workspace size the test sets.
struct Rig {
    explicit Rig(bool executor = true, bool batch = true, uint32_t flags = 3) {
        g_exec = {};
        SimulatedDeviceConfig config;
        if (executor) {
            config.procs[GGML_EXT_GRAPH_EXECUTOR_PROC] = reinterpret_cast<void*>(get_executor);
        }
        if (batch) {
            config.procs[GGML_EXT_GRAPH_BATCH_PROC] = reinterpret_cast<void*>(get_batch);
        }
        dev          = fresh_device(config);
        ToyKernel k  = toy("add", GGML_OP_ADD);
        k.flags      = flags;
        // The registered copy of the kernel outlives the Rig and holds this pointer, not the
        // value. A test can therefore change the size until it makes a plan, but the Rig must stay
        // at its address while its device is in use.
        size_t* size = &workspace;
        k.prepare    = [size](ggml_tensor* const*, int, void**, size_t* ws) {
            *ws = *size;
            return GGML_STATUS_SUCCESS;
        };
        ToyKernel::add(dev, k);
        backend = ggml_backend_dev_init(dev, nullptr);
        // With no_alloc false the tensors get host memory at once, so input->data is a real
        // address that tests can swap for another.
        ctx     = ggml_init({size_t(1) << 20, nullptr, false});
        input   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        graph   = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, ggml_scale(ctx, ggml_add(ctx, input, input), 2.0f));
    }
    ~Rig() {
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    // A fused-enabled plan (executors are looked for only then), computed once.
    ggml_ext_plan* computed_plan() {
        ggml_backend_graph_optimize_params params = {[](void*, ggml_tensor*, ggml_tensor*) {}, nullptr, nullptr};
        ggml_ext_plan* plan = ggml_ext_plan_create(backend, graph, &params, true);
        EXPECT_EQ(ggml_ext_plan_compute(plan, graph), GGML_STATUS_SUCCESS);
        return plan;
    }

    size_t workspace = 100;
    ggml_backend_dev_t dev;
    ggml_backend_t backend;
    ggml_context* ctx;
    ggml_tensor* input;
    ggml_cgraph* graph;
};

} // namespace

TEST(ExtReplay, BackEndWithoutExecutorsRunsPlansDirectly) {
    Rig rig(false, false);
    ggml_ext_plan* plan = rig.computed_plan();
    EXPECT_EQ(plan->executor, nullptr);
    EXPECT_FALSE(plan->replayable);
    ggml_ext_plan_free(plan);
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 0u);
    EXPECT_EQ(g_exec.created, 0);
}

TEST(ExtReplay, ExecutorChoiceFollowsTheKernelFlags) {
    struct Case {
        const char* what;
        bool executor, batch;
        uint32_t flags;
        const ggml_ext_graph_executor* chosen;
        bool replayable;
    };
    // Flag bit 1 admits the kernel to the graph executor and bit 2 allows replay: 3 gives both, 1
    // only the first, and 0 leaves the batch executor, if the registry offers one.
    const Case cases[] = {
        {"safe and replayable kernels", true, true, 3, &g_executor, true},
        {"safe kernels that may not be replayed", true, true, 1, &g_executor, false},
        {"a kernel not safe in an executor", true, true, 0, &g_batch, false},
        {"no batch executor for an unsafe kernel", true, false, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        Rig rig(c.executor, c.batch, c.flags);
        ggml_ext_plan* plan = rig.computed_plan();
        EXPECT_EQ(plan->executor, c.chosen) << c.what;
        EXPECT_EQ(plan->replayable, c.replayable) << c.what;
        EXPECT_EQ(g_exec.runs, c.chosen != nullptr ? 1 : 0) << c.what;
        ggml_ext_plan_free(plan);
        const int kept = c.replayable ? 1 : 0; // only replayable recordings are cached
        EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), (size_t)kept) << c.what;
        // A state is either cached or destroyed: with one created, a replayable plan leaves 1 - 1
        // = 0 destroyed and a plan that is not replayable 1 - 0 = 1.
        EXPECT_EQ((int)g_exec.destroyed.size(), g_exec.created - kept) << c.what;
    }

    // plans made without fusion never look for an executor
    Rig rig;
    ggml_ext_plan* plan = ggml_ext_plan_create(rig.backend, rig.graph, nullptr, false);
    EXPECT_EQ(plan->executor, nullptr);
    ggml_ext_plan_free(plan);
}

TEST(ExtReplay, IdenticalGraphAdoptsTheRecordingAndItsWorkspace) {
    Rig rig;
    ggml_ext_plan* first = rig.computed_plan();
    ASSERT_TRUE(first->recorded);
    ggml_backend_buffer_t buffer = first->workspace;
    ASSERT_NE(buffer, nullptr);
    ggml_ext_plan_free(first);
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 1u);
    EXPECT_TRUE(g_exec.destroyed.empty());
    // The 100 bytes the kernel asks for take 128, the next multiple of the device's 64-byte
    // alignment.
    EXPECT_EQ(simulated_allocated_bytes(rig.dev), 128u); // the cached workspace

    ggml_ext_plan* second = rig.computed_plan();
    EXPECT_EQ(g_exec.destroyed, std::vector<int>{2}); // its own state gave way to the recording
    EXPECT_EQ(g_exec.replays, 1);
    EXPECT_EQ(second->workspace, buffer);
    // Adoption takes the entry out of the cache, so a recording has one holder at a time; freeing
    // the plan puts it back.
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 0u);
    ggml_ext_plan_free(second);
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 1u);

    // inputs at other addresses never match
    std::vector<float> elsewhere(4);
    void* data        = rig.input->data;
    rig.input->data   = elsewhere.data();
    ggml_ext_plan* moved = rig.computed_plan();
    EXPECT_EQ(g_exec.replays, 1);
    EXPECT_NE(moved->workspace, buffer);
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 1u);
    ggml_ext_plan_free(moved);
    rig.input->data = data;
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 2u);

    // freeing the back-end drops its recordings
    const int created = g_exec.created;
    // The three plans created three states, and all must be gone after this call. A new back-end
    // is made straight away because the Rig's destructor frees one.
    ggml_backend_free(rig.backend);
    rig.backend = ggml_backend_dev_init(rig.dev, nullptr);
    EXPECT_EQ((int)g_exec.destroyed.size(), created);
    EXPECT_EQ(simulated_allocated_bytes(rig.dev), 0u);
}

TEST(ExtReplay, OversizedWorkspacesAreNeverCached) {
    Rig rig;
    rig.workspace        = 300 * MiB;
    ggml_ext_plan* plan  = rig.computed_plan();
    ggml_ext_plan_free(plan);
    EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 0u);
    EXPECT_EQ(g_exec.destroyed, std::vector<int>{1});
    EXPECT_EQ(simulated_allocated_bytes(rig.dev), 0u);
}

TEST(ExtReplay, CacheKeepsSixteenRecordingsAndTheByteLimit) {
    {
        Rig rig;
        // All 17 vectors live together so that their addresses differ; memory reused between
        // rounds could match an earlier signature.
        std::vector<std::vector<float>> inputs(17, std::vector<float>(4));
        for (auto& data : inputs) { // each input address makes another signature
            rig.input->data = data.data();
            ggml_ext_plan_free(rig.computed_plan());
        }
        EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 16u);
        EXPECT_EQ(g_exec.destroyed, std::vector<int>{1}); // the oldest went
        rig.input->data = inputs[0].data();
        ggml_ext_plan_free(rig.computed_plan());
        EXPECT_EQ(g_exec.replays, 0); // and with it the first input's recording
    }
    {
        Rig rig;
        // Two such workspaces need 400 MiB, which is over the byte limit, so the older recording
        // goes although the cache is far from 16 entries.
        rig.workspace = 200 * MiB;
        std::vector<std::vector<float>> inputs(2, std::vector<float>(4));
        for (auto& data : inputs) {
            rig.input->data = data.data();
            ggml_ext_plan_free(rig.computed_plan());
        }
        EXPECT_EQ(ggml_ext_replay_cache_size(rig.backend), 1u);
        EXPECT_EQ(g_exec.destroyed, std::vector<int>{1});
        EXPECT_EQ(simulated_allocated_bytes(rig.dev), 200 * MiB);
    }
}
