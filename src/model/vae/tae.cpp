/*
 * Builds ggml graphs for two small convolutional autoencoders, one for images and one for frame
 * sequences, and runs them behind the VAE interface. Constructors register layers under numeric
 * string names and the forward methods look them up by the same names, so the two sides must
 * change together; gaps in the numbering are steps without weights, such as ReLU or upsampling. A
 * call enters at _compute, which checks the shape through input_problem, after which build_graph
 * hands the chosen network to build_pass. Inside the video networks time sits in the fourth
 * extent, where 2D convolutions treat frames as a batch. Frames are mixed by the memory blocks,
 * TPool and TGrow.
 */
#include "model/vae/tae.h"

#include <array>
#include <vector>

#include "core/log.h"
#include "model/vae/latent_patch.h"
#include "registry/model_registry.h"

namespace {

// Extents of the graph input a host tensor becomes: rank 5 folds its last two.
std::array<int64_t, 4> graph_extents(const vx::Tensor<float>& x) {
    // Dimensions the tensor lacks stay 1, so input_problem and graph_size can read all four
    // extents whatever the rank.
    std::array<int64_t, 4> ne = {1, 1, 1, 1};
    const vx::TensorShape& shape = x.shape();
    for (size_t d = 0; d < shape.size() && d < 4; ++d) {
        ne[d] = shape[d];
    }
    if (shape.size() == 5) {
        // A video of shape [64, 64, 9, 3, 1] becomes {64, 64, 9, 3}: channels end up in the fourth
        // extent and frames in the third.
        ne[3] = shape[3] * shape[4];
    }
    return ne;
}

// Computes 3·tanh(x / 3), which is close to the identity near zero and saturates at ±3: 0.3 gives
// about 0.299, while 3 gives about 2.285. Both decoders apply it to the latents first.
ggml_tensor* soft_clamp(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // 0.33333334f is the float nearest to 1/3.
    return ggml_scale(ctx->ggml_ctx, ggml_tanh(ctx->ggml_ctx, ggml_scale(ctx->ggml_ctx, x, 0.33333334f)), 3.0f);
}

ggml_tensor* upsample2(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_upscale(ctx->ggml_ctx, x, 2, GGML_SCALE_MODE_NEAREST);
}

// Swaps the third and fourth extents.
ggml_tensor* swap_23(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The permute yields a view with reordered strides; ggml_cont copies it into contiguous memory
    // so that later reshapes accept it. The swap is its own inverse, which is why TAEHV uses it
    // both on the way in and on the way out.
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 0, 1, 3, 2));
}

// The features one frame later in time: a zero frame first, the last frame dropped.
ggml_tensor* previous_frames(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Frames a, b, c become 0, a, b, c here, and the view below keeps 0, a, b. Frame t is thus
    // paired with frame t − 1, and no later frame leaks in.
    ggml_tensor* padded = ggml_ext_pad_ext(ctx, x, 0, 0, 0, 0, 0, 0, 1, 0); // [W, H, C, T + 1]
    // Time is the outermost extent, so starting at offset 0 and taking one frame fewer cuts the
    // last frame without a copy.
    return ggml_view_4d(ctx->ggml_ctx, padded, x->ne[0], x->ne[1], x->ne[2], x->ne[3], padded->nb[1], padded->nb[2],
                        padded->nb[3], 0);
}

// Appends copies of the last frame (fourth extent) until the count is a multiple of m.
ggml_tensor* pad_frames_with_last(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t m) {
    const int64_t frames = x->ne[3];
    // Without this early return a count that already fits would gain m needless frames, because
    // extra would evaluate to m.
    if (frames % m == 0) {
        return x;
    }
    // For 9 frames and m = 4 the remainder is 1, so 3 copies are added and the result has 12
    // frames.
    const int64_t extra = m - frames % m;
    ggml_tensor*  last  = ggml_ext_slice(ctx, x, 3, frames - 1, frames);
    ggml_tensor*  rep   = ggml_repeat_4d(ctx->ggml_ctx, last, x->ne[0], x->ne[1], x->ne[2], extra);
    return ggml_concat(ctx->ggml_ctx, x, rep, 3);
}

// Padding 1 keeps the sides at stride 1. At stride 2 a side is halved and rounded up, so 15
// becomes 8; TinyImageAutoEncoder::input_problem repeats this arithmetic.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool bias, int stride = 1) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{stride, stride}, std::pair{1, 1},
                                    std::pair{1, 1}, bias);
}

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out, bool bias) {
    return std::make_shared<Conv2d>(in, out, std::pair{1, 1}, std::pair{1, 1}, std::pair{0, 0}, std::pair{1, 1},
                                    bias);
}

// 2 to the number of set stage flags.
int time_factor_of(const std::array<bool, 3>& flags) {
    // The flags {true, true, false} give 4, and three set flags give 8.
    int f = 1;
    for (bool on : flags) {
        f *= on ? 2 : 1;
    }
    return f;
}

