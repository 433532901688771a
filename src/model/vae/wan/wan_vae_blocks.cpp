/*
 * Builds the ggml graphs of a causal video encoder and decoder on tensors laid out as [W, H, T,
 * C]. A clip passes through in chunks along time, and layers that look back in time keep their
 * last frames in numbered cache slots. A layer finds its slot through cache_index, which advances
 * as the layers are laid out, so it must start at 0 for each chunk and the layers must run in the
 * same order. Without cache.kept the slots are tensors of the current graph; with it they are
 * tensors that persist from graph to graph and are updated in place. Chunk number 0 marks the
 * start of the clip, where a single frame passes without temporal resampling, and this is why L
 * latent frames correspond to 1 + 4(L - 1) video frames.
 */
#include "model/vae/wan/wan_vae_blocks.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "model/vae/clip_frames.h"
#include "model/vae/latent_patch.h"

namespace WAN {

namespace {

// Applying it twice restores the input. The copy is needed because a permuted tensor is not
// contiguous, and callers go on to reshape it.
ggml_tensor* swap_time_channels(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 0, 1, 3, 2));
}

// The last two frames of x, completed in front by the last frame of `slot`
// when x has only one.
ggml_tensor* frames_to_cache(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* slot) {
    // If the slot holds frames a, b and x is the single frame c, the result is b, c. With no slot
    // yet it is c alone, and CausalConv3d::forward makes up the missing frame with zeros.
    ggml_tensor* cache_x = clip_last_frames(ctx, x, 2);
    if (cache_x->ne[2] < 2 && slot != nullptr) {
        cache_x = ggml_concat(ctx->ggml_ctx, clip_last_frames(ctx, slot, 1), cache_x, 2);
    }
    return cache_x;
}

// The layer as a causal convolution that reads frames before its input
// (kernels three frames deep), else null.
CausalConv3d* carries_frames(GGMLBlock* conv) {
    // Per-frame layers fail the cast, and kernels one frame deep have time padding 0, including
    // those that init_params folds while loading. Both then give null.
    auto* causal = dynamic_cast<CausalConv3d*>(conv);
    return causal != nullptr && std::get<0>(causal->padding) == 1 ? causal : nullptr;
}

// x [W, H, T, C] with the two frames of kept slot i in front; the slot then
// takes the join's last two frames.
ggml_tensor* join_kept_slot(GGMLRunnerContext* ctx, FeatureCache& cache, int i, ggml_tensor* x) {
    return join_carried_frames(ctx, cache.kept, cache[i], nullptr, x, 2, 0, cache.type);
}

ggml_tensor* conv_forward(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, ggml_tensor* cache_x) {
    // The per-frame layer looks at one frame at a time, so cache_x is dropped for it. The cast
    // after this branch is unchecked: a layer passed in has to be one of the two kinds that
    // make_conv produces.
    if (auto* causal = dynamic_cast<CausalConv3d*>(conv)) {
        return causal->forward(ctx, x, cache_x);
    }
    return static_cast<Conv2dBut3d*>(conv)->forward(ctx, x);
}

// A 2-D convolution of every frame of a clip: x [W, H, T, C] -> [W', H', T, C'].
// The back-end's own 3-D convolution kernel takes the frames where they lie,
// as a kernel one frame deep: no unfolded input (nine half-precision copies
// of an upsampled stage, 5.5 GB for four frames at 832 x 480) and no moves of
// the time axis. Without that kernel, with a weight adapter or under the
// direct switch the frames become the batch of the 2-D layer.
ggml_tensor* frame_conv(GGMLRunnerContext* ctx, Conv2d* conv, ggml_tensor* x) {
    // The direct kernel is asked for unit stride and dilation alone, so the stride-2 downsampling
    // layers go to the batch path at the end.
    if (!ctx->weight_adapter && !ctx->conv2d_direct_enabled && conv->stride == std::pair{1, 1} &&
        conv->dilation == std::pair{1, 1}) {
        ggml_tensor* w  = conv->params["weight"]; // [KW, KH, C, C']
        // The padded input is kept apart from x, so that the batch path still starts from the
        // unpadded clip when the kernel turns out to be unavailable.
        ggml_tensor* in = x;
        // The padding pair is stored as height, width, while the calls below take width first.
        int          pw = conv->padding.second, ph = conv->padding.first;
        if ((pw > 0 || ph > 0) && (ctx->circular_x || ctx->circular_y)) {
            in = ggml_ext_pad_ext(ctx, x, pw, pw, ph, ph, 0, 0, 0, 0, ctx->circular_x, ctx->circular_y);
            // The wrapped border is now part of the input; leaving these set would add a second
            // border of zeros.
            pw = ph = 0;
        }
        // Recasts the 2-D weight in the layout of a 3-D one, with a time extent of 1 and both
        // channel extents folded together: [3, 3, 96, 96] becomes [3, 3, 1, 9216]. The element
        // order stays the same, so no data moves.
        ggml_tensor* w3  = ggml_reshape_4d(ctx->ggml_ctx, w, w->ne[0], w->ne[1], 1, w->ne[2] * w->ne[3]);
        ggml_tensor* out = ggml_ext_conv_3d_kernel(ctx, in, w3, conv->bias ? conv->params["bias"] : nullptr,
                                                   conv->in_channels, 1, 1, 1, pw, ph, 0, conv->scale);
        if (out != nullptr) {
            return out;
        }
    }
    x = swap_time_channels(ctx, x);    // [W, H, C, T]: frames are the batch
    // The qualified call is essential. Conv2dBut3d::forward leads back into this function, so a
    // virtual call from such a layer would recurse without end.
    x = conv->Conv2d::forward(ctx, x); // [W', H', C', T]
    return swap_time_channels(ctx, x); // [W', H', T, C']
}

// Both kinds take the same sizes, so the networks can be built with one set of names for either
// type of stored weight. In the 3-D case the padding also applies to time, where CausalConv3d puts
// twice that number of frames in front and none behind.
std::shared_ptr<GGMLBlock> make_conv(int64_t in, int64_t out, int kernel, int padding, bool conv_2d) {
    if (conv_2d) {
        return std::make_shared<Conv2dBut3d>(in, out, std::pair{kernel, kernel}, std::pair{1, 1},
                                             std::pair{padding, padding});
    }
    return std::make_shared<CausalConv3d>(in, out, std::tuple{kernel, kernel, kernel}, std::tuple{1, 1, 1},
                                          std::tuple{padding, padding, padding});
}

} // namespace

// ---- convolutions and norm ------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                           std::tuple<int, int, int> stride, std::tuple<int, int, int> padding,
                           std::tuple<int, int, int> dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {}

void CausalConv3d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "weight");
    if (it != tensor_storage_map.end()) {
        const TensorStorage& stored = it->second;
        // Kernel and padding change together: with a kernel one frame deep, front padding would
        // lengthen the clip. The padding of 0 also makes carries_frames treat the layer as one
        // without history.
        if (stored.ne[2] == 1 && stored.ne[3] == in_channels * out_channels) {
            // The time extent was folded away: the same block with kernel time 1.
            std::get<0>(kernel_size) = 1;
            std::get<0>(padding)     = 0;
        }
    }
    // Read after the adjustment above, so the tensor gets the folded depth. A ggml tensor has four
    // extents, so the input and output channels of the five-dimensional kernel share the last one.
    const auto [kt, kh, kw] = kernel_size;
    params["weight"]        = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kw, kh, kt, in_channels * out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Completes the input with the frames it looks back on and leaves the convolution to
