#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor.h"
#include "runtime/noise_sampler.h"
#include "runtime/rng_mt19937.h"
#include "runtime/rng_philox.h"

namespace {

using vx::Tensor;

const vx::TensorShape kShape = {16, 16, 4, 1};

// A sampler generator and a tree generator in a fixed state.
std::unique_ptr<BrownianTreeNoiseSampler> make_tree(double t0 = 0.03, double t1 = 14.6, uint64_t seed = 5) {
    auto rng = std::make_shared<PhiloxRNG>(seed);
    return std::make_unique<BrownianTreeNoiseSampler>(Tensor<float>(kShape), t0, t1, rng,
                                                      std::make_shared<PhiloxRNG>());
}

void expect_equal(const Tensor<float>& a, const Tensor<float>& b, const std::string& what) {
    ASSERT_EQ(a.shape(), b.shape()) << what;
    EXPECT_EQ(a.values(), b.values()) << what;
}

bool all_zero(const Tensor<float>& t) {
    for (float v : t.values()) {
        if (v != 0.0f || std::signbit(v)) {
            return false;
        }
    }
    return !t.empty();
}

// The noise of an interval is one increment of one path: asked in another
// order, or with extra levels in between, the same intervals give the same
// noise; and finer increments add up to the coarse one.
TEST(BrownianTreeNoiseSampler, NoiseDoesNotDependOnQueryOrder) {
    const std::vector<double> sigmas = {14.6, 7.1, 3.2, 1.05, 0.4, 0.03, 0.0};
    auto in_order = make_tree();
    std::vector<Tensor<float>> steps;
    for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
        steps.push_back((*in_order)(sigmas[i], sigmas[i + 1]));
    }

    auto shuffled = make_tree();
    (*shuffled)(2.0, 1.7);
    const Tensor<float> upper = (*shuffled)(7.1, 5.0);
    const Tensor<float> lower = (*shuffled)(5.0, 3.2);
    for (size_t i : {4u, 1u, 0u, 5u, 3u, 2u}) {
        expect_equal((*shuffled)(sigmas[i + 1], sigmas[i]), steps[i], "step " + std::to_string(i));
    }
    // W(3.2) - W(7.1) = (W(5) - W(7.1)) + (W(3.2) - W(5)), up to rounding.
    const float su = std::sqrt(2.1f), sl = std::sqrt(1.8f), sw = std::sqrt(3.9f);
    for (size_t k = 0; k < steps[1].values().size(); ++k) {
        ASSERT_NEAR(steps[1].values()[k] * sw, upper.values()[k] * su + lower.values()[k] * sl, 2e-5f) << k;
    }
}

// Increments over intervals of any length and place (deep in the tree,
// across the root midpoint, the whole path) have unit variance and are
// uncorrelated with each other.
TEST(BrownianTreeNoiseSampler, IncrementsHaveUnitVariance) {
    const vx::TensorShape shape = {128, 128, 4, 1};
    auto tree = std::make_unique<BrownianTreeNoiseSampler>(Tensor<float>(shape), 0.02, 10.0,
                                                           std::make_shared<PhiloxRNG>(9),
                                                           std::make_shared<PhiloxRNG>());
    struct Interval {
        double a, b;
    };
    const Interval intervals[] = {{10.0, 0.02}, {6.0, 4.0}, {3.0, 2.999}, {0.5, 0.021}, {9.9, 8.0}};
    std::vector<Tensor<float>> noise;
    for (const Interval& iv : intervals) {
        SCOPED_TRACE(iv.a);
        noise.push_back((*tree)(iv.a, iv.b));
        double sum = 0, sum2 = 0;
        for (float v : noise.back().values()) {
            sum += v;
            sum2 += double(v) * v;
        }
        const double n = static_cast<double>(noise.back().numel());
        EXPECT_NEAR(sum / n, 0.0, 0.02);
        EXPECT_NEAR(sum2 / n, 1.0, 0.03);
    }
    // Disjoint intervals: independent increments.
    for (size_t i : {1u, 2u, 3u}) {
        double dot = 0;
        for (size_t k = 0; k < noise[i].values().size(); ++k) {
            dot += double(noise[i].values()[k]) * noise[i + 1].values()[k];
        }
        EXPECT_NEAR(dot / noise[i].numel(), 0.0, 0.02) << i;
    }
}

