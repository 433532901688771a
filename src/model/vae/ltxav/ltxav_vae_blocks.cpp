// Blocks of the LTX video autoencoder.

#include "model/vae/ltxav/ltxav_vae_blocks.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "model/common/block_timestep_embedder.h"
#include "model/vae/clip_frames.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace LTXAVVAE {

namespace {

// `count` copies of frame `t` of x [W, H, T, C] -> [W, H, count, C].
ggml_tensor* frame_copies(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t, int count) {
    // The view keeps x's strides, so it reaches through every channel of frame `t`, and ggml_cont
    // then packs those scattered pieces before they are joined. A count of 0 still gives one
    // frame, so callers test for zero padding before calling.
    ggml_context* g     = ctx->ggml_ctx;
    ggml_tensor*  frame = ggml_view_4d(g, x, x->ne[0], x->ne[1], 1, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       static_cast<size_t>(t) * x->nb[2]);
    frame               = ggml_cont(g, frame);
    ggml_tensor* out    = frame;
    for (int i = 1; i < count; ++i) {
        out = ggml_concat(g, out, frame, 2);
    }
    return out;
}

// x with `front` copies of frame 0 before it and `back` copies of the last frame after it.
ggml_tensor* pad_with_edge_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int front, int back) {
    ggml_context* g    = ctx->ggml_ctx;
    ggml_tensor*  out  = x;
    if (front > 0) {
        out = ggml_concat(g, frame_copies(ctx, x, 0, front), out, 2);
    }
    if (back > 0) {
        out = ggml_concat(g, out, frame_copies(ctx, x, x->ne[2] - 1, back), 2);
    }
    return out;
}

// A modulation vector viewed for broadcasting over [W, H, T, C].
ggml_tensor* channel_vector(GGMLRunnerContext* ctx, ggml_tensor* v, int64_t channels) {
    // The reshape needs contiguous data and the vector may be a view into a larger table, hence
    // the copy first.
    return ggml_reshape_4d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, v), 1, 1, 1, channels);
}

// x + x·scale + shift
ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    // x goes first in the product because ggml repeats the second operand to the shape of the
    // first. A scale of 0 and a shift of 0 leave x as it was, so the scale is an offset from 1.
    ggml_context* g = ctx->ggml_ctx;
    return ggml_add(g, ggml_add(g, x, ggml_mul(g, x, scale)), shift);
}

} // namespace

// ---- CausalConv3d ---------------------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, int time_kernel_size,
                           std::tuple<int, int, int> stride, int time_dilation, bool bias, bool f32_accumulation)
    : time_kernel_size(time_kernel_size) {
    // Only width and height are padded by the convolution itself. Its time padding is 0 because
    // the forward methods supply the missing frames themselves, as edge copies or as frames kept
    // from earlier, which zero padding could not do.
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, std::make_tuple(time_kernel_size, 3, 3),
                                              stride, std::make_tuple(0, 1, 1), std::make_tuple(time_dilation, 1, 1),
                                              bias, f32_accumulation);
}

// Whole-clip form: the frames added make up for the k - 1 that the kernel consumes, so at time
// stride and dilation 1 the frame count is kept. With k = 3 and T = 5, causal mode puts 2 copies
// in front and the other mode 1 at each end; both give 7 frames in and 5 out. The non-causal split
// needs an odd k to keep T.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    auto      conv = std::static_pointer_cast<Conv3d>(blocks["conv"]);
    const int k    = time_kernel_size;
    if (causal) {
        x = pad_with_edge_frames(ctx, x, k - 1, 0);
    } else {
        x = pad_with_edge_frames(ctx, x, (k - 1) / 2, (k - 1) / 2);
    }
    return conv->forward(ctx, x); // [W, H, T, out]
}

