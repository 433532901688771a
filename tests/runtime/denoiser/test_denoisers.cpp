// The denoisers: the discrete tables, timestep conversions, scalings, noise
// scaling and its inverse, strength to sigma, and the audio rescaling of the
// audio-video flow denoiser. Expected values are worked out from the
// formulas by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "families/flux/denoiser.h"
#include "families/flux2/denoiser.h"
#include "families/flux3/denoiser.h"
#include "families/ming_image/denoiser.h"
#include "families/minimax_h3/denoiser.h"
#include "families/minit2i/denoiser.h"
#include "families/sensenova_u1/denoiser.h"
#include "runtime/denoiser/denoiser_fixture.h"

using Flux::FluxFlowDenoiser;
using Flux3::Flux3FlowDenoiser;
using MingImage::MingImageFlowDenoiser;
using MiniMaxH3::MiniMaxH3AVFlowDenoiser;
using MiniMaxH3::MiniMaxH3ImageDenoiser;
using MiniT2I::MiniT2IFlowDenoiser;
using SefiImage::SefiFlowDenoiser;
using SenseNovaU1::SenseNovaU1FlowDenoiser;

namespace {

using MakeDenoiser = std::function<std::shared_ptr<Denoiser>()>;

// Checks both ends of the two built-in tables. The sigmas exist only after set_alphas_cumprod has
// derived them from the cumulative alphas, so that call has to come before any read of the table.
TEST(DiscreteTable, BuiltInSchedulesSpanTheirKnownRanges) {
    auto scaled = scaled_linear_denoiser();
    EXPECT_NEAR(scaled->sigmas[0], 0.0291675f, 1e-6f);
    EXPECT_NEAR(scaled->sigmas[999], 14.6146f, 1e-3f);

    CompVisDenoiser linear;
    float alphas_cumprod[TIMESTEPS];
    calculate_alphas_cumprod_linear_beta(alphas_cumprod);
    linear.set_alphas_cumprod(alphas_cumprod);
    EXPECT_NEAR(linear.sigmas[0], 0.0100013f, 1e-6f);
    EXPECT_NEAR(linear.sigmas[999], 157.41f, 0.05f);
    // The table of logarithms is filled along with the sigmas and must stay in step with them,
    // since the conversions between sigma and timestep work on logarithms.
    EXPECT_FLOAT_EQ(linear.log_sigmas[500], std::log(linear.sigmas[500]));
    // The table ascends, so the smallest sigma is entry 0 and the largest is entry 999.
    EXPECT_EQ(linear.sigma_min(), linear.sigmas[0]);
    EXPECT_EQ(linear.sigma_max(), linear.sigmas[999]);
}

TEST(DiscreteTable, SigmaToTimestepSearchesTheTable) {
    auto d = scaled_linear_denoiser();
    // A sigma outside the table is held at the nearest end: 0.001 lies below entry 0 (about 0.029)
    // and gives 0, while 1000 lies above entry 999 (about 14.6) and gives 999.
    EXPECT_EQ(d->sigma_to_t(0.001f), 0.0f);
    EXPECT_EQ(d->sigma_to_t(1000.0f), 999.0f);
    // Covers both ends, their neighbours and two inner entries, because a search for the enclosing
    // pair most easily slips by one at the borders.
    for (int i : {0, 1, 250, 731, 998, 999}) {
        EXPECT_NEAR(d->sigma_to_t(d->sigmas[i]), (float)i, 2e-3f) << i;
    }
    // Between two entries the timestep follows the logarithm.
    const float between = std::sqrt(d->sigmas[400] * d->sigmas[401]);
    // The geometric mean of two entries has the mean of their logarithms, so it lies exactly half
    // a step past entry 400. Interpolating the sigmas themselves would give a slightly different
    // timestep.
    EXPECT_NEAR(d->sigma_to_t(between), 400.5f, 2e-3f);
}

TEST(DiscreteTable, TimestepToSigmaInterpolatesLogarithms) {
    auto d = scaled_linear_denoiser();
    EXPECT_FLOAT_EQ(d->t_to_sigma(999.0f), d->sigmas[999]);
    EXPECT_FLOAT_EQ(d->t_to_sigma(0.0f), d->sigmas[0]);
    // The same rule in the other direction: at 10.5 the logarithms of entries 10 and 11 weigh
    // equally, which gives their geometric mean.
    EXPECT_NEAR(d->t_to_sigma(10.5f), std::sqrt(d->sigmas[10] * d->sigmas[11]), 1e-7f);
    EXPECT_NEAR(d->t_to_sigma(d->sigma_to_t(3.0f)), 3.0f, 1e-4f);
    // Outside the table it holds at the ends instead of reading past them.
    EXPECT_FLOAT_EQ(d->t_to_sigma(-5.0f), d->sigmas[0]);
    EXPECT_FLOAT_EQ(d->t_to_sigma(1e6f), d->sigmas[999]);
    // NaN compares false with every number, so a clamp written as ordinary comparisons can let it
    // through to the index computation. The expected result is the first entry.
    EXPECT_FLOAT_EQ(d->t_to_sigma(NAN), d->sigmas[0]);
}

// One row of the table below. The row holds a factory and not an object, so each check gets a
// freshly built denoiser and rows can mix classes behind the common base pointer.
struct Conversion {
    const char* name;
    MakeDenoiser make;
    float t;
    float sigma; // t_to_sigma(t)
};

TEST(Denoisers, TimestepToSigma) {
    // Most flow rows count t from 0 to 999 and use (t + 1) / 1000, so 499 means 0.5. Shift s then
    // gives s * 0.5 / (1 + (s - 1) * 0.5), which is 1.5 / 2 = 0.75 for s = 3. The flux form takes
    // the logarithm of that factor, hence ln 3 for the same 0.75 and 0 for no shift. The minimax
    // h3 image rows divide by 999 instead, so 0 gives 0 and 499.5 gives 0.5 before the shift.
    // Sensenova and minit2i run t from 0 to 1 with sigma falling as t rises.
    const std::vector<Conversion> cases = {
        {"sd3 shift 1 at 999", [] { return std::make_shared<DiscreteFlowDenoiser>(1.0f); }, 999, 1.0f},
        {"sd3 shift 1 at 0", [] { return std::make_shared<DiscreteFlowDenoiser>(1.0f); }, 0, 0.001f},
        {"sd3 shift 3 at 499", [] { return std::make_shared<DiscreteFlowDenoiser>(3.0f); }, 499, 0.75f},
        {"flux shift 3 at 999", [] { return std::make_shared<FluxFlowDenoiser>(3.0f); }, 999, 1.0f},
        {"flux shift 0.5 at 999", [] { return std::make_shared<FluxFlowDenoiser>(0.5f); }, 999, 1.0f},
        {"flux shift 0 at 499", [] { return std::make_shared<FluxFlowDenoiser>(0.0f); }, 499, 0.5f},
        {"flux shift ln 3 at 499", [] { return std::make_shared<FluxFlowDenoiser>(std::log(3.0f)); }, 499, 0.75f},
        {"flux.3 shift 3 at 499", [] { return std::make_shared<Flux3FlowDenoiser>(3.0f); }, 499, 0.75f},
        {"sefi (flux form)", [] { return std::make_shared<SefiFlowDenoiser>(0.0f); }, 249, 0.25f},
        {"minimax h3 at 999", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 999, 1.0f},
        {"minimax h3 at 0", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 0, 0.0f},
        {"minimax h3 at 499.5", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 499.5f, 0.75f},
        {"minimax h3 between knots", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 999.0f * 11 / 12,
         (1.0f + 0.9675237f) / 2},
        {"minimax h3 below 0", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, -50, 0.0f},
        {"ming unset shift uses 3", [] { return std::make_shared<MingImageFlowDenoiser>(INFINITY, 3.0f); }, 499, 0.75f},
        {"ming finite shift", [] { return std::make_shared<MingImageFlowDenoiser>(1.0f, 3.0f); }, 499, 0.5f},
        {"h3 av", [] { return std::make_shared<MiniMaxH3AVFlowDenoiser>(3.0f, 4, 1.0f); }, 499, 0.75f},
        {"sensenova shift 3", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, 0.5f, 0.75f},
        {"sensenova at 0", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, 0.0f, 1.0f},
        {"minit2i", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, 0.3f, 0.7f},
        {"edm", [] { return std::make_shared<EDMVDenoiser>(); }, 250, std::exp(1.0f)},
    };
    for (const Conversion& c : cases) {
        // The tolerance is absolute up to sigma 1 and relative above it, which matters for the edm
        // row with its expected value of about 2.718.
        EXPECT_NEAR(c.make()->t_to_sigma(c.t), c.sigma, 1e-6f * std::max(1.0f, c.sigma)) << c.name;
    }
}

TEST(Denoisers, SigmaToTimestepAndRange) {
    struct Case {
        const char* name;
        MakeDenoiser make;
        float sigma;
        float t;
        float sigma_min;
        float sigma_max;
    };
    // The timestep here is the one handed to the model, so it need not invert t_to_sigma. Flux
    // returns sigma itself, sd3 returns 1000 * sigma, and sensenova returns 1 - sigma without
    // undoing its shift of 3. Edm takes a quarter of the logarithm, so exp(4) gives 1 and sigma 1
    // gives 0.
    const std::vector<Case> cases = {
        {"sd3", [] { return std::make_shared<DiscreteFlowDenoiser>(1.0f); }, 0.25f, 250, 0.001f, 1.0f},
        {"flux", [] { return std::make_shared<FluxFlowDenoiser>(0.0f); }, 0.25f, 0.25f, 0.001f, 1.0f},
        {"minimax h3", [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); }, 0.25f, 250, 0.0f, 1.0f},
        {"ming", [] { return std::make_shared<MingImageFlowDenoiser>(); }, 0.25f, 250, 0.0f, 1.0f},
        {"sensenova", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, 0.25f, 0.75f, 0.0f, 1.0f},
        {"minit2i", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, 0.25f, 0.75f, 0.0f, 1.0f},
        {"edm", [] { return std::make_shared<EDMVDenoiser>(); }, std::exp(4.0f), 1.0f, 0.002f, 120.0f},
        {"edm own range", [] { return std::make_shared<EDMVDenoiser>(0.5f, 80.0f); }, 1.0f, 0.0f, 0.5f, 80.0f},
    };
    for (const Case& c : cases) {
        auto d = c.make();
        EXPECT_NEAR(d->sigma_to_t(c.sigma), c.t, 1e-5f * std::max(1.0f, c.t)) << c.name;
        // The range is checked on the same object after a conversion. Sd3 and flux stop at 0.001,
        // the value of their first step, while the other flow rows reach 0.
        EXPECT_NEAR(d->sigma_min(), c.sigma_min, 1e-7f) << c.name;
        EXPECT_NEAR(d->sigma_max(), c.sigma_max, 1e-6f) << c.name;
    }
}