// forward_joined. A kernel three frames deep needs two of them, so T frames at stride 1 give T
// frames again and no output depends on a later frame.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cache_x) {
    const int pt = std::get<0>(padding);
    int front    = 2 * pt;
    // Each cached frame replaces one zero frame: with padding 1, two cached frames leave front at
    // 0 and one leaves it at 1. Layers without time padding ignore the cache.
    if (cache_x != nullptr && pt > 0) {
        x     = ggml_concat(ctx->ggml_ctx, cache_x, x, 2);
        front = 2 * pt - static_cast<int>(cache_x->ne[2]);
    }
    if (front > 0) {
        x = ggml_ext_pad_ext(ctx, x, 0, 0, 0, 0, front, 0, 0, 0); // [W, H, T + front, C]
    }
    return forward_joined(ctx, x);
}

// Expects x to hold its history in front already and adds no padding in time. At stride 1 a kernel
// of depth 3 turns T + 2 frames into T, so calling this with a bare chunk would lose two frames.
ggml_tensor* CausalConv3d::forward_joined(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const auto [pt, ph, pw] = padding;
    // Space and time are padded apart: under both circular flags the padding
    // helper wraps every axis, and time never wraps. Zero padding in space is
    // the convolution's own (no padded copy of the input).
    int space_w = pw, space_h = ph;
    if ((ph > 0 || pw > 0) && (ctx->circular_x || ctx->circular_y)) {
        // [W + 2pw, H + 2ph, T, C]
        x       = ggml_ext_pad_ext(ctx, x, pw, pw, ph, ph, 0, 0, 0, 0, ctx->circular_x, ctx->circular_y);
        space_w = space_h = 0;
    }
    const auto [st, sh, sw] = stride;
    const auto [dt, dh, dw] = dilation;
    // The 0 after the two space paddings is the time padding, which forward or the joined slot has
    // already provided.
    return ggml_ext_conv_3d(ctx, x, params["weight"], bias ? params["bias"] : nullptr, in_channels, sw, sh, st,
                            space_w, space_h, 0, dw, dh, dt, false, ctx->conv3d_direct_enabled, scale);
}

ggml_tensor* Conv2dBut3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) { return frame_conv(ctx, this, x); }

void RMS_norm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "gamma");
    if (it == tensor_storage_map.end()) {
        params["gamma"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        return;
    }
    // The stored gamma may carry extra extents of 1 around its channels. Its own shape is kept so
    // that it matches the file, provided the element count equals the channel count; forward
    // flattens it before use.
    const TensorStorage& stored = it->second;
    int64_t count = 1;
    for (int64_t e : stored.ne) {
        count *= e;
    }
    ggml_block_require(stored.n_dims >= 1 && stored.n_dims <= GGML_MAX_DIMS && count == channels, prefix + "gamma",
                       "one value per channel");
    params["gamma"] = ggml_new_tensor(ctx, GGML_TYPE_F32, stored.n_dims, stored.ne);
}

// Normalises over the channels of each pixel of each frame. Since no frame affects another, the
// result does not depend on how the clip is cut into chunks and nothing needs caching.
ggml_tensor* RMS_norm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // The normalisation works along the first extent, so the channels move there. A
    // one-dimensional gamma then broadcasts over width, height and time.
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 3, 0)); // [C, W, H, T]
    x = ggml_rms_norm(g, x, 1e-12f);
    x = ggml_mul(g, x, ggml_reshape_1d(g, params["gamma"], channels));
    return ggml_cont(g, ggml_permute(g, x, 3, 0, 1, 2)); // [W, H, T, C]
}

// Runs one layer of a chunk and leaves its last input frames for the next chunk. With one-frame
// chunks a, b, c and a kernel three frames deep, the layer sees 0 0 a, then 0 a b, then a b c,
// just as it would over the whole clip. The caller's cache_index moves on by one in both modes.
ggml_tensor* cached_conv(GGMLRunnerContext* ctx, GGMLBlock* conv, ggml_tensor* x, FeatureCache& cache,
                         int& cache_index) {
    GGML_ASSERT(cache_index >= 0 && static_cast<size_t>(cache_index) < cache.size());
    // In kept mode the index advances even for a layer that carries nothing, so the slot numbers
    // match those of the other mode.
    if (cache.kept != nullptr) {
        // Per-frame convolutions and kernels one frame deep carry nothing.
        const int i = cache_index++;
        auto* causal = carries_frames(conv);
        return causal != nullptr ? causal->forward_joined(ctx, join_kept_slot(ctx, cache, i, x))
                                 : conv_forward(ctx, conv, x, nullptr);
    }
    ggml_tensor*& slot    = cache[cache_index];
    // The new slot content is worked out from the old slot, and the convolution below reads the
    // old slot too, so the slot may be overwritten only after both. It holds input frames of the
    // layer, not its output.
    ggml_tensor*  cache_x = frames_to_cache(ctx, x, slot);
    ggml_tensor*  out     = conv_forward(ctx, conv, x, slot);
    slot                  = in_graph_now(ctx, cache_x);
    cache_index += 1;
    return out;
}

// ---- residual and attention blocks ----------------------------------------------------

ResidualBlock::ResidualBlock(int64_t in_channels, int64_t out_channels, bool conv_2d)
    : in_channels(in_channels), out_channels(out_channels), conv_2d(conv_2d) {
    // These names complete the keys of the stored weights and cannot be renumbered. The skipped
    // numbers have no weights here.
    blocks["residual.0"] = std::make_shared<RMS_norm>(in_channels);
    blocks["residual.2"] = make_conv(in_channels, out_channels, 3, 1, conv_2d);
    blocks["residual.3"] = std::make_shared<RMS_norm>(out_channels);
    blocks["residual.6"] = make_conv(out_channels, out_channels, 3, 1, conv_2d);
    // The final addition needs equal channel counts, so a projection is made when they differ. Its
    // kernel of 1 looks at no other frame and therefore needs no slot.
    if (in_channels != out_channels) {
        blocks["shortcut"] = make_conv(in_channels, out_channels, 1, 0, conv_2d);
    }
}

// Uses two cache slots, one for each three-deep convolution, in the order in which they run. The
// slot counts in WanVAEConfig depend on this number.
ggml_tensor* ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                    int& cache_index) {
    GGML_ASSERT(b == 1);
    ggml_tensor* h = x;
    if (in_channels != out_channels) {
        // In the graph first: x need not wait for the residual branch's end.
        h = in_graph_now(ctx, conv_forward(ctx, blocks["shortcut"].get(), x, nullptr));
    }
    x = std::static_pointer_cast<RMS_norm>(blocks["residual.0"])->forward(ctx, x);
    x = ggml_silu(ctx->ggml_ctx, x);
    x = cached_conv(ctx, blocks["residual.2"].get(), x, cache, cache_index);
    x = std::static_pointer_cast<RMS_norm>(blocks["residual.3"])->forward(ctx, x);
    x = ggml_silu(ctx->ggml_ctx, x);
    x = cached_conv(ctx, blocks["residual.6"].get(), x, cache, cache_index);
    return ggml_add(ctx->ggml_ctx, x, h);
}

