// First stage of the generation context: the moves between pixels and
// latents through the context's autoencoders.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>

#include "core/execution/backend_fit.h"
#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/control.h"
#include "model/diffusion/model.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "model/vae/vae_tiling.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"

namespace {

// Clamps instead of truncating: 3000000000 becomes 2147483647, where a plain cast would give a
// negative size.
int saturate(int64_t value) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, INT_MIN), INT_MAX)); }

} // namespace

// ---- encoding and decoding -----------------------------------------------------------------------

vx::Tensor<float> VeltrixGGML::encode_to_vae_latents(const vx::Tensor<float>& pixels) {
    progress_.report_progress("vae_encode", "");
    if (runners_.first_stage_model == nullptr) {
        LOG_ERROR("no autoencoder to encode with");
        return {};
    }
    const vx::Tensor<float> raw = runners_.first_stage_model->encode(compute_.n_threads, pixels, switches_.vae_tiling,
                                                                     switches_.circular_x, switches_.circular_y);
    // An empty tensor means that encoding failed; it is passed on before the conversion to
    // latents, which expects real encoder output.
    if (raw.empty()) {
        return raw;
    }
    return runners_.first_stage_model->vae_output_to_latents(raw, denoising_.rng);
}

vx::Tensor<float> VeltrixGGML::encode_first_stage(const vx::Tensor<float>& pixels) {
    vx::Tensor<float> latents = encode_to_vae_latents(pixels);
    // Non-empty latents also prove that first_stage_model is set, which the last line relies on.
    // Versions with raw_encoder_latents use the autoencoder's own scaling, so the mapping is
    // skipped for them.
    if (latents.empty() || runners_.version.traits().raw_encoder_latents) {
        return latents;
    }
    return runners_.first_stage_model->vae_to_diffusion_latents(latents);
}

vx::Tensor<float> VeltrixGGML::decode_first_stage(const vx::Tensor<float>& latents, bool video) {
    progress_.report_progress("vae_decode", "");
    const ModelTraits& traits = runners_.version.traits();
    if (traits.decodes_without_autoencoder) {
        // Works on a copy, as the caller's latents are const. Values map from [-1, 1] to [0, 1]:
        // -1 gives 0, 0 gives 0.5, and an overshoot of 1.4 gives 1.2 and is clamped to 1.
        vx::Tensor<float> pixels = latents;
        pixels += 1.0f;
        pixels *= 0.5f;
        return vx::ops::clamp(pixels, 0.0f, 1.0f);
    }
    if (runners_.first_stage_model == nullptr) {
        LOG_ERROR("no autoencoder to decode with");
        return {};
    }
    // The tile sizes below are taken from axes 0 and 1, so both must exist.
    if (latents.dim() < 2) {
        LOG_ERROR("cannot decode a latent of rank %d", static_cast<int>(latents.dim()));
        return {};
    }
    VAE& vae                     = *runners_.first_stage_model;
    const int64_t model_channels = runners_.get_latent_channel();
    vx::Tensor<float> input      = latents;
    // Only the leading channels along axis 3 belong to the picture: with 16 model channels and 20
    // in the latent, the first 16 are decoded here.
    if (traits.image_latents_pack_audio && latents.dim() == 5 && latents.shape()[3] > model_channels) {
        input = vx::ops::slice(latents, 3, 0, model_channels);
    }
    // Done once, outside the loop, so each retry decodes the same mapped latent and only the
    // tiling changes.
    const vx::Tensor<float> mapped = vae.diffusion_to_vae_latents(input);
    if (mapped.empty()) {
        return {};
    }
    vx::TilingConfig tiling = vae.resolve_tiling_params(switches_.vae_tiling);
    // Tiling over time needs a video latent with at least two frames on axis 2 and an autoencoder
    // that supports it.
    const bool temporal     = video && mapped.dim() == 5 && mapped.shape()[2] >= 2 &&
                          vae.supports_temporal_tiling(VAETemporalDirection::Decode);
    const int scale         = VAE::scale_factor_for(vae.version());
    // A clip that fits in one temporal window would be decoded whole again,
    // asking for the same memory: its retry goes straight to spatial tiles.
    const auto spans_windows = [&] {
        // Captures tiling by reference, so each call judges the settings in force at that moment.
        // With windows of 16 frames, 16 latent frames give false and 17 give true.
        const VAETemporalTilingConfig windows =
            resolve_vae_temporal_tiling_config(tiling, vae.get_default_temporal_tile_frames(VAETemporalDirection::Decode),
                                               vae.get_default_temporal_tile_overlap(VAETemporalDirection::Decode));
        return mapped.shape()[2] > windows.tile_frames;
    };

    // The attempt before the current one: a retry that would repeat it is not made.
    int last_w = -1, last_h = -1;
    bool last_temporal = false;
    bool released_others = false;
    while (true) {
        // Sizes in latent units. Without tiling the whole latent counts as one tile; with tiling
        // get_tile_sizes replaces both numbers.
        int width  = saturate(mapped.shape()[0]);
        int height = saturate(mapped.shape()[1]);
        if (tiling.enabled) {
            float overlap = 0.0f;
            if (!vae.get_tile_sizes(width, height, overlap, tiling, mapped.shape()[0], mapped.shape()[1])) {
                return {};
            }
        }
        // Keeps the loop from running forever: each retry must change the tile width, the tile
        // height or the temporal flag. The logged size is in pixels, so at a scale of 8 a 64-wide
        // tile is shown as 512.
        if (width == last_w && height == last_h && tiling.temporal_tiling == last_temporal) {
            LOG_ERROR("VAE decode retry would repeat the failed %dx%d tiles", width * scale, height * scale);
            return {};
        }
        vx::Tensor<float> result =
            vae.decode(compute_.n_threads, mapped, tiling, video, switches_.circular_x, switches_.circular_y, false);
        if (!result.empty()) {
            // A single picture loses its frame axis here: [512, 512, 1, 3, 1] becomes [512, 512,
            // 3, 1].
            if (traits.image_latents_have_frame_axis() && result.dim() == 5 && result.shape()[2] == 1) {
                result.squeeze_(2);
            }
            return result;
        }
        // Refused for memory: the idle weights of the other networks (the
        // diffusion model's, the text encoders') go first, read again when
        // next needed, and the same decode is tried once more; then tiles.
        if (!released_others && vae.last_compute_status() == GGML_STATUS_ALLOC_FAILED) {
            // Set before the release is tried, so it happens at most once per call even if it
            // frees nothing.
            released_others = true;
            if (const uint64_t bytes = release_idle_weights_of_other_networks(); bytes > 0) {
                LOG_WARN("VAE decode ran out of memory; retrying with %.1f MB of other networks' weights released",
                         (double)bytes / (1024.0 * 1024.0));
                // Skips the update of last_w, last_h and last_temporal below; otherwise the repeat
                // check would refuse this second try at the same size.
                continue;
            }
        }
        last_w        = width;
        last_h        = height;
        last_temporal = tiling.temporal_tiling;
        // On true, tiling has been adjusted for the next round; on false there is nothing further
        // to try and the empty result goes back to the caller. Temporal tiling, once on, stays
        // allowed without asking spans_windows again.
        if (!vx::backend_fit::prepare_vae_decode_retry_tiling(
                tiling, temporal && (tiling.temporal_tiling || spans_windows()),
                static_cast<ggml_status>(vae.last_compute_status()), width, height, scale)) {
            return result;
        }
    }
}