// Serves layers that take a single tensor. Memory blocks need the previous frames as a second
// input, so the video networks fetch those with child<MemBlock> instead.
ggml_tensor* run(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return child<UnaryBlock>(block, name)->forward(ctx, x);
}

} // namespace

// ---- TAEBlock, TinyEncoder, TinyDecoder --------------------------------------------------

TAEBlock::TAEBlock(int64_t in_channels, int64_t out_channels, bool use_midblock_gn)
    : in_channels(in_channels), out_channels(out_channels), use_midblock_gn(use_midblock_gn) {
    // Every block built has in == out: the residual needs no projection.
    GGML_ASSERT(in_channels == out_channels);
    // The missing numbers 1 and 3 are the ReLUs that forward applies between the convolutions;
    // pool.2 below is skipped for the same reason.
    blocks["conv.0"] = conv3x3(in_channels, out_channels, true);
    blocks["conv.2"] = conv3x3(out_channels, out_channels, true);
    blocks["conv.4"] = conv3x3(out_channels, out_channels, true);
    if (use_midblock_gn) {
        blocks["pool.0"] = conv1x1(in_channels, 4 * in_channels, false);
        blocks["pool.1"] = std::make_shared<GroupNorm>(4, 4 * in_channels, 1e-5f, true);
        blocks["pool.3"] = conv1x1(4 * in_channels, in_channels, false);
    }
}

ggml_tensor* TAEBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    // The sum replaces x, so the normalised branch feeds both the convolutions and the residual
    // add at the end. Its 1x1 convolutions leave the sides unchanged, which the add relies on.
    if (use_midblock_gn) {
        ggml_tensor* p = run(*this, "pool.0", ctx, x);                  // [W, H, 4C, N]
        p              = child<GroupNorm>(*this, "pool.1")->forward(ctx, p);
        p              = run(*this, "pool.3", ctx, ggml_relu_inplace(c, p)); // [W, H, C, N]
        x              = ggml_add(c, x, p);
    }
    ggml_tensor* h = ggml_relu_inplace(c, run(*this, "conv.0", ctx, x));
    h              = ggml_relu_inplace(c, run(*this, "conv.2", ctx, h));
    h              = run(*this, "conv.4", ctx, h);
    return ggml_relu_inplace(c, ggml_add(c, h, x));
}

TinyEncoder::TinyEncoder(int z_channels, bool patch_latents, bool patch_pixels)
    : in_channels(patch_pixels ? 16 : 3), z_channels(z_channels), patch_pixels(patch_pixels) {
    // With patched pixels every index from the first block on moves up by 2 and the first convolution by 1.
    const int shift = patch_pixels ? 2 : 0;
    // In the plain layout the first block is "1" and the first downsampling convolution "2"; with
    // patched pixels they are "3" and "4".
    auto      name  = [&](int i) { return std::to_string(i + shift); };
    int       width = channels;
    blocks[patch_pixels ? "1" : "0"] = conv3x3(in_channels, width, true);
    blocks[name(1)]                  = std::make_shared<TAEBlock>(width, width, false);
    int index                        = 2;
    for (int stage = 0; stage < 3; ++stage) {
        // Plain encoders keep one width w throughout. With patched pixels the stages end at w, 2w
        // and 4w, since the first stage does not widen.
        const int next = patch_pixels && stage > 0 ? width * 2 : width;
        blocks[name(index++)] = conv3x3(width, next, false, 2);
        width                 = next;
        for (int i = 0; i < num_blocks; ++i) {
            // The group-normalised branch goes into the blocks of the last stage, and just for
            // patched latents.
            blocks[name(index++)] = std::make_shared<TAEBlock>(width, width, stage == 2 && patch_latents);
        }
    }
    blocks[name(index)] = conv3x3(width, z_channels, true);
}

ggml_tensor* TinyEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int start = patch_pixels ? 1 : 0;
    // The plain layout has a convolution, a block, three stages of 1 + num_blocks layers and a
    // final convolution, which makes 3·num_blocks + 6 indices. The patched layout ends 2 higher
    // and starts at 1, because TAESD::encode has already done the patching.
    const int end   = patch_pixels ? 3 * num_blocks + 8 : 3 * num_blocks + 6;
    for (int i = start; i < end; ++i) {
        // Index 2 has no registered layer in the patched layout, so it must be caught before run
        // looks it up. The plain layout has a real layer at 2.
        if (patch_pixels && i == 2) {
            x = ggml_relu_inplace(ctx->ggml_ctx, x);
        } else {
            x = run(*this, std::to_string(i), ctx, x);
        }
    }
    return x;
}

