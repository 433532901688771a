/*
 * Runs the Wan autoencoder as ggml graphs and converts latents between the diffusion model's scale
 * and the autoencoder's own. Encoding, and decoding of a single latent frame, take one graph; a
 * longer latent clip is cut into tiles that are decoded strictly in order, one graph per tile.
 * Between those graphs the decoder's causal frames live in carried_memory_, with carried_ holding
 * the slot pointers that are handed to the network before a graph is built and read back
 * afterwards. That state is released before the first tile and again after the last, so one decode
 * never sees the frames of another. Input shapes are checked before a graph is built, and a
 * rejected input or a failed tile gives an empty tensor.
 */
#include "model/vae/wan/wan_vae.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/clip_writer.h"
#include "registry/network_override.h"

namespace WAN {

namespace {

// In each table the entry at index c belongs to latent channel c, and a mean table is used with
// the std table of the same length. Changing the order or length of one without the other shifts
// the statistics onto the wrong channels, with no error to show it.
constexpr float kLatentMean16[16] = {-0.7571f, -0.7089f, -0.9113f, 0.1075f, -0.1745f, 0.9653f,  -0.1517f, 1.5508f,
                                     0.4134f,  -0.0715f, 0.5517f,  -0.3632f, -0.1922f, -0.9497f, 0.2503f,  -0.2921f};
constexpr float kLatentStd16[16]  = {2.8184f, 1.4541f, 2.3275f, 2.6558f, 1.2196f, 1.7708f, 2.6052f, 2.0743f,
                                     3.2687f, 2.1526f, 2.8652f, 1.5579f, 1.6382f, 1.1253f, 2.8251f, 1.916f};

constexpr float kLatentMean48[48] = {
    -0.2289f, -0.0052f, -0.1323f, -0.2339f, -0.2799f, 0.0174f,  0.1838f,  0.1557f,  -0.1382f, 0.0542f,
    0.2813f,  0.0891f,  0.157f,   -0.0098f, 0.0375f,  -0.1825f, -0.2246f, -0.1207f, -0.0698f, 0.5109f,
    0.2665f,  -0.2108f, -0.2158f, 0.2502f,  -0.2055f, -0.0322f, 0.1109f,  0.1567f,  -0.0729f, 0.0899f,
    -0.2799f, -0.123f,  -0.0313f, -0.1649f, 0.0117f,  0.0723f,  -0.2839f, -0.2083f, -0.052f,  0.3748f,
    0.0152f,  0.1957f,  0.1433f,  -0.2944f, 0.3573f,  -0.0548f, -0.1681f, -0.0667f};
constexpr float kLatentStd48[48] = {
    0.4765f, 1.0364f, 0.4514f, 1.1677f, 0.5313f, 0.499f,  0.4818f, 0.5013f, 0.8158f, 1.0344f, 0.5894f, 1.0901f,
    0.6885f, 0.6165f, 0.8454f, 0.4978f, 0.5759f, 0.3523f, 0.7135f, 0.6804f, 0.5833f, 1.4146f, 0.8986f, 0.5659f,
    0.7069f, 0.5338f, 0.4889f, 0.4917f, 0.4069f, 0.4999f, 0.6866f, 0.4093f, 0.5709f, 0.6065f, 0.6415f, 0.4944f,
    0.5726f, 1.2042f, 0.5458f, 1.6887f, 0.3971f, 1.06f,   0.3943f, 0.5537f, 0.5444f, 0.4089f, 0.7468f, 0.7744f};

constexpr float kLatentMean64[64] = {
    0.5126f,  0.7721f,  -0.0631f, 1.3506f,  -0.7855f, -2.1025f, -0.3458f, 1.3722f,  1.8873f,  -1.7177f, -0.651f,
    0.2732f,  0.7562f,  -0.6163f, -1.0277f, 3.8363f,  2.021f,   0.0472f,  0.932f,   2.0087f,  2.4954f,  -0.1391f,
    -1.4249f, 1.8464f,  -0.5236f, 1.2826f,  3.7046f,  -1.3035f, 2.7286f,  -1.4518f, -1.9036f, -1.9955f, -0.0342f,
    -1.0265f, -0.7636f, 3.0555f,  0.0746f,  -3.0751f, -0.1076f, 1.7376f,  -1.0914f, -1.9435f, -0.2784f, -1.368f,
    0.4809f,  -0.4433f, 0.3764f,  0.5729f,  -2.0595f, 1.096f,   -1.326f,  -2.0211f, -5.0179f, 0.5275f,  4.0162f,
    1.8505f,  0.3026f,  1.9373f,  1.4937f,  0.2632f,  0.5547f,  -1.7121f, -0.1562f, 0.0304f};
constexpr float kLatentStd64[64] = {
    3.2001f, 3.2936f, 3.4321f, 3.0091f, 3.1061f, 4.0379f, 4.0705f, 3.791f,  3.0785f, 3.65f,   3.9308f,
    3.0904f, 2.8778f, 3.7675f, 3.732f,  5.0756f, 3.2864f, 4.0397f, 3.1317f, 4.0443f, 2.9249f, 3.9454f,
    3.0988f, 4.2489f, 3.4896f, 3.8513f, 3.9323f, 3.4719f, 3.7498f, 4.283f,  3.5694f, 4.2467f, 3.9037f,
    3.2947f, 5.077f,  3.5075f, 3.27f,   3.4767f, 2.8063f, 5.1125f, 3.5327f, 4.7833f, 3.1286f, 4.1819f,
    3.8527f, 3.8312f, 3.5605f, 4.3875f, 3.9624f, 4.0168f, 3.5643f, 4.055f,  5.5614f, 4.2963f, 4.408f,
    3.4959f, 3.8747f, 3.7608f, 3.5735f, 3.149f,  3.7662f, 3.6746f, 3.4563f, 3.8161f};

// Version 52 maps its latents by one plain scale instead of the statistics.
constexpr float kPlainLatentScale = 8.0064f;

constexpr int64_t kGrain = 65536;

// 2-D when the stored decoder.conv1 weight's third extent holds input
// channels (more than 3) rather than the temporal kernel.
bool stored_weights_are_2d(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // An empty prefix must not leave a leading dot, or the lookup would miss and the weights would
    // count as 3-D.
    const std::string name = prefix.empty() ? "decoder.conv1.weight" : prefix + ".decoder.conv1.weight";
    auto found             = tensor_storage_map.find(name);
    // A missing weight counts as 3-D. A 3 x 3 x 3 kernel has third extent 3 and fails the test,
    // while a 2-D weight for 16 latent channels has 16 there and passes.
    return found != tensor_storage_map.end() && found->second.ne[2] > 3;
}

// Selects the versions whose tile plan may have a one-frame tail widened in plan_temporal_tiles.
bool is_wan_video_version(VXVersion version) {
    return version == VERSION_WAN2 || version == VERSION_WAN2_2_I2V || version == VERSION_WAN2_2_TI2V ||
           version == VERSION_WAN2_2_S2V;
}

// Channel axis of a latent tensor: the fourth of a clip, else the third.
size_t channel_axis(const vx::Tensor<float>& latents) { return latents.dim() == 5 ? 3 : 2; }

// out[i] = fn(in[i], c) with c the channel of element i along `axis`.
template <typename Fn>
vx::Tensor<float> map_channels(const vx::Tensor<float>& in, size_t axis, Fn fn) {
    // An empty tensor goes back as it is, before its shape is indexed by an axis it may not have.
    if (in.numel() == 0) {
        return in;
    }
    vx::Tensor<float> out(in.shape());
    // The number of elements between neighbouring channels, which is the product of the extents
    // before the axis. For a clip of 104 x 60 x 21 x 16 with axis 3 it is 131040, so element
    // 131040 is the first one of channel 1. The modulo below restarts the channel count for
    // extents that follow the axis.
    int64_t inner = 1;
    for (size_t d = 0; d < axis; d++) {
        inner *= in.shape()[d];
    }
    const int64_t channels = in.shape()[axis];
    const float* src       = in.values().data();
    float* dst             = out.values().data();
    // The ranges write separate parts of the output, so fn may run on several threads at once and
    // must not change shared state.
    vx::parallel_for(0, in.numel(), kGrain, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; i++) {
            dst[i] = fn(src[i], (i / inner) % channels);
        }
    });
    return out;
}

