// Where weights and nodes go and what a run asks for: the layer split over two
// simulated devices, unmarked graphs on a split session, memory requests and
// their budgets, the fit test, weight back-ends, the graph's weights, and
// nodes too large for a device's buffers moved to the CPU.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/graph_execution/mlp_fixture.h"
#include "support/capture.h"

using mlp::count_at;
using mlp::EngineFixture;
using mlp::Net;
using mlp::Weights;
using vx_test::TestResidencyManager;

namespace {

// Cast before shifting so that the arithmetic is done in 64 bits; multiples such as 8 * kGiB would
// not fit in 32.
constexpr uint64_t kGiB = uint64_t(1) << 30;

// Two devices whose free memory leaves 64 KiB each above the 2 GiB reserve:
// the balanced split puts three layers on the first and two on the second.
struct SplitDevices {
    ggml_backend_dev_t dev0 = nullptr;
    ggml_backend_dev_t dev1 = nullptr;
    SplitDevices() {
        // 2 GiB plus 64 KiB. Only the part above the reserve counts towards the split, so these
        // small weights are enough to fill one device and spill onto the other.
        const size_t free = (size_t(2) << 30) + (size_t(64) << 10);
        dev0              = mlp::device("GxSplit0", free);
        dev1              = mlp::device("GxSplit1", free);
    }
};

// Creates the devices at the first call and shares them between the tests. Their counters
// therefore carry over from test to test and have to be compared with an earlier reading.
const SplitDevices& split_devices() {
    static SplitDevices devices;
    return devices;
}

// A session on b0 with b1 as its second device and layer split switched on, ready to run the net
// several times.
struct SplitRun {
    ggml_backend_t b0 = ggml_backend_dev_init(split_devices().dev0, nullptr);
    ggml_backend_t b1 = ggml_backend_dev_init(split_devices().dev1, nullptr);
    // Held by pointer, like fx, so that the destructor can release both before the back-ends they
    // use.
    std::unique_ptr<Weights> weights;
    std::vector<float> input = mlp::input_values();
    std::unique_ptr<EngineFixture> fx;

    // `layers_on_first`: layers whose weights live on the first device.
    explicit SplitRun(int layers_on_first) {
        // Starts with every layer on b1 and moves the leading ones to b0: 3 gives b0, b0, b0, b1,
        // b1.
        std::vector<ggml_backend_t> placement(static_cast<size_t>(mlp::kLayers), b1);
        for (int k = 0; k < layers_on_first; ++k) {
            placement[static_cast<size_t>(k)] = b0;
        }
        weights = std::make_unique<Weights>(placement);
        fx      = std::make_unique<EngineFixture>(b0);
        // All weights are registered with b0, including those stored on b1. A later answer of b1
        // from the manager must thus come from the split itself.
        weights->register_with(*fx->manager, b0);
        // Lists just the devices besides the primary; b0 is known from the session's creation and
        // takes position 0.
        fx->session->set_runtime_backends({b1});
        fx->session->set_layer_split_enabled(true);
    }
    ~SplitRun() {
        // The engine goes first, then the weights it uses, and the back-ends last.
        fx.reset();
        weights.reset();
        ggml_backend_free(b1);
        ggml_backend_free(b0);
    }

    // `keep`: receives the graph that ran.
    vx::ComputeResult run(bool mark_cuts, std::unique_ptr<Net>* keep = nullptr) {
        // The graph is destroyed on return unless the caller takes it through keep, which is
        // needed to look up its nodes by pointer afterwards.
        auto net                 = std::make_unique<Net>(*weights, mark_cuts);
        vx::ComputeResult result = fx->run(mlp::make_task(*net, *weights, input));
        if (keep != nullptr) {
            *keep = std::move(net);
        }
        return result;
    }
};

} // namespace

