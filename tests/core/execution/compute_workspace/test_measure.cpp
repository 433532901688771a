// Measuring compute memory on a private copy of a graph: the two-entry cache
// and its signature, placeholder weights, and measured against allocated
// buffer sizes on the CPU and on simulated devices.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/execution/compute_workspace.h"
#include "core/execution/compute_workspace/workspace_fixtures.h"
#include "support/simulated_device.h"

using vx::ComputeWorkspace;
using namespace vx_ws_test;

TEST(ComputeWorkspaceMeasure, RemembersTheTwoMostRecentGraphs) {
    Net a;
    // 32 tokens against the default 16 give the same nodes with wider intermediates, which is why
    // the size of B must exceed that of A further down.
    Net b(32);
    a.load_weights(cpu_backend());
    b.load_weights(cpu_backend());
    // Both graphs are kept and never allocated, so they can be measured repeatedly with an
    // unchanged signature.
    ggml_cgraph* ga = a.graph();
    ggml_cgraph* gb = b.graph();
    ComputeWorkspace ws(cpu_backend());
    CountingHook hook;

    // The hook runs for a real measurement and not for a cache hit, so its counter tells the two
    // apart. The last argument allows the result to be cached.
    const auto ma = ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), true);
    ASSERT_EQ(ma.buffers.size(), 1u);
    EXPECT_EQ(ma.buffers[0].backend, cpu_backend());
    EXPECT_GT(ma.buffers[0].bytes, 0u);
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), true).buffers[0].bytes, ma.buffers[0].bytes);
    EXPECT_EQ(hook.calls, 1) << "same graph again: cached";

    const auto mb = ws.measure(gb, b.weights_on(cpu_backend()), hook.fn(), true);
    EXPECT_EQ(hook.calls, 2);
    EXPECT_GT(mb.buffers[0].bytes, ma.buffers[0].bytes);
    // The sizes are compared as well as the count: a hit has to return the entry of the graph
    // asked for, not the latest one.
    EXPECT_EQ(ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), true).buffers[0].bytes, ma.buffers[0].bytes);
    EXPECT_EQ(hook.calls, 2) << "A after B: the previous entry";
    EXPECT_EQ(ws.measure(gb, b.weights_on(cpu_backend()), hook.fn(), true).buffers[0].bytes, mb.buffers[0].bytes);
    EXPECT_EQ(hook.calls, 2) << "B stayed the previous entry";

    // Not cacheable: measured every time, and the cache is left alone.
    ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), false);
    // Two uncached calls raise the count from 2 to 4, although an entry for A exists: the flag
    // skips the lookup as well as the store.
    ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), false);
    EXPECT_EQ(hook.calls, 4);
    // B is still a hit, so the uncached calls have not displaced it.
    ws.measure(gb, b.weights_on(cpu_backend()), hook.fn(), true);
    EXPECT_EQ(hook.calls, 4);

    // A third graph pushes the older entry out.
    Net c(8);
    c.load_weights(cpu_backend());
    // The last cached lookups were A and then B, so A is the older entry when C arrives. C is call
    // 5, and measuring A again becomes call 6.
    ws.measure(c.graph(), c.weights_on(cpu_backend()), hook.fn(), true);
    EXPECT_EQ(hook.calls, 5);
    ws.measure(ga, a.weights_on(cpu_backend()), hook.fn(), true);
    EXPECT_EQ(hook.calls, 6);
}

