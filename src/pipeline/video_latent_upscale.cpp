// Enlarging latent videos for the refine pass, and the LTX re-conditioning
// before it.
#include "pipeline/video_latent_upscale.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/media/image_conversion.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "model/upscaler/h3_latent_upscaler.h"
#include "model/upscaler/ltx_latent_upscaler.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "pipeline/audio_video_latents.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"
#include "registry/model_registry.h"

namespace vx::pipeline {

namespace {

// A packed latent split into its video channels and audio latent.
struct SplitLatent {
    Tensor<float> video;
    Tensor<float> audio; // empty for a latent without extra channels
    bool packed = false;
};

SplitLatent split_latent(const VeltrixGGML* engine, const Tensor<float>& latent, int32_t audio_latent_frames,
                         bool zoduruv_layout) {
    SplitLatent out;
    const int32_t channels = engine->get_latent_channel();
    if (latent.dim() < 4 || latent.shape()[3] <= channels) {
        out.video = latent;
        return out;
    }
    out.packed = true;
    out.video  = ops::slice(latent, 3, 0, channels);
    out.audio  = zoduruv_layout ? unpack_minimax_h3_audio_latent(latent, audio_latent_frames, channels)
                                : unpack_ltxav_audio_latent(latent, audio_latent_frames, channels);
    return out;
}

// The interpolation of each interpolating latent upscaler.
struct InterpolationRule {
    ops::InterpolateMode mode;
    bool antialias;
};

std::optional<InterpolationRule> interpolation_rule(vx_hires_upscaler_t upscaler) {
    switch (upscaler) {
        case VX_HIRES_UPSCALER_LATENT: return InterpolationRule{ops::InterpolateMode::Bilinear, false};
        case VX_HIRES_UPSCALER_LATENT_NEAREST: return InterpolationRule{ops::InterpolateMode::Nearest, false};
        case VX_HIRES_UPSCALER_LATENT_NEAREST_EXACT:
            return InterpolationRule{ops::InterpolateMode::NearestExact, false};
        case VX_HIRES_UPSCALER_LATENT_ANTIALIASED: return InterpolationRule{ops::InterpolateMode::Bilinear, true};
        case VX_HIRES_UPSCALER_LATENT_BICUBIC: return InterpolationRule{ops::InterpolateMode::Bicubic, false};
        case VX_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED:
            return InterpolationRule{ops::InterpolateMode::Bicubic, true};
        default: return std::nullopt;
    }
}

long long extent(const Tensor<float>& t, size_t dim) {
    return static_cast<int64_t>(dim) < t.dim() ? static_cast<long long>(t.shape()[dim]) : 1;
}

// A learned latent upscaler of one file, loaded for one upscale: its file is
// a model source of the manager (every stored name under `prefix`) and its
// weights are registered while the session lives; leaving ends the run and
// drops both. `label` names the network in the error lines.
template <typename Runner>
class LatentUpsamplerSession {
public:
    LatentUpsamplerSession(VeltrixGGML* engine, const std::string& path, const char* prefix, const char* label)
        : manager_(engine->model_manager) {
        ggml_backend_t runtime_backend = engine->backends.runtime_backend(VX_BACKEND_MODULE_UPSCALER);
        ggml_backend_t params_backend  = engine->backends.params_backend(VX_BACKEND_MODULE_UPSCALER);
        if (runtime_backend == nullptr || params_backend == nullptr) {
            LOG_ERROR("failed to initialize %s backends", label);
            return;
        }
        ModelLoader loader;
        if (!loader.init_from_file(path, std::string(prefix) + ".")) {
            LOG_ERROR("failed to load %s '%s'", label, path.c_str());
            return;
        }
        const TensorStorageMap catalogue = loader.tensor_storage_map;
        source_                          = manager_->register_model_source(std::move(loader));
        if (source_ == 0) {
            LOG_ERROR("failed to load %s '%s'", label, path.c_str());
            return;
        }
        runner_ = std::make_unique<Runner>(runtime_backend, catalogue, prefix, manager_);
        if (runner_->network() == nullptr) {
            LOG_ERROR("unsupported %s '%s'", label, path.c_str());
            return;
        }
        runner_->set_max_graph_vram_bytes(engine->max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_UPSCALER));
        std::map<std::string, ggml_tensor*> params;
        runner_->get_param_tensors(params);
        std::vector<ggml_tensor*> weights;
        for (const auto& [name, tensor] : params) {
            weights.push_back(tensor);
        }
        const auto mode = engine->backends.params_backend_is_disk(VX_BACKEND_MODULE_UPSCALER)
                              ? ModelManager::ResidencyMode::Disk
                              : ModelManager::ResidencyMode::Resident;
        if (!manager_->register_param_tensors(ModelComponent::LatentUpscaler, params, mode, runtime_backend,
                                              params_backend, nullptr, false, false, nullptr, source_)) {
            LOG_ERROR("register %s weights failed: '%s'", label, path.c_str());
            return;
        }
        weights_ = std::move(weights);
        if (!manager_->validate_param_tensors(weights_)) {
            LOG_ERROR("%s weights do not fit its network: '%s'", label, path.c_str());
            return;
        }
        loaded_ = true;
    }
    ~LatentUpsamplerSession() {
        if (runner_) {
            runner_->runner_end();
        }
        // The manager refuses to drop a source while weights of it are registered.
        GGML_ASSERT(manager_->unregister_param_tensors(weights_));
        runner_.reset();
        if (source_ != 0) {
            GGML_ASSERT(manager_->unregister_model_source(source_));
        }
    }
    LatentUpsamplerSession(const LatentUpsamplerSession&)            = delete;
    LatentUpsamplerSession& operator=(const LatentUpsamplerSession&) = delete;

