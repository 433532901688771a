/*
 * Runs encoding and decoding for the autoencoders built on this base: pixels are mapped to the
 * network's value range, computed whole or in spatial tiles, and mapped back after decoding. With
 * tiling enabled, get_tile_sizes picks the tile in latent units and tiled_compute hands the tiles
 * to process_tiles_2d; both paths end in compute_with_temporal_tiling, which may split time
 * further. A failed pass travels as an empty tensor. The shorter encode and decode overloads end
 * the runner's use of its back-end after the pass, while the longer ones let the caller keep it
 * for further calls.
 */
#include "model/vae/vae.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "registry/model_registry.h"
#include "runtime/tiling.h"

VAE::VAE(VXVersion version, ggml_backend_t backend, std::string prefix,
         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), version_(version), prefix_(std::move(prefix)) {}

VAE::~VAE() = default;

// Time is not split unless a derived class opts in. One that does needs a matching
// get_temporal_tile_output_scale as well, because the default of 1 means n input frames give n
// output frames.
bool VAE::supports_temporal_tiling(VAETemporalDirection) const { return false; }
int VAE::get_default_temporal_tile_frames(VAETemporalDirection) const { return 4; }
int VAE::get_default_temporal_tile_overlap(VAETemporalDirection) const { return 1; }
int VAE::get_temporal_tile_output_scale(VAETemporalDirection) const { return 1; }
vx::TilingConfig VAE::resolve_tiling_params(const vx::TilingConfig& tiling) const { return tiling; }
void VAE::set_conv2d_scale(float) {}

vx::Tensor<float> VAE::encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig tiling, bool circular_x,
                              bool circular_y) {
    return encode(n_threads, x, std::move(tiling), circular_x, circular_y, true);
}

vx::Tensor<float> VAE::decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig tiling, bool video,
                              bool circular_x, bool circular_y, bool silent) {
    return decode(n_threads, z, std::move(tiling), video, circular_x, circular_y, silent, true);
}

int VAE::get_scale_factor() const { return scale_factor_for(version_); }

int VAE::scale_factor_for(VXVersion version) { return version_traits(version).autoencoder_pixels_per_latent; }

bool VAE::get_tile_sizes(int& tile_w, int& tile_h, float& overlap, const vx::TilingConfig& settings, int64_t latent_w,
                         int64_t latent_h) const {
    // The encode and decode workers pass settings they have already resolved, so an override of
    // resolve_tiling_params has to accept its own result and give it back unchanged.
    const vx::TilingConfig tiling = resolve_tiling_params(settings);
    // The upper bounds let the latent sizes be narrowed to int later. An infinite or NaN overlap
    // is refused here because the clamp below could not turn NaN into a usable fraction.
    if (latent_w < 1 || latent_h < 1 || latent_w >= (1LL << 31) || latent_h >= (1LL << 31) ||
        !std::isfinite(tiling.target_overlap)) {
        LOG_ERROR("invalid VAE tiling dimensions or overlap");
        return false;
    }
    const int factor = get_scale_factor();
    int shift        = 0;
    // Finds the largest power of two not above the factor, so that pixel sizes become latent sizes
    // by shifting: a factor of 8 gives shift 3, and 256 pixels become 32 latents.
    while ((1 << (shift + 1)) <= factor) {
        shift++;
    }
    overlap = std::min(std::max(tiling.target_overlap, 0.0f), 0.5f);

    auto axis = [&](int absolute, float relative, int64_t latent, int& tile) {
        if (absolute < 0 || relative < 0.0f || !std::isfinite(relative)) {
            LOG_ERROR("VAE tile sizes and relative sizes must be finite and non-negative");
            return false;
        }
        // A tile spans at least 4 latents, or the whole axis when the latent is smaller than that.
        const int64_t minimum = std::min<int64_t>(latent, 4);
        int64_t candidate     = 0;
        // A relative size takes precedence over the absolute one. Up to 1 it is the fraction of
        // the axis a tile covers; above 1 it is the number of overlapping tiles that should span
        // the axis. With 3 tiles and overlap 0.5 the fraction is 1 / (3 * 0.5 + 0.5) = 0.5, so a
        // 128 latent axis gets tiles of 64, and 64 + 32 + 32 covers it.
        if (relative > 0.0f) {
            const double fraction =
                relative <= 1.0f ? (double)relative
                                 : 1.0 / ((double)relative * (1.0 - (double)overlap) + (double)overlap);
            candidate = (int64_t)std::floor(fraction * (double)latent);
        } else {
            candidate = (int64_t)(absolute == 0 ? 256 : absolute) >> shift;
        }
        // Only sizes the caller chose are refused for being too small; the 256 pixel default, used
        // when both settings are 0, is raised to the minimum instead. At factor 8, an explicit 24
        // pixels gives 3 latents and fails on an axis of 4 or more.
        if (candidate < minimum && (relative > 0.0f || absolute != 0)) {
            LOG_ERROR("VAE tile size must be at least %d image pixels on this axis", (int)(factor * minimum));
            return false;
        }
        // The cap at the latent size makes a tile equal to the axis when no split is needed, which
        // tiled_compute relies on to tell whole axes from split ones.
        tile = (int)std::min(std::max(candidate, minimum), latent);
        return true;
    };
    return axis(tiling.tile_size_w, tiling.rel_size_w, latent_w, tile_w) &&
           axis(tiling.tile_size_h, tiling.rel_size_h, latent_h, tile_h);
}

