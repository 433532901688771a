// Denoisers: the noise-level model of one prediction type. A denoiser maps a
// sigma to the network's timestep and back, gives the three scalings that turn
// the network output into a denoised estimate, forms the starting latent from
// noise, maps a denoising strength to a sigma and builds the sigma list of a
// scheduler (denoiser_schedulers.h). The engine holds exactly one, created as
// its concrete class inside a shared pointer.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/tensor/tensor.h"
#include "registry/vx_version.h"
#include "veltrix.h"

namespace MiniMaxH3 {
// Sigma grid of the six PDD steps (the PDD heads of the network use it too).
constexpr float pdd_sigmas[7] = {1.0f, 0.9675237f, 0.8875485f, 0.75f, 0.5327739f, 0.23200887f, 0.0f};
} // namespace MiniMaxH3

// Entries of the discrete timestep table.
constexpr int TIMESTEPS = 1000;

// Cumulative alpha products of `count` timesteps, accumulated in single
// precision: betas on an even ramp of their square roots from
// sqrt(linear_start) to sqrt(linear_end) (scaled linear), or on an even ramp
// from linear_start to linear_end (linear beta). A count below 1 writes nothing.
void calculate_alphas_cumprod(float* alphas_cumprod, float linear_start = 0.00085f, float linear_end = 0.012f,
                              int count = TIMESTEPS);
void calculate_alphas_cumprod_linear_beta(float* alphas_cumprod, float linear_start = 0.0001f, float linear_end = 0.02f,
                                          int count = TIMESTEPS);

class Denoiser {
public:
    virtual ~Denoiser() = default;

    virtual float sigma_min()             = 0;
    virtual float sigma_max()             = 0;
    virtual float sigma_to_t(float sigma) = 0;
    virtual float t_to_sigma(float t)     = 0;
    // Exactly three values: c_skip, c_out, c_in; the denoised estimate is
    // c_skip * x + c_out * F(c_in * x, sigma_to_t(sigma)).
    virtual std::vector<float> get_scalings(float sigma)                                          = 0;
    virtual vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                            const vx::Tensor<float>& latent)                      = 0;
    virtual vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) = 0;
    virtual float noise_level_to_sigma(float noise_level)                                         = 0;
    // An empty result means: use the input unchanged.
    virtual vx::Tensor<float> process_latent_in(const vx::Tensor<float>& latent) { return {}; }
    virtual vx::Tensor<float> process_latent_out(vx::Tensor<float> latent) { return latent; }
    // The sigma list of n steps (normally n + 1 descending values ending in 0);
    // empty when nothing can be sampled. `extra` (may be null) is the request's
    // key=value text.
    virtual std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                          const char* extra);
};

// eps prediction over a 1000-entry table of sigmas.
class CompVisDenoiser : public Denoiser {
public:
    float sigmas[TIMESTEPS]     = {}; // ascending
    float log_sigmas[TIMESTEPS] = {};
    float sigma_data            = 1.0f;

    // sigmas[i] = sqrt((1 - a[i]) / a[i]) of 1000 cumulative alpha products.
    void set_alphas_cumprod(const float* alphas_cumprod);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
};

class CompVisVDenoiser : public CompVisDenoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

// v prediction on the continuous EDM sigma range.
class EDMVDenoiser : public CompVisVDenoiser {
public:
    float min_sigma = 0.002f;
    float max_sigma = 120.0f;

    EDMVDenoiser(float min_sigma = 0.002f, float max_sigma = 120.0f);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

// Rectified flow: the latent moves on a straight line from data (sigma 0) to
// noise (sigma 1); timesteps are 1000 * sigma.
class DiscreteFlowDenoiser : public Denoiser {
public:
    float shift = 3.0f;

    explicit DiscreteFlowDenoiser(float shift = 3.0f);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
};

// Timestep = sigma; the shift acts exponentially.
class FluxFlowDenoiser : public DiscreteFlowDenoiser {
public:
    explicit FluxFlowDenoiser(float shift = 3.0f);

    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
};

class Flux3FlowDenoiser : public FluxFlowDenoiser {
public:
    explicit Flux3FlowDenoiser(float shift = 3.0f);

    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// Dual-time flow: a primary stream and a secondary one running ahead of it.
// get_sigmas rebuilds the four lists and returns the primary sigmas.
class SefiFlowDenoiser : public FluxFlowDenoiser {
public:
    float delta_t = 0.1f;
    float alpha   = 1.0f;
    std::vector<float> secondary_sigmas;
    std::vector<float> primary_sigmas;
    std::vector<float> secondary_timesteps;
    std::vector<float> primary_timesteps;

    explicit SefiFlowDenoiser(float shift = 3.0f, float delta_t = 0.1f, float alpha = 1.0f);

    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// Sigmas on the piecewise-linear curve through MiniMaxH3::pdd_sigmas.
class MiniMaxH3ImageDenoiser : public DiscreteFlowDenoiser {
public:
    float pdd_sigmas[7];

    explicit MiniMaxH3ImageDenoiser(float shift = 1.0f);

    float sigma_min() override;
    float sigma_max() override;
    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// Audio-video flow: the audio channels (dimension 3 from video_channels on)
// are rescaled so that they see the time shift audio_shift.
class H3AVFlowDenoiser : public DiscreteFlowDenoiser {
public:
    int64_t video_channels;
    float audio_shift;

    H3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift);

    vx::Tensor<float> process_latent_in(const vx::Tensor<float>& latent) override;
    vx::Tensor<float> process_latent_out(vx::Tensor<float> latent) override;

    // x with the channels from video_channels on multiplied by factor; empty
    // when nothing changes.
    vx::Tensor<float> scale_audio(const vx::Tensor<float>& x, float factor) const;
};

// Shift +infinity means "not set": default_shift (from the token count of the
// last get_sigmas call) applies.
class MingImageFlowDenoiser : public DiscreteFlowDenoiser {
public:
    float default_shift = 3.8574257f; // exp(1.35)

    explicit MingImageFlowDenoiser(float shift         = std::numeric_limits<float>::infinity(),
                                   float default_shift = 3.8574257f);

    float sigma_min() override;
    float sigma_max() override;
    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// Timesteps run from 1 (noise) to 0; the output is added (c_out = +sigma).
class SenseNovaU1FlowDenoiser : public DiscreteFlowDenoiser {
public:
    explicit SenseNovaU1FlowDenoiser(float shift);

    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// The network predicts the denoised latent directly.
class MiniT2IFlowDenoiser : public Denoiser {
public:
    float sigma_min() override;
    float sigma_max() override;
    float sigma_to_t(float sigma) override;
    float t_to_sigma(float t) override;
    std::vector<float> get_scalings(float sigma) override;
    vx::Tensor<float> noise_scaling(float sigma, const vx::Tensor<float>& noise,
                                    const vx::Tensor<float>& latent) override;
    vx::Tensor<float> inverse_noise_scaling(float sigma, const vx::Tensor<float>& latent) override;
    float noise_level_to_sigma(float noise_level) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};
