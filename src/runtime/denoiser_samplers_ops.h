// Element-wise steps shared by the sampling methods, each one pass over the
// latent on the thread pool, with the arithmetic in the order the methods
// state it (the including file switches off contraction).
#pragma once

#include <cstdint>

#include "core/log.h"
#include "core/tensor.h"
#include "runtime/denoiser_samplers.h"

namespace vx_sample_ops {

constexpr int64_t kGrain = 65536;

// Runs fn(i) for every element index of a tensor of `count` elements.
template <typename Fn>
void for_each_element(int64_t count, Fn&& fn) {
    vx::parallel_for(0, count, kGrain, [&fn](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            fn(i);
        }
    });
}

// The guided estimate of model(x, sigma, step), or an empty tensor when the
// evaluation came back empty or does not match the latent.
inline vx::Tensor<float> denoise(const SampleModelFunction& model, const vx::Tensor<float>& x, float sigma,
                                 int step) {
    vx::guidance::GuiderOutput out = model(x, sigma, step);
    if (!out.guided.empty() && out.guided.numel() != x.numel()) {
        LOG_ERROR("denoised estimate has %lld elements, the latent %lld", (long long)out.guided.numel(),
                  (long long)x.numel());
        return {};
    }
    return std::move(out.guided);
}

// (x - den) / sigma.
inline vx::Tensor<float> derivative(const vx::Tensor<float>& x, const vx::Tensor<float>& den, float sigma) {
    vx::Tensor<float> d(x.shape());
    const float* a = x.values().data();
    const float* b = den.values().data();
    float* o       = d.values().data();
    for_each_element(x.numel(), [=](int64_t i) { o[i] = (a[i] - b[i]) / sigma; });
    return d;
}

// base + d * scale.
inline vx::Tensor<float> add_scaled(const vx::Tensor<float>& base, const vx::Tensor<float>& d, float scale) {
    vx::Tensor<float> out(base.shape());
    const float* a = base.values().data();
    const float* b = d.values().data();
    float* o       = out.values().data();
    for_each_element(base.numel(), [=](int64_t i) { o[i] = a[i] + b[i] * scale; });
    return out;
}

} // namespace vx_sample_ops
