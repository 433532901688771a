/*
 * Implements the decoder's attention in two forms, global over all tokens or windowed by the index
 * lists that SolAttentionPlan prepares. Both use one row order, frame tokens at (f·H + y)·W + x
 * and the registers after them. build_rope fills its table in that order too, so plan, table and x
 * have to agree on W, H, T and the shift. DecoderAttention::forward takes the windowed form when
 * plan inputs are passed, and then supplies a callback that turns rows into q, k and v.
 */
#include "model/vae/minimax_h3/minimax_h3_vae_attention.h"

#include <algorithm>
#include <cmath>

#include "core/graph/ggml_extend.h"

namespace MiniMaxH3VAE {

namespace {

// The index lists of one window while the plan is built.
struct Window {
    // output_rows index the whole sequence. The other lists index the token list of a single
    // chunk: query_rows and kv_rows that of the window's last chunk, the prev_ lists that of the
    // chunk before it.
    std::vector<int> output_rows, query_rows, kv_rows, prev_query_rows, prev_kv_rows;
};

vx::Tensor<int> index_tensor(std::vector<int> values) {
    const int64_t n = static_cast<int64_t>(values.size());
    return vx::Tensor<int>({n}, std::move(values));
}

// Member `list` of windows [first, first + count) as one [length, count] tensor.
vx::Tensor<int> stack(const std::vector<Window>& windows, size_t first, size_t count,
                      std::vector<int> Window::*list) {
    const std::vector<int>& head = windows[first].*list;
    if (head.empty()) {
        return {};
    }
    std::vector<int> values;
    values.reserve(head.size() * count);
    for (size_t k = first; k < first + count; ++k) {
        const std::vector<int>& l = windows[k].*list;
        // Columns of one tensor can't differ in length; the constructor ensures this by batching
        // only windows of equal size.
        GGML_ASSERT(l.size() == head.size());
        values.insert(values.end(), l.begin(), l.end());
    }
    return vx::Tensor<int>({static_cast<int64_t>(head.size()), static_cast<int64_t>(count)}, std::move(values));
}

} // namespace

// Makes one block per chunk of kChunkFrames frames, then files each window under the chunk of its
// last frame. Every token, registers included, lands in exactly one output_rows list. A
// non-positive size leaves the plan without blocks.
SolAttentionPlan::SolAttentionPlan(int64_t W, int64_t H, int64_t T, bool shifted) {
    if (T <= 0 || W <= 0 || H <= 0) {
        return;
    }
    const int64_t t      = W * H;
    const int64_t chunks = (T + kChunkFrames - 1) / kChunkFrames;
    // Frame tokens of chunk c.
    auto chunk_tokens = [&](int64_t c) { return t * std::min(kChunkFrames, T - kChunkFrames * c); };

    for (int64_t c = 0; c < chunks; ++c) {
        const int64_t    first = kChunkFrames * c * t;
        const int64_t    n_c   = chunk_tokens(c);
        std::vector<int> tokens, reg_rows, reg_local;
        tokens.reserve(n_c + kRegisters);
        for (int64_t r = first; r < first + n_c; ++r) {
            tokens.push_back(static_cast<int>(r));
        }
        // Registers sit behind all frame tokens in the sequence, but right behind the chunk's own
        // tokens inside its block. With t·T = 300 and, say, 4 registers per chunk, register 1 of
        // chunk 1 is row 305.
        for (int64_t r = 0; r < kRegisters; ++r) {
            tokens.push_back(static_cast<int>(t * T + kRegisters * c + r));
            reg_rows.push_back(tokens.back());
            reg_local.push_back(static_cast<int>(n_c + r));
        }
        Block<vx::Tensor<int>> block;
        block.tokens = index_tensor(std::move(tokens));
        block.batches.push_back({index_tensor(std::move(reg_rows)), index_tensor(std::move(reg_local)), {}, {}, {}});
        blocks_.push_back(std::move(block));
    }

    // The shifted grid starts before the origin, so border windows are clipped by the max and min
    // below rather than wrapped round. build_rope adds the matching offsets.
    const int64_t s_t = shifted ? -2 : 0;
    const int64_t s_s = shifted ? -kWindowSide / 2 : 0;
    for (int64_t w = s_t; w < T; w += kChunkFrames) {
        const int64_t f0 = std::max<int64_t>(w, 0);
        const int64_t f1 = std::min(w + kChunkFrames, T);
        // A window is as long as a chunk, so it touches at most two, and the later one owns it. If
        // chunks had 4 frames, a shifted window over frames 2 to 5 would go to block 1 with frames
        // 2 and 3 in the prev_ lists; with T = 4 it would end at frame 3 and stay in block 0.
        const int64_t b  = (f1 - 1) / kChunkFrames;

        std::vector<Window> windows;
        for (int64_t y0 = s_s; y0 < H; y0 += kWindowSide) {
            for (int64_t x0 = s_s; x0 < W; x0 += kWindowSide) {
                Window win;
                for (int64_t f = f0; f < f1; ++f) {
                    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y0 + kWindowSide, H); ++y) {
                        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x0 + kWindowSide, W); ++x) {
                            const int64_t row = (f * H + y) * W + x;
                            win.output_rows.push_back(static_cast<int>(row));
                            if (f / kChunkFrames == b) {
                                // Subtracting the chunk's first row gives the position in its
                                // token list: with 4-frame chunks of 60 tokens per frame, row 300
                                // becomes 300 - 240 = 60.
                                win.query_rows.push_back(static_cast<int>(row - kChunkFrames * b * t));
                            } else {
                                win.prev_query_rows.push_back(static_cast<int>(row - kChunkFrames * (b - 1) * t));
                            }
                        }
                    }
                }
                win.kv_rows = win.query_rows;
                for (int64_t r = 0; r < kRegisters; ++r) {
                    win.kv_rows.push_back(static_cast<int>(chunk_tokens(b) + r));
                }
                if (!win.prev_query_rows.empty()) {
                    win.prev_kv_rows = win.prev_query_rows;
                    for (int64_t r = 0; r < kRegisters; ++r) {
                        win.prev_kv_rows.push_back(static_cast<int>(chunk_tokens(b - 1) + r));
                    }
                }
                windows.push_back(std::move(win));
            }
        }
        // Clipped windows are smaller, so sorting brings equal sizes together for batching. All
        // windows of this group span the same frames, so equal output_rows sizes mean equal areas,
        // and the other lists match in length too.
        std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& c) {
            return a.output_rows.size() < c.output_rows.size();
        });
        for (size_t first = 0; first < windows.size();) {
            size_t count = 1;
            // Nine windows of equal size give batches of 4, 4 and 1.
            while (count < 4 && first + count < windows.size() &&
                   windows[first + count].output_rows.size() == windows[first].output_rows.size()) {
                ++count;
            }
            blocks_[b].batches.push_back({stack(windows, first, count, &Window::output_rows),
                                          stack(windows, first, count, &Window::query_rows),
                                          stack(windows, first, count, &Window::kv_rows),
                                          stack(windows, first, count, &Window::prev_query_rows),
                                          stack(windows, first, count, &Window::prev_kv_rows)});
            first += count;
        }
    }
}