AttentionBlock::AttentionBlock(int64_t channels) : channels(channels) {
    blocks["norm"]   = std::make_shared<RMS_norm>(channels);
    blocks["to_qkv"] = std::make_shared<Conv2d>(channels, 3 * channels, std::pair{1, 1});
    blocks["proj"]   = std::make_shared<Conv2d>(channels, channels, std::pair{1, 1});
}

// Lets the pixels of each frame attend to one another with a single head. Time serves as the
// batch, so frames stay independent and the block has no cache slot.
ggml_tensor* AttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b) {
    GGML_ASSERT(b == 1);
    ggml_context* g        = ctx->ggml_ctx;
    ggml_tensor*  identity = x;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = channels;
    x = std::static_pointer_cast<RMS_norm>(blocks["norm"])->forward(ctx, x);
    x = swap_time_channels(ctx, x);                                          // [W, H, C, T]
    x = std::static_pointer_cast<Conv2d>(blocks["to_qkv"])->forward(ctx, x); // [W, H, 3C, T]
    x = ggml_reshape_3d(g, x, W * H, 3 * C, T);
    // One convolution yields query, key and value as three consecutive blocks of C channels. With
    // C = 384, part 1 starts at channel 384 of 1152. The permute puts the channels first, as the
    // attention call takes them.
    auto tokens = [&](int part) {                                            // [C, W*H, T]
        ggml_tensor* v = ggml_view_3d(g, x, W * H, C, T, x->nb[1], x->nb[2], part * C * x->nb[1]);
        return ggml_cont(g, ggml_permute(g, v, 1, 0, 2, 3));
    };
    ggml_tensor* out = ggml_ext_attention_ext(ctx, tokens(0), tokens(1), tokens(2), 1, nullptr, false,
                                              ctx->flash_attn_enabled); // [C, W*H, T]
    out = ggml_cont(g, ggml_permute(g, out, 1, 0, 2, 3));                // [W*H, C, T]
    out = ggml_reshape_4d(g, out, W, H, C, T);
    out = std::static_pointer_cast<Conv2d>(blocks["proj"])->forward(ctx, out);
    return ggml_add(g, swap_time_channels(ctx, out), identity); // [W, H, T, C]
}

// ---- resampling -----------------------------------------------------------------------

Resample::Resample(int64_t channels, const std::string& mode, bool residual_stages, bool conv_2d)
    : channels(channels), mode(mode) {
    // In residual stages the next block changes the width itself, so the channels stay; in flat
    // stages this convolution halves them, and Decoder3d computes the next stage's input width to
    // match.
    if (mode == "upsample2d" || mode == "upsample3d") {
        blocks["resample.1"] = std::make_shared<Conv2d>(channels, residual_stages ? channels : channels / 2,
                                                        std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
    } else if (mode == "downsample2d" || mode == "downsample3d") {
        // No padding is set, because forward adds one column and one row beforehand.
        blocks["resample.1"] = std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{2, 2});
    } else {
        GGML_ASSERT(mode == "none" && "invalid mode");
    }
    // The output has twice the channels because upsample_time turns the two halves into two
    // successive frames.
    if (mode == "upsample3d") {
        blocks["time_conv"] = conv_2d ? std::shared_ptr<GGMLBlock>(std::make_shared<Conv2dBut3d>(
                                            channels, 2 * channels, std::pair{1, 1}))
                                      : std::make_shared<CausalConv3d>(channels, 2 * channels, std::tuple{3, 1, 1},
                                                                       std::tuple{1, 1, 1}, std::tuple{1, 0, 0});
    } else if (mode == "downsample3d") {
        blocks["time_conv"] = conv_2d ? std::shared_ptr<GGMLBlock>(
                                            std::make_shared<Conv2dBut3d>(channels, channels, std::pair{1, 1}))
                                      : std::make_shared<CausalConv3d>(channels, channels, std::tuple{3, 1, 1},
                                                                       std::tuple{2, 1, 1});
    }
}

// Doubles the frames of a chunk in upsample3d mode, except for the first chunk of the clip, which
// returns unchanged. Other modes pass x through and take no slot.
ggml_tensor* Resample::upsample_time(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                     int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    ggml_context* g = ctx->ggml_ctx;
    if (mode == "upsample3d") {
        // The slot number is consumed for chunk 0 as well, although nothing is stored then.
        // Otherwise the layers that follow would use different slots in the first chunk than in
        // later ones.
        const int i = cache_index++;
        GGML_ASSERT(i >= 0 && static_cast<size_t>(i) < cache.size());
        CausalConv3d* causal_time = carries_frames(blocks["time_conv"].get());
        if (chunk_number != 0) {
            if (cache.kept != nullptr && causal_time != nullptr) {
                // A zero slot is the first later chunk's zero padding.
                x = causal_time->forward_joined(ctx, join_kept_slot(ctx, cache, i, x));
            } else {
                GGMLBlock*   time_conv = blocks["time_conv"].get();
                ggml_tensor* cache_x   = frames_to_cache(ctx, x, cache[i]);
                // Chunk 0 left nothing in this slot, so chunk 1 runs on zero padding. If it has a
                // single frame c, the pair 0, c is stored, and a following single-frame chunk then
                // finds the two frames it expects.
                if (chunk_number == 1) {
                    if (cache_x->ne[2] < 2) {
                        cache_x = ggml_concat(g, ggml_ext_zeros_like(ctx, cache_x), cache_x, 2);
                    }
                    x = conv_forward(ctx, time_conv, x, nullptr);
                } else {
                    x = conv_forward(ctx, time_conv, x, cache[i]);
                }
                cache[i] = in_graph_now(ctx, cache_x);
            }
            // [W, H, T, 2C]: frame 2t + j is channel block j of frame t.
            const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = channels;
            // The axis of 2 has to end up just inside the time axis for the frames to interleave.
            // For two frames with channel blocks a and b, memory goes from a0 a1 b0 b1 to a0 b0 a1
            // b1, and the reshape reads that as four frames.
            x = ggml_reshape_4d(g, x, W * H, T, C, 2);
            x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1)); // [W*H, 2, T, C]
            x = ggml_reshape_4d(g, x, W, H, 2 * T, C);
        }
    }
    return x;
}

// Repeats each pixel twice in both directions and smooths with a convolution inside each frame. It
// uses no history and no slot, so Decoder3d can call it for one frame at a time with the same
// result.
ggml_tensor* Resample::upsample_space(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = ggml_upscale(ctx->ggml_ctx, x, 2, GGML_SCALE_MODE_NEAREST); // [2W, 2H, T, C]
    return frame_conv(ctx, std::static_pointer_cast<Conv2d>(blocks["resample.1"]).get(), x);
}