std::string shape_text(const vx::Tensor<float>& x) { return vx::tensor_shape_to_string(x.shape()); }

} // namespace

WanVAERunner::WanVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, bool decode_only, VXVersion version,
                           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(version, backend, prefix, std::move(residency_manager)), decode_only(decode_only) {
    // The convolution type has to be known first, because for_version derives the temporal flags
    // and the number of cache slots from it.
    const bool conv_2d = stored_weights_are_2d(tensor_storage_map, prefix);
    LOG_VERBOSE("Wan VAE convolution type: %s", conv_2d ? "2D" : "3D");
    // An override replaces the whole layout of the version, but conv_2d still comes from the
    // stored weights and is passed to the network separately.
    const WanVAEConfig config = vx::network_override_config<WanVAEConfig>(get_desc())
                                    .value_or(WanVAEConfig::for_version(version, conv_2d));
    network = std::make_unique<WanVAE>(decode_only, config, conv_2d);
    network->init(params_ctx, tensor_storage_map, prefix);
}

WanVAERunner::~WanVAERunner() {
    release_carried();
    network.reset();
}

void WanVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    network->get_param_tensors(tensors, prefix_);
}

// The encoder network computes twice this many channels, but encode keeps the first half, so
// callers see latent_channels whatever they pass in.
int WanVAERunner::get_encoder_output_channels(int) { return static_cast<int>(network->latent_channels); }

