// The DPM-Solver++ methods, stepping in log-sigma on the denoised estimate:
// "dpm++2s_a" (single-step, ancestral; a flow form), "dpm++2m" and
// "dpm++2mv2" (multistep) and "dpm++2m_sde" / "dpm++2m_sde_bt" (multistep
// stochastic). A zero-length step (a repeated sigma) leaves the latent and
// the step after it is taken first order, so no coefficient divides by a zero
// step length.
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::denoise;
using vx_sample_ops::update_n;
using vx_sample_ops::zip;

namespace {

// x + noise * scale.
void add_noise(vx::Tensor<float>& x, NoiseSampler& noise_sampler, float sigma, float sigma_next, float scale) {
    // The draw happens even when scale is 0; sample_dpmpp_2s_ancestral relies on this to advance
    // the noise stream by one draw per step.
    const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
    update_n([scale](float a, float b) { return a + scale * b; }, x, noise);
}

} // namespace

// Splits each step into a deterministic part down to sigma_down and noise of size sigma_up, with
// sigma_down^2 + sigma_up^2 = sigma_next^2. The deterministic part estimates at sigma, moves to
// the midpoint in log sigma, estimates again there, and then takes the whole step from the
// original x with the second estimate. For sigma 10, sigma_next 5 and eta 1, sigma_up is
// sqrt(18.75) = 4.33 and sigma_down is 2.5.
vx::Tensor<float> sample_dpmpp_2s_ancestral(const SampleModelFunction& model, vx::Tensor<float> x,
                                            const std::vector<float>& sigmas, NoiseSampler& noise_sampler,
                                            float eta) {
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // The first of a step's two calls passes the step number negated, the second passes it
        // positive.
        vx::Tensor<float> den  = denoise(model, x, sigma, -(i + 1));
        if (den.empty()) {
            return {};
        }
        float sigma_up   = 0.0f;
        float sigma_down = sigma_next;
        bool second      = true;
        if (eta > 0.0f) {
            if (sigma * sigma > 0.0f) {
                const float next2 = sigma_next * sigma_next;
                // The max keeps the square root real when the sigmas rise instead of fall.
                const float ratio = std::max(0.0f, next2 * (sigma * sigma - next2) / (sigma * sigma));
                // An eta above 1 could ask for more noise than the level holds. From 10 to 5 with
                // eta 2 the value 8.66 is capped at 5, which leaves a rest of 0, so x becomes the
                // estimate plus noise of size 5.
                sigma_up = std::min(eta * std::sqrt(ratio), sigma_next);
            }
            const float rest = sigma_next * sigma_next - sigma_up * sigma_up;
            if (rest > 0.0f) {
                sigma_down = std::sqrt(rest);
            } else {
                second = false;
            }
        }
        // sigma_down 0 has no logarithm to step to, so that case goes straight to the estimate.
        if (second && sigma_down != 0.0f) {
            const float t       = std::log(sigma);
            const float h       = t - std::log(sigma_down);
            // Equals sqrt(sigma * sigma_down): from 10 to 2.5 the midpoint is 5, and x2 is 0.5 x +
            // 0.5 den.
            const float sigma_s = std::exp(t - 0.5f * h);
            const float a1      = sigma_s / sigma;
            const float b1      = std::exp(-0.5f * h) - 1.0f;
            const vx::Tensor<float> x2 = zip(x, den, [a1, b1](float v, float d) { return a1 * v - b1 * d; });
            const vx::Tensor<float> den2 = denoise(model, x2, sigma_s, i + 1);
            if (den2.empty()) {
                return {};
            }
            const float a2 = sigma_down / sigma;
            const float b2 = std::exp(-h) - 1.0f;
            // x still holds the latent at sigma here, since the midpoint went into x2; a2 and b2
            // cover the full distance to sigma_down.
            update_n([a2, b2](float v, float d) { return a2 * v - b2 * d; }, x, den2);
        } else {
            x = std::move(den);
        }
        // Drawn whenever the step does not end at 0, whatever eta, so the stream advances alike.
        if (sigma_next > 0.0f) {
            add_noise(x, noise_sampler, sigma, sigma_next, sigma_up);
        }
    }
    return x;
}