ggml_tensor* gather_rows(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rows) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t total = ggml_nelements(rows);
    // ggml_get_rows takes a second index dimension as a batch dimension of x, so the index is
    // flattened and the window shape restored afterwards: 5 rows for each of 4 windows are read as
    // 20. An empty index is not allowed, as its length is a divisor below.
    ggml_tensor*  flat  = ggml_reshape_1d(g, rows, total);
    return ggml_reshape_3d(g, ggml_get_rows(g, x, flat), x->ne[0], rows->ne[0], total / rows->ne[0]);
}

ggml_tensor* scatter_rows(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* rows) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t total = ggml_nelements(rows);
    if (!ggml_is_contiguous(src)) {
        src = ggml_cont(g, src);
    }
    // ggml_set_rows returns a view of x, so the rows are overwritten in x itself, not in a copy.
    ggml_tensor* out = ggml_set_rows(g, x, ggml_reshape_2d(g, src, x->ne[0], total), ggml_reshape_1d(g, rows, total));
    // Expanding the graph here fixes the write's place among the nodes and keeps it even if the
    // returned view is dropped; a later node reading x directly has no dependency on it.
    if (ctx->graph != nullptr) {
        ggml_build_forward_expand(ctx->graph, out);
    }
    return out;
}

ggml_tensor* window_attention(GGMLRunnerContext* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t heads) {
    return ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->flash_attn_enabled, 1.0f);
}