ggml_tensor* Resample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                               int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    ggml_context* g = ctx->ggml_ctx;
    if (mode == "upsample2d" || mode == "upsample3d") {
        // Time is doubled before space, so the temporal convolution works at the lower resolution.
        return upsample_space(ctx, upsample_time(ctx, x, b, cache, cache_index, chunk_number));
    }
    if (mode != "none") {
        // Adds one column on the right and one row at the bottom, so that a kernel of 3 at stride
        // 2 halves the sides exactly: 8 becomes 9, and (9 - 3) / 2 + 1 = 4.
        x = ggml_ext_pad_ext(ctx, x, 0, 1, 0, 1, 0, 0, 0, 0, ctx->circular_x, ctx->circular_y);
        x = frame_conv(ctx, std::static_pointer_cast<Conv2d>(blocks["resample.1"]).get(), x); // [W/2, H/2, T, C]
    }
    if (mode == "downsample3d") {
        const int i = cache_index;
        GGML_ASSERT(i >= 0 && static_cast<size_t>(i) < cache.size());
        // An empty slot means the clip has just begun. Its first frame is stored and passed on
        // without reduction in time, which is why encode must clear the cache before a new clip.
        if (cache[i] == nullptr) {
            cache[i] = x;
            cache_index += 1;
            return x;
        }
        // Taken before x is replaced by the convolved result. One frame is enough here: joined
        // with a chunk of four it makes five, and a depth of 3 at stride 2 turns these into two.
        ggml_tensor* cache_x = clip_last_frames(ctx, x, 1);
        x = conv_forward(ctx, blocks["time_conv"].get(), ggml_concat(g, clip_last_frames(ctx, cache[i], 1), x, 2), nullptr);
        cache[i] = in_graph_now(ctx, cache_x);
        cache_index += 1;
    }
    return x;
}

// The shortcut has no weights and repeats channels until they fill the larger volume. With 1024
// channels in and out and temporal doubling, each is repeated 1024 * 8 / 1024 = 8 times. The
// division has to be exact, which Up_ResidualBlock asserts.
DupUp3D::DupUp3D(int64_t in_channels, int64_t out_channels, bool temporal)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(temporal ? 2 : 1),
      factor_s(2),
      factor(temporal ? 8 : 4),
      repeats(out_channels * factor / in_channels) {}

// Upsamples by rearrangement alone: channels are repeated, then split into output channels, a time
// offset and a square of pixels. The steps must keep that nesting, with the output channel
// outermost and the pixel offset innermost, or values land in the wrong channel.
ggml_tensor* DupUp3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool starts_clip, int64_t B) {
    GGML_ASSERT(B == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    // An extent of 1 is inserted inside the channel axis, so that the copies of a channel lie next
    // to each other after the repeat instead of the whole channel list being repeated.
    x = ggml_reshape_4d(g, ggml_cont(g, x), W * H * T, 1, in_channels, 1);
    x = ggml_repeat_4d(g, x, W * H * T, repeats, in_channels, 1); // channel c·repeats + r
    x = ggml_reshape_4d(g, x, W, H, T, in_channels * repeats);
    x = swap_time_channels(ctx, x);                               // [W, H, O·ft·fs², T]
    x = unpatchify(ctx, x, factor_s);                             // [W·fs, H·fs, O·ft, T]
    const int64_t W2 = x->ne[0], H2 = x->ne[1];
    // The remaining channels are split into output channel and time offset; the permute then
    // brings the offset just inside the time axis, so the copies of one frame follow each other.
    x = ggml_reshape_4d(g, x, W2 * H2, factor_t, out_channels, T);
    x = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2));             // [W·fs·H·fs, ft, T, O]
    x = ggml_reshape_4d(g, x, W2, H2, T * factor_t, out_channels);
    // At the clip's start the main path does not double its frame. The shortcut turns one frame
    // into two, drops the first and so has one frame to add as well.
    if (starts_clip && factor_t > 1) {
        x = clip_frames(ctx, x, factor_t - 1, x->ne[2]);
    }
    return x;
}

// The counterpart of DupUp3D: it folds time and space into channels and averages groups of them.
// From 160 to 320 channels with all three axes halved, a group has 160 * 8 / 320 = 4 members. A
// stage without downsampling keeps a space factor of 1.
AvgDown3D::AvgDown3D(int64_t in_channels, int64_t out_channels, bool temporal, bool downsample)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(temporal ? 2 : 1),
      factor_s(downsample ? 2 : 1),
      factor(factor_t * factor_s * factor_s),
      group_size(in_channels * factor / out_channels) {}

ggml_tensor* AvgDown3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t B) {
    GGML_ASSERT(B == 1);
    ggml_context* g   = ctx->ggml_ctx;
    // Fills the chunk up to a multiple of the time factor with zero frames in front. The clip's
    // single first frame gets one, so it yields one output frame like the main path, while a chunk
    // of four needs none.
    const int64_t pad = (factor_t - x->ne[2] % factor_t) % factor_t;
    if (pad > 0) {
        x = ggml_ext_pad_ext(ctx, x, 0, 0, 0, 0, static_cast<int>(pad), 0, 0, 0);
    }
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2] / factor_t, C = x->ne[3];
    // The frames that will be merged become an axis of their own; the permute places it inside the
    // channels, so that each channel holds its time offsets next to each other.
    x = ggml_reshape_4d(g, ggml_cont(g, x), W * H, factor_t, T, C);
    x = ggml_cont(g, ggml_permute(g, x, 0, 1, 3, 2)); // [W*H, ft, C, T/ft]
    x = ggml_reshape_4d(g, x, W, H, factor_t * C, T);
    x = patchify(ctx, x, factor_s);                   // [W/fs, H/fs, C·factor, T/ft]
    const int64_t W2 = x->ne[0], H2 = x->ne[1];
    x = ggml_reshape_4d(g, x, W2 * H2, group_size, out_channels, T);
    // The mean is taken along the first extent, so the group axis moves there.
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [group, W2*H2, O, T]
    x = ggml_mean(g, x);                              // [1, W2*H2, O, T]
    x = ggml_reshape_4d(g, x, W2, H2, out_channels, T);
    return swap_time_channels(ctx, x);                // [W/fs, H/fs, T/ft, O]
}

// ---- stages ---------------------------------------------------------------------------

Down_ResidualBlock::Down_ResidualBlock(int64_t in_channels, int64_t out_channels, int block_count, bool temporal,
                                       bool downsample, bool conv_2d)
    : block_count(block_count), downsample(downsample) {
    auto shortcut = std::make_shared<AvgDown3D>(in_channels, out_channels, temporal, downsample);
    // The channels must divide into whole groups; a remainder would be lost in the integer
    // division of group_size and break the reshape.
    GGML_ASSERT(in_channels * shortcut->factor % out_channels == 0);
    blocks["avg_shortcut"] = shortcut;
    for (int j = 0; j < block_count; ++j) {
        // The first block changes the width and the others keep it, so a stage needs at most one
        // projecting shortcut.
        blocks["downsamples." + std::to_string(j)] =
            std::make_shared<ResidualBlock>(j == 0 ? in_channels : out_channels, out_channels, conv_2d);
    }
    if (downsample) {
        blocks["downsamples." + std::to_string(block_count)] =
            std::make_shared<Resample>(out_channels, temporal ? "downsample3d" : "downsample2d", true, conv_2d);
    }
}

