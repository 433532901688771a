// Batched classifier-free guidance on a real network: sampling passes over
// the tiny SD 1.x UNet give the same latent whether the positive and negative
// conditions run as one batch of two or as two evaluations of one, and a
// runner that counts the evaluations shows which of the two took place.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/sd/unet_sd_fixture.h"
#include "pipeline/engine_sampling/sampling_fixture.h"
#include "runtime/denoiser.h"
#include "support/fixture_values.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using sampling_test::SamplingTest;

// Hands every evaluation to the wrapped runner and notes the batch size of
// its latent.
class CountingRunner : public DiffusionModelRunner {
public:
    explicit CountingRunner(DiffusionModelRunner& inner)
        : DiffusionModelRunner(spy::cpu_backend(), inner.prefix, std::make_shared<vx_test::TestResidencyManager>()),
          inner_(inner) {}

    std::vector<int64_t> batches; // one entry per evaluation

    std::string get_desc() override { return inner_.get_desc(); }
    int get_patch_size() const override { return inner_.get_patch_size(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override {
        inner_.get_param_tensors(tensors, prefix);
    }
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override {
        const vx::Tensor<float>& x = *params.x;
        batches.push_back(x.dim() >= 4 ? x.shape()[3] : 1);
        return inner_.compute(n_threads, params);
    }

private:
    DiffusionModelRunner& inner_;
};

vx::Tensor<float> values(const std::string& name, vx::TensorShape shape, double lo, double hi) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    return vx::Tensor<float>(std::move(shape), vx_test::fixture_values(name, n, lo, hi));
}

class UNetBatchedCfg : public SamplingTest {
protected:
    vx_test::TinyUNet unet;
    std::shared_ptr<CountingRunner> counter;
    // Five steps of the SD 1.x noise range, ending at 0.
    const std::vector<float> sigmas = {14.6f, 6.0f, 2.5f, 1.0f, 0.4f, 0.0f};

    void SetUp() override {
        SamplingTest::SetUp();
        EngineInternals::runners(context).version = VERSION_SD1;
        auto denoiser   = std::make_shared<CompVisDenoiser>();
        float alphas_cumprod[TIMESTEPS];
        calculate_alphas_cumprod(alphas_cumprod);
        denoiser->set_alphas_cumprod(alphas_cumprod);
        EngineInternals::denoising(context).denoiser      = denoiser;
        counter                 = std::make_shared<CountingRunner>(*unet.runner);
        runner                  = counter;
        EngineInternals::runners(context).diffusion_model = runner;
        // Contexts of the tiny network's width (64), seven tokens each.
        cond.c_context   = values("engine_sampling.cfg.cond", {64, 7, 1}, -2, 2);
        uncond.c_context = values("engine_sampling.cfg.uncond", {64, 7, 1}, -2, 2);
        init             = sampling_test::filled({8, 8, 4, 1}, 0.0f);
        noise            = values("engine_sampling.cfg.noise", {8, 8, 4, 1}, -1, 1);
        guidance.txt_cfg = 5.0f;
    }

    // An Euler pass of the counting runner, with the negative condition when asked.
    vx::Tensor<float> sample(bool with_uncond = true) {
        sampling_test::Pass p;
        p.sigmas      = sigmas;
        p.with_uncond = with_uncond;
        return context.sample(record(p));
    }
};

TEST_F(UNetBatchedCfg, OneBatchedEvaluationPerStepEqualsTwoSeparateOnes) {
    EngineInternals::runners(context).model_config = std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
    EngineInternals::runners(context).model_config->batched_cfg = false;
    const vx::Tensor<float> separate  = sample();
    ASSERT_FALSE(separate.empty());
    EXPECT_EQ(counter->batches, std::vector<int64_t>(10, 1)); // positive and negative, five steps

    counter->batches.clear();
    EngineInternals::runners(context).model_config->batched_cfg = true;
    const vx::Tensor<float> batched   = sample();
    ASSERT_FALSE(batched.empty());
    EXPECT_EQ(counter->batches, std::vector<int64_t>(5, 2)); // one batch of both per step

    ASSERT_EQ(batched.shape(), separate.shape());
    double largest = 0.0;
    for (int64_t i = 0; i < batched.numel(); i++) {
        ASSERT_TRUE(std::isfinite(batched.values()[i])) << i;
        ASSERT_NEAR(batched.values()[i], separate.values()[i], 1e-5f) << "element " << i;
        largest = std::max(largest, (double)std::fabs(separate.values()[i]));
    }
    // Guidance moved the latent: the comparison is not between two zero tensors.
    EXPECT_GT(largest, 0.1);

    // The guidance is in the result: without the negative condition the latent differs.
    counter->batches.clear();
    const vx::Tensor<float> positive_only = sample(false);
    ASSERT_FALSE(positive_only.empty());
    EXPECT_EQ(counter->batches, std::vector<int64_t>(5, 1));
    double difference = 0.0;
    for (int64_t i = 0; i < batched.numel(); i++) {
        difference = std::max(difference, (double)std::fabs(batched.values()[i] - positive_only.values()[i]));
    }
    EXPECT_GT(difference, 1e-3);
}

} // namespace
