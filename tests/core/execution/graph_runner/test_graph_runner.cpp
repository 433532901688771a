// The graph runner base: runs through GGMLRunner::compute on the CPU, the
// run's life (re-entry, null builders, failures, clean-up), and the helpers
// that graph-building code uses (inputs, back-end inputs, kept tensors, used
// weights, output ranks).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/execution/graph_runner/mlp_runner.h"
#include "core/graph/ggml_extend_backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/capture.h"
#include "support/host_memory_override.h"
#include "support/simulated_device.h"
#include "support/test_residency_manager.h"

using mlp::MlpRunner;

namespace {

// Sizes shared by the MLP tests. Three layers put a cut mark after layers 0 and 1 but not after
// the last, so the cut plan has three segments. An input holds 16 * 4 = 64 floats, one row of 16
// per token.
constexpr int64_t kWidth  = 16;
constexpr int kLayers     = 3;
constexpr int64_t kTokens = 4;

// The static is set on the first call and the same handle comes back from then on. Tests compare
// it and register weights against it, so it has to stay one object; nothing here frees it.
ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// The lambda runs once, so the simulated device is configured and opened on first use only. Every
// test that asks for the GPU shares this handle, along with whatever state the device keeps.
ggml_backend_t gpu_backend() {
    static ggml_backend_t backend = [] {
        vx_test::SimulatedDeviceConfig config;
        config.name = "RunnerGpu0";
        return ggml_backend_dev_init(vx_test::make_simulated_device(config), nullptr);
    }();
    return backend;
}

// The bound is absolute near zero and relative for large values: 1e-5 for an expected 0, 4e-5 for
// an expected 3. It leaves room for float kernels against a reference summed in double. A shape
// mismatch ends only this helper, before the loop can index past the shorter tensor; the calling
// test goes on.
void expect_close(const vx::Tensor<float>& actual, const vx::Tensor<float>& expected) {
    ASSERT_EQ(actual.shape(), expected.shape());
    for (int64_t i = 0; i < expected.numel(); ++i) {
        const float e = expected.values()[i];
        EXPECT_NEAR(actual.values()[i], e, 1e-5f * (1.0f + std::fabs(e))) << "element " << i;
    }
}

// A runner whose weights the bookkeeping manager knows as resident on the
// runtime back-end (graph execution only runs weights through a manager).
struct ManagedMlp {
    // Declared before the runner because members are built in this order and the runner's
    // constructor takes the manager. Swapping the two would hand the runner an unconstructed
    // pointer.
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    MlpRunner runner;

    ManagedMlp(ggml_backend_t backend, int layers) : runner(backend, manager, kWidth, layers) {
        // Segmenting is off, so the tests built on this struct exercise a plain run. MlpRun turns
        // it on and sets up its own manager instead of using this struct.
        manager->segmented = false;
        for (ggml_tensor* w : runner.weights()) {
            manager->register_param(w, backend, true);
        }
    }
};

// The runner is idle: no compute context, nothing queued, not running.
void expect_idle(MlpRunner& runner) {
    // These checks do not stop at the first miss, so one failure shows everything a run left
    // behind. The queue matters as much as the context: its keys are tensors of the compute
    // context and would dangle once that is freed.
    EXPECT_EQ(runner.compute_ctx, nullptr);
    EXPECT_TRUE(runner.backend_tensor_data_.empty());
    EXPECT_TRUE(runner.debug_tensors_.empty());
    EXPECT_FALSE(runner.graph_active_);
}

} // namespace

// The same runner and manager on both back-ends: the weights alone never fit
// and the manager grants every capacity request. A simulated GPU then runs
// the cut plan segment by segment; the CPU always runs the graph whole.
class MlpRun : public ::testing::TestWithParam<bool> {};