ggml_tensor* Down_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                         int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    // The pooled shortcut starts from the stage's input, so that is kept while x passes through
    // the blocks. Both paths must shrink time and space alike for the addition.
    ggml_tensor* x_copy = x;
    for (int j = 0; j < block_count; ++j) {
        auto block = std::static_pointer_cast<ResidualBlock>(blocks["downsamples." + std::to_string(j)]);
        x          = block->forward(ctx, x, b, cache, cache_index);
    }
    if (downsample) {
        auto resample = std::static_pointer_cast<Resample>(blocks["downsamples." + std::to_string(block_count)]);
        x             = resample->forward(ctx, x, b, cache, cache_index, chunk_number);
    }
    auto shortcut = std::static_pointer_cast<AvgDown3D>(blocks["avg_shortcut"]);
    return ggml_add(ctx->ggml_ctx, x, shortcut->forward(ctx, x_copy, b));
}

Up_ResidualBlock::Up_ResidualBlock(int64_t in_channels, int64_t out_channels, int block_count, bool temporal,
                                   bool upsample, bool conv_2d)
    : block_count(block_count), upsample(upsample) {
    // The last stage has neither resampler nor shortcut, so methods that use either must test
    // upsample first.
    if (upsample) {
        auto shortcut = std::make_shared<DupUp3D>(in_channels, out_channels, temporal);
        GGML_ASSERT(out_channels * shortcut->factor % in_channels == 0);
        blocks["avg_shortcut"] = shortcut;
    }
    for (int j = 0; j < block_count; ++j) {
        blocks["upsamples." + std::to_string(j)] =
            std::make_shared<ResidualBlock>(j == 0 ? in_channels : out_channels, out_channels, conv_2d);
    }
    if (upsample) {
        blocks["upsamples." + std::to_string(block_count)] =
            std::make_shared<Resample>(out_channels, temporal ? "upsample3d" : "upsample2d", true, conv_2d);
    }
}

// Runs the residual blocks and the temporal half of the resampler, and leaves out the spatial half
// and the shortcut. The caller adds these for the whole chunk, or frame by frame through
// forward_frame, and needs the stage's original input x for the shortcut.
ggml_tensor* Up_ResidualBlock::forward_time(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                            int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    for (int j = 0; j < block_count; ++j) {
        auto block = std::static_pointer_cast<ResidualBlock>(blocks["upsamples." + std::to_string(j)]);
        x          = block->forward(ctx, x, b, cache, cache_index);
    }
    return upsample ? resampler().upsample_time(ctx, x, b, cache, cache_index, chunk_number) : x;
}

ggml_tensor* Up_ResidualBlock::forward_frame(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* x, int64_t f) {
    GGML_ASSERT(upsample);
    auto shortcut = std::static_pointer_cast<DupUp3D>(blocks["avg_shortcut"]);
    // Output frame f of the shortcut: part f % ft of input frame f / ft.
    const int64_t ft     = shortcut->factor_t;
    // With a time factor of 2, output frame 5 is part 1 of input frame 2. The flag is false so
    // that both parts exist to choose from, and thus this method suits chunks after the first.
    ggml_tensor*  source = shortcut->forward(ctx, clip_frames(ctx, x, f / ft, f / ft + 1), false, 1); // [.., ft, O]
    ggml_tensor*  y      = resampler().upsample_space(ctx, clip_frames(ctx, t, f, f + 1));
    return ggml_add(ctx->ggml_ctx, y, clip_frames(ctx, source, f % ft, f % ft + 1)); // [2W, 2H, 1, O]
}

// Valid only in a stage built with upsample, where the resampler follows the residual blocks and
// so has their count as its number.
Resample& Up_ResidualBlock::resampler() {
    return *std::static_pointer_cast<Resample>(blocks["upsamples." + std::to_string(block_count)]);
}

ggml_tensor* Up_ResidualBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                       int& cache_index, int chunk_number) {
    ggml_tensor* t = forward_time(ctx, x, b, cache, cache_index, chunk_number);
    if (!upsample) {
        return t;
    }
    auto shortcut = std::static_pointer_cast<DupUp3D>(blocks["avg_shortcut"]);
    // The shortcut must know about the first chunk, because upsample_time leaves that one
    // undoubled and the frame counts would differ otherwise.
    return ggml_add(ctx->ggml_ctx, resampler().upsample_space(ctx, t), shortcut->forward(ctx, x, chunk_number == 0, b));
}

// ---- networks -------------------------------------------------------------------------

namespace {

// Runs the stage children in order; ResidualBlocks and Resamples (flat
// stages) or Down/Up_ResidualBlocks (residual stages).
ggml_tensor* run_stages(GGMLRunnerContext* ctx, GGMLBlock& owner, const std::vector<std::string>& names,
                        ggml_tensor* x, int64_t b, FeatureCache& cache, int& cache_index, int chunk_number) {
    // The order of the names is also the order in which slots are handed out. The last cast is
    // unchecked, so a new kind of stage needs a branch of its own before it.
    for (const std::string& name : names) {
        GGMLBlock* block = owner.blocks[name].get();
        if (auto* r = dynamic_cast<ResidualBlock*>(block)) {
            x = r->forward(ctx, x, b, cache, cache_index);
        } else if (auto* s = dynamic_cast<Resample*>(block)) {
            x = s->forward(ctx, x, b, cache, cache_index, chunk_number);
        } else if (auto* d = dynamic_cast<Down_ResidualBlock*>(block)) {
            x = d->forward(ctx, x, b, cache, cache_index, chunk_number);
        } else {
            x = static_cast<Up_ResidualBlock*>(block)->forward(ctx, x, b, cache, cache_index, chunk_number);
        }
    }
    return x;
}

// Uses four slots, two for each residual block and none for the attention between them.
ggml_tensor* run_middle(GGMLRunnerContext* ctx, GGMLBlock& owner, ggml_tensor* x, int64_t b, FeatureCache& cache,
                        int& cache_index) {
    x = std::static_pointer_cast<ResidualBlock>(owner.blocks["middle.0"])->forward(ctx, x, b, cache, cache_index);
    x = std::static_pointer_cast<AttentionBlock>(owner.blocks["middle.1"])->forward(ctx, x, b);
    return std::static_pointer_cast<ResidualBlock>(owner.blocks["middle.2"])->forward(ctx, x, b, cache, cache_index);
}

// conv1 or head.2: a cached step in 3-D mode, a plain per-frame convolution otherwise.
ggml_tensor* end_conv(GGMLRunnerContext* ctx, GGMLBlock& owner, const char* name, bool conv_2d, ggml_tensor* x,
                      FeatureCache& cache, int& cache_index) {
    // In 2-D mode no slot is consumed, so conv1 and head.2 together account for two slots fewer
    // per network; for_version allows for this in its counts.
    GGMLBlock* conv = owner.blocks[name].get();
    return conv_2d ? conv_forward(ctx, conv, x, nullptr) : cached_conv(ctx, conv, x, cache, cache_index);
}

ggml_tensor* run_head(GGMLRunnerContext* ctx, GGMLBlock& owner, bool conv_2d, ggml_tensor* x, FeatureCache& cache,
                      int& cache_index) {
    x = std::static_pointer_cast<RMS_norm>(owner.blocks["head.0"])->forward(ctx, x);
    x = ggml_silu(ctx->ggml_ctx, x);
    return end_conv(ctx, owner, "head.2", conv_2d, x, cache, cache_index);
}

} // namespace