vx::Tensor<float> sample_dpmpp_2s_ancestral_flow(const SampleModelFunction& model, vx::Tensor<float> x,
                                                 const std::vector<float>& sigmas, NoiseSampler& noise_sampler,
                                                 float eta) {
    // Capping eta at 1 keeps sigma_down from falling below sigma_next^2 / sigma.
    const float eta_c = std::min(eta, 1.0f);
    const int n       = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // At sigma 1 the midpoint would sit at the same level: one call serves both stages.
        const bool at_one     = 1.0 - (double)sigma < 1e-6;
        vx::Tensor<float> den = denoise(model, x, sigma, at_one ? i + 1 : -(i + 1));
        if (den.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            x = std::move(den);
            continue;
        }
        // These defaults describe a step without noise and stay in force when eta is 0 or the
        // split below is not possible.
        float sigma_down  = sigma_next;
        float sigma_up    = 0.0f;
        float alpha_ratio = 1.0f;
        if (sigma_next > 0.0f && eta > 0.0f && sigma > 0.0f) {
            float d = sigma_next * (1.0f + (sigma_next / sigma - 1.0f) * eta_c);
            d       = std::max(std::min(d, sigma_next), 0.0f);
            // A d of 1 would make the division by 1 - d fail, so the defaults are kept.
            if (1.0f - d > 0.0f) {
                sigma_down    = d;
                // Rescales the signal share from 1 - d to 1 - sigma_next, and sigma_up then fills
                // the noise up to sigma_next. For sigma 0.8, sigma_next 0.4 and eta 1, d is 0.2,
                // alpha_ratio 0.75 and sigma_up about 0.371; 0.15^2 + 0.371^2 gives back 0.4^2.
                alpha_ratio   = (1.0f - sigma_next) / (1.0f - d);
                const float q = std::min(std::max(d / sigma_next * alpha_ratio, -1.0f), 1.0f);
                sigma_up      = sigma_next * std::sqrt(std::max(0.0f, 1.0f - q * q));
            }
        }
        vx::Tensor<float> den2;
        // at_one also holds for a sigma above 1, which keeps a negative 1 - sigma out of the
        // square root in the other branch.
        if (at_one) {
            den2 = std::move(den);
        } else {
            // The level whose log signal-to-noise ratio is the mean of sigma's and sigma_down's.
            const float sigma_s =
                1.0f / (std::sqrt(((1.0f - sigma) / sigma) * ((1.0f - sigma_down) / sigma_down)) + 1.0f);
            // For sigma 0.8 and sigma_down 0.2 the product under the root is 0.25 * 4 = 1, so
            // sigma_s is 0.5 and u is 0.625 x + 0.375 den.
            const float r_s = sigma_s / sigma;
            const float k_s = 1.0f - r_s;
            const vx::Tensor<float> u = zip(x, den, [r_s, k_s](float v, float d) { return r_s * v + k_s * d; });
            den2                      = denoise(model, u, sigma_s, i + 1);
            if (den2.empty()) {
                return {};
            }
        }
        const float r_d = sigma_down / sigma;
        const float k_d = 1.0f - r_d;
        update_n([r_d, k_d](float v, float d) { return r_d * v + k_d * d; }, x, den2);
        // With eta 0 nothing is drawn, unlike in the non-flow method, so here the noise stream
        // does not advance.
        if (eta > 0.0f && sigma_next > 0.0f) {
            const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
            update_n([alpha_ratio, sigma_up](float v, float e) { return alpha_ratio * v + sigma_up * e; }, x, noise);
        }
    }
    return x;
}

