#include "model/vae/hunyuan_video/hunyuan_video_vae_blocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "ggml-backend.h"
#include "model/vae/clip_frames.h"
#include "model/vae/wan/wan_vae_blocks.h"

namespace HunyuanVideo {

namespace {

// Channels [0, count) of a clip, contiguous.
ggml_tensor* first_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t count) {
    if (count == x->ne[3]) {
        return x;
    }
    return ggml_ext_slice(ctx, x, 3, 0, count);
}

// Node function: frames [0, pt) of dst [W + 2pw, H + 2ph, T, C] (in place of
// a), inside the spatial border, from the half-precision b [W, H, pt, C].
void widen_front(ggml_tensor* dst, const ggml_tensor*, const ggml_tensor* b, int ith, int nth, void*) {
    const int64_t W = b->ne[0], pw = (dst->ne[0] - W) / 2, ph = (dst->ne[1] - b->ne[1]) / 2;
    const int64_t rows = b->ne[1] * b->ne[2] * b->ne[3];
    const int64_t per  = (rows + nth - 1) / nth;
    for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
        const int64_t y = r % b->ne[1], f = (r / b->ne[1]) % b->ne[2], c = r / (b->ne[1] * b->ne[2]);
        const char*   from = static_cast<const char*>(b->data) + y * b->nb[1] + f * b->nb[2] + c * b->nb[3];
        char* to = static_cast<char*>(dst->data) + pw * dst->nb[0] + (ph + y) * dst->nb[1] + f * dst->nb[2] + c * dst->nb[3];
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(from), reinterpret_cast<float*>(to), W);
    }
}

// x [W, H, T, C] -> [W + 2pw, H + 2ph, pt + T, C] in one copy: `front` (pt
// frames, F32 or F16; null: pt copies of x's first frame) before x's frames,
// and pw columns and ph rows on each side repeating the edge ones. The
// borders are written into the zero-padded copy in place, columns before
// whole rows; half-precision frames are widened where they go.
ggml_tensor* causal_padded(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* front, int pt, int pw, int ph) {
    if (pt == 0 && pw == 0 && ph == 0) {
        return x;
    }
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[3];
    const int64_t Wp = W + 2 * pw, Hp = H + 2 * ph, T = pt + x->ne[2];
    // The writes take 32-bit strides: a channel of more than 2 GB gets its
    // frames in front by a join first.
    if (pt > 0 && Wp * Hp * T * int64_t(sizeof(float)) > INT32_MAX) {
        if (front == nullptr) {
            front = ggml_repeat_4d(g, clip_frames(ctx, x, 0, 1), W, H, pt, C);
        }
        x     = ggml_concat(g, front->type == GGML_TYPE_F32 ? front : ggml_cast(g, front, GGML_TYPE_F32), x, 2);
        front = nullptr;
        pt    = 0;
    }
    ggml_tensor* p = ggml_ext_pad_ext(ctx, x, pw, pw, ph, ph, pt, 0, 0, 0);
    auto write     = [&](ggml_tensor* src, int64_t x0, int64_t y0, int64_t f0) {
        p = ggml_set_inplace(g, p, src, p->nb[1], p->nb[2], p->nb[3], x0 * p->nb[0] + y0 * p->nb[1] + f0 * p->nb[2]);
    };
    // [w, h, f, ·] of p from (x0, y0, f0)
    auto region = [&](int64_t w, int64_t h, int64_t f, int64_t x0, int64_t y0, int64_t f0) {
        return ggml_view_4d(g, p, w, h, f, p->ne[3], p->nb[1], p->nb[2], p->nb[3],
                            x0 * p->nb[0] + y0 * p->nb[1] + f0 * p->nb[2]);
    };
    if (front != nullptr) {
        GGML_ASSERT(front->ne[2] == pt && (front->type == GGML_TYPE_F32 || front->type == GGML_TYPE_F16));
        ggml_tensor* widened = front->type == GGML_TYPE_F16
                                   ? ggml_map_custom2_inplace(g, p, front, widen_front, GGML_N_TASKS_MAX, nullptr)
                                   : nullptr;
        if (widened != nullptr && ctx->backend != nullptr && ggml_backend_supports_op(ctx->backend, widened)) {
            p = widened;
        } else {
            write(front->type == GGML_TYPE_F32 ? front : ggml_cast(g, front, GGML_TYPE_F32), pw, ph, 0);
        }
    } else {
        for (int f = 0; f < pt; ++f) {
            write(region(W, H, 1, pw, ph, pt), pw, ph, f);
        }
    }
    // The spatial border over every frame of every channel: [Wp, Hp, T·C]
    p = ggml_reshape_4d(g, p, Wp, Hp, T * C, 1);
    for (int i = 0; i < pw; ++i) {
        write(region(1, H, T * C, pw, ph, 0), i, ph, 0);
        write(region(1, H, T * C, pw + W - 1, ph, 0), pw + W + i, ph, 0);
    }
    for (int j = 0; j < ph; ++j) {
        write(region(Wp, 1, T * C, 0, ph, 0), 0, j, 0);
        write(region(Wp, 1, T * C, 0, ph + H - 1, 0), 0, ph + H + j, 0);
    }
    return ggml_reshape_4d(g, p, Wp, Hp, T, C);
}