TEST(GraphExecutionLayerSplit, SegmentsAndTheirWeightsSpreadOverTwoDevices) {
    // Three layers on the first device match the balanced split, so weights are already stored
    // where their segments will run.
    SplitRun r(3);
    // The counter runs over all tests that use this device, so only its growth during this run
    // means anything.
    const uint64_t computes_before = vx_test::simulated_graph_computes(split_devices().dev1);
    std::unique_ptr<Net> net;
    vx_test::LogCapture log;
    vx::ComputeResult result = r.run(true, &net);
    ASSERT_EQ(result.status, 0);
    mlp::expect_close(result.output.values(), mlp::reference(*r.weights, r.input));

    // Each device's weights go to the manager, the first segments on the first device.
    EXPECT_EQ(r.fx->manager->call_args("assign_compute_backend"),
              (std::vector<std::string>{"[b0,w0,b1,w1,b2,w2] -> GxSplit0", "[b3,w3,b4,w4] -> GxSplit1"}));
    EXPECT_EQ(r.fx->manager->compute_backend(r.weights->w[2]), r.b0);
    EXPECT_EQ(r.fx->manager->compute_backend(r.weights->w[3]), r.b1);

    // Nodes are pinned per segment, and the second device computed its share.
    const auto& nodes = r.fx->session->node_backends_;
    EXPECT_EQ(nodes.at(net->hidden[0]), r.b0);
    EXPECT_EQ(nodes.at(net->hidden[2]), r.b0);
    EXPECT_EQ(nodes.at(net->hidden[3]), r.b1);
    EXPECT_EQ(nodes.at(net->out), r.b1);
    ggml_backend_sched_t sched = r.fx->session->workspace_.scheduler();
    // After a successful run the scheduler stays alive, so it can be asked where it really put the
    // nodes.
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, net->hidden[1]), r.b0);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, net->out), r.b1);
    // The output would be right even if the first device had computed everything; the counter
    // proves that the second one took part.
    EXPECT_GT(vx_test::simulated_graph_computes(split_devices().dev1), computes_before);
    // The ranges are half open: [0, 3) covers segments 0, 1 and 2, each with a weight and a bias,
    // which makes 6 tensors. The remaining two segments have 4.
    EXPECT_EQ(count_at(log, VX_LOG_INFO, "mlp graph-cut layer split: GxSplit0 <- segments [0, 3), 6 tensors"), 1u);
    EXPECT_EQ(count_at(log, VX_LOG_INFO, "mlp graph-cut layer split: GxSplit1 <- segments [3, 5), 4 tensors"), 1u);

    // The placement holds for the next run; its lines are quiet.
    vx_test::LogCapture again;
    // This run builds a new graph over the same weights, so what carries over is the placement of
    // the weights and not that of the old nodes.
    ASSERT_EQ(r.run(true).status, 0);
    EXPECT_EQ(count_at(again, VX_LOG_VERBOSE, "mlp graph-cut layer split: GxSplit0 <- segments [0, 3)"), 1u);
    EXPECT_EQ(count_at(again, VX_LOG_INFO, "layer split"), 0u);
}

TEST(GraphExecutionLayerSplit, UnmarkedGraphGoesToThePrimaryWithOneWarning) {
    // All weights lie on the primary, the device an unmarked graph is sent to as a whole.
    SplitRun r(mlp::kLayers);
    // The 10 params are the weight and the bias of each of the five layers. The same text is
    // expected in both runs, with a different level.
    const std::string line =
        "mlp graph-cut layer split: graph has no mark_graph_cut segments; using primary backend GxSplit0 for 10 "
        "graph params";
    std::unique_ptr<Net> net;
    {
        vx_test::LogCapture log;
        vx::ComputeResult result = r.run(false, &net);
        ASSERT_EQ(result.status, 0);
        mlp::expect_close(result.output.values(), mlp::reference(*r.weights, r.input));
        EXPECT_EQ(count_at(log, VX_LOG_WARN, line), 1u);
    }
    // As many entries as graph nodes means that each node is pinned to the primary and none is
    // left to the scheduler's choice.
    EXPECT_EQ(r.fx->session->node_backends_.size(), static_cast<size_t>(ggml_graph_n_nodes(net->gf)));
    for (const auto& entry : r.fx->session->node_backends_) {
        EXPECT_EQ(entry.second, r.b0);
    }
    for (ggml_tensor* t : r.weights->params()) {
        EXPECT_EQ(r.fx->session->layer_split_placement_.at(t), r.b0) << ggml_get_name(t);
        EXPECT_EQ(r.fx->manager->compute_backend(t), r.b0) << ggml_get_name(t);
    }
    // All ten weights are handed over in a single call, not one by one.
    EXPECT_EQ(r.fx->manager->call_count("assign_compute_backend"), 1u);

    vx_test::LogCapture log;
    ASSERT_EQ(r.run(false).status, 0);
    // The warning is given once per session; later runs repeat the line at verbose level.
    EXPECT_EQ(count_at(log, VX_LOG_WARN, line), 0u);
    EXPECT_EQ(count_at(log, VX_LOG_VERBOSE, line), 1u);
}

