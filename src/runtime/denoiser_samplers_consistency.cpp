// The consistency-model methods: "lcm" (jump to the estimate, re-noise to the
// next level, with optional clipping and a scale ramp for the noise) and
// "tcd" (a step to an intermediate level of the 1000-step scaled-linear
// schedule chosen by eta, then re-noised).
#include "core/cpu/no_contract.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::derivative;
using vx_sample_ops::zip;

// Walks the sigma list in pairs, with one model call per step and fresh noise mixed back in
// between steps. sample_lcm keeps only the denoised estimate and adds scaled noise for the next
// level, while sample_tcd also keeps part of the estimated noise and tops it up. Both draw from
// the caller's noise sampler in step order and return an empty tensor as soon as an evaluation
// comes back empty. A list with fewer than two sigmas returns x as it came.
vx::Tensor<float> sample_lcm(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             NoiseSampler& noise_sampler, bool is_flow, const KeyValueArgs& args) {
    float clip_std = 0.0f, scale_start = 1.0f, scale_end = 1.0f;
    bool end_set   = false;
    for (const auto& [key, value] : args) {
        if (key != "noise_clip_std" && key != "noise_scale_start" && key != "noise_scale_end") {
            continue;
        }
        float parsed = 0.0f;
        if (!parse_strict_float(value, parsed)) {
            LOG_WARN("ignoring invalid lcm extra sample arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (key == "noise_clip_std") {
            clip_std = parsed;
        } else if (key == "noise_scale_start") {
            scale_start = parsed;
        } else {
            scale_end = parsed;
            end_set   = true;
        }
    }
    // Settled after the loop so the order of the arguments does not matter: a start of 0.8 with no
    // valid end gives a constant 0.8.
    if (!end_set) {
        scale_end = scale_start;
    }
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = vx_sample_ops::denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        x = std::move(den);
        if (sigma_next <= 0.0f) {
            continue;
        }
        if (is_flow) {
            // In the flow form a level mixes (1 - sigma_next) of the estimate with sigma_next of
            // noise, so at 0.25 the estimate is first scaled by 0.75.
            const float keep = 1.0f - sigma_next;
            for (float& v : x.values()) {
                v = v * keep;
            }
        }
        vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
        if (clip_std > 0.0f && noise.numel() > 0) {
            double sum = 0.0;
            for (float v : noise.values()) {
                sum += v;
            }
            const double mean = sum / (double)noise.numel();
            double squares    = 0.0;
            for (float v : noise.values()) {
                squares += ((double)v - mean) * ((double)v - mean);
            }
            // The spread is measured around the mean, but the clamp is symmetric around 0:
            // clip_std 2 and a deviation of 1.1 limit the values to [-2.2, 2.2].
            const float limit = clip_std * (float)std::sqrt(squares / (double)noise.numel());
            for (float& v : noise.values()) {
                v = std::min(std::max(v, -limit), limit);
            }
        }
        // The ramp runs over step indices: with 5 sigmas t is 0, 1/3, 2/3, 1. Two sigmas make a
        // single step, where n - 2 would divide by 0, so t is 0.
        const float t     = n == 2 ? 0.0f : (float)i / (float)(n - 2);
        const float scale = (scale_start + (scale_end - scale_start) * t) * sigma_next;
        x                 = zip(x, noise, [scale](float a, float b) { return a + b * scale; });
    }
    return x;
}

vx::Tensor<float> sample_tcd(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             NoiseSampler& noise_sampler, float eta) {
    // The scaled-linear beta schedule of 1000 steps.
    std::vector<double> alphas_cumprod(1000), sigma_table(1000);
    double product = 1.0;
    for (int k = 0; k < 1000; ++k) {
        const float b    = std::fma((float)k / 999.0f, 0.08038975f, 0.029154759f);
        const double beta = (double)b * (double)b;
        product *= 1.0 - beta;
        alphas_cumprod[k] = product;
        // beta is above 0, so product falls and sigma_table rises with k; the lower_bound search
        // below depends on that order.
        sigma_table[k]    = std::sqrt((1.0 - product) / product);
    }
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        // The discrete level nearest sigma_next (ties to the lower index).
        const double target = (double)sigma_next;
        const auto found    = std::lower_bound(sigma_table.begin(), sigma_table.end(), target);
        // Stays at the last level when sigma_next lies above the whole table.
        int j               = 999;
        if (found != sigma_table.end()) {
            const int k = (int)(found - sigma_table.begin());
            j           = k == 0 ? 0
                        : (std::fabs(sigma_table[k] - target) < std::fabs(sigma_table[k - 1] - target) ? k : k - 1);
        }
        vx::Tensor<float> den = vx_sample_ops::denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        const vx::Tensor<float> eps = derivative(x, den, sigma);
        // An eta outside [0, 1] would index outside the table: the level is clamped into it.
        const int s            = std::min(std::max((int)std::floor((1.0f - eta) * (float)j), 0), 999);
        // With eta 0.5 and j 501, s is floor(250.5) = 250; with eta 0 it is j itself.
        const float alpha_s    = (float)alphas_cumprod[s];
        const float alpha_next = 1.0f / (sigma_next * sigma_next + 1.0f);
        const float c_den      = std::sqrt(alpha_s / alpha_next);
        const float c_eps      = std::sqrt((1.0f - alpha_s) / alpha_next);
        x = zip(den, eps, [c_den, c_eps](float a, float b) { return a * c_den + b * c_eps; });
        if (eta > 0.0f && sigma_next > 0.0f) {
            // Multiplying by keep cancels the division by sqrt(alpha_next) and leaves den +
            // sigma_s * eps, where sigma_s^2 = 1 / alpha_s - 1. c_noise then adds the missing
            // variance, which brings the total to sigma_next^2.
            const float keep = std::sqrt(alpha_next / alpha_s);
            // Zero or below when sigma_next's nearest level is the first one: no noise then.
            const float radicand = 1.0f / alpha_next - 1.0f / alpha_s;
            const float c_noise  = std::sqrt(std::max(radicand, 0.0f));
            const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
            x = zip(x, noise, [keep, c_noise](float a, float b) { return a * keep + b * c_noise; });
        }
    }
    return x;
}
