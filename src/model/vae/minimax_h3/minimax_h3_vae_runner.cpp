/*
 * Recognises the VAE variant from the names and shapes of its weights, then encodes and decodes
 * clips with it in spatial and temporal tiles. The encode and decode entry points bring their
 * input to five axes, cut long clips along time where the variant calls for it, and join the
 * pieces again. The compute step stores position tables and attention plans in members that the
 * graph builder reads, so it has to fill them before the graph is built. Bad shapes are logged and
 * answered with an empty tensor, whereas an unsupported temporal patch size throws during
 * construction.
 */
#include "model/vae/minimax_h3/minimax_h3_vae_runner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/clip_writer.h"
#include "registry/network_override.h"
#include "runtime/rng_mt19937.h"

namespace MiniMaxH3VAE {

namespace {

constexpr size_t  kGraphNodes        = 262144;
constexpr int64_t kEncodeTileFrames  = 17; // frames of one encoder tile
constexpr int64_t kDecodeTileLatents = 7;  // latent frames of one full-attention decoder tile
// Neighbouring decoder tiles therefore start 7 - 2 = 5 latent frames apart; the padding arithmetic
// in decode() relies on that stride.
constexpr int64_t kDecodeTileShared  = 2;  // latent frames shared by neighbouring decoder tiles
constexpr int64_t kSolTileMultiple   = 5;  // windowed-decoder tiles cover whole latent chunks
constexpr int     kDefaultTileSide   = 256; // pixels
constexpr float   kDefaultOverlap    = 0.25f;
constexpr uint64_t kSampleSeed       = 42;

const float kImageMean[3] = {0.485f, 0.456f, 0.406f};
const float kImageStd[3]  = {0.229f, 0.224f, 0.225f};

const float kLatentsMean[kLatentChannels] = {
    0.85809034f,  -0.96065915f, 1.066164f,   -0.50903255f, -0.2727582f,  -1.3675414f, -0.2553255f,  -0.26907554f,
    -0.5376841f,  -0.04640973f, 0.66573703f, 0.19690128f,  -0.5460608f,  -0.4035342f, -0.23683025f, 0.25928453f,
    -0.30133945f, 0.21134199f,  -1.1206849f, 0.35819334f,  -0.042251438f, 0.260483f, 0.22864093f,  0.7056032f};
const float kLatentsStd[kLatentChannels] = {
    1.2223774f, 1.2767264f, 1.6831775f,  1.7549455f,  1.5636216f, 2.1941435f, 0.9653138f, 1.0569886f,
    0.8419489f, 0.7729953f, 1.8955938f,  0.94684184f, 0.79968095f, 0.449889f, 0.71974f,   0.6936293f,
    2.961095f,  2.76942f,   3.0496185f,  2.1088054f,  3.2762263f, 3.1627357f, 2.2816813f, 2.6127844f};

// The shape [1, 1, 1, n] puts the values on the channel axis of a [W, H, T, C] tensor, so that
// they broadcast over width, height and time.
vx::Tensor<float> channel_table(const float* values, int64_t n) {
    return vx::Tensor<float>({1, 1, 1, n}, std::vector<float>(values, values + n));
}

// The largest block number under `head` plus one; 0 when no name matches.
int32_t block_count(const TensorStorageMap& catalogue, const std::string& head) {
    int32_t count = 0;
    for (const auto& [name, storage] : catalogue) {
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        // Reads the digits right after the head: with a head ending in "blocks.", a name
        // continuing "35.attn" yields 35 and raises the count to 36. The result is the highest
        // index plus one, so gaps in the numbering are not noticed.
        size_t end = head.size();
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
            ++end;
        }
        // At least one digit is required, and at most eight are accepted, which keeps the value
        // plus one inside int32_t.
        if (end > head.size() && end - head.size() < 9) {
            count = std::max(count, static_cast<int32_t>(std::stol(name.substr(head.size(), end - head.size())) + 1));
        }
    }
    return count;
}

// Frames [start, end) of x (axis 2).
vx::Tensor<float> frames_of(const vx::Tensor<float>& x, int64_t start, int64_t end) {
    return vx::ops::slice<float>(x, 2, start, end);
}

// Rises from 0 at k = 0 to 1 at k = 1, and satisfies s(k) + s(1 - k) = 1, the property the
// temporal cross-fade builds on. The argument is not clamped, so callers must stay within [0, 1].
double smootherstep(double k) { return k * k * k * (k * (6.0 * k - 15.0) + 10.0); }

// Per-channel affine map of latents [W, H, T, 24(, N)]: x * scale[c] + shift[c],
// or (x - shift[c]) / scale[c] when `inverse`.
vx::Tensor<float> per_channel(const vx::Tensor<float>& x, bool inverse) {
    vx::Tensor<float> out = x;
    if (x.dim() < 4 || x.shape()[3] != kLatentChannels) {
        LOG_ERROR("ZoduRuv-U3 VAE latents must have %lld channels on axis 3, got %s", (long long)kLatentChannels,
                  vx::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    const vx::TensorShape& s = x.shape();
    const int64_t plane      = s[0] * s[1] * s[2];
    float*        v          = out.values().data();
    for (int64_t i = 0; i < out.numel(); ++i) {
        // Channels lie outside width, height and time in memory, so the plane index is the
        // channel. The modulo restarts the tables for each further sample: with planes of 1024
        // values, element 25000 is in plane 24, which is channel 0 of the second sample.
        const int64_t c = (i / plane) % kLatentChannels;
        v[i]            = inverse ? (v[i] - kLatentsMean[c]) / kLatentsStd[c] : v[i] * kLatentsStd[c] + kLatentsMean[c];
    }
    return out;
}

// Spatial tiling on (256-pixel tiles unless a size is given, overlap 0.25
// unless the caller had tiling on), temporal tiling off.
vx::TilingConfig always_tiled(const vx::TilingConfig& tiling) {
    vx::TilingConfig out = tiling;
    out.enabled          = true;
    out.temporal_tiling  = false;
    // A size given in either form, absolute or relative, counts as the caller's choice and is
    // kept, even when the caller had tiling switched off. Width and height are decided separately.
    if (out.tile_size_w == 0 && out.rel_size_w == 0.0f) {
        out.tile_size_w = kDefaultTileSide;
    }
    if (out.tile_size_h == 0 && out.rel_size_h == 0.0f) {
        out.tile_size_h = kDefaultTileSide;
    }
    if (!tiling.enabled) {
        out.target_overlap = kDefaultOverlap;
    }
    return out;
}

} // namespace

MiniMaxH3VAEConfig detect_from_weights(const TensorStorageMap& catalogue, const std::string& prefix) {
    MiniMaxH3VAEConfig config;
    // The variant is told by one tensor name that only has to exist. The hidden size is read
    // before the output projection because the 2-D image test further down depends on it.
    const bool sol        = catalogue.find(prefix + ".decoder.blocks.0.scale1") != catalogue.end();
    const auto proj_out   = catalogue.find(prefix + ".decoder.proj_out.weight");
    const auto x_embedder = catalogue.find(prefix + ".decoder.x_embedder.weight");
    if (x_embedder != catalogue.end()) {
        config.hidden_size = static_cast<int32_t>(x_embedder->second.ne[1]);
    }
    config.sol = sol;
    if (proj_out == catalogue.end()) {
        // Without an output projection the remaining fields keep their configuration defaults; the
        // windowed variant still gets its log line.
        if (!sol) {
            return config;
        }
    } else {
        // The projection's output width gives the temporal patch: 768 outputs mean 1 frame per
        // latent and 3072 mean 4. Anything else is refused here, since the rest of the class
        // branches on 1 versus not 1.
        const int64_t patch = proj_out->second.ne[1] / 768;
        if (patch != 1 && patch != 4) {
            throw std::runtime_error("unsupported ZoduRuv-U3 VAE temporal patch size");
        }
        config.patch_size_t = static_cast<int32_t>(patch);
        // The two decoder families name their block lists differently. If no numbered block is
        // found, 36 layers are assumed.
        const int32_t count = block_count(catalogue, prefix + (sol ? ".decoder.blocks." : ".decoder.transformer_blocks."));
        config.layers       = count < 1 ? 36 : count;
        config.image_2d     = !sol && config.hidden_size == 1024 && config.patch_size_t == 1;
    }
    LOG_VERBOSE("minimax_h3_vae: decoder=%s, layers=%d, patch_size_t=%d, hidden_size=%d", sol ? "sol" : "original",
                config.layers, config.patch_size_t, config.hidden_size);
    return config;
}

vx::Tensor<float> ensure_video_shape(const vx::Tensor<float>& x) {
    if (x.dim() == 5) {
        return x;
    }
    // Four axes are read as images [W, H, C, N], so a clip must carry its batch axis even for one
    // sample; [W, H, T, C] would have its frames taken for channels. Other ranks give an empty
    // tensor, which callers test for.
    if (x.dim() != 4) {
        return {};
    }
    vx::Tensor<float> out = x;
    out.unsqueeze_(2); // [W, H, 1, C, N]
    return out;
}

vx::Tensor<float> repeat_last_frame(const vx::Tensor<float>& x, int64_t count) {
    vx::Tensor<float> out = x;
    // Nothing to add, or no last frame to repeat: the input comes back unchanged.
    if (count < 1 || x.dim() < 3 || x.shape()[2] < 1) {
        return out;
    }
    const vx::Tensor<float> last = frames_of(x, x.shape()[2] - 1, x.shape()[2]);
    for (int64_t i = 0; i < count; ++i) {
        out = vx::ops::concat<float>(out, last, 2);
    }
    return out;
}

vx::Tensor<float> blend_temporal(const vx::Tensor<float>& previous, const vx::Tensor<float>& current,
                                 int64_t frames) {
    vx::Tensor<float> out = current;
    const vx::TensorShape& s  = current.shape();
    const int64_t          np = previous.shape()[2];
    // The overlap shrinks to the shorter of the two clips. Blending pairs the last n frames of the
    // previous piece with the first n of the current one; later frames of the current piece stay
    // as they are, and the result has its length.
    const int64_t          n  = std::min({s[2], np, frames});
    if (n < 1) {
        return out;
    }
    const int64_t plane = s[0] * s[1];
    const int64_t outer = current.numel() / (plane * s[2]); // channels x batch
    const int64_t plane_prev = previous.shape()[0] * previous.shape()[1];
    // Frame size and channels times batch must agree, because the loops below walk both buffers
    // with the same plane and outer counts. Only the number of frames may differ.
    if (plane_prev != plane || previous.numel() / (plane * np) != outer) {
        LOG_ERROR("ZoduRuv-U3 VAE cannot blend tiles of shapes %s and %s",
                  vx::tensor_shape_to_string(previous.shape()).c_str(), vx::tensor_shape_to_string(s).c_str());
        return {};
    }
    const float* p = previous.values().data();
    float*       o = out.values().data();
    for (int64_t c = 0; c < outer; ++c) {
        for (int64_t k = 0; k < n; ++k) {
            // The weight of the current piece starts at 0 and never reaches 1 inside the overlap:
            // for n = 5 it is 0, 0.2, 0.4, 0.6, 0.8. The first blended frame is thus purely the
            // previous piece, and frame n is the first one purely from the current piece.
            const float  a   = static_cast<float>(k) / static_cast<float>(n);
            float*       dst = o + (c * s[2] + k) * plane;
            const float* src = p + (c * np + np - n + k) * plane;
            for (int64_t i = 0; i < plane; ++i) {
                dst[i] = src[i] * (1.0f - a) + dst[i] * a;
            }
        }
    }
    return out;
}

MiniMaxH3VideoVAERunner::MiniMaxH3VideoVAERunner(ggml_backend_t backend, const TensorStorageMap& catalogue,
                                                 const std::string& prefix,
                                                 std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(VERSION_ZODURUV_U3, backend, prefix, std::move(residency_manager)),
      config(detect_from_weights(catalogue, prefix)),
      image_mean(channel_table(kImageMean, 3)),
      image_std(channel_table(kImageStd, 3)),
      latents_mean(channel_table(kLatentsMean, kLatentChannels)),
      latents_std(channel_table(kLatentsStd, kLatentChannels)) {
    // The encoder's width is fixed; a test configuration may shrink it.
    if (const auto narrow = vx::network_override_config<MiniMaxH3VAEConfig>(get_desc())) {
        config.encoder_channels = narrow->encoder_channels;
    }
    network             = std::make_unique<MiniMaxH3VideoVAE>(config);
    // Frames are in [0, 1] on both sides of this network, which does its own normalisation from
    // the image statistics.
    signed_pixel_range_ = false;
    network->init(params_ctx, catalogue, prefix);
}

MiniMaxH3VideoVAERunner::~MiniMaxH3VideoVAERunner() { network.reset(); }

std::string MiniMaxH3VideoVAERunner::get_desc() {
    if (config.sol) {
        return "sol_h3_vae";
    }
    // This test must precede the patch-size one: the 2-D image variant also has a temporal patch
    // of 1 and would otherwise get the other image name.
    if (config.image_2d) {
        return "minimax_h3_image_vae";
    }
    return config.patch_size_t == 1 ? "p_h3_image_vae" : "minimax_h3_video_vae";
}

void MiniMaxH3VideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    network->get_param_tensors(tensors, prefix_);
}

bool MiniMaxH3VideoVAERunner::supports_temporal_tiling(VAETemporalDirection direction) const {
    // The other variants do not go without temporal tiles; encode() and decode() cut their clips
    // themselves, with fixed sizes.
    return config.sol && direction == VAETemporalDirection::Decode;
}

// The defaults of 10 and 5 are both multiples of kSolTileMultiple, which _compute_temporal_tiled()
// insists on.
int MiniMaxH3VideoVAERunner::get_default_temporal_tile_frames(VAETemporalDirection) const { return 10; }

int MiniMaxH3VideoVAERunner::get_default_temporal_tile_overlap(VAETemporalDirection) const { return 5; }

int MiniMaxH3VideoVAERunner::get_encoder_output_channels(int) {
    // Single-frame networks emit mean and log-variance, 48 channels, until vae_output_to_latents()
    // reduces them to 24. Video networks have already dropped the second half inside the graph.
    return config.patch_size_t == 1 ? 2 * kLatentChannels : kLatentChannels;
}

vx::TilingConfig MiniMaxH3VideoVAERunner::resolve_tiling_params(const vx::TilingConfig& tiling) const {
    if (config.sol) {
        return tiling;
    }
    return always_tiled(tiling);
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    const vx::Tensor<float> input = ensure_video_shape(x);
    if (input.empty()) {
        LOG_ERROR("ZoduRuv-U3 VAE expects [W, H, C, N] or [W, H, T, C, N], got %s",
                  vx::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    const vx::TensorShape& s = input.shape();
    // State from an earlier call is cleared first, because its tables fit only the tile size they
    // were built for. An encode pass leaves the plans and the shifted table empty.
    plan_aligned_.reset();
    plan_shifted_.reset();
    rope_shifted_ = {};
    row_index_    = {};
    if (decode) {
        // Positions are built from the size of this input alone, so a tile cut from a longer clip
        // is numbered from its own start.
        rope_pe = build_rope(config, s[0], s[1], s[2], false);
        if (config.sol) {
            plan_aligned_ = std::make_unique<SolAttentionPlan>(s[0], s[1], s[2], false);
            plan_shifted_ = std::make_unique<SolAttentionPlan>(s[0], s[1], s[2], true);
            rope_shifted_ = build_rope(config, s[0], s[1], s[2], true);
            // One table holding 0, 1, 2, ... serves both attention plans, so it is made long
            // enough for the larger of two needs: the shifted position table, or three entries per
            // decoded frame.
            const int64_t L = std::max<int64_t>(rope_shifted_.shape()[3],
                                                3 * decoded_frames(s[2], config.patch_size_t));
            row_index_      = vx::Tensor<int>({L});
            for (int64_t i = 0; i < L; ++i) {
                row_index_.values()[i] = static_cast<int>(i);
            }
        }
    } else {
        // Checked before any graph is built, so that frames too small for the encoder's reflected
        // borders end in a readable message instead of a failure inside the graph.
        const std::string reason = frame_size_error(s[0], s[1]);
        if (!reason.empty()) {
            LOG_ERROR("%s", reason.c_str());
            return {};
        }
    }
    // A ggml tensor has four axes, so the batch was folded into the channels on the way in; the
    // result is brought back to five axes here. The plans are released only after compute()
    // returns, because the graph builder binds its inputs from them.
    vx::Tensor<float> out =
        restore_trailing_singleton_dims(compute([&] { return build_graph(input, decode); }, n_threads), 5);
    plan_aligned_.reset();
    plan_shifted_.reset();
    return out;
}

ggml_cgraph* MiniMaxH3VideoVAERunner::build_graph(const vx::Tensor<float>& x, bool decode) {
    ggml_cgraph* gf    = new_graph_custom(kGraphNodes);
    ggml_tensor* input = make_optional_input(x); // [W, H, T, C*N]
    ggml_tensor* mean  = make_optional_input(image_mean);
    ggml_tensor* std_  = make_optional_input(image_std);
    GGMLRunnerContext ctx = get_context();
    ggml_tensor* out      = nullptr;
    if (!decode) {
        out = network->encode(&ctx, input, mean, std_);
    } else {
        ggml_tensor*  rope    = make_optional_input(rope_pe);
        ggml_tensor*  shifted = nullptr;
        SolInputsPair inputs;
        // Only the windowed decoder has a second, shifted set of positions and attention inputs.
        // For the others the shifted table stays null and the pair keeps its default state. The
        // order, aligned first and shifted second, is what the decoder receives.
        if (config.sol) {
            shifted          = make_optional_input(rope_shifted_);
            auto make_index  = [&](const vx::Tensor<int>& t) { return make_optional_input(t); };
            inputs           = {plan_aligned_->bind(make_index), plan_shifted_->bind(make_index)};
            ggml_tensor* row = make_optional_input(row_index_);
            inputs[0].row_index = row;
            inputs[1].row_index = row;
        }
        out = network->decode(&ctx, input, rope, shifted, &inputs, mean, std_);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::encode(int n_threads, const vx::Tensor<float>& x,
                                                  vx::TilingConfig tiling, bool circular_x, bool circular_y) {
    vx::Tensor<float> frames = ensure_video_shape(x);
    if (frames.empty()) {
        LOG_ERROR("ZoduRuv-U3 VAE encodes [W, H, 3, N] or [W, H, T, 3, N], got %s",
                  vx::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    const int64_t T = frames.shape()[2];
    // Every variant, the windowed one included, encodes in spatial tiles.
    const vx::TilingConfig resolved = always_tiled(tiling);
    if (config.patch_size_t == 1 && T != 1) {
        LOG_ERROR("H3 image VAE encodes single-frame images only");
        return {};
    }
    if (config.patch_size_t != 1 && T > 1) {
        // Rounds up to whole tiles of 17 frames: 20 frames become (20 + 16) / 17 * 17 = 34, so the
        // last frame is repeated 14 times. The tiles do not overlap, and each is encoded without
        // knowledge of the one before.
        const int64_t padded = (T + kEncodeTileFrames - 1) / kEncodeTileFrames * kEncodeTileFrames;
        frames               = repeat_last_frame(frames, padded - T);
        VAETemporalTilingConfig tiles;
        tiles.tile_frames         = static_cast<int32_t>(kEncodeTileFrames);
        tiles.overlap             = 0;
        tiles.decode_frames       = 1;
        const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(padded, tiles);
        vx::Tensor<float>         result;
        for (const VAETemporalTile& tile : plan.tiles) {
            vx::Tensor<float> out = VAE::encode(n_threads, frames_of(frames, tile.start, tile.end), resolved,
                                                circular_x, circular_y, false);
            // A failed tile leaves the loop rather than the function, so that runner_end() below
            // is still reached once for the whole clip.
            if (out.empty()) {
                result = {};
                break;
            }
            result = result.empty() ? std::move(out) : vx::ops::concat<float>(result, out, 2);
        }
        runner_end();
        if (result.empty()) {
            return {};
        }
        // The last three latent frames are cut from the joined result, so 10 latent frames become
        // 7, a length that decode() can tile without padding. Results of three or fewer are kept
        // whole.
        if (result.shape()[2] >= 4) {
            result = frames_of(result, 0, result.shape()[2] - 3);
        }
        return result;
    }
    vx::Tensor<float> result = VAE::encode(n_threads, frames, resolved, circular_x, circular_y, true);
    // A single input frame must give a single latent frame; if several come back, the last is
    // taken.
    if (!result.empty() && result.dim() >= 3 && result.shape()[2] >= 2) {
        result = frames_of(result, result.shape()[2] - 1, result.shape()[2]);
    }
    return result;
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::decode(int n_threads, const vx::Tensor<float>& z,
                                                  vx::TilingConfig tiling, bool video, bool circular_x,
                                                  bool circular_y, bool silent) {
    vx::Tensor<float> latents = ensure_video_shape(z);
    if (latents.empty()) {
        LOG_ERROR("ZoduRuv-U3 VAE decodes [w, h, 24, N] or [w, h, t, 24, N], got %s",
                  vx::tensor_shape_to_string(z.shape()).c_str());
        return {};
    }
    const int64_t W = latents.shape()[0], H = latents.shape()[1], T = latents.shape()[2];
    if (config.sol) {
        // Wrapping can be asked for by argument or by the runner's own setting; either is enough.
        const bool wrap_x = circular_x || this->circular_x;
        const bool wrap_y = circular_y || this->circular_y;
        if (!wrap_x && !wrap_y) {
            return VAE::decode(n_threads, latents, tiling, video, false, false, silent, true);
        }
        bool fits = tiling.enabled;
        if (fits) {
            int   tile_w = 0, tile_h = 0;
            float overlap = 0.0f;
            if (!get_tile_sizes(tile_w, tile_h, overlap, tiling, W, H)) {
                return {};
            }
            // On a wrapping axis the tile must be strictly smaller than the latent, otherwise the
            // request is refused. An axis that does not wrap may be covered by one tile, and with
            // tiling off wrapping is refused outright.
            fits = (!wrap_x || tile_w < W) && (!wrap_y || tile_h < H);
        }
        if (!fits) {
            LOG_ERROR("Sol-H3-VAE circular decoding requires spatial tiles smaller than the input on every circular "
                      "axis");
            return {};
        }
        return VAE::decode(n_threads, latents, tiling, video, wrap_x, wrap_y, silent, true);
    }
    const vx::TilingConfig resolved = resolve_tiling_params(tiling);
    if (config.patch_size_t == 1 && T != 1) {
        LOG_ERROR("H3 image VAE decodes single-frame latents only");
        return {};
    }
    if (config.patch_size_t != 1 && T > 1) {
        // Pads the clip to 5 * chunks + 2 latent frames, the lengths that tiles of 7 with a stride
        // of 5 cover exactly. T = 8 gives r = 1, c = 4, b = 15, so 4 repeats make 12 frames in 2
        // chunks. T = 2 is the one case with b = 5: it takes 5 repeats to fill a single tile of 7.
        // The assertion below checks that the tile planner agrees.
        const int64_t r       = (T + 3) % 5;
        const int64_t c       = r == 0 ? 0 : 5 - r;
        const int64_t b       = T + 3 + c;
        const int64_t repeats = b > 9 ? c : c + 5;
        const int64_t chunks  = b > 9 ? b / 5 - 1 : b / 5;
        latents               = repeat_last_frame(latents, repeats);
        VAETemporalTilingConfig tiles;
        tiles.tile_frames              = static_cast<int32_t>(kDecodeTileLatents);
        tiles.overlap                  = static_cast<int32_t>(kDecodeTileShared);
        tiles.decode_frames            = 1;
        const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(latents.shape()[2], tiles);
        GGML_ASSERT(plan.tiles.size() == static_cast<size_t>(chunks) &&
                    "plan.tiles.size() == static_cast<size_t>(num_chunks)");
        // The clip's first frames, written as the tiles give them.
        ClipWriter        clip(17 * ((T - 2) / 5) + 5);
        vx::Tensor<float> carry;
        const auto        append = [&](const vx::Tensor<float>& part) {
            const int64_t n = std::min<int64_t>(part.shape()[2], clip.left());
            return n < 1 || clip.append(n == part.shape()[2] ? part : frames_of(part, 0, n));
        };
        bool failed = false;
        for (const VAETemporalTile& tile : plan.tiles) {
            const vx::Tensor<float> out = VAE::decode(n_threads, frames_of(latents, tile.start, tile.end), resolved,
                                                      true, circular_x, circular_y, silent, false);
            if (out.empty() || out.dim() < 3) {
                failed = true;
                break;
            }
            const int64_t     E    = out.shape()[2];
            const int64_t     e    = std::min<int64_t>(E, 20);
            // Each tile contributes its frames 3 to 19, 17 in all, and hands frames 23 onwards to
            // the next. If a tile decodes to 28 frames, that carry is 5 long and is faded into the
            // first 5 kept frames of the following tile, so it adds no length. Only the last tile
            // appends its carry, which makes 17 + 17 + 5 = 39 frames for two tiles.
            vx::Tensor<float> kept = frames_of(out, std::min<int64_t>(e, 3), e);
            if (!carry.empty()) {
                kept  = blend_temporal(carry, kept, 5);
                carry = {};
                if (kept.empty()) {
                    failed = true;
                    break;
                }
            }
            if (E >= 24) {
                carry = frames_of(out, 23, E);
            }
            if (!append(kept) || (tile.is_last && !carry.empty() && !append(carry))) {
                failed = true;
                break;
            }
        }
        runner_end();
        if (failed || clip.written() == 0) {
            return {};
        }
        return clip.take();
    }
    vx::Tensor<float> result = VAE::decode(n_threads, latents, resolved, video, circular_x, circular_y, silent, true);
    // One latent frame can decode to several video frames when the temporal patch is above 1; the
    // last of them is the picture.
    if (!result.empty() && result.dim() >= 3 && result.shape()[2] >= 2) {
        result = frames_of(result, result.shape()[2] - 1, result.shape()[2]);
    }
    return result;
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::_compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                                                   VAETemporalDirection direction,
                                                                   const VAETemporalTilingConfig& tiling) {
    if (!supports_temporal_tiling(direction)) {
        LOG_ERROR("%s does not decode or encode in temporal tiles", get_desc().c_str());
        return {};
    }
    // Zero and negative values can pass the remainder tests, so the range is checked separately.
    // An overlap of 0 is allowed and gives plain joins.
    if (tiling.tile_frames % kSolTileMultiple != 0 || tiling.overlap % kSolTileMultiple != 0 ||
        tiling.overlap >= tiling.tile_frames || tiling.tile_frames < 1 || tiling.overlap < 0) {
        LOG_ERROR("Sol-H3-VAE temporal tile size and overlap must be multiples of %d latent frames, with overlap "
                  "smaller than the tile",
                  (int)kSolTileMultiple);
        return {};
    }
    const vx::Tensor<float> z = ensure_video_shape(x);
    if (z.empty()) {
        // Passed on as it is, since _compute() logs the unusable shape and returns the empty
        // tensor.
        return _compute(n_threads, x, true);
    }
    const int64_t T = z.shape()[2];
    if (T <= tiling.tile_frames) {
        return _compute(n_threads, z, true);
    }
    const int64_t p           = config.patch_size_t;
    auto          F           = [&](int64_t n) { return decoded_frames(n, p); };
    const VAETemporalTilePlan plan = make_vae_temporal_tile_plan(T, tiling);
    // From here on lengths are in decoded frames: F turns a latent count into a frame count, and a
    // tile's start into its first output frame. The divisor d is one more than the shared frames,
    // so both ramps stay strictly between 0 and 1.
    const int64_t total       = F(T);
    const int64_t c           = F(tiling.overlap);
    const double  d           = static_cast<double>(c + 1);
    std::vector<double> weight_sum(total, 0.0);
    vx::Tensor<float>   output;
    int64_t             plane = 0, outer = 0;
    for (const VAETemporalTile& tile : plan.tiles) {
        LOG_VERBOSE("Sol-H3-VAE temporal tile %d/%d: latent frames [%lld, %lld)", tile.index + 1,
                    (int)plan.tiles.size(), (long long)tile.start, (long long)tile.end);
        const vx::Tensor<float> out = _compute(n_threads, frames_of(z, tile.start, tile.end), true);
        if (out.empty()) {
            return {};
        }
        const int64_t o = F(tile.end - tile.start);
        if (out.dim() < 3 || out.shape()[2] != o) {
            LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld", (long long)o,
                      (long long)(out.dim() < 3 ? -1 : out.shape()[2]));
            return {};
        }
        // The output is allocated when the first tile is back, because only then are its frame
        // size and channels known. It must start at zero, as tiles are added into it.
        if (output.empty()) {
            vx::TensorShape shape = out.shape();
            shape[2]              = total;
            output                = vx::Tensor<float>::full(shape, 0.0f);
            plane                 = shape[0] * shape[1];
            outer                 = output.numel() / (plane * total);
        } else if (out.dim() != output.dim()) {
            LOG_ERROR("temporal tile output rank mismatch: expected %lld, got %lld", (long long)output.dim(),
                      (long long)out.dim());
            return {};
        } else {
            for (size_t k = 0; k < static_cast<size_t>(out.dim()); ++k) {
                if (k != 2 && out.shape()[k] != output.shape()[k]) {
                    LOG_ERROR("temporal tile output shape mismatch at dimension %zu", k);
                    return {};
                }
            }
        }
        const int64_t first = F(tile.start);
        for (int64_t i = 0; i < o; ++i) {
            // Fades in over the first c frames and out over the last c, except at the two ends of
            // the clip. With c = 4, the first shared frame gets s(1/5) = 0.058 from the new tile
            // and s(4/5) = 0.942 from the old one, together 1.
            double w = (tile.is_first || i >= c) ? 1.0 : smootherstep((i + 1) / d);
            if (!(c < 1 || i < o - c || tile.is_last)) {
                w *= smootherstep((o - i) / d);
            }
            const int64_t f = first + i;
            GGML_ASSERT(f >= 0 && f < total && "output_frame >= 0 && output_frame < output_frames");
            weight_sum[f] += w;
            for (int64_t ch = 0; ch < outer; ++ch) {
                const float* src = out.values().data() + (ch * o + i) * plane;
                float*       dst = output.values().data() + (ch * total + f) * plane;
                for (int64_t j = 0; j < plane; ++j) {
                    dst[j] += static_cast<float>(w) * src[j];
                }
            }
        }
    }
    for (int64_t f = 0; f < total; ++f) {
        // Dividing by the summed weights keeps brightness right even where they do not add up to
        // 1. A frame that no tile reached has weight 0 and would divide by zero, so the whole
        // result is rejected.
        if (weight_sum[f] <= 0.0) {
            LOG_ERROR("temporal tiling left output frame %lld uncovered", (long long)f);
            return {};
        }
        for (int64_t ch = 0; ch < outer; ++ch) {
            float* dst = output.values().data() + (ch * total + f) * plane;
            for (int64_t j = 0; j < plane; ++j) {
                dst[j] = static_cast<float>(dst[j] / weight_sum[f]);
            }
        }
    }
    return output;
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::vae_output_to_latents(const vx::Tensor<float>& raw,
                                                                 const std::shared_ptr<RNG>&) {
    // Video latents are already the 24 mean channels and need no sampling.
    if (config.patch_size_t != 1) {
        return raw;
    }
    if (raw.dim() < 4 || raw.shape()[3] != 2 * kLatentChannels) {
        LOG_ERROR("ZoduRuv-U3 image VAE output must have %lld channels on axis 3, got %s",
                  (long long)(2 * kLatentChannels), vx::tensor_shape_to_string(raw.shape()).c_str());
        return {};
    }
    const vx::Tensor<float> mean    = vx::ops::slice<float>(raw, 3, 0, kLatentChannels);
    const vx::Tensor<float> log_var = vx::ops::slice<float>(raw, 3, kLatentChannels, 2 * kLatentChannels);
    // The caller's generator is ignored: a fixed seed makes the same image encode to the same
    // latents each time.
    MT19937RNG              rng(kSampleSeed);
    const std::vector<float> noise = rng.randn(static_cast<uint32_t>(mean.numel()));
    vx::Tensor<float>        out   = mean;
    for (int64_t i = 0; i < out.numel(); ++i) {
        // Clamping the log-variance bounds the noise factor between exp(-15) and exp(10), so an
        // extreme network output cannot overflow. A log-variance of 0 adds the noise at full unit
        // scale.
        const float lv    = std::min(std::max(log_var.values()[i], -30.0f), 20.0f);
        out.values()[i] = mean.values()[i] + std::exp(0.5f * lv) * noise[i];
    }
    return out;
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::diffusion_to_vae_latents(const vx::Tensor<float>& latents) {
    // Multiplies by the channel's deviation and adds its mean; vae_to_diffusion_latents() is the
    // exact reverse, so both must keep using the same tables.
    return per_channel(latents, false);
}

vx::Tensor<float> MiniMaxH3VideoVAERunner::vae_to_diffusion_latents(const vx::Tensor<float>& latents) {
    return per_channel(latents, true);
}

} // namespace MiniMaxH3VAE
