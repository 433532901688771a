// The runners' group of the generation context: which model components
// each runner group rebuilds, the runners of the networks that exist, and the
// latent geometry of the loaded model (scale factor, channels, frames, token
// count, empty latents).
#include "pipeline/engine_runners.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>

#include "core/execution/ggml_runner.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model/te/clip.h"
#include "registry/model_registry.h"

namespace {

// The geometry methods turn pixel sizes and frame counts into latent sizes, using the registry
// record, the version's traits and the autoencoder or diffusion network when present. The three
// frame methods branch on the same LatentFrameGrouping and must agree with each other, so a change
// to one formula needs the matching change in the others. The remaining methods list runner groups
// and existing runners and tell how the tiny autoencoder is used.
int group_size(LatentFrameGrouping grouping) { return grouping == LatentFrameGrouping::FirstThenGroupsOf8 ? 8 : 4; }

// Frame formulas run in 64 bits and are clamped here: 4 * 1000000000 - 3 would overflow an int and
// becomes INT_MAX.
int saturate(int64_t value) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, INT_MIN), INT_MAX)); }

// Rounds up for a non-negative a and a positive b: (65, 2) gives 33 and (0, 17) gives 0.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

} // namespace

const std::map<EngineRunners::RunnerGroup, std::set<ModelComponent>>& EngineRunners::runner_components() {
    static const std::map<RunnerGroup, std::set<ModelComponent>> table = {
        {RunnerGroup::Core,
         {ModelComponent::Conditioner, ModelComponent::DiffusionModel, ModelComponent::HighNoiseDiffusionModel,
          ModelComponent::ClipVision, ModelComponent::IpAdapter, ModelComponent::AudioEncoder}},
        {RunnerGroup::Vae, {ModelComponent::Vae, ModelComponent::PreviewVae, ModelComponent::AudioVae}},
        {RunnerGroup::Control, {ModelComponent::ControlNet}},
        {RunnerGroup::Extensions, {ModelComponent::PhotoMaker, ModelComponent::PuLID}},
    };
    return table;
}

std::set<EngineRunners::RunnerGroup> EngineRunners::all_runner_groups() {
    // A new group has to be added here and in runner_components; nothing links the two lists.
    return {RunnerGroup::Core, RunnerGroup::Vae, RunnerGroup::Control, RunnerGroup::Extensions};
}

// The pointers are borrowed from the shared pointers, so the list must not be used after one of
// those runners is replaced.
std::vector<GGMLRunner*> EngineRunners::model_runners() const {
    std::vector<GGMLRunner*> list;
    for (GGMLRunner* runner :
         std::initializer_list<GGMLRunner*>{diffusion_model.get(), high_noise_diffusion_model.get(), clip_vision.get(),
                                            first_stage_model.get(), preview_vae.get()}) {
        if (runner != nullptr) {
            list.push_back(runner);
        }
    }
    return list;
}

// ---- the loaded model's latent geometry ------------------------------------------------------

int EngineRunners::get_vae_scale_factor() const {
    // Tested before the autoencoder, so an installed first_stage_model cannot change the factor.
    if (version.traits().decodes_without_autoencoder) {
        return 1;
    }
    return VAE::scale_factor_for(first_stage_model != nullptr ? first_stage_model->version() : version.id());
}

int EngineRunners::get_diffusion_model_down_factor() const {
    const ModelDefinition* def = version.record();
    return def != nullptr ? def->diffusion_model_down_factor : 1;
}

int EngineRunners::get_image_channels() const {
    const ModelDefinition* def = version.record();
    return def != nullptr ? def->image_channels : 3;
}

int EngineRunners::get_latent_channel() const {
    const ModelDefinition* def = version.record();
    return def != nullptr ? def->latent_channels : 4;
}

int64_t EngineRunners::get_image_seq_len(int width, int height) const {
    const int64_t f = get_vae_scale_factor();
    // The lower bound of 1 keeps a patch size of 0 from causing a division by zero.
    const int64_t p = diffusion_model != nullptr ? std::max(1, diffusion_model->get_patch_size()) : 1;
    // Pixels are cut down to whole latent cells, then cells are rounded up to whole patches. With
    // factor 8 and patch size 2, 1000 pixels give 125 cells and 63 patches, so a 1000 x 1000 image
    // has 3969 tokens.
    return ceil_div(width / f, p) * ceil_div(height / f, p);
}