// One-head attention of q, k, v [C, L, 1] with the queries in runs of `run`:
// the scores of a run [L, run] take the place of all of them at once ([L, L],
// 9.7 GB for the 31 latent frames of 53 x 30 of a 121-frame clip). The same
// products as one matrix attention, the values transposed once. [C, L, 1]
ggml_tensor* attention_in_runs(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t run) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t C     = q->ne[0], L = q->ne[1];
    const float   scale = 1.0f / std::sqrt(static_cast<float>(C));
    ggml_tensor*  keys  = ggml_reshape_2d(g, k, C, L);
    ggml_tensor*  vt    = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, v, C, L))); // [L, C]
    ggml_tensor*  out   = nullptr;
    for (int64_t start = 0; start < L; start += run) {
        const int64_t rows   = std::min(run, L - start);
        ggml_tensor*  scores = ggml_mul_mat(g, keys, ggml_view_2d(g, q, C, rows, q->nb[1], start * q->nb[1]));
        ggml_prec_set_acc(scores, GGML_PREC_F32);                  // [L, rows]
        scores = ggml_soft_max_inplace(g, ggml_scale_inplace(g, scores, scale));
        ggml_tensor* part = ggml_mul_mat(g, vt, scores); // [C, rows]
        out               = in_graph_now(ctx, out == nullptr ? part : ggml_concat(g, out, part, 1));
    }
    return ggml_reshape_3d(g, out, C, L, 1);
}

ggml_tensor* rms_norm(GGMLBlock& owner, const char* name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<WAN::RMS_norm>(owner.blocks.at(name))->forward(ctx, x);
}

CausalConv3d& causal(GGMLBlock& owner, const std::string& name) {
    return *std::static_pointer_cast<CausalConv3d>(owner.blocks.at(name));
}

std::shared_ptr<CausalConv3d> conv3(int64_t in, int64_t out) {
    return std::make_shared<CausalConv3d>(in, out, std::tuple{3, 3, 3});
}

int log2_int(int v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

} // namespace

// ---- resampling operations ------------------------------------------------------------

