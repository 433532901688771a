// Every failing phase of a run is reported once with the segment and the
// phase, the run returns the phase's status, nothing stays pinned, cached or
// allocated, the runner cache commits nothing, and the next run on the same
// session succeeds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/graph_execution/mlp_fixture.h"
#include "support/capture.h"

using mlp::EngineFixture;
using mlp::Net;
using mlp::Weights;
using vx_test::TestResidencyManager;

namespace {

// The bookkeeping manager with a hook run after each segment's pins are released.
class HookedManager : public TestResidencyManager {
public:
    // May be empty. It runs after the base class has dropped the pins, so a hook already sees the
    // segment's weights unpinned.
    std::function<void()> on_release;
    void release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) override {
        TestResidencyManager::release_compute_backend_params(tensors);
        if (on_release) {
            on_release();
        }
    }
};

// Room for two and a half layers, which makes the planner cut the five-layer net into five
// segments. The multiplication comes before the division so that the half is not lost to integer
// rounding.
constexpr uint64_t kPhaseTightBudget = mlp::kLayerBytes * 5 / 2;

// One device, its weights, a manager and a session for a single case. Members are initialised in
// the order of declaration, and that order matters: weights needs gpu, and fx needs both gpu and
// manager.
struct FaultRun {
    ggml_backend_dev_t device = mlp::gpu_device();
    ggml_backend_t gpu        = ggml_backend_dev_init(device, nullptr);
    Weights weights{{gpu}};
    std::vector<float> input = mlp::input_values();
    std::shared_ptr<HookedManager> manager = std::make_shared<HookedManager>();
    EngineFixture fx{gpu, manager};

    FaultRun() { weights.register_with(*manager, gpu); }
    ~FaultRun() {
        // These two faults are set on the device rather than on this object and would reach the
        // next case if left on. They are cleared first so that the engine is torn down on a
        // working device.
        vx_test::set_simulated_compute_status(device, GGML_STATUS_SUCCESS);
        vx_test::set_simulated_synchronize_failure(device, false);
        fx.engine.reset();
        ggml_backend_free(gpu);
    }
};

// One row of the table. inject runs after the task is built and just before the run; heal runs
// before the session is used again and stays empty where the fault sat in the task alone, since
// the next run builds a new task.
struct Case {
    const char* name;
    // True applies the tight budget and gives segments numbered 1/5 to 5/5; false sets the budget
    // to 0 and the graph runs whole as segment 1/1, named "graph".
    bool segmented;
    // Injects the fault into the run or its task.
    std::function<void(FaultRun&, vx::ComputeTask&)> inject;
    // Takes the fault away again.
    std::function<void(FaultRun&)> heal;
    std::vector<std::string> lines; // error lines expected, in order
    int status;
};

// Collects the error lines in the order logged, each cut before " --- " so that the detail after
// it need not be matched. Where the mark is absent, find() returns npos and substr() keeps the
// whole line.
std::vector<std::string> error_lines(const vx_test::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.level == VX_LOG_ERROR) {
            out.push_back(line.text.substr(0, line.text.find(" --- ")));
        }
    }
    return out;
}

} // namespace