ggml_tensor* apply_partial_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope) {
    ggml_context* g = ctx->ggml_ctx;
    // Each of the F matrices turns one pair of features, so the first 2F features of a head rotate
    // and the rest pass unchanged: F = 24 leaves 16 of 64 alone.
    const int64_t a = 2 * rope->ne[2];
    const int64_t d = x->ne[0];
    ggml_tensor*  rotated = ggml_ext_rope_apply(ctx, ggml_ext_slice(ctx, x, 0, 0, std::min(a, d), true), rope, false);
    if (a >= d) {
        return rotated;
    }
    ggml_tensor* rest = ggml_ext_slice(ctx, x, 0, a, d, true);                 // [d - a, heads, n]
    // The tail has to take the rotated part's order, tokens before heads, to be joined on the
    // feature axis. The copy is needed because ggml reshapes only contiguous tensors.
    rest              = ggml_cont(g, ggml_permute(g, rest, 0, 2, 1, 3));        // [d - a, n, heads]
    rest              = ggml_reshape_3d(g, rest, d - a, rest->ne[1], rest->ne[2] * rest->ne[3]);
    return ggml_concat(g, rotated, rest, 0);                                    // [d, n, heads]
}

vx::Tensor<float> build_rope(const MiniMaxH3VAEConfig& config, int64_t W, int64_t H, int64_t T, bool shifted) {
    // The windowed form has one register set per chunk, the global form a single set, and the
    // table needs a row for each.
    const int64_t registers = config.sol ? (T + kChunkFrames - 1) / kChunkFrames * kRegisters : kRegisters;
    const int64_t frames    = W * H * T;
    const int64_t N         = frames + registers;
    const int64_t axes      = config.image_2d ? 2 : 3;
    const int64_t F         = axes * kRopeAxisFreq;
    const double  two_pi    = 2.0 * M_PI;
    const int64_t dt = shifted ? 2 : 0, ds = shifted ? kWindowSide / 2 : 0;

    double omega[kRopeAxisFreq];
    for (int k = 0; k < kRopeAxisFreq; ++k) {
        omega[k] = std::pow(100.0, -static_cast<double>(k) / kRopeAxisFreq);
    }
    vx::Tensor<float> table({2, 2, F, N});
    std::vector<float>& v = table.values();
    // Registers (rows from `frames` on) keep position 0 on every axis.
    for (int64_t n = 0; n < N; ++n) {
        // Position 0 gives angle 0 and so the identity matrix, which leaves registers unrotated.
        double pos[3] = {0.0, 0.0, 0.0};
        if (n < frames) {
            const int64_t x = n % W, y = n / W % H, f = n / (W * H);
            double        ut, uy, ux;
            if (config.sol) {
                // Coordinates are relative to the window. The offsets put the start of every
                // shifted window at remainder 0, so a window clipped at the origin keeps the upper
                // part of the range.
                ut = ((f + dt) % kChunkFrames + 0.5) / kChunkFrames;
                uy = ((y + ds) % kWindowSide + 0.5) / kWindowSide;
                ux = ((x + ds) % kWindowSide + 0.5) / kWindowSide;
            } else {
                ut = config.patch_size_t == 1 ? static_cast<double>(1.0f / 14.0f) : (f + 0.5) / T;
                uy = (y + 0.5) / H;
                ux = (x + 0.5) / W;
            }
            const double u[3] = {ut, uy, ux};
            for (int a = 0; a < 3; ++a) {
                // Maps (0, 1) to (-2π, 2π): in the global form with H = 2, y = 0 gives 0.25 and
                // thus -π, y = 1 gives 0.75 and thus π.
                pos[a] = (2.0 * u[a] - 1.0) * two_pi;
            }
        }
        const double* p = config.image_2d ? pos + 1 : pos;
        for (int64_t a = 0; a < axes; ++a) {
            for (int k = 0; k < kRopeAxisFreq; ++k) {
                const double theta = p[a] * omega[k];
                const float  c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
                float*       m = v.data() + 4 * (n * F + a * kRopeAxisFreq + k);
                m[0]           = c;
                m[1]           = -s;
                m[2]           = s;
                m[3]           = c;
            }
        }
    }
    return table;
}