TEST_P(MlpRun, MatchesTheHostReferenceAndSegmentsOnlyOffTheCpu) {
    const bool on_gpu      = GetParam();
    ggml_backend_t backend = on_gpu ? gpu_backend() : cpu_backend();
    auto manager           = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented     = true;
    // Grants every request without making room. With a capacity of 0 a refusal would be the
    // natural answer, and the test would then see a failed run instead of a segmented one.
    manager->ensure_capacity_handler = [](const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&,
                                          const std::vector<std::vector<ggml_tensor*>>&,
                                          const std::vector<ggml_tensor*>&) { return true; };
    MlpRunner runner(backend, manager, kWidth, kLayers);
    for (ggml_tensor* w : runner.weights()) {
        manager->register_param(w, backend);
    }
    // The three layers hold 3 * (256 + 16) = 816 floats, or 3264 bytes, so a capacity of 0 rules
    // out keeping them all resident and pushes the GPU case onto the cut plan.
    manager->set_device_capacity(backend, 0);

    const vx::Tensor<float> x = runner.input(kTokens);
    // The second pass reuses the session the first one left open. Its segment count must again be
    // 3 or 1, so the counter has to describe a single run and not add up to 6 or 2.
    for (int run = 0; run < 2; ++run) {
        std::optional<vx::Tensor<float>> out = runner.forward(x, 2);
        ASSERT_TRUE(out.has_value()) << "run " << run;
        EXPECT_EQ(runner.last_compute_status(), 0);
        expect_close(*out, runner.reference(x));
        EXPECT_EQ(runner.session_->segment_count_, on_gpu ? static_cast<uint64_t>(kLayers) : 1u);
        expect_idle(runner);
    }
    // `forward` leaves release_after_run at its default, so the session outlives the runs.
    // ReleaseAfterRunEndsTheSession covers the opposite choice.
    EXPECT_TRUE(runner.session_->started_);
}

// The name generator turns the bare bool into a readable suffix, so a failure is reported under
// Cpu or SimulatedGpu instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Backends, MlpRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SimulatedGpu") : std::string("Cpu");
                         });

TEST(GraphRunner, ReleaseAfterRunEndsTheSession) {
    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    MlpRunner runner(cpu_backend(), manager, kWidth, 1);
    for (ggml_tensor* w : runner.weights()) {
        manager->register_param(w, cpu_backend());
    }
    const vx::Tensor<float> x = runner.input(kTokens);
    // Calls `compute` directly because `forward` has no way to pass release_after_run.
    auto out = runner.compute([&] { return runner.build_graph(x); }, 1, /*release_after_run=*/true);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
    EXPECT_FALSE(runner.session_->started_);
    EXPECT_FALSE(manager->has_owner(runner.session_->owner_id()));
    // Removing the owner has to be the last thing the manager hears. A later call made for this
    // session would refer to an owner the manager has already dropped.
    EXPECT_EQ(manager->call_names().back(), "remove_runtime_owner");
}

TEST(GraphRunner, ReentrantComputeIsRefusedAndTheOuterRunContinues) {
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    vx_test::LogCapture log;
    // Starts as true so that the check below also fails if the builder never ran.
    bool inner_engaged = true;
    auto out           = runner.compute(
        [&] {
            // The nested run is tried before the outer graph is built, while the outer run is
            // already active. Its refusal must not free the compute context or clear the input
            // queue, since `build_graph` on the next line depends on both.
            inner_engaged = runner.forward(x).has_value();
            return runner.build_graph(x);
        },
        1);
    EXPECT_FALSE(inner_engaged);
    EXPECT_EQ(log.count("mlp does not support reentrant graph execution"), 1u);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
    EXPECT_EQ(runner.last_compute_status(), 0);
}

TEST(GraphRunner, NullBuilderYieldsNothingAndLeavesNoComputeContext) {
    // No manager is needed here: neither half of the test gets as far as running a weight.
    MlpRunner runner(cpu_backend(), nullptr, kWidth, kLayers);
    vx_test::LogCapture log;
    EXPECT_FALSE(runner.compute([] { return static_cast<ggml_cgraph*>(nullptr); }, 1).has_value());
    EXPECT_EQ(runner.last_compute_status(), -1);
    expect_idle(runner);
    // Has to be checked before the second half, which logs into the same capture. A null graph is
    // a quiet failure with status -1, while an empty builder gives the same status and one log
    // line.
    EXPECT_TRUE(log.lines().empty());

    // An empty builder is the caller's error, reported as a failed submission.
    EXPECT_FALSE(runner.compute(std::function<ggml_cgraph*()>(), 1).has_value());
    EXPECT_EQ(runner.last_compute_status(), -1);
    // Only the prefix is matched; the reason after the colon is left open.
    EXPECT_EQ(log.count("mlp graph submission failed: "), 1u);
    expect_idle(runner);
}