TEST(GraphExecutionFailures, EachPhaseReportsItsSegmentAndStatus) {
    // A cut output (and the staged runner state): one hidden activation.
    constexpr size_t kCutBytes = mlp::kWidth * mlp::kBatch * sizeof(float);
    // Removes the handler as well as the small capacity, since either one left in place could
    // refuse the next run.
    const auto heal_capacity = [](FaultRun& r) {
        r.manager->ensure_capacity_handler = nullptr;
        r.manager->set_device_capacity(r.gpu, uint64_t(1) << 30);
    };
    const auto heal_allocation = [](FaultRun& r) { vx_test::set_simulated_allocation_failure(r.device, nullptr); };
    const Case cases[] = {
        {"missing cut input",
         true,
         [](FaultRun& r, vx::ComputeTask&) {
             // The cut output kept for segment 3 disappears after segment 2.
             auto calls   = std::make_shared<int>(0);
             // The hook fires once per released segment, so the second call marks the end of
             // segment 2. Emptying the cache there leaves segment 3 without the activation it
             // needs from blk.1. The counter is shared because a std::function may be copied and
             // the copies have to count together.
             r.manager->on_release = [&r, calls] {
                 if (++*calls == 2) {
                     r.fx.session->graph_cut_cache_.prune({});
                 }
             };
         },
         [](FaultRun& r) { r.manager->on_release = nullptr; },
         {"mlp missing graph cut cache tensor: ggml_runner_cut:blk.1|h|",
          "mlp segment 3/5 (blk.2) failed during input binding"},
         -1},
        {"weights cannot be prepared",
         false,
         [](FaultRun& r, vx::ComputeTask&) { r.manager->fail_prepare_params = true; },
         [](FaultRun& r) { r.manager->fail_prepare_params = false; },
         {"mlp segment 1/1 (graph) failed during weight preparation"},
         -1},
        {"device memory cannot be made available",
         true,
         [](FaultRun& r, vx::ComputeTask&) { r.manager->set_device_capacity(r.gpu, 1024); },
         [](FaultRun& r) { r.manager->set_device_capacity(r.gpu, uint64_t(1) << 30); },
         {"mlp segment 1/5 (blk.0) failed during weight preparation"},
         -2},
        {"compute fails",
         true,
         [](FaultRun& r, vx::ComputeTask&) { vx_test::set_simulated_compute_status(r.device, GGML_STATUS_ABORTED); },
         [](FaultRun& r) { vx_test::set_simulated_compute_status(r.device, GGML_STATUS_SUCCESS); },
         {"mlp compute failed: GGML status: warning (operation aborted)",
          "mlp segment 1/5 (blk.0) failed during execution"},
         GGML_STATUS_ABORTED},
        {"outputs refused",
         true,
         [](FaultRun&, vx::ComputeTask& task) { task.on_outputs_ready = [] { return false; }; },
         {},
         {"mlp segment 5/5 (ggml_runner.final) failed during output finalization"},
         -1},
        {"no output tensor",
         false,
         [](FaultRun&, vx::ComputeTask& task) { task.output = nullptr; },
         {},
         {"mlp output tensor is null", "mlp segment 1/1 (graph) failed during output readback"},
         -1},
        {"segment end cannot synchronise",
         false,
         [](FaultRun& r, vx::ComputeTask& task) {
             // The fault is switched on from the callback, when the computation has already
             // finished on a working device. Returning true accepts the outputs, so the run goes
             // on to the synchronisation at the segment's end and fails there.
             task.on_outputs_ready = [&r] {
                 vx_test::set_simulated_synchronize_failure(r.device, true);
                 return true;
             };
         },
         [](FaultRun& r) { vx_test::set_simulated_synchronize_failure(r.device, false); },
         {"GxGpu0 workspace synchronization failed during segment cleanup: simulated synchronize failure",
          "mlp segment 1/1 (graph) failed during workspace synchronization"},
         -1},
        {"no room once the weights are pinned",
         true,
         [](FaultRun& r, vx::ComputeTask&) {
             r.manager->set_device_capacity(r.gpu, 1024);
             // Grants room while no weight is pinned, which lets weight preparation pass, and
             // refuses once a pin exists. The next request, made for the workspace, is therefore
             // the first to fail.
             r.manager->ensure_capacity_handler = [&r](auto&&...) {
                 for (ggml_tensor* t : r.weights.params()) {
                     if (r.manager->pins(t) > 0) {
                         return false;
                     }
                 }
                 return true;
             };
         },
         heal_capacity,
         {"mlp segment 1/5 (blk.0) failed during workspace capacity check"},
         -2},
        {"no room once the workspace is allocated",
         true,
         [](FaultRun& r, vx::ComputeTask&) {
             r.manager->set_device_capacity(r.gpu, 1024);
             // Grants room until the workspace is active, so requests made before its allocation
             // succeed and one made with the workspace in place is refused.
             r.manager->ensure_capacity_handler = [&r](auto&&...) { return !r.fx.session->workspace_.active(); };
         },
         heal_capacity,
         {"mlp segment 2/5 (blk.1) failed during allocated capacity check"},
         -2},
        {"the cut output cannot be allocated",
         true,
         [](FaultRun& r, vx::ComputeTask&) {
             // Refuses just the allocations of exactly one cut output, 64 * 4 floats or 1024
             // bytes, so that allocations of other sizes still succeed and the failure lands on
             // the output cache.
             vx_test::set_simulated_allocation_failure(r.device, [](size_t bytes) { return bytes == kCutBytes; });
         },
         heal_allocation,
         {"mlp segment 1/5 (blk.0) failed during output cache allocation"},
         -2},
        {"the workspace cannot be allocated",
         false,
         [](FaultRun& r, vx::ComputeTask&) {
             // Refuses every allocation on the device, whatever its size, so the first one the run
             // needs fails.
             vx_test::set_simulated_allocation_failure(r.device, [](size_t) { return true; });
         },
         heal_allocation,
         {"mlp segment 1/1 (graph) failed during workspace allocation"},
         -2},
        {"the staged runner state cannot be kept",
         false,
         [](FaultRun& r, vx::ComputeTask&) {
             // The workspace is not yet active while its own buffer is being allocated, so that
             // succeeds; the later allocation meant to keep the staged state is the one refused.
             vx_test::set_simulated_allocation_failure(r.device,
                                                       [&r](size_t) { return r.fx.session->workspace_.active(); });
         },
         heal_allocation,
         {"mlp segment 1/1 (graph) failed during output caching"},
         -2},
        // Thrown while the first segment is allocated: no phase line, the
        // engine reports the exception; the segment is cleaned up all the same.
        {"an exception inside a segment",
         true,
         [](FaultRun& r, vx::ComputeTask&) { vx_test::set_simulated_synchronize_failure(r.device, true); },
         [](FaultRun& r) { vx_test::set_simulated_synchronize_failure(r.device, false); },
         {"mlp graph execution failed on GxGpu0: simulated synchronize failure"},
         -1},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager, engine and session for each case, so no state of one failure can hide or
        // cause another.
        FaultRun r;
        r.fx.session->max_graph_vram_bytes_ = c.segmented ? kPhaseTightBudget : 0;
        {
            Net net(r.weights, true);
            vx::ComputeTask task = mlp::make_task(net, r.weights, r.input);
            // Staged state is committed by a successful run. Staging it before the fault lets the
            // checks below show that a failed run drops it.
            r.fx.session->runner_cache_.stage("state", net.hidden[1]);
            c.inject(r, task);
            vx_test::LogCapture log;
            vx::ComputeResult result = r.fx.run(task);
            EXPECT_EQ(result.status, c.status);
            EXPECT_TRUE(result.output.empty());
            // The full list is compared, so an error reported twice, missing or in the wrong order
            // fails the case too.
            EXPECT_EQ(error_lines(log), c.lines);
        }
        // Calling an empty std::function throws, hence the test before the call.
        if (c.heal) {
            c.heal(r);
        }

        // Nothing of the failed run is left behind, and nothing it captured is kept.
        EXPECT_EQ(r.fx.session->runner_cache_.get("state"), nullptr);
        EXPECT_FALSE(r.fx.session->executing_);
        EXPECT_FALSE(r.fx.session->workspace_.active());
        // The scheduler has to be gone as well as the allocation, because it would still refer to
        // the graph of the failed run, which has been destroyed by now.
        EXPECT_EQ(r.fx.session->workspace_.scheduler(), nullptr);
        EXPECT_EQ(r.fx.session->graph_cut_cache_.resident_bytes(ggml_backend_get_device(r.gpu)), 0u);
        for (ggml_tensor* t : r.weights.params()) {
            EXPECT_EQ(r.manager->pins(t), 0) << ggml_get_name(t);
        }

        // The next run on the same session starts clean.
        Net net(r.weights, true);
        // Staged again because the failed run discarded the first entry, and this time with a
        // tensor of the new graph.
        r.fx.session->runner_cache_.stage("state", net.hidden[1]);
        vx::ComputeResult again = r.fx.run(mlp::make_task(net, r.weights, r.input));
        // Stops here on failure, since the values compared next exist only after a successful run.
        ASSERT_EQ(again.status, 0);
        mlp::expect_close(again.output.values(), mlp::reference(r.weights, r.input));
        // The counterpart of the check after the failed run: the same staging is now committed.
        EXPECT_NE(r.fx.session->runner_cache_.get("state"), nullptr);
    }
}

