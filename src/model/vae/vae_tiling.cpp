/*
 * Splits a video along time into overlapping windows, runs the network on each and blends the
 * results into one output. The settings come from a derived class's defaults overridden by the
 * extra tiling arguments; make_vae_temporal_tile_plan turns them into windows, and
 * process_vae_temporal_tiles_blended adds up weighted frames and divides by the summed weights.
 * compute_with_temporal_tiling is the entry point and falls back to one whole pass when time
 * cannot or need not be split. Time is the third extent throughout, and failures return an empty
 * tensor.
 */
#include "model/vae/vae_tiling.h"

#include <algorithm>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "model/vae/vae.h"

namespace {

// Rises from 0 at 0 to 1 at 1 with flat ends, and its values at a and 1 - a add up to 1. Two
// opposite ramps over the same frames therefore share the weight exactly, such as 0.5 each at the
// midpoint.
float smootherstep(float a) { return a * a * a * (a * (6.0f * a - 15.0f) + 10.0f); }

} // namespace

VAETemporalTilingConfig resolve_vae_temporal_tiling_config(const vx::TilingConfig& tiling, int default_tile_frames,
                                                           int default_overlap) {
    VAETemporalTilingConfig config;
    config.tile_frames   = std::max(default_tile_frames, 1);
    config.overlap       = std::max(default_overlap, 0);
    config.decode_frames = 1;
    for (const auto& [key, value] : parse_key_value_args(tiling.extra_tiling_args, "VAE extra tiling arg")) {
        const bool frames = key == "temporal_tile_frames" || key == "temporal_tile_size";
        // Keys meant for other settings are passed over without a warning; only a bad value for a
        // key known here is reported.
        if (!frames && key != "temporal_tile_overlap" && key != "temporal_decode_frames") {
            continue;
        }
        int v = 0;
        // A value that is not an integer leaves the setting as it was, so the default survives.
        if (!parse_strict_int(value, v)) {
            LOG_WARN("ignoring invalid VAE extra tiling arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (frames) {
            // Out-of-range numbers are clamped, not refused: 0 frames becomes 1, and a negative
            // overlap becomes 0.
            config.tile_frames = std::max(v, 1);
        } else if (key == "temporal_tile_overlap") {
            config.overlap = std::max(v, 0);
        } else {
            config.decode_frames = std::max(v, 1);
        }
    }
    return config;
}

VAETemporalTilePlan make_vae_temporal_tile_plan(int64_t total, const VAETemporalTilingConfig& config) {
    VAETemporalTilePlan plan;
    plan.tile_frames = std::max(config.tile_frames, 1);
    plan.overlap     = total < 2 ? 0 : std::max(config.overlap, 0);
    // The overlap must stay below the window length, or the start would not advance by the
    // difference of the two.
    if (plan.overlap >= plan.tile_frames) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), adjusting values "
                 "to avoid empty decode windows",
                 plan.overlap, plan.tile_frames);
        plan.overlap = plan.tile_frames - 1;
    }
    // Keeps the overlap below the total so that at least one window is made. With 3 frames,
    // windows of 8 and overlap 5, the overlap drops to 2 and the plan is the single window [0, 3).
    if (total >= 2 && plan.overlap >= total) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to total frames (%lld), adjusting values to "
                 "process at least one tile",
                 plan.overlap, (long long)total);
        plan.overlap = (int)(total - 1);
    }
    plan.stride = std::max(plan.tile_frames - plan.overlap, 1);
    // After the adjustments above this holds only when there are no frames, and the plan stays
    // empty.
    if (total <= plan.overlap) {
        return plan;
    }
    int64_t start = 0;
    // For 10 frames, windows of 4 and overlap 1 the stride is 3 and the windows are [0, 4), [3, 7)
    // and [6, 10). Stopping at total minus overlap prevents a further window [9, 10) that would
    // hold nothing but frames already covered.
    do {
        VAETemporalTile tile;
        tile.index    = (int)plan.tiles.size();
        tile.start    = start;
        tile.end      = std::min<int64_t>(start + plan.tile_frames, total);
        // Counts the frames shared with the following window, hence 0 for the last one.
        tile.overlap  = start + plan.tile_frames < total ? plan.overlap : 0;
        tile.is_first = start == 0;
        tile.is_last  = start + plan.tile_frames >= total;
        plan.tiles.push_back(tile);
        start += plan.stride;
    } while (start < total - plan.overlap);
    return plan;
}

