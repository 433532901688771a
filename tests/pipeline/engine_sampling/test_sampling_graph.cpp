// A sampling pass over a network that runs as a graph (the toy diffusion
// runner): the pass takes the steps a hand-written Euler loop over the same
// runner takes, and the runner's compute session ends with the pass.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/diffusion_runner/toy_diffusion_runner.h"
#include "pipeline/engine_sampling/sampling_fixture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using sampling_test::filled;

// Gives the test a small network with known weights behind a recording residency manager. SetUp
// builds the runner from a catalogue of tensor shapes and then writes values into its tensors, so
// both must happen before any compute. The test hands that runner to a hand-assembled context,
// samples once, and then drives the same runner directly, so both results come from the same
// weights.
struct ToyPass : ::testing::Test {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::shared_ptr<toy::ToyDiffusionRunner> toy_runner;

    void SetUp() override {
        const std::string p = "model.diffusion_model.";
        TensorStorageMap catalogue;
        auto add = [&](const std::string& name, std::vector<int64_t> ne) {
            catalogue[p + name] = TensorStorage(p + name, GGML_TYPE_F32, ne.data(), (int)ne.size(), 0);
        };
        // Shapes are in ggml order, input width first: this weight maps kChannels values to
        // kHidden.
        add("proj_in.weight", {toy::kChannels, toy::kHidden});
        add("proj_in.bias", {toy::kHidden});
        add("time_in.weight", {1, toy::kHidden});
        add("time_in.bias", {toy::kHidden});
        add("proj_out.weight", {toy::kHidden, toy::kChannels});
        add("proj_out.bias", {toy::kChannels});
        toy_runner = std::make_shared<toy::ToyDiffusionRunner>(spy::cpu_backend(), manager, catalogue);
        for (const auto& [name, t] : toy_runner->tensors) {
            // Timestep weights small: the timesteps run up to 1000.
            const double scale = name.find("time_in") != std::string::npos ? 1e-3 : 0.5;
            // With 1e-3 a timestep of 1000 contributes at most 1 in magnitude per weight; with 0.5
            // it could reach 500 and swamp the latent's share.
            const std::vector<float> values = vx_test::fixture_values(name, ggml_nelements(t), -scale, scale);
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        }
    }
};

TEST_F(ToyPass, EulerPassOverAGraphNetwork) {
    VeltrixGGML context;
    EngineInternals::runners(context).version         = VERSION_SD3;
    EngineInternals::denoising(context).denoiser      = std::make_shared<DiscreteFlowDenoiser>(1.0f);
    EngineInternals::denoising(context).sampler_rng   = EngineInternals::denoising(context).rng;
    EngineInternals::compute(context).n_threads       = vx_test::kComputeThreads;
    std::shared_ptr<DiffusionModelRunner> runner = toy_runner;
    EngineInternals::runners(context).diffusion_model = runner;

    // The 12 values must fill 3 x 2 x kChannels x 1, which ties this test to two channels.
    vx::Tensor<float> noise({3, 2, toy::kChannels, 1},
                            vx_test::fixture_values("engine_sampling.noise", 12, -1.0, 1.0));
    // With zeros here and a first sigma of 1, the pass starts from the noise alone, as the loop
    // below does.
    const vx::Tensor<float> init = filled({3, 2, toy::kChannels, 1}, 0.0f);
    // Four sigmas make three steps, with changes of -0.4, -0.35 and -0.25.
    const std::vector<float> sigmas = {1.0f, 0.6f, 0.25f, 0.0f};
    VXCondition cond;
    cond.c_context = filled({4, 2, 1}, 1.0f);
    vx::SampleConfig settings;
    settings.method           = VX_SAMPLE_METHOD_EULER;
    settings.eta              = 0.0f;
    // At scale 1 guidance reduces to the conditional prediction, so one network output per step is
    // enough to compare with.
    settings.guidance.txt_cfg = 1.0f;
    vx_set_progress_callback([](int, int, float, void*) {}, nullptr);
    SamplingPassRecord record;
    record.pass.runner                = runner;
    record.pass.inverse_noise_scaling = false;
    record.plan.sigmas                = sigmas;
    // The record keeps bare pointers to settings and cond, so both must outlive the sample call.
    record.plan.sample                = &settings;
    record.inputs.init_latent         = init;
    record.inputs.noise               = noise;
    record.inputs.cond                = &cond;
    const vx::Tensor<float> out       = context.sample(std::move(record));
    vx_set_progress_callback(nullptr, nullptr);
    // The session ended: its owner is gone from the residency manager.
    ASSERT_FALSE(manager->calls().empty());
    // Read before the loop below, which computes on a runner built with this same manager.
    EXPECT_EQ(manager->calls().back().op, "remove_runtime_owner");

    // Flow scalings (c_in 1, c_out -sigma, c_skip 1): Euler moves x by the
    // network's output times the change of sigma.
    vx::Tensor<float> x = noise;
    for (size_t i = 0; i + 1 < sigmas.size(); i++) {
        // Sigmas 1, 0.6 and 0.25 become timesteps 1000, 600 and 250.
        const vx::Tensor<float> t = vx::Tensor<float>::from_vector({sigmas[i] * 1000.0f});
        DiffusionParams params;
        params.x                    = &x;
        params.timesteps            = &t;
        const vx::Tensor<float> net = toy_runner->compute(vx_test::kComputeThreads, params);
        ASSERT_FALSE(net.empty());
        for (int64_t k = 0; k < x.numel(); k++) {
            // An output of 0.5 in the first step moves x by 0.5 * (0.6 - 1) = -0.2.
            x.values()[k] += net.values()[k] * (sigmas[i + 1] - sigmas[i]);
        }
    }
    ASSERT_EQ(out.shape(), x.shape());
    for (int64_t k = 0; k < x.numel(); k++) {
        EXPECT_NEAR(out.values()[k], x.values()[k], 1e-5f) << k;
    }
}

} // namespace
