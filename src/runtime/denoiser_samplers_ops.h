// Element-wise steps shared by the sampling methods, each one pass over the
// latent on the thread pool, with the arithmetic in the order the methods
// state it (the including file switches off contraction).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor.h"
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

template <typename Op, size_t N, size_t... I>
inline float apply_at(const Op& op, float v, const std::array<const float*, N>& in, int64_t i,
                      std::index_sequence<I...>) {
    return op(v, in[I][i]...);
}

// x[i] = op(x[i], rest[i]...) in place; x is none of the other tensors.
template <typename Op, typename... Rest>
void update_n(Op op, vx::Tensor<float>& x, const Rest&... rest) {
    constexpr size_t N                   = sizeof...(Rest);
    const std::array<const float*, N> in = {rest.values().data()...};
    float* xv                            = x.values().data();
    for_each_range(x.numel(), [=](int64_t begin, int64_t end) {
        float* __restrict out = xv;
        for (int64_t i = begin; i < end; ++i) {
            out[i] = apply_at(op, out[i], in, i, std::make_index_sequence<N>{});
        }
    });
}

// (x - den) / sigma.
inline vx::Tensor<float> derivative(const vx::Tensor<float>& x, const vx::Tensor<float>& den, float sigma) {
    return zip(x, den, [sigma](float a, float b) { return (a - b) / sigma; });
}

// base + d * scale.
inline vx::Tensor<float> add_scaled(const vx::Tensor<float>& base, const vx::Tensor<float>& d, float scale) {
    return zip(base, d, [scale](float a, float b) { return a + b * scale; });
}

struct AncestralSplit {
    float sigma_down;
    float sigma_up;
    float alpha_ratio;
};

// How much of the step from sigma to sigma_next (both positive) is taken
// deterministically and how much noise lands on top.
inline AncestralSplit ancestral_split(float sigma, float sigma_next, bool is_flow, float eta) {
    AncestralSplit s{sigma_next, 0.0f, 1.0f};
    if (!is_flow) {
        if (eta <= 0.0f) {
            return s;
        }
        if (!(sigma * sigma <= 0.0f)) {
            const float ratio =
                std::max(sigma_next * sigma_next * (sigma * sigma - sigma_next * sigma_next) / (sigma * sigma), 0.0f);
            s.sigma_up = std::min(eta * std::sqrt(ratio), sigma_next);
        }
        const float rest = sigma_next * sigma_next - s.sigma_up * s.sigma_up;
        s.sigma_down     = rest > 0.0f ? std::sqrt(rest) : 0.0f;
        return s;
    }
    if (!(sigma_next > 0.0f && eta > 0.0f && sigma > 0.0f)) {
        return s;
    }
    const float e    = std::min(eta, 1.0f);
    const float c    = sigma_next * (1.0f + (sigma_next / sigma - 1.0f) * e);
    const float down = std::max(std::min(c, sigma_next), 0.0f);
    if (1.0f - down <= 0.0f) {
        return s;
    }
    s.sigma_down  = down;
    s.alpha_ratio = (1.0f - sigma_next) / (1.0f - down);
    const float q = std::min(std::max(down / sigma_next * s.alpha_ratio, -1.0f), 1.0f);
    s.sigma_up    = sigma_next * std::sqrt(std::max(1.0f - q * q, 0.0f));
    return s;
}

} // namespace vx_sample_ops