// Tiled form: the frames before this tile come from the slot the previous tile filled, and copies
// of frame 0 are used only when the tile starts the clip. `trim` counts the trailing frames of x
// that the next tile will process again, in frames at this layer's time resolution.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalCarry& carry, bool causal,
                                   int trim) {
    auto      conv = std::static_pointer_cast<Conv3d>(blocks["conv"]);
    const int k    = time_kernel_size;
    const int pad  = causal ? k - 1 : (k - 1) / 2;
    // The position in the call order is what identifies a convolution's slot, so every tile must
    // run the same convolutions in the same order from the same starting count. The counter
    // advances even when no padding is needed, which keeps the numbering independent of kernel
    // size.
    const int s    = carry.counter++;
    GGML_ASSERT(trim >= 0 && x->ne[2] >= trim);
    if (pad >= 1) {
        if (carry.slots.size() <= static_cast<size_t>(s)) {
            carry.slots.resize(s + 1, nullptr);
        }
        ggml_tensor* front = carry.tile_start == 0 ? frame_copies(ctx, x, 0, pad) : nullptr;
        // A later tile cannot start without the frames of the one before it, so tiles have to be
        // run in clip order.
        GGML_ASSERT(front != nullptr || carry.slots[s] != nullptr);
        x = join_carried_frames(ctx, carry.kept, carry.slots[s], front, x, pad, trim,
                                GGML_TYPE_F32); // [W, H, pad + T, in]
        // Frames after the tile are not known yet, so its last frame is repeated. Outputs near the
        // tile's end are therefore computed from copies. With k = 3 and T = 4 the input grows to 1
        // + 4 + 1 = 6 frames and gives 4.
        if (!causal) {
            x = pad_with_edge_frames(ctx, x, 0, pad);
        }
    }
    return conv->forward(ctx, x); // [W, H, T, out]
}

// Stepped form: the slot holds a queue of input frames, and a call emits the outputs whose full
// window of k frames is present. x may be null, since queued frames can still give outputs after
// the input has run out. On entry `stream.ended` says that no input follows this call's; on return
// it says that this convolution has given its last output, which is what the next layer needs to
// know.
ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, FrameStream& stream, bool causal) {
    auto               conv  = std::static_pointer_cast<Conv3d>(blocks["conv"]);
    ggml_context*      g     = ctx->ggml_ctx;
    const int64_t      k     = time_kernel_size;
    const int          front = causal ? k - 1 : (k - 1) / 2;
    const int          back  = causal ? 0 : (k - 1) / 2;
    FrameStream::Slot& slot  = stream.slots[stream.take()];
    ggml_tensor*       q     = slot.held; // input frames from the first one the next output reads
    if (x != nullptr) {
        // The leading copies go in once, before the clip's first frame; later steps find their
        // left context in the queue.
        if (!slot.started && front > 0) {
            x = ggml_concat(g, frame_copies(ctx, x, 0, front), x, 2);
        }
        slot.started = true;
        q            = q != nullptr ? ggml_concat(g, q, x, 2) : x;
    }
    // The closing copies can be added only when the last real frame is known. `closed` stops a
    // second padding when the cap spreads the remaining outputs over several steps.
    if (stream.ended && !slot.closed && q != nullptr) {
        if (back > 0) {
            q = ggml_concat(g, q, frame_copies(ctx, q, q->ne[2] - 1, back), 2);
        }
        slot.closed = true;
    }
    const int64_t frames = q != nullptr ? q->ne[2] : 0;
    // A queue of `frames` frames has frames - (k - 1) complete windows, which is zero or negative
    // while it is still filling. The cap is multiplied by the scale because earlier upsampling
    // stages have made more frames out of each latent one.
    const int64_t n      = std::min(frames - (k - 1), stream.cap * stream.scale); // outputs now
    const int64_t used   = std::max<int64_t>(n, 0);
    // Once closed, k - 1 or fewer leftover frames cannot form another window, so the stream ends
    // here and they are dropped. Example with k = 3, non-causal, one output allowed per step and a
    // clip of 2 frames: step 1 queues 2 frames and gives none; step 2 has 2 + 1 + 1 = 4, gives 1
    // and keeps 3; step 3 gets null, gives 1, and the 2 left end the stream.
    stream.ended         = slot.closed && frames - used <= k - 1;
    // Only the `used` frames that no later window reads are discarded, so the k - 1 frames shared
    // with the next output stay queued.
    slot.held = !stream.ended && frames > used ? in_graph_now(ctx, clip_frames(ctx, q, used, frames)) : nullptr;
    // n outputs need n + k - 1 input frames; the rest of the queue is left out of the convolution.
    return n >= 1 ? conv->forward(ctx, clip_frames(ctx, q, 0, n + k - 1)) : nullptr; // [W, H, n, out]
}