TEST(GraphExecutionLayerSplit, RefusedWithoutASecondDeviceOrAssignment) {
    {   // One device only.
        ggml_backend_t gpu = ggml_backend_dev_init(mlp::gpu_device(), nullptr);
        {
            Weights weights({gpu});
            EngineFixture fx(gpu);
            weights.register_with(*fx.manager, gpu);
            // Splitting is enabled although set_runtime_backends() is not called, so the primary
            // is the session's only device.
            fx.session->set_layer_split_enabled(true);
            const std::vector<float> input = mlp::input_values();
            // Run twice to show that this error, unlike the warning for unmarked graphs, is
            // reported in full each time.
            for (int run = 0; run < 2; ++run) {
                Net net(weights, true);
                vx_test::LogCapture log;
                EXPECT_EQ(fx.run(mlp::make_task(net, weights, input)).status, -1);
                EXPECT_EQ(count_at(log, VX_LOG_ERROR, "mlp graph-cut layer split requires multiple runtime backends"),
                          1u);
                // The refusal comes before any weight is prepared, so no preparation has to be
                // undone.
                EXPECT_EQ(fx.manager->call_count("prepare_params"), 0u);
            }
        }
        ggml_backend_free(gpu);
    }
    {   // The manager refuses the placement.
        SplitRun r(3);
        // Stays set for both runs below, since marked and unmarked graphs assign their weights on
        // separate paths with separate messages.
        r.fx->manager->fail_assign = true;
        vx_test::LogCapture log;
        EXPECT_EQ(r.run(true).status, -1);
        EXPECT_EQ(count_at(log, VX_LOG_ERROR, "mlp graph-cut layer split failed to assign params to GxSplit0"), 1u);
        vx_test::LogCapture unmarked;
        // The same session is used after a failed run, which must not stop the second attempt from
        // reaching its own error.
        EXPECT_EQ(r.run(false).status, -1);
        EXPECT_EQ(count_at(unmarked, VX_LOG_ERROR,
                           "mlp graph-cut layer split failed to assign unmarked graph params to GxSplit0"),
                  1u);
    }
}

// ---- memory requests and the fit test ---------------------------------------------------------

