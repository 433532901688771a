/*
 * Runs the video autoencoder: checks the input, builds the ggml graphs and returns host tensors.
 * An encode is one graph. A decode through _compute runs a head graph over all latent frames, then
 * one graph per frame of the resulting features, and gathers the pixels in a ClipWriter. Those
 * frame graphs share carried_ and carried_memory_, which decode_frames sets up and clears, so they
 * must run in frame order and two decodes cannot overlap on one runner.
 */
#include "model/vae/hunyuan_video/hunyuan_video_vae.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/clip_writer.h"
#include "registry/network_override.h"

namespace HunyuanVideo {

namespace {

HunyuanVideoVAEConfig runner_config() {
    return vx::network_override_config<HunyuanVideoVAEConfig>("hunyuan_video_vae").value_or(HunyuanVideoVAEConfig{});
}

// Works on a copy, so the caller's latents stay unchanged. The two directions undo each other up
// to rounding: 1.0 becomes 1.03682 for the diffusion model and is divided back to 1.0 before a
// decode.
vx::Tensor<float> scaled(const vx::Tensor<float>& x, float factor, bool divide) {
    vx::Tensor<float> out = x;
    for (float& v : out.values()) {
        v = divide ? v / factor : v * factor;
    }
    return out;
}

} // namespace

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix, bool decode_only, VXVersion version,
                                             std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(version, backend, prefix, std::move(residency_manager)),
      config(runner_config()),
      decode_only(decode_only ||
                  tensor_storage_map.find(prefix + ".encoder.conv_in.conv.weight") == tensor_storage_map.end()) {
    encoder = std::make_unique<Encoder>(config);
    decoder = std::make_unique<Decoder>(config);
    // this-> matters: the bare name is the constructor's argument, which can be false even though
    // the member is true because the encoder's weight was not found.
    if (!this->decode_only) {
        encoder->init(params_ctx, tensor_storage_map, prefix + ".encoder");
    }
    decoder->init(params_ctx, tensor_storage_map, prefix + ".decoder");
}

HunyuanVideoVAERunner::~HunyuanVideoVAERunner() {
    encoder.reset();
    decoder.reset();
}

void HunyuanVideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Same condition as in the constructor, so an encoder that was never initialised is not asked
    // for its tensors.
    if (!decode_only) {
        encoder->get_param_tensors(tensors, prefix_ + ".encoder");
    }
    decoder->get_param_tensors(tensors, prefix_ + ".decoder");
}

bool HunyuanVideoVAERunner::supports_temporal_tiling(VAETemporalDirection direction) const {
    return direction == VAETemporalDirection::Decode;
}

// Each latent step stands for 4 output frames, though the very first latent frame decodes to just
// one.
int HunyuanVideoVAERunner::get_temporal_tile_output_scale(VAETemporalDirection) const { return 4; }

int HunyuanVideoVAERunner::get_encoder_output_channels(int) { return static_cast<int>(config.latent_channels); }

vx::Tensor<float> HunyuanVideoVAERunner::vae_output_to_latents(const vx::Tensor<float>& raw,
                                                               const std::shared_ptr<RNG>&) {
    // The encoder's output already is the latent, so nothing is sampled and the generator goes
    // unused.
    return raw;
}

vx::Tensor<float> HunyuanVideoVAERunner::diffusion_to_vae_latents(const vx::Tensor<float>& latents) {
    return scaled(latents, kLatentScale, true);
}

vx::Tensor<float> HunyuanVideoVAERunner::vae_to_diffusion_latents(const vx::Tensor<float>& latents) {
    return scaled(latents, kLatentScale, false);
}

