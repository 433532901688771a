// Graph execution through the engine: a cut MLP runs whole or segment by
// segment depending on the memory budget, with the same output; the weights of
// each segment are prefetched and earlier ones evicted when the budget is
// tight; the CPU never segments; the segment-count and compute-buffer lines
// appear only on change; re-entrant and graph-less tasks are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execution/graph_execution/mlp_fixture.h"
#include "support/capture.h"

using mlp::EngineFixture;
using mlp::Net;
using mlp::Weights;

namespace {

// A budget for which the weights of about two and a half layers fit.
constexpr uint64_t kTightBudget = mlp::kLayerBytes * 5 / 2;
// A budget the weights fit in, but not the compute buffers with the 128 MiB
// headroom a whole run asks for.
constexpr uint64_t kHeadroomBudget = uint64_t(64) << 20;

struct GpuRun {
    ggml_backend_t gpu = ggml_backend_dev_init(mlp::gpu_device(), nullptr);
    Weights weights{{gpu}};
    std::vector<float> input = mlp::input_values();
    EngineFixture fx{gpu};

    GpuRun() { weights.register_with(*fx.manager, gpu); }
    ~GpuRun() {
        fx.engine.reset();
        ggml_backend_free(gpu);
    }

    vx::ComputeResult run(bool mark_cuts = true) {
        Net net(weights, mark_cuts);
        return fx.run(mlp::make_task(net, weights, input));
    }
};

} // namespace

TEST(GraphExecution, BudgetDecidesWholeOrSegmentedWithIdenticalOutput) {
    struct Case {
        const char* name;
        uint64_t budget;
        uint64_t segments;
    };
    const Case cases[] = {
        {"no budget", 0, 1},
        {"ample budget", uint64_t(1) << 30, 1},
        // The weights fit, the compute buffers with their 128 MiB headroom do not.
        {"compute headroom exceeds budget", kHeadroomBudget, mlp::kLayers},
        // The weights alone do not fit.
        {"tight budget", kTightBudget, mlp::kLayers},
    };

    std::vector<float> whole_output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuRun r;
        r.fx.session->max_graph_vram_bytes_ = c.budget;
        vx_test::LogCapture log;
        vx::ComputeResult result = r.run();
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(r.fx.session->segment_count_, c.segments);
        EXPECT_EQ(result.output.shape(), (vx::TensorShape{mlp::kWidth, mlp::kBatch}));
        if (c.segments == 1) {
            EXPECT_EQ(log.count("mlp executing segment 1/1: graph"), 1u);
            EXPECT_EQ(log.count("mlp using"), 0u);
        } else {
            EXPECT_EQ(log.count("mlp using 5 segments"), 1u);
            EXPECT_EQ(log.count("mlp executing segment 1/5: blk.0"), 1u);
            EXPECT_EQ(log.count("mlp executing segment 5/5: ggml_runner.final"), 1u);
        }
        if (whole_output.empty()) {
            mlp::expect_close(result.output.values(), mlp::reference(r.weights, r.input));
            whole_output = result.output.values();
        } else {
            EXPECT_EQ(result.output.values(), whole_output); // bit for bit
        }
        // Nothing stays pinned after the run.
        for (ggml_tensor* t : r.weights.params()) {
            EXPECT_EQ(r.fx.manager->pins(t), 0) << ggml_get_name(t);
        }
    }
}

TEST(GraphExecution, TightBudgetPrefetchesEachSegmentAndEvictsEarlierWeights) {
    GpuRun r;
    r.fx.session->max_graph_vram_bytes_ = kTightBudget;
    auto& manager                       = *r.fx.manager;
    ASSERT_EQ(r.run().status, 0);
    ASSERT_EQ(r.fx.session->segment_count_, uint64_t(mlp::kLayers));

    // Segment 0 prepares its weights itself; every later segment's weights
    // arrive by one prefetch, prepared, submitted while the segment before
    // computes, and activated when it starts.
    const std::vector<std::string> prefetched = manager.call_args("prepare_prefetch_params");
    const std::vector<std::string> activated  = manager.call_args("activate_prefetched_params");
    const std::vector<std::string> prepared   = manager.call_args("prepare_params");
    EXPECT_EQ(prefetched, (std::vector<std::string>{"[b1,w1]", "[b2,w2]", "[b3,w3]", "[b4,w4]"}));
    EXPECT_EQ(activated, prefetched);
    EXPECT_EQ(manager.call_count("submit_prefetched_params"), 4u);
    EXPECT_EQ(prepared, (std::vector<std::string>{"[b0,w0]", "[b1,w1]", "[b2,w2]", "[b3,w3]", "[b4,w4]"}));

    // Over budget: earlier layers were evicted to make room, the last layers stay.
    EXPECT_GT(manager.call_count("evict_compute_backend_block"), 0u);
    EXPECT_EQ(manager.residence(r.weights.w[0]), vx_test::TestResidencyManager::Residence::host);
    EXPECT_EQ(manager.residence(r.weights.w[4]), vx_test::TestResidencyManager::Residence::resident);
    EXPECT_LE(manager.resident_weight_bytes(r.gpu), kTightBudget);
}

