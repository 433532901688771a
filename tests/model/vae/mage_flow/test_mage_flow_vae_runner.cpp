// The Mage autoencoder runner: its patch basis table, latent sampling with
// the clamped log-variance on the shared generator, the identity latent
// conversions, the encoder and decoder passes against the networks run
// directly with the same weights, refused inputs, and (label slow) the
// released widths on a 1024 x 1024 image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "mage_flow_vae_fixture.h"
#include "mage_flow_vae_runner_fixture.h"
#include "runtime/rng_philox.h"
#include "support/capture.h"
#include "support/compute_threads.h"

using mage_vae_test::Graph;
using mage_vae_test::SeededMageVAE;
using mage_vae_test::Shape;

namespace {

// Drives the runner through its public steps and compares them with values computed in the test or
// with the bare networks holding the same weights. The full path is encode to moments,
// vae_output_to_latents to a sampled latent, the conversions to and from the diffusion model's
// latent, then decode to an image. Sampling advances the generator it is given, so tests that need
// equal noise make a new one from the same seed, while passing one generator twice gives different
// latents.
std::shared_ptr<RNG> seeded_generator(uint64_t seed) {
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(seed);
    return rng;
}

} // namespace

TEST(MageVaeRunner, PatchBasisTable) {
    const std::vector<float> basis = MageFlowVAE::patch_basis();
    ASSERT_EQ(basis.size(), 16384u);
    EXPECT_EQ(basis[0], 1.0f);
    for (int p = 0; p < 256; ++p) {
        // Entry 0 of each pixel has u = v = 0, where both cosines and the damping factor 1 / (1 +
        // 0) are 1.
        ASSERT_EQ(basis[p * 64], 1.0f) << "pixel " << p;
    }
    // f = 9 (u = v = 1) at r = c = 0: 1 / (1 + 64/49).
    EXPECT_NEAR(basis[9], 0.4336283f, 1e-7f);
    // Rows go with v, columns with u: r = 3, c = 7, u = 2, v = 5.
    const double k2 = 16.0 / 7.0, k5 = 40.0 / 7.0;
    const double want = std::cos(M_PI * k5 * 3 / 15) * std::cos(M_PI * k2 * 7 / 15) / (1 + k2 * k5);
    // Pixel 16 * 3 + 7 = 55 and function 8 * 2 + 5 = 21 give entry 55 * 64 + 21 = 3541. With r
    // unlike c and u unlike v, swapping either pair would give another value.
    EXPECT_NEAR(basis[(16 * 3 + 7) * 64 + 8 * 2 + 5], want, 1e-6);

    SeededMageVAE vae(mage_vae_test::small_config());
    EXPECT_EQ(vae.runner->basis().shape(), (vx::TensorShape{64, 256, 1}));
    EXPECT_EQ(vae.runner->basis().values(), basis);
}

TEST(MageVaeRunner, LatentsSampleTheClampedLogVarianceFromTheSharedGenerator) {
    SeededMageVAE vae(mage_vae_test::small_config());
    MageFlowVAE::MageFlowVAERunner& runner = *vae.runner;
    // The answer is 256 for both arguments, even though this runner's networks were built with 8
    // latent channels.
    EXPECT_EQ(runner.get_encoder_output_channels(0), 256);
    EXPECT_EQ(runner.get_encoder_output_channels(128), 256);

    // 3 cells, 128 channels each half: mean 0.5 + c, log-variance 30, -100, 0.
    const float logvar[3] = {30.0f, -100.0f, 0.0f};
    vx::Tensor<float> moments({3, 1, 256, 1});
    for (int64_t c = 0; c < 128; ++c) {
        for (int64_t i = 0; i < 3; ++i) {
            moments.values()[c * 3 + i]         = 0.5f + static_cast<float>(c);
            // Channels 128 to 255 hold the log-variance. It depends on the cell alone, so each of
            // the three cells tests one case of the clamp in all its channels.
            moments.values()[(c + 128) * 3 + i] = logvar[i];
        }
    }
    // The expected noise comes from a second generator with the same seed, so the sampler must
    // draw its 384 values in one go and use them in memory order.
    const std::vector<float> noise = seeded_generator(7)->randn(3 * 128);
    const vx::Tensor<float>  z     = runner.vae_output_to_latents(moments, seeded_generator(7));
    ASSERT_EQ(z.shape(), (vx::TensorShape{3, 1, 128, 1}));
    // The deviation is exp(logvar / 2) after a clamp to [-20, 10]: 30 becomes 10 and gives exp(5),
    // -100 becomes -20 and gives exp(-10), and 0 gives 1.
    const float std_dev[3] = {std::exp(5.0f), std::exp(-10.0f), 1.0f};
    EXPECT_NEAR(std_dev[0], 148.41316f, 1e-3f);
    for (int64_t i = 0; i < 3 * 128; ++i) {
        // i / 3 is the channel and i % 3 the cell. For i = 7 that is channel 2, cell 1: 2.5 +
        // exp(-10) * noise[7].
        EXPECT_FLOAT_EQ(z.values()[i], 0.5f + static_cast<float>(i / 3) + std_dev[i % 3] * noise[i]) << i;
    }

    // The same generator state, the same latent; the generator advances.
    auto shared                    = seeded_generator(7);
    const vx::Tensor<float> first  = runner.vae_output_to_latents(moments, shared);
    const vx::Tensor<float> second = runner.vae_output_to_latents(moments, shared);
    EXPECT_EQ(first.values(), z.values());
    EXPECT_NE(second.values(), first.values());

    // The diffusion model's latent is the autoencoder's, bit for bit.
    const vx::Tensor<float> back = runner.diffusion_to_vae_latents(runner.vae_to_diffusion_latents(second));
    EXPECT_EQ(back.shape(), second.shape());
    EXPECT_EQ(back.values(), second.values());
}