TEST(GraphRunner, ExceptionsWhileBuildingSetTheStatusAndLogOnce) {
    struct Case {
        std::function<void()> thrower;
        int status;
        const char* line;
    };
    // std::bad_alloc derives from std::exception, so the runner has to tell it apart before any
    // general handler: -2 for an allocation failure, -1 for the rest, whose message is carried
    // into the log line.
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, -2, "mlp graph allocation failed"},
        {[] { throw std::runtime_error("boom"); }, -1, "mlp graph submission failed: boom"},
    };
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture for each case, so the count of one line is not mixed with lines from the
        // case before.
        vx_test::LogCapture log;
        auto out = runner.compute(
            [&]() -> ggml_cgraph* {
                // Builds a real graph before throwing, so that a compute context and queued inputs
                // exist at that moment and `expect_idle` proves they were cleaned up. Throwing
                // first would leave little to undo.
                runner.build_graph(x);
                c.thrower();
                return nullptr;
            },
            1);
        EXPECT_FALSE(out.has_value());
        EXPECT_EQ(runner.last_compute_status(), c.status);
        EXPECT_EQ(log.count(c.line), 1u);
        expect_idle(runner);
    }
    // The runner is usable afterwards.
    auto out = runner.forward(x);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
}

TEST(GraphRunner, FailedRunLeavesAFreshContextAndAnEmptyQueueForTheNext) {
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    vx_test::LogCapture log;
    // The last argument is a callback whose false answer fails the run. The graph has been built
    // by then, so this covers a later exit than the throwing builders do.
    auto failed = runner.compute([&] { return runner.build_graph(x); }, 1, false, false, [] { return false; });
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(runner.last_compute_status(), -1);
    EXPECT_EQ(log.count("failed during output finalization"), 1u);
    expect_idle(runner);

    size_t queued_at_build = 0;
    auto out               = runner.compute(
        [&] {
            // Read before `build_graph` queues x. An entry left over from the failed run would
            // raise the count above 2.
            queued_at_build = runner.backend_tensor_data_.size(); // the two built-in inputs only
            return runner.build_graph(x);
        },
        1);
    EXPECT_EQ(queued_at_build, 2u);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
}