TinyDecoder::TinyDecoder(int z_channels, bool patch_latents, bool patch_pixels)
    : z_channels(z_channels), channels(patch_pixels ? 256 : 64), out_channels(patch_pixels ? 16 : 3) {
    // The divisor sets the widths of the three stages: 64, 64, 64 in the plain decoder and 256,
    // 128, 64 with patched pixels.
    const int v  = patch_pixels ? 2 : 1;
    const int c1 = channels / v;
    const int c2 = c1 / v;
    blocks["0"]  = conv3x3(z_channels, channels, true);
    for (int i = 2; i <= 4; ++i) {
        blocks[std::to_string(i)] = std::make_shared<TAEBlock>(channels, channels, patch_latents);
    }
    blocks["6"] = conv3x3(channels, c1, false);
    for (int i = 7; i <= 9; ++i) {
        blocks[std::to_string(i)] = std::make_shared<TAEBlock>(c1, c1, false);
    }
    blocks["11"] = conv3x3(c1, c2, false);
    for (int i = 12; i <= 14; ++i) {
        blocks[std::to_string(i)] = std::make_shared<TAEBlock>(c2, c2, false);
    }
    blocks["16"] = conv3x3(c2, c2, false);
    blocks["17"] = std::make_shared<TAEBlock>(c2, c2, false);
    blocks["18"] = conv3x3(c2, out_channels, true);
}

ggml_tensor* TinyDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_tensor* h = soft_clamp(ctx, z); // (-3, 3)
    // The bound has to reach "18", the last layer registered above, which it does with three
    // blocks per stage. Indices 5, 10 and 15 have no layer and fall through to the upsampling,
    // giving 8 times the input side. An index that loses its layer would therefore double the
    // sides again instead of raising an error.
    for (int i = 0; i <= 3 * num_blocks + 9; ++i) {
        const std::string name = std::to_string(i);
        if (blocks.count(name) != 0) {
            h = run(*this, name, ctx, h);
        } else if (i == 1) {
            h = ggml_relu_inplace(ctx->ggml_ctx, h);
        } else {
            h = upsample2(ctx, h); // [2W, 2H, C, N]
        }
    }
    return h;
}

// ---- TAESD and the runner ----------------------------------------------------------------

TAESD::TAESD(bool decode_only, VXVersion version) : decode_only(decode_only) {
    const ModelTraits& traits = version_traits(version);
    patch_latents             = traits.patchified_kl_latents;
    const ModelDefinition* record = find_model_definition(version);
    patch_pixels                  = record != nullptr && record->tiny_autoencoder_patches_pixels();
    // The SD family's 4 channels; the other transformers' KL latents have 16.
    z_channels = traits.is_dit && !traits.dit_on_sd_kl_latents ? 16 : 4;
    // The order of these two checks matters: each overwrites the value before it, so patched
    // pixels win with 64 channels if both flags are set.
    if (patch_latents) {
        z_channels = 32;
    }
    if (patch_pixels) {
        z_channels = 64;
    }
    blocks["decoder.layers"] = std::make_shared<TinyDecoder>(z_channels, patch_latents, patch_pixels);
    // A decode-only instance registers no encoder layers, so encode would find nothing to run;
    // TinyImageAutoEncoder::input_problem turns such requests away first.
    if (!decode_only) {
        blocks["encoder.layers"] = std::make_shared<TinyEncoder>(z_channels, patch_latents, patch_pixels);
    }
}

ggml_tensor* TAESD::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    // Four channels fold into a 2x2 square, so 128-channel latents reach the decoder with the 32
    // channels it was built for. A latent side of 64 becomes 128 here and 1024 after the decoder.
    if (patch_latents) {
        z = unpatchify(ctx, z, 2); // [2w, 2h, c/4, N]
    }
    ggml_tensor* y = run(*this, "decoder.layers", ctx, z);
    if (patch_pixels) {
        y = unpatchify(ctx, y, 2); // [2W, 2H, 4, N]
    }
    return y;
}

ggml_tensor* TAESD::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (patch_pixels) {
        // Calls through _compute have had odd sides rejected with a message by input_problem; the
        // assertion guards direct use of this method.
        GGML_ASSERT(x->ne[0] % 2 == 0 && x->ne[1] % 2 == 0);
        x = patchify(ctx, x, 2); // [W/2, H/2, 16, N]
    }
    ggml_tensor* y = run(*this, "encoder.layers", ctx, x); // [W/8, H/8, z, N]
    if (patch_latents) {
        y = patchify(ctx, y, 2); // [W/16, H/16, 4z, N]
    }
    return y;
}