ggml_tensor* pixel_unshuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s) {
    GGML_ASSERT(x->ne[0] % factor_s == 0);
    GGML_ASSERT(x->ne[1] % factor_s == 0);
    GGML_ASSERT(x->ne[2] % factor_t == 0);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    const int64_t s = factor_s, t = factor_t, Wq = W / s, Hq = H / s, Tq = T / t;
    // Column offset to the slowest axis: [Wq, H·T·C, s]
    x = ggml_reshape_3d(g, ggml_cont(g, x), s, Wq, H * T * C);
    x = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3));
    // Row offset likewise: [Wq, Hq, T·C·s, s]
    x = ggml_reshape_4d(g, x, Wq, s, Hq, T * C * s);
    x = ggml_cont(g, ggml_permute(g, x, 0, 3, 1, 2));
    if (t > 1) {
        // Frame offset likewise: [Wq·Hq, Tq, C·s·s, t]
        x = ggml_reshape_4d(g, x, Wq * Hq, t, Tq, C * s * s);
        x = ggml_cont(g, ggml_permute(g, x, 0, 3, 1, 2));
    }
    return ggml_reshape_4d(g, x, Wq, Hq, Tq, C * t * s * s); // [W/s, H/s, T/t, C·t·s·s]
}

ggml_tensor* Upsample::_pixel_shuffle_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int factor_t, int factor_s,
                                         int64_t B) {
    GGML_ASSERT(B == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t s = factor_s, t = factor_t;
    const int64_t Wq = x->ne[0], Hq = x->ne[1], Tq = x->ne[2];
    GGML_ASSERT(x->ne[3] % (t * s * s) == 0);
    const int64_t C = x->ne[3] / (t * s * s), T = Tq * t;
    x               = ggml_cont(g, x);
    if (t > 1) {
        // [Wq·Hq, t, Tq, C·s·s]: frame Tq·t + t_r
        x = ggml_reshape_4d(g, x, Wq * Hq, Tq, C * s * s, t);
        x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1));
    }
    // [Wq, s, Hq, T·C·s]: row Hq·s + h_r
    x = ggml_reshape_4d(g, x, Wq, Hq, T * C * s, s);
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 3, 1));
    // [s, Wq, H·T·C]: column Wq·s + w_r
    x = ggml_reshape_3d(g, x, Wq, Hq * s * T * C, s);
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3));
    return ggml_reshape_4d(g, x, Wq * s, Hq * s, T, C); // [W, H, T, C]
}

ggml_tensor* mean_channel_groups(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t group_size) {
    GGML_ASSERT(group_size > 0);
    GGML_ASSERT(x->ne[3] % group_size == 0);
    if (group_size == 1) {
        return x;
    }
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    x = ggml_reshape_3d(g, ggml_cont(g, x), W * H * T, group_size, C / group_size);
    x = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [g, W·H·T, C/g]
    x = ggml_sum_rows(g, x);                          // [1, W·H·T, C/g]
    x = ggml_scale(g, x, 1.0f / static_cast<float>(group_size));
    return ggml_reshape_4d(g, x, W, H, T, C / group_size);
}

ggml_tensor* repeat_interleave_channels(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t repeats, int64_t width,
                                        int64_t height, int64_t frames) {
    GGML_ASSERT(repeats > 0);
    GGML_ASSERT(width * height * frames == x->ne[0] * x->ne[1] * x->ne[2]);
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t n  = width * height * frames;
    const int64_t C  = x->ne[3];
    x                = ggml_cont(g, x);
    if (repeats > 1) {
        x = ggml_repeat_4d(g, ggml_reshape_3d(g, x, n, 1, C), n, repeats, C, 1); // [n, r, C]
    }
    return ggml_reshape_4d(g, x, width, height, frames, C * repeats);
}

// ---- causal convolution ---------------------------------------------------------------

CausalConv3d::CausalConv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
                           std::tuple<int, int, int> stride, std::tuple<int, int, int> padding,
                           std::tuple<int, int, int> dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kt(std::get<0>(kernel_size)),
      kh(std::get<1>(kernel_size)),
      kw(std::get<2>(kernel_size)) {
    (void)padding; // the convolution pads nothing: time and space are padded here
    blocks["conv"] = std::make_shared<Conv3d>(in_channels, out_channels, kernel_size, stride,
                                              std::tuple{0, 0, 0}, dilation, bias);
}