uint64_t VeltrixGGML::release_idle_weights_of_other_networks() {
    if (runners_.model_manager == nullptr) {
        return 0;
    }
    // A set, so a component listed under more than one group is passed on once.
    std::set<ModelComponent> others;
    for (RunnerGroup group : {RunnerGroup::Core, RunnerGroup::Control, RunnerGroup::Extensions}) {
        const std::set<ModelComponent>& components = runners_.runner_components().at(group);
        others.insert(components.begin(), components.end());
    }
    // The return value is the number of bytes freed; decode_first_stage retries at the same size
    // only when it is above zero.
    return runners_.model_manager->release_idle_params(others);
}

vx::Tensor<float> VeltrixGGML::decode_audio_latent(const vx::Tensor<float>& latent) {
    // Both cases return quietly, before any progress is reported, so a model without audio shows
    // no audio stage.
    if (runners_.audio_vae == nullptr || latent.empty()) {
        return {};
    }
    progress_.report_progress("audio_decode", "");
    return runners_.audio_vae->decode(compute_.n_threads, latent);
}

void VeltrixGGML::apply_circular_axes(bool x, bool y) {
    switches_.circular_x = x;
    switches_.circular_y = y;
    // The autoencoder receives these flags as arguments on each call, but the diffusion and
    // control networks hold copies, which must be written for false as well as true or an earlier
    // setting would persist.
    for (DiffusionModelRunner* runner : {runners_.diffusion_model.get(), runners_.high_noise_diffusion_model.get()}) {
        if (runner != nullptr) {
            runner->circular_x = x;
            runner->circular_y = y;
        }
    }
    if (runners_.control_net != nullptr) {
        runners_.control_net->circular_x = x;
        runners_.control_net->circular_y = y;
    }
    if (x || y) {
        LOG_INFO("Using circular padding for convolutions (x=%s, y=%s)", x ? "true" : "false", y ? "true" : "false");
    }
}
