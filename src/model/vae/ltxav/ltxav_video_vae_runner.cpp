/*
 * Wraps the LTX video network in the engine's autoencoder interface: it checks clips and latents,
 * builds the ggml graphs and hands back tensors of the expected rank. The constructor reads the
 * network variant from the tensor names, and the detected values then shape every graph built
 * here. An encode or a whole decode goes from _compute to build_graph as a single graph. A tiled
 * decode runs one graph per tile instead, with carried_ and carried_memory_ keeping the edge
 * frames between them, so its tiles must run in order. Failures are logged where they are found
 * here and returned as an empty tensor.
 */
#include "model/vae/ltxav/ltxav_video_vae_runner.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/clip_writer.h"

namespace LTXAVVAE {

namespace {

// The node budget of an encode graph and of one temporal tile. A whole decode does not use it, as
// its graph grows with the clip.
constexpr size_t      kGraphNodes           = 20480;
// One streaming convolution takes one slot, so a residual layer takes two. A decoder with more
// such convolutions than this needs a larger value.
constexpr size_t      kMaxCarriedSlots      = 256;  // convolutions that carry frames between tiles
constexpr size_t      kStatisticsGraphNodes = 1024;
// Must equal PerChannelStatistics::kChannels, since latents let through by the checks here meet
// the statistics of that width.
constexpr int64_t     kLatentChannels       = 128;

// The suffix brings its own leading dot, so the prefix is given without a trailing one.
bool has_tensor(const TensorStorageMap& catalogue, const std::string& prefix, const std::string& suffix) {
    return catalogue.find(prefix + suffix) != catalogue.end();
}

std::string shape_text(const vx::Tensor<float>& x) { return vx::tensor_shape_to_string(x.shape()); }

// The tiles in order, each decoded by `decode_tile` (latent slice, tile) and
// written along time into one clip of `frames` frames as it comes; empty
// when the plan is empty, any tile fails (the tiles after it are not
// decoded) or the tiles do not make `frames` frames.
template <typename Fn>
vx::Tensor<float> process_vae_temporal_tiles(const vx::Tensor<float>& z, const VAETemporalTilePlan& plan,
                                             int64_t frames, Fn&& decode_tile) {
    // The clip's full length is fixed before the first tile runs, so a tile that does not fit is
    // noticed when it is appended.
    ClipWriter clip(frames);
    for (const VAETemporalTile& tile : plan.tiles) {
        const vx::Tensor<float> slice = vx::ops::slice<float>(z, 2, tile.start, tile.end);
        const vx::Tensor<float> out   = decode_tile(slice, tile);
        if (out.empty()) {
            return {};
        }
        if (!clip.append(out)) {
            LOG_ERROR("LTX video VAE temporal tile %d made %s, which does not continue the clip of %lld frames",
                      tile.index + 1,
                      shape_text(out).c_str(), (long long)frames);
            return {};
        }
    }
    // Each append can succeed and the clip still be short, for instance when the plan is empty or
    // ends early; only this check sees that.
    if (clip.left() != 0) {
        LOG_ERROR("LTX video VAE temporal tiles made %lld frames of %lld", (long long)clip.written(), (long long)frames);
        return {};
    }
    return clip.take();
}

} // namespace

// The presence of one encoder tensor decides, so 1 is also the answer for a catalogue that holds
// no encoder tensors.
int detect_ltx_vae_version(const TensorStorageMap& catalogue, const std::string& prefix) {
    return has_tensor(catalogue, prefix, ".encoder.down_blocks.1.conv.conv.bias") ? 2 : 1;
}

// Decided by the name alone; the value of the multiplier is not read here. The result governs
// whether graphs get a timestep input.
bool detect_ltx_vae_timestep_conditioning(const TensorStorageMap& catalogue, const std::string& prefix) {
    return has_tensor(catalogue, prefix, ".decoder.timestep_scale_multiplier");
}

// Keeps the longest length of the form 8k + 1 that fits, by integer division: 17 stays 17, 20
// gives 8 · (19 / 8) + 1 = 17, and 16 gives 9. Eight frames or fewer give 1, and so do 0 and
// negative counts, so callers must reject empty clips themselves.
int64_t trimmed_encode_frames(int64_t frames) { return frames <= 8 ? 1 : 8 * ((frames - 1) / 8) + 1; }

LTXVideoVAERunner::LTXVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& catalogue,
                                     const std::string& prefix, bool decode_only, VXVersion version,
                                     std::shared_ptr<DeviceResidencyManager> residency_manager)
    : LTXVideoVAE(version, backend, prefix, std::move(residency_manager)),
      decode_only(decode_only),
      ltx_version(detect_ltx_vae_version(catalogue, prefix)),
      timestep_conditioning(detect_ltx_vae_timestep_conditioning(catalogue, prefix)),
      decode_timestep(vx::Tensor<float>::from_vector({kDecodeTimestep})) {
    network = std::make_unique<VideoVAE>(ltx_version, decode_only, timestep_conditioning, patch_size, catalogue,
                                         prefix, kDecodeTimestep);
    network->init(params_ctx, catalogue, prefix);
    // The tensor starts with the default and takes the network's own value after init, so the
    // timestep fed to the graphs is the one the network holds.
    decode_timestep.values()[0] = network->decode_timestep;
}

