// The workspace between graphs: when prepare drops the scheduler, what release
// refuses while a graph is allocated, segment ends, excess release, extra
// back-ends, node pinning before allocation and allocation failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/execution/compute_workspace.h"
#include "core/execution/compute_workspace/workspace_fixtures.h"

using vx::ComputeWorkspace;
using namespace vx_ws_test;

// Address-sanitizer builds: a buffer too large to allocate must fail as it
// does without the sanitizer instead of ending the program.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// A workspace on the CPU that has measured the net's graph (which stays
// unallocated, to be measured again) and allocated a graph of the same shape.
struct Allocated {
    Net net;
    ggml_cgraph* graph;
    // Declared after `net`, so it is destroyed first: a graph still allocated is ended while the
    // tensors and the weight buffer it refers to still exist.
    ComputeWorkspace ws{cpu_backend()};
    CountingHook hook;
    ComputeWorkspace::Measurement measurement;

    explicit Allocated(int64_t tokens = 16, bool end = true) : net(tokens) {
        net.load_weights(cpu_backend());
        graph       = net.graph();
        // This call runs the hook once, so tests that start from this fixture begin with
        // `hook.calls` at 1.
        measurement = ws.measure(graph, net.weights_on(cpu_backend()), hook.fn(), true);
        EXPECT_TRUE(ws.prepare(measurement));
        // `net.graph()` builds new tensors, so `graph` keeps its unallocated ones. From here
        // `net.x`, `net.h` and `net.out` belong to the allocated graph, not to `graph`.
        EXPECT_TRUE(ws.allocate(net.graph(), measurement, nullptr));
        if (end) {
            EXPECT_TRUE(ws.segment_end());
        }
    }
};

} // namespace