TEST(ComputeWorkspaceMeasure, AnyChangeOfTheGraphsTensorsMeasuresAgain) {
    // A second CPU back-end: weights placed on it sit in the same kind of buffer.
    static ggml_backend_t other_cpu = vx_backend_cpu_init();
    // What the second measurement uses: the graph, which may be a new one, and the back-end
    // reported for the weights.
    struct Changed {
        ggml_cgraph* graph;
        ggml_backend_t weight_backend;
    };
    const struct {
        const char* what;
        std::function<Changed(Net&, ggml_cgraph*)> change;
    } cases[] = {
        {"input address",
         [](Net& n, ggml_cgraph*) {
             // The same nodes reading another input of the same shape.
             ggml_tensor* mm = n.h->src[0];
             // `h` is the gelu and its first source is the product of `w` and `x`, so slot 1 is
             // the input being swapped.
             mm->src[1]      = n.new_input();
             // The old graph object still lists the former input, so a new one has to be built
             // from `out` to pick up the swapped source.
             return Changed{n.regraph(), cpu_backend()};
         }},
        {"node name",
         [](Net& n, ggml_cgraph* g) {
             // The graph pointer and the tensor addresses stay the same here; a signature made
             // from those alone would wrongly report a hit.
             ggml_set_name(n.h, "renamed");
             return Changed{g, cpu_backend()};
         }},
        {"node parameter",
         [](Net& n, ggml_cgraph* g) {
             // ggml keeps the kind of a unary node in parameter 0, so changing slot 1 alters
             // neither the operation nor any size.
             n.h->op_params[1] = 7; // never computed: only the signature sees it
             return Changed{g, cpu_backend()};
         }},
        {"weight back-end", [](Net&, ggml_cgraph* g) { return Changed{g, other_cpu}; }},
        {"no weight back-end", [](Net&, ggml_cgraph* g) { return Changed{g, nullptr}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Net net;
        net.load_weights(cpu_backend());
        ggml_cgraph* g = net.graph();
        ComputeWorkspace ws(cpu_backend());
        CountingHook hook;
        ws.measure(g, net.weights_on(cpu_backend()), hook.fn(), true);
        // The repeated call sets the baseline: the unchanged graph is a hit with the count at 1,
        // so a count of 2 later is due to the change alone.
        ws.measure(g, net.weights_on(cpu_backend()), hook.fn(), true);
        ASSERT_EQ(hook.calls, 1);

        const Changed changed = c.change(net, g);
        // `weights_on` gives a function returning the chosen back-end for `w` and `w2` and null
        // for other tensors; with a null back-end no tensor is reported as a weight.
        const auto m          = ws.measure(changed.graph, net.weights_on(changed.weight_backend), hook.fn(), true);
        EXPECT_EQ(hook.calls, 2);
        EXPECT_EQ(m.buffers.size(), 1u);
    }
}

TEST(ComputeWorkspaceMeasure, LeavesTheCallersGraphUntouched) {
    ggml_backend_dev_t dev = gpu_device(0);
    BackendHolder gpu(dev);
    Net net;
    // The weights are deliberately not loaded, so `w` and `w2` can be checked for stray buffers
    // along with the compute tensors.
    ggml_cgraph* g = net.graph();
    ComputeWorkspace ws(gpu.backend);
    const auto m = ws.measure(g, net.weights_on(gpu.backend), nullptr, true);
    ASSERT_EQ(m.buffers.size(), 1u);
    EXPECT_GT(m.buffers[0].bytes, 0u);
    for (ggml_tensor* t : {net.w, net.w2, net.x, net.h, net.out}) {
        EXPECT_EQ(t->buffer, nullptr) << ggml_get_name(t);
        EXPECT_EQ(t->data, nullptr) << ggml_get_name(t);
    }
    // The tensor checks cannot see memory that the workspace holds for itself; the device's own
    // count does.
    EXPECT_EQ(vx_test::simulated_allocated_bytes(dev), 0u) << "measuring allocates nothing on the device";
}

// Measured sizes are what allocation then holds; weights with a weight
// back-end do not count, whether they are loaded yet or not.
TEST(ComputeWorkspaceMeasure, MatchesTheAllocatedBuffers) {
    BackendHolder gpu(gpu_device(0));
    struct Setup {
        const char* what;
        ggml_backend_t backend;
        // Decides whether the weights have real memory during measuring or are known just through
        // the weight back-end function. The measured size must be the same need in both cases.
        bool load_before_measuring;
    };
    for (const Setup& s : {Setup{"cpu, loaded", cpu_backend(), true},
                           Setup{"cpu, loaded after measuring", cpu_backend(), false},
                           Setup{"gpu, loaded", gpu.backend, true},
                           Setup{"gpu, loaded after measuring", gpu.backend, false}}) {
        SCOPED_TRACE(s.what);
        Net net(48);
        if (s.load_before_measuring) {
            net.load_weights(s.backend);
        }
        ggml_cgraph* g = net.graph();
        ComputeWorkspace ws(s.backend);
        const auto m = ws.measure(g, net.weights_on(s.backend), nullptr, true);
        ASSERT_EQ(m.buffers.size(), 1u);

        if (!s.load_before_measuring && s.backend == cpu_backend()) {
            // Without a weight back-end the unloaded weights are compute tensors.
            ComputeWorkspace other(s.backend);
            const auto counted = other.measure(g, nullptr, nullptr, true);
            ASSERT_EQ(counted.buffers.size(), 1u);
            // `w` alone is 64 x 64 floats, 16384 bytes. The bound asks for that one weight and
            // says nothing about how `w2` is placed.
            EXPECT_GE(counted.buffers[0].bytes, m.buffers[0].bytes + ggml_nbytes(net.w));
        }
        if (!s.load_before_measuring) {
            // `allocate` takes no weight function, so the weights must have their buffer by now;
            // otherwise they would be allocated as compute tensors and exceed the measured size.
            net.load_weights(s.backend);
        }

        ASSERT_TRUE(ws.prepare(m));
        // The measured graph itself can be allocated because measuring worked on a copy and left
        // its tensors without memory.
        ASSERT_TRUE(ws.allocate(g, m, nullptr));
        EXPECT_EQ(ws.bytes(s.backend), m.buffers[0].bytes);
        // Asks the ggml scheduler directly, so the workspace's own accounting is checked against
        // an independent figure.
        EXPECT_EQ(ggml_backend_sched_get_buffer_size(ws.scheduler(), s.backend), m.buffers[0].bytes);
        EXPECT_TRUE(ws.segment_end());
    }
}

TEST(ComputeWorkspaceMeasure, ReportsEveryDeviceOfAMultiDeviceSession) {
    BackendHolder gpu0(gpu_device(0));
    BackendHolder gpu1(gpu_device(1));
    Context weights;
    Context ctx;
    ggml_tensor* w0 = ggml_new_tensor_2d(weights.ctx, GGML_TYPE_F32, 64, 64);
    // Needs its own context because `ggml_backend_alloc_ctx_tensors` puts all tensors of a context
    // on one back-end, and the two weights belong on different devices.
    Context weights1;
    ggml_tensor* w1 = ggml_new_tensor_2d(weights1.ctx, GGML_TYPE_F32, 64, 128);
    ggml_tensor* x  = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, 64, 32);
    ggml_set_input(x);
    ggml_tensor* y   = ggml_mul_mat(ctx.ctx, w1, ggml_gelu(ctx.ctx, ggml_mul_mat(ctx.ctx, w0, x)));
    ggml_cgraph* g   = ggml_new_graph(ctx.ctx);
    ggml_build_forward_expand(g, ggml_gelu(ctx.ctx, y));
    ggml_backend_buffer_t b0 = ggml_backend_alloc_ctx_tensors(weights.ctx, gpu0.backend);
    ggml_backend_buffer_t b1 = ggml_backend_alloc_ctx_tensors(weights1.ctx, gpu1.backend);
    // The scheduler prefers to run an operation where its weights are, and recognises them by this
    // buffer usage. It is what spreads the two products over both devices.
    ggml_backend_buffer_set_usage(b0, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_backend_buffer_set_usage(b1, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    auto placement = [&](ggml_tensor* t) -> ggml_backend_t {
        return t == w0 ? gpu0.backend : t == w1 ? gpu1.backend : nullptr;
    };

    ComputeWorkspace ws(gpu0.backend);
    ws.set_extra_backends({gpu1.backend});
    const auto m = ws.measure(g, placement, nullptr, false);
    // One entry for the primary and one for the extra device, in that order. The workspace also
    // has a CPU back-end, checked below, but it gets no entry.
    ASSERT_EQ(m.buffers.size(), 2u);
    EXPECT_EQ(m.buffers[0].backend, gpu0.backend);
    EXPECT_EQ(m.buffers[1].backend, gpu1.backend);
    EXPECT_GT(m.buffers[1].bytes, 0u);
    ASSERT_TRUE(ws.allocate(g, m, nullptr));
    EXPECT_EQ(ws.bytes(gpu0.backend), m.buffers[0].bytes);
    EXPECT_EQ(ws.bytes(gpu1.backend), m.buffers[1].bytes);
    EXPECT_NE(ws.cpu_backend(), nullptr);
    EXPECT_TRUE(ws.segment_end());
    ggml_backend_buffer_free(b0);
    ggml_backend_buffer_free(b1);
}

TEST(ComputeWorkspaceMeasure, CpuPrimaryWithDevicesAfterItComputes) {
    BackendHolder gpu(gpu_device(0));
    Net net;
    net.load_weights(gpu.backend);
    ggml_cgraph* g = net.graph();
    ComputeWorkspace ws(cpu_backend());
    ws.set_extra_backends({gpu.backend});
    const auto m = ws.measure(g, net.weights_on(gpu.backend), nullptr, false);
    ASSERT_EQ(m.buffers.size(), 2u);
    ASSERT_TRUE(ws.allocate(g, m, nullptr));
    // The CPU is the primary and takes entry 0, so the device is entry 1.
    EXPECT_EQ(ws.bytes(gpu.backend), m.buffers[1].bytes);

    // x = 1, w = 0.5, w2 = 0: every output is gelu(32) = 32.
    std::vector<float> ones(ggml_nelements(net.x), 1.0f);
    // The input can be filled just now: it had no memory until `allocate`.
    ggml_backend_tensor_set(net.x, ones.data(), 0, ones.size() * sizeof(float));
    std::vector<float> halves(ggml_nelements(net.w), 0.5f);
    std::vector<float> zeros(ggml_nelements(net.w2), 0.0f);
    ggml_backend_tensor_set(net.w, halves.data(), 0, ggml_nbytes(net.w));
    ggml_backend_tensor_set(net.w2, zeros.data(), 0, ggml_nbytes(net.w2));
    // Computing through the scheduler shows that the split between the CPU and the device gives
    // correct values. Each element of `w x` sums 64 products of 1 and 0.5, which makes 32.
    ASSERT_EQ(ggml_backend_sched_graph_compute(ws.scheduler(), g), GGML_STATUS_SUCCESS);
    std::vector<float> out(ggml_nelements(net.out));
    ggml_backend_tensor_get(net.out, out.data(), 0, ggml_nbytes(net.out));
    EXPECT_FLOAT_EQ(out.front(), 32.0f);
    EXPECT_FLOAT_EQ(out.back(), 32.0f);
    EXPECT_TRUE(ws.segment_end());
}

// Nodes pinned by the before-allocation function must be measured where they
// will be allocated: the reserve-size call keeps the pins it is given.
TEST(ComputeWorkspaceMeasure, MeasuringKeepsNodePins) {
    BackendHolder gpu(gpu_device(0));
    Net net(256);
    net.load_weights(gpu.backend);
    ggml_cgraph* g = net.graph();
    ComputeWorkspace ws(gpu.backend);
    // Every node to the CPU: nothing is left to compute on the device.
    auto pin_to_cpu = [&](ggml_backend_sched_t sched, ggml_cgraph* graph) {
        // ggml requires the CPU to be the last back-end of a scheduler, so the last index finds it
        // without asking the workspace.
        ggml_backend_t cpu = ggml_backend_sched_get_backend(sched, ggml_backend_sched_get_n_backends(sched) - 1);
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            // Pins the nodes of the graph passed in, not those of `net`: measuring hands over its
            // private copy, and pins on the caller's tensors would have no effect there.
            ggml_backend_sched_set_tensor_backend(sched, ggml_graph_node(graph, i), cpu);
        }
    };
    const auto m = ws.measure(g, net.weights_on(gpu.backend), pin_to_cpu, true);
    ASSERT_EQ(m.buffers.size(), 1u);
    ASSERT_TRUE(ws.allocate(g, m, pin_to_cpu));
    // The device keeps its entry in the measurement with a size of 0. Losing the pins while
    // measuring would give a need above what the allocation then holds.
    EXPECT_EQ(ws.bytes(gpu.backend), 0u);
    EXPECT_EQ(ws.bytes(gpu.backend), m.buffers[0].bytes);
    EXPECT_TRUE(ws.segment_end());
}