// Must agree with _compute_temporal_tiled, which asserts the decode direction.
bool WanVAERunner::supports_temporal_tiling(VAETemporalDirection direction) const {
    return direction == VAETemporalDirection::Decode;
}

// Each latent frame after the first becomes four output frames, and the first becomes one.
int WanVAERunner::get_temporal_tile_output_scale(VAETemporalDirection) const { return 4; }

// Encoding already returns the means alone, so nothing is sampled here and the generator stays
// unused.
vx::Tensor<float> WanVAERunner::vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) {
    return raw;
}

bool WanVAERunner::check_input(const vx::Tensor<float>& x, bool decode) const {
    const char* what = decode ? "decode" : "encode";
    if (x.dim() != 4 && x.dim() != 5) {
        LOG_ERROR("wan_vae %s: expected [W, H, C, 1] or [W, H, T, C, 1], got %s", what, shape_text(x).c_str());
        return false;
    }
    // A clip has its channels on axis 3 and its batch on axis 4; an image lacks the time axis, so
    // both sit one place earlier and it counts as one frame.
    const vx::TensorShape& s = x.shape();
    const bool clip          = x.dim() == 5;
    const int64_t frames     = clip ? s[2] : 1;
    const int64_t channels   = clip ? s[3] : s[2];
    const int64_t batch      = clip ? s[4] : s[3];
    if (s[0] < 1 || s[1] < 1 || frames < 1 || batch != 1) {
        LOG_ERROR("wan_vae %s: expected one sample with at least one frame, got %s", what, shape_text(x).c_str());
        return false;
    }
    if (frames > 1 && version_ == VERSION_QWEN_IMAGE_2_1) {
        LOG_ERROR("wan_vae %s: the 64-channel autoencoder of version %d takes single frames, got %lld frames", what,
                  (int)version_, (long long)frames);
        return false;
    }
    const int64_t p = network->patch_size;
    // The decode checks end here, so a runner built without an encoder can still decode, and the
    // size rule for pixels does not apply to latents.
    if (decode) {
        if (channels != network->latent_channels) {
            LOG_ERROR("wan_vae decode: expected %lld latent channels, got %s", (long long)network->latent_channels,
                      shape_text(x).c_str());
            return false;
        }
        return true;
    }
    if (decode_only) {
        LOG_ERROR("wan_vae encode: the autoencoder was built without its encoder");
        return false;
    }
    // io_channels counts channels after patching, where each p x p square has been folded into
    // them. With 12 of them and p = 2 the pixels have 12 / 4 = 3 channels.
    const int64_t pixel_channels = network->io_channels / (p * p);
    if (channels != pixel_channels) {
        LOG_ERROR("wan_vae encode: expected %lld pixel channels, got %s", (long long)pixel_channels,
                  shape_text(x).c_str());
        return false;
    }
    // Every resampling stage halves the sides after patching.
    const int64_t factor = p << (network->stage_multipliers.size() - 1);
    // An odd side at some stage would round in the downsampler and no longer match the pooled
    // shortcut or the decoded size. With patch size 2 and four stages, three of which downsample,
    // the factor is 2 << 3 = 16.
    if (s[0] % factor != 0 || s[1] % factor != 0) {
        LOG_ERROR("wan_vae encode: width and height must be multiples of %lld, got %s", (long long)factor,
                  shape_text(x).c_str());
        return false;
    }
    return true;
}