TEST(GraphExecutionPlacement, MemoryRequestBudgetsFollowTheBackEndPositions) {
    ggml_backend_t a = ggml_backend_dev_init(split_devices().dev0, nullptr);
    ggml_backend_t b = ggml_backend_dev_init(split_devices().dev1, nullptr);
    ggml_backend_t c = ggml_backend_dev_init(mlp::gpu_device(), nullptr);
    ggml_backend_t d = vx_backend_cpu_init();
    {
        // No manager is needed, because the requests are computed here and not submitted.
        vx::ExecutionEngine engine(nullptr);
        vx::ExecutionSession& session = engine.create_session(a, nullptr);
        session.set_runtime_backends({b, c});
        // The budget that applies to each back-end for which no limit is set at its position.
        session.max_graph_vram_bytes_ = 3 * kGiB;
        vx::ComputeTask task;
        vx::GraphExecution execution(engine, session, task);
        // a is the primary at position 0, b and c follow at 1 and 2, and d does not belong to the
        // session's devices.
        const std::vector<vx::BackendBufferSize> buffers = {{a, 100}, {b, 200}, {c, 300}, {d, 400}};

        // limits is indexed by the position of the back-end, budgets by the entry in buffers. The
        // two agree here because buffers lists the back-ends in order of position.
        struct Case {
            std::vector<uint64_t> limits;
            std::vector<uint64_t> budgets;
        };
        // With one limit of 8 GiB, a gets 8 GiB while b, c and d are past the end of the list and
        // fall back to the session's 3 GiB.
        const Case cases[] = {
            {{}, {3 * kGiB, 3 * kGiB, 3 * kGiB, 3 * kGiB}},
            {{8 * kGiB}, {8 * kGiB, 3 * kGiB, 3 * kGiB, 3 * kGiB}},
            // A back-end outside the list takes the position after the last.
            {{8 * kGiB, 4 * kGiB, 2 * kGiB, 1 * kGiB}, {8 * kGiB, 4 * kGiB, 2 * kGiB, 1 * kGiB}},
            // A limit of 0 means no budget, and replaces the session's.
            {{0, 4 * kGiB}, {0, 4 * kGiB, 3 * kGiB, 3 * kGiB}},
        };
        for (const Case& k : cases) {
            session.set_backend_limits(k.limits);
            // The extra 50 bytes go to position 0: a asks for 150 bytes, while b, c and d ask for
            // 200, 300 and 400.
            const std::vector<DeviceMemoryRequest> requests = execution.memory_requests(buffers, 50);
            ASSERT_EQ(requests.size(), buffers.size());
            for (size_t i = 0; i < requests.size(); ++i) {
                EXPECT_EQ(requests[i].backend, buffers[i].backend);
                EXPECT_EQ(requests[i].owner, &session);
                EXPECT_EQ(requests[i].budget_bytes, k.budgets[i]) << i;
                // Only the primary carries the extra bytes.
                EXPECT_EQ(requests[i].required_bytes, buffers[i].bytes + (i == 0 ? 50 : 0)) << i;
            }
        }
        // The extra bytes saturate.
        EXPECT_EQ(execution.memory_requests({{a, 100}}, std::numeric_limits<uint64_t>::max())[0].required_bytes,
                  std::numeric_limits<uint64_t>::max());

        // A session without devices of its own keeps its budget whatever the limits.
        vx::ExecutionSession& single = engine.create_session(a, nullptr);
        single.max_graph_vram_bytes_ = 3 * kGiB;
        single.set_backend_limits({8 * kGiB});
        vx::GraphExecution single_execution(engine, single, task);
        // This session has no runtime back-ends, so the limit of 8 GiB at position 0 is ignored
        // and the 3 GiB remain.
        EXPECT_EQ(single_execution.memory_requests({{a, 1}}, 0)[0].budget_bytes, 3 * kGiB);
    }
    for (ggml_backend_t backend : {a, b, c, d}) {
        ggml_backend_free(backend);
    }
}

TEST(GraphExecutionPlacement, RequestsCountOnlyWhatTheWorkspaceDoesNotHold) {
    ggml_backend_t gpu = ggml_backend_dev_init(mlp::gpu_device(), nullptr);
    {
        Weights weights({gpu});
        EngineFixture fx(gpu);
        weights.register_with(*fx.manager, gpu);
        Net net(weights, true);
        const std::vector<float> input = mlp::input_values();
        vx::ComputeTask task           = mlp::make_task(net, weights, input);
        // A complete run comes first so that the workspace holds memory on the device; the
        // requests below are measured against it.
        ASSERT_EQ(fx.run(task).status, 0);

        // Set up on the same session without being run, just to ask for its requests.
        vx::GraphExecution execution(*fx.engine, *fx.session, task);
        const uint64_t held = fx.session->workspace_.bytes(gpu);
        ASSERT_GT(held, 0u);
        ggml_backend_t cpu = fx.session->workspace_.cpu_backend();
        ASSERT_NE(cpu, nullptr);
        // The held bytes are subtracted before the extra 7 are added. held - 1 needs nothing more
        // and must not wrap below zero, giving 0 + 7 = 7; held + 10 lacks 10, giving 17. The CPU
        // back-end is not the primary and gets no extra bytes.
        const auto requests = execution.memory_requests({{gpu, held - 1}, {gpu, held + 10}, {cpu, 0}}, 7);
        EXPECT_EQ(requests[0].required_bytes, 7u);
        EXPECT_EQ(requests[1].required_bytes, 17u);
        EXPECT_EQ(requests[2].required_bytes, 0u);
        // Resident bytes come from the session's own count for the back-end, whatever size was
        // asked for.
        EXPECT_EQ(requests[0].resident_bytes, fx.session->resident_bytes(gpu));
        EXPECT_EQ(requests[2].resident_bytes, fx.session->resident_bytes(cpu));
    }
    ggml_backend_free(gpu);
}