    bool    loaded() const { return loaded_; }
    Runner& runner() { return *runner_; }

private:
    std::shared_ptr<ModelManager> manager_;
    uint64_t                      source_ = 0;
    std::unique_ptr<Runner>       runner_;
    std::vector<ggml_tensor*>     weights_;
    bool                          loaded_ = false;
};

} // namespace

Tensor<float> upscale_spatial_video_latent(VeltrixGGML* engine, const GenerationRequest& request,
                                           const Tensor<float>& latent, int32_t audio_latent_frames) {
    if (engine == nullptr || latent.empty()) {
        return {};
    }
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("video latent spatial upscale expects a 4D or 5D latent");
        return {};
    }
    const int factor       = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
    const int64_t target_w = request.hires.target_width / factor;
    const int64_t target_h = request.hires.target_height / factor;
    if (target_w <= 0 || target_h <= 0) {
        LOG_ERROR("video latent spatial upscale target must be positive: %dx%d", request.hires.target_width,
                  request.hires.target_height);
        return {};
    }
    if (target_w == latent.shape()[0] && target_h == latent.shape()[1]) {
        LOG_DEBUG("video latent spatial upscale: target equals the draft latent size, skipping");
        return latent;
    }
    const std::optional<InterpolationRule> rule = interpolation_rule(request.hires.upscaler);
    if (!rule) {
        // The video pipeline admits only the interpolating upscalers here.
        LOG_ERROR("video latent spatial upscale needs an interpolating latent upscaler, got '%s'",
                  vx_hires_upscaler_name(request.hires.upscaler));
        return {};
    }
    const SplitLatent split = split_latent(engine, latent, audio_latent_frames, in_zoduruv_u3_group(engine->version));
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before spatial latent upscale");
        return {};
    }
    std::vector<int64_t> shape = split.video.shape();
    shape[0]                   = target_w;
    shape[1]                   = target_h;
    LOG_INFO("video latent %s spatial upscale: %lldx%lldx%lldx%lld -> %lldx%lldx%lldx%lld",
             vx_hires_upscaler_name(request.hires.upscaler), extent(split.video, 0), extent(split.video, 1),
             extent(split.video, 2), extent(split.video, 3), (long long)shape[0], (long long)shape[1],
             (long long)shape[2], (long long)shape[3]);
    Tensor<float> resized = ops::interpolate(split.video, shape, rule->mode, false, rule->antialias);
    if (resized.empty()) {
        LOG_ERROR("video latent spatial upscale failed");
        return {};
    }
    return split.packed ? pack_ltxav_audio_and_video_latents(resized, split.audio) : resized;
}

Tensor<float> upscale_ltx_spatial_video_latent(VeltrixGGML* engine, const char* model_path,
                                               const Tensor<float>& latent, int32_t audio_latent_frames) {
    if (engine == nullptr || !engine->model_manager || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("LTX latent spatial upscale expects a 4D or 5D latent");
        return {};
    }
    const SplitLatent split = split_latent(engine, latent, audio_latent_frames, false);
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before LTX latent spatial upscale");
        return {};
    }
    LatentUpsamplerSession<LTXVUpsampler::LatentUpsamplerRunner> upsampler(engine, model_path, "ltx_latent_upsampler",
                                                                           "LTX latent upsampler");
    if (!upsampler.loaded()) {
        return {};
    }
    const Tensor<float> raw = engine->un_normalize_ltx_video_latents(split.video);
    if (raw.empty()) {
        return {};
    }
    const Tensor<float> upscaled = upsampler.runner().compute(engine->n_threads, raw);
    if (upscaled.empty()) {
        LOG_ERROR("LTX latent upsampler failed on '%s'", model_path);
        return {};
    }
    LOG_INFO("LTX latent upsampler: %lldx%lldx%lld -> %lldx%lldx%lld", extent(raw, 0), extent(raw, 1), extent(raw, 2),
             extent(upscaled, 0), extent(upscaled, 1), extent(upscaled, 2));
    const Tensor<float> video = engine->normalize_ltx_video_latents(upscaled);
    if (video.empty()) {
        return {};
    }
    return split.packed ? pack_ltxav_audio_and_video_latents(video, split.audio) : video;
}