vx::Tensor<float> process_vae_temporal_tiles_blended(const vx::Tensor<float>& x, const VAETemporalTilePlan& plan,
                                                     const std::function<int64_t(int64_t)>& output_frames_for,
                                                     const std::function<int64_t(int64_t)>& output_offset_for,
                                                     const TemporalTileFunction& tile_fn, const std::string& desc) {
    if (x.dim() < 3) {
        return {};
    }
    const int64_t output_frames = output_frames_for(x.shape()[2]);
    // The number of output frames two neighbouring windows share. With a scale of 4, an overlap of
    // 1 latent frame gives 1 shared frame and an overlap of 2 gives 5.
    const int64_t blend         = output_frames_for(plan.overlap);
    std::vector<float> weight((size_t)std::max<int64_t>(output_frames, 0), 0.0f);
    if (plan.tiles.empty()) {
        return {};
    }
    vx::Tensor<float> output;
    int64_t frame_size = 0; // W * H
    int64_t planes     = 0; // elements beyond the third extent
    for (const VAETemporalTile& window : plan.tiles) {
        vx::Tensor<float> slice = vx::ops::slice(x, 2, window.start, window.end);
        LOG_VERBOSE("%s temporal tile %d/%d: input frames [%lld, %lld)", desc.c_str(), window.index + 1,
                    (int)plan.tiles.size(), (long long)window.start, (long long)window.end);
        vx::Tensor<float> result = tile_fn(slice, window);
        if (result.empty()) {
            return {};
        }
        const int64_t m = output_frames_for(window.end - window.start);
        // The blending below indexes the result by m, so a window with a different frame count
        // must be refused before its values are read.
        if (result.dim() < 3 || result.shape()[2] != m) {
            LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld", (long long)m,
                      (long long)(result.dim() < 3 ? -1 : result.shape()[2]));
            return {};
        }
        // The output's width, height and channels are known only from the first result. Its time
        // extent is widened to the full length, and the additions below rely on the new tensor
        // holding zeros.
        if (output.empty()) {
            vx::TensorShape shape = result.shape();
            shape[2]              = output_frames;
            output                = vx::Tensor<float>(shape);
            frame_size            = shape[0] * shape[1];
            planes                = output.numel() / std::max<int64_t>(frame_size * output_frames, 1);
        } else {
            if (result.dim() != output.dim()) {
                LOG_ERROR("temporal tile output rank mismatch: expected %lld, got %lld", (long long)output.dim(),
                          (long long)result.dim());
                return {};
            }
            for (size_t d = 0; d < (size_t)result.dim(); d++) {
                // The time extent is left out because it was checked against m, and a window is
                // normally shorter than the whole output.
                if (d != 2 && result.shape()[d] != output.shape()[d]) {
                    LOG_ERROR("temporal tile output shape mismatch at dimension %zu", d);
                    return {};
                }
            }
        }
        const float* res = result.values().data();
        float* out       = output.values().data();
        for (int64_t i = 0; i < m; i++) {
            float w = 1.0f;
            if (!window.is_first && i < blend) {
                // Fades the window in over the shared frames. The ramp starts at 1 / (blend + 1),
                // never at 0, so each frame keeps some weight; with one shared frame both windows
                // weigh 0.5.
                w = smootherstep((float)(i + 1) / (float)(blend + 1));
            }
            if (!window.is_last && blend >= 1 && i >= m - blend) {
                // Multiplied, not assigned, because in a short window a frame can lie in the
                // fade-in and the fade-out at once.
                w *= smootherstep((float)(m - i) / (float)(blend + 1));
            }
            // With a scale of 4, window [0, 4) fills output frames 0 to 12 and window [3, 7) fills
            // 12 to 24, so frame 12 is the one blended.
            const int64_t f = output_offset_for(window.start) + i;
            if (f < 0 || f >= output_frames) {
                LOG_ERROR("temporal tiling precondition failed: output_frame >= 0 && output_frame < output_frames");
                return {};
            }
            weight[(size_t)f] += w;
            for (int64_t p = 0; p < planes; p++) {
                // Width and height vary fastest, then time, then the remaining extents. The two
                // strides differ because the window has m frames per plane and the output has
                // output_frames.
                const float* src = res + (p * m + i) * frame_size;
                float* dst       = out + (p * output_frames + f) * frame_size;
                for (int64_t k = 0; k < frame_size; k++) {
                    dst[k] += w * src[k];
                }
            }
        }
    }
    float* out = output.values().data();
    for (int64_t f = 0; f < output_frames; f++) {
        // A frame no window reached would be divided by zero. This happens with a scale of 4 and
        // no overlap: windows [0, 4) and [4, 8) fill frames 0 to 12 and 16 to 28, leaving 13 to 15
        // empty. The negated test also catches NaN.
        if (!(weight[(size_t)f] > 0.0f)) {
            LOG_ERROR("temporal tiling left output frame %lld uncovered", (long long)f);
            return {};
        }
        // Holds the weight sum itself, not its reciprocal. Dividing by it keeps brightness even
        // where the ramps do not add up to 1.
        const float inv = weight[(size_t)f];
        for (int64_t p = 0; p < planes; p++) {
            float* dst = out + (p * output_frames + f) * frame_size;
            for (int64_t k = 0; k < frame_size; k++) {
                dst[k] /= inv;
            }
        }
    }
    return output;
}

