// The ZoduRuv-U3 transformer's blocks.

#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/minimax_h3/minimax_h3_times.h"

namespace MiniMaxH3 {

namespace {

// Range factor of the feed-forward products unless their weights are int8.
constexpr float kFeedForwardScale = 1.0f / 128.0f;

// Tokens [start, end) of x [C, N, ...], a view.
ggml_tensor* tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    // The view shares x's memory and strides; callers copy it where they need a contiguous tensor.
    return ggml_ext_slice(ctx, x, 1, start, end, false);
}

// Column `index` of m [rows, columns] split into `parts` vectors of rows/parts.
std::vector<ggml_tensor*> modulation_column(GGMLRunnerContext* ctx, ggml_tensor* m, int64_t index, int parts) {
    // The parts come back in row order, so the meaning of each vector is fixed by its position: 12
    // rows in 6 parts give rows 0-1 first and rows 10-11 last.
    ggml_tensor* c = ggml_ext_slice(ctx, m, 1, index, index + 1, true); // [rows, 1]
    return ggml_ext_chunk(ctx, c, parts, 0);                             // parts x [rows/parts, 1]
}

// Index of the grid entry nearest to value among entries [0, count); the lower on a tie.
int nearest_sigma(float value, int count) {
    // The strict comparison keeps the earlier entry on a tie. A NaN value never compares as nearer
    // and so yields 0.
    int best = 0;
    for (int i = 1; i < count; ++i) {
        if (std::fabs(value - pdd_sigmas[i]) < std::fabs(value - pdd_sigmas[best])) {
            best = i;
        }
    }
    return best;
}

} // namespace

// ---- time embedding and modulation -----------------------------------------------------

TimeEmbedder::TimeEmbedder(int64_t in, int64_t hidden, int64_t out) {
    blocks["proj_in"]  = std::make_shared<Linear>(in, hidden, true, true);
    blocks["proj_out"] = std::make_shared<Linear>(hidden, out, true, true);
}

ggml_tensor* TimeEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // No activation follows proj_out; a modulation block that wants one applies it itself through
    // apply_silu.
    ggml_tensor* h = ggml_silu(ctx->ggml_ctx, unary(*this, ctx, "proj_in", x)); // [hidden, n]
    return unary(*this, ctx, "proj_out", h);                                     // [out, n]
}

AdaLayerNormModulation::AdaLayerNormModulation(int64_t in, int64_t dim, int32_t chunks, int32_t groups,
                                               bool apply_silu, bool force_f32)
    : dim(dim), chunks(chunks), groups(groups), apply_silu(apply_silu) {
    // One output column carries groups · chunks vectors of length dim, which the caller has to
    // reshape and split.
    blocks["linear"] = std::make_shared<Linear>(in, dim * chunks * groups, true, force_f32);
}

ggml_tensor* AdaLayerNormModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* e) {
    if (apply_silu) {
        // This makes a new node and leaves the caller's embedding as it was, which matters because
        // several blocks can share it.
        e = ggml_silu(ctx->ggml_ctx, e);
    }
    return unary(*this, ctx, "linear", e); // [dim·chunks·groups, n]
}

// ---- feed-forward --------------------------------------------------------------------------

MLP::MLP(int64_t dim, int64_t ffn, int64_t fc1_rank, int64_t fc2_rank) : ffn(ffn) {
    // fc1 is twice as wide as fc2's input because the gated activation multiplies one half by the
    // other and returns ffn values.
    blocks["fc1"] = make_linear(dim, 2 * ffn, fc1_rank, true, kFeedForwardScale);
    blocks["fc2"] = make_linear(ffn, dim, fc2_rank, true, kFeedForwardScale);
}

