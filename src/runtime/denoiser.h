// Denoisers: the noise-level model of one prediction type. A denoiser maps a
// sigma to the network's timestep and back, gives the three scalings that turn
// the network output into a denoised estimate, forms the starting latent from
// noise, maps a denoising strength to a sigma and builds the sigma list of a
// scheduler (denoiser_schedulers.h). The engine holds exactly one, created as
// its concrete class inside a shared pointer. The generic ones are here; a
// family's own derive from them in its folder (src/families/<family>/), and
// the engine reaches them through the family's record
// (registry/denoising_hooks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/tensor/tensor.h"
#include "registry/vx_version.h"
#include "runtime/guider_output.h"
#include "veltrix.h"

// Entries of the discrete timestep table.
constexpr int TIMESTEPS = 1000;

// model(latent, sigma, step): the guided denoised estimate at sigma. step is the
// 1-based step number, negative on an evaluation that another evaluation of the
// same step follows.
using SampleModelFunction = std::function<vx::guidance::GuiderOutput(const vx::Tensor<float>&, float, int)>;

// Shifted flow time: shift * u / (1 + (shift - 1) * u).
float shift_flow_time(float shift, float u);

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
    virtual std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                          const char* extra);

    // A denoiser whose schedule walks more than one list runs a sampling loop
    // of its own in place of the sampling method: over levels that are a run
    // of its last get_sigmas list (repeated levels kept). The loop returns the
    // final latent, or an empty tensor on failure.
    virtual bool has_own_sampling_loop() const { return false; }
    virtual vx::Tensor<float> sample_own_loop(const SampleModelFunction& model, vx::Tensor<float> x,
                                              const std::vector<float>& sigmas) {
        return x;
    }
    // True when the denoiser decides the network's timesteps of `step` itself
    // (1-based; below 1 counts as 1): *timesteps, holding the step's own on
    // entry, is then what the network takes.
    virtual bool step_timesteps(int step, std::vector<float>* timesteps) const { return false; }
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
