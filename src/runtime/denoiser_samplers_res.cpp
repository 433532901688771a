// Exponential-integrator methods in log-sigma: "res_multistep" (second order
// from the previous step's estimate), "res_2s" (a second evaluation at the
// log-midpoint) and "er_sde" (up to third order in a transformed noise
// coordinate, with a fixed noise scaler and optional noise).
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::ancestral_split;
using vx_sample_ops::AncestralSplit;
using vx_sample_ops::denoise;
using vx_sample_ops::derivative;
using vx_sample_ops::update_n;
using vx_sample_ops::zip;

namespace {

// phi1(-h) and phi2(-h), by their series for tiny h.
float phi1(float h) {
    // The closed form is 0/0 at h = 0 and loses its digits close to it, so tiny steps use three
    // series terms. For h = ln 2 it gives 0.5 / 0.693 = 0.721.
    if (std::fabs(h) < 1e-6f) {
        return 1.0f - h / 2.0f + h * h / 6.0f;
    }
    return (std::exp(-h) - 1.0f) / (-h);
}

float phi2(float h) {
    // Equals (1 - phi1(h)) / h, which tends to 0.5. For h = ln 2 it is 0.279 / 0.693 = 0.402.
    if (std::fabs(h) < 1e-6f) {
        return 0.5f - h / 6.0f + h * h / 24.0f;
    }
    return (1.0f + (std::exp(-h) - 1.0f) / h) / h;
}

// The ancestral noise at the end of a step.
void add_ancestral_noise(vx::Tensor<float>& x, NoiseSampler& noise_sampler, float sigma, float sigma_next,
                         const AncestralSplit& split, bool is_flow) {
    // Returning before the noise sampler is called means a step to 0, or one with no upward part,
    // draws nothing.
    if (!(sigma_next > 0.0f && split.sigma_up > 0.0f)) {
        return;
    }
    const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
    const float up                = split.sigma_up;
    if (is_flow) {
        const float alpha = split.alpha_ratio;
        update_n([alpha, up](float v, float e) { return v * alpha + e * up; }, x, noise);
    } else {
        update_n([up](float v, float e) { return v + e * up; }, x, noise);
    }
}

} // namespace

vx::Tensor<float> sample_res_multistep(const SampleModelFunction& model, vx::Tensor<float> x,
                                       const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                       float eta) {
    vx::Tensor<float> old_den;
    float old_sigma_down = 0.0f;
    const int n          = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = denoise(model, x, sigma, i + 1);
        // An empty estimate signals failure: the run is given up with an empty tensor, not a
        // half-sampled x.
        if (den.empty()) {
            return {};
        }
        if (sigma == 0.0f && sigma_next == 0.0f) {
            continue; // a repeated final 0: no step, and no derivative at no noise
        }
        const AncestralSplit split = ancestral_split(sigma, sigma_next, is_flow, eta);
        // Second order needs a previous estimate and two step lengths that are
        // not zero: a repeated level is taken first order.
        bool second = !old_den.empty() && split.sigma_down != 0.0f;
        float h = 0.0f, c2 = 0.0f;
        if (second) {
            // h is the step length in log-sigma; c2 is the previous step's log change as a
            // fraction of h, negative while sigmas fall. For 4 to 2 and then 2 to 1, h = 0.693 and
            // c2 = -1. A non-empty old_den implies i >= 1, so sigmas[i - 1] exists.
            h      = std::log(sigma) - std::log(split.sigma_down);
            c2     = h != 0.0f ? (std::log(old_sigma_down) - std::log(sigmas[i - 1])) / h : 0.0f;
            second = h != 0.0f && c2 != 0.0f && std::isfinite(c2);
        }
        if (second) {
            // b1 + b2 = phi1(h), so the weights of x, den and old_den sum to 1. In the example
            // above b2 = -0.402 and b1 = 1.123, giving 0.5 x + 0.779 den - 0.279 old_den: the
            // estimate is extrapolated along its last change.
            float b2       = phi2(h) / c2;
            float b1       = phi1(h) - b2;
            b2             = std::isfinite(b2) ? b2 : 0.0f;
            b1             = std::isfinite(b1) ? b1 : 0.0f;
            const float e  = std::exp(-h);
            update_n([e, h, b1, b2](float v, float d, float o) { return e * v + h * (b1 * d + b2 * o); }, x, den,
                      old_den);
        } else {
            // An Euler step; with sigma_down 0, dt is -sigma and x lands on den.
            const float dt = split.sigma_down - sigma;
            update_n([sigma, dt](float v, float d) { return v + ((v - d) / sigma) * dt; }, x, den);
        }
        add_ancestral_noise(x, noise_sampler, sigma, sigma_next, split, is_flow);
        // den may be moved only now, after the update has read it. sigma_down is kept rather than
        // sigma_next because c2 measures the deterministic part of the step.
        old_den        = std::move(den);
        old_sigma_down = split.sigma_down;
    }
    return x;
}