// Sends a latent clip of several frames to decode_tiles, and everything else through one graph. An
// image gets a time axis of one frame for the network and loses it again in the result, so the
// caller gets back the rank it passed in.
vx::Tensor<float> WanVAERunner::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    if (!check_input(x, decode)) {
        return {};
    }
    if (decode && x.dim() == 5 && x.shape()[2] > 1) {
        // One graph per latent frame, the causal state carried from each to
        // the next in memory of its own: the frames of one graph over the
        // clip, with one latent frame's work held at a time, and within it
        // one output frame's at the top resolutions (81 frames at 832 x 480
        // peak at 3.7 GB, 8.5 in one graph over the clip; 5 and 121 frames
        // of the 48-channel autoencoder at 1280 x 704 at 8.0 and 9.3 GB).
        if (network->conv_2d) {
            LOG_WARN("Using 2D VAE to decode video, expect poor results");
        }
        return decode_tiles(n_threads, x, plan_temporal_tiles(x.shape()[2], VAETemporalTilingConfig{1, 0, 1}), false);
    }
    const bool image        = x.dim() == 4;
    vx::Tensor<float> input = image ? x.reshape({x.shape()[0], x.shape()[1], 1, x.shape()[2], x.shape()[3]}) : x;
    // Extents of 1 at the end do not survive the trip through a ggml tensor, so the rank is
    // brought back to five before the axes are addressed by number.
    vx::Tensor<float> out =
        restore_trailing_singleton_dims(compute([&] { return build_graph(input, decode); }, n_threads), 5);
    // A failed compute gives an empty tensor, which has no five extents to read. On success [W, H,
    // 1, C, 1] becomes [W, H, C, 1].
    if (image && !out.empty()) {
        out.reshape_({out.shape()[0], out.shape()[1], out.shape()[3], out.shape()[4]});
    }
    return out;
}