TinyAutoEncoder::TinyAutoEncoder(VXVersion version, ggml_backend_t backend,
                                 std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(version, backend, "tae", std::move(residency_manager)) {
    signed_pixel_range_ = false;
}

// The network output already serves as the latents, so no sample is drawn and the generator goes
// unused. The two conversions below likewise apply no scale or shift.
vx::Tensor<float> TinyAutoEncoder::vae_output_to_latents(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>&) {
    return raw;
}

vx::Tensor<float> TinyAutoEncoder::diffusion_to_vae_latents(const vx::Tensor<float>& latents) { return latents; }

vx::Tensor<float> TinyAutoEncoder::vae_to_diffusion_latents(const vx::Tensor<float>& latents) { return latents; }

// Shared by the image and video runners. The slots argument bounds how many nodes the graph can
// hold, so it must cover everything the network callback creates.
ggml_cgraph* TinyAutoEncoder::build_pass(size_t slots, const vx::Tensor<float>& x,
                                         const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& network) {
    ggml_cgraph*      gf  = new_graph_custom(slots);
    GGMLRunnerContext ctx = get_context(gf);
    // Expanding from the output alone is enough, because ggml follows its sources back and adds
    // each tensor it depends on.
    ggml_build_forward_expand(gf, network(&ctx, make_optional_input(x)));
    return gf;
}

vx::Tensor<float> TinyAutoEncoder::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    // Empty tensors and ranks above 5 are caught first, so input_problem sees extents that
    // graph_extents can represent. An empty string from it means the input is accepted.
    const std::string problem =
        x.numel() == 0 || x.dim() > 5 ? "expected a tensor of rank 1 to 5" : input_problem(graph_extents(x), decode);
    if (!problem.empty()) {
        LOG_ERROR("%s: cannot %s: %s (input shape %s)", get_desc().c_str(), decode ? "decode" : "encode",
                  problem.c_str(), vx::tensor_shape_to_string(x.shape()).c_str());
        // A rejected input is logged and yields an empty tensor, not an exception, so callers have
        // to check for an empty result.
        return {};
    }
    auto result = compute([&] { return build_graph(x, decode); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(x.dim()));
}

TinyImageAutoEncoder::TinyImageAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           const std::string& prefix, bool decode_only, VXVersion version,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : TinyAutoEncoder(version, backend, std::move(residency_manager)),
      decode_only(decode_only),
      taesd(decode_only, version) {
    // Runs in the constructor body because the layer tree must be complete before its parameters
    // are set up in params_ctx.
    taesd.init(params_ctx, tensor_storage_map, prefix);
}

void TinyImageAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    taesd.get_param_tensors(tensors, prefix_);
}

ggml_cgraph* TinyImageAutoEncoder::build_graph(const vx::Tensor<float>& x, bool decode) {
    // The lambda captures by reference, which holds because build_pass calls it before returning
    // and does not keep it.
    return build_pass(GGML_DEFAULT_GRAPH_SIZE, x, [&](GGMLRunnerContext* ctx, ggml_tensor* input) {
        return decode ? taesd.decode(ctx, input) : taesd.encode(ctx, input);
    });
}

std::string TinyImageAutoEncoder::input_problem(const std::array<int64_t, 4>& ne, bool decode) const {
    if (decode) {
        return ne[2] == taesd.latent_channels() ? ""
                                                : vx_format("expected latents with %d channels", taesd.latent_channels());
    }
    if (decode_only) {
        return "this autoencoder only decodes";
    }
    // A side after the encoder's three stride-2 convolutions (padding 1: halved, rounded up).
    auto encoded_side = [](int64_t s) {
        // Rounding up means a side need not be a multiple of 8: 105 gives 53, 27, 14.
        for (int i = 0; i < 3; ++i) {
            s = (s + 1) / 2;
        }
        return s;
    };
    const bool odd_pixels  = taesd.patch_pixels && (ne[0] % 2 != 0 || ne[1] % 2 != 0);
    // Patching the encoder output by 2 needs even sides after the downsampling. A side of 104 ends
    // at 13 and is refused, while 105 ends at 14 and passes, so testing the pixel side for a
    // multiple of 16 would be a different rule.
    const bool odd_latents = taesd.patch_latents && (encoded_side(ne[0]) % 2 != 0 || encoded_side(ne[1]) % 2 != 0);
    if (ne[2] != taesd.image_channels() || odd_pixels || odd_latents) {
        return vx_format("expected images with %d channels%s", taesd.image_channels(),
                         taesd.patch_latents || taesd.patch_pixels ? " and sides that patch by 2" : "");
    }
    return "";
}

// ---- memory blocks, temporal pooling and growing -----------------------------------------

MemBlock::MemBlock(int64_t n_in, int64_t n_out) : n_in(n_in), n_out(n_out) {
    // The input width is doubled because forward joins the current and previous frames along the
    // channels.
    blocks["conv.0"] = conv3x3(2 * n_in, n_out, true);
    blocks["conv.2"] = conv3x3(n_out, n_out, true);
    blocks["conv.4"] = conv3x3(n_out, n_out, true);
    if (n_in != n_out) {
        blocks["skip"] = conv1x1(n_in, n_out, false);
    }
}

ggml_tensor* MemBlock::residual(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* x) {
    // The presence of the layer decides, so the constructors must register "skip" exactly when the
    // widths differ; otherwise the add would meet mismatched channels. The encoder and decoder
    // here build their blocks with equal widths and add x directly.
    ggml_tensor* skip = blocks.count("skip") != 0 ? run(*this, "skip", ctx, x) : x;
    return ggml_relu_inplace(ctx->ggml_ctx, ggml_add(ctx->ggml_ctx, h, skip));
}

