#include "model/diffusion/model_params_fill.h"

#include <cmath>

#include "core/log.h"
#include "ggml.h"
#include "registry/model_registry.h"

namespace {

template <typename T> const vx::Tensor<T>* non_empty(const vx::Tensor<T>& tensor) {
    return tensor.empty() ? nullptr : &tensor;
}

template <typename T> const vx::Tensor<T>* non_empty(const vx::Tensor<T>* tensor) {
    return tensor == nullptr || tensor->empty() ? nullptr : tensor;
}

template <typename T> const std::vector<T>* non_empty(const std::vector<T>* list) {
    return list == nullptr || list->empty() ? nullptr : list;
}

template <typename T> const std::vector<T>* non_empty(const std::vector<T>& list) {
    return list.empty() ? nullptr : &list;
}

const vx::Tensor<float>* first_non_empty(const std::vector<vx::Tensor<float>>& list) {
    return list.empty() ? nullptr : non_empty(list.front());
}

// The sigma at a schedule position, when the position lies inside it.
bool sigma_at(const std::vector<float>* sigmas, int64_t index, float* sigma) {
    if (sigmas == nullptr || index < 0 || index >= (int64_t)sigmas->size()) {
        return false;
    }
    *sigma = (*sigmas)[(size_t)index];
    return true;
}

vx::Tensor<float> one_element(float value) { return vx::Tensor<float>::from_vector({value}); }

UNetExtra unet_extra(const DiffusionParams& params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                     bool positive) {
    UNetExtra extra;
    // SVD always runs on video input; the other UNet versions only with a motion module.
    const bool video = pass.has_motion_module || pass.version == VERSION_SVD;
    if (video && params.x != nullptr && params.x->dim() >= 4 && params.x->shape()[3] > 1) {
        extra.num_video_frames = (int32_t)params.x->shape()[3];
    }
    extra.controls          = step.controls;
    extra.control_strength  = pass.control_strength;
    extra.ip_adapter_tokens = non_empty(positive ? pass.ipa_cond_tokens : pass.ipa_uncond_tokens);
    if (extra.ip_adapter_tokens != nullptr) {
        extra.ip_adapter_strength = pass.ipa_strength;
    }
    return extra;
}

MiniMaxH3Extra minimax_h3_extra(const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                                const VXCondition& condition) {
    MiniMaxH3Extra extra;
    extra.int_input_a      = non_empty(condition.token_types);
    extra.int_input_b      = non_empty(condition.input_pos);
    extra.conditions       = non_empty(condition.extra_contexts);
    extra.reference_blocks = non_empty(condition.reference_blocks);
    switch (pass.version) {
        case VERSION_R_E3_RAVAV:
            extra.audio_length = 2;
            break;
        case VERSION_RORORUV_A3_VEDID:
            extra.audio_length = 0;
            break;
        default:
            extra.audio_length = pass.audio_length;
            break;
    }
    extra.sampling_shift = std::isfinite(pass.flow_shift) ? pass.flow_shift : 12.f;
    extra.model_shift    = pass.version == VERSION_R_E3_RAVAV ? 1.f : 3.f;
    float sigma          = 0.f;
    if (step.step != 0 && sigma_at(pass.sigmas, std::llabs((long long)step.step), &sigma)) {
        extra.sigma_next = sigma;
    } else {
        extra.sigma_next = std::numeric_limits<float>::quiet_NaN();
    }
    return extra;
}

DiffusionExtra family_extra(const DiffusionParams& params, const DiffusionPassInputs& pass,
                            const DiffusionStepInputs& step, const ConditionEvaluation& evaluation) {
    const VXCondition& c                = *evaluation.condition;
    const std::vector<int>* skip_layers = non_empty(evaluation.skip_layers);
    switch (diffusion_extra_index(pass.version)) {
        case diffusion_extra_index_of<UNetExtra>:
            return unet_extra(params, pass, step, evaluation.positive);
        case diffusion_extra_index_of<SkipLayerExtra>:
            return SkipLayerExtra{skip_layers};
        case diffusion_extra_index_of<FluxExtra>:
            return FluxExtra{&step.guidance, skip_layers, nullptr, 1.f};
        case diffusion_extra_index_of<Flux3Extra>:
            return Flux3Extra{non_empty(step.target_timestep)};
        case diffusion_extra_index_of<AnimaExtra>:
            return AnimaExtra{non_empty(c.aux_token_ids), non_empty(c.aux_token_weights)};
        case diffusion_extra_index_of<QwenImage21Extra>:
            return QwenImage21Extra{&c.token_types, 0};
        case diffusion_extra_index_of<WanExtra>:
            return WanExtra{non_empty(pass.vace_context), pass.vace_strength, first_non_empty(c.extra_contexts)};
        case diffusion_extra_index_of<HiDreamO1Extra>:
            return HiDreamO1Extra{non_empty(c.input_ids), non_empty(c.input_pos), non_empty(c.token_types),
                                  non_empty(c.extra_ids), non_empty(c.image_embeds)};
        case diffusion_extra_index_of<LTXAVExtra>:
            return LTXAVExtra{nullptr, non_empty(step.video_timesteps), pass.audio_length, pass.fps,
                              non_empty(pass.video_positions)};
        case diffusion_extra_index_of<MiniMaxH3Extra>:
            return minimax_h3_extra(pass, step, c);
        case diffusion_extra_index_of<MiniT2IExtra>:
            return MiniT2IExtra{non_empty(c.c_global)};
        case diffusion_extra_index_of<SenseNovaU1Extra>:
            return SenseNovaU1Extra{non_empty(c.input_ids)};
        case diffusion_extra_index_of<HunyuanVideoExtra>:
            return HunyuanVideoExtra{&step.guidance, first_non_empty(c.extra_hidden_states), non_empty(c.c_global),
                                     non_empty(step.next_sigma)};
        case diffusion_extra_index_of<LLaDAImageExtra>:
            return LLaDAImageExtra{first_non_empty(c.extra_hidden_states)};
        case diffusion_extra_index_of<MingImageExtra>:
            return MingImageExtra{first_non_empty(c.extra_hidden_states)};
        case diffusion_extra_index_of<ZImageExtra>:
            if (non_empty(pass.control_latent) != nullptr) {
                return ZImageExtra{pass.control_latent, pass.control_strength};
            }
            return std::monostate{};
        default:
            return std::monostate{};
    }
}

} // namespace

