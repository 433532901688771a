// Kernel probes: option validation, the probe runner's failure paths on the
// CPU, the rules that decide without timing, and the timed path on simulated
// GPU devices (which compute on the CPU).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/probe/backend_probe.h"
#include "core/probe/conv_direct.h"
#include "core/probe/flash_attn.h"
#include "ggml-cpu.h"
#include "support/capture.h"
#include "support/simulated_device.h"

using namespace vx_test;

namespace {

// Owns the backend handle and frees it on destruction, so build it in place and do not copy it:
// two copies would free the same handle. The device handle is only borrowed. It stays null when
// the struct wraps a ready-made backend such as the CPU one, so the helpers that count computes or
// change memory work only with the config constructor.
struct Backend {
    explicit Backend(ggml_backend_t b) : backend(b) {}
    // Keeps the device as well as the backend, because the tests later ask the device how many
    // graphs it has computed or change the memory it reports.
    explicit Backend(const SimulatedDeviceConfig& config) {
        device  = make_simulated_device(config);
        backend = ggml_backend_dev_init(device, nullptr);
        set_simulated_threads(backend, 4);
    }
    ~Backend() { ggml_backend_free(backend); }
    ggml_backend_t     backend = nullptr;
    ggml_backend_dev_t device  = nullptr;
};

// Sets the two strings that the device rules read and leaves every other field at its default. A
// test that needs something else, such as little free memory, changes the returned config before
// it builds a Backend from it.
SimulatedDeviceConfig gpu(const char* name, const char* description = "simulated GPU") {
    SimulatedDeviceConfig config;
    config.name        = name;
    config.description = description;
    return config;
}

// y = x * factor over 1024 values; the variant uses variant_factor.
BackendProbeCase scale_case(float variant_factor) {
    // The baseline multiplies by 1.0, so variant_factor alone sets the relative error between the
    // two outputs. With the default tolerance, a factor of 1.1 fails once 0.1 |a| > 0.001 + 0.02
    // |a|, which is for |a| above 0.0125. A factor of 1.01 passes even at |a| = 0.5, where 0.005
    // is well below 0.011. The input and comparison hooks stay unset, so the runner uses its
    // defaults.
    BackendProbeCase c;
    // The factor is captured by value because the runner calls the lambda after this function has
    // returned.
    c.build = [variant_factor](BackendProbeGraph& graph, bool variant) {
        ggml_tensor* x = ggml_new_tensor_1d(graph.ctx, GGML_TYPE_F32, 1024);
        graph.inputs   = {x};
        graph.output   = ggml_scale(graph.ctx, x, variant ? variant_factor : 1.0f);
    };
    return c;
}

// Each row spoils one field of otherwise default options, so a refusal can be traced to that
// field. The probe case itself is good, as the accepted run at the end of the test shows.
TEST(KernelProbes, InvalidConfigurationIsRefused) {
    Backend cpu(ggml_backend_cpu_init());
    const std::vector<BackendProbeCase> cases = {scale_case(1.0f)};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float  inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char*                               what;
        std::function<void(BackendProbeOptions&)> change;
    };
    const std::vector<Case> table = {
        {"graph_size 0", [](BackendProbeOptions& o) { o.graph_size = 0; }},
        {"warmup 0", [](BackendProbeOptions& o) { o.warmup_runs = 0; }},
        {"timed 0", [](BackendProbeOptions& o) { o.timed_runs = 0; }},
        {"budget NaN", [nan](BackendProbeOptions& o) { o.time_budget_ms = nan; }},
        {"budget negative", [](BackendProbeOptions& o) { o.time_budget_ms = -1.0; }},
        {"margin 1", [](BackendProbeOptions& o) { o.speedup_margin = 1.0; }},
        {"margin negative", [](BackendProbeOptions& o) { o.speedup_margin = -0.01; }},
        {"abs tolerance negative", [](BackendProbeOptions& o) { o.abs_tolerance = -0.001f; }},
        {"rel tolerance infinite", [inf](BackendProbeOptions& o) { o.rel_tolerance = inf; }},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        // Fresh options for each row, or the first bad value would stay in place and make all
        // later rows pass for the wrong reason.
        BackendProbeOptions options;
        c.change(options);
        const BackendProbeResult r = vx_run_backend_probe(cpu.backend, 1, cases, options);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "invalid probe configuration");
    }
    // The options are defaults here, so the refusal comes from the null backend, and on the next
    // line from the empty list of cases.
    EXPECT_EQ(vx_run_backend_probe(nullptr, 1, cases, {}).error, "invalid probe configuration");
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {}, {}).error, "invalid probe configuration");
    // The edges of the rules are accepted.
    BackendProbeOptions edges;
    // A margin may be 0 but not 1, which the table refuses. Zero tolerances leave no room for any
    // difference, and the run still passes because both graphs scale the same inputs by 1.0.
    edges.speedup_margin = 0.0;
    edges.abs_tolerance  = 0.0f;
    edges.rel_tolerance  = 0.0f;
    EXPECT_TRUE(vx_run_backend_probe(cpu.backend, 1, cases, edges).ok);
}