ggml_tensor* CausalConv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    ggml_context* g    = ctx->ggml_ctx;
    const int     pt   = kt - 1;
    const int64_t W    = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3];
    KeptConvTails* kept = carry != nullptr && pt > 0 ? carry->kept : nullptr;
    ggml_tensor*  slot  = nullptr;
    ggml_tensor*  front = nullptr; // the previous latent frame's tail; null: copies of the first frame
    if (kept != nullptr && (kept->carried || kept->keep)) {
        if (kept->next == kept->slots.size()) {
            kept->slots.push_back(ggml_new_tensor_4d(kept->ctx, kept->type, W, H, pt, C));
        }
        slot = kept->slots[kept->next++];
        GGML_ASSERT(slot->ne[0] == W && slot->ne[1] == H && slot->ne[2] == pt && slot->ne[3] == C);
        if (kept->carried) {
            front = slot;
        }
    } else if (kept == nullptr && pt > 0 && carry != nullptr && carry->input != nullptr) {
        GGML_ASSERT(carry->input_index < carry->input->size());
        front = (*carry->input)[carry->input_index++];
    }
    x = causal_padded(ctx, x, front, pt, kw / 2, kh / 2); // [W + 2·(kw/2), H + 2·(kh/2), pt + T, C]
    if (pt > 0) {
        // The last pt frames of the joined sequence, inside the spatial border.
        ggml_tensor* tail = ggml_view_4d(g, x, W, H, pt, C, x->nb[1], x->nb[2], x->nb[3],
                                         T * x->nb[2] + (kh / 2) * x->nb[1] + (kw / 2) * x->nb[0]);
        if (slot != nullptr && kept->keep) {
            // Written once this convolution has read the slot, ahead of every
            // later reader of it.
            ggml_build_forward_expand(ctx->graph, ggml_cpy(g, tail, slot));
        } else if (kept == nullptr && carry != nullptr && carry->output != nullptr) {
            // Copied now rather than when the next latent frame reads it:
            // the padded input need not stay alive until then.
            carry->output->push_back(in_graph_now(ctx, ggml_cont(g, tail))); // [W, H, pt, C]
        }
    }
    x = std::static_pointer_cast<Conv3d>(blocks["conv"])->forward(ctx, x);
    GGML_ASSERT(x->ne[2] == T);
    return x; // [W, H, T, out]
}

// ---- residual and attention blocks ----------------------------------------------------

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<WAN::RMS_norm>(in_channels);
    blocks["conv1"] = conv3(in_channels, out_channels);
    blocks["norm2"] = std::make_shared<WAN::RMS_norm>(out_channels);
    blocks["conv2"] = conv3(out_channels, out_channels);
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = std::make_shared<CausalConv3d>(in_channels, out_channels, std::tuple{1, 1, 1});
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  h = ggml_silu_inplace(g, rms_norm(*this, "norm1", ctx, x));
    h               = causal(*this, "conv1").forward(ctx, h, carry);
    h               = ggml_silu_inplace(g, rms_norm(*this, "norm2", ctx, h));
    h               = causal(*this, "conv2").forward(ctx, h, carry);
    if (in_channels != out_channels) {
        x = causal(*this, "nin_shortcut").forward(ctx, x);
    }
    return ggml_add(g, h, x);
}

