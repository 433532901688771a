// LTX audio-video diffusion runner: one denoising evaluation as a graph.
//
// The engine sees one packed latent [W, H, T, C] (or [W, H, T, C, 1]): the
// first in_channels·W·H·T values are the video latent [W, H, T, in_channels],
// the next audio_mel_bins·audio_length·audio_latent_channels values the audio
// latent [mel bins, frames, channels], the rest of the last channel plane
// zero. The runner splits it, runs the network and packs the two
// predictions back the same way. Six rotary tables live in the runner's
// positional cache, so they are built once per generation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/execution/pe_cache.h"
#include "model/diffusion/ltxav/ltxav_config.h"
#include "model/diffusion/ltxav/ltxav_extra.h"
#include "model/diffusion/ltxav/ltxav_model.h"
#include "model/diffusion/model.h"

namespace LTXAV {

class LTXAVRunner : public DiffusionModelRunner {
public:
    vx::PECache pe_cache{1};
    LTXAVConfig config;
    LTXAVModelBlock model;
    vx::Tensor<float> video_latent; // host copy of the step's video half (the graph input reads it)
    vx::Tensor<float> audio_latent; // the same for the audio half, empty without audio

    // Sizes the network cannot be built for throw std::runtime_error.
    LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "ltxav"; }

    // Packed inputs a request can break (a latent rank other than 4 or 5, a
    // fifth extent other than 1, fewer channels than the video needs, less
    // packed audio than audio_length frames, a separate audio latent of
    // another layout) give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                              const vx::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                              const vx::Tensor<float>& video_positions);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                             const vx::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                             const vx::Tensor<float>& video_positions);

    // (video [W, H, T, in_channels], audio [mel bins, audio_length, channels,
    // 1] or empty). Throws std::runtime_error when x cannot be split.
    std::pair<vx::Tensor<float>, vx::Tensor<float>> split_av_latents(const vx::Tensor<float>& x,
                                                                     int audio_length) const;

    // video [W, H, T, C] and the audio prediction (may be null) -> [W, H, T,
    // C + planes], the audio values behind the video, zero-filled up to a
    // whole channel plane.
    ggml_tensor* merge_av_latents(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio) const;

    // The token count of a connector's rotary table for a context [width,
    // tokens], 0 when the connector does not run on it.
    int64_t connector_tokens(int64_t width, int64_t tokens, bool audio) const;

private:
    // Why a step's inputs cannot be run, empty when they can; checked before
    // any graph is built.
    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                            const vx::Tensor<float>& audio_timesteps, int audio_length) const;
    // Why the prompt modulation's rows (one per timestep row) do not fit the
    // text context that reaches the cross-attention, empty when they do.
    std::string prompt_rows_error(int64_t rows, const vx::Tensor<float>& context, bool audio) const;
};

} // namespace LTXAV