TEST(KernelProbes, MedianOfRuns) {
    // The values come unsorted, and an even count averages the two in the middle: 1, 2, 3, 9 gives
    // (2 + 3) / 2 = 2.5. An odd count takes the middle value itself.
    EXPECT_DOUBLE_EQ(backend_probe_median({1, 9, 2, 3}), 2.5);
    EXPECT_DOUBLE_EQ(backend_probe_median({4, 4, 4, 4}), 4.0);
    EXPECT_DOUBLE_EQ(backend_probe_median({3, 1, 2}), 2.0);
}

// Breaks the runner at one stage after another: time budget, graph building, input filling and
// output comparison. Each stage has its own error text, and the tests compare it exactly, so
// changing a message in the runner means changing it here too.
TEST(KernelProbes, RunnerFailuresOnTheCpu) {
    Backend cpu(ggml_backend_cpu_init());

    BackendProbeResult ok = vx_run_backend_probe(cpu.backend, 1, {scale_case(1.0f), scale_case(1.0f)}, {});
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.error.empty());
    EXPECT_GE(ok.baseline_ms, 0.0);
    EXPECT_GE(ok.variant_ms, 0.0);

    // Inputs are in [-0.5, 0.5): a 10% scale differs by more than 0.001 + 0.02 |a| somewhere.
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {scale_case(1.1f)}, {}).error, "probe output check failed");
    // Within the tolerance: 1% relative.
    EXPECT_TRUE(vx_run_backend_probe(cpu.backend, 1, {scale_case(1.01f)}, {}).ok);

    BackendProbeOptions no_time;
    // Zero is a valid budget, since only NaN and negative values are refused as configuration. It
    // therefore gets past validation and fails later, with the error for running out of time.
    no_time.time_budget_ms = 0.0;
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {scale_case(1.0f)}, no_time).error, "probe time budget exhausted");

    BackendProbeCase unsupported = scale_case(1.0f);
    // A builder reports that it cannot make a graph by leaving the output null. Only the variant
    // does so here, which shows that a good baseline is not enough.
    unsupported.build            = [](BackendProbeGraph& graph, bool variant) {
        ggml_tensor* x = ggml_new_tensor_1d(graph.ctx, GGML_TYPE_F32, 8);
        graph.inputs   = {x};
        graph.output   = variant ? nullptr : x;
    };
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {unsupported}, {}).error, "unsupported probe graph");

    // A default-constructed case has no build function at all, which is told apart from a builder
    // that ran and left the output null.
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {BackendProbeCase{}}, {}).error, "probe graph unavailable");

    BackendProbeCase bad_inputs = scale_case(1.0f);
    // A custom initialiser replaces the default one, and returning false from it ends the probe.
    bad_inputs.init_inputs      = [](BackendProbeGraph&) { return false; };
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {bad_inputs}, {}).error, "probe input initialization failed");
    // The default initialiser wants F32 inputs.
    BackendProbeCase half_inputs = scale_case(1.0f);
    half_inputs.build            = [](BackendProbeGraph& graph, bool) {
        ggml_tensor* x = ggml_new_tensor_1d(graph.ctx, GGML_TYPE_F16, 8);
        graph.inputs   = {x};
        // The cast makes the output F32, so the F16 input is the only thing left for the runner to
        // object to.
        graph.output   = ggml_cast(graph.ctx, x, GGML_TYPE_F32);
    };
    EXPECT_EQ(vx_run_backend_probe(cpu.backend, 1, {half_inputs}, {}).error, "probe input initialization failed");

    BackendProbeCase refused = scale_case(1.0f);
    // This hook replaces the tolerance check. Both graphs scale by 1.0 and would pass that check,
    // so the failure below can come only from the hook's answer.
    refused.compare_outputs  = [](BackendProbeGraph&, BackendProbeGraph&) { return false; };
    // A later case's failure keeps the earlier case's times.
    BackendProbeResult partial = vx_run_backend_probe(cpu.backend, 1, {scale_case(1.0f), refused}, {});
    EXPECT_FALSE(partial.ok);
    EXPECT_EQ(partial.error, "probe output check failed");
    EXPECT_GT(partial.baseline_ms, 0.0);

    BackendProbeCase throwing = scale_case(1.0f);
    // The runner turns an exception from a builder into a failed result that carries the
    // exception's text, so a caller has to look at ok and needs no try block for this.
    throwing.build            = [](BackendProbeGraph&, bool) { throw std::runtime_error("builder broke"); };
    BackendProbeResult thrown = vx_run_backend_probe(cpu.backend, 1, {throwing}, {});
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error, "builder broke");
}