std::string HunyuanVideoVAERunner::input_error(const vx::Tensor<float>& x, bool decode) const {
    const vx::TensorShape& s = x.shape();
    const std::string shape  = vx::tensor_shape_to_string(s);
    // Must come before the shape is indexed: s[4] exists only for five dimensions, and s[3] needs
    // at least four.
    if (x.dim() != 4 && x.dim() != 5) {
        return vx_format("expects [W, H, C, 1] or [W, H, T, C, 1], got %s", shape.c_str());
    }
    const bool    clip     = x.dim() == 5;
    const int64_t frames   = clip ? s[2] : 1;
    const int64_t channels = clip ? s[3] : s[2];
    const int64_t batch    = clip ? s[4] : s[3];
    if (batch != 1) {
        return vx_format("takes one sample at a time, got %s", shape.c_str());
    }
    if (s[0] < 1 || s[1] < 1 || frames < 1) {
        return vx_format("expects at least one frame of at least one pixel, got %s", shape.c_str());
    }
    if (decode) {
        if (channels != config.latent_channels) {
            return vx_format("the decoder takes %lld latent channels, got %s", (long long)config.latent_channels,
                             shape.c_str());
        }
        return "";
    }
    if (channels != config.image_channels) {
        return vx_format("the encoder takes %lld image channels, got %s", (long long)config.image_channels,
                         shape.c_str());
    }
    const int64_t side = config.spatial_factor;
    if (s[0] % side != 0 || s[1] % side != 0) {
        return vx_format("the encoder takes widths and heights that are multiples of %lld, got %s", (long long)side,
                         shape.c_str());
    }
    const int64_t step = config.temporal_factor;
    // With a step of 4, 17 frames pass (16 % 4 = 0) and 16 do not (15 % 4 = 3). A single image
    // counts as one frame and passes.
    if ((frames - 1) % step != 0) {
        return vx_format("the encoder takes 1 + %lldk frames, got %lld", (long long)step, (long long)frames);
    }
    return "";
}

vx::Tensor<float> HunyuanVideoVAERunner::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    if (!decode && decode_only) {
        LOG_ERROR("Hunyuan Video VAE encoder weights are not available");
        return {};
    }
    const std::string error = input_error(x, decode);
    if (!error.empty()) {
        LOG_ERROR("hunyuan_video_vae %s: %s", decode ? "decode" : "encode", error.c_str());
        return {};
    }
    const bool image        = x.dim() == 4;
    // An image gains a time axis of length one, so both directions handle a single
    // five-dimensional layout.
    vx::Tensor<float> input = image ? x.reshape({x.shape()[0], x.shape()[1], 1, x.shape()[2], x.shape()[3]}) : x;
    // The result is brought back to five dimensions because trailing dimensions of size one may be
    // missing from it, and the reshape below indexes shape()[4].
    vx::Tensor<float> out   = decode ? decode_frames(n_threads, input)
                                     : restore_trailing_singleton_dims(
                                         compute([&] { return build_graph(input, decode); }, n_threads, false, false), 5);
    if (image && !out.empty()) {
        // Drops the time axis again: a decoded [W, H, 1, 3, 1] becomes [W, H, 3, 1].
        out.reshape_({out.shape()[0], out.shape()[1], out.shape()[3], out.shape()[4]});
    }
    return out;
}

