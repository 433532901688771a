/*
 * Supplies the noise-level arithmetic behind sampling: two builders of cumulative alpha tables,
 * and denoisers that turn a sigma into a timestep, scalings and a noised latent. The table-based
 * denoiser must be filled through set_alphas_cumprod before its sigmas mean anything, since both
 * arrays start at zero and every lookup interpolates in them. The EDM variant replaces the lookups
 * with closed formulas and keeps the v scalings it inherits. The flow denoiser holds just a shift
 * and computes each sigma on demand. Both families form their starting latent through mix and
 * differ in how much of the clean latent they keep.
 */
#include "runtime/denoiser.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

// ---- discrete tables ----------------------------------------------------------------

void calculate_alphas_cumprod(float* alphas_cumprod, float linear_start, float linear_end, int count) {
    // The ramp runs over square roots and each root is squared again below, so the first beta is
    // linear_start itself: with the defaults, entry 0 is 1 - 0.00085 = 0.99915.
    const float start = std::sqrt(linear_start);
    const float range = std::sqrt(linear_end) - start;
    float product     = 1.0f;
    for (int i = 0; i < count; ++i) {
        // A single entry would divide 0 by 0, so a count of 1 stays at the start of the ramp.
        const float root = start + range * (count > 1 ? (float)i / (float)(count - 1) : 0.0f);
        product *= 1.0f - root * root;
        alphas_cumprod[i] = product;
    }
}

void calculate_alphas_cumprod_linear_beta(float* alphas_cumprod, float linear_start, float linear_end, int count) {
    float product = 1.0f;
    for (int i = 0; i < count; ++i) {
        const float beta =
            linear_start + (linear_end - linear_start) * (count > 1 ? (float)i / (float)(count - 1) : 0.0f);
        product *= 1.0f - beta;
        alphas_cumprod[i] = product;
    }
}

namespace {

// latent * keep + noise * add, in the latent's shape.
vx::Tensor<float> mix(const vx::Tensor<float>& latent, float keep, const vx::Tensor<float>& noise, float add) {
    GGML_ASSERT(noise.numel() == latent.numel());
    // Scaling happens on a copy, so the caller's noise stays as it was. Only the element counts
    // must agree; the copy takes the latent's shape before the addition.
    vx::Tensor<float> scaled_noise = noise;
    scaled_noise.reshape_(latent.shape());
    scaled_noise *= add;
    vx::Tensor<float> out = latent;
    if (keep != 1.0f) {
        out *= keep;
    }
    out += scaled_noise;
    return out;
}

} // namespace

float shift_flow_time(float shift, float u) { return shift * u / (1.0f + (shift - 1.0f) * u); }

// ---- CompVis ---------------------------------------------------------------------------

void CompVisDenoiser::set_alphas_cumprod(const float* alphas_cumprod) {
    for (int i = 0; i < TIMESTEPS; ++i) {
        // Each product must lie strictly between 0 and 1 for a finite sigma and logarithm: 0.5
        // gives sigma 1, 0.2 gives sigma 2.
        sigmas[i]     = std::sqrt((1.0f - alphas_cumprod[i]) / alphas_cumprod[i]);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

float CompVisDenoiser::sigma_min() { return sigmas[0]; }
float CompVisDenoiser::sigma_max() { return sigmas[TIMESTEPS - 1]; }

float CompVisDenoiser::sigma_to_t(float sigma) {
    const float log_sigma = std::log(sigma);
    int above             = 0;
    // The table ascends, so the count of entries not above sigma, less one, is the index of the
    // last such entry.
    for (int i = 0; i < TIMESTEPS; ++i) {
        if (log_sigma - log_sigmas[i] >= 0) {
            ++above;
        }
    }
    // Stopping at TIMESTEPS - 2 keeps high inside the table. The top sigma counts 1000 entries,
    // gets low 998 and weight 1, and so still returns 999; a sigma below the table has its weight
    // held at 0 and returns 0.
    const int low  = std::min(std::max(above, 1) - 1, TIMESTEPS - 2);
    const int high = low + 1;
    float w        = (log_sigmas[low] - log_sigma) / (log_sigmas[low] - log_sigmas[high]);
    w              = std::min(std::max(w, 0.0f), 1.0f);
    return (1.0f - w) * (float)low + w * (float)high;
}

float CompVisDenoiser::t_to_sigma(float t) {
    // Callers stay inside the table; anything else is held at its ends.
    t             = t > 0.0f ? std::min(t, (float)(TIMESTEPS - 1)) : 0.0f;
    // A whole t makes low and hi the same entry with weight 0. For t = 2.25 the logs of entries 2
    // and 3 are mixed 0.75 to 0.25, which is a geometric mean of the sigmas.
    const int low = (int)std::floor(t);
    const int hi  = (int)std::ceil(t);
    const float w = t - (float)low;
    return std::exp((1.0f - w) * log_sigmas[low] + w * log_sigmas[hi]);
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    const float c_in = 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data);
    // With these factors the estimate is x - sigma * F, where F is the network's output on the
    // scaled latent.
    return {1.0f, -sigma, c_in};
}

vx::Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                 const vx::Tensor<float>& latent) {
    // The latent keeps its full weight and the noise is added on top, so there is no factor for
    // inverse_noise_scaling to undo.
    return mix(latent, 1.0f, noise, sigma);
}