vx::Tensor<float> EngineRunners::generate_init_latent(int width, int height, int frames, bool video) const {
    const int64_t f = get_vae_scale_factor();
    const int64_t C = get_latent_channel();
    if (video) {
        // With groups of 4, factor 8 and 16 channels, 81 frames at 832 x 480 give [104, 60, 21,
        // 16, 1]. For a still image, frames is ignored.
        const int64_t T = video_frames_to_latent_frames(frames);
        return vx::Tensor<float>({width / f, height / f, T, C, 1});
    }
    return vx::Tensor<float>({width / f, height / f, C, 1});
}

int EngineRunners::video_frames_to_latent_frames(int frames) const {
    const int64_t n = frames;
    switch (const LatentFrameGrouping grouping = version.traits().latent_frame_grouping) {
        case LatentFrameGrouping::FirstThenGroupsOf4:
        case LatentFrameGrouping::FirstThenGroupsOf8:
            // The first frame has a latent frame of its own and each full group adds one: in
            // groups of 4, 81 frames give 21, and so do 83, as the remainder is dropped.
            return saturate((n - 1) / group_size(grouping) + 1);
        case LatentFrameGrouping::Chunks17:
            // Five frames make 2 latent frames and each full 17 more add 5, so 22 gives 7.
            // Dividing before multiplying drops a partial chunk: 38 also gives 7.
            return n <= 5 ? 2 : saturate((n - 5) / 17 * 5 + 2);
        case LatentFrameGrouping::None:
            break;
    }
    return frames;
}

int EngineRunners::latent_frames_to_video_frames(int latent_frames) const {
    const int64_t k = latent_frames;
    // Without this return, 0 latent frames in groups of 4 would become -3 video frames.
    if (k <= 0) {
        return latent_frames;
    }
    switch (const LatentFrameGrouping grouping = version.traits().latent_frame_grouping) {
        case LatentFrameGrouping::FirstThenGroupsOf4:
        case LatentFrameGrouping::FirstThenGroupsOf8:
            return saturate(group_size(grouping) * k - (group_size(grouping) - 1));
        case LatentFrameGrouping::Chunks17:
            // Undoes the forward formula for whole chunks: 7 latent frames give 22 video frames.
            return k <= 2 ? 5 : saturate((k - 2) / 5 * 17 + 5);
        case LatentFrameGrouping::None:
            break;
    }
    return latent_frames;
}

int EngineRunners::align_video_frames(int frames) const {
    const int64_t n = frames;
    switch (const LatentFrameGrouping grouping = version.traits().latent_frame_grouping) {
        case LatentFrameGrouping::FirstThenGroupsOf4:
        case LatentFrameGrouping::FirstThenGroupsOf8: {
            const int64_t g = group_size(grouping);
            const int64_t k = (n - 1) / g + 1;
            // Groups round down, 83 to 81 in groups of 4. Zero frames give 1, because (0 - 1) / 4
            // truncates to 0 and k is 1.
            return saturate(k >= 1 ? g * k - (g - 1) : k);
        }
        case LatentFrameGrouping::Chunks17: {
            const int64_t m = std::max<int64_t>(n, 5);
            // Chunks round up instead: 23 frames become 39, and anything below 5 becomes 5.
            return saturate(5 + 17 * ceil_div(m - 5, 17));
        }
        case LatentFrameGrouping::None:
            break;
    }
    return frames;
}

bool EngineRunners::uses_tae() const {
    return (model_config != nullptr && model_config->has_tae) || version.traits().always_tiny_autoencoder;
}

bool EngineRunners::tae_preview_only() const {
    // A model that always uses the tiny autoencoder also decodes with it, so the preview-only
    // setting is overruled. uses_tae is true for preview-only use as well, so callers need both
    // answers.
    return model_config != nullptr && model_config->tae_preview_only && !version.traits().always_tiny_autoencoder;
}