TEST(Denoisers, Scalings) {
    // sigma 2, sigma_data 1.
    const float r5 = std::sqrt(5.0f);
    struct Case {
        const char* name;
        MakeDenoiser make;
        std::vector<float> scalings;
    };
    // The three numbers are the weight of the noisy input, the weight of the model output and the
    // factor on the model input. With sigma 2, sigma² + 1 is 5, so the v rows give 1/5, -2/√5 and
    // 1/√5. Flow rows subtract sigma times the output, sensenova adds it because its prediction
    // has the opposite sign, and minit2i takes the output as the result, with weight 0 on the
    // input.
    const std::vector<Case> cases = {
        {"eps", [] { return scaled_linear_denoiser(); }, {1, -2, 1 / r5}},
        {"v", [] { return scaled_linear_denoiser<CompVisVDenoiser>(); }, {0.2f, -2 / r5, 1 / r5}},
        {"edm v", [] { return std::make_shared<EDMVDenoiser>(); }, {0.2f, -2 / r5, 1 / r5}},
        {"sd3", [] { return std::make_shared<DiscreteFlowDenoiser>(); }, {1, -2, 1}},
        {"flux.3", [] { return std::make_shared<Flux3FlowDenoiser>(); }, {1, -2, 1}},
        {"ming", [] { return std::make_shared<MingImageFlowDenoiser>(); }, {1, -2, 1}},
        {"sensenova", [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); }, {1, 2, 1}},
        {"minit2i", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, {0, 1, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<float> scalings = c.make()->get_scalings(2.0f);
        // ASSERT leaves the test at once, because a shorter list would make the indexing below
        // read past its end.
        ASSERT_EQ(scalings.size(), 3u) << c.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(scalings[i], c.scalings[i], 1e-6f) << c.name << " [" << i << "]";
        }
    }
}