// Picks the range factor of each Linear from the type its weight will have, so this must run
// before the graph is built. The prefix must already end in its separator, since the names are
// appended directly. The two halves of a low-rank pair are judged separately and may end up with
// different factors.
void MLP::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    auto choose = [&](Linear& linear, const std::string& weight_name) {
        auto it    = tensor_storage_map.find(weight_name);
        bool is_i8 = false;
        if (it != tensor_storage_map.end()) {
            const TensorStorage& t = it->second;
            // A requested target type takes precedence over the stored one; GGML_TYPE_COUNT marks
            // that none was requested. A weight absent from the map counts as not int8 and keeps
            // the reduced factor.
            is_i8 = (t.target_type != GGML_TYPE_COUNT ? t.target_type : t.type) == GGML_TYPE_I8;
        }
        linear.scale = is_i8 ? 1.0f : kFeedForwardScale;
    };
    for (const char* name : {"fc1", "fc2"}) {
        const std::shared_ptr<GGMLBlock>& block = blocks.at(name);
        if (auto low_rank = std::dynamic_pointer_cast<LowRankLinear>(block)) {
            for (const char* part : {"down", "up"}) {
                if (std::shared_ptr<Linear> linear = low_rank->part(part)) {
                    choose(*linear, prefix + name + "." + part + ".weight");
                }
            }
        } else if (auto linear = std::dynamic_pointer_cast<Linear>(block)) {
            choose(*linear, prefix + name + ".weight");
        }
    }
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t N        = x->ne[1];
    // The widest tensor on the way sets the limit: with dim 4096 and ffn 8192, fc1 gives 16384
    // floats, or 65,536 bytes per token for a batch of one.
    const size_t row_bytes = ggml_row_size(GGML_TYPE_F32, std::max(x->ne[0], 2 * ffn)) *
                             static_cast<size_t>(x->ne[2] * x->ne[3]);
    const int64_t R = std::min(ggml_ext_rows_per_buffer(ctx, row_bytes), N);
    auto pass       = [&](ggml_tensor* chunk) {
        ggml_tensor* h = ggml_swiglu(ctx->ggml_ctx, unary(*this, ctx, "fc1", chunk)); // [ffn, n, ...]
        return unary(*this, ctx, "fc2", h);                                           // [dim, n, ...]
    };
    // Zero rows means no limit is known, so the input goes through in one pass, as it does when
    // all tokens fit.
    if (R <= 0 || R == N) {
        return pass(x);
    }
    // The feed-forward never mixes tokens, so chunks give the same result as one pass. Ten tokens
    // with R = 4 run as 4, 4 and 2.
    std::vector<ggml_tensor*> outs;
    for (int64_t l = 0; l < N; l += R) {
        outs.push_back(pass(ggml_ext_cont(ctx, tokens(ctx, x, l, std::min(l + R, N)))));
    }
    return ggml_ext_vec_concat(ctx, outs, 1); // [dim, N, ...]
}

// ---- transformer block ---------------------------------------------------------------------

TransformerBlock::TransformerBlock(const Config& config, const LowRankShape& shape) : config(config) {
    const bool curve  = config.adaln_curve > 0;
    blocks["norm1"]   = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"]   = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"]    = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps,
                                                    shape);
    blocks["mlp"]     = std::make_shared<MLP>(config.hidden, config.ffn, shape.fc1_rank, shape.fc2_rank);
    blocks["adaln_proj"] =
        std::make_shared<AdaLayerNormModulation>(config.time_embed_dim, config.hidden, 6, 3, !curve, curve);
}