// The engine's stop question: asked before a run (a yes runs nothing) and,
// on the CPU, between the nodes of a run (a yes ends it after that node).
// Either way the run fails as aborted and the next one, with the question
// answered no, computes normally.
TEST(GraphRunner, TheEnginesStopQuestionEndsARunBeforeOrBetweenNodes) {
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner         = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    // For three layers this is 3 * 3 - 1 = 8 nodes, the upper mark that `asked` must stay below to
    // show the run did not go through the whole graph.
    const int nodes           = 3 * kLayers - 1; // mul_mat and add per layer, relu between layers
    struct Case {
        const char* name;
        int stop_at_question; // the question (counted from 1) answered yes first
        int most_questions;   // questions asked at most before the run gives up
    };
    const Case cases[] = {
        {"before the run", 1, 1},
        // The questions before the run and before its one segment, then one after each node.
        {"after the first node", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        // Once the threshold is reached the answer stays yes. In the second case questions 1 and 2
        // get a no, question 3 follows the first node and gets a yes, and `asked` ends at 3, well
        // under 8. The lambda refers to `asked` and `c`, so it must be replaced before this
        // iteration ends.
        managed.manager->execution_engine()->set_stop_check([&] { return ++asked >= c.stop_at_question; });
        vx_test::LogCapture log;
        EXPECT_FALSE(runner.forward(x).has_value());
        EXPECT_EQ(runner.last_compute_status(), GGML_STATUS_ABORTED);
        EXPECT_LE(asked, c.most_questions);
        EXPECT_LT(asked, nodes);
        expect_idle(runner);

        managed.manager->execution_engine()->set_stop_check([] { return false; });
        const auto out = runner.forward(x);
        ASSERT_TRUE(out.has_value());
        expect_close(*out, runner.reference(x));
    }
    managed.manager->execution_engine()->set_stop_check(nullptr);
}

// Compute buffers larger than what the host can allocate are refused before
// they are made, as an allocation failure (which the autoencoders answer by
// retrying in tiles); once the host has the memory the same run computes.
TEST(GraphRunner, BuffersBeyondTheHostsMemoryAreRefusedBeforeTheyAreMade) {
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner         = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    {
        // The limit lasts until the end of this block, which is why the block exists: the run
        // after it sees the host's real memory again. The 0 given here is also the "0.0 MB" in the
        // expected message.
        vx_test::ScopedAllocatableRam none(0);
        vx_test::LogCapture log;
        EXPECT_FALSE(runner.forward(x).has_value());
        EXPECT_EQ(runner.last_compute_status(), GGML_STATUS_ALLOC_FAILED);
        EXPECT_EQ(log.count("more than the 0.0 MB the host can allocate"), 1u);
        expect_idle(runner);
    }
    const auto out = runner.forward(x);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
}

TEST(GraphRunner, SkipOutputGivesAnEngagedEmptyTensor) {
    ManagedMlp managed(cpu_backend(), kLayers);
    MlpRunner& runner = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    bool ready_called         = false;
    // The callback's assignment doubles as its return value, so it records the call and reports
    // success at once. An engaged but empty result lets the caller tell a skipped output from a
    // failed run, which yields no value at all.
    auto out = runner.compute([&] { return runner.build_graph(x); }, 1, false, true, [&] { return ready_called = true; });
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(out->dim(), 0);
    EXPECT_TRUE(ready_called);
    EXPECT_EQ(runner.last_compute_status(), 0);
}

// A value cached in one run is readable by name in the next, and built-in inputs hold 1 and 0.
TEST(GraphRunner, CachedTensorsAndBuiltInInputsReachTheNextGraph) {
    // The graph below uses none of the MLP's weights, so the runner can execute it without a
    // manager.
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 1);
    vx::Tensor<float> x({4}, {1.0f, 2.0f, 3.0f, 4.0f});
    // Used for three runs. The first finds no "state", returns x and caches 2x + 1 = {3, 5, 7, 9}.
    // The second adds that to x while caching a new state under the same name, so the old value
    // must stay readable until the run is done.
    auto build = [&] {
        GGMLRunnerContext ctx  = runner.get_context();
        ggml_cgraph* gf        = runner.new_graph_custom(64);
        ggml_tensor* in        = runner.make_optional_input(x);
        ggml_tensor* previous  = ctx.get_cached_tensor("state");
        ggml_tensor* one       = ggml_get_tensor(runner.compute_ctx, VX_BUILD_IN_ONE);
        ggml_tensor* zero_int  = ggml_get_tensor(runner.compute_ctx, VX_BUILD_IN_ZERO_INT);
        EXPECT_TRUE(one != nullptr && one->type == GGML_TYPE_F32);
        EXPECT_TRUE(zero_int != nullptr && zero_int->type == GGML_TYPE_I32);
        ggml_tensor* state     = ggml_add(runner.compute_ctx, ggml_scale(runner.compute_ctx, in, 2.0f),
                                          ggml_repeat(runner.compute_ctx, one, in));
        // A view is cached through a contiguous copy.
        runner.cache("state", ggml_view_1d(runner.compute_ctx, state, 4, 0), gf);
        // Scaling by 1 gives the result a node of its own, so the output is not the input tensor
        // itself when nothing is cached.
        ggml_tensor* out = ggml_scale(runner.compute_ctx, in, 1.0f);
        if (previous != nullptr) {
            out = ggml_add(runner.compute_ctx, out, previous);
        }
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    auto first = runner.compute(build, 1);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->values(), x.values());
    auto second = runner.compute(build, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->values(), (std::vector<float>{4.0f, 7.0f, 10.0f, 13.0f})); // x + (2x + 1)

    // With the cache gone the lookup gives null again, so the third run must match the first.
    runner.free_cache_ctx_and_buffer();
    auto third = runner.compute(build, 1);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->values(), x.values());

    // The context carries the runner's switches.
    runner.flash_attn_enabled = true;
    // Two different values, both exact in binary, so a swap of the two scales would show and plain
    // equality is enough.
    runner.set_scale_overrides(0.5f, 0.25f);
    runner.circular_y = true;
    runner.max_buffer_size_override = 4096;
    runner.alloc_compute_ctx();
    GGMLRunnerContext ctx = runner.get_context();
    EXPECT_EQ(ctx.backend, cpu_backend());
    EXPECT_EQ(ctx.ggml_ctx, runner.compute_ctx);
    EXPECT_TRUE(ctx.flash_attn_enabled);
    EXPECT_EQ(ctx.linear_scale, 0.5f);
    EXPECT_EQ(ctx.attn_scale, 0.25f);
    EXPECT_TRUE(ctx.circular_y);
    // Only circular_y was set; this catches the two axes being mixed up.
    EXPECT_FALSE(ctx.circular_x);
    EXPECT_EQ(ctx.max_buffer_size_override, 4096u);
    EXPECT_EQ(ctx.debug_tensors, &runner.debug_tensors_);
    runner.free_compute_ctx();
}

