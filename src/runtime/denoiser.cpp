#include "runtime/denoiser.h"

#include <algorithm>
#include <cmath>

#include "core/tensor/tensor_ops.h"
#include "ggml.h"

// ---- discrete tables ----------------------------------------------------------------

void calculate_alphas_cumprod(float* alphas_cumprod, float linear_start, float linear_end, int count) {
    const float start = std::sqrt(linear_start);
    const float range = std::sqrt(linear_end) - start;
    float product     = 1.0f;
    for (int i = 0; i < count; ++i) {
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

// Shifted flow time: shift * u / (1 + (shift - 1) * u).
float shift_time(float shift, float u) { return shift * u / (1.0f + (shift - 1.0f) * u); }

} // namespace

// ---- CompVis ---------------------------------------------------------------------------

void CompVisDenoiser::set_alphas_cumprod(const float* alphas_cumprod) {
    for (int i = 0; i < TIMESTEPS; ++i) {
        sigmas[i]     = std::sqrt((1.0f - alphas_cumprod[i]) / alphas_cumprod[i]);
        log_sigmas[i] = std::log(sigmas[i]);
    }
}

float CompVisDenoiser::sigma_min() { return sigmas[0]; }
float CompVisDenoiser::sigma_max() { return sigmas[TIMESTEPS - 1]; }

float CompVisDenoiser::sigma_to_t(float sigma) {
    const float log_sigma = std::log(sigma);
    int above             = 0;
    for (int i = 0; i < TIMESTEPS; ++i) {
        if (log_sigma - log_sigmas[i] >= 0) {
            ++above;
        }
    }
    const int low  = std::min(std::max(above, 1) - 1, TIMESTEPS - 2);
    const int high = low + 1;
    float w        = (log_sigmas[low] - log_sigma) / (log_sigmas[low] - log_sigmas[high]);
    w              = std::min(std::max(w, 0.0f), 1.0f);
    return (1.0f - w) * (float)low + w * (float)high;
}

float CompVisDenoiser::t_to_sigma(float t) {
    // Callers stay inside the table; anything else is held at its ends.
    t             = t > 0.0f ? std::min(t, (float)(TIMESTEPS - 1)) : 0.0f;
    const int low = (int)std::floor(t);
    const int hi  = (int)std::ceil(t);
    const float w = t - (float)low;
    return std::exp((1.0f - w) * log_sigmas[low] + w * log_sigmas[hi]);
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    const float c_in = 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data);
    return {1.0f, -sigma, c_in};
}

vx::Tensor<float> CompVisDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                 const vx::Tensor<float>& latent) {
    return mix(latent, 1.0f, noise, sigma);
}

vx::Tensor<float> CompVisDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

float CompVisDenoiser::noise_level_to_sigma(float noise_level) { return noise_level / (1.0f - noise_level); }

std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    const float d2     = sigma_data * sigma_data;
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
float DiscreteFlowDenoiser::sigma_to_t(float sigma) { return sigma * 1000.0f; }

float DiscreteFlowDenoiser::t_to_sigma(float t) {
    const float u = (t + 1.0f) / 1000.0f;
    return shift == 1.0f ? u : shift_time(shift, u);
}

std::vector<float> DiscreteFlowDenoiser::get_scalings(float sigma) { return {1.0f, -sigma, 1.0f}; }

vx::Tensor<float> DiscreteFlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                      const vx::Tensor<float>& latent) {
    return mix(latent, 1.0f - sigma, noise, sigma);
}

vx::Tensor<float> DiscreteFlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    vx::Tensor<float> out = latent;
    out *= 1.0f / (1.0f - sigma);
    return out;
}

float DiscreteFlowDenoiser::noise_level_to_sigma(float noise_level) { return noise_level; }

FluxFlowDenoiser::FluxFlowDenoiser(float shift) : DiscreteFlowDenoiser(shift) {}

float FluxFlowDenoiser::sigma_to_t(float sigma) { return sigma; }

float FluxFlowDenoiser::t_to_sigma(float t) {
    const float u = (t + 1.0f) / 1000.0f;
    const float e = std::exp(shift);
    return e / (e + (1.0f / u - 1.0f));
}

Flux3FlowDenoiser::Flux3FlowDenoiser(float shift) : FluxFlowDenoiser(shift) {}

float Flux3FlowDenoiser::t_to_sigma(float t) { return shift_time(shift, (t + 1.0f) / 1000.0f); }

SefiFlowDenoiser::SefiFlowDenoiser(float shift, float delta_t, float alpha)
    : FluxFlowDenoiser(shift), delta_t(delta_t), alpha(alpha) {}