LTXVideoVAERunner::~LTXVideoVAERunner() {
    carried_memory_.release();
    network.reset();
}

void LTXVideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    network->get_param_tensors(tensors, prefix_);
}

// Must agree with _compute_temporal_tiled, which refuses every direction but decoding.
bool LTXVideoVAERunner::supports_temporal_tiling(VAETemporalDirection direction) const {
    return direction == VAETemporalDirection::Decode;
}

int LTXVideoVAERunner::get_default_temporal_tile_frames(VAETemporalDirection) const { return 4; }

int LTXVideoVAERunner::get_default_temporal_tile_overlap(VAETemporalDirection) const { return 1; }

int LTXVideoVAERunner::get_encoder_output_channels(int) { return static_cast<int>(kLatentChannels); }

// Takes no random sample: the generator is ignored, so equal input gives equal latents. Output
// with 128 channels or fewer passes through unchanged.
vx::Tensor<float> LTXVideoVAERunner::vae_output_to_latents(const vx::Tensor<float>& raw,
                                                           const std::shared_ptr<RNG>&) {
    if (raw.dim() >= 4 && raw.shape()[3] > kLatentChannels) {
        return vx::ops::slice<float>(raw, 3, 0, kLatentChannels); // the means
    }
    return raw;
}

// Both conversions are the identity; the channel statistics are not applied in either of them.
vx::Tensor<float> LTXVideoVAERunner::diffusion_to_vae_latents(const vx::Tensor<float>& latents) { return latents; }

vx::Tensor<float> LTXVideoVAERunner::vae_to_diffusion_latents(const vx::Tensor<float>& latents) { return latents; }

bool LTXVideoVAERunner::check_latents(const vx::Tensor<float>& z, const char* what) const {
    // The rank is tested first because the later terms index dimensions 3 and 4. A fifth dimension
    // is accepted only with length 1, so a batch of latents is refused.
    if ((z.dim() != 4 && z.dim() != 5) || z.shape()[3] != kLatentChannels || (z.dim() == 5 && z.shape()[4] != 1) ||
        z.numel() == 0) {
        LOG_ERROR("LTX video VAE %s expects one latent [w, h, t, %lld(, 1)], got %s", what,
                  (long long)kLatentChannels, shape_text(z).c_str());
        return false;
    }
    return true;
}