ggml_cgraph* WanVAERunner::build_graph(const vx::Tensor<float>& x, bool decode) {
    GGML_ASSERT(x.dim() > 0 && x.dim() <= 5);
    const int64_t frames  = x.dim() >= 3 ? x.shape()[2] : 1;
    // The node budget grows with the frame count, because encode and decode lay out the layers
    // anew for each chunk of frames: 5 frames reserve 51200 nodes.
    ggml_cgraph* gf       = new_graph_custom(static_cast<size_t>(10240 * std::max<int64_t>(frames, 1)));
    ggml_tensor* input    = make_optional_input(x); // [W, H, T, C]
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode ? network->decode(&ctx, input, 1) : network->encode(&ctx, input, 1);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Cuts the latent frames into adjoining ranges that cover each frame once. Later steps rely on
// that: decode_tiles sizes the output from the frame count and checks that it has been filled
// exactly.
WanTemporalTilePlan WanVAERunner::plan_temporal_tiles(int64_t frames, const VAETemporalTilingConfig& config) const {
    VAETemporalTilingConfig settings = config;
    // The carried state takes the place of shared frames. With an overlap the same latent frame
    // would enter the decoder twice, its state would advance twice, and the output would be too
    // long.
    settings.overlap                 = 0;
    WanTemporalTilePlan plan;
    for (const VAETemporalTile& tile : make_vae_temporal_tile_plan(frames, settings).tiles) {
        plan.tiles.emplace_back(tile.start, tile.end);
    }
    if (is_wan_video_version(version_) && !network->conv_2d) {
        const size_t n = plan.tiles.size();
        // A tail of one frame takes one more from the tile before it: [0, 4), [4, 8), [8, 9)
        // becomes [0, 4), [4, 7), [7, 9). The minimum of 3 leaves a full-size neighbour with at
        // least two frames, and moving both bounds together keeps the ranges adjoining.
        if ((n == 2 || n == 3) && settings.tile_frames >= 3 && plan.tiles[n - 1].second - plan.tiles[n - 1].first == 1) {
            plan.tiles[n - 2].second -= 1;
            plan.tiles[n - 1].first -= 1;
        }
        // Other versions keep one latent frame per decoder call, the default of the plan. The
        // lower bound of 1 is needed because decode_tiled_chunk asserts it and would not advance
        // on 0.
        if (version_ == VERSION_WAN2_2_TI2V) {
            plan.decode_frames = std::max(settings.decode_frames, 1);
        }
    }
    return plan;
}

vx::Tensor<float> WanVAERunner::_compute_temporal_tiled(int n_threads, const vx::Tensor<float>& x,
                                                        VAETemporalDirection direction,
                                                        const VAETemporalTilingConfig& config) {
    GGML_ASSERT(direction == VAETemporalDirection::Decode);
    if (x.dim() != 5) {
        return _compute(n_threads, x, true); // an image has no time axis to tile
    }
    if (!check_input(x, true)) {
        return {};
    }
    const int64_t frames           = x.shape()[2];
    // The overlap in config has no effect here, since the planner sets it to 0.
    const WanTemporalTilePlan plan = plan_temporal_tiles(frames, config);
    LOG_VERBOSE("Wan VAE stateful temporal tiling: tile_frames=%d, decode_frames=%d, total latent frames=%lld, "
                "tiles=%d",
                std::max(config.tile_frames, 1), plan.decode_frames, (long long)frames, (int)plan.tiles.size());
    return decode_tiles(n_threads, x, plan, true);
}

vx::Tensor<float> WanVAERunner::decode_tiles(int n_threads, const vx::Tensor<float>& x, const WanTemporalTilePlan& plan,
                                             bool log_tiles) {
    // Drops what an earlier decode may have left, so that the first tile starts from an empty
    // history.
    release_carried();
    // One place for each slot of the decoder, in slot order. Without this memory no state can be
    // carried, so the decode gives up with an empty result.
    ggml_context* kept = carried_memory_.reset(network->decoder_cache.size(), get_desc(), "frames");
    if (kept == nullptr) {
        return {};
    }
    // The slots start out null and get their tensors while the first tile's graph is built. A
    // non-null kept context is what switches the layers from slots inside one graph to slots that
    // outlive it.
    carried_.assign(network->decoder_cache.size(), nullptr);
    carried_.kept = kept;
    carried_.type = carried_type;
    // Each tile's frames go into one clip of the final length as they come.
    ClipWriter clip(1 + 4 * (x.shape()[2] - 1));
    // The clip above is sized for the whole result before any tile runs: 21 latent frames give 1 +
    // 4 * 20 = 81 output frames.
    bool failed = false;
    // The tiles must run in ascending order, since each reads the frames the one before left
    // behind. After a failure that state cannot be relied on, so the loop ends.
    for (size_t i = 0; i < plan.tiles.size() && !failed; i++) {
        const auto [start, end] = plan.tiles[i];
        if (log_tiles) {
            LOG_VERBOSE("Wan VAE temporal tile %d/%d: latent frames [%lld, %lld)", (int)i + 1, (int)plan.tiles.size(),
                        (long long)start, (long long)end);
        }
        const vx::Tensor<float> slice = vx::ops::slice<float>(x, 2, start, end);
        const vx::Tensor<float> out   = restore_trailing_singleton_dims(
            compute([&] { return build_temporal_tile_graph(slice, start, plan.decode_frames); }, n_threads),
            (int)x.dim()); // [W, H, n, C, 1]
        failed = out.empty();
        // A failed tile has nothing to append, so it counts as written here and is reported
        // through the empty return value instead.
        const bool written = failed || clip.append(out);
        GGML_ASSERT(written);
    }
    release_carried();
    // The network's slots are copies of the pointers in carried_, whose memory has just been
    // released, so they have to go as well.
    network->clear_cache();
    GGML_ASSERT(failed || clip.left() == 0);
    return failed ? vx::Tensor<float>() : clip.take();
}

ggml_cgraph* WanVAERunner::build_temporal_tile_graph(const vx::Tensor<float>& slice, int64_t tile_start,
                                                     int64_t decode_frames) {
    GGML_ASSERT(carried_memory_.ctx() != nullptr);
    const int64_t frames = slice.dim() >= 3 ? slice.shape()[2] : 1;
    // Even a one-frame tile gets room for 20480 nodes; from two frames on the budget is 10240 for
    // each frame.
    ggml_cgraph* gf      = new_graph_custom(static_cast<size_t>(std::max<int64_t>(10240 * frames, 20480)));
    // The reset comes before the copy because it nulls the slots, the kept context and the slot
    // type, all of which the copy then sets for this tile.
    network->clear_cache();
    network->decoder_cache = carried_;
    GGMLRunnerContext ctx  = get_context(gf);
    ggml_tensor* input     = make_optional_input(slice); // [w, h, t, z]
    ggml_tensor* out       = network->decode_tiled_chunk(&ctx, input, tile_start, 1, decode_frames);
    // Building the graph may have filled empty slots, so the pointers are taken back for the next
    // tile.
    carried_               = network->decoder_cache;
    // Allocation has to wait until the graph has been laid out, since the slot tensors are created
    // during that step, and it has to come before the graph is computed.
    carried_memory_.allocate(runtime_backend, true); // zeros: no frames carried yet
    ggml_build_forward_expand(gf, out);
    return gf;
}

// The slots point into carried_memory_, so both are cleared together; otherwise a later graph
// could read released tensors.
void WanVAERunner::release_carried() {
    carried_memory_.release();
    carried_ = FeatureCache{};
}

size_t WanVAERunner::carried_bytes() const { return carried_memory_.bytes(); }

bool WanVAERunner::get_latents_mean_std(const vx::Tensor<float>& latents, vx::Tensor<float>& mean,
                                        vx::Tensor<float>& std_dev) const {
    const size_t axis       = channel_axis(latents);
    // A tensor of too low a rank gives 0 channels, which ends in the logged error below instead of
    // an index past the shape.
    const int64_t channels  = latents.dim() > (int64_t)axis ? latents.shape()[axis] : 0;
    const float* mean_table = nullptr;
    const float* std_table  = nullptr;
    if (channels == 16) {
        mean_table = kLatentMean16;
        std_table  = kLatentStd16;
    } else if (channels == 48) {
        mean_table = kLatentMean48;
        std_table  = kLatentStd48;
    } else if (channels == 64 && version_ == VERSION_QWEN_IMAGE_2_1) {
        // The 64-channel tables also need the matching version, while the 16- and 48-channel
        // tables are chosen by the channel count alone.
        mean_table = kLatentMean64;
        std_table  = kLatentStd64;
    } else {
        LOG_ERROR("unexpected latent channel dimension %lld for version %d", (long long)channels, (int)version_);
        return false;
    }
    // With 1 on the other axes the tensors broadcast over the latents; a 16-channel clip gives [1,
    // 1, 1, 16, 1].
    vx::TensorShape shape(latents.shape().size(), 1);
    shape[axis] = channels;
    mean        = vx::Tensor<float>(shape, std::vector<float>(mean_table, mean_table + channels));
    std_dev     = vx::Tensor<float>(shape, std::vector<float>(std_table, std_table + channels));
    return true;
}

vx::Tensor<float> WanVAERunner::diffusion_to_vae_latents(const vx::Tensor<float>& latents) {
    if (version_ == VERSION_MING_IMAGE) {
        // One factor serves all channels here, so the function ignores its channel argument and
        // the axis given does not matter.
        return map_channels(latents, 0, [](float v, int64_t) { return v / kPlainLatentScale; });
    }
    vx::Tensor<float> mean, std_dev;
    if (!get_latents_mean_std(latents, mean, std_dev)) {
        return {};
    }
    // These point into the local tensors, which live until map_channels has returned its result.
    const float* m    = mean.values().data();
    const float* s    = std_dev.values().data();
    const float scale = scale_factor;
    // Undoes the normalisation. For channel 0 of 16 at scale 1, a value of 2 becomes 2 * 2.8184 -
    // 0.7571 = 4.8797.
    return map_channels(latents, channel_axis(latents), [=](float v, int64_t c) { return v * s[c] / scale + m[c]; });
}

vx::Tensor<float> WanVAERunner::vae_to_diffusion_latents(const vx::Tensor<float>& latents) {
    if (version_ == VERSION_MING_IMAGE) {
        return map_channels(latents, 0, [](float v, int64_t) { return v * kPlainLatentScale; });
    }
    vx::Tensor<float> mean, std_dev;
    if (!get_latents_mean_std(latents, mean, std_dev)) {
        return {};
    }
    const float* m    = mean.values().data();
    const float* s    = std_dev.values().data();
    const float scale = scale_factor;
    // The exact inverse of diffusion_to_vae_latents: (4.8797 + 0.7571) / 2.8184 gives 2 again. A
    // change to one mapping needs the matching change in the other, or decoded images of
    // re-encoded latents drift.
    return map_channels(latents, channel_axis(latents), [=](float v, int64_t c) { return (v - m[c]) * scale / s[c]; });
}

} // namespace WAN