AttnBlock::AttnBlock(int64_t channels) : channels(channels) {
    blocks["norm"] = std::make_shared<WAN::RMS_norm>(channels);
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        blocks[name] = std::make_shared<Conv3d>(channels, channels, std::tuple{1, 1, 1});
    }
}

ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = channels, B = x->ne[3] / channels;
    ggml_tensor*  n = rms_norm(*this, "norm", ctx, x);
    auto tokens     = [&](const char* name) { // [C, W·H·T, B]
        ggml_tensor* t = std::static_pointer_cast<Conv3d>(blocks[name])->forward(ctx, n);
        t              = ggml_reshape_3d(g, t, W * H * T, C, B);
        return ggml_cont(g, ggml_permute(g, t, 1, 0, 2, 3));
    };
    ggml_tensor*  q = tokens("q");
    ggml_tensor*  k = tokens("k");
    ggml_tensor*  v = tokens("v");
    const int64_t L = W * H * T;
    ggml_tensor*  out =
        B == 1 && L > C && !ctx->flash_attn_enabled && !ctx->sage_attn_enabled
            ? attention_in_runs(ctx, q, k, v, C)
            : ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f); // [C, W·H·T, B]
    out = ggml_cont(g, ggml_permute(g, out, 1, 0, 2, 3)); // [W·H·T, C, B]
    out = ggml_reshape_4d(g, out, W, H, T, C * B);
    out = std::static_pointer_cast<Conv3d>(blocks["proj_out"])->forward(ctx, out);
    return ggml_add(g, x, out);
}

MidBlock::MidBlock(int64_t channels, int num_layers, bool with_attention)
    : num_layers(num_layers), with_attention(with_attention) {
    blocks["block_1"] = std::make_shared<ResnetBlock>(channels, channels);
    for (int k = 1; k <= num_layers; ++k) {
        if (with_attention) {
            blocks["attn_" + std::to_string(k)] = std::make_shared<AttnBlock>(channels);
        }
        blocks["block_" + std::to_string(k + 1)] = std::make_shared<ResnetBlock>(channels, channels);
    }
}

ggml_tensor* MidBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = std::static_pointer_cast<ResnetBlock>(blocks["block_1"])->forward(ctx, x);
    for (int k = 1; k <= num_layers; ++k) {
        if (with_attention) {
            x = std::static_pointer_cast<AttnBlock>(blocks["attn_" + std::to_string(k)])->forward(ctx, x);
        }
        x = std::static_pointer_cast<ResnetBlock>(blocks["block_" + std::to_string(k + 1)])->forward(ctx, x);
    }
    return x;
}

// ---- resamplers -----------------------------------------------------------------------

Downsample::Downsample(int64_t in_channels, int64_t out_channels, bool temporal)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(temporal ? 2 : 1),
      factor_s(2),
      factor(temporal ? 8 : 4),
      group_size(factor * in_channels / out_channels) {
    GGML_ASSERT(out_channels % factor == 0);
    GGML_ASSERT(factor * in_channels % out_channels == 0);
    blocks["conv"] = conv3(in_channels, out_channels / factor);
}

ggml_tensor* Downsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  h = causal(*this, "conv").forward(ctx, x); // [W, H, T, out/factor]
    if (factor_t != 2) {
        h                = pixel_unshuffle_3d(ctx, h, 1, factor_s);
        ggml_tensor* s   = mean_channel_groups(ctx, pixel_unshuffle_3d(ctx, x, 1, factor_s), group_size);
        return ggml_add(g, h, s); // [W/2, H/2, T, out]
    }
    // The first frame is downsampled in space only.
    ggml_tensor* h0 = pixel_unshuffle_3d(ctx, clip_frames(ctx, h, 0, 1), 1, factor_s); // [W/2, H/2, 1, out/2]
    h0              = ggml_concat(g, h0, h0, 3);
    ggml_tensor* s0 = mean_channel_groups(ctx, pixel_unshuffle_3d(ctx, clip_frames(ctx, x, 0, 1), 1, factor_s),
                                          group_size / 2);
    if (x->ne[2] == 1) {
        return ggml_add(g, h0, s0);
    }
    h = clip_frames(ctx, h, 1, h->ne[2]);
    x = clip_frames(ctx, x, 1, x->ne[2]);
    GGML_ASSERT(h->ne[2] % factor_t == 0);
    ggml_tensor* hr = pixel_unshuffle_3d(ctx, h, factor_t, factor_s);
    ggml_tensor* sr = mean_channel_groups(ctx, pixel_unshuffle_3d(ctx, x, factor_t, factor_s), group_size);
    h               = ggml_concat(g, h0, hr, 2);
    ggml_tensor* s  = ggml_concat(g, s0, sr, 2);
    return ggml_add(g, h, s); // [W/2, H/2, 1 + (T − 1)/2, out]
}