// ---- FrameStream ----------------------------------------------------------------------------

size_t FrameStream::take() {
    // Slots are handed out in call order and created on first use. Growing the vector can move its
    // elements, so a caller must not keep a reference to a slot across another take().
    if (slots.size() <= next) {
        slots.resize(next + 1);
    }
    return next++;
}

// ---- PixelNorm3D ----------------------------------------------------------------------------

ggml_tensor* PixelNorm3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // ggml_rms_norm works along the first dimension, so channels are moved there to normalise each
    // pixel of each frame over its own channels.
    x = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 3, 0, 1, 2)); // [C, W, H, T]
    x = ggml_rms_norm(g, x, eps);
    // a plain copy: with W = H = 1 the permuted view counts as contiguous
    // while its first stride is still C elements
    return ggml_cont(g, ggml_ext_torch_permute(ctx, x, 1, 2, 3, 0)); // [W, H, T, C]
}

// ---- timestep embedding -----------------------------------------------------------------------

PixArtAlphaCombinedTimestepSizeEmbeddings::PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim)
    : embedding_dim(embedding_dim) {
    blocks["timestep_embedder"] = std::make_shared<LTXAV::TimestepEmbedder>(embedding_dim, 256);
}

ggml_tensor* PixArtAlphaCombinedTimestepSizeEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    auto embedder = std::static_pointer_cast<LTXAV::TimestepEmbedder>(blocks["timestep_embedder"]);
    return embedder->forward(ctx, t);
}

// ---- ResnetBlock3D ----------------------------------------------------------------------------

ResnetBlock3D::ResnetBlock3D(int64_t channels, float eps, bool timestep_conditioning)
    : channels(channels), timestep_conditioning(timestep_conditioning) {
    // Both convolutions keep the channel count, so the input can be added to the result without a
    // projection.
    blocks["norm1"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv1"] = std::make_shared<CausalConv3d>(channels, channels);
    blocks["norm2"] = std::make_shared<PixelNorm3D>(eps);
    blocks["conv2"] = std::make_shared<CausalConv3d>(channels, channels);
}

// The table exists only with timestep conditioning; otherwise run() does not read it and no such
// tensor is expected. Its four rows are the shift and scale of the two convolution branches.
void ResnetBlock3D::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (timestep_conditioning) {
        params["scale_shift_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, channels, 4);
    }
}

// The three overloads differ only in what they hand to run(): neither state for a whole clip,
// `carry` for a tile, or `stream` for a step. The two states are never passed together.
ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal) {
    return run(ctx, x, temb, causal, nullptr, 0, nullptr);
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                    TemporalCarry& carry, int trim) {
    return run(ctx, x, temb, causal, &carry, trim, nullptr);
}

ggml_tensor* ResnetBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                    FrameStream& stream) {
    return run(ctx, x, temb, causal, nullptr, 0, &stream);
}