Encoder3d::Encoder3d(int64_t base_channels, int64_t out_channels, int64_t in_channels,
                     const std::vector<int>& stage_multipliers, int res_blocks,
                     const std::vector<bool>& temporal_downsample, bool residual_stages, bool conv_2d)
    : conv_2d_(conv_2d) {
    // Stage i goes from dims[i] to dims[i + 1], which is why the base width comes first and the
    // list is one longer than the multipliers.
    std::vector<int64_t> dims{base_channels};
    for (int m : stage_multipliers) {
        dims.push_back(base_channels * m);
    }
    blocks["conv1"]    = make_conv(in_channels, dims[0], 3, 1, conv_2d);
    const size_t n     = stage_multipliers.size();
    // A list shorter than the stages counts as false for the rest, so the last stage needs no
    // entry.
    auto temporal_at   = [&](size_t i) { return i < temporal_downsample.size() && temporal_downsample[i]; };
    int  counter       = 0;
    // The number runs on across the stages, as in the stored names. stages_ records the running
    // order because the names do not sort that way: as text, downsamples.10 comes before
    // downsamples.2.
    auto add           = [&](std::shared_ptr<GGMLBlock> block) {
        stages_.push_back("downsamples." + std::to_string(counter++));
        blocks[stages_.back()] = std::move(block);
    };
    for (size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        if (residual_stages) {
            add(std::make_shared<Down_ResidualBlock>(dims[i], dims[i + 1], res_blocks, temporal_at(i), !last,
                                                     conv_2d));
            continue;
        }
        for (int j = 0; j < res_blocks; ++j) {
            add(std::make_shared<ResidualBlock>(j == 0 ? dims[i] : dims[i + 1], dims[i + 1], conv_2d));
        }
        // The last stage keeps its resolution, so n stages halve the sides n - 1 times.
        // WanVAERunner::check_input relies on this for its size rule.
        if (!last) {
            add(std::make_shared<Resample>(dims[i + 1], temporal_at(i) ? "downsample3d" : "downsample2d", false,
                                           false));
        }
    }
    const int64_t out  = dims.back();
    blocks["middle.0"] = std::make_shared<ResidualBlock>(out, out, conv_2d);
    blocks["middle.1"] = std::make_shared<AttentionBlock>(out);
    blocks["middle.2"] = std::make_shared<ResidualBlock>(out, out, conv_2d);
    blocks["head.0"]   = std::make_shared<RMS_norm>(out);
    blocks["head.2"]   = make_conv(out, out_channels, 3, 1, conv_2d);
}

ggml_tensor* Encoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    // The order conv1, stages, middle, head fixes the slot numbers and must be the same for each
    // chunk of a clip.
    x = end_conv(ctx, *this, "conv1", conv_2d_, x, cache, cache_index);
    x = run_stages(ctx, *this, stages_, x, b, cache, cache_index, chunk_number);
    x = run_middle(ctx, *this, x, b, cache, cache_index);
    return run_head(ctx, *this, conv_2d_, x, cache, cache_index);
}

Decoder3d::Decoder3d(int64_t base_channels, int64_t latent_channels, int64_t out_channels,
                     const std::vector<int>& stage_multipliers, int res_blocks,
                     const std::vector<bool>& temporal_upsample, bool residual_stages, bool conv_2d)
    : conv_2d_(conv_2d) {
    // The constructor reads the last multiplier at once, which an empty list does not have.
    GGML_ASSERT(!stage_multipliers.empty());
    // The decoder goes through the multipliers backwards, starting with the last one twice. A base
    // of 144 with {1, 2, 4, 8, 8} gives 1152, 1152, 1152, 576, 288, 144.
    std::vector<int64_t> dims{base_channels * stage_multipliers.back()};
    for (auto it = stage_multipliers.rbegin(); it != stage_multipliers.rend(); ++it) {
        dims.push_back(base_channels * *it);
    }
    blocks["conv1"]    = make_conv(latent_channels, dims[0], 3, 1, conv_2d);
    blocks["middle.0"] = std::make_shared<ResidualBlock>(dims[0], dims[0], conv_2d);
    blocks["middle.1"] = std::make_shared<AttentionBlock>(dims[0]);
    blocks["middle.2"] = std::make_shared<ResidualBlock>(dims[0], dims[0], conv_2d);
    const size_t n     = stage_multipliers.size();
    auto temporal_at   = [&](size_t i) { return i < temporal_upsample.size() && temporal_upsample[i]; };
    int  counter       = 0;
    auto add           = [&](std::shared_ptr<GGMLBlock> block) {
        stages_.push_back("upsamples." + std::to_string(counter++));
        blocks[stages_.back()] = std::move(block);
    };
    for (size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        // Residual stages take dims[i] unchanged, because their resampler keeps the channel count.
        if (residual_stages) {
            add(std::make_shared<Up_ResidualBlock>(dims[i], dims[i + 1], res_blocks + 1, temporal_at(i), !last,
                                                   conv_2d));
        } else {
            // After a flat stage's resampler the channels are halved.
            const int64_t in = (i >= 1 && i <= 3) ? dims[i] / 2 : dims[i];
            // A decoder stage has one residual block more than an encoder stage, which adds two
            // slots per stage to the decoder's count.
            for (int j = 0; j < res_blocks + 1; ++j) {
                add(std::make_shared<ResidualBlock>(j == 0 ? in : dims[i + 1], dims[i + 1], conv_2d));
            }
            if (!last) {
                add(std::make_shared<Resample>(dims[i + 1], temporal_at(i) ? "upsample3d" : "upsample2d", false,
                                               false));
            }
        }
        // Ends up one past the last stage that doubles time, or 0 if there is none. From there on
        // the frame count stays fixed, and forward uses this to handle the remaining stages one
        // frame at a time.
        if (!last && temporal_at(i)) {
            frame_stages_ = stages_.size();
        }
    }
    blocks["head.0"] = std::make_shared<RMS_norm>(dims.back());
    blocks["head.2"] = make_conv(dims.back(), out_channels, 3, 1, conv_2d);
}