TEST(GraphExecutionPlacement, FitsAsksTheManagerUntilTheFirstRefusal) {
    ggml_backend_t gpu = ggml_backend_dev_init(mlp::gpu_device(), nullptr);
    {
        Weights weights({gpu});
        vx::ComputeTask task;
        const std::vector<ggml_tensor*> some = weights.layer(0);
        // Two equal requests, so that the number of calls to the manager tells at which one the
        // loop stopped.
        const std::vector<DeviceMemoryRequest> two(2, DeviceMemoryRequest{gpu, nullptr, 1, 0, 0});

        // Without a manager nothing can place a weight.
        vx::ExecutionEngine bare(nullptr);
        vx::GraphExecution without(bare, bare.create_session(gpu, nullptr), task);
        // With no weights there is nothing to place and the answer is yes even without a manager;
        // a single weight list that is not empty turns it into a no.
        EXPECT_TRUE(without.fits(two, {}));
        EXPECT_FALSE(without.fits(two, some));

        EngineFixture fx(gpu);
        weights.register_with(*fx.manager, gpu);
        vx::GraphExecution with(*fx.engine, *fx.session, task);
        EXPECT_TRUE(with.fits(two, some));
        // Both requests were granted, so the manager was asked once for each.
        EXPECT_EQ(fx.manager->call_count("fits_compute_backend_capacity"), 2u);
        // Resets the count so that the next check sees the second fits() call alone.
        fx.manager->clear_calls();
        fx.manager->set_device_capacity(gpu, 16);
        EXPECT_FALSE(with.fits(two, some));
        // The first request is refused at a capacity of 16 bytes and the second is not asked.
        EXPECT_EQ(fx.manager->call_count("fits_compute_backend_capacity"), 1u);
    }
    ggml_backend_free(gpu);
}

// ---- weights of a run ---------------------------------------------------------------------------

TEST(GraphExecutionPlacement, WeightsOfTheRunAndTheirBackEnds) {
    const SplitDevices& devices = split_devices();
    ggml_backend_t b0           = ggml_backend_dev_init(devices.dev0, nullptr);
    ggml_backend_t b1           = ggml_backend_dev_init(devices.dev1, nullptr);
    ggml_backend_t cpu          = vx_backend_cpu_init();
    {
        // Three sets of one layer each: on the primary, on the second device and in host memory,
        // one for each answer backend_for_weight() can give.
        Weights on_first({b0}, 1), on_second({b1}, 1), on_host({cpu}, 1);
        auto manager = std::make_shared<TestResidencyManager>();
        // The engine takes a raw pointer while the session shares ownership. The manager is
        // declared before the engine and so outlives it.
        vx::ExecutionEngine engine(manager.get());
        vx::ExecutionSession& session = engine.create_session(b0, manager);
        session.set_runtime_backends({b1});

        // A leaf viewing w0 and w0 itself; the manager knows b0, which the task does not list.
        ggml_init_params init = {1024 * 1024, nullptr, true};
        ggml_context* ctx     = ggml_init(init);
        ggml_tensor* w0       = on_first.w[0];
        ggml_tensor* view     = ggml_view_1d(ctx, w0, mlp::kWidth, 0);
        // ggml_view_1d() makes a VIEW node with w0 as its source. Clearing both turns it into a
        // leaf, while view_src still leads to w0; that link is what allows the view to be traced
        // back to its weight.
        view->op              = GGML_OP_NONE;
        view->src[0]          = nullptr;
        ggml_tensor* x        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, mlp::kWidth);
        ggml_tensor* h        = ggml_add(ctx, ggml_add(ctx, view, x), on_first.b[0]);
        ggml_cgraph* gf       = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w0, h)); // leaves: w0, view, x, b0
        // Just the bias is registered. w0 is recognised through the task's used_params instead, so
        // both ways of knowing a weight are covered.
        manager->register_param(on_first.b[0], b0);

        vx::ComputeTask task;
        task.graph       = gf;
        task.used_params = {w0};
        vx::GraphExecution execution(engine, session, task);
        // The leaves w0 and view both resolve to w0, which is listed once; x is no weight and is
        // dropped. The order is that of the leaves in the graph.
        EXPECT_EQ(execution.collect_used_param_tensors(gf), (std::vector<ggml_tensor*>{w0, on_first.b[0]}));
        EXPECT_EQ(execution.canonical_param_tensor(view), w0);
        EXPECT_EQ(execution.canonical_param_tensor(x), nullptr);
        // Collecting also records in the session the weights the manager knows, so this check
        // depends on the call above.
        EXPECT_EQ(session.assigned_params_.count(on_first.b[0]), 1u);
        EXPECT_EQ(session.assigned_params_.count(w0), 0u); // not known to the manager

        // The device is found from the buffer that holds the weight, matched against the session's
        // back-ends. A view is looked up through the tensor it views.
        EXPECT_EQ(execution.backend_for_weight(w0), b0);
        EXPECT_EQ(execution.backend_for_weight(view), b0);
        EXPECT_EQ(execution.backend_for_weight(on_second.w[0]), b1);
        EXPECT_EQ(execution.backend_for_weight(on_host.w[0]), nullptr); // host memory
        EXPECT_EQ(execution.backend_for_weight(x), nullptr);
        EXPECT_EQ(execution.backend_for_weight(nullptr), nullptr);
        // Takes away the mark that the buffer holds weights. The same tensor that gave b1 above
        // now gives nullptr, so this change has to follow that check.
        ggml_backend_buffer_set_usage(on_second.buffers[0], GGML_BACKEND_BUFFER_USAGE_ANY);
        EXPECT_EQ(execution.backend_for_weight(on_second.w[0]), nullptr); // not a weight buffer
        ggml_free(ctx);
    }
    ggml_backend_free(cpu);
    ggml_backend_free(b1);
    ggml_backend_free(b0);
}

