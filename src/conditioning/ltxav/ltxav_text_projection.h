// The learned projection of the LTX-AV text conditioner: the stacked,
// normalised hidden states of the Gemma text encoder (49 states of 3840
// features per token) become the context of the diffusion network, either a
// video part and an audio part side by side (checkpoints with aggregation
// weights) or one shared part.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/ggml_block.h"

// The widths of the projection. Real checkpoints always use the defaults;
// tests register smaller ones with the conditioner's override entry.
struct LTXAVTextProjectionShape {
    int64_t states       = 49;   // hidden states stacked per token
    int64_t state_width  = 3840; // features of one state
    int64_t video_width  = 4096; // output of "video_aggregate_embed"
    int64_t audio_width  = 2048; // output of "audio_aggregate_embed"
    int64_t shared_width = 3840; // output of "projection"

    int64_t input_width() const { return states * state_width; }
};

// Input scales of the two aggregation layers: sqrt(4096/3840) and
// sqrt(2048/3840) as the checkpoints were trained with.
inline constexpr float kLTXAVVideoInputScale = 1.0327955f;
inline constexpr float kLTXAVAudioInputScale = 0.7302968f;

class LTXAVTextProjection : public GGMLBlock {
public:
    bool aggregate;
    LTXAVTextProjectionShape shape;

    // aggregate: "video_aggregate_embed" and "audio_aggregate_embed" (with
    // bias); otherwise "projection" (no bias).
    LTXAVTextProjection(bool aggregate, const LTXAVTextProjectionShape& shape = {});

    int64_t output_width() const { return aggregate ? shape.video_width + shape.audio_width : shape.shared_width; }

    // x [input_width, T] -> [video_width + audio_width, T] (video first, each
    // layer fed the input scaled by its factor) or [shared_width, T].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class LTXAVTextProjectionRunner : public GGMLRunner {
public:
    std::string prefix;
    LTXAVTextProjection projection;

    // The aggregate layout is chosen when the catalogue holds
    // `prefix` + ".video_aggregate_embed.weight".
    LTXAVTextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                              const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager,
                              const LTXAVTextProjectionShape& shape = {});
    ~LTXAVTextProjectionRunner() override = default;

    std::string get_desc() override { return "ltxav_text_projection"; }
    // Every parameter under the runner's prefix.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // x [input_width, T] -> [output_width, T]; empty when x is not of that
    // width and rank 2 (logged) or the run fails.
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, bool release_after_run = false);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x);
};

// Whether a catalogue holds the aggregate projection under `prefix`.
bool ltxav_has_aggregate_projection(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