// Computes x + branch2(branch1(x)), each branch being norm, optional modulation, SiLU and
// convolution. In a stepped decode the convolutions may answer later than their input arrives, so
// the shortcut's frames are queued to meet the matching outputs.
ggml_tensor* ResnetBlock3D::run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                TemporalCarry* carry, int trim, FrameStream* stream) {
    ggml_context* g     = ctx->ggml_ctx;
    auto          norm1 = std::static_pointer_cast<PixelNorm3D>(blocks["norm1"]);
    auto          conv1 = std::static_pointer_cast<CausalConv3d>(blocks["conv1"]);
    auto          norm2 = std::static_pointer_cast<PixelNorm3D>(blocks["norm2"]);
    auto          conv2 = std::static_pointer_cast<CausalConv3d>(blocks["conv2"]);

    std::vector<ggml_tensor*> mod(4, nullptr); // shift1, scale1, shift2, scale2
    if (timestep_conditioning) {
        GGML_ASSERT(temb != nullptr);
        // The size check admits the embedding of a single timestep only, which then applies to
        // every frame.
        GGML_ASSERT(ggml_nelements(temb) == channels * 4);
        ggml_tensor* ada    = ggml_add(g, params["scale_shift_table"], ggml_reshape_2d(g, temb, channels, 4)); // [C, 4]
        auto         chunks = ggml_ext_chunk(ctx, ada, 4, 1);
        for (int i = 0; i < 4; ++i) {
            mod[i] = channel_vector(ctx, chunks[i], channels);
        }
    }
    // A stepped decode's inputs wait here until the branch reaches them.
    const size_t wait    = stream != nullptr ? stream->take() : 0;
    // `pending` is the shortcut's queue: frames still waiting from earlier steps, then the new
    // ones. The slot is reached by index rather than by reference because the convolutions below
    // take slots of their own and may reallocate the vector.
    ggml_tensor* pending = x;
    if (stream != nullptr && stream->slots[wait].held != nullptr) {
        ggml_tensor* held = stream->slots[wait].held;
        pending           = x != nullptr ? ggml_concat(g, held, x, 2) : held;
    }
    auto branch = [&](PixelNorm3D& norm, CausalConv3d& conv, int part, ggml_tensor* h) {
        // A null h skips the arithmetic but still reaches the convolution, which must take its
        // slot to keep the numbering in step and may have queued frames to give out.
        if (h != nullptr) {
            h = norm.forward(ctx, h);
            if (timestep_conditioning) {
                h = modulate(ctx, h, mod[2 * part], mod[2 * part + 1]);
            }
            // Working in place is possible because h is the norm's or the modulation's own result,
            // not x, which the shortcut still needs.
            h = ggml_silu_inplace(g, h);
        }
        if (stream != nullptr) {
            return conv.forward(ctx, h, *stream, causal);
        }
        return carry != nullptr ? conv.forward(ctx, h, *carry, causal, trim) : conv.forward(ctx, h, causal);
    };
    // The inner call runs first, so the first convolution takes its slot before the second, in
    // every step alike. It also leaves `stream.ended` set to its own state, which the second one
    // then reads.
    ggml_tensor* h = branch(*norm2, *conv2, 1, branch(*norm1, *conv1, 0, x));
    if (stream == nullptr) {
        return ggml_add(g, h, x);
    }
    // With non-causal time kernels of 3 and one frame per step, the first convolution gives its
    // first frame in step 2 and the second in step 3. By then 3 frames are pending: the first is
    // added to the output and 2 go on waiting.
    const int64_t n       = h != nullptr ? h->ne[2] : 0;
    const int64_t waiting = pending != nullptr ? pending->ne[2] : 0;
    // The branch cannot give more frames than came in, and when it ends the counts must match
    // exactly, or shortcut frames would be left without a partner.
    GGML_ASSERT(n <= waiting && (!stream->ended || n == waiting));
    stream->slots[wait].held = waiting > n ? in_graph_now(ctx, clip_frames(ctx, pending, n, waiting)) : nullptr;
    return h != nullptr ? ggml_add(g, h, clip_frames(ctx, pending, 0, n)) : nullptr;
}

// ---- UNetMidBlock3D ---------------------------------------------------------------------------

UNetMidBlock3D::UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning)
    : channels(channels), num_layers(num_layers), timestep_conditioning(timestep_conditioning) {
    // One embedding of 4 · C values serves all the layers; each adds it to its own table to get
    // its two shifts and two scales.
    if (timestep_conditioning) {
        blocks["time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(channels * 4);
    }
    for (int j = 0; j < num_layers; ++j) {
        // The index is part of the block's name, so it must run from 0 without gaps to agree with
        // the lookup in run().
        blocks["res_blocks." + std::to_string(j)] =
            std::make_shared<ResnetBlock3D>(channels, 1e-6f, timestep_conditioning);
    }
}

ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal) {
    return run(ctx, x, timestep, causal, nullptr, 0, nullptr);
}

ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                                     TemporalCarry& carry, int trim) {
    return run(ctx, x, timestep, causal, &carry, trim, nullptr);
}