vx::Tensor<float> LTXVideoVAERunner::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    // Comes before anything touches the encoder block, which is looked up further down.
    if (!decode && decode_only) {
        LOG_ERROR("LTX video VAE encode requires encoder weights");
        return {};
    }
    // A working copy, as an encode may add a time axis or cut frames; the error message below
    // still reports the caller's shape.
    vx::Tensor<float> input = x;
    int               d     = static_cast<int>(input.dim());
    if (decode) {
        if (!check_latents(input, "decode")) {
            return {};
        }
    } else {
        if (d == 4) {
            // A still image becomes a clip of one frame. Since d becomes 5 as well, its result
            // comes back with five dimensions.
            input.unsqueeze_(2); // [W, H, 1, 3, N]
            d = 5;
        } else if (d != 5) {
            LOG_ERROR("LTX video VAE encoder expects 4D image or 5D video input, got dim=%lld", (long long)d);
            return {};
        }
        // s refers to the shape of input, so it must not be read once the slice below has replaced
        // input.
        const vx::TensorShape& s = input.shape();
        auto encoder             = std::static_pointer_cast<Encoder>(network->blocks["encoder"]);
        // The total shrink of width and height: the patch size, doubled by each stage that halves
        // both. A patch size of 4 with three such stages would give 4 · 2 · 2 · 2 = 32, and sides
        // that are not multiples of it are refused.
        int64_t factor           = patch_size;
        for (const EncoderConfig::Block& b : encoder->stages) {
            factor *= b.name == "compress_space_res" || b.name == "compress_all_res" ? 2 : 1;
        }
        if (s[3] != 3 || s[4] != 1 || s[2] < 1 || s[0] < 1 || s[1] < 1 || s[0] % factor != 0 || s[1] % factor != 0) {
            LOG_ERROR("LTX video VAE encode expects one RGB clip [W, H, T, 3, 1] with W and H multiples of %lld, "
                      "got %s",
                      (long long)factor, shape_text(x).c_str());
            return {};
        }
        const int64_t frames = trimmed_encode_frames(s[2]);
        // Surplus frames are cut from the end without an error: a clip of 20 frames is encoded as
        // its first 17.
        if (frames != s[2]) {
            input = vx::ops::slice<float>(input, 2, 0, frames);
        }
    }
    return restore_trailing_singleton_dims(compute([&] { return build_graph(input, decode); }, n_threads), d);
}