// Uses one model call per step and gains its second order by extrapolating from the previous
// estimate. The first step, a step to 0 and a step next to a zero-length one have no usable pair
// of step lengths and are taken first order.
vx::Tensor<float> sample_dpmpp_2m(const SampleModelFunction& model, vx::Tensor<float> x,
                                  const std::vector<float>& sigmas, bool symmetric) {
    vx::Tensor<float> previous;
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        if (sigma_next == sigma) {
            // No step: also keeps a repeated final 0 from dividing 0 by 0.
            previous = std::move(den);
            continue;
        }
        // To sigma 0: h is infinite, a = 0 and b = -1, so x becomes the estimate.
        const float h      = std::log(sigma) - std::log(sigma_next);
        const float a      = sigma_next / sigma;
        float b            = std::exp(-h) - 1.0f;
        // Taken from the sigma list rather than stored, so a repeated sigma shows up as 0 and the
        // condition below turns the correction off.
        const float h_last = i > 0 ? std::log(sigmas[i - 1]) - std::log(sigma) : 0.0f;
        if (i > 0 && sigma_next != 0.0f && h != 0.0f && h_last != 0.0f) {
            float c;
            if (symmetric) {
                // The symmetric form does not care which of the two steps is longer. With lengths
                // 1 and 2, c is 0.25 either way and b uses their mean, 1.5; the other form gives
                // 0.25 when the earlier step is the longer one and 1 when it is the shorter.
                const float h_min = std::min(h, h_last);
                const float h_max = std::max(h, h_last);
                c                 = 1.0f / (2.0f * (h_max / h_min));
                b                 = std::exp(-0.5f * (h_max + h_min)) - 1.0f;
            } else {
                c = 1.0f / (2.0f * (h_last / h));
            }
            // c1 * d - c * p is d + c * (d - p), the current estimate pushed on along its last
            // change.
            const float c1 = 1.0f + c;
            update_n([a, b, c, c1](float v, float d, float p) { return a * v - b * (c1 * d - c * p); }, x,
                                   den, previous);
        } else {
            update_n([a, b](float v, float d) { return a * v - b * d; }, x, den);
        }
        previous = std::move(den);
    }
    return x;
}

vx::Tensor<float> sample_dpmpp_2m_sde(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas, NoiseSampler& noise_sampler, float eta) {
    vx::Tensor<float> previous;
    bool has_previous = false;
    float h_last      = 0.0f;
    const int n       = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            // Copied, not moved, because den is still handed to previous below.
            x = den;
        } else {
            const float h     = std::log(sigma) - std::log(sigma_next);
            const float eta_h = eta * h;
            // The noise share eta_h shortens what is kept of x. From 10 to 5 with eta 1, keep is
            // 0.5 * 0.5 = 0.25, take is 0.75 and the noise scale is 5 * sqrt(0.75) = 4.33. With
            // eta 0 the update matches sample_dpmpp_2m without symmetric.
            const float keep  = sigma_next / sigma * std::exp(-eta_h);
            // expm1 keeps precision when the step is short and the exponent is close to 0.
            const float m     = std::expm1(-h - eta_h);
            const float take  = -m;
            if (has_previous && h != 0.0f && h_last != 0.0f) {
                const float r    = h_last / h;
                const float corr = -0.5f * m / r;
                update_n([keep, take, corr](float v, float d,
                                            float p) { return (keep * v + take * d) + corr * (d - p); },
                                         x, den, previous);
            } else {
                update_n([keep, take](float v, float d) { return keep * v + take * d; }, x, den);
            }
            if (eta > 0.0f) {
                add_noise(x, noise_sampler, sigma, sigma_next, sigma_next * std::sqrt(-std::expm1(-2.0f * eta_h)));
            }
            // A zero-length step stores 0 here, which makes the following step first order.
            h_last = h;
        }
        previous     = std::move(den);
        has_previous = true;
    }
    return x;
}