TEST(Denoisers, NoiseScalingAndItsInverse) {
    // Four elements with mixed signs and sizes, so that a swapped argument, a lost sign or a wrong
    // weight changes at least one expected number.
    const vx::Tensor<float> noise({2, 2, 1, 1}, {1, -2, 0.5f, 4});
    const vx::Tensor<float> latent({2, 2, 1, 1}, {10, 20, 30, 40});
    struct Case {
        const char* name;
        MakeDenoiser make;
        std::vector<float> start;   // noise_scaling(0.25, noise, latent)
        std::vector<float> inverse; // inverse_noise_scaling(0.25, latent)
        float strength_sigma;       // noise_level_to_sigma(0.2)
    };
    // For the first element, eps and v add the noise, 10 + 0.25 * 1 = 10.25, whereas sd3 blends,
    // 0.75 * 10 + 0.25 * 1 = 7.75. The inverse divides by 1 - sigma only in the blending rows: 10
    // / 0.75 = 40 / 3. Strength 0.2 becomes 0.2 / 0.8 = 0.25 for the additive rows and stays 0.2
    // for the blending ones. Minit2i doubles the noise and sensenova multiplies it by k =
    // sqrt((2/32) * (2/32) / 64) = 1/128; both ignore the latent and start from sigma 1 at any
    // strength shown here.
    const std::vector<Case> cases = {
        {"eps", [] { return scaled_linear_denoiser(); }, {10.25f, 19.5f, 30.125f, 41}, {10, 20, 30, 40}, 0.25f},
        {"v",
         [] { return scaled_linear_denoiser<CompVisVDenoiser>(); },
         {10.25f, 19.5f, 30.125f, 41},
         {10, 20, 30, 40},
         0.25f},
        {"sd3",
         [] { return std::make_shared<DiscreteFlowDenoiser>(); },
         {7.75f, 14.5f, 22.625f, 31},
         {40.0f / 3, 80.0f / 3, 40, 160.0f / 3},
         0.2f},
        {"minimax h3",
         [] { return std::make_shared<MiniMaxH3ImageDenoiser>(); },
         {7.75f, 14.5f, 22.625f, 31},
         {40.0f / 3, 80.0f / 3, 40, 160.0f / 3},
         0.2f},
        {"minit2i", [] { return std::make_shared<MiniT2IFlowDenoiser>(); }, {2, -4, 1, 8}, {10, 20, 30, 40}, 1.0f},
        {"sensenova (k of a 2 x 2 noise)",
         [] { return std::make_shared<SenseNovaU1FlowDenoiser>(3.0f); },
         {1.0f / 128, -2.0f / 128, 0.5f / 128, 4.0f / 128},
         {10, 20, 30, 40},
         1.0f},
    };
    for (const Case& c : cases) {
        auto d                        = c.make();
        const vx::Tensor<float> start = d->noise_scaling(0.25f, noise, latent);
        EXPECT_EQ(start.shape(), latent.shape()) << c.name;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(start.values()[i], c.start[i], 1e-5f) << c.name << " start [" << i << "]";
        }
        // The inverse is applied to the plain latent and not to the start computed above, so the
        // two operations are checked independently of each other.
        const vx::Tensor<float> inverse = d->inverse_noise_scaling(0.25f, latent);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(inverse.values()[i], c.inverse[i], 1e-4f) << c.name << " inverse [" << i << "]";
        }
        EXPECT_NEAR(d->noise_level_to_sigma(0.2f), c.strength_sigma, 1e-6f) << c.name;
        // An empty tensor is the answer for "nothing to change", so a caller has to test for it
        // before using the result as a latent.
        EXPECT_EQ(d->process_latent_in(latent).numel(), 0) << c.name;
    }
    // Arguments are never modified.
    EXPECT_EQ(noise.values(), (std::vector<float>{1, -2, 0.5f, 4}));
    // Both tensors are shared by all the rows, so a denoiser that wrote into its arguments would
    // also spoil the rows after it.
    EXPECT_EQ(latent.values(), (std::vector<float>{10, 20, 30, 40}));
}