ggml_cgraph* LTXVideoVAERunner::build_graph(const vx::Tensor<float>& x, bool decode) {
    const auto decoder    = std::static_pointer_cast<Decoder>(network->blocks["decoder"]);
    // A whole decode lays all its steps out in one graph, so the node budget is worked out from
    // the number of latent frames.
    ggml_cgraph* gf       = new_graph_custom(decode ? decoder->stepped_graph_nodes(x.shape()[2]) : kGraphNodes);
    ggml_tensor* input    = make_optional_input(x); // [W, H, T, C]
    ggml_tensor* timestep = nullptr;
    if (decode && timestep_conditioning) {
        timestep = make_optional_input(decode_timestep); // [1]
    }
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode ? network->decode(&ctx, input, timestep) : network->encode(&ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Unlike decoding, this takes a batch: five dimensions with any N above 0 are accepted, and the
// result has the shape of the input.
vx::Tensor<float> LTXVideoVAERunner::apply_latent_statistics(int n_threads, const vx::Tensor<float>& latents,
                                                             bool normalize) {
    if (latents.dim() < 4 || latents.dim() > 5 || latents.shape()[3] != kLatentChannels || latents.numel() == 0) {
        LOG_ERROR("LTX video VAE latent statistics expect latents [w, h, t, %lld(, N)], got %s",
                  (long long)kLatentChannels, shape_text(latents).c_str());
        return {};
    }
    vx::Tensor<float> out = restore_trailing_singleton_dims(
        compute([&] { return build_latent_statistics_graph(latents, normalize); }, n_threads),
        static_cast<int>(latents.dim()));
    // The element count is compared first, so an empty or unexpected result is returned as it came
    // and never reshaped.
    if (!out.empty() && out.numel() == latents.numel()) {
        out.reshape_(latents.shape()); // a batch comes back with channels and batch merged
    }
    return out;
}

ggml_cgraph* LTXVideoVAERunner::build_latent_statistics_graph(const vx::Tensor<float>& latents, bool normalize) {
    ggml_cgraph* gf       = new_graph_custom(kStatisticsGraphNodes);
    ggml_tensor* input    = make_optional_input(latents); // [w, h, t, 128·N]
    GGMLRunnerContext ctx = get_context();
    ggml_tensor* out = normalize ? network->normalize_latents(&ctx, input) : network->un_normalize_latents(&ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> LTXVideoVAERunner::_compute_temporal_tiled(int n_threads, const vx::Tensor<float>& z,
                                                             VAETemporalDirection direction,
                                                             const VAETemporalTilingConfig& config) {
    if (direction != VAETemporalDirection::Decode) {
        LOG_ERROR("LTX video VAE tiles only decoding along time");
        return {};
    }
    // Latents without a batch dimension are not tiled: they take the whole-clip path, which does
    // its own checks.
    if (z.dim() != 5) {
        return _compute(n_threads, z, true);
    }
    if (!check_latents(z, "decode")) {
        return {};
    }
    return decode_temporal_tiled_streaming(n_threads, z, z.dim(), config);
}

vx::Tensor<float> LTXVideoVAERunner::decode_temporal_tiled_streaming(int n_threads, const vx::Tensor<float>& z,
                                                                     size_t rank,
                                                                     const VAETemporalTilingConfig& config) {
    const int64_t frames           = z.dim() >= 3 ? z.shape()[2] : 0;
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(frames, config);
    LOG_VERBOSE("Using streaming temporal tiling: temporal_tile_frames=%d, temporal_tile_overlap=%d, total latent "
                "frames=%lld, resulting in %d tiles",
                plan.tile_frames, plan.overlap, (long long)frames, (int)plan.tiles.size());
    // Slots left from an earlier clip must go before the first tile, which is the one that makes
    // them; their memory context is set up anew with them.
    carried_.clear();
    if (carried_memory_.reset(kMaxCarriedSlots, get_desc(), "frames") == nullptr) {
        return {};
    }
    auto decoder             = std::static_pointer_cast<Decoder>(network->blocks["decoder"]);
    const int count          = static_cast<int>(plan.tiles.size());
    // A failed tile gives an empty result rather than leaving this method, so the release below
    // runs in that case too.
    vx::Tensor<float> result = process_vae_temporal_tiles(
        z, plan, decoder->decoded_frames(frames), [&](const vx::Tensor<float>& slice, const VAETemporalTile& tile) {
            LOG_VERBOSE("LTX VAE temporal tile %lld/%d: latent frames [%lld, %lld), overlap=%d",
                        (long long)tile.index + 1, count, (long long)tile.start, (long long)tile.end, tile.overlap);
            return restore_trailing_singleton_dims(
                compute([&] { return build_temporal_tile_graph(slice, (int)tile.start, tile.overlap); }, n_threads),
                static_cast<int>(rank));
        });
    // The slots point into this memory, so the list is emptied along with it.
    carried_memory_.release();
    carried_.clear();
    return result;
}

ggml_cgraph* LTXVideoVAERunner::build_temporal_tile_graph(const vx::Tensor<float>& slice, int tile_start,
                                                          int overlap) {
    GGML_ASSERT(carried_memory_.ctx() != nullptr);
    ggml_cgraph* gf       = new_graph_custom(kGraphNodes);
    ggml_tensor* input    = make_optional_input(slice); // [w, h, t, 128]
    ggml_tensor* timestep = timestep_conditioning ? make_optional_input(decode_timestep) : nullptr;
    GGMLRunnerContext ctx = get_context(gf);
    TemporalCarry carry;
    // Tells the layers whether this tile opens the clip. At 0, a time-doubling upsampler drops its
    // first output frame, so 4 frames become 7; in a later tile 3 frames become 6.
    carry.tile_start = tile_start;
    carry.kept       = carried_memory_.ctx();
    carry.slots      = carried_; // a graph built again finds the slots of its first build
    ggml_tensor* out = network->decode_tiled_chunk(&ctx, input, timestep, carry, overlap); // [W, H, T', 3]
    // carry is local to this build, so the slots made by the first tile must be stored here for
    // the next tile to read.
    carried_         = carry.slots;
    // Comes after the decoder has been laid out, because the first tile's slot tensors do not
    // exist before that.
    carried_memory_.allocate(runtime_backend, true); // zeros: no frames carried yet
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace LTXAVVAE