// dim has to be a multiple of kHeadDim, or the reshape in split_qkv won't match the element count.
DecoderAttention::DecoderAttention(int64_t dim) : dim(dim), heads(dim / kHeadDim) {
    blocks["to_qkv"] = std::make_shared<Linear>(dim, 3 * dim, true);
    blocks["to_out"] = std::make_shared<Linear>(dim, dim, true);
}

std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> DecoderAttention::split_qkv(GGMLRunnerContext* ctx,
                                                                                 ggml_tensor* x) {
    ggml_context* g   = ctx->ggml_ctx;
    auto          qkv = std::dynamic_pointer_cast<Linear>(blocks["to_qkv"]);
    ggml_tensor*  y   = qkv->forward(ctx, x);                                    // [3 dim, n]
    // Each head's 192 features hold its own q, k and v side by side, so the split comes after the
    // reshape into heads; cutting the 3·dim output into thirds would mix heads.
    y                 = ggml_reshape_3d(g, y, 3 * kHeadDim, heads, y->ne[1]);    // [192, heads, n]
    auto parts        = ggml_ext_chunk(ctx, y, 3, 0, true);                      // 3 x [64, heads, n]
    // Normalises every head of every token separately, with no learned scale here. The rotation
    // that follows keeps these lengths.
    ggml_tensor* q    = ggml_rms_norm(g, parts[0], 1e-5f);
    ggml_tensor* k    = ggml_rms_norm(g, parts[1], 1e-5f);
    return {q, k, parts[2]};
}

std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> DecoderAttention::project(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                               ggml_tensor* rope) {
    auto [q, k, v] = split_qkv(ctx, x);
    return {apply_partial_rope(ctx, q, rope), apply_partial_rope(ctx, k, rope), v};
}

std::tuple<ggml_tensor*, ggml_tensor*, ggml_tensor*> DecoderAttention::project_sol(GGMLRunnerContext* ctx,
                                                                                   ggml_tensor* x, ggml_tensor* rope) {
    auto [q, k, v] = split_qkv(ctx, x);
    return {ggml_ext_rope_apply(ctx, q, rope, false), ggml_ext_rope_apply(ctx, k, rope, false),
            ggml_cont(ctx->ggml_ctx, v)};
}

// Returns the projected attention result alone; x is not added back here.
ggml_tensor* DecoderAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* rope, RMSNorm* norm,
                                       const SolAttentionPlan::Inputs* inputs) {
    ggml_context* g   = ctx->ggml_ctx;
    auto          out = std::dynamic_pointer_cast<Linear>(blocks["to_out"]);
    ggml_tensor*  a   = nullptr;
    if (inputs != nullptr) {
        // x goes in unnormalised and the callback normalises the rows it receives, so a norm
        // applied beforehand would act twice.
        a = inputs->forward(ctx, x, rope, heads, [&](ggml_tensor* rows, ggml_tensor* rope_rows) {
            const int64_t n = rows->ne[1];
            auto [q, k, v]  = project_sol(ctx, norm->forward(ctx, rows), rope_rows);
            // After rotation q and k are [64, n, heads], so heads move back next to the features
            // before merging into dim. v was never rotated and still is [64, heads, n].
            q = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), dim, n); // [dim, n]
            k = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), dim, n);
            v = ggml_reshape_2d(g, ggml_cont(g, v), dim, n);
            return std::make_tuple(q, k, v);
        });
    } else {
        auto [q, k, v] = project(ctx, norm->forward(ctx, x), rope);
        a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f); // [dim, N, 1]
        a = ggml_reshape_2d(g, a, dim, x->ne[1]);
    }
    return out->forward(ctx, a);
}

} // namespace MiniMaxH3VAE
