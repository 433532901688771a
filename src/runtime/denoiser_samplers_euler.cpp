// The Euler family: "euler", "euler_a" (shared with "ddim_trailing"), "heun"
// and "dpm2".
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::add_scaled;
using vx_sample_ops::ancestral_split;
using vx_sample_ops::AncestralSplit;
using vx_sample_ops::denoise;
using vx_sample_ops::derivative;
using vx_sample_ops::for_each_range;

// Moves the latent along (x - den) / sigma from one sigma to the next until the list ends.
// sample_euler does this with one model call per step, and sample_euler_ancestral undershoots the
// target level and fills the gap with noise. sample_heun and sample_dpm2 share
// sample_second_order, which tries a provisional step, evaluates again there and corrects the
// move. An empty evaluation ends a method with an empty tensor.
vx::Tensor<float> sample_euler(const SampleModelFunction& model, vx::Tensor<float> x,
                               const std::vector<float>& sigmas) {
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // Checked before the model call, so a repeated level costs no evaluation and a repeated
        // final 0 never reaches the division by sigma.
        if (sigma == sigma_next) {
            continue;
        }
        vx::Tensor<float> den = denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        // From 10 to 5 this gives x - 0.5 (x - den), halfway to the estimate; a step to 0 goes all
        // the way.
        x = add_scaled(x, derivative(x, den, sigma), sigma_next - sigma);
    }
    return x;
}


vx::Tensor<float> sample_euler_ancestral(SampleModelFunction model, vx::Tensor<float> x,
                                         const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                         float eta) {
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        // Landing on the estimate directly also keeps sigma_next 0 away from ancestral_split,
        // which expects positive levels.
        if (sigma_next == 0.0f) {
            x = std::move(den);
            continue;
        }
        // With eta 0 this split stays as it is: no noise is drawn and the loop below is a plain
        // Euler step to sigma_next.
        AncestralSplit split{sigma_next, 0.0f, 1.0f};
        if (eta != 0.0f) {
            split = ancestral_split(sigma, sigma_next, is_flow, eta);
        }
        // x = r x + (1 - r) den, then (flow) times alpha_ratio, then plus noise * sigma_up.
        const float r      = (eta == 0.0f ? sigma_next : split.sigma_down) / sigma;
        const float keep   = 1.0f - r;
        const bool noisy   = split.sigma_up > 0.0f;
        // Outside the flow form alpha_ratio stays 1, so the multiplication can be left out.
        const bool rescale = noisy && is_flow;
        const float alpha  = split.alpha_ratio;
        const float up     = split.sigma_up;
        vx::Tensor<float> noise;
        if (noisy) {
            noise = noise_sampler(sigma, sigma_next);
        }
        float* xv       = x.values().data();
        const float* dv = den.values().data();
        // The null pointer selects the noise-free loop. The tensors behind these pointers must
        // outlive the parallel pass and must not share storage, as the __restrict copies promise.
        const float* nv = noisy ? noise.values().data() : nullptr;
        for_each_range(x.numel(), [=](int64_t begin, int64_t end) {
            float* __restrict xs       = xv;
            const float* __restrict ds = dv;
            const float* __restrict ns = nv;
            if (ns == nullptr) {
                for (int64_t k = begin; k < end; ++k) {
                    xs[k] = r * xs[k] + keep * ds[k];
                }
            } else if (!rescale) {
                for (int64_t k = begin; k < end; ++k) {
                    xs[k] = (r * xs[k] + keep * ds[k]) + ns[k] * up;
                }
            } else {
                for (int64_t k = begin; k < end; ++k) {
                    xs[k] = (r * xs[k] + keep * ds[k]) * alpha + ns[k] * up;
                }
            }
        });
    }
    return x;
}

namespace {

// Heun and DPM2: an Euler predictor to a second level (sigma_next, or for DPM2
// the geometric mean of the two), a second evaluation there, then the step
// from x with the averaged (Heun) or the second (DPM2) derivative. A step
// ending at 0 is a plain Euler step on the first evaluation.
vx::Tensor<float> sample_second_order(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas, bool midpoint) {
    // x stays at sigma until the last loop of a step, because both the provisional and the final
    // move start from it.
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // The negated step number marks the first call of a step. A step that ends at 0 makes only
        // this call.
        vx::Tensor<float> den1 = denoise(model, x, sigma, -(i + 1));
        if (den1.empty()) {
            return {};
        }
        const vx::Tensor<float> d1 = derivative(x, den1, sigma);
        const float dt             = sigma_next - sigma;
        // At 0 the geometric mean would need log(0), and Heun's second derivative would divide by
        // 0.
        if (sigma_next == 0.0f) {
            x = add_scaled(x, d1, dt);
            continue;
        }
        // From 10 to 2.5 the midpoint form evaluates at 5, Heun at 2.5.
        const float second =
            midpoint ? std::exp((std::log(sigma) + std::log(sigma_next)) * 0.5f) : sigma_next;
        const vx::Tensor<float> x2 = add_scaled(x, d1, second - sigma);
        vx::Tensor<float> den2     = denoise(model, x2, second, i + 1);
        if (den2.empty()) {
            return {};
        }
        // d2 = (x2 - den2) / second; x + d2 * dt (DPM2) or x + ((d1 + d2) / 2) * dt (Heun).
        float* xv      = x.values().data();
        const float* a = d1.values().data();
        const float* b = x2.values().data();
        const float* c = den2.values().data();
        for_each_range(x.numel(), [=](int64_t begin, int64_t end) {
            float* __restrict xs        = xv;
            const float* __restrict d1s = a;
            const float* __restrict x2s = b;
            const float* __restrict ds  = c;
            for (int64_t k = begin; k < end; ++k) {
                const float d2 = (x2s[k] - ds[k]) / second;
                // With d1 = 1, d2 = 0.6 and dt = -5, Heun moves x by -4 and the midpoint form by
                // -3.
                xs[k]          = xs[k] + (midpoint ? d2 : (d1s[k] + d2) / 2.0f) * dt;
            }
        });
    }
    return x;
}

} // namespace

// Passing false puts the second evaluation at sigma_next and averages the two derivatives.
vx::Tensor<float> sample_heun(const SampleModelFunction& model, vx::Tensor<float> x,
                              const std::vector<float>& sigmas) {
    return sample_second_order(model, std::move(x), sigmas, false);
}

vx::Tensor<float> sample_dpm2(const SampleModelFunction& model, vx::Tensor<float> x,
                              const std::vector<float>& sigmas) {
    return sample_second_order(model, std::move(x), sigmas, true);
}