TEST(MageVaeRunner, PassesMatchTheNetworksWithTheSameWeights) {
    const MageFlowVAE::MageFlowVAEConfig c = mage_vae_test::small_config();
    SeededMageVAE vae(c);
    MageFlowVAE::MageFlowVAEModel direct(c);
    vx_test::BlockParams  params;
    // Weight values follow from full names, so the direct model needs the runner's own prefix to
    // hold the same weights.
    mage_vae_test::init_fan_in(params, direct, mage_vae_test::kRunnerPrefix);

    // Encoding: [0, 1] pixels are mapped to [-1, 1] before the graph.
    const Shape image_ne{35, 18, 3, 1};
    // These values lie in [-1, 1], so the mapping below takes them to [-3, 1]; the results agree
    // only if the runner maps its input without clamping it.
    std::vector<float> pixels = mage_vae_test::input_values("mage.runner.image", image_ne);
    vx::Tensor<float> image({35, 18, 3, 1}, pixels);
    const vx::Tensor<float> moments = vae.runner->encode(vx_test::kComputeThreads, image, {}, false, false);
    // 35 x 18 pixels hold 2 x 1 whole patches of 16; the rest is dropped.
    ASSERT_EQ(moments.shape(), (vx::TensorShape{2, 1, 16, 1}));
    {
        std::vector<float> signed_pixels(pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            signed_pixels[i] = 2.0f * pixels[i] - 1.0f;
        }
        Graph g;
        EXPECT_TRUE(vx_test::near(moments.values(), g.run(direct.encode(&g.rc, g.f32(signed_pixels, image_ne))),
                                  1e-5));
    }

    // Decoding: one evaluation of the diffusion decoder with the patch basis,
    // mapped back to [0, 1].
    const Shape latent_ne{3, 2, 8, 1};
    const vx::Tensor<float> latent({3, 2, 8, 1}, mage_vae_test::input_values("mage.runner.latent", latent_ne));
    const vx::Tensor<float> decoded =
        vae.runner->decode(vx_test::kComputeThreads, latent, {}, false, false, false, true);
    ASSERT_EQ(decoded.shape(), (vx::TensorShape{48, 32, 3, 1}));
    Graph g(65536);
    const std::vector<float> raw =
        g.run(direct.decode(&g.rc, g.f32(latent.values(), latent_ne), g.f32(MageFlowVAE::patch_basis(), {64, 256, 1, 1})));
    std::vector<float> want(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // The network's output has no bound of its own, hence the clamp: -0.5 becomes 0.25, while
        // 1.4 becomes 1.2 and is cut to 1.
        want[i] = std::min(std::max((raw[i] + 1.0f) / 2.0f, 0.0f), 1.0f);
    }
    EXPECT_TRUE(vx_test::near(decoded.values(), want, 1e-5));
}

TEST(MageVaeRunner, InputsTheNetworksCannotTakeGiveAnEmptyResult) {
    SeededMageVAE vae(mage_vae_test::small_config());
    struct Case {
        const char*     what;
        vx::TensorShape shape;
        bool            decode;
    };
    const Case cases[] = {
        {"four image channels", {32, 32, 4, 1}, false},
        {"an image narrower than a patch", {15, 32, 3, 1}, false},
        {"an image lower than a patch", {32, 8, 3, 1}, false},
        {"a two-dimensional image", {32, 32}, false},
        {"a latent of 16 channels", {2, 2, 16, 1}, true},
        {"a latent of the image's channels", {2, 2, 3, 1}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case, so the count below covers this refusal alone.
        vx_test::LogCapture log;
        // Calls _compute directly; a refused input is reported by an empty tensor and one log
        // line, not by an exception. The small configuration takes latents of 8 channels, so 16
        // and 3 are both refused.
        EXPECT_TRUE(vae.runner->_compute(1, vx::Tensor<float>(k.shape), k.decode).empty());
        EXPECT_EQ(log.count("mage_vae: "), 1u);
    }
}

// The released widths on a 1024 x 1024 image with random weights: moments
// [64, 64, 256], a latent [64, 64, 128] and a decoded [1024, 1024, 3] image.
// Labelled slow (tests/CMakeLists.txt).
TEST(MageVaeFullSize, A1024ImageEncodesSamplesAndDecodesAtTheReleasedWidths) {
    // A default-constructed configuration carries the real widths, unlike small_config() in the
    // tests above.
    SeededMageVAE vae(MageFlowVAE::MageFlowVAEConfig{});
    const int64_t side = 1024;
    vx::Tensor<float> image({side, side, 3, 1},
                            vx_test::fixture_values("mage.full.image", side * side * 3, 0.0, 1.0));
    const vx::Tensor<float> moments = vae.runner->encode(vx_test::kComputeThreads, image, {}, false, false);
    ASSERT_EQ(moments.shape(), (vx::TensorShape{64, 64, 256, 1}));
    const vx::Tensor<float> latent = vae.runner->vae_to_diffusion_latents(
        vae.runner->vae_output_to_latents(moments, seeded_generator(1)));
    ASSERT_EQ(latent.shape(), (vx::TensorShape{64, 64, 128, 1}));
    const vx::Tensor<float> decoded = vae.runner->decode(
        vx_test::kComputeThreads, vae.runner->diffusion_to_vae_latents(latent), {}, false, false, false, true);
    ASSERT_EQ(decoded.shape(), (vx::TensorShape{side, side, 3, 1}));
    for (float v : decoded.values()) {
        // Written as two comparisons that must hold, so a NaN fails as well.
        ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
    }
}