// A value kept through a context without graph is expanded after the final
// node; computed in place from it, it must not overwrite the result.
TEST(GraphRunner, KeptValueDerivedFromTheResultLeavesTheResultIntact) {
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 1);
    vx::Tensor<float> x({64}, std::vector<float>(64, 1.0f));
    auto build = [&] {
        GGMLRunnerContext ctx = runner.get_context(); // no graph: kept values join it after the result
        ggml_cgraph* gf       = runner.new_graph_custom(64);
        ggml_tensor* result   = ggml_scale(runner.compute_ctx, runner.make_optional_input(x), 2.0f);
        // Result is 2 and "half" is 1. ggml may let an operation reuse the memory of an input that
        // nothing else needs; if that happened to `result`, the output would read 1 instead of 2.
        ctx.cache_tensor("half", ggml_scale(runner.compute_ctx, result, 0.5f));
        ggml_build_forward_expand(gf, result);
        return gf;
    };
    auto out = runner.compute(build, 1);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->values(), std::vector<float>(64, 2.0f));
    // The run freed its compute context, so a new one is allocated before asking for a context.
    // The kept tensor is found all the same, since it does not live in the run's own context.
    runner.alloc_compute_ctx();
    ggml_tensor* kept = runner.get_context().get_cached_tensor("half");
    ASSERT_NE(kept, nullptr);
    std::vector<float> kept_values(64);
    ggml_backend_tensor_get(kept, kept_values.data(), 0, ggml_nbytes(kept));
    EXPECT_EQ(kept_values, x.values());
    runner.free_compute_ctx();
}

TEST(GraphRunner, OptionalInputsFoldRankFiveAndQueueTheHostData) {
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 1);
    runner.alloc_compute_ctx();
    struct Case {
        vx::TensorShape shape;
        std::vector<int64_t> ne;
    };
    // ggml tensors have four extents. Shorter shapes are filled up with ones, and a fifth
    // dimension is folded into the fourth: {2, 3, 4, 5, 6} becomes {2, 3, 4, 30}, as 5 * 6 = 30.
    const Case cases[] = {
        {{7}, {7, 1, 1, 1}},
        {{3, 5}, {3, 5, 1, 1}},
        {{2, 3, 4}, {2, 3, 4, 1}},
        {{2, 3, 4, 5}, {2, 3, 4, 5}},
        {{2, 3, 4, 5, 6}, {2, 3, 4, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx::tensor_shape_to_string(c.shape));
        vx::Tensor<float> host(c.shape);
        ggml_tensor* t = runner.make_optional_input(host);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + 4), c.ne);
        EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_INPUT);
        // The queue holds the host tensor's own pointer, not a copy, so in a real run the host
        // tensor must live until its data is uploaded. Here `host` ends with each iteration, but
        // no run follows that would read it.
        EXPECT_EQ(runner.backend_tensor_data_.at(t), host.values().data());
    }
    vx::Tensor<int> ids({3}, {4, 5, 6});
    ggml_tensor* t = runner.make_optional_input(ids);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, GGML_TYPE_I32);
    EXPECT_EQ(runner.backend_tensor_data_.at(t), ids.values().data());

    const size_t queued = runner.backend_tensor_data_.size();
    // A default tensor and one with a zero extent both count as absent: the result is null and
    // nothing is queued, so a builder can pass an optional input straight through.
    EXPECT_EQ(runner.make_optional_input(vx::Tensor<float>()), nullptr);
    EXPECT_EQ(runner.make_optional_input(vx::Tensor<float>({4, 0})), nullptr);
    EXPECT_EQ(runner.backend_tensor_data_.size(), queued);
    runner.free_compute_ctx();
    EXPECT_TRUE(runner.backend_tensor_data_.empty());
}