ggml_tensor* UNetMidBlock3D::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                                     FrameStream& stream) {
    return run(ctx, x, timestep, causal, nullptr, 0, &stream);
}

// Chains the layers, passing on whichever state the overload supplied. With no layers x comes back
// unchanged.
ggml_tensor* UNetMidBlock3D::run(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                                 TemporalCarry* carry, int trim, FrameStream* stream) {
    ggml_tensor* temb = nullptr;
    if (timestep_conditioning) {
        GGML_ASSERT(timestep != nullptr);
        auto embedder = std::static_pointer_cast<PixArtAlphaCombinedTimestepSizeEmbeddings>(blocks["time_embedder"]);
        temb          = embedder->forward(ctx, timestep); // [4·C, 1]
    }
    // In a stepped decode x can turn null partway. The loop still visits the remaining layers,
    // because each has to take its slots and may hold frames of its own to release.
    for (int j = 0; j < num_layers; ++j) {
        auto block = std::static_pointer_cast<ResnetBlock3D>(blocks["res_blocks." + std::to_string(j)]);
        if (stream != nullptr) {
            x = block->forward(ctx, x, temb, causal, *stream);
        } else {
            x = carry != nullptr ? block->forward(ctx, x, temb, causal, *carry, trim)
                                 : block->forward(ctx, x, temb, causal);
        }
    }
    return x;
}

// ---- resampling -------------------------------------------------------------------------------

SpaceToDepthDownsample::SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int time_factor,
                                               int space_factor, bool f32_accumulation)
    : in_channels(in_channels), out_channels(out_channels), time_factor(time_factor), space_factor(space_factor) {
    // The number of input positions folded into one output position: 2 · 2 · 2 = 8 when both time
    // and space are halved.
    const int64_t factor = static_cast<int64_t>(time_factor) * space_factor * space_factor;
    // Checked before any block is built, since the convolution's width is out_channels / factor
    // and must be exact. For 128 -> 256 at factor 8 the convolution makes 32 channels, and folding
    // 8 positions turns them into 256.
    if (in_channels <= 0 || out_channels <= 0 || out_channels % factor != 0) {
        throw std::runtime_error(vx_format("LTX VAE downsampling stage %lld -> %lld (factor %lld) cannot be built: "
                                           "out_channels %% factor == 0",
                                           (long long)in_channels, (long long)out_channels, (long long)factor));
    }
    // The shortcut folds x itself, giving in_channels * factor values per output position, which
    // must divide evenly among the output channels: 128 · 8 = 1024 is 4 for each of 256.
    if (in_channels * factor % out_channels != 0) {
        throw std::runtime_error(vx_format("LTX VAE downsampling stage %lld -> %lld (factor %lld) cannot be built: "
                                           "in_channels * factor %% out_channels == 0",
                                           (long long)in_channels, (long long)out_channels, (long long)factor));
    }
    // The flags know only halving or no change, so each factor is expected to be 1 or 2.
    const bool temporal = time_factor == 2;
    const bool spatial  = space_factor == 2;
    blocks["conv"]      = std::make_shared<CausalConv3d>(in_channels, out_channels / factor, 3,
                                                         std::make_tuple(1, 1, 1), 1, true, f32_accumulation);
    blocks["skip_downsample"] = std::make_shared<WAN::AvgDown3D>(in_channels, out_channels, temporal, spatial);
    blocks["conv_downsample"] =
        std::make_shared<WAN::AvgDown3D>(out_channels / factor, out_channels, temporal, spatial);
}

