/*
 * Produces step noise either as plain normal draws or as scaled differences of a Brownian path.
 * The path sampler sets itself up on its first call, then looks up both step ends through w, which
 * caches what bridge computes by descending a binary tree of midpoints. The shared tree generator
 * is reseeded at each node, so a path value depends on the root seed and the time, not on earlier
 * queries.
 */
#include "runtime/noise_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/tensor/tensor_arith.h"

namespace {

// The SplitMix64 output function.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

IIDGaussianNoiseSampler::IIDGaussianNoiseSampler(const vx::Tensor<float>& latent, std::shared_ptr<RNG> rng)
    : rng_(std::move(rng)), shape_(latent.shape()) {}

vx::Tensor<float> IIDGaussianNoiseSampler::operator()(double, double) {
    return vx::Tensor<float>::randn(shape_, rng_);
}

BrownianTreeNoiseSampler::BrownianTreeNoiseSampler(const vx::Tensor<float>& latent, double sigma_min,
                                                   double sigma_max, std::shared_ptr<RNG> rng,
                                                   std::shared_ptr<RNG> tree_rng)
    : t0_(sigma_min), t1_(sigma_max), shape_(latent.shape()), rng_(std::move(rng)), tree_rng_(std::move(tree_rng)) {}

// The root seed and the tree generator's first seed come from the bytes of two
// values of the sampler generator (the first in the low half).
void BrownianTreeNoiseSampler::initialize() {
    // Drawn before tree_rng_ is reseeded below, so these two values stay unaffected even if both
    // pointers name one generator.
    const vx::Tensor<float> drawn = vx::Tensor<float>::randn({2}, rng_);
    uint64_t u = 0;
    std::memcpy(&u, drawn.values().data(), sizeof(u));
    seed_ = mix(u + 0x9E3779B97F4A7C15ull);
    if (!tree_rng_) {
        vx::tensor_throw_invalid_argument("Tensor randn requires a valid RNG");
    }
    tree_rng_->manual_seed(mix(u + 0xBF58476D1CE4E5B9ull));
    w1_ = vx::Tensor<float>::randn(shape_, tree_rng_);
    // A Brownian increment has a variance equal to its length, so the end value is scaled by the
    // square root of the whole range.
    w1_ *= std::sqrt(static_cast<float>(t1_ - t0_));
    initialized_ = true;
}

vx::Tensor<float> BrownianTreeNoiseSampler::operator()(double sigma, double sigma_next) {
    if (!initialized_) {
        initialize();
    }
    // Both ends are clamped to the path's range: with a range of 1 to 10, a step from 12 to 8
    // reads the path at 10 and 8.
    const double hi = std::min(t1_, std::max(std::max(sigma, sigma_next), t0_));
    const double lo = std::min(t1_, std::max(std::min(sigma, sigma_next), t0_));
    vx::Tensor<float> result = w(hi) - w(lo);
    // The floor of 1e-12 prevents a division by zero; for equal levels the difference is already
    // all zeros.
    result *= 1.0f / std::sqrt(static_cast<float>(std::max(std::fabs(sigma_next - sigma), 1e-12)));
    return result;
}

// Needs the root seed and w1_, which operator() sets up first. The cache key is the exact double.
vx::Tensor<float> BrownianTreeNoiseSampler::w(double t) {
    auto it = cache_.find(t);
    if (it != cache_.end()) {
        return it->second;
    }
    vx::Tensor<float> v = bridge(t0_, t1_, vx::Tensor<float>(shape_), w1_, t, seed_, kDepth);
    cache_.emplace(t, v);
    return v;
}

vx::Tensor<float> BrownianTreeNoiseSampler::bridge(double ta, double tb, const vx::Tensor<float>& wa,
                                                   const vx::Tensor<float>& wb, double t, uint64_t seed,
                                                   int depth) {
    // Ends the descent with linear interpolation, which returns the end values exactly at t0_ and
    // t1_.
    if (depth < 1 || tb - ta < 1e-9) {
        const float frac = static_cast<float>(tb > ta ? (t - ta) / (tb - ta) : 0.5);
        vx::Tensor<float> a = wa;
        a *= 1.0f - frac;
        vx::Tensor<float> b = wb;
        b *= frac;
        return a + b;
    }
    tree_rng_->manual_seed(seed);
    vx::Tensor<float> z = vx::Tensor<float>::randn(shape_, tree_rng_);
    const double tm = (ta + tb) * 0.5;
    // Standard deviation of the midpoint given both ends: for the interval 0 to 4 it is sqrt(2 * 2
    // / 4) = 1.
    const double s  = std::sqrt((tb - tm) * (tm - ta) / (tb - ta));
    vx::Tensor<float> wm = wa + wb;
    wm *= 0.5f;
    z *= static_cast<float>(s);
    wm += z;
    if (t == tm) {
        return wm;
    }
    if (t < tm) {
        // The two halves derive different seeds, and a node's seed depends only on the route to
        // it, so times sharing a route share its midpoints.
        return bridge(ta, tm, wa, wm, t, mix(seed + 1), depth - 1);
    }
    return bridge(tm, tb, wm, wb, t, mix(seed + 2), depth - 1);
}
