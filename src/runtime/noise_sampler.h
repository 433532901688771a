// Sources of the fresh Gaussian noise that ancestral and stochastic sampling
// methods add at each step: independent draws, or normalised increments of one
// Brownian path over the noise levels, evaluated lazily through a seeded tree
// of Brownian bridges so that the noise of an interval does not depend on how
// it was reached.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"

class NoiseSampler {
public:
    // Noise for the step from sigma to sigma_next, of the latent's shape.
    virtual vx::Tensor<float> operator()(double sigma, double sigma_next) = 0;
    virtual ~NoiseSampler() = default;
};

// Standard normal noise from the generator on every call; the levels are ignored.
class IIDGaussianNoiseSampler : public NoiseSampler {
public:
    IIDGaussianNoiseSampler(const vx::Tensor<float>& latent, std::shared_ptr<RNG> rng);

    vx::Tensor<float> operator()(double sigma, double sigma_next) override;

private:
    std::shared_ptr<RNG> rng_;
    vx::TensorShape shape_;
};

// Increments of a Brownian path W on [sigma_min, sigma_max] (W(sigma_min) = 0),
// divided by the square root of the level distance. The first call draws two
// values from `rng` to seed the tree; every other value comes from `tree_rng`,
// reseeded per tree node.
class BrownianTreeNoiseSampler : public NoiseSampler {
public:
    static constexpr int kDepth = 24;

    // Requires sigma_min < sigma_max.
    BrownianTreeNoiseSampler(const vx::Tensor<float>& latent, double sigma_min, double sigma_max,
                             std::shared_ptr<RNG> rng, std::shared_ptr<RNG> tree_rng);

    vx::Tensor<float> operator()(double sigma, double sigma_next) override;

    // The path at time t, computed once per distinct t.
    vx::Tensor<float> w(double t);
    // The path at t inside [ta, tb], given its values wa at ta and wb at tb.
    vx::Tensor<float> bridge(double ta, double tb, const vx::Tensor<float>& wa, const vx::Tensor<float>& wb,
                             double t, uint64_t seed, int depth);

private:
    void initialize();

    double t0_;
    double t1_;
    vx::TensorShape shape_;
    std::shared_ptr<RNG> rng_;
    std::shared_ptr<RNG> tree_rng_;
    uint64_t seed_    = 0;
    bool initialized_ = false;
    vx::Tensor<float> w1_;
    std::map<double, vx::Tensor<float>> cache_;
};