vx::Tensor<float> sample_res_2s(const SampleModelFunction& model, vx::Tensor<float> x,
                                const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                float eta) {
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // The step number is negated here and positive at the midpoint, which keeps the two
        // evaluations of a step distinguishable.
        vx::Tensor<float> den1 = denoise(model, x, sigma, -(i + 1));
        if (den1.empty()) {
            return {};
        }
        const AncestralSplit split = ancestral_split(sigma, sigma_next, is_flow, eta);
        if (split.sigma_down == 0.0f || sigma == 0.0f) {
            x = std::move(den1);
        } else {
            const float h    = std::log(sigma) - std::log(split.sigma_down);
            const float half = h / 2.0f;
            // Half of phi1(h / 2), which makes ha = 1 - exp(-h / 2). From 4 to 1, h = 1.386,
            // sigma_mid = 2 and ha = 0.5, so x2 lies halfway between x and den1.
            const float a =
                0.5f * (std::fabs(half) < 1e-6f ? 1.0f - h / 4.0f + h * h / 24.0f : (std::exp(-half) - 1.0f) / (-half));
            const float sigma_mid = std::exp(std::log(sigma) - h / 2.0f);
            const float ha        = h * a;
            const vx::Tensor<float> x2 = zip(x, den1, [ha](float v, float d) { return v + ha * (d - v); });
            const vx::Tensor<float> den2 = denoise(model, x2, sigma_mid, i + 1);
            if (den2.empty()) {
                return {};
            }
            // h * (b1 + b2) = 1 - exp(-h), the total pull away from x. From 4 to 1, h * b1 =
            // -0.168 and h * b2 = 0.918, so x keeps a weight of 0.25 and the midpoint estimate
            // dominates.
            const float b2 = 2.0f * phi2(h);
            const float b1 = phi1(h) - b2;
            update_n([h, b1, b2](float v, float d1, float d2) { return v + h * (b1 * (d1 - v) + b2 * (d2 - v)); }, x,
                      den1, den2);
        }
        add_ancestral_noise(x, noise_sampler, sigma, sigma_next, split, is_flow);
    }
    return x;
}

namespace {

// The noise scaler of the ER-SDE solver, of max(v, 0).
float er_noise_scaler(float v) {
    v = std::max(v, 0.0f);
    return v * (std::exp(std::pow(v, 0.3f)) + 10.0f);
}

constexpr int kErPoints = 200;

} // namespace