ggml_cgraph* HunyuanVideoVAERunner::build_graph(const vx::Tensor<float>& x, bool decode) {
    GGML_ASSERT(x.dim() > 0 && x.dim() <= 5);
    const int64_t frames  = x.dim() >= 3 ? x.shape()[2] : 1;
    // A decode in one graph repeats nodes for each latent frame, so its limit grows with the clip:
    // 8 frames still fit the 65536 floor, 9 raise it to 73728.
    const size_t nodes    = decode ? static_cast<size_t>(std::max<int64_t>(65536, 8192 * frames)) : 65536;
    ggml_cgraph* gf       = new_graph_custom(nodes);
    ggml_tensor* input    = make_optional_input(x); // [W, H, T, C]
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode ? decoder->forward(&ctx, input) : encoder->forward(&ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Any graph that gives an empty result ends the decode with an empty tensor; frames decoded before
// it are dropped and not returned as a shorter clip.
vx::Tensor<float> HunyuanVideoVAERunner::decode_frames(int n_threads, const vx::Tensor<float>& z) {
    const vx::Tensor<float> features =
        restore_trailing_singleton_dims(compute([&] { return build_head_graph(z); }, n_threads, false, false), 5);
    if (features.empty()) {
        return {};
    }
    // Starts without slots, so nothing from an earlier decode can be read. The context has room
    // for 256 tensors, and carried_.type must be set before the first frame graph is built.
    carried_      = KeptConvTails{};
    carried_.ctx  = carried_memory_.reset(256, get_desc(), "tails");
    carried_.type = carried_type;
    if (carried_.ctx == nullptr) {
        return {};
    }
    const int64_t frames = features.shape()[2];
    // Five latent frames with a factor of 4 give 1 + 4 * 4 = 17 output frames.
    ClipWriter    clip(1 + (frames - 1) * config.temporal_factor); // the first frame alone
    bool          failed = false;
    for (int64_t d = 0; d < frames && !failed; ++d) {
        const vx::Tensor<float> slice = vx::ops::slice<float>(features, 2, d, d + 1);
        // The first frame has no tails to read and the last leaves none. For three frames
        // (carried, keep) runs (false, true), (true, true), (true, false); a lone frame gets
        // (false, false).
        const vx::Tensor<float> y     = restore_trailing_singleton_dims(
            compute([&] { return build_frame_graph(slice, d > 0, d + 1 < frames); }, n_threads, false, false),
            5); // [W, H, 1 or 4, 3, 1]
        failed             = y.empty();
        // An empty result is not appended; the loop condition then stops the decode, and the
        // cleanup below still runs.
        const bool written = failed || clip.append(y);
        GGML_ASSERT(written);
    }
    // The slots point into this memory, so carried_ is cleared straight after to leave no dangling
    // pointers in the runner.
    carried_memory_.release();
    carried_ = KeptConvTails{};
    GGML_ASSERT(failed || clip.left() == 0);
    return failed ? vx::Tensor<float>() : clip.take();
}

ggml_cgraph* HunyuanVideoVAERunner::build_head_graph(const vx::Tensor<float>& z) {
    ggml_cgraph* gf       = new_graph_custom(65536);
    ggml_tensor* input    = make_optional_input(z); // [w, h, T, latent]
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decoder->forward_head(&ctx, input);
    ggml_build_forward_expand(gf, out);
    return gf;
}

ggml_cgraph* HunyuanVideoVAERunner::build_frame_graph(const vx::Tensor<float>& features, bool carried, bool keep) {
    // Usable only between the reset and the release in decode_frames, which own the context.
    GGML_ASSERT(carried_.ctx != nullptr);
    ggml_cgraph* gf       = new_graph_custom(32768);
    ggml_tensor* input    = make_optional_input(features); // [w, h, 1, C0]
    GGMLRunnerContext ctx = get_context(gf);
    // Rewound for each graph so that slots are matched by the order in which they are visited.
    // That order must be the same in every frame graph, or a convolution would read another one's
    // tail.
    carried_.next         = 0;
    carried_.carried      = carried;
    carried_.keep         = keep;
    TemporalConvCarry carry;
    carry.kept       = &carried_;
    ggml_tensor* out = decoder->forward_frame(&ctx, input, &carry); // [16w, 16h, 1 or 4, 3]
    // A frame that reads tails must have gone through every slot, neither skipping one nor adding
    // one.
    GGML_ASSERT(!carried || carried_.next == carried_.slots.size());
    // Comes after forward_frame because the slots are created while the graph is described, and
    // before the graph is computed because it writes to them. Once all slots have memory, later
    // frames return from this call without allocating.
    carried_memory_.allocate(runtime_backend, false); // written by the first frame before any frame reads them
    ggml_build_forward_expand(gf, out);
    return gf;
}

// Stays zero until a frame graph has allocated its slots, and returns to zero when decode_frames
// releases them.
size_t HunyuanVideoVAERunner::carried_bytes() const { return carried_memory_.bytes(); }

} // namespace HunyuanVideo