TEST(GraphRunnerDeathTest, OptionalInputOfRankSixAborts) {
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 1);
    runner.alloc_compute_ctx();
    // Holds 8 values, so it cannot be taken for an absent input and does reach the rank check. The
    // expected text is the condition as written in the runner; rewording it there breaks this
    // test.
    vx::Tensor<float> host({1, 2, 1, 2, 1, 2});
    EXPECT_DEATH(runner.make_optional_input(host), testing::HasSubstr("tensor.dim() > 0 && tensor.dim() <= 5"));
}

TEST(GraphRunner, RestoreTrailingSingletonDims) {
    struct Case {
        vx::TensorShape shape;
        int rank;
        vx::TensorShape expected;
    };
    // Ones are appended until the rank is reached, and nothing is ever cut off: {8, 4} becomes {8,
    // 4, 1, 1}, while a rank of five stays as it is when four is asked for.
    const Case cases[] = {
        {{8, 4}, 4, {8, 4, 1, 1}},
        {{8, 4, 2, 3}, 4, {8, 4, 2, 3}},
        {{8, 4, 2, 3, 5}, 4, {8, 4, 2, 3, 5}},
        {{8}, 1, {8}},
        {{0, 3}, 4, {0, 3}}, // no elements: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx::tensor_shape_to_string(c.shape));
        vx::Tensor<float> t(c.shape);
        EXPECT_EQ(GGMLRunner::restore_trailing_singleton_dims(t, c.rank).shape(), c.expected);
        EXPECT_EQ(GGMLRunner::restore_trailing_singleton_dims(std::optional<vx::Tensor<float>>(t), c.rank).shape(),
                  c.expected);
    }
    // A disengaged optional gives an empty tensor, so the caller gets no optional back to check.
    EXPECT_TRUE(GGMLRunner::restore_trailing_singleton_dims(std::optional<vx::Tensor<float>>(), 4).shape().empty());
}

TEST(GraphRunner, UsedWeightsAreListedOnceUnderTheWeightInFirstUseOrder) {
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 2);
    ggml_tensor* w0 = runner.layers()[0].w;
    ggml_tensor* w1 = runner.layers()[1].w;
    ggml_tensor* b0 = runner.layers()[0].b;
    runner.alloc_compute_ctx();
    ggml_context* ctx = runner.compute_ctx;
    // Two views of w1 are leaves of their own (w1 itself is not a leaf).
    ggml_tensor* view_a = ggml_view_tensor(ctx, w1);
    ggml_tensor* view_b = ggml_view_tensor(ctx, w1);
    ggml_tensor* x      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
    ggml_tensor* y      = ggml_add(ctx, ggml_mul_mat(ctx, view_a, x), ggml_mul_mat(ctx, view_b, x));
    y                   = ggml_add(ctx, ggml_mul_mat(ctx, w0, y), b0);
    ggml_cgraph* gf     = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);

    // The graph is walked from y through the first operand, so w0 is met before the inner sum that
    // holds both views, and b0 comes last. The two views collapse into one w1. The second layer's
    // bias is not in the graph and x is no weight, so neither is listed.
    EXPECT_EQ(runner.collect_used_param_tensors(gf), (std::vector<ggml_tensor*>{w0, w1, b0}));
    EXPECT_EQ(runner.canonical_param_tensor(view_a), w1);
    EXPECT_EQ(runner.canonical_param_tensor(x), nullptr);
    EXPECT_TRUE(runner.collect_used_param_tensors(nullptr).empty());
    runner.free_compute_ctx();
}