ggml_tensor* SpaceToDepthDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    auto conv            = std::static_pointer_cast<CausalConv3d>(blocks["conv"]);
    auto skip_downsample = std::static_pointer_cast<WAN::AvgDown3D>(blocks["skip_downsample"]);
    auto conv_downsample = std::static_pointer_cast<WAN::AvgDown3D>(blocks["conv_downsample"]);
    // Repeating the first frame lets a clip of 1 + 2n frames be halved evenly: 9 frames become 10
    // and then 5, and a single frame becomes 2 and then 1. It is done before the two paths part so
    // that both group the same frames; the convolution's own padding comes on top and is used up
    // by its kernel.
    if (time_factor >= 2 && x->ne[2] >= 1) {
        x = pad_with_edge_frames(ctx, x, time_factor - 1, 0); // [W, H, T + ft - 1, in]
    }
    ggml_tensor* skip = skip_downsample->forward(ctx, x, 1);                      // [W/fs, H/fs, T', out]
    ggml_tensor* h    = conv_downsample->forward(ctx, conv->forward(ctx, x, causal), 1); // [W/fs, H/fs, T', out]
    return ggml_add(ctx->ggml_ctx, h, skip);
}

DepthToSpaceUpsample::DepthToSpaceUpsample(int64_t in_channels, int time_factor, int space_factor, int reduction)
    : in_channels(in_channels), time_factor(time_factor), space_factor(space_factor), reduction(reduction) {
    const int64_t factor = static_cast<int64_t>(time_factor) * space_factor * space_factor;
    // The width is set so that the rearrangement leaves in_channels / reduction channels. From
    // 1024 channels with both factors 2 and a reduction of 2, the convolution makes 1024 · 8 / 2 =
    // 4096, which spread over 8 positions gives 512. The reduction must divide in_channels, or the
    // size check in depth_to_space_3d fails.
    blocks["conv"]       = std::make_shared<CausalConv3d>(in_channels, in_channels * factor / reduction);
}

ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal) {
    auto conv = std::static_pointer_cast<CausalConv3d>(blocks["conv"]);
    x         = conv->forward(ctx, x, causal); // [W, H, T, in·f/r]
    // When time is doubled the first output frame is dropped, so T frames become 2T - 1, the
    // reverse of the encoder's repeated first frame.
    return depth_to_space_3d(ctx, x, in_channels / reduction, time_factor, space_factor, time_factor > 1);
}

ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, TemporalCarry& carry,
                                           int trim) {
    auto conv = std::static_pointer_cast<CausalConv3d>(blocks["conv"]);
    x         = conv->forward(ctx, x, carry, causal, trim); // [W, H, T, in·f/r]
    // Only the tile that opens the clip loses a frame. Dropping one from later tiles too would
    // leave a gap at each seam.
    return depth_to_space_3d(ctx, x, in_channels / reduction, time_factor, space_factor,
                             carry.tile_start == 0 && time_factor > 1);
}

// The clip's first frame is dropped here as well, but it may leave the convolution several steps
// after the first call, so a slot of this stage's own remembers whether it has passed.
ggml_tensor* DepthToSpaceUpsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, FrameStream& stream) {
    auto         conv  = std::static_pointer_cast<CausalConv3d>(blocks["conv"]);
    const size_t first = stream.take(); // started: the clip's first frame has gone out
    x                  = conv->forward(ctx, x, stream, causal); // [W, H, n, in·f/r]
    // This comes after the convolution, whose cap counts frames before upsampling, and before the
    // null return, so that later layers get the right scale in steps where nothing comes out. Two
    // stages that double time take the scale from 1 to 2 to 4.
    stream.scale *= time_factor;
    if (x == nullptr) {
        return nullptr;
    }
    const bool drop = !stream.slots[first].started && time_factor > 1;
    // Set only once frames have really come out, so steps that return null do not use up the drop.
    stream.slots[first].started = true;
    return depth_to_space_3d(ctx, x, in_channels / reduction, time_factor, space_factor, drop);
}

// ---- statistics -------------------------------------------------------------------------------

void PerChannelStatistics::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One value per latent channel, shared by all positions and frames.
    params["std-of-means"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kChannels);
    params["mean-of-means"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kChannels);
}