Upsample::Upsample(int64_t in_channels, int64_t out_channels, bool temporal)
    : in_channels(in_channels),
      out_channels(out_channels),
      factor_t(temporal ? 2 : 1),
      factor_s(2),
      factor(temporal ? 8 : 4),
      repeats(out_channels * factor / in_channels) {
    GGML_ASSERT(out_channels * factor % in_channels == 0);
    blocks["conv"] = conv3(in_channels, out_channels * factor);
}

ggml_tensor* Upsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    const int64_t B = x->ne[3] / in_channels;
    GGML_ASSERT(B == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    ggml_tensor*  h = causal(*this, "conv").forward(ctx, x, carry); // [W, H, T, out·factor]
    if (factor_t != 2 || (carry != nullptr && carry->continuing())) {
        h              = _pixel_shuffle_3d(ctx, h, factor_t, factor_s, B);
        ggml_tensor* s = _pixel_shuffle_3d(ctx, repeat_interleave_channels(ctx, x, repeats, W, H, T), factor_t,
                                           factor_s, B);
        return ggml_add(g, h, s); // [2W, 2H, T·factor_t, out]
    }
    // The first frame of a sequence is upsampled in space only.
    ggml_tensor* h0 = first_channels(ctx, _pixel_shuffle_3d(ctx, clip_frames(ctx, h, 0, 1), 1, factor_s, B), out_channels);
    ggml_tensor* s0 = _pixel_shuffle_3d(
        ctx, repeat_interleave_channels(ctx, clip_frames(ctx, x, 0, 1), repeats / 2, W, H, 1), 1, factor_s, B);
    if (T == 1) {
        return ggml_add(g, h0, s0); // [2W, 2H, 1, out]
    }
    ggml_tensor* hr = _pixel_shuffle_3d(ctx, clip_frames(ctx, h, 1, T), factor_t, factor_s, B);
    ggml_tensor* sr = _pixel_shuffle_3d(
        ctx, repeat_interleave_channels(ctx, clip_frames(ctx, x, 1, T), repeats, W, H, T - 1), factor_t, factor_s, B);
    h              = ggml_concat(g, h0, hr, 2);
    ggml_tensor* s = ggml_concat(g, s0, sr, 2);
    return ggml_add(g, h, s); // [2W, 2H, 1 + 2(T − 1), out]
}

// ---- level blocks ---------------------------------------------------------------------

DownBlock::DownBlock(int64_t in_channels, int64_t out_channels, int num_resnets, int64_t downsample_channels,
                     bool temporal)
    : num_resnets(num_resnets) {
    for (int j = 0; j < num_resnets; ++j) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels,
                                                                             out_channels);
    }
    if (downsample_channels > 0) {
        blocks["downsample"] = std::make_shared<Downsample>(out_channels, downsample_channels, temporal);
    }
}

ggml_tensor* DownBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < num_resnets; ++j) {
        x = std::static_pointer_cast<ResnetBlock>(blocks["block." + std::to_string(j)])->forward(ctx, x);
    }
    auto found = blocks.find("downsample");
    if (found != blocks.end()) {
        x = std::static_pointer_cast<Downsample>(found->second)->forward(ctx, x);
    }
    return x;
}

UpBlock::UpBlock(int64_t in_channels, int64_t out_channels, int num_resnets, int64_t upsample_channels,
                 bool temporal)
    : num_resnets(num_resnets) {
    for (int j = 0; j < num_resnets; ++j) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in_channels : out_channels,
                                                                             out_channels);
    }
    if (upsample_channels > 0) {
        blocks["upsample"] = std::make_shared<Upsample>(out_channels, upsample_channels, temporal);
    }
}