// Spans must follow one another from token 0 without gaps. The attended sequence is built by
// joining the spans, yet it is sliced again by their start and end, so a gap would shift every
// later slice. Spans [0, 3) and [3, 10) fit a sequence of 10 tokens, and rope must list the same
// tokens in the same order.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* H,
                                       const std::vector<TokenModulationSpan>& spans, ggml_tensor* rope) {
    // No spans means no output tensor; the caller receives null and must check for it.
    if (spans.empty()) {
        return nullptr;
    }
    ggml_context* g = ctx->ggml_ctx;
    Attention& attn = *child<Attention>(*this, "attn");
    ggml_tensor* m  = child<AdaLayerNormModulation>(*this, "adaln_proj")->forward(ctx, H); // [18·hidden, pairs]
    // After the reshape a column belongs to one time entry and one group, at 3 · entry + group:
    // entry 1 with group 2 is column 5. A span's index counts these columns.
    m = ggml_reshape_2d(g, m, 6 * config.hidden, m->ne[0] / (6 * config.hidden) * m->ne[1]); // [6·hidden, 3·pairs]

    std::vector<std::vector<ggml_tensor*>> mods;
    std::vector<ggml_tensor*> xs;
    for (const TokenModulationSpan& s : spans) {
        // shift_a, scale_a, gate_a, shift_m, scale_m, gate_m, each [hidden, 1]
        mods.push_back(modulation_column(ctx, m, s.index, 6));
        // These slices are used twice, as input to the projection and as the residual in the loop
        // below.
        xs.push_back(tokens(ctx, x, s.start, s.end)); // [hidden, n_i]
    }
    // Norm and modulation run inside the callback so that they are chunked along with the
    // projection; i selects the vectors of the span that the chunk came from.
    Attention::QKV qkv = attn.project_qkv(ctx, xs, [&](ggml_tensor* xi, size_t i) {
        return ggml_ext_modulate(ctx, unary(*this, ctx, "norm1", xi), mods[i][0], mods[i][1]);
    });
    // This is the one step in which tokens of different spans influence each other.
    ggml_tensor* a = attn.attend(ctx, qkv, rope); // [H·D, N, 1]

    ggml_tensor* y = nullptr;
    for (size_t i = 0; i < spans.size(); ++i) {
        const std::vector<ggml_tensor*>& c = mods[i];
        ggml_tensor* o  = attn.project_output(ctx, ggml_ext_cont(ctx, tokens(ctx, a, spans[i].start, spans[i].end)));
        // The residual is the unnormed input, and the gate scales only what attention adds; a gate
        // of zero would pass the tokens through unchanged.
        ggml_tensor* h  = ggml_add(g, xs[i], ggml_mul(g, o, c[2])); // [hidden, n_i]
        ggml_tensor* ff = unary(*this, ctx, "mlp", ggml_ext_modulate(ctx, unary(*this, ctx, "norm2", h), c[3], c[4]));
        ggml_tensor* yi = ggml_add(g, h, ggml_mul(g, ff, c[5]));
        // Joining in span order restores the token order of x for the next block.
        y               = y == nullptr ? yi : ggml_concat(g, y, yi, 1);
    }
    return y; // [hidden, N]
}

// ---- token refiner -------------------------------------------------------------------------

TokenRefinerBlock::TokenRefinerBlock(const Config& config) {
    blocks["norm1"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(config.hidden, config.norm_eps);
    blocks["attn"]  = std::make_shared<Attention>(config.hidden, config.heads, config.head_dim, config.qk_norm_eps,
                                                  LowRankShape{});
    blocks["mlp"]   = std::make_shared<MLP>(config.hidden, config.ffn, 0, 0);
}

ggml_tensor* TokenRefinerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // No rotary table is passed, so attention here takes the branch that only rearranges the
    // heads.
    ggml_tensor* h  = ggml_add(g, x, child<Attention>(*this, "attn")->forward(ctx, unary(*this, ctx, "norm1", x)));
    return ggml_add(g, h, unary(*this, ctx, "mlp", unary(*this, ctx, "norm2", h)));
}

// With zero refiner layers only the final norm is left and still applied.
TokenRefiner::TokenRefiner(const Config& config) : num_blocks(config.refiner_layers) {
    for (int64_t i = 0; i < num_blocks; ++i) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TokenRefinerBlock>(config);
    }
    blocks["final_norm"] = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
}

ggml_tensor* TokenRefiner::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int64_t i = 0; i < num_blocks; ++i) {
        const std::string name = "blocks." + std::to_string(i);
        x                      = child<TokenRefinerBlock>(*this, name)->forward(ctx, x);
        vx::ggml_graph_cut::mark_graph_cut(x, "minimax_h3.token_refiner." + name, "hidden_states");
    }
    return unary(*this, ctx, "final_norm", x);
}

// ---- final layer ---------------------------------------------------------------------------