// Maps raw latents to (x - mean) / std; un_normalize() is its inverse. With mean 0.5 and std 2,
// 4.5 becomes 2 and goes back to 4.5. No std may be 0, since it is used as a divisor.
ggml_tensor* PerChannelStatistics::normalize(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g    = ctx->ggml_ctx;
    ggml_tensor*  mean = ggml_reshape_4d(g, params["mean-of-means"], 1, 1, 1, kChannels);
    ggml_tensor*  std  = ggml_reshape_4d(g, params["std-of-means"], 1, 1, 1, kChannels);
    return ggml_div(g, ggml_sub(g, x, mean), std);
}

ggml_tensor* PerChannelStatistics::un_normalize(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g    = ctx->ggml_ctx;
    ggml_tensor*  mean = ggml_reshape_4d(g, params["mean-of-means"], 1, 1, 1, kChannels);
    ggml_tensor*  std  = ggml_reshape_4d(g, params["std-of-means"], 1, 1, 1, kChannels);
    return ggml_add(g, ggml_mul(g, x, std), mean);
}

// ---- helpers ----------------------------------------------------------------------------------

std::pair<ggml_tensor*, ggml_tensor*> get_shift_scale(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* emb,
                                                      int64_t channels, int parts) {
    // `emb` has to hold exactly one value per channel and part. Only the first two parts are
    // returned, as shift and then scale, so `parts` must be at least 2.
    GGML_ASSERT(ggml_nelements(emb) == channels * parts);
    ggml_context* g      = ctx->ggml_ctx;
    ggml_tensor*  sum    = ggml_add(g, table, ggml_reshape_2d(g, emb, channels, parts)); // [C, parts]
    auto          chunks = ggml_ext_chunk(ctx, sum, parts, 1);
    return {channel_vector(ctx, chunks[0], channels), channel_vector(ctx, chunks[1], channels)};
}

// Spreads each group of ft · fs · fs channels over time, height and width. A channel index is read
// as ww + fs · (hh + fs · (tt + ft · c)). With both factors 2, index 13 has ww = 1, hh = 0, tt = 1
// and c = 1, so it lands in output channel 1, one frame and one column after the block's corner.
// Tensors have four dimensions at most, so one offset is moved at a time while other axes stay
// merged.
ggml_tensor* depth_to_space_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t channels, int time_factor,
                               int space_factor, bool drop_first_frame) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t fs = space_factor, ft = time_factor;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    GGML_ASSERT(x->ne[3] == channels * ft * fs * fs);
    // Each reshape regroups elements by memory order, so the data must be contiguous here and
    // again after every permute.
    x = ggml_ext_cont(ctx, x);
    // width offset, the fastest part of the channel index, next to w
    x = ggml_reshape_4d(g, x, W, H * T, fs, fs * ft * channels);
    x = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3)); // [fs, W, H·T, fs·ft·c]
    // With the offset as the fastest axis, merging it with W puts column w at w · fs + ww. The two
    // steps below do the same for rows and frames.
    x = ggml_reshape_4d(g, x, W * fs, H * T, fs, ft * channels);
    // height offset next to h
    x = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3)); // [W·fs, fs, H·T, ft·c]
    x = ggml_reshape_4d(g, x, W * fs * H * fs, T, ft, channels);
    // time offset next to t
    x = ggml_ext_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3)); // [W·fs·H·fs, ft, T, c]
    x = ggml_reshape_4d(g, x, W * fs, H * fs, T * ft, channels);        // [W·fs, H·fs, T·ft, c]
    // One frame is removed whatever the time factor: T = 3 at factor 2 gives 6 frames and then 5.
    // With a factor of 1 nothing was added, so the request is ignored.
    if (drop_first_frame && ft > 1 && x->ne[2] >= 1) {
        x = ggml_ext_slice(ctx, x, 2, 1, x->ne[2]); // [W·fs, H·fs, T·ft - 1, c]
    }
    return x;
}

} // namespace LTXAVVAE