vx::Tensor<float> VAE::encode(int n_threads, const vx::Tensor<float>& x, vx::TilingConfig settings, bool circular_x,
                              bool circular_y, bool release_after) {
    const int64_t t0              = ggml_time_ms();
    const vx::TilingConfig tiling = resolve_tiling_params(settings);
    vx::Tensor<float> input       = x;
    // Maps 0 to -1, 0.5 to 0 and 1 to 1. It happens before tiling, so tiles are cut from input
    // that is already converted.
    if (signed_pixel_range_) {
        for (float& v : input.values()) {
            v = 2.0f * v - 1.0f;
        }
    }
    vx::Tensor<float> result;
    if (tiling.enabled && input.dim() >= 2) {
        const int f           = get_scale_factor();
        // Integer division: at factor 8 a width of 1030 pixels counts as 128 latents, and the 6
        // remaining pixels add none.
        const int64_t latent_w = input.shape()[0] / f;
        const int64_t latent_h = input.shape()[1] / f;
        int tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!get_tile_sizes(tile_w, tile_h, overlap, tiling, latent_w, latent_h)) {
            return {};
        }
        LOG_VERBOSE("VAE encode tile size: %dx%d pixels (%dx%d latent)", f * tile_w, f * tile_h, tile_w, tile_h);
        result = tiled_compute(input, n_threads, (int)latent_w, (int)latent_h, f, tile_w, tile_h, overlap, circular_x,
                               circular_y, false, tiling, "vae encode compute failed while processing a tile", false);
    } else {
        result = compute_with_temporal_tiling(n_threads, input, VAETemporalDirection::Encode, tiling);
    }
    // Comes before the check for an empty result, so a failed computation also releases the
    // back-end.
    if (release_after) {
        runner_end();
    }
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_VERBOSE("computing vae encode graph completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result;
}

vx::Tensor<float> VAE::decode(int n_threads, const vx::Tensor<float>& z, vx::TilingConfig settings, bool /*video*/,
                              bool circular_x, bool circular_y, bool silent, bool release_after) {
    const int64_t t0              = ggml_time_ms();
    const vx::TilingConfig tiling = resolve_tiling_params(settings);
    vx::Tensor<float> result;
    if (tiling.enabled && z.dim() >= 2) {
        const int f            = get_scale_factor();
        const int64_t latent_w = z.shape()[0];
        const int64_t latent_h = z.shape()[1];
        int tile_w = 0, tile_h = 0;
        float overlap = 0.0f;
        if (!get_tile_sizes(tile_w, tile_h, overlap, tiling, latent_w, latent_h)) {
            return {};
        }
        if (!silent) {
            LOG_VERBOSE("VAE decode tile size: %dx%d pixels (%dx%d latent)", f * tile_w, f * tile_h, tile_w, tile_h);
        }
        // The output extents are in pixels here, f times the latent: 64 x 64 latents at factor 8
        // give 512 x 512.
        result = tiled_compute(z, n_threads, (int)(f * latent_w), (int)(f * latent_h), f, tile_w, tile_h, overlap,
                               circular_x, circular_y, true, tiling, "vae decode compute failed while processing a tile",
                               silent);
    } else {
        result = compute_with_temporal_tiling(n_threads, z, VAETemporalDirection::Decode, tiling);
    }
    if (release_after) {
        runner_end();
    }
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    // The inverse of the mapping in encode, with a clamp because the network can overshoot: 1.2
    // becomes 1.1 and then 1. Networks that work on [0, 1] directly skip both, so their output is
    // returned without clamping.
    if (signed_pixel_range_) {
        for (float& v : result.values()) {
            v = std::min(std::max((v + 1.0f) * 0.5f, 0.0f), 1.0f);
        }
    }
    LOG_VERBOSE("computing vae decode graph completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result;
}

vx::Tensor<float> VAE::tiled_compute(const vx::Tensor<float>& x, int n_threads, int out_w, int out_h, int scale,
                                     int tile_w, int tile_h, float overlap, bool wrap_x, bool wrap_y, bool decode,
                                     const vx::TilingConfig& tiling, const std::string& error_message, bool silent) {
    // The runner's own wrap flags are changed for the duration of the tiles and put back at the
    // end, so the next call starts from the caller's settings.
    const bool saved_x = circular_x;
    const bool saved_y = circular_y;
    if (x.dim() < 2) {
        return {};
    }
    // Tile sizes are in latent units, so they are compared with the latent side: the input when
    // decoding, the output when encoding.
    const int64_t latent_w = decode ? x.shape()[0] : out_w;
    const int64_t latent_h = decode ? x.shape()[1] : out_h;
    const bool want_x      = wrap_x || saved_x;
    const bool want_y      = wrap_y || saved_y;
    // One tile covering a wrapped axis: the network pads circularly itself;
    // a split axis: the tiles wrap around instead.
    circular_x = want_x && latent_w <= tile_w;
    circular_y = want_y && latent_h <= tile_h;
    // At most one of the two wrap mechanisms is active per axis. With a tile of 64, a wrapped
    // latent axis of 64 is padded by the network, while one of 96 is wrapped by the tiler.
    const bool tiler_x = want_x && latent_w > tile_w;
    const bool tiler_y = want_y && latent_h > tile_h;
    const VAETemporalDirection direction = decode ? VAETemporalDirection::Decode : VAETemporalDirection::Encode;
    vx::Tensor<float> result = process_tiles_2d(
        x, out_w, out_h, scale, tile_w, tile_h, overlap, tiler_x, tiler_y,
        [&](const vx::Tensor<float>& tile) {
            // Spatial tiling is the outer loop and temporal tiling the inner one: each spatial
            // tile of a video passes through its own set of time windows.
            vx::Tensor<float> out = compute_with_temporal_tiling(n_threads, tile, direction, tiling);
            if (out.empty()) {
                LOG_ERROR("%s", error_message.c_str());
            }
            return out;
        },
        silent);
    circular_x = saved_x;
    circular_y = saved_y;
    return result;
}