ggml_tensor* MemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* c = ctx->ggml_ctx;
    // After the join the first convolution sees frame t and its predecessor at each pixel, which
    // is how a 2D network gains memory. Both tensors must have the same sides and frame count.
    ggml_tensor*  h = ggml_concat(c, x, past, 2); // [W, H, 2 n_in, T]
    h               = ggml_relu_inplace(c, run(*this, "conv.0", ctx, h));
    h               = ggml_relu_inplace(c, run(*this, "conv.2", ctx, h));
    return residual(ctx, run(*this, "conv.4", ctx, h), x);
}

// The NoLayers argument picks a different base constructor from the one above, leaving this one to
// register its own layers, with pointwise and grouped convolutions alternating.
WideMemBlock::WideMemBlock(int64_t n_in, int64_t n_out) : MemBlock(n_in, n_out, NoLayers{}) {
    // Each group covers 64 channels: a width of 1024 gives 16 groups and 64 gives 1. The lower
    // bound of 1 keeps widths below 64 from producing zero groups.
    const int groups = static_cast<int>(std::max<int64_t>(n_out / 64, 1));
    blocks["conv.0"] = conv1x1(2 * n_in, n_out, true);
    blocks["conv.2"] = std::make_shared<Conv2d_grouped>(n_out, n_out, groups, std::pair{3, 3}, std::pair{1, 1},
                                                        std::pair{1, 1});
    blocks["conv.4"] = conv1x1(n_out, n_out, true);
    blocks["conv.6"] = std::make_shared<Conv2d_grouped>(n_out, n_out, groups, std::pair{3, 3}, std::pair{1, 1},
                                                        std::pair{1, 1});
    if (n_in != n_out) {
        blocks["skip"] = conv1x1(n_in, n_out, false);
    }
}

ggml_tensor* WideMemBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) {
    ggml_context* c = ctx->ggml_ctx;
    ggml_tensor*  h = ggml_concat(c, x, past, 2); // [W, H, 2 n_in, T]
    h               = ggml_relu_inplace(c, run(*this, "conv.0", ctx, h));
    h               = ggml_relu_inplace(c, run(*this, "conv.2", ctx, h));
    h               = ggml_relu_inplace(c, run(*this, "conv.4", ctx, h));
    return residual(ctx, run(*this, "conv.6", ctx, h), x);
}

TPool::TPool(int64_t n, int stride) : n(n), stride(stride) {
    blocks["conv"] = conv1x1(n * stride, n, false);
}

ggml_tensor* TPool::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // With stride 1 the regrouping is skipped but the convolution still runs, so a stage that
    // keeps its frame count still has weights here.
    if (stride > 1) {
        // Frame k of each group of `stride` lands in channels k·n .. k·n + n − 1.
        GGML_ASSERT(x->ne[3] % stride == 0);
        // With stride 2, 64 channels and 8 frames, [W, H, 64, 8] becomes [W, H, 128, 4], and the
        // convolution then mixes each pair down to 64 channels. The reshape needs contiguous data,
        // hence the ggml_cont.
        x = ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, x), x->ne[0], x->ne[1], x->ne[2] * stride,
                            x->ne[3] / stride); // [W, H, stride·n, T / stride]
    }
    return run(*this, "conv", ctx, x);
}

TGrow::TGrow(int64_t n, int stride) : n(n), stride(stride) {
    blocks["conv"] = conv1x1(n, n * stride, false);
}

ggml_tensor* TGrow::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = run(*this, "conv", ctx, x); // [W, H, stride·n, T]
    // The mirror of the TPool layout: with n = 128 and stride 2, the convolution output [W, H,
    // 256, 5] is read as [W, H, 128, 10], without moving data.
    if (stride > 1) {
        // Channel block k becomes frame k of each new group of `stride`.
        x = ggml_reshape_4d(ctx->ggml_ctx, x, x->ne[0], x->ne[1], n, x->ne[3] * stride); // [W, H, n, stride·T]
    }
    return x;
}

// ---- TinyVideoEncoder, TinyVideoDecoder ---------------------------------------------------

TinyVideoEncoder::TinyVideoEncoder(int latent_channels, int patch_size, std::array<bool, 3> time_downscale)
    : latent_channels(latent_channels), patch_size(patch_size), time_downscale(time_downscale) {
    // A patch size of 2 turns 3 colour channels into 12. Index 1 is the ReLU in forward, and stage
    // s takes indices 2 + 5s to 6 + 5s, so the last stage ends at 16, just before the output
    // convolution.
    blocks["0"] = conv3x3(image_channels * patch_size * patch_size, hidden, true);
    for (int stage = 0; stage < 3; ++stage) {
        const int base                   = 2 + 5 * stage;
        blocks[std::to_string(base)]     = std::make_shared<TPool>(hidden, time_downscale[stage] ? 2 : 1);
        blocks[std::to_string(base + 1)] = conv3x3(hidden, hidden, false, 2);
        for (int i = 0; i < 3; ++i) {
            blocks[std::to_string(base + 2 + i)] = std::make_shared<MemBlock>(hidden, hidden);
        }
    }
    blocks["17"] = conv3x3(hidden, latent_channels, true);
}