TEST(KernelProbes, OutputsMatchRules) {
    Backend           cpu(ggml_backend_cpu_init());
    BackendProbeGraph a(cpu.backend, 16), b(cpu.backend, 16), c(cpu.backend, 16);
    a.output = ggml_new_tensor_1d(a.ctx, GGML_TYPE_F32, 3);
    b.output = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F32, 3);
    c.output = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    // Allocation has to come before any data is written, because the tensors made above have no
    // backend memory until then.
    ASSERT_TRUE(a.allocate() && b.allocate() && c.allocate());
    BackendProbeOptions options;
    // The byte count is taken from the vector, so the vector must not hold more values than the
    // graph's output.
    auto set = [](BackendProbeGraph& g, std::vector<float> v) {
        ggml_backend_tensor_set(g.output, v.data(), 0, v.size() * sizeof(float));
    };
    set(a, {1.0f, -2.0f, 0.0f});
    set(b, {1.02f, -2.04f, 0.0009f}); // each within 0.001 + 0.02 |a|
    // The limits are 0.021 for 1.0, 0.041 for -2.0 and 0.001 for 0.0, against differences of 0.02,
    // 0.04 and 0.0009.
    EXPECT_TRUE(backend_probe_outputs_match(a, b, options));
    set(b, {1.0f, -2.0f, 0.0011f});
    // Where a is 0 the relative part vanishes and only the absolute 0.001 is left, so 0.0011 is
    // too far off.
    EXPECT_FALSE(backend_probe_outputs_match(a, b, options));
    set(b, {1.0f, std::nanf(""), 0.0f});
    // Every ordered comparison with NaN is false, so a check written only as "difference greater
    // than limit" would let this pair through.
    EXPECT_FALSE(backend_probe_outputs_match(a, b, options));
    // c is never filled, so 3 against 4 elements has to settle the answer without regard to the
    // contents.
    EXPECT_FALSE(backend_probe_outputs_match(a, c, options)); // shapes differ
}

