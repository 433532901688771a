/*
 * Supplies two flow denoisers and the builders that create them. The image one swaps the base
 * sigma curve for straight segments through a seven-point table, and hands any scheduler other
 * than the discrete one back to the base class. The audio-video one scales the audio channels by
 * the ratio of the two shifts on the way in and by its inverse on the way out. Both audio-video
 * builders go through one helper and differ only in the audio shift they pass.
 */
#include "families/minimax_h3/denoiser.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/records/config_records.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/diffusion/minimax_h3/minimax_h3_times.h"
#include "registry/model_registry.h"

namespace MiniMaxH3 {

MiniMaxH3ImageDenoiser::MiniMaxH3ImageDenoiser(float shift) : DiscreteFlowDenoiser(shift) {
    std::copy(std::begin(MiniMaxH3::pdd_sigmas), std::end(MiniMaxH3::pdd_sigmas), pdd_sigmas);
}

float MiniMaxH3ImageDenoiser::sigma_min() { return 0.0f; }
float MiniMaxH3ImageDenoiser::sigma_max() { return 1.0f; }

float MiniMaxH3ImageDenoiser::t_to_sigma(float t) {
    float x       = t / (float)(TIMESTEPS - 1);
    // Written as a comparison so that a NaN falls to 0 along with negative values.
    x             = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
    const float p = (1.0f - x) * 6.0f;
    // The cap keeps k + 1 inside the seven entries. At t = 0, p is 6 and k stays 5, so the sum
    // gives pdd_sigmas[6]; at the top step p is 0 and the result is pdd_sigmas[0].
    const int k   = std::min((int)std::floor(p), 5);
    return pdd_sigmas[k] + (p - (float)k) * (pdd_sigmas[k + 1] - pdd_sigmas[k]);
}

std::vector<float> MiniMaxH3ImageDenoiser::get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler,
                                                      VXVersion version, const char* extra) {
    if (scheduler != VX_SCHEDULER_DISCRETE) {
        return Denoiser::get_sigmas(n, image_seq_len, scheduler, version, extra);
    }
    std::vector<float> sigmas;
    // Yields n + 1 sigmas, ending at t = 0. With n = 4 the times are 999, 749.25, 499.5, 249.75
    // and 0; n = 0 gives an empty list and avoids the division by zero.
    for (uint32_t i = 0; n > 0 && i <= n; ++i) {
        sigmas.push_back(t_to_sigma((1.0f - (float)i / (float)n) * 999.0f));
    }
    return sigmas;
}

MiniMaxH3AVFlowDenoiser::MiniMaxH3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift)
    : DiscreteFlowDenoiser(shift), video_channels(video_channels), audio_shift(audio_shift) {
    GGML_ASSERT(shift > 0.f && audio_shift > 0.f && video_channels > 0);
}

vx::Tensor<float> MiniMaxH3AVFlowDenoiser::scale_audio(const vx::Tensor<float>& x, float factor) const {
    if (factor == 1.0f || x.dim() < 4 || x.shape()[3] <= video_channels) {
        return {};
    }
    const int64_t channels  = x.shape()[3];
    vx::Tensor<float> video = vx::ops::slice(x, 3, 0, video_channels);
    vx::Tensor<float> audio = vx::ops::slice(x, 3, video_channels, channels);
    audio *= factor;
    return vx::ops::concat(video, audio, 3);
}

vx::Tensor<float> MiniMaxH3AVFlowDenoiser::process_latent_in(const vx::Tensor<float>& latent) {
    return scale_audio(latent, shift / audio_shift);
}

vx::Tensor<float> MiniMaxH3AVFlowDenoiser::process_latent_out(vx::Tensor<float> latent) {
    vx::Tensor<float> out = scale_audio(latent, audio_shift / shift);
    // An empty result from scale_audio means there was nothing to scale, so the latent itself goes
    // back.
    return out.numel() == 0 ? std::move(latent) : std::move(out);
}

namespace {

std::shared_ptr<Denoiser> av_flow_denoiser(const DenoiserInputs& inputs, float audio_shift) {
    const float shift            = inputs.flow_shift(vx::kFloatNotSet);
    const int64_t video_channels = inputs.record != nullptr ? inputs.record->latent_channels : 0;
    // Tested before construction because the constructor asserts positive values, which would
    // abort the process instead of returning null.
    if (!(std::isfinite(shift) && shift > 0.0f) || video_channels <= 0) {
        LOG_ERROR("cannot run %s in MiniMax H3 AV FLOW mode: the model gives no flow shift or video channel count",
                  vx_version_name(inputs.version));
        return nullptr;
    }
    LOG_INFO("running in MiniMax H3 AV FLOW mode");
    return std::make_shared<MiniMaxH3AVFlowDenoiser>(shift, video_channels, audio_shift);
}

} // namespace

std::shared_ptr<Denoiser> build_av_flow_denoiser(const DenoiserInputs& inputs) {
    return av_flow_denoiser(inputs, 3.0f);
}

std::shared_ptr<Denoiser> build_av_flow_denoiser_unshifted_audio(const DenoiserInputs& inputs) {
    return av_flow_denoiser(inputs, 1.0f);
}

std::shared_ptr<Denoiser> build_image_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in MiniMax H3 Image FLOW mode");
    return std::make_shared<MiniMaxH3ImageDenoiser>(1.0f);
}

} // namespace MiniMaxH3