Tensor<float> upscale_h3_learned_video_latent(VeltrixGGML* engine, const char* model_path,
                                              const Tensor<float>& latent, int32_t audio_latent_frames,
                                              int64_t target_width, int64_t target_height) {
    if (engine == nullptr || !engine->model_manager || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("H3 learned latent upscale requires a hires model path");
        return {};
    }
    if (latent.dim() >= 2 && target_width == latent.shape()[0] && target_height == latent.shape()[1]) {
        LOG_DEBUG("H3 learned latent upscale: target equals the draft latent size, skipping");
        return latent;
    }
    const SplitLatent split = split_latent(engine, latent, audio_latent_frames, true);
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before H3 learned latent upscale");
        return {};
    }
    LatentUpsamplerSession<H3VUpsampler::H3LatentUpscalerRunner> upscaler(engine, model_path, "h3_latent_upscaler",
                                                                          "H3 latent upscaler");
    if (!upscaler.loaded()) {
        return {};
    }
    LOG_INFO("video latent H3 learned upscale: %lldx%lldx%lld -> %lldx%lldx%lld", extent(split.video, 0),
             extent(split.video, 1), extent(split.video, 2), static_cast<long long>(target_width),
             static_cast<long long>(target_height), extent(split.video, 2));
    const Tensor<float> upscaled =
        upscaler.runner().compute(engine->n_threads, split.video, target_width, target_height);
    if (upscaled.empty()) {
        LOG_ERROR("H3 learned latent upscale failed: '%s'", model_path);
        return {};
    }
    return split.packed ? pack_ltxav_audio_and_video_latents(upscaled, split.audio) : upscaled;
}

bool apply_ltxv_refine_image_conditioning(VeltrixGGML* engine, const VideoConfig& config,
                                          const GenerationRequest& hires_request,
                                          const ImageGenerationLatents& latents, Tensor<float>* latent,
                                          Tensor<float>* mask, Tensor<float>* positions) {
    if (engine == nullptr || latent == nullptr || latent->empty() ||
        (config.init_image.data == nullptr && config.end_image.data == nullptr)) {
        return true;
    }
    if (latent->dim() < 4) {
        LOG_ERROR("LTXV refine conditioning expects a 4D or 5D latent");
        return false;
    }
    const SplitLatent split = split_latent(engine, *latent, latents.audio_latent_frames, false);
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack LTXAV audio latent before image-to-video inplace conditioning");
        return false;
    }
    Tensor<float> video   = split.video;
    const int64_t w       = video.shape()[0];
    const int64_t h       = video.shape()[1];
    const int64_t t       = video.shape()[2];
    const int factor      = hires_request.vae_scale_factor > 0 ? hires_request.vae_scale_factor : 1;
    const int pixel_w     = static_cast<int>(w * factor);
    const int pixel_h     = static_cast<int>(h * factor);
    Tensor<float> fresh   = Tensor<float>::full({w, h, t, 1, 1}, 1.0f);
    const int channels    = engine->get_image_channels();
    auto pixels = [&](const Image& image) {
        return ensure_image_tensor_channels(vx_image_to_tensor(image, pixel_w, pixel_h, true), channels);
    };

    if (config.init_image.data != nullptr) {
        const Tensor<float> image = pixels(config.init_image);
        const Tensor<float> encoded =
            image.empty() ? Tensor<float>() : encode_ltxav_condition_image(engine, image, "init");
        if (encoded.empty() || !apply_ltxav_condition_by_latent_index(&video, &fresh, encoded, 0, "init", 0.0f)) {
            return false;
        }
    }
    Tensor<float> new_positions;
    if (config.end_image.data != nullptr) {
        const Tensor<float> image = pixels(config.end_image);
        const Tensor<float> encoded =
            image.empty() ? Tensor<float>() : encode_ltxav_condition_image(engine, image, "end");
        if (encoded.empty()) {
            return false;
        }
        if (hires_request.video_frames != 1) {
            if (latents.keyframe_latent_frames <= 0 || latents.target_latent_frames <= 0) {
                LOG_ERROR("LTXV FLF2V refine conditioning requires low-resolution keyframe conditioning metadata");
                return false;
            }
            if (!apply_ltxav_condition_by_latent_index(&video, &fresh, encoded, latents.target_latent_frames, "end",
                                                       0.0f)) {
                return false;
            }
            new_positions = build_ltxv_video_positions(w, h, latents.target_latent_frames, encoded.shape()[2],
                                                       hires_request.video_frames - 1, hires_request.fps, factor);
        } else if (!apply_ltxav_condition_by_latent_index(&video, &fresh, encoded, 0, "end", 0.0f)) {
            return false;
        }
    }

    if (split.packed) {
        *latent = pack_ltxav_audio_and_video_latents(video, split.audio);
        if (mask != nullptr) {
            *mask = pack_ltxav_audio_and_video_denoise_mask(fresh, video, split.audio);
        }
    } else {
        *latent = video;
        if (mask != nullptr) {
            *mask = fresh;
        }
    }
    if (positions != nullptr && !new_positions.empty()) {
        *positions = new_positions;
    }
    LOG_INFO("LTXV refine image conditioning applied at %dx%d", pixel_w, pixel_h);
    return true;
}

} // namespace vx::pipeline