// ---- nodes too large for the device -------------------------------------------------------------

TEST(GraphExecutionPlacement, NodesBeyondTheBufferSizeLimitRunOnTheCpu) {
    // The last argument limits a single buffer to 4096 bytes, although 8 GiB are free. The device
    // is static so that it is created once for the process.
    static ggml_backend_dev_t small = mlp::device("GxSmall0", size_t(8) << 30, false, 4096);
    ggml_backend_t gpu              = ggml_backend_dev_init(small, nullptr);
    {
        vx::ExecutionEngine engine(nullptr);
        vx::ExecutionSession& session = engine.create_session(gpu, nullptr);

        // y = 2x (1 KiB); big = y repeated to [64, 32] (8 KiB); s = row sums of big; out = s / 2.
        ggml_init_params init = {1024 * 1024, nullptr, true};
        ggml_context* ctx     = ggml_init(init);
        ggml_tensor* x        = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, mlp::kWidth, mlp::kBatch);
        ggml_set_input(x);
        ggml_tensor* y   = ggml_scale(ctx, x, 2.0f);
        // The new tensor merely supplies the target shape. Repeating 4 rows up to 32 gives 64 * 32
        // * 4 = 8192 bytes, twice the limit.
        ggml_tensor* big = ggml_repeat(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, mlp::kWidth, 32));
        // The result is just 32 floats, or 128 bytes. What keeps this node off the device is its
        // source.
        ggml_tensor* s   = ggml_sum_rows(ctx, big);
        ggml_tensor* out = ggml_scale(ctx, s, 0.5f);
        ggml_cgraph* gf  = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);

        const std::vector<float> input = mlp::input_values();
        vx::ComputeTask task;
        task.desc                   = "small";
        task.graph                  = gf;
        task.output                 = out;
        task.backend_tensor_data[x] = input.data();
        vx::ComputeResult result    = engine.execute(session, task);
        ASSERT_EQ(result.status, 0);

        ggml_backend_sched_t sched = session.workspace_.scheduler();
        ggml_backend_t cpu         = session.workspace_.cpu_backend();
        ASSERT_NE(sched, nullptr);
        ASSERT_NE(cpu, nullptr);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, y), gpu);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, big), cpu);  // its result is too large
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, s), cpu);    // its source is too large
        // s and out are both small, so the work returns to the device after the two nodes on the
        // CPU.
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, out), gpu);

        ASSERT_EQ(result.output.numel(), 32);
        // Row j of big is row j % kBatch of y, so j = 5 takes row 1 of 4. Doubling and halving
        // cancel out, which leaves the plain sum of that input row.
        for (int64_t j = 0; j < 32; ++j) {
            float expected = 0.0f;
            for (int64_t i = 0; i < mlp::kWidth; ++i) {
                expected += input[static_cast<size_t>((j % mlp::kBatch) * mlp::kWidth + i)];
            }
            // The rows are summed in a different order or precision here than in the graph, so a
            // small tolerance is allowed.
            EXPECT_NEAR(result.output.values()[static_cast<size_t>(j)], expected, 1e-4f) << j;
        }
        ggml_free(ctx);
    }
    // The engine and its session end with the block above, before the back-end they use is freed.
    ggml_backend_free(gpu);
}
