// The ZoduRuv-U3 group's flow denoisers under VX_PRED_MINIMAX_H3_AV_FLOW: the
// audio-video flow of the video versions, and the image flow of the distilled
// image checkpoints (sigmas on the curve through their PDD grid).
#pragma once

#include <cstdint>
#include <memory>

#include "registry/denoising_hooks.h"
#include "runtime/denoiser.h"

namespace MiniMaxH3 {

// Sigmas on the piecewise-linear curve through pdd_sigmas.
class MiniMaxH3ImageDenoiser : public DiscreteFlowDenoiser {
public:
    float pdd_sigmas[7];

    explicit MiniMaxH3ImageDenoiser(float shift = 1.0f);

    float sigma_min() override;
    float sigma_max() override;
    float t_to_sigma(float t) override;
    std::vector<float> get_sigmas(uint32_t n, int image_seq_len, vx_scheduler_t scheduler, VXVersion version,
                                  const char* extra) override;
};

// Audio-video flow: the audio channels (dimension 3 from video_channels on)
// are rescaled so that they see the time shift audio_shift.
class MiniMaxH3AVFlowDenoiser : public DiscreteFlowDenoiser {
public:
    int64_t video_channels;
    float audio_shift;

    MiniMaxH3AVFlowDenoiser(float shift, int64_t video_channels, float audio_shift);

    vx::Tensor<float> process_latent_in(const vx::Tensor<float>& latent) override;
    vx::Tensor<float> process_latent_out(vx::Tensor<float> latent) override;

    // x with the channels from video_channels on multiplied by factor; empty
    // when nothing changes.
    vx::Tensor<float> scale_audio(const vx::Tensor<float>& x, float factor) const;
};

// VX_PRED_MINIMAX_H3_AV_FLOW: the audio-video flow at the model's flow shift over its
// latent channels, the audio channels at shift 3; null (logged) when the
// model gives no finite shift or no channel count.
std::shared_ptr<Denoiser> build_av_flow_denoiser(const DenoiserInputs& inputs);
// The same with the audio channels at shift 1 (R-E3-Ravav's).
std::shared_ptr<Denoiser> build_av_flow_denoiser_unshifted_audio(const DenoiserInputs& inputs);
// The image flow at shift 1 (RoroRuv-A3-Vedid's).
std::shared_ptr<Denoiser> build_image_flow_denoiser(const DenoiserInputs& inputs);

} // namespace MiniMaxH3
