// Enlarging latent videos for the refine pass by interpolation (see
// video_latent_upscale.h).
#include "pipeline/video_latent_upscale.h"

#include <optional>
#include <vector>

#include "core/log.h"
#include "core/media/video_frames.h"
#include "core/tensor/audio_video_packing.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor_ops.h"
#include "pipeline/generation_context.h"
#include "pipeline/request.h"
#include "registry/model_registry.h"
#include "runtime/latent_interpolation.h"

namespace vx::pipeline {

namespace {

using vx::frames::extent;

} // namespace

// Splits off any sound latent, interpolates the video part in width and height, and packs the two
// again. A null context or an empty latent gives an empty result without a log line.
Tensor<float> upscale_spatial_video_latent(GenerationContext* context, const GenerationRequest& request,
                                           const Tensor<float>& latent, int32_t audio_latent_frames) {
    if (context == nullptr || latent.empty()) {
        return {};
    }
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("video latent spatial upscale expects a 4D or 5D latent");
        return {};
    }
    // Hires targets are in pixels and the latent's sides in cells. The division drops remainders:
    // with factor 8, 1284 pixels become 160 cells. A factor of zero or less counts as 1, which
    // also avoids dividing by zero.
    const int factor       = request.vae_scale_factor > 0 ? request.vae_scale_factor : 1;
    const int64_t target_w = request.hires.target_width / factor;
    const int64_t target_h = request.hires.target_height / factor;
    // Also catches a positive target smaller than one cell, such as 7 pixels with factor 8, which
    // divides to 0.
    if (target_w <= 0 || target_h <= 0) {
        LOG_ERROR("video latent spatial upscale target must be positive: %dx%d", request.hires.target_width,
                  request.hires.target_height);
        return {};
    }
    // Checked before the upscaler is looked up, so a target of the same size succeeds whatever
    // upscaler the request names.
    if (target_w == latent.shape()[0] && target_h == latent.shape()[1]) {
        LOG_DEBUG("video latent spatial upscale: target equals the draft latent size, skipping");
        return latent;
    }
    const std::optional<LatentInterpolation> rule = latent_interpolation(request.hires.upscaler);
    if (!rule) {
        // The video pipeline admits only the interpolating upscalers here.
        LOG_ERROR("video latent spatial upscale needs an interpolating latent upscaler, got '%s'",
                  vx_hires_upscaler_name(request.hires.upscaler));
        return {};
    }
    // The sound lies behind the video channels, so interpolating the packed latent would resize
    // the sound as if it were picture.
    const SplitLatent split = split_packed_latent(latent, audio_latent_frames, context->get_latent_channel(),
                                                  video_latent_hooks(context->version().record()).unpack_audio);
    // Going on without the sound part would leave nothing to pack behind the enlarged video.
    if (split.packed && split.audio.empty()) {
        LOG_ERROR("failed to unpack audio latent before spatial latent upscale");
        return {};
    }
    // Only width and height are replaced: [60, 34, 21, 16, 1] with a 120x68 target becomes [120,
    // 68, 21, 16, 1].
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
    return split.packed ? pack_audio_and_video_latents(resized, split.audio) : resized;
}

} // namespace vx::pipeline
