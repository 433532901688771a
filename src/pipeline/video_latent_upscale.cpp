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
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "pipeline/audio_video_latents.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_latents.h"
#include "pipeline/request.h"

namespace vx::pipeline {

namespace {

bool is_zoduruv(VXVersion version) {
    return version == VERSION_ZODURUV_U3 || version == VERSION_R_E3_RAVAV || version == VERSION_RORORUV_A3_VEDID;
}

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

constexpr const char* kH3UpscalerPrefix = "h3_latent_upscaler";

// A learned upscaler of one call: its file as a model source, its runner and
// registered weights, all given back to the manager when the call leaves.
struct H3UpscalerSession {
    ModelManager&                                         manager;
    uint64_t                                              source = 0;
    std::unique_ptr<H3VUpsampler::H3LatentUpscalerRunner> runner;
    std::vector<ggml_tensor*>                             weights;

    explicit H3UpscalerSession(ModelManager& manager) : manager(manager) {}
    ~H3UpscalerSession() {
        if (runner) {
            runner->runner_end();
        }
        // The manager refuses to drop a source while weights of it are registered.
        if (!weights.empty()) {
            manager.unregister_param_tensors(weights);
        }
        runner.reset();
        if (source != 0) {
            manager.unregister_model_source(source);
        }
    }
    H3UpscalerSession(const H3UpscalerSession&)            = delete;
    H3UpscalerSession& operator=(const H3UpscalerSession&) = delete;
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
    const SplitLatent split = split_latent(engine, latent, audio_latent_frames, is_zoduruv(engine->version));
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
                                               const Tensor<float>& latent, int32_t) {
    if (engine == nullptr || !engine->model_manager || latent.empty()) {
        return {};
    }
    if (model_path == nullptr || model_path[0] == '\0') {
        LOG_ERROR("LTX latent spatial upscale requires a model path");
        return {};
    }
    LOG_ERROR("LTX latent spatial upscale: the learned latent upsampler is not available in this build ('%s')",
              model_path);
    return {};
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
    ModelManager&  manager         = *engine->model_manager;
    ggml_backend_t runtime_backend = engine->backends.runtime_backend(VX_BACKEND_MODULE_UPSCALER);
    ggml_backend_t params_backend  = engine->backends.params_backend(VX_BACKEND_MODULE_UPSCALER);
    if (runtime_backend == nullptr || params_backend == nullptr) {
        LOG_ERROR("failed to initialize upscaler backends");
        return {};
    }
    // Every stored name enters the catalogue under the runner's prefix.
    ModelLoader loader;
    if (!loader.init_from_file(model_path, std::string(kH3UpscalerPrefix) + ".")) {
        LOG_ERROR("init H3 latent upscaler model loader failed: '%s'", model_path);
        return {};
    }
    const TensorStorageMap catalogue = loader.tensor_storage_map;
    H3UpscalerSession      session(manager);
    session.source = manager.register_model_source(std::move(loader));
    if (session.source == 0) {
        return {};
    }
    session.runner = std::make_unique<H3VUpsampler::H3LatentUpscalerRunner>(runtime_backend, catalogue,
                                                                            kH3UpscalerPrefix, engine->model_manager);
    if (session.runner->network() == nullptr) {
        LOG_ERROR("unsupported H3 latent upscaler weights: '%s'", model_path);
        return {};
    }
    session.runner->set_max_graph_vram_bytes(engine->max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_UPSCALER));
    std::map<std::string, ggml_tensor*> params;
    session.runner->get_param_tensors(params);
    for (const auto& [name, tensor] : params) {
        session.weights.push_back(tensor);
    }
    const auto mode = engine->backends.params_backend_is_disk(VX_BACKEND_MODULE_UPSCALER)
                          ? ModelManager::ResidencyMode::Disk
                          : ModelManager::ResidencyMode::Resident;
    if (!manager.register_param_tensors(ModelComponent::Upscaler, params, mode, runtime_backend, params_backend,
                                        nullptr, false, false, nullptr, session.source) ||
        !manager.validate_param_tensors(session.weights)) {
        LOG_ERROR("register H3 latent upscaler weights failed: '%s'", model_path);
        return {};
    }
    LOG_INFO("video latent H3 learned upscale: %lldx%lldx%lld -> %lldx%lldx%lld", extent(split.video, 0),
             extent(split.video, 1), extent(split.video, 2), static_cast<long long>(target_width),
             static_cast<long long>(target_height), extent(split.video, 2));
    const Tensor<float> upscaled =
        session.runner->compute(engine->n_threads, split.video, target_width, target_height);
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