// Decodes one chunk, where chunk_number is 0 at the start of the clip. In kept mode, later chunks
// go through the stages after the last temporal doubling frame by frame, so the large tensors of
// one output frame exist at a time. The causal slots make this equal to running the frames
// together.
ggml_tensor* Decoder3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b, FeatureCache& cache,
                                int& cache_index, int chunk_number) {
    GGML_ASSERT(b == 1);
    x = end_conv(ctx, *this, "conv1", conv_2d_, x, cache, cache_index);
    x = run_middle(ctx, *this, x, b, cache, cache_index);
    // The last temporal upsample (if any) is split: its temporal part over
    // the chunk, its spatial part frame by frame.
    const size_t split = frame_stages_ > 0 ? frame_stages_ - 1 : 0;
    // With frame_stages_ = 3 the stages 0 and 1 run here, stage 2 is the one to be split, and
    // those from 3 on run per frame. If no stage doubles time, both of the first parts are empty
    // and all stages run per frame.
    const std::vector<std::string> timed(stages_.begin(), stages_.begin() + split);
    const std::vector<std::string> framed(stages_.begin() + frame_stages_, stages_.end());
    x         = run_stages(ctx, *this, timed, x, b, cache, cache_index, chunk_number);
    auto rest = [&](ggml_tensor* v) {
        v = run_stages(ctx, *this, framed, v, b, cache, cache_index, chunk_number);
        return run_head(ctx, *this, conv_2d_, v, cache, cache_index);
    };
    // Without kept slots the whole chunk goes straight through. So does the first chunk, which
    // decode_tiled_chunk limits to one latent frame and which is not doubled, so there is nothing
    // to divide.
    if (cache.kept == nullptr || chunk_number == 0) {
        const std::vector<std::string> last(stages_.begin() + split, stages_.begin() + frame_stages_);
        return rest(run_stages(ctx, *this, last, x, b, cache, cache_index, chunk_number));
    }
    GGMLBlock* upsampler = frame_stages_ > 0 ? blocks[stages_[split]].get() : nullptr;
    // The stage to be split is a bare resampler in a flat layout and a whole residual stage
    // otherwise. The residual kind also needs its input x for the shortcut of each frame.
    auto* flat           = dynamic_cast<Resample*>(upsampler);
    auto* residual       = dynamic_cast<Up_ResidualBlock*>(upsampler);
    GGML_ASSERT(upsampler == nullptr || flat != nullptr || residual != nullptr);
    ggml_tensor* t = x;
    if (flat != nullptr) {
        t = flat->upsample_time(ctx, x, b, cache, cache_index, chunk_number); // [W', H', T', C']
    } else if (residual != nullptr) {
        t = residual->forward_time(ctx, x, b, cache, cache_index, chunk_number);
    }
    // The slots up to here were used once for the whole chunk; those from here on are used again
    // for each frame.
    const int first  = cache_index;
    ggml_tensor* out = nullptr;
    for (int64_t f = 0; f < t->ne[2]; ++f) {
        ggml_tensor* y = flat != nullptr       ? flat->upsample_space(ctx, clip_frames(ctx, t, f, f + 1))
                         : residual != nullptr ? residual->forward_frame(ctx, t, x, f)
                                               : clip_frames(ctx, t, f, f + 1);
        cache_index = first; // each frame continues the same layers' slots
        y           = rest(y); // [W·s, H·s, 1, out]
        // Each frame enters the graph before the next one is laid out. Its slots are updated in
        // place, so the following frame has to come later in the graph to read the updated
        // history.
        out         = in_graph_now(ctx, out == nullptr ? y : ggml_concat(ctx->ggml_ctx, out, y, 2));
    }
    return out; // [W·s, H·s, T', out]
}

// ---- the autoencoder ------------------------------------------------------------------

WanVAEConfig WanVAEConfig::for_version(VXVersion version, bool conv_2d) {
    WanVAEConfig c;
    if (version == VERSION_WAN2_2_TI2V) {
        // After patching by 2, three pixel channels become 3 * 2 * 2 = 12, so these two values
        // have to change together.
        c.io_channels         = 12;
        c.patch_size          = 2;
        c.encoder_dim         = 160;
        c.decoder_dim         = 256;
        c.latent_channels     = 48;
        c.residual_stages     = true;
        c.decoder_cache_slots = 34;
        c.encoder_cache_slots = 26;
    } else if (version == VERSION_QWEN_IMAGE_LAYERED || version == VERSION_MING_IMAGE) {
        c.io_channels = 4;
    } else if (version == VERSION_QWEN_IMAGE_2_1) {
        c.io_channels       = 4;
        c.decoder_dim       = 144;
        c.latent_channels   = 64;
        c.stage_multipliers = {1, 2, 4, 8, 8};
        c.residual_stages   = true;
        c.conv_scale        = 1.0f / 128.0f;
    }
    if (conv_2d) {
        // Resampling happens between stages, so there is one flag fewer than there are stages.
        // With all flags false no temporal layer is built, and the network repeats decoded frames
        // instead.
        c.temporal_downsample.assign(c.stage_multipliers.size() - 1, false);
        c.temporal_upsample.assign(c.stage_multipliers.size() - 1, false);
    }
    if (version == VERSION_QWEN_IMAGE_2_1) {
        // These hold with per-frame convolutions too.
        c.temporal_downsample = {false, true, true, true};
        // The decoder runs in the opposite direction, so its flags are the encoder's list
        // reversed.
        c.temporal_upsample   = {true, true, true, false};
        const int stages      = static_cast<int>(c.stage_multipliers.size());
        // The middle takes four slots and the three temporal resamplers one each, which makes 7;
        // with 3-D convolutions conv1 and head.2 add two more. For two residual blocks per encoder
        // stage and five stages the decoder then has 6 * 5 + 9 = 39 slots and the encoder 4 * 5 +
        // 9 = 29.
        const int extra       = conv_2d ? 7 : 9;
        c.decoder_cache_slots = (2 * c.res_blocks + 2) * stages + extra;
        c.encoder_cache_slots = 2 * c.res_blocks * stages + extra;
    }
    return c;
}

WanVAE::WanVAE(bool decode_only, VXVersion version, bool conv_2d)
    : WanVAE(decode_only, WanVAEConfig::for_version(version, conv_2d), conv_2d) {}

WanVAE::WanVAE(bool decode_only, const WanVAEConfig& config, bool conv_2d)
    : decode_only(decode_only),
      conv_2d(conv_2d),
      residual_stages(config.residual_stages),
      io_channels(config.io_channels),
      patch_size(config.patch_size),
      encoder_dim(config.encoder_dim),
      decoder_dim(config.decoder_dim),
      latent_channels(config.latent_channels),
      stage_multipliers(config.stage_multipliers),
      res_blocks(config.res_blocks),
      temporal_upsample(config.temporal_upsample),
      temporal_downsample(config.temporal_downsample),
      decoder_cache_slots(config.decoder_cache_slots),
      encoder_cache_slots(config.encoder_cache_slots) {
    // The encoder produces two values for each latent channel, and encode later keeps the first
    // half as the means.
    const int64_t z2 = 2 * latent_channels;
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder3d>(encoder_dim, z2, io_channels, stage_multipliers, res_blocks,
                                                        temporal_downsample, residual_stages, conv_2d);
        blocks["conv1"]   = make_conv(z2, z2, 1, 0, conv_2d);
    }
    blocks["decoder"] = std::make_shared<Decoder3d>(decoder_dim, latent_channels, io_channels, stage_multipliers,
                                                    res_blocks, temporal_upsample, residual_stages, conv_2d);
    blocks["conv2"]   = make_conv(latent_channels, latent_channels, 1, 0, conv_2d);
    if (config.conv_scale != 1.0f) {
        std::vector<GGMLBlock*> all;
        get_all_blocks(all);
        // Done once all blocks exist, so that no convolution is left out. Per-frame layers derive
        // from Conv2d and are caught by the first cast.
        for (GGMLBlock* block : all) {
            if (auto* conv = dynamic_cast<Conv2d*>(block)) {
                conv->scale = config.conv_scale;
            } else if (auto* causal = dynamic_cast<CausalConv3d*>(block)) {
                causal->scale = config.conv_scale;
            }
        }
    }
    // Gives both caches their size; cached_conv asserts that its index lies inside.
    clear_cache();
}

// Returns to an empty history and to slots that live in one graph. Anyone who wants kept slots
// must therefore install them after this call, as the tiled decoding does.
void WanVAE::clear_cache() {
    decoder_cache_index = 0;
    decoder_cache.assign(decoder_cache_slots, nullptr);
    decoder_cache.kept  = nullptr;
    decoder_cache.type  = GGML_TYPE_F32;
    encoder_cache_index = 0;
    encoder_cache.assign(encoder_cache_slots, nullptr);
}