vx::Tensor<float> CompVisDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

// Turns a share of noise into a noise-to-signal ratio: 0.5 gives 1 and 0.75 gives 3. The level
// must stay below 1, where the divisor reaches zero.
float CompVisDenoiser::noise_level_to_sigma(float noise_level) { return noise_level / (1.0f - noise_level); }

std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    const float d2     = sigma_data * sigma_data;
    // At sigma 0 the skip is 1 and c_out 0, so the latent passes through unchanged; at sigma 1
    // with sigma_data 1 the skip is 0.5.
    const float c_skip = d2 / (sigma * sigma + d2);
    const float c_out  = -sigma * sigma_data / std::sqrt(sigma * sigma + d2);
    const float c_in   = 1.0f / std::sqrt(sigma * sigma + d2);
    return {c_skip, c_out, c_in};
}

EDMVDenoiser::EDMVDenoiser(float min_sigma, float max_sigma) : min_sigma(min_sigma), max_sigma(max_sigma) {}

float EDMVDenoiser::sigma_min() { return min_sigma; }
float EDMVDenoiser::sigma_max() { return max_sigma; }
float EDMVDenoiser::sigma_to_t(float sigma) { return 0.25f * std::log(sigma); }
float EDMVDenoiser::t_to_sigma(float t) { return std::exp(4.0f * t / 1000.0f); }

// ---- flow ------------------------------------------------------------------------------

DiscreteFlowDenoiser::DiscreteFlowDenoiser(float shift) : shift(shift) {}

float DiscreteFlowDenoiser::sigma_min() { return t_to_sigma(0.0f); }
float DiscreteFlowDenoiser::sigma_max() { return t_to_sigma((float)(TIMESTEPS - 1)); }
// Neither the shift nor the one-step offset of t_to_sigma is undone: the network is told the
// shifted level.
float DiscreteFlowDenoiser::sigma_to_t(float sigma) { return sigma * 1000.0f; }

float DiscreteFlowDenoiser::t_to_sigma(float t) {
    // The offset keeps t = 0 above zero: u is 0.001, which shift 3 raises to about 0.003. The last
    // t, 999, gives u = 1, which the shift leaves at 1.
    const float u = (t + 1.0f) / 1000.0f;
    return shift == 1.0f ? u : shift_flow_time(shift, u);
}

std::vector<float> DiscreteFlowDenoiser::get_scalings(float sigma) { return {1.0f, -sigma, 1.0f}; }

vx::Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                      const vx::Tensor<float>& latent) {
    return mix(latent, 1.0f - sigma, noise, sigma);
}

vx::Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    vx::Tensor<float> out = latent;
    // Undoes the 1 - sigma weight that noise_scaling gave the latent: at sigma 0.2 the factor is
    // 1.25. Sigma must be below 1.
    out *= 1.0f / (1.0f - sigma);
    return out;
}

float DiscreteFlowDenoiser::noise_level_to_sigma(float noise_level) { return noise_level; }
