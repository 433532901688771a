// One sampling pass as a pipeline asks the generation context for it
// (VeltrixGGML::sample): the pass (which network samples and how its result
// goes on), the plan (the noise levels and how each step is sampled and
// guided) and the inputs (the latent, the noise, the conditions and what the
// network reads beside them).
//
// The record points at what the caller keeps alive for the call. A member
// left at its default means the pass has none of it: a null pointer, or an
// empty tensor or condition behind one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/records/condition_records.h"
#include "core/records/config_records.h"
#include "core/tensor/tensor.h"
#include "registry/ref_image_presets.h"
#include "veltrix.h"

class DiffusionModelRunner;

struct SamplingPassRecord {
    struct Pass {
        // diffusion_model or high_noise_diffusion_model of the context.
        std::shared_ptr<DiffusionModelRunner> runner;
        // The denoiser's inverse noise scaling on the result: off only for a
        // high-noise pass whose result goes on into the next pass.
        bool inverse_noise_scaling = true;
        // The first sampling pass of the generation: with preview interval 0
        // it previews its last step.
        bool first = true;
    };

    struct Plan {
        std::vector<float> sigmas; // N + 1 noise levels for N steps, highest first
        // The pass's resolved sample settings (required): the method, its eta
        // and "sample.args" text, the guidance scales and the timestep shift
        // are read from here; the schedule above replaces the record's own.
        const vx::SampleConfig* sample = nullptr;
        const vx::CacheConfig* cache   = nullptr; // the step-cache settings
    };

    struct Inputs {
        vx::Tensor<float> init_latent; // zeros, an encoded image or the previous pass's result
        vx::Tensor<float> noise;       // empty when the init latent carries its noise
        const VXCondition* cond     = nullptr; // the positive condition (required)
        const VXCondition* uncond   = nullptr;
        const VXCondition* img_cond = nullptr;
        const vx::Tensor<float>* control_hint = nullptr; // ControlNet or control-branch image
        float control_strength                = 1.0f;
        const std::vector<vx::Tensor<float>>* ref_latents = nullptr;
        RefImageParams ref_image_params;
        // 1 where the latent is regenerated, 0 where the init latent is kept.
        const vx::Tensor<float>* denoise_mask = nullptr;
        const vx::Tensor<float>* control_video = nullptr; // a control video's latent context (VACE)
        float control_video_strength           = 1.0f;
        int32_t audio_length = 0;    // audio latent frames of an audio-video latent
        float fps            = 0.0f;
        const vx::Tensor<float>* video_positions = nullptr; // the position table of a video latent
    };

    Pass pass;
    Plan plan;
    Inputs inputs;
};