TEST(ComputeWorkspaceLifecycle, PrepareDropsTheSchedulerOnlyForALargerNeed) {
    const struct {
        int64_t delta;
        bool kept;
    } cases[] = {{-1, true}, {0, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        Allocated a;
        ggml_backend_sched_t before = a.ws.scheduler();
        ASSERT_NE(before, nullptr);
        ComputeWorkspace::Measurement m = a.measurement;
        // The held size is exactly the measured one, so the three deltas ask for one byte less
        // than held, the same, and one byte more. Just the last drops the scheduler.
        m.buffers[0].bytes += c.delta;
        EXPECT_TRUE(a.ws.prepare(m));
        EXPECT_EQ(a.ws.scheduler() != nullptr, c.kept);
        EXPECT_EQ(a.ws.bytes(cpu_backend()), c.kept ? a.measurement.buffers[0].bytes : 0u);
        // A dropped scheduler is made again by the next allocation.
        ASSERT_TRUE(a.ws.allocate(a.net.graph(), m, nullptr));
        // The size follows from the graph and not from the claimed need: with delta 1 the
        // measurement asks for one byte more, yet the allocation holds the original size.
        EXPECT_EQ(a.ws.bytes(cpu_backend()), a.measurement.buffers[0].bytes);
        EXPECT_TRUE(a.ws.segment_end());
    }

    Allocated a;
    EXPECT_FALSE(a.ws.prepare({})) << "an empty measurement is a failed one";
}

TEST(ComputeWorkspaceLifecycle, ReleaseIsRefusedWhileAGraphIsAllocated) {
    Allocated a(16, /*end=*/false);
    ASSERT_TRUE(a.ws.active());
    const uint64_t held = a.ws.bytes(cpu_backend());
    ASSERT_GT(held, 0u);
    ComputeWorkspace::Measurement smaller = a.measurement;
    // Half the need makes the workspace hold more than required, so the refusal below can come
    // just from the allocated graph.
    smaller.buffers[0].bytes /= 2;

    EXPECT_FALSE(a.ws.release());
    EXPECT_FALSE(a.ws.release_scheduler());
    EXPECT_FALSE(a.ws.release_excess(smaller));
    EXPECT_TRUE(a.ws.active());
    EXPECT_EQ(a.ws.bytes(cpu_backend()), held);
    a.ws.set_extra_backends({}); // the same list while active changes nothing

    EXPECT_TRUE(a.ws.segment_end());
    EXPECT_FALSE(a.ws.active());
    EXPECT_TRUE(a.ws.segment_end()) << "ending an inactive workspace";
    EXPECT_EQ(a.ws.bytes(cpu_backend()), held) << "buffers stay for the next graph";

    EXPECT_TRUE(a.ws.release());
    EXPECT_EQ(a.ws.scheduler(), nullptr);
    EXPECT_EQ(a.ws.bytes(cpu_backend()), 0u);
    // Call 1 was made by the fixture. The same unallocated graph would be a cache hit, so a second
    // hook call shows that the entry is gone.
    a.ws.measure(a.graph, a.net.weights_on(cpu_backend()), a.hook.fn(), true);
    EXPECT_EQ(a.hook.calls, 2) << "release empties the measurement cache";

    // Destroying a workspace with a graph still allocated ends and frees it.
    Allocated still_active(16, /*end=*/false);
}

TEST(ComputeWorkspaceLifecycle, ReleaseSchedulerKeepsTheMeasurementCache) {
    Allocated a;
    EXPECT_TRUE(a.ws.release_scheduler());
    EXPECT_EQ(a.ws.scheduler(), nullptr);
    // Same graph and weight back-end as in the fixture: the cache answers and the count stays at
    // 1, unlike after `release()`.
    a.ws.measure(a.graph, a.net.weights_on(cpu_backend()), a.hook.fn(), true);
    EXPECT_EQ(a.hook.calls, 1);
}

TEST(ComputeWorkspaceLifecycle, ReleaseExcessDropsASchedulerHoldingMoreThanNeeded) {
    Allocated a;
    ComputeWorkspace::Measurement m = a.measurement;
    EXPECT_FALSE(a.ws.release_excess(m)) << "holding exactly the need";
    EXPECT_FALSE(a.ws.release_excess({}));
    EXPECT_NE(a.ws.scheduler(), nullptr);
    // One byte less than held is enough to count as excess; the comparison has no tolerance.
    m.buffers[0].bytes -= 1;
    EXPECT_TRUE(a.ws.release_excess(m));
    EXPECT_EQ(a.ws.scheduler(), nullptr);
    EXPECT_FALSE(a.ws.release_excess(m)) << "no scheduler left";
}

TEST(ComputeWorkspaceLifecycle, ADifferentListOfExtraBackendsReleasesTheWorkspace) {
    // Declared before the workspace so that the back-end outlives the scheduler that is given it.
    BackendHolder gpu(gpu_device(1));
    Allocated a;
    a.ws.set_extra_backends({});
    EXPECT_NE(a.ws.scheduler(), nullptr);
    a.ws.set_extra_backends({gpu.backend});
    EXPECT_EQ(a.ws.scheduler(), nullptr);
    // The new list also empties the cache, hence hook call 2, and the result now has one entry for
    // the primary and one for the extra back-end.
    const auto m = a.ws.measure(a.graph, a.net.weights_on(cpu_backend()), a.hook.fn(), true);
    EXPECT_EQ(a.hook.calls, 2);
    EXPECT_EQ(m.buffers.size(), 2u);
}

TEST(ComputeWorkspaceLifecycle, AllocationPinsNodesAfterResettingTheScheduler) {
    BackendHolder gpu(gpu_device(0));
    Net net;
    net.load_weights(gpu.backend);
    ggml_cgraph* g = net.graph();
    ComputeWorkspace ws(gpu.backend);
    const auto m = ws.measure(g, net.weights_on(gpu.backend), nullptr, true);
    // A first allocation leaves a used scheduler behind. The second one must reset it before
    // calling the pin function, because a reset clears the tensor assignments and would wipe the
    // pins.
    ASSERT_TRUE(ws.allocate(g, m, nullptr));
    ASSERT_TRUE(ws.segment_end());
    ASSERT_NE(ws.cpu_backend(), nullptr);

    auto pin_gelu_to_cpu = [&](ggml_backend_sched_t sched, ggml_cgraph*) {
        // `net.h` is read when the function runs. By then `net.graph()` has replaced it, so the
        // pin lands on a node of the graph being allocated.
        ggml_backend_sched_set_tensor_backend(sched, net.h, ws.cpu_backend());
    };
    ASSERT_TRUE(ws.allocate(net.graph(), m, pin_gelu_to_cpu));
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ws.scheduler(), net.h), ws.cpu_backend());
    EXPECT_TRUE(ws.segment_end());
}

TEST(ComputeWorkspaceLifecycle, FailedAllocationReleasesEverything) {
    Allocated a;
    Context ctx;
    // Metadata only, as the context allocates no data: 2^50 floats of 4 bytes are 2^52 bytes,
    // which can be measured but not allocated.
    ggml_tensor* huge = ggml_new_tensor_1d(ctx.ctx, GGML_TYPE_F32, int64_t(1) << 50);
    ggml_set_input(huge);
    ggml_cgraph* g = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(g, ggml_scale(ctx.ctx, huge, 2.0f));

    const auto m = a.ws.measure(g, nullptr, nullptr, true);
    ASSERT_EQ(m.buffers.size(), 1u);
    EXPECT_GE(m.buffers[0].bytes, uint64_t(1) << 52);
    EXPECT_TRUE(a.ws.prepare(m));
    EXPECT_FALSE(a.ws.allocate(g, m, nullptr));
    EXPECT_FALSE(a.ws.active());
    EXPECT_EQ(a.ws.scheduler(), nullptr);
    // The cache has room for two graphs, so measuring `g` alone would not have pushed this one
    // out; the extra hook call comes from the failed allocation.
    a.ws.measure(a.graph, a.net.weights_on(cpu_backend()), a.hook.fn(), true);
    EXPECT_EQ(a.hook.calls, 2) << "the measurement cache went with the scheduler";
    // The workspace stays usable after the failure, and a measurement taken before it is still
    // accepted.
    EXPECT_TRUE(a.ws.allocate(a.net.graph(), a.measurement, nullptr));
    EXPECT_TRUE(a.ws.segment_end());
}