TEST(Denoisers, SenseNovaNoiseGrowsWithTheImage) {
    // k = sqrt((W/32) * (H/32) / 64): 2 for 512 x 512.
    const vx::Tensor<float> noise = vx::Tensor<float>::full({512, 512, 1, 1}, 0.5f);
    // (512/32) * (512/32) / 64 is 4, so k is 2 and 0.5 becomes 1. Applying sigma 0.5 as well would
    // give 0.5, so the result also shows that sigma plays no part.
    const vx::Tensor<float> start = SenseNovaU1FlowDenoiser(3.0f).noise_scaling(0.5f, noise, noise);
    EXPECT_FLOAT_EQ(start.values().front(), 1.0f);
    EXPECT_FLOAT_EQ(start.values().back(), 1.0f);
}

TEST(Denoisers, MismatchedNoiseIsAProgrammingError) {
    const vx::Tensor<float> noise({4, 4, 1, 1});
    const vx::Tensor<float> latent({4, 2, 1, 1});
    // The noise has 16 elements and the latent 8. EXPECT_DEATH runs the statement in a child
    // process and searches its error output, so the text of the failed condition is part of the
    // test. HasSubstr matches it literally, where a plain string would be read as a regular
    // expression with its parentheses and dots.
    EXPECT_DEATH(scaled_linear_denoiser()->noise_scaling(1.0f, noise, latent),
                 testing::HasSubstr("noise.numel() == latent.numel()"));
    EXPECT_DEATH(DiscreteFlowDenoiser().noise_scaling(0.5f, noise, latent),
                 testing::HasSubstr("noise.numel() == latent.numel()"));
    // k needs a width and a height, so noise with one dimension is rejected. The element counts
    // differ here too, yet the message about dimensions is expected, so that check has to come
    // first.
    EXPECT_DEATH(SenseNovaU1FlowDenoiser(3.0f).noise_scaling(0.5f, vx::Tensor<float>({16}), latent),
                 testing::HasSubstr("noise.dim() >= 2"));
    // These two conditions are enforced by the constructor, before any latent is seen; zero is
    // already out of range for both.
    EXPECT_DEATH(MiniMaxH3AVFlowDenoiser(3.0f, 0, 1.0f), testing::HasSubstr("video_channels > 0"));
    EXPECT_DEATH(MiniMaxH3AVFlowDenoiser(3.0f, 4, 0.0f), testing::HasSubstr("audio_shift > 0.f"));
}