std::vector<float> pdd_head_weights(float t, float sigma_next, int64_t K) {
    std::vector<float> w(static_cast<size_t>(std::max<int64_t>(K, 1)), 0.0f);
    w[0] = 1.0f;
    // Searching only six entries keeps i_t at 5 or below, so i_t + 1 is still a valid index into
    // the seven entries searched for sigma_next.
    const int i_t = nearest_sigma(t, 6);
    const int i_s = nearest_sigma(sigma_next, 7);
    // The end lies at least one entry past the start, even if sigma_next maps to the same or an
    // earlier entry, so the divisor never subtracts an entry from itself.
    const int e   = std::max(i_s, i_t + 1);
    const int b   = std::max(i_t, 1);
    // Heads from K upward do not exist and are skipped; the remaining shares are not rescaled to
    // make up for them.
    for (int k = b; k < e && k < K; ++k) {
        w[k] = (pdd_sigmas[k] - pdd_sigmas[k + 1]) / (pdd_sigmas[i_t] - pdd_sigmas[e]);
    }
    return w;
}

FinalLayer::FinalLayer(const Config& config) : config(config) {
    const bool curve  = config.adaln_curve > 0;
    // F is the number of values one video token stands for: 16 channels with a 1 × 2 × 2 patch
    // give 64. video_out produces K such sets side by side.
    const int64_t F   = config.video_latent_channels * config.patch_t * config.patch_h * config.patch_w;
    blocks["norm"]    = std::make_shared<RMSNorm>(config.hidden, config.final_norm_eps);
    blocks["adaln_proj"] =
        std::make_shared<AdaLayerNormModulation>(config.time_embed_dim, config.hidden, 2, 1, !curve, curve);
    blocks["video_out"] = std::make_shared<Linear>(config.hidden, F * config.pdd_num_inference_steps, true, true);
    if (config.audio_latent_channels > 0) {
        blocks["audio_out"] = std::make_shared<Linear>(config.hidden, config.audio_latent_channels, true, true);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* H,
                                                          const TokenModulationSpan& video,
                                                          const TokenModulationSpan& audio, float t,
                                                          float sigma_next) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* m  = child<AdaLayerNormModulation>(*this, "adaln_proj")->forward(ctx, H); // [2·hidden, pairs]
    // There is a single group here, so a span's index selects a time entry directly, unlike in
    // TransformerBlock, where it also encodes the group.
    m               = ggml_reshape_2d(g, m, 2 * config.hidden, ggml_nelements(m) / (2 * config.hidden));
    auto modulated  = [&](const TokenModulationSpan& s) {
        std::vector<ggml_tensor*> c = modulation_column(ctx, m, s.index, 2); // shift, scale
        ggml_tensor* y = unary(*this, ctx, "norm", ggml_cont(g, tokens(ctx, x, s.start, s.end)));
        return ggml_ext_modulate(ctx, y, c[0], c[1]); // [hidden, n]
    };

    const int64_t F = config.video_latent_channels * config.patch_t * config.patch_h * config.patch_w;
    const int64_t K = config.pdd_num_inference_steps;
    ggml_tensor* v  = unary(*this, ctx, "video_out", modulated(video)); // [F·K, n_video]
    if (K > 1) {
        // sigma_next is needed only to blend several heads; with K = 1 it is never read and may
        // hold anything.
        GGML_ASSERT(std::isfinite(sigma_next));
        const std::vector<float> w = pdd_head_weights(t, sigma_next, K);
        // Head k occupies rows k · F up to (k + 1) · F: with F = 64, head 2 is rows 128 to 191.
        auto head = [&](int64_t k) { return ggml_ext_scale(ctx, ggml_ext_slice(ctx, v, 0, k * F, (k + 1) * F, true), w[k]); };
        ggml_tensor* sum = head(0);
        for (int64_t k = 1; k < K; ++k) {
            // Comparing with exactly zero works because weights outside the blended range keep
            // their initial 0.0f.
            if (w[static_cast<size_t>(k)] != 0.0f) {
                sum = ggml_add(g, sum, head(k)); // heads without a share are not computed
            }
        }
        v = sum; // [F, n_video]
    }
    ggml_tensor* a = nullptr;
    // Without audio channels there is no audio_out block to look up; the audio span goes unread
    // and the second result is null.
    if (config.audio_latent_channels >= 1) {
        a = unary(*this, ctx, "audio_out", modulated(audio)); // [audio_latent_channels, n_audio]
    }
    return {v, a};
}

} // namespace MiniMaxH3