TEST(GraphExecution, CpuBackendNeverSegments) {
    ggml_backend_t cpu = vx_backend_cpu_init();
    {
        Weights weights({cpu});
        EngineFixture fx(cpu);
        weights.register_with(*fx.manager, cpu);
        fx.session->max_graph_vram_bytes_ = kHeadroomBudget; // segments on a device
        const std::vector<float> input    = mlp::input_values();
        Net net(weights, true);
        vx_test::LogCapture log;
        vx::ComputeResult result = fx.run(mlp::make_task(net, weights, input));
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(fx.session->segment_count_, 1u);
        EXPECT_EQ(log.count("mlp executing segment 1/1: graph"), 1u);
        mlp::expect_close(result.output.values(), mlp::reference(weights, input));
    }
    ggml_backend_free(cpu);
}

TEST(GraphExecution, SegmentCountAndComputeBufferLinesOnlyOnChange) {
    GpuRun r;
    auto lines = [](const vx_test::LogCapture& log, const std::string& part) { return log.count(part); };

    {   // First run, whole: no segment-count line, the buffer lines once.
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using"), 0u);
        EXPECT_EQ(lines(log, "mlp compute buffer size:"), 2u);
        EXPECT_EQ(lines(log, "MB(VRAM) on GxGpu0 (peak across 1 segment)"), 1u);
        EXPECT_EQ(lines(log, "MB(RAM) on CPU (peak across 1 segment)"), 1u);
    }
    {   // Same again: nothing.
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using"), 0u);
        EXPECT_EQ(lines(log, "compute buffer size"), 0u);
    }
    r.fx.session->max_graph_vram_bytes_ = kTightBudget;
    {   // Segmented: the count changes.
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using 5 segments"), 1u);
        EXPECT_EQ(lines(log, "(peak across 5 segments)"), 2u);
    }
    {   // Same count again: nothing.
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using"), 0u);
        EXPECT_EQ(lines(log, "compute buffer size"), 0u);
    }
    r.fx.session->max_graph_vram_bytes_ = 0;
    {   // Back to whole after a segmented run: the count line appears.
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using 1 segment"), 1u);
        EXPECT_EQ(lines(log, "(peak across 1 segment)"), 2u);
    }
    // A failed run keeps the last successful figures.
    r.fx.manager->fail_prepare_params = true;
    ASSERT_NE(r.run().status, 0);
    EXPECT_EQ(r.fx.session->segment_count_, 1u);
    r.fx.manager->fail_prepare_params = false;
    {
        vx_test::LogCapture log;
        ASSERT_EQ(r.run().status, 0);
        EXPECT_EQ(lines(log, "mlp using"), 0u);
    }
}

TEST(GraphExecution, ReentrantAndGraphlessTasksAreRefused) {
    GpuRun r;
    Net net(r.weights, true);
    vx::ComputeTask task = mlp::make_task(net, r.weights, r.input);

    // A task without a graph leaves a stopped session stopped and calls nothing.
    vx::ComputeTask empty = task;
    empty.graph           = nullptr;
    vx::ComputeResult none = r.fx.run(empty);
    EXPECT_EQ(none.status, -1);
    EXPECT_TRUE(none.output.empty());
    EXPECT_FALSE(r.fx.session->started_);
    EXPECT_TRUE(r.fx.manager->calls().empty());

    // A second execute from inside the first run is refused; the outer run goes on.
    int inner_status      = 0;
    task.on_outputs_ready = [&] {
        Net inner(r.weights, true);
        inner_status = r.fx.run(mlp::make_task(inner, r.weights, r.input)).status;
        return true;
    };
    vx::ComputeResult outer = r.fx.run(task);
    EXPECT_EQ(inner_status, -1);
    ASSERT_EQ(outer.status, 0);
    mlp::expect_close(outer.output.values(), mlp::reference(r.weights, r.input));
    EXPECT_FALSE(r.fx.session->executing_);
}

TEST(GraphExecution, SkipOutputSucceedsWithoutReading) {
    GpuRun r;
    Net net(r.weights, true);
    vx::ComputeTask task = mlp::make_task(net, r.weights, r.input);
    task.skip_output     = true;
    task.output          = nullptr;
    vx::ComputeResult result = r.fx.run(task);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output.empty());
}