// [W, H, T, C] latents with 2 video channels; channel c holds the value c + 1.
vx::Tensor<float> av_latent(int64_t channels) {
    // The first dimension varies fastest and the two in the middle are 1, so channel c occupies
    // entries 2c and 2c + 1. Four channels give 1, 1, 2, 2, 3, 3, 4, 4.
    vx::Tensor<float> latent({2, 1, 1, channels});
    for (int64_t c = 0; c < channels; ++c) {
        latent.values()[2 * c]     = (float)(c + 1);
        latent.values()[2 * c + 1] = (float)(c + 1);
    }
    return latent;
}

TEST(Denoisers, AudioVideoRescalesOnlyTheAudioChannels) {
    MiniMaxH3AVFlowDenoiser av(3.0f, 2, 1.0f);
    const vx::Tensor<float> in = av.process_latent_in(av_latent(4));
    ASSERT_EQ(in.shape(), (vx::TensorShape{2, 1, 1, 4}));
    // The factor is the first shift over the audio shift, 3 / 1 = 3. Channels 0 and 1 are video
    // and keep 1 and 2; the audio channels go from 3 and 4 to 9 and 12.
    EXPECT_EQ(in.values(), (std::vector<float>{1, 1, 2, 2, 9, 9, 12, 12}));
    const vx::Tensor<float> out = av.process_latent_out(in);
    // The way out divides by the same factor. The comparison is exact, so the round trip must
    // restore these values without a rounding error.
    EXPECT_EQ(out.values(), av_latent(4).values());

    // Nothing to rescale: empty on the way in, the input itself on the way out.
    struct Case {
        const char* name;
        float shift;
        vx::Tensor<float> latent;
    };
    // Each row removes one condition for rescaling: a factor of 1, a latent whose two channels are
    // all video, and a shape without the fourth dimension that holds the channels.
    const std::vector<Case> cases = {
        {"equal shifts", 1.0f, av_latent(4)},
        {"no audio channels", 3.0f, av_latent(2)},
        {"three dimensions", 3.0f, vx::Tensor<float>({2, 2, 4})},
    };
    for (const Case& c : cases) {
        MiniMaxH3AVFlowDenoiser d(c.shift, 2, 1.0f);
        // The two directions report "no change" differently: the way in returns an empty tensor,
        // while the way out returns a full latent that can be used directly.
        EXPECT_EQ(d.process_latent_in(c.latent).numel(), 0) << c.name;
        const vx::Tensor<float> unchanged = d.process_latent_out(c.latent);
        EXPECT_EQ(unchanged.shape(), c.latent.shape()) << c.name;
        EXPECT_EQ(unchanged.values(), c.latent.values()) << c.name;
    }
}

TEST(Denoisers, BaseLatentProcessingKeepsTheLatent) {
    const vx::Tensor<float> latent({2, 2}, {1, 2, 3, 4});
    MingImageFlowDenoiser ming;
    // The same convention holds for a denoiser without audio handling, so callers can treat all of
    // the denoisers tested here alike.
    EXPECT_EQ(ming.process_latent_in(latent).numel(), 0);
    EXPECT_EQ(ming.process_latent_out(latent).values(), latent.values());
}

} // namespace
