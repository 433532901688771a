// The sampling loop: one entry point that picks the noise source from the
// request's extra sample arguments and runs a sampling method over a per-step
// model function, from a starting latent down a list of noise levels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/rng.h"
#include "core/tensor/tensor.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "runtime/denoiser.h"
#include "runtime/guider_output.h"
#include "runtime/noise_sampler.h"
#include "veltrix.h"

// Why the samplers cannot use a sigma list, or an empty text when they can:
// the list needs at least one value, every value finite and not negative,
// and no value above the one before it (equal neighbours are a step that
// moves nothing). The sampling driver checks every list before its first step.
std::string sigma_list_error(const std::vector<float>& sigmas);

// Runs `method` from x down `sigmas` and returns the final latent; empty when a
// model evaluation came back empty (cancelled or failed) or the method id is
// out of range. A denoiser with a sampling loop of its own runs it instead of
// the method.
vx::Tensor<float> sample_k_diffusion(vx_sample_method_t method, SampleModelFunction model, vx::Tensor<float> x,
                                     std::vector<float> sigmas, std::shared_ptr<RNG> rng, float eta, bool is_flow,
                                     const char* extra_sample_args, std::shared_ptr<Denoiser> denoiser);

// ---- method step loops (each returns the final latent or an empty tensor) -----------------

vx::Tensor<float> sample_euler(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas);
// "euler_a" and "ddim_trailing".
vx::Tensor<float> sample_euler_ancestral(SampleModelFunction model, vx::Tensor<float> x,
                                         const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                         float eta);
vx::Tensor<float> sample_heun(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas);
vx::Tensor<float> sample_dpm2(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas);

// "euler_cfg_pp" (no noise sampler) and "euler_a_cfg_pp" (with one); both
// need the model's unconditional estimate.
vx::Tensor<float> sample_euler_cfg_pp(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas, NoiseSampler* noise_sampler, float eta);
vx::Tensor<float> sample_euler_ge(const SampleModelFunction& model, vx::Tensor<float> x,
                                  const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                  float eta, const KeyValueArgs& args);
vx::Tensor<float> sample_lcm(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             NoiseSampler& noise_sampler, bool is_flow, const KeyValueArgs& args);
vx::Tensor<float> sample_tcd(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             NoiseSampler& noise_sampler, float eta);

// "dpm++2s_a", plain and for flow models.
vx::Tensor<float> sample_dpmpp_2s_ancestral(const SampleModelFunction& model, vx::Tensor<float> x,
                                            const std::vector<float>& sigmas, NoiseSampler& noise_sampler, float eta);
vx::Tensor<float> sample_dpmpp_2s_ancestral_flow(const SampleModelFunction& model, vx::Tensor<float> x,
                                                 const std::vector<float>& sigmas, NoiseSampler& noise_sampler,
                                                 float eta);
// "dpm++2m"; `symmetric` gives "dpm++2mv2".
vx::Tensor<float> sample_dpmpp_2m(const SampleModelFunction& model, vx::Tensor<float> x,
                                  const std::vector<float>& sigmas, bool symmetric);
// "dpm++2m_sde" and "dpm++2m_sde_bt" (they differ only in the default noise source).
vx::Tensor<float> sample_dpmpp_2m_sde(const SampleModelFunction& model, vx::Tensor<float> x,
                                      const std::vector<float>& sigmas, NoiseSampler& noise_sampler, float eta);
// "ipndm"; `variable` gives "ipndm_v".
vx::Tensor<float> sample_ipndm(const SampleModelFunction& model, vx::Tensor<float> x,
                               const std::vector<float>& sigmas, bool variable);
// "lms", with the "lms_max_order", "lms_shift" and "lms_divisions" arguments.
vx::Tensor<float> sample_lms(const SampleModelFunction& model, vx::Tensor<float> x, const std::vector<float>& sigmas,
                             const KeyValueArgs& args);
vx::Tensor<float> sample_res_multistep(const SampleModelFunction& model, vx::Tensor<float> x,
                                       const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                       float eta);
vx::Tensor<float> sample_res_2s(const SampleModelFunction& model, vx::Tensor<float> x,
                                const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                float eta);
vx::Tensor<float> sample_er_sde(const SampleModelFunction& model, vx::Tensor<float> x,
                                const std::vector<float>& sigmas, NoiseSampler& noise_sampler, bool is_flow,
                                float eta);