MiniMaxH3ImageDenoiser::MiniMaxH3ImageDenoiser(float shift) : DiscreteFlowDenoiser(shift) {
    std::copy(std::begin(MiniMaxH3::pdd_sigmas), std::end(MiniMaxH3::pdd_sigmas), pdd_sigmas);
}

float MiniMaxH3ImageDenoiser::sigma_min() { return 0.0f; }
float MiniMaxH3ImageDenoiser::sigma_max() { return 1.0f; }

float MiniMaxH3ImageDenoiser::t_to_sigma(float t) {
    float x       = t / (float)(TIMESTEPS - 1);
    x             = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
    const float p = (1.0f - x) * 6.0f;
    const int k   = std::min((int)std::floor(p), 5);
    return pdd_sigmas[k] + (p - (float)k) * (pdd_sigmas[k + 1] - pdd_sigmas[k]);
}

H3AVFlowDenoiser::H3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift)
    : DiscreteFlowDenoiser(shift), video_channels(video_channels), audio_shift(audio_shift) {
    GGML_ASSERT(shift > 0.f && audio_shift > 0.f && video_channels > 0);
}

vx::Tensor<float> H3AVFlowDenoiser::scale_audio(const vx::Tensor<float>& x, float factor) const {
    if (factor == 1.0f || x.dim() < 4 || x.shape()[3] <= video_channels) {
        return {};
    }
    const int64_t channels  = x.shape()[3];
    vx::Tensor<float> video = vx::ops::slice(x, 3, 0, video_channels);
    vx::Tensor<float> audio = vx::ops::slice(x, 3, video_channels, channels);
    audio *= factor;
    return vx::ops::concat(video, audio, 3);
}

vx::Tensor<float> H3AVFlowDenoiser::process_latent_in(const vx::Tensor<float>& latent) {
    return scale_audio(latent, shift / audio_shift);
}

vx::Tensor<float> H3AVFlowDenoiser::process_latent_out(vx::Tensor<float> latent) {
    vx::Tensor<float> out = scale_audio(latent, audio_shift / shift);
    return out.numel() == 0 ? std::move(latent) : std::move(out);
}

MingImageFlowDenoiser::MingImageFlowDenoiser(float shift, float default_shift)
    : DiscreteFlowDenoiser(shift), default_shift(default_shift) {}

float MingImageFlowDenoiser::sigma_min() { return 0.0f; }
float MingImageFlowDenoiser::sigma_max() { return 1.0f; }

float MingImageFlowDenoiser::t_to_sigma(float t) {
    const float s = std::isfinite(shift) ? shift : default_shift;
    const float u = (t + 1.0f) / 1000.0f;
    return s == 1.0f ? u : shift_time(s, u);
}

SenseNovaU1FlowDenoiser::SenseNovaU1FlowDenoiser(float shift) : DiscreteFlowDenoiser(shift) {}

float SenseNovaU1FlowDenoiser::sigma_min() { return 0.0f; }
float SenseNovaU1FlowDenoiser::sigma_max() { return 1.0f; }
float SenseNovaU1FlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }
float SenseNovaU1FlowDenoiser::t_to_sigma(float t) { return shift_time(shift, 1.0f - t); }
std::vector<float> SenseNovaU1FlowDenoiser::get_scalings(float sigma) { return {1.0f, sigma, 1.0f}; }

vx::Tensor<float> SenseNovaU1FlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                         const vx::Tensor<float>& latent) {
    GGML_ASSERT(noise.dim() >= 2);
    const int64_t width   = noise.shape()[0];
    const int64_t height  = noise.shape()[1];
    const float k         = std::min(std::sqrt(((float)width / 32.0f) * ((float)height / 32.0f) / 64.0f), 16.0f);
    vx::Tensor<float> out = noise;
    out *= k;
    return out;
}

vx::Tensor<float> SenseNovaU1FlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

float SenseNovaU1FlowDenoiser::noise_level_to_sigma(float noise_level) { return 1.0f; }

float MiniT2IFlowDenoiser::sigma_min() { return 0.0f; }
float MiniT2IFlowDenoiser::sigma_max() { return 1.0f; }
float MiniT2IFlowDenoiser::sigma_to_t(float sigma) { return 1.0f - sigma; }
float MiniT2IFlowDenoiser::t_to_sigma(float t) { return 1.0f - t; }
std::vector<float> MiniT2IFlowDenoiser::get_scalings(float sigma) { return {0.0f, 1.0f, 1.0f}; }

vx::Tensor<float> MiniT2IFlowDenoiser::noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                                     const vx::Tensor<float>& latent) {
    vx::Tensor<float> out = noise;
    out *= 2.0f;
    return out;
}

vx::Tensor<float> MiniT2IFlowDenoiser::inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) {
    return latent;
}

float MiniT2IFlowDenoiser::noise_level_to_sigma(float noise_level) { return 1.0f; }