bool prepare_diffusion_step(const DiffusionPassInputs& pass, int step, DiffusionStepInputs* out, std::string* error) {
    GGML_ASSERT(out != nullptr);
    out->step            = step;
    out->guidance        = one_element(pass.distilled_guidance);
    out->target_timestep = vx::Tensor<float>();
    out->next_sigma      = vx::Tensor<float>();
    float sigma          = 0.f;
    if (pass.version == VERSION_FLUX3_IMAGE_KLEIN) {
        const int64_t target_index = std::llabs((long long)step);
        if (target_index == 0 || !sigma_at(pass.sigmas, target_index, &sigma)) {
            if (error != nullptr) {
                *error = vx_format("%s: step %d has no target sigma in a schedule of %zu sigmas",
                                   vx_version_name(pass.version), step,
                                   pass.sigmas != nullptr ? pass.sigmas->size() : (size_t)0);
            }
            return false;
        }
        out->target_timestep = one_element(sigma);
    }
    if (pass.version == VERSION_HUNYUAN_VIDEO && sigma_at(pass.sigmas, (int64_t)step + 1, &sigma)) {
        out->next_sigma = one_element(sigma);
    }
    return true;
}

void fill_diffusion_params(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation) {
    GGML_ASSERT(params != nullptr);
    GGML_ASSERT(evaluation.condition != nullptr);
    const VXCondition& c = *evaluation.condition;
    params->context      = non_empty(c.c_context);
    params->c_concat     = non_empty(evaluation.c_concat != nullptr ? *evaluation.c_concat : c.c_concat);
    params->y            = non_empty(c.c_global);
    if (evaluation.ref_latents != nullptr) {
        params->ref_latents = evaluation.ref_latents;
    } else if (!c.ref_latents.empty()) {
        params->ref_latents = &c.ref_latents;
    } else {
        params->ref_latents = pass.ref_latents;
    }
    params->extra = family_extra(*params, pass, step, evaluation);
}

std::string diffusion_condition_error(VXVersion version, const VXCondition& condition) {
    const int32_t index = diffusion_extra_index(version);
    if (index < 0) {
        return vx_format("unknown model version %d", (int)version);
    }
    const char* missing = nullptr;
    switch (index) {
        case diffusion_extra_index_of<HiDreamO1Extra>:
            if (condition.input_ids.empty()) {
                missing = "prompt token ids";
            } else if (condition.input_pos.empty()) {
                missing = "token positions";
            } else if (condition.token_types.empty()) {
                missing = "token types";
            }
            break;
        case diffusion_extra_index_of<MiniT2IExtra>:
            if (condition.c_context.empty()) {
                missing = "text features";
            } else if (condition.c_global.empty()) {
                missing = "text padding mask";
            }
            break;
        case diffusion_extra_index_of<SenseNovaU1Extra>:
            if (condition.input_ids.empty()) {
                missing = "prompt token ids";
            }
            break;
        case diffusion_extra_index_of<SkipLayerExtra>: // the SD3.x joint blocks attend over the text tokens
            if (version == VERSION_SD3 && condition.c_context.empty()) {
                missing = "text features";
            }
            break;
        case diffusion_extra_index_of<MiniMaxH3Extra>:
        case diffusion_extra_index_of<HunyuanVideoExtra>:
            if (condition.c_context.empty()) {
                missing = "text features";
            }
            break;
        default:
            break;
    }
    if (missing == nullptr) {
        return "";
    }
    return vx_format("%s: the condition has no %s", vx_version_name(version), missing);
}

uint64_t PrefixCacheKeys::assign(DiffusionParams* params) {
    GGML_ASSERT(params != nullptr);
    QwenImage21Extra* extra = params->get_extra<QwenImage21Extra>();
    if (extra == nullptr) {
        return 0;
    }
    const Key key{params->context, extra->input_ids,
                  params->ref_image_params.pass_to_dit ? params->ref_latents : nullptr};
    size_t position = 0;
    while (position < keys_.size() && !(keys_[position] == key)) {
        position++;
    }
    if (position == keys_.size()) {
        keys_.push_back(key);
    }
    extra->prefix_cache_id = (uint64_t)position + 1;
    return extra->prefix_cache_id;
}