// Levels are clamped into [t0, t1]: the path is exactly 0 at t0 and w1 at t1,
// equal levels give exact zeros, and the scale uses the unclamped distance.
TEST(BrownianTreeNoiseSampler, ClampedAndDegenerateLevels) {
    auto tree = make_tree(0.03, 14.6);
    const Tensor<float> last = (*tree)(0.4, 0.0);
    EXPECT_TRUE(all_zero(tree->w(0.03)));
    Tensor<float> scaled = tree->w(0.4);
    scaled *= 1.0f / std::sqrt(0.4f);
    expect_equal(last, scaled, "last step to 0");

    EXPECT_TRUE(all_zero((*tree)(1.5, 1.5)));
    EXPECT_TRUE(all_zero((*tree)(20.0, 14.6)));
    EXPECT_TRUE(all_zero((*tree)(0.01, 0.0)));
    Tensor<float> top = (*tree)(20.0, 0.03);
    top *= std::sqrt(static_cast<float>(20.0 - 0.03));
    const Tensor<float> w1 = tree->w(14.6);
    for (size_t k = 0; k < top.values().size(); ++k) {
        ASSERT_NEAR(top.values()[k], w1.values()[k], 1e-5f) << k;
    }
}

// The sampler generator gives exactly two values, at the first request; the
// tree is seeded from them, so samplers over generators in different states
// differ and the tree generator's own state before the call does not matter.
TEST(BrownianTreeNoiseSampler, DrawsTwoSamplerValuesOnce) {
    auto counting = std::make_shared<vx_test::SequenceRNG>();
    counting->manual_seed(3);
    auto tree_rng = std::make_shared<MT19937RNG>(1234);
    tree_rng->randn(77);
    BrownianTreeNoiseSampler tree(Tensor<float>(kShape), 0.1, 5.0, counting, tree_rng);
    EXPECT_TRUE(counting->requests.empty());
    const Tensor<float> first = tree(5.0, 2.0);
    tree(2.0, 0.5);
    tree(0.5, 0.0);
    EXPECT_EQ(counting->requests, std::vector<uint32_t>{2});

    auto again = std::make_shared<vx_test::SequenceRNG>();
    again->manual_seed(3);
    BrownianTreeNoiseSampler same(Tensor<float>(kShape), 0.1, 5.0, again, std::make_shared<MT19937RNG>());
    expect_equal(same(5.0, 2.0), first, "same sampler values, fresh tree generator");

    auto other = std::make_shared<vx_test::SequenceRNG>();
    other->manual_seed(4);
    BrownianTreeNoiseSampler different(Tensor<float>(kShape), 0.1, 5.0, other, std::make_shared<MT19937RNG>());
    EXPECT_NE(different(5.0, 2.0).values(), first.values());
}

TEST(IIDGaussianNoiseSampler, DrawsFreshNoiseOfTheLatentShape) {
    auto rng = std::make_shared<PhiloxRNG>(17);
    std::shared_ptr<RNG> twin = rng->clone();
    IIDGaussianNoiseSampler sampler(Tensor<float>(kShape), rng);
    const Tensor<float> a = sampler(1.0, 1.0);
    expect_equal(a, Tensor<float>::randn(kShape, twin), "first call");
    const Tensor<float> b = sampler(1.0, 1.0);
    EXPECT_NE(a.values(), b.values());
    expect_equal(b, Tensor<float>::randn(kShape, twin), "second call");
}

TEST(NoiseSamplers, MissingGenerators) {
    vx_test::expect_tensor_errors({
        {[] { IIDGaussianNoiseSampler(Tensor<float>(kShape), nullptr)(1.0, 0.5); },
         "Tensor randn requires a valid RNG"},
        {[] { BrownianTreeNoiseSampler(Tensor<float>(kShape), 0.1, 1.0, nullptr, std::make_shared<PhiloxRNG>())(1.0, 0.5); },
         "Tensor randn requires a valid RNG"},
        {[] { BrownianTreeNoiseSampler(Tensor<float>(kShape), 0.1, 1.0, std::make_shared<PhiloxRNG>(), nullptr)(1.0, 0.5); },
         "Tensor randn requires a valid RNG"},
    });
}

} // namespace