ggml_tensor* TinyVideoEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = patchify(ctx, x, patch_size);                          // [W/p, H/p, 3p², T]
    x = ggml_relu_inplace(ctx->ggml_ctx, run(*this, "0", ctx, x)); // [W/p, H/p, 64, T]
    for (int stage = 0; stage < 3; ++stage) {
        const int base = 2 + 5 * stage;
        x              = run(*this, std::to_string(base), ctx, x);     // frames / 2 when pooling
        x              = run(*this, std::to_string(base + 1), ctx, x); // sides / 2
        for (int i = 0; i < 3; ++i) {
            // The shifted copy is taken afresh from each block's own input, so every block reaches
            // one step further back in time. After a pooling stage one step spans two of the
            // earlier frames.
            x = child<MemBlock>(*this, std::to_string(base + 2 + i))->forward(ctx, x, previous_frames(ctx, x));
        }
    }
    return run(*this, "17", ctx, x); // [W/8p, H/8p, latent_channels, T / factor]
}

TinyVideoDecoder::TinyVideoDecoder(int latent_channels, int patch_size, std::array<bool, 3> time_upscale, bool wide)
    : latent_channels(latent_channels),
      patch_size(patch_size),
      wide(wide),
      time_upscale(time_upscale),
      channels(wide ? std::array<int, 4>{1024, 512, 256, 64} : std::array<int, 4>{256, 128, 64, 64}) {
    // Index 0 stands for the clamp and 2 for the ReLU. Each stage takes six indices: three blocks,
    // a gap for the upsampling, the TGrow and a convolution to the next width. Index 21 is the
    // ReLU before the output layer.
    blocks["1"] = conv3x3(latent_channels, channels[0], true);
    for (int stage = 0; stage < 3; ++stage) {
        const int base = 3 + 6 * stage;
        const int c    = channels[stage];
        for (int i = 0; i < 3; ++i) {
            blocks[std::to_string(base + i)] =
                wide ? std::make_shared<WideMemBlock>(c, c) : std::make_shared<MemBlock>(c, c);
        }
        blocks[std::to_string(base + 4)] = std::make_shared<TGrow>(c, time_upscale[stage] ? 2 : 1);
        blocks[std::to_string(base + 5)] = conv3x3(c, channels[stage + 1], false);
    }
    blocks["22"] = conv3x3(channels[3], 3 * patch_size * patch_size, true);
}

int TinyVideoDecoder::time_factor() const { return time_factor_of(time_upscale); }

ggml_tensor* TinyVideoDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    x               = soft_clamp(ctx, x);
    x               = ggml_relu_inplace(c, run(*this, "1", ctx, x)); // [w, h, c0, T]
    for (int stage = 0; stage < 3; ++stage) {
        const int base = 3 + 6 * stage;
        for (int i = 0; i < 3; ++i) {
            // The lookup uses the base type even when the wide decoder stored a WideMemBlock, so
            // running its four-convolution version relies on virtual dispatch.
            x = child<MemBlock>(*this, std::to_string(base + i))->forward(ctx, x, previous_frames(ctx, x));
        }
        x = upsample2(ctx, x);                                  // [2w, 2h, c_i, T]
        x = run(*this, std::to_string(base + 4), ctx, x);       // frames x 2 when growing
        x = run(*this, std::to_string(base + 5), ctx, x);       // [2w, 2h, c_(i+1), T']
    }
    x = run(*this, "22", ctx, ggml_relu_inplace(c, x));          // [8w, 8h, 3p², T·factor]
    x = unpatchify(ctx, x, patch_size, 1);                       // [8pw, 8ph, 3, T·factor]
    // The first latent frame stands for a single output frame, but growing gives it as many as the
    // others, so the surplus at the front is cut. With factor 4, 5 latent frames grow to 20 and 17
    // remain.
    const int drop = time_factor() - 1;
    if (drop > 0) {
        x = ggml_ext_slice(ctx, x, 3, drop, x->ne[3]); // [8pw, 8ph, 3, (T − 1)·factor + 1]
    }
    return x;
}

// ---- TAEHV and the runner ----------------------------------------------------------------

