// Filling DiffusionParams for one condition of one sampling step: the common
// fields from the condition and the family record the model version takes
// (through the hooks of its registry record, registry/diffusion_step_fill.h),
// the step's one-element tensors the records point at, the prefix-cache
// numbers of the records that cache a prompt prefix, and the check that a
// condition gives a version's network everything it requires.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/records/condition_records.h"
#include "core/tensor/tensor.h"
#include "model/diffusion/model_params.h"
#include "registry/vx_version.h"

// What a sampling pass gives every evaluation, beyond the condition. The
// pointed-at values outlive the pass; a null pointer means none.
struct DiffusionPassInputs {
    VXVersion version                                 = VERSION_COUNT;
    const std::vector<float>* sigmas                  = nullptr; // the pass's schedule
    const std::vector<vx::Tensor<float>>* ref_latents = nullptr; // the request's reference latents
    float distilled_guidance                          = 0.f;
    bool has_motion_module                            = false;
    float control_strength                            = 0.f;
    const vx::Tensor<float>* ipa_cond_tokens          = nullptr; // IP-Adapter tokens of the positive evaluation
    const vx::Tensor<float>* ipa_uncond_tokens        = nullptr; // ... of every other evaluation
    float ipa_strength                                = 1.f;
    const vx::Tensor<float>* control_video            = nullptr; // a control video's latent context (VACE)
    float control_video_strength                      = 1.f;
    int32_t audio_length                              = 0; // audio latent length of an audio-video latent
    float fps                                         = 0.f;
    const vx::Tensor<float>* video_positions          = nullptr;
    float flow_shift                                  = std::numeric_limits<float>::infinity();
    const vx::Tensor<float>* control_latent           = nullptr; // Z-Image control
};

// What one step gives its evaluations. Family records point into it, so it
// stays where it is while they are in use.
struct DiffusionStepInputs {
    int step = 0;                      // the sampler's signed step number
    vx::Tensor<float> guidance;        // one element: the distilled guidance
    vx::Tensor<float> target_timestep; // Flux.3: the sigma at |step|
    vx::Tensor<float> next_sigma;      // Hunyuan Video: the sigma at step + 1, empty past the schedule
    const std::vector<vx::Tensor<float>>* controls = nullptr; // this step's ControlNet residuals
    const vx::Tensor<float>* video_timesteps       = nullptr; // LTXAV per-token timesteps under a mask
};

// Sets the step number and the one-element tensors of *out for the pass's
// version (its record's prepare_step). False with *error when the step cannot
// be evaluated (a target sigma outside the schedule).
bool prepare_diffusion_step(const DiffusionPassInputs& pass, int step, DiffusionStepInputs* out, std::string* error);

// One evaluation's condition and what the caller puts in place of its members.
struct ConditionEvaluation {
    const VXCondition* condition                      = nullptr;
    const vx::Tensor<float>* c_concat                 = nullptr; // replaces the condition's own
    const std::vector<int>* skip_layers               = nullptr; // transformer blocks to skip
    const std::vector<vx::Tensor<float>>* ref_latents = nullptr; // replaces every other source
    bool positive                                     = true;    // selects the IP-Adapter token set
};

// Points the common fields of *params at the evaluation's inputs (null for an
// empty source) and stores the version's family record (its record's
// fill_extra); x, timesteps and the reference-image settings stay as they are.
// Every version without a family record gets none.
void fill_diffusion_params(DiffusionParams* params, const DiffusionPassInputs& pass, const DiffusionStepInputs& step,
                           const ConditionEvaluation& evaluation);

// Why the version's network cannot evaluate this condition ("" when it can):
// an unknown version, or a condition without an input that the version's
// runner requires (its record's missing_input). Checked before sampling starts.
std::string diffusion_condition_error(VXVersion version, const VXCondition& condition);

// Prefix-cache numbers within one sampling pass, for the records that cache
// a prompt prefix (DiffusionExtra::prefix_cache_slot): equal (context, token
// list, reference latents) pointers share a number, numbered from 1 in the
// order first seen.
class PrefixCacheKeys {
public:
    // Gives the current record its number and returns it; returns 0 and
    // changes nothing for a record that caches no prefix, or none.
    uint64_t assign(DiffusionParams* params);
    void clear() { keys_.clear(); }

private:
    struct Key {
        const void* context;
        const void* tokens;
        const void* ref_latents;
        bool operator==(const Key& other) const {
            return context == other.context && tokens == other.tokens && ref_latents == other.ref_latents;
        }
    };
    std::vector<Key> keys_;
};

// ---- for the families' fill hooks ----------------------------------------------------------

// The source, or null when it is absent or empty.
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

// The list's first tensor, or null when the list or that tensor is empty.
inline const vx::Tensor<float>* first_non_empty(const std::vector<vx::Tensor<float>>& list) {
    return list.empty() ? nullptr : non_empty(list.front());
}

// The sigma at a schedule position, when the position lies inside it.
inline bool sigma_at(const std::vector<float>* sigmas, int64_t index, float* sigma) {
    if (sigmas == nullptr || index < 0 || index >= (int64_t)sigmas->size()) {
        return false;
    }
    *sigma = (*sigmas)[(size_t)index];
    return true;
}

inline vx::Tensor<float> one_element(float value) { return vx::Tensor<float>::from_vector({value}); }