vx::Tensor<float> process_vae_temporal_tiles_blended(const vx::Tensor<float>& x, const VAETemporalTilePlan& plan,
                                                     int output_scale, const TemporalTileFunction& tile_fn,
                                                     const std::string& desc) {
    // The first latent frame yields one output frame and each later one yields output_scale: at
    // scale 4, 5 latent frames become 17. No frames yield none, which makes the blend length 0
    // when there is no overlap.
    return process_vae_temporal_tiles_blended(
        x, plan, [output_scale](int64_t n) { return n >= 1 ? (n - 1) * output_scale + 1 : (int64_t)0; },
        [output_scale](int64_t s) { return s * output_scale; }, tile_fn, desc);
}

vx::Tensor<float> VAE::compute_with_temporal_tiling(int n_threads, const vx::Tensor<float>& x,
                                                    VAETemporalDirection direction, const vx::TilingConfig& tiling) {
    // Only a rank 5 video [W, H, T, C, N] with more than one frame can be split; in other layouts
    // the third extent is not time.
    if (tiling.temporal_tiling && x.dim() == 5 && x.shape()[2] > 1) {
        if (supports_temporal_tiling(direction)) {
            const VAETemporalTilingConfig config = resolve_vae_temporal_tiling_config(
                tiling, get_default_temporal_tile_frames(direction), get_default_temporal_tile_overlap(direction));
            return _compute_temporal_tiled(n_threads, x, direction, config);
        }
        LOG_WARN("%s does not support temporal tiling for %s; processing the full temporal dimension",
                 get_desc().c_str(), direction == VAETemporalDirection::Decode ? "decode" : "encode");
    }
    return _compute(n_threads, x, direction == VAETemporalDirection::Decode);
}

vx::Tensor<float> VAE::_compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                               VAETemporalDirection direction, const VAETemporalTilingConfig& config) {
    // Encoding is not split in this base version, even if a derived class reports support for it;
    // splitting it takes an override of this method.
    if (direction == VAETemporalDirection::Encode) {
        return _compute(n_threads, x, false);
    }
    const int scale                  = get_temporal_tile_output_scale(VAETemporalDirection::Decode);
    VAETemporalTilingConfig settings = config;
    const int64_t frames             = x.dim() >= 3 ? x.shape()[2] : 1;
    // Above a scale of 1, windows that merely touch leave a gap in the output, since each yields
    // (n - 1) * scale + 1 frames. A clip that fits in one window has no neighbour and needs no
    // overlap.
    if (scale >= 2 && settings.overlap == 0 && frames > settings.tile_frames) {
        LOG_WARN("%s temporal decode requires at least one overlapping latent frame; using overlap=1",
                 get_desc().c_str());
        settings.overlap = 1;
    }
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(frames, settings);
    LOG_VERBOSE("%s temporal tiling: tile_frames=%d, overlap=%d, total_frames=%lld, tiles=%d", get_desc().c_str(),
                plan.tile_frames, plan.overlap, (long long)frames, (int)plan.tiles.size());
    if (scale < 1) {
        LOG_ERROR("temporal tiling precondition failed: output_scale >= 1");
        return {};
    }
    // Each window is a separate decoder pass with nothing carried over from the one before, so
    // continuity across a seam comes from the blended frames alone.
    return process_vae_temporal_tiles_blended(
        x, plan, scale,
        [&](const vx::Tensor<float>& slice, const VAETemporalTile&) { return _compute(n_threads, slice, true); },
        get_desc());
}