ggml_tensor* UpBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, TemporalConvCarry* carry) {
    for (int j = 0; j < num_resnets; ++j) {
        x = std::static_pointer_cast<ResnetBlock>(blocks["block." + std::to_string(j)])->forward(ctx, x, carry);
    }
    auto found = blocks.find("upsample");
    if (found != blocks.end()) {
        x = std::static_pointer_cast<Upsample>(found->second)->forward(ctx, x, carry);
    }
    return x;
}

// ---- encoder and decoder --------------------------------------------------------------

Encoder::Encoder(const HunyuanVideoVAEConfig& c)
    : latent_channels_(c.latent_channels), levels_(static_cast<int>(c.level_channels.size())) {
    GGML_ASSERT(levels_ > 0);
    const int spatial_levels = log2_int(c.spatial_factor);
    const int first_temporal = log2_int(c.spatial_factor / c.temporal_factor);
    blocks["conv_in"]        = conv3(c.image_channels, c.level_channels[0]);
    int64_t running          = c.level_channels[0];
    for (int L = 0; L < levels_; ++L) {
        const int64_t channels = c.level_channels[L];
        const bool    spatial  = L < spatial_levels && L + 1 < levels_;
        const bool    temporal = spatial && L >= first_temporal;
        const int64_t next     = spatial ? c.level_channels[L + 1] : 0;
        blocks["down." + std::to_string(L)] =
            std::make_shared<DownBlock>(running, channels, c.resnets_per_level, next, temporal);
        running = spatial ? next : channels;
    }
    GGML_ASSERT(running % (2 * latent_channels_) == 0);
    blocks["mid"]      = std::make_shared<MidBlock>(running);
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(running);
    blocks["conv_out"] = conv3(running, 2 * latent_channels_);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  h = causal(*this, "conv_in").forward(ctx, x); // [W, H, T, C0]
    for (int L = 0; L < levels_; ++L) {
        h = std::static_pointer_cast<DownBlock>(blocks["down." + std::to_string(L)])->forward(ctx, h);
    }
    h = std::static_pointer_cast<MidBlock>(blocks["mid"])->forward(ctx, h); // [W/16, H/16, 1 + k, C]
    ggml_tensor* shortcut = mean_channel_groups(ctx, h, h->ne[3] / (2 * latent_channels_));
    h = causal(*this, "conv_out").forward(ctx, ggml_silu_inplace(g, rms_norm(*this, "norm_out", ctx, h)));
    h = ggml_add(g, h, shortcut);                  // [W/16, H/16, 1 + k, 2·latent]
    return first_channels(ctx, h, latent_channels_); // [W/16, H/16, 1 + k, latent]
}

Decoder::Decoder(const HunyuanVideoVAEConfig& c)
    : latent_channels_(c.latent_channels),
      levels_(static_cast<int>(c.level_channels.size())),
      temporal_levels_(log2_int(c.temporal_factor)) {
    GGML_ASSERT(levels_ > 0);
    const std::vector<int64_t> channels(c.level_channels.rbegin(), c.level_channels.rend());
    GGML_ASSERT(channels[0] % latent_channels_ == 0);
    repeats                   = channels[0] / latent_channels_;
    const int spatial_levels  = log2_int(c.spatial_factor);
    blocks["conv_in"]         = conv3(latent_channels_, channels[0]);
    blocks["mid"]             = std::make_shared<MidBlock>(channels[0]);
    int64_t running           = channels[0];
    for (int L = 0; L < levels_; ++L) {
        const bool    up   = (L < spatial_levels || L < temporal_levels_) && L + 1 < levels_;
        const int64_t next = up ? channels[L + 1] : 0;
        blocks["up." + std::to_string(L)] = std::make_shared<UpBlock>(running, channels[L], c.resnets_per_level + 1,
                                                                      next, up && L < temporal_levels_);
        running = up ? next : channels[L];
    }
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(running);
    blocks["conv_out"] = conv3(running, c.image_channels);
}