TEST(KernelProbes, CpuDecidesWithoutTiming) {
    Backend    cpu(ggml_backend_cpu_init());
    // The capture has to exist before the probes run, since each decision is checked through the
    // line it logs as well as through the returned value.
    LogCapture log;
    EXPECT_TRUE(vx_probe_flash_attention(cpu.backend, 2));
    // The flag chooses the convolution: false decides for conv2d and true for conv3d, as the two
    // log lines below show.
    EXPECT_FALSE(vx_probe_conv_direct(cpu.backend, false));
    EXPECT_FALSE(vx_probe_conv_direct(cpu.backend, true));
    EXPECT_EQ(log.count("flash attention auto: CPU -> on (CPU)"), 1u);
    EXPECT_EQ(log.count("conv2d direct auto: CPU -> off (no implicit GEMM path)"), 1u);
    EXPECT_EQ(log.count("conv3d direct auto: CPU -> off (no implicit GEMM path)"), 1u);
    // A timed decision writes "(probe: " and the medians into its line, so finding no "probe:"
    // shows that nothing was timed.
    EXPECT_EQ(log.count("probe:"), 0u);

    LogCapture quiet;
    // A null backend gives the answer off for both probes, and no decision is logged for it.
    EXPECT_FALSE(vx_probe_flash_attention(nullptr, 0));
    EXPECT_FALSE(vx_probe_conv_direct(nullptr, false));
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(KernelProbes, DeviceRulesDecideWithoutTiming) {
    {
        // Metal: no implicit GEMM path, so the convolution probe is never timed.
        Backend    metal(gpu("Metal"));
        LogCapture log;
        EXPECT_FALSE(vx_probe_conv_direct(metal.backend, false));
        EXPECT_EQ(log.count("conv2d direct auto: Metal -> off (no implicit GEMM path)"), 1u);
        // The compute counter is the real proof that the rule came first: a timed probe would have
        // run graphs on this device.
        EXPECT_EQ(simulated_graph_computes(metal.device), 0u);
    }
    {
        // MUSA has implicit GEMM convolutions.
        Backend    musa(gpu("MUSA0"));
        LogCapture log;
        EXPECT_TRUE(vx_probe_conv_direct(musa.backend, true));
        EXPECT_EQ(log.count("conv3d direct auto: MUSA0 -> on (implicit GEMM)"), 1u);
        EXPECT_EQ(simulated_graph_computes(musa.device), 0u);
    }
    {
        // The flash attention rule also reads the description. "RTX" stands here as a word of its
        // own, so the answer is on without a single run.
        Backend    rtx(gpu("Vulkan0", "NVIDIA GeForce RTX 4090"));
        LogCapture log;
        EXPECT_TRUE(vx_probe_flash_attention(rtx.backend, 0));
        EXPECT_EQ(log.count("flash attention auto: Vulkan0 -> on (Vulkan NVIDIA RTX)"), 1u);
        EXPECT_EQ(simulated_graph_computes(rtx.device), 0u);
    }
    {
        // Words must match whole: "RTX4090" is not "RTX".
        Backend    other(gpu("Vulkan1", "NVIDIA GeForce RTX4090"));
        SimulatedDeviceConfig low = gpu("Vulkan2");
        // 64 MiB free is too little for the convolution probe, which then answers off with a
        // warning and does not try to allocate.
        low.memory_free           = size_t(64) << 20;
        Backend    small(low);
        LogCapture log;
        EXPECT_FALSE(vx_probe_conv_direct(small.backend, false));
        EXPECT_EQ(log.count("conv2d direct auto: Vulkan2 -> off (insufficient probe memory)"), 1u);
        EXPECT_EQ(log.lines().back().level, VX_LOG_WARN);
        EXPECT_EQ(simulated_graph_computes(small.device), 0u);
        // A report of 2 GiB free out of 1 GiB in total contradicts itself and counts as
        // insufficient memory. Reaching this check at all also shows that the description
        // "RTX4090" did not trigger the RTX rule, which would have answered on.
        set_simulated_memory(other.device, size_t(2) << 30, size_t(1) << 30); // free above total
        EXPECT_FALSE(vx_probe_flash_attention(other.backend, 0));
        EXPECT_EQ(log.count("flash attention auto: Vulkan1 -> off (insufficient probe memory)"), 1u);
    }
}

// A timed decision names both medians; on a busy machine the time budget may
// run out first, which is also decided by timing on the device.
bool timed_decision(const std::string& line, const std::string& prefix, const char* baseline_label, bool on) {
    // The text must agree with the value the probe returned. For on = false and the label "im2col
    // " it looks for "conv2d direct auto: Vulkan0 -> off (probe: im2col ", so a line that says on
    // fails the test.
    const bool timed     = line.find(prefix + (on ? " -> on (probe: " : " -> off (probe: ") + baseline_label) !=
                       std::string::npos;
    // Running out of time is accepted only together with off, because an unfinished measurement
    // must not switch a feature on.
    const bool exhausted = !on && line.find(prefix + " -> off (probe time budget exhausted)") != std::string::npos;
    return timed || exhausted;
}

// Which graph is faster depends on the machine, so neither on nor off is expected. The test checks
// that one line is logged, that it matches the returned value and that graphs really ran.
TEST(KernelProbes, TimedPathOnSimulatedDevices) {
    {
        Backend    vulkan(gpu("Vulkan0"));
        LogCapture log;
        const bool on = vx_probe_conv_direct(vulkan.backend, false);
        // This has to be an ASSERT, since the next statement reads the first line and would go out
        // of bounds if nothing had been logged.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(timed_decision(log.lines()[0].text, "conv2d direct auto: Vulkan0", "im2col ", on))
            << log.lines()[0].text;
        EXPECT_GT(simulated_graph_computes(vulkan.device), 0u);
    }
    {
        // Metal settles the convolution question by rule, but no rule answers flash attention for
        // it, so this probe has to be timed.
        Backend    metal(gpu("Metal"));
        LogCapture log;
        const bool on = vx_probe_flash_attention(metal.backend, 0);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(timed_decision(log.lines()[0].text, "flash attention auto: Metal", "normal ", on))
            << log.lines()[0].text;
        EXPECT_GT(simulated_graph_computes(metal.device), 0u);
    }
}

// The probes' baseline and variant graphs compute the same values within the
// default tolerances, so a timed decision is never lost to the output check.
TEST(KernelProbes, ProbeGraphsAgreeOnSimulatedDevice) {
    Backend             vulkan(gpu("Vulkan4"));
    BackendProbeOptions options;
    // A budget of 1e9 ms is more than eleven days, so a slow machine cannot fail the test by
    // running out of time.
    options.time_budget_ms = 1e9;
    // Only the timed runs are set. The warm-up count stays at its default of one, and the total of
    // 12 computes expected below depends on that.
    options.timed_runs     = 1;
    std::vector<BackendProbeCase> cases;
    for (bool three_d : {false, true}) {
        BackendProbeCase c;
        // three_d is captured by value because the loop variable is gone by the time the runner
        // calls the lambda. The initialiser below must get the same value, as it fills the inputs
        // this builder made.
        c.build = [three_d](BackendProbeGraph& graph, bool variant) {
            build_conv_direct_probe(graph, three_d, variant, 16, 64);
        };
        c.init_inputs = [three_d](BackendProbeGraph& graph) { return initialize_conv_probe_inputs(graph, three_d); };
        cases.push_back(c);
    }
    BackendProbeCase attention;
    // Capturing the backend by reference is fine here, since it outlives the run. No initialiser
    // is set, so the default one fills the attention inputs.
    attention.build = [&vulkan](BackendProbeGraph& graph, bool variant) {
        build_flash_attention_probe(graph, vulkan.backend, 512, 64, variant);
    };
    cases.push_back(attention);
    // The counter belongs to the device and keeps growing, so the check below compares the
    // difference over this run: 3 cases times 2 graphs times 2 runs.
    const uint64_t           before = simulated_graph_computes(vulkan.device);
    const BackendProbeResult r      = vx_run_backend_probe(vulkan.backend, 0, cases, options);
    EXPECT_TRUE(r.ok) << r.error;
    // Per case one warm-up and one timed run of each graph.
    EXPECT_EQ(simulated_graph_computes(vulkan.device) - before, 3u * 4u);
    EXPECT_GT(r.baseline_ms, 0.0);
    EXPECT_GT(r.variant_ms, 0.0);
}

} // namespace
