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

// Runs fn(begin, end) over the element range of a tensor of `count`
// elements, cut into shares for the thread pool.
template <typename Fn>
void for_each_range(int64_t count, Fn&& fn) {
    vx::parallel_for(0, count, kGrain, fn);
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

// op(a[i], b[i]) over two tensors of one element count, in a's shape.
template <typename Op>
vx::Tensor<float> zip(const vx::Tensor<float>& a, const vx::Tensor<float>& b, Op op) {
    vx::Tensor<float> result(a.shape());
    const float* av = a.values().data();
    const float* bv = b.values().data();
    float* o        = result.values().data();
    for_each_range(a.numel(), [=](int64_t begin, int64_t end) {
        const float* __restrict xa = av;
        const float* __restrict xb = bv;
        float* __restrict out      = o;
        for (int64_t i = begin; i < end; ++i) {
            out[i] = op(xa[i], xb[i]);
        }
    });
    return result;
}

// (x - den) / sigma.
inline vx::Tensor<float> derivative(const vx::Tensor<float>& x, const vx::Tensor<float>& den, float sigma) {
    return zip(x, den, [sigma](float a, float b) { return (a - b) / sigma; });
}

// base + d * scale.
inline vx::Tensor<float> add_scaled(const vx::Tensor<float>& base, const vx::Tensor<float>& d, float scale) {
    return zip(base, d, [scale](float a, float b) { return a + b * scale; });
}

} // namespace vx_sample_ops