vx::Tensor<float> sample_er_sde(const SampleModelFunction& model, vx::Tensor<float> x,
                                const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                float eta) {
    const float lo = 1e-6f, hi = 0.9999f;
    std::vector<float> work = sigmas;
    const int n             = static_cast<int>(work.size());
    if (is_flow && n >= 2) {
        // Changes the copy that the model is also given. The last entry is left out, and a level
        // of exactly 1 stays, clamped only for its lambda and alpha.
        for (int k = 0; k < n - 1; ++k) {
            if (work[k] > 1.0f) {
                work[k] = hi;
            }
        }
    }
    std::vector<float> er_lambdas(work.size());
    for (size_t k = 0; k < work.size(); ++k) {
        // For flow models lambda is s / (1 - s), so 0.75 gives 3 and 0.5 gives 1; the clamps keep
        // it finite and above 0. Otherwise it is sigma itself.
        if (is_flow) {
            const float s = std::min(std::max(work[k], lo), hi);
            er_lambdas[k] = s / std::max(1.0f - s, lo);
        } else {
            er_lambdas[k] = std::max(work[k], lo);
        }
    }
    vx::Tensor<float> old_den, old_d;
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = work[i];
        const float sigma_next = work[i + 1];
        vx::Tensor<float> den  = denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        if (sigma_next == 0.0f) {
            x       = den;
            old_den = std::move(den);
            continue;
        }
        float alpha = 1.0f, alpha_next = 1.0f;
        if (is_flow) {
            alpha      = 1.0f - std::min(std::max(sigma, lo), hi);
            alpha_next = 1.0f - std::min(std::max(sigma_next, lo), hi);
        }
        const float r_alpha = alpha > 0.0f ? alpha_next / alpha : 0.0f;
        const float ls      = er_lambdas[i];
        const float lt      = er_lambdas[i + 1];
        const float ns_s    = er_noise_scaler(ls);
        const float ns_t    = er_noise_scaler(lt);
        const float r       = ns_s > 0.0f ? ns_t / ns_s : 0.0f;
        // For flow levels 0.75 to 0.5, r = 0.302 and r_alpha = 2, so keep = 0.605 and take =
        // 0.349.
        const float keep    = r * r_alpha;
        const float take    = (1.0f - r) * alpha_next;
        update_n([keep, take](float v, float d) { return keep * v + take * d; }, x, den);
        vx::Tensor<float> d;
        if (i >= 1 && std::fabs(ls - er_lambdas[i - 1]) > 1e-12f) {
            const float delta = lt - ls;
            // Falling lambdas make step positive, so p climbs from lt and stops one step short of
            // ls. From 3 to 1, step = 0.01 and p runs from 1 to 2.99. s1 and s2 are the rectangle
            // sums behind c1 and c2.
            const float step  = delta / (float)(-kErPoints);
            float s1 = 0.0f, s2 = 0.0f;
            for (int k = 0; k < kErPoints; ++k) {
                const float p = lt + (float)k * step;
                const float v = er_noise_scaler(p);
                if (v <= 0.0f) {
                    continue;
                }
                s1 = s1 + 1.0f / v;
                s2 = s2 + (p - ls) / v;
            }
            const float dl = ls - er_lambdas[i - 1];
            d              = zip(den, old_den, [dl](float a, float b) { return (a - b) / dl; });
            const float c1 = alpha_next * (delta + step * s1 * ns_t);
            update_n([c1](float v, float a) { return v + c1 * a; }, x, d);
            // The third-order term compares this slope with the last one kept, over half the
            // lambda span of the two preceding steps.
            if (i >= 2 && !old_d.empty()) {
                const float half = (ls - er_lambdas[i - 2]) / 2.0f;
                if (std::fabs(half) > 1e-12f) {
                    const float c2 = alpha_next * (delta * delta / 2.0f + step * s2 * ns_t);
                    update_n([half, c2](float v, float a, float o) { return v + c2 * ((a - o) / half); },
                                           x, d, old_d);
                }
            }
        }
        if (!d.empty()) {
            old_d = std::move(d);
        }
        // The variance that the shrunken old noise leaves to fill: for lambda 3 to 1, 1 - (3 *
        // 0.302)^2 = 0.18. eta merely switches this noise on; its size has no effect here.
        const float v = lt * lt - ls * ls * r * r;
        if (eta > 0.0f && v > 0.0f) {
            const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
            const float scale             = std::sqrt(v) * alpha_next;
            update_n([scale](float a, float e) { return a + e * scale; }, x, noise);
        }
        old_den = std::move(den);
    }
    return x;
}