ggml_tensor* Decoder::forward_head(GGMLRunnerContext* ctx, ggml_tensor* z) {
    const int64_t W = z->ne[0], H = z->ne[1], T = z->ne[2];
    ggml_tensor*  h = causal(*this, "conv_in").forward(ctx, z);
    h = ggml_add(ctx->ggml_ctx, h, repeat_interleave_channels(ctx, z, repeats, W, H, T)); // [w, h, T, C0]
    return std::static_pointer_cast<MidBlock>(blocks["mid"])->forward(ctx, h);
}

ggml_tensor* Decoder::forward_frame(GGMLRunnerContext* ctx, ggml_tensor* y, TemporalConvCarry* carry) {
    ggml_context* g     = ctx->ggml_ctx;
    auto          level = [&](int L, ggml_tensor* v) {
        return std::static_pointer_cast<UpBlock>(blocks["up." + std::to_string(L)])->forward(ctx, v, carry);
    };
    // Past the temporal levels every frame is on its own but for the causal
    // convolutions' tails: with kept tails those levels take one frame at a
    // time, each continuing from the one before (a quarter of the work held).
    const bool by_frame = carry->kept != nullptr;
    const int  shared   = by_frame ? std::min(temporal_levels_, levels_) : levels_;
    for (int L = 0; L < shared; ++L) {
        y = level(L, y);
    }
    auto rest = [&](ggml_tensor* v) {
        for (int L = shared; L < levels_; ++L) {
            v = level(L, v);
        }
        v = ggml_silu_inplace(g, rms_norm(*this, "norm_out", ctx, v));
        return causal(*this, "conv_out").forward(ctx, v, carry); // [16w, 16h, frames, 3]
    };
    if (!by_frame || y->ne[2] == 1) {
        return rest(y);
    }
    KeptConvTails& kept       = *carry->kept;
    const size_t   first_slot = kept.next;
    const bool     carried    = kept.carried;
    const bool     keep       = kept.keep;
    const int64_t  n          = y->ne[2];
    ggml_tensor*   out        = nullptr;
    for (int64_t f = 0; f < n; ++f) {
        kept.next          = first_slot;
        kept.carried       = carried || f > 0;
        kept.keep          = keep || f + 1 < n;
        ggml_tensor* frame = rest(clip_frames(ctx, y, f, f + 1));
        out                = in_graph_now(ctx, out == nullptr ? frame : ggml_concat(g, out, frame, 2));
    }
    kept.carried = carried;
    kept.keep    = keep;
    return out;
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = z->ne[2];
    ggml_tensor*  h = forward_head(ctx, z);
    // The upsampling path one latent frame at a time, each causal
    // convolution continuing from the tail it left for the previous frame.
    std::vector<ggml_tensor*> previous, current;
    ggml_tensor*              out = nullptr;
    for (int64_t d = 0; d < T; ++d) {
        current.clear();
        TemporalConvCarry carry;
        carry.input    = d > 0 ? &previous : nullptr;
        carry.output   = d + 1 < T ? &current : nullptr;
        ggml_tensor* y = forward_frame(ctx, clip_frames(ctx, h, d, d + 1), &carry); // [16w, 16h, 1 or 4, 3]
        GGML_ASSERT(carry.input == nullptr || carry.input_index == carry.input->size());
        out = out == nullptr ? y : ggml_concat(g, out, y, 2);
        // Joined now: each latent frame's last convolution runs before the
        // next frame starts, rather than with its padded input kept to the end.
        in_graph_now(ctx, out);
        previous.swap(current);
    }
    return out; // [16w, 16h, 1 + 4(T − 1), 3]
}

} // namespace HunyuanVideo
