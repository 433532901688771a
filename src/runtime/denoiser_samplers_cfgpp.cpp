// Euler-type methods that change the step's direction: "euler_cfg_pp" and
// "euler_a_cfg_pp" (jump to the guided estimate, re-noise along the
// unconditional direction) and "euler_ge" (the derivative extrapolated from
// the previous step's).
#include "core/cpu/no_contract.h"

#include <utility>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "runtime/denoiser_samplers.h"
#include "runtime/denoiser_samplers_ops.h"

using vx_sample_ops::ancestral_split;
using vx_sample_ops::AncestralSplit;
using vx_sample_ops::derivative;
using vx_sample_ops::zip;

namespace {

// The guided and unconditional estimates of one evaluation; both empty when
// either is missing or does not match the latent.
bool denoise_both(const SampleModelFunction& model, const vx::Tensor<float>& x, float sigma, int step,
                  vx::Tensor<float>& den, vx::Tensor<float>& den_u) {
    vx::guidance::GuiderOutput out = model(x, sigma, step);
    // A missing estimate ends the run without a message here, whereas a wrong element count is
    // logged. The unconditional one is required because the step direction is built from it.
    if (out.guided.empty() || out.uncond.empty()) {
        return false;
    }
    if (out.guided.numel() != x.numel() || out.uncond.numel() != x.numel()) {
        LOG_ERROR("denoised estimates have %lld and %lld elements, the latent %lld", (long long)out.guided.numel(),
                  (long long)out.uncond.numel(), (long long)x.numel());
        return false;
    }
    // Moved out only after both checks, so a failure leaves the caller's tensors untouched.
    den   = std::move(out.guided);
    den_u = std::move(out.uncond);
    return true;
}

} // namespace

vx::Tensor<float> sample_euler_cfg_pp(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas, NoiseSampler* noise_sampler, float eta) {
    const int n = static_cast<int>(sigmas.size());
    // Each pair of neighbouring sigmas is one step with one evaluation, so a list with a single
    // sigma returns x unchanged.
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den, den_u;
        if (!denoise_both(model, x, sigma, i + 1, den, den_u)) {
            return {};
        }
        // Taken before x is overwritten below, since it needs the latent that was evaluated at
        // sigma.
        const vx::Tensor<float> d_u = derivative(x, den_u, sigma);
        // These values describe a step without added noise: go all the way to sigma_next and add
        // nothing back. They stand unless there is a sampler and a positive eta.
        float sigma_down            = sigma_next;
        float sigma_up              = 0.0f;
        if (noise_sampler != nullptr && eta > 0.0f) {
            // The flow flag is fixed at false, and the split's alpha_ratio is not used by this
            // method.
            const AncestralSplit split = ancestral_split(sigma, sigma_next, false, eta);
            sigma_down                 = split.sigma_down;
            sigma_up                   = split.sigma_up;
        }
        // The step starts from the guided estimate, not from x. With den 1, d_u 2 and sigma_down
        // 0.5 the result is 2; with sigma_down 0 it is the guided estimate itself.
        x = zip(den, d_u, [sigma_down](float a, float b) { return a + b * sigma_down; });
        if (noise_sampler != nullptr && sigma_next > 0.0f) {
            // Drawn on every such step, whatever eta, so the stream advances alike.
            const vx::Tensor<float> noise = (*noise_sampler)(sigma, sigma_next);
            x = zip(x, noise, [sigma_up](float a, float b) { return a + b * sigma_up; });
        }
    }
    return x;
}

vx::Tensor<float> sample_euler_ge(const SampleModelFunction& model, vx::Tensor<float> x,
                                  const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                  float eta, const KeyValueArgs& args) {
    float gamma = 2.0f;
    for (const auto& [key, value] : args) {
        if (key != "gamma") {
            continue;
        }
        float parsed = 0.0f;
        // The last value that parses wins; an invalid one leaves the gamma set so far, 2 if there
        // was none.
        if (parse_strict_float(value, parsed)) {
            LOG_VERBOSE("setting euler_ge gamma to %.2f", parsed);
            gamma = parsed;
        } else {
            LOG_WARN("ignoring invalid euler_ge extra sample arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    // Stays empty until a step has finished, which marks the first step as having no earlier
    // derivative to extrapolate from.
    vx::Tensor<float> d_prev;
    const int n = static_cast<int>(sigmas.size());
    for (int i = 0; i < n - 1; ++i) {
        const float sigma      = sigmas[i];
        const float sigma_next = sigmas[i + 1];
        vx::Tensor<float> den  = vx_sample_ops::denoise(model, x, sigma, i + 1);
        if (den.empty()) {
            return {};
        }
        // A step to zero ends on the estimate itself, without noise. In a list that never rises, a
        // sigma of 0 can only be followed by 0, so this branch also keeps derivative from being
        // called at sigma 0.
        if (sigma_next == 0.0f) {
            x = std::move(den);
            continue;
        }
        const AncestralSplit split = ancestral_split(sigma, sigma_next, is_flow, eta);
        vx::Tensor<float> d        = derivative(x, den, sigma);
        const float dt             = split.sigma_down - sigma;
        // The first step is plain Euler; later ones use the mixed derivative.
        if (d_prev.empty()) {
            x = zip(x, d, [dt](float a, float b) { return a + b * dt; });
        } else {
            const vx::Tensor<float> mixed =
                zip(d, d_prev, [gamma](float a, float b) { return gamma * a + (1.0f - gamma) * b; });
            x = zip(x, mixed, [dt](float a, float b) { return a + b * dt; });
        }
        if (split.sigma_up > 0.0f) {
            // For flow models the latent is rescaled before the noise goes in; doing it afterwards
            // would shrink the noise as well.
            if (is_flow) {
                const float alpha = split.alpha_ratio;
                for (float& v : x.values()) {
                    v = v * alpha;
                }
            }
            // Drawn only when the split asks for noise, so unlike in sample_euler_cfg_pp the
            // number of draws depends on the split.
            const vx::Tensor<float> noise = noise_sampler(sigma, sigma_next);
            const float up                = split.sigma_up;
            x = zip(x, noise, [up](float a, float b) { return a + b * up; });
        }
        // Keeps this step's own derivative, not the mixed one, so extrapolations do not build on
        // each other. The move comes after the last use of d.
        d_prev = std::move(d);
    }
    return x;
}