TAEHV::TAEHV(bool decode_only, VXVersion version, bool wide) : decode_only(decode_only), version(version), wide(wide) {
    const ModelTraits& traits     = version_traits(version);
    const ModelDefinition* record = find_model_definition(version);
    latent_channels               = record != nullptr ? record->latent_channels : 16;
    // The three spatial stages account for a factor of 8 and patching supplies the rest: 16 pixels
    // per latent give a patch size of 2. Ratios below 8 would divide to 0 and are raised to 1.
    patch_size                    = std::max(1, traits.autoencoder_pixels_per_latent / 8);
    frames_first                  = traits.tiny_video_layout.frames_before_channels;
    grouped                       = traits.latent_frame_grouping == LatentFrameGrouping::Chunks17;
    // Two of the three stages scale time (4 frames per latent frame), or all three (8).
    const bool eight = traits.latent_frame_grouping == LatentFrameGrouping::FirstThenGroupsOf8;
    // The optional third time stage is the encoder's last and the decoder's first, so the decoder
    // undoes the steps in reverse order.
    encoder_time_downscale = {true, true, eight};
    decoder_time_upscale   = {eight, true, true};
    blocks["decoder"] = std::make_shared<TinyVideoDecoder>(latent_channels, patch_size, decoder_time_upscale, wide);
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<TinyVideoEncoder>(latent_channels, patch_size, encoder_time_downscale);
    }
}

int TAEHV::encoder_time_factor() const { return time_factor_of(encoder_time_downscale); }

int TAEHV::decoder_time_factor() const { return time_factor_of(decoder_time_upscale); }

bool TAEHV::frames_before_channels() const { return frames_first; }

bool TAEHV::grouped_frames() const { return grouped; }

ggml_tensor* TAEHV::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    if (frames_before_channels()) {
        z = swap_23(ctx, z); // [w, h, C, T]
    }
    ggml_tensor* y = run(*this, "decoder", ctx, z); // [W, H, 3, F]
    if (grouped_frames()) {
        // Chunks of 5g frames keep their first 4g + 1; the last 3g frames of the whole are dropped.
        const int64_t g      = decoder_time_factor();
        const int64_t chunk  = 5 * g;
        const int64_t frames = y->ne[3];
        // Rounds up to whole chunks. With g = 4, 7 latent frames decode to 25 frames, which are
        // padded to 40.
        const int64_t padded = (frames + chunk - 1) / chunk * chunk;
        if (padded > frames) {
            y = ggml_ext_pad_ext(ctx, y, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(padded - frames));
        }
        std::vector<ggml_tensor*> kept;
        for (int64_t start = 0; start < padded; start += chunk) {
            // Slicing needs the padding above, since a short final chunk would end before start +
            // 4g + 1. In the example frames 0 to 16 and 20 to 36 are kept, 34 in total.
            kept.push_back(ggml_ext_slice(ctx, y, 3, start, start + 4 * g + 1));
        }
        y = ggml_ext_vec_concat(ctx, kept, 3);
        // Removes the padding that survived in the last chunk: 34 − 12 leaves 22 frames, the 17 of
        // the first chunk and the 5 real ones of the second.
        y = ggml_ext_slice(ctx, y, 3, 0, y->ne[3] - 3 * g);
    }
    if (frames_before_channels()) {
        y = swap_23(ctx, y); // [W, H, F, 3]
    }
    return y;
}

ggml_tensor* TAEHV::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // A five-dimensional video arrives with its channels in the fourth extent; a single image has 1 there.
    if (grouped_frames() ? x->ne[3] > 1 : frames_before_channels()) {
        x = swap_23(ctx, x); // [W, H, 3, T]
    }
    if (grouped_frames()) {
        return encode_in_groups(ctx, x);
    }
    // TPool asserts that its frame count divides evenly, so the video is filled up to the full
    // factor first. With factor 4, 17 frames become 20 and give 5 latent frames, which decode
    // returns to 17.
    x              = pad_frames_with_last(ctx, x, encoder_time_factor());
    ggml_tensor* y = run(*this, "encoder", ctx, x); // [w, h, C, T / factor]
    if (frames_before_channels()) {
        y = swap_23(ctx, y); // [w, h, T / factor, C]
    }
    return y;
}

ggml_tensor* TAEHV::encode_in_groups(GGMLRunnerContext* ctx, ggml_tensor* x) {
    constexpr int64_t kGroup = 17;
    x                        = pad_frames_with_last(ctx, x, kGroup);
    // Scaling a slice of the input by 0 produces a zero frame of the right shape inside the graph,
    // with no separate input to fill.
    ggml_tensor* zero        = ggml_scale(ctx->ggml_ctx, ggml_ext_slice(ctx, x, 3, 0, 1), 0.0f);
    ggml_tensor* zeros = ggml_repeat_4d(ctx->ggml_ctx, zero, x->ne[0], x->ne[1], x->ne[2], 3); // [W, H, 3, 3]
    std::vector<ggml_tensor*> outputs;
    for (int64_t start = 0; start < x->ne[3]; start += kGroup) {
        // Three zero frames in front make 20, which the two pooling stages divide evenly into 5.
        // The first latent frame then covers the zeros and one real frame, the other four cover 4
        // frames each. Groups are encoded separately, so the memory blocks carry nothing from one
        // group to the next.
        ggml_tensor* group = ggml_concat(ctx->ggml_ctx, zeros, ggml_ext_slice(ctx, x, 3, start, start + kGroup), 3);
        outputs.push_back(run(*this, "encoder", ctx, group)); // [w, h, C, 20 / factor]
    }
    ggml_tensor* y = ggml_ext_vec_concat(ctx, outputs, 3);
    // Each group yields 5 latent frames and the last 3 of the whole are dropped: 22 frames are
    // padded to 34, make 2 groups and 10 latent frames, and 7 remain. Decoding those 7 gives 22
    // frames again.
    y              = ggml_ext_slice(ctx, y, 3, 0, y->ne[3] - 3);
    return swap_23(ctx, y); // [w, h, T', C]
}