ggml_tensor* WanVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t b) {
    GGML_ASSERT(b == 1);
    GGML_ASSERT(decode_only == false);
    if (conv_2d && x->ne[2] > 1) {
        LOG_WARN("Using 2D VAE to encode video, expect poor results");
    }
    // An earlier graph's tensors must not reach this one, and the temporal downsampler recognises
    // the start of a clip by its empty slot.
    clear_cache();
    x                = patchify(ctx, x, patch_size, b); // [W/p, H/p, T, io]
    auto encoder     = std::static_pointer_cast<Encoder3d>(blocks["encoder"]);
    ggml_tensor* out = nullptr;
    // Nine frames are read as [0, 1), [1, 5) and [5, 9) and give three latent frames. Frames after
    // the last full run are not read: with six frames, the last one has no part in the result.
    for (int64_t i = 0; i <= (x->ne[2] - 1) / 4; ++i) {
        // Frame 0 alone, then runs of four (one frame of each run per-frame).
        const int64_t start = i == 0 ? 0 : 1 + 4 * (i - 1);
        const int64_t end   = (i == 0 || conv_2d) ? start + 1 : start + 4;
        // Each chunk goes through the same layers again, so each layer has to find the slot it
        // filled in the chunk before.
        encoder_cache_index = 0;
        ggml_tensor* y      = encoder->forward(ctx, clip_frames(ctx, x, start, end), 1, encoder_cache, encoder_cache_index,
                                               static_cast<int>(i));
        out                 = in_graph_now(ctx, out == nullptr ? y : ggml_concat(ctx->ggml_ctx, out, y, 2));
    }
    // A kernel of 1 mixes channels only, so it can run over the joined latents without a cache.
    out = conv_forward(ctx, blocks["conv1"].get(), out, nullptr); // [w, h, L, 2z]
    // The means: the first half of the channels.
    out = ggml_cont(ctx->ggml_ctx, ggml_view_4d(ctx->ggml_ctx, out, out->ne[0], out->ne[1], out->ne[2],
                                                latent_channels, out->nb[1], out->nb[2], out->nb[3], 0));
    // The slots still point at tensors of this graph, which are of no use once it is gone.
    clear_cache();
    return out; // [w, h, L, z]
}

// Decodes the whole latent clip in one graph, one latent frame per decoder call. The frame's
// position serves as the chunk number, so the first yields one frame and later ones four: three
// latent frames give 1 + 4 + 4 = 9.
ggml_tensor* WanVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t b) {
    GGML_ASSERT(b == 1);
    if (conv_2d && z->ne[2] > 1) {
        LOG_WARN("Using 2D VAE to decode video, expect poor results");
    }
    clear_cache();
    ggml_tensor* x   = conv_forward(ctx, blocks["conv2"].get(), z, nullptr);
    auto decoder     = std::static_pointer_cast<Decoder3d>(blocks["decoder"]);
    ggml_tensor* out = nullptr;
    for (int64_t i = 0; i < x->ne[2]; ++i) {
        decoder_cache_index = 0;
        ggml_tensor* y = decoder->forward(ctx, clip_frames(ctx, x, i, i + 1), 1, decoder_cache, decoder_cache_index,
                                          static_cast<int>(i));
        // The per-frame decoder does not upsample in time: a later frame stands for four.
        const int copies = (conv_2d && i >= 1) ? 4 : 1;
        // Appends the same decoded frame several times, so a 2-D network returns a clip of the
        // same length as a 3-D one.
        for (int k = 0; k < copies; ++k) {
            out = in_graph_now(ctx, out == nullptr ? y : ggml_concat(ctx->ggml_ctx, out, y, 2));
        }
    }
    out = unpatchify(ctx, out, patch_size, b); // [w·s, h·s, 1 + 4(L-1), io/p²]
    clear_cache();
    return out;
}

// Decodes one tile into a graph of its own, with the same steps as decode but on the caller's
// cache. It does not clear the slots before or after, because they bring in the history of the
// previous tile and the caller takes them over for the next.
ggml_tensor* WanVAE::decode_tiled_chunk(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t tile_start, int64_t b,
                                        int64_t decode_frames) {
    GGML_ASSERT(b == 1);
    GGML_ASSERT(decode_frames >= 1);
    ggml_tensor* x   = conv_forward(ctx, blocks["conv2"].get(), z, nullptr);
    auto decoder     = std::static_pointer_cast<Decoder3d>(blocks["decoder"]);
    ggml_tensor* out = nullptr;
    // Five latent frames from the start of the clip with decode_frames = 2 are taken as 1, 2 and
    // 2; a later tile of three is taken as 2 and 1. The first latent frame has to go alone because
    // chunk 0 is not doubled in time.
    for (int64_t e = 0; e < x->ne[2];) {
        const int64_t g      = tile_start + e; // global latent frame
        const int64_t length = (g == 0 || conv_2d) ? 1 : std::min(decode_frames, x->ne[2] - e);
        decoder_cache_index  = 0;
        // The position in the clip is passed on, not the one in the tile. A tile starting at frame
        // 4 would otherwise count as the start of the clip and come out too short.
        ggml_tensor* y       = decoder->forward(ctx, clip_frames(ctx, x, e, e + length), 1, decoder_cache,
                                                decoder_cache_index, static_cast<int>(g));
        const int    copies  = (conv_2d && g >= 1) ? 4 : 1;
        for (int k = 0; k < copies; ++k) {
            out = in_graph_now(ctx, out == nullptr ? y : ggml_concat(ctx->ggml_ctx, out, y, 2));
        }
        e += length;
    }
    return unpatchify(ctx, out, patch_size, b);
}

// ---- patches --------------------------------------------------------------------------

// The shared space-to-depth puts the row offset first; with W and H swapped
// around it, the column offset comes first.
ggml_tensor* WanVAE::patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b) {
    // Folds each p x p square of pixels into the channels, and unpatchify undoes it. Both sides
    // have to be multiples of p, which the runner checks before encoding.
    GGML_ASSERT(b == 1);
    if (p == 1) {
        return x;
    }
    ggml_context* g = ctx->ggml_ctx;
    // Swaps width with height and time with channels in one step; the same permutation at the end
    // undoes both.
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 3, 2));   // [H, W, C, T]
    // The leading colons select the shared helper, which the member function of the same name
    // would otherwise hide.
    x = ::patchify(ctx, x, p);                          // [H/p, W/p, C·p², T]
    return ggml_cont(g, ggml_permute(g, x, 1, 0, 3, 2)); // [W/p, H/p, T, C·p²]
}

// Has to use the same axis swap as patchify. Without it the pixels of each square would come out
// mirrored across the diagonal, while the shapes would still look right.
ggml_tensor* WanVAE::unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t p, int64_t b) {
    GGML_ASSERT(b == 1);
    if (p == 1) {
        return x;
    }
    ggml_context* g = ctx->ggml_ctx;
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 3, 2));   // [H, W, C·p², T]
    x = ::unpatchify(ctx, x, p);                        // [H·p, W·p, C, T]
    return ggml_cont(g, ggml_permute(g, x, 1, 0, 3, 2)); // [W·p, H·p, T, C]
}

} // namespace WAN
