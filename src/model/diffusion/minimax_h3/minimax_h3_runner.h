// The ZoduRuv-U3 diffusion runner: one denoising evaluation of the
// transformer as a graph, for the video version (video with stereo sound) and
// the two image versions alike.
//
// The engine sees one packed latent [W, H, T, C] (or [W, H, T, C, 1]): the
// first video_latent_channels·W·H·T values are the video latent, the next
// audio_latent_channels·2·audio_length values the audio latent [L, 2, C_a]
// (time fastest), the rest of the last channel plane zero. The runner cuts
// both out, runs the network on the packed token sequence of the prompt,
// the reference or keyframe material and the generated audio and video, and
// packs the two predictions back the same way, in the layout of x (planes of
// x beyond the packed audio come back zero). A checkpoint without an audio
// path generates no audio whatever audio length the step asks for.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/minimax_h3/minimax_h3_config.h"
#include "model/diffusion/minimax_h3/minimax_h3_extra.h"
#include "model/diffusion/minimax_h3/minimax_h3_model.h"
#include "model/diffusion/model.h"

struct ReferenceBlock;

namespace MiniMaxH3 {

// Throws std::runtime_error for a configuration the runner cannot evaluate
// (a patch other than 1 x 2 x 2).
void check_buildable(const Config& config);

// The attention budget in GiB that the model arguments set: 2 by default;
// each "minimax_h3_attn_chunk_budget" entry, in order, whose value is 0 or a
// positive finite number replaces it, any other value is warned about and
// left out.
float attention_chunk_budget(const char* model_args);

class MiniMaxH3Runner : public DiffusionModelRunner {
public:
    Config config;
    MiniMaxH3Transformer3DModel model;
    float attn_chunk_budget = 2.0f;

    // Host data of the graph inputs of the last build, kept until the graph has run.
    vx::Tensor<float> positions;         // [3, tokens]
    vx::Tensor<float> time_features;     // [time_freq_dim, pairs]
    vx::Tensor<float> endpoint_features; // [time_freq_dim, pairs], two-time checkpoints
    vx::Tensor<int> table_lower;         // [pairs], learned time table
    vx::Tensor<int> table_upper;
    vx::Tensor<float> table_fractions;   // [1, pairs]

    // Detects the network under `prefix`; a checkpoint the network cannot use
    // throws std::runtime_error. `model_args` may carry
    // "minimax_h3_attn_chunk_budget".
    MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency, const char* model_args = nullptr);

    std::string get_desc() override { return "minimax_h3"; }

    // x, timesteps and context from the step; the condition videos are the
    // reference latents; the family record gives the rest (modality ids,
    // end-frame flags, condition audios, reference items, audio length,
    // shifts, step endpoint). Inputs the network cannot take give an error
    // line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& packed, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& condition_videos,
                              const std::vector<vx::Tensor<float>>& condition_audios,
                              const vx::Tensor<int>& context_modality_ids,
                              const vx::Tensor<int>& condition_end_frame_flags,
                              const std::vector<ReferenceBlock>& reference_blocks, int audio_length,
                              float sampler_shift, float model_shift, float sigma_next);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // Throws std::runtime_error for reference items or context flags that do
    // not describe a sequence (compute checks everything else first).
    ggml_cgraph* build_graph(const vx::Tensor<float>& packed, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& condition_videos,
                             const std::vector<vx::Tensor<float>>& condition_audios,
                             const vx::Tensor<int>& context_modality_ids,
                             const vx::Tensor<int>& condition_end_frame_flags,
                             const std::vector<ReferenceBlock>& reference_blocks, int audio_length,
                             float sampler_shift, float model_shift, float sigma_next);

    // The audio frames the network generates for a step asking for
    // `audio_length`: none without an audio path.
    int generated_audio_length(int audio_length) const {
        return config.audio_latent_channels > 0 ? audio_length : 0;
    }

    // Why the step's inputs cannot be evaluated ("" when they can).
    std::string input_error(const vx::Tensor<float>& packed, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& condition_videos,
                            const std::vector<vx::Tensor<float>>& condition_audios,
                            const std::vector<ReferenceBlock>& reference_blocks, int audio_length) const;
};

} // namespace MiniMaxH3