TEST(GraphRunner, ToBackendPassesCpuAndDeviceTensorsAndQueuesHostData) {
    // The final false lets ggml place tensor data inside this context, so `host` has data but no
    // back-end buffer. That is how `to_backend` can recognise plain host memory.
    ggml_context* host_ctx = ggml_init({ggml_tensor_overhead() * 4 + 1024, nullptr, false});
    ggml_tensor* host      = ggml_new_tensor_1d(host_ctx, GGML_TYPE_F32, 8);

    MlpRunner on_cpu(cpu_backend(), nullptr, kWidth, 1);
    on_cpu.alloc_compute_ctx();
    EXPECT_EQ(on_cpu.to_backend(host), host);
    EXPECT_EQ(on_cpu.to_backend(nullptr), nullptr);
    on_cpu.free_compute_ctx();

    MlpRunner on_gpu(gpu_backend(), nullptr, kWidth, 1);
    on_gpu.alloc_compute_ctx();
    ggml_tensor* input = on_gpu.to_backend(host);
    ASSERT_NE(input, host);
    EXPECT_EQ(input->ne[0], 8);
    EXPECT_TRUE(input->flags & GGML_TENSOR_FLAG_INPUT);
    // The new input refers to the host tensor's memory, so `host_ctx` may be freed only after the
    // compute context and its queue are gone, as the end of this test does.
    EXPECT_EQ(on_gpu.backend_tensor_data_.at(input), host->data);
    ggml_tensor* device_weight = on_gpu.layers()[0].w; // already in device memory
    EXPECT_EQ(on_gpu.to_backend(device_weight), device_weight);
    on_gpu.free_compute_ctx();
    ggml_free(host_ctx);
}

// On the CPU a host tensor (data, no back-end buffer) is read by the graph as
// it is: the run sees its values and leaves its storage alone.
TEST(GraphRunner, HostTensorReadOnTheCpuKeepsItsValuesAndStorage) {
    ggml_context* host_ctx = ggml_init({ggml_tensor_overhead() * 4 + 1024, nullptr, false});
    ggml_tensor* host      = ggml_new_tensor_1d(host_ctx, GGML_TYPE_F32, 8);
    for (int i = 0; i < 8; ++i) {
        static_cast<float*>(host->data)[i] = static_cast<float>(i);
    }
    void* const host_data = host->data;
    MlpRunner runner(cpu_backend(), nullptr, kWidth, 1);
    // The second run is what reveals a write into the host tensor: had the doubling been done in
    // place, it would give 0, 4, 8 and so on instead of 0, 2, 4.
    for (int run = 0; run < 2; ++run) {
        auto out = runner.compute(
            [&] {
                ggml_cgraph* gf = runner.new_graph_custom(64);
                ggml_build_forward_expand(gf, ggml_scale(runner.compute_ctx, runner.to_backend(host), 2.0f));
                return gf;
            },
            1);
        ASSERT_TRUE(out.has_value()) << "run " << run;
        EXPECT_EQ(out->values(), (std::vector<float>{0, 2, 4, 6, 8, 10, 12, 14})) << "run " << run;
        EXPECT_EQ(host->data, host_data);
        EXPECT_EQ(host->buffer, nullptr);
    }
    ggml_free(host_ctx);
}

TEST(GraphRunner, MlpOnASimulatedGpuMatchesTheReference) {
    // The unsegmented counterpart of MlpRun on the GPU: the weights are registered as resident and
    // segmenting is off, so this checks upload, computation and read-back without the cut plan.
    ManagedMlp managed(gpu_backend(), kLayers);
    MlpRunner& runner         = managed.runner;
    const vx::Tensor<float> x = runner.input(kTokens);
    auto out                  = runner.forward(x);
    ASSERT_TRUE(out.has_value());
    expect_close(*out, runner.reference(x));
}