namespace {

// The wide decoder's first memory block is the only one with a fourth convolution.
bool has_wide_decoder(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // The search matches anywhere in a tensor name, so text may precede the prefix. The result
    // picks the block type and widths of the whole video decoder.
    const std::string marker = prefix + ".3.conv.6.weight";
    for (const auto& entry : tensor_storage_map) {
        if (entry.first.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// The catalogue is examined before taehv is built, because the layout is fixed in its constructor
// and init then relies on it. Members initialise in declaration order, so taehv has to be declared
// before wide_decoder, which reads it.
TinyVideoAutoEncoder::TinyVideoAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           const std::string& prefix, bool decode_only, VXVersion version,
                                           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : TinyAutoEncoder(version, backend, std::move(residency_manager)),
      taehv(decode_only, version, has_wide_decoder(tensor_storage_map, prefix)),
      decode_only(decode_only),
      wide_decoder(taehv.wide) {
    taehv.init(params_ctx, tensor_storage_map, prefix);
}

bool TinyVideoAutoEncoder::supports_temporal_tiling(VAETemporalDirection direction) const {
    // Grouped decoding cuts frames at positions counted from the start of the whole sequence and
    // trims its end, so a tile taken from the middle would lose the wrong frames.
    return direction == VAETemporalDirection::Decode && !taehv.grouped_frames();
}

int TinyVideoAutoEncoder::get_temporal_tile_output_scale(VAETemporalDirection) const {
    // The direction can be ignored because tiling is offered for decoding alone.
    return taehv.decoder_time_factor();
}

void TinyVideoAutoEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    taehv.get_param_tensors(tensors, prefix_);
}

size_t TinyVideoAutoEncoder::graph_size(const vx::Tensor<float>& x, bool decode) const {
    const auto ne = graph_extents(x);
    if (decode) {
        // Wide blocks have an extra convolution and activation each, so their graph gets a larger
        // budget.
        size_t size = wide_decoder ? 4096 : GGML_DEFAULT_GRAPH_SIZE;
        if (taehv.grouped_frames()) {
            // A few nodes per regrouped chunk of 5g decoded frames (about one chunk per 5 latent frames).
            size += static_cast<size_t>(4 * (ne[2] / 5 + 2));
        }
        return size;
    }
    if (taehv.grouped_frames()) {
        // One encoder pass per 17-frame group.
        const int64_t frames = ne[3] > 1 ? ne[2] : 1;
        return GGML_DEFAULT_GRAPH_SIZE * static_cast<size_t>((frames + 16) / 17);
    }
    return GGML_DEFAULT_GRAPH_SIZE;
}

ggml_cgraph* TinyVideoAutoEncoder::build_graph(const vx::Tensor<float>& x, bool decode) {
    return build_pass(graph_size(x, decode), x, [&](GGMLRunnerContext* ctx, ggml_tensor* input) {
        return decode ? taehv.decode(ctx, input) : taehv.encode(ctx, input);
    });
}

std::string TinyVideoAutoEncoder::input_problem(const std::array<int64_t, 4>& ne, bool decode) const {
    if (decode) {
        // Latents are checked in the caller's layout, before TAEHV::decode swaps frames and
        // channels.
        const int64_t channels = taehv.frames_before_channels() ? ne[3] : ne[2];
        return channels == taehv.latent_channels ? ""
                                                 : vx_format("expected latents with %d channels", taehv.latent_channels);
    }
    if (decode_only) {
        return "this autoencoder only decodes";
    }
    // This condition must stay the same as the one in TAEHV::encode; if they diverged, the frame
    // count would be tested as the channel count.
    const bool    swapped  = taehv.grouped_frames() ? ne[3] > 1 : taehv.frames_before_channels();
    const int64_t channels = swapped ? ne[3] : ne[2];
    const int     p        = taehv.patch_size;
    // Patching needs sides divisible by p, but the later halvings round up, so a multiple of 8p is
    // not required: with p = 2 a side of 100 passes and shrinks to 50, 25, 13 and 7, whereas 101
    // is refused.
    if (channels != 3 || ne[0] % p != 0 || ne[1] % p != 0) {
        return vx_format("expected frames with 3 channels and sides that are multiples of %d", p);
    }
    return "";
}
