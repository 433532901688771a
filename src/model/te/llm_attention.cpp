// The attention block of the LLM text layers: grouped-query attention with
// the rotary embedding of each architecture.

#include <cmath>

#include "model/te/llm.h"

namespace LLM {

namespace {

// Rotation settings of the tensor library's rotary operations.
struct RopeSettings {
    // Selects the multi-axis operation in rotate, where sections gives the number of rotated pairs
    // for each axis.
    bool  multi        = false;
    int   sections[4]  = {0, 0, 0, 0};
    int   n_dims       = 0;
    int   mode         = GGML_ROPE_TYPE_NEOX;
    int   n_ctx_orig   = 0;
    float base         = 10000.0f;
    float freq_scale   = 1.0f;
    float ext_factor   = 0.0f;
    bool  freq_factors = false; // Gemma 4: pairs beyond rope_half_dims stay still
};

// Maps the architecture to its rotary constants. Most cases hold literals, and only QWEN3_5,
// GPT_OSS_20B and the default case read rope_theta, so changing a preset's theta for another
// architecture does not reach the rotation.
RopeSettings rope_settings(const Attention& a, int is_sliding, bool multi_positions) {
    RopeSettings r;
    r.n_dims = a.head_dim;
    switch (a.arch) {
        case LLMArch::QWEN2_5_VL:
        case LLMArch::BAILING_MOE:
            r.multi = true, r.sections[0] = 16, r.sections[1] = 24, r.sections[2] = 24;
            r.mode = GGML_ROPE_TYPE_MROPE, r.n_ctx_orig = 128000, r.base = 1000000.0f;
            break;
        case LLMArch::QWEN3:
        case LLMArch::QWEN2:
            r.n_dims = 128, r.n_ctx_orig = 40960, r.base = 1000000.0f;
            break;
        case LLMArch::QWEN3_VL:
            r.multi = true, r.sections[0] = 24, r.sections[1] = 20, r.sections[2] = 20;
            r.mode = GGML_ROPE_TYPE_IMROPE, r.n_ctx_orig = 262144, r.base = 5000000.0f;
            break;
        case LLMArch::QWEN3_5:
            r.n_dims     = 2 * a.rope_half_dims;
            r.n_ctx_orig = static_cast<int>(a.max_position_embeddings);
            r.base       = a.rope_theta.empty() ? 10000.0f : a.rope_theta[0];
            // Qwen3.5 takes plain or multi-axis positions. The sections must add up to the rotated
            // pairs: with head_dim 256 and a factor of 0.25, rope_half_dims is 32 and 11 + 11 + 10
            // = 32.
            if (multi_positions) {
                r.multi = true, r.sections[0] = 11, r.sections[1] = 11, r.sections[2] = 10;
                r.mode = GGML_ROPE_TYPE_IMROPE;
            }
            break;
        case LLMArch::MISTRAL_SMALL_3_2:
            r.n_dims = 128, r.mode = GGML_ROPE_TYPE_NORMAL, r.n_ctx_orig = 8192, r.base = 1000000000.0f;
            break;
        case LLMArch::MINISTRAL_3_3B:
            r.n_dims = 128, r.n_ctx_orig = 262144, r.base = 1000000.0f;
            break;
        case LLMArch::GEMMA3_12B:
            r.n_ctx_orig = 131072;
            // Windowed and full layers turn at different speeds. A full layer also has its
            // positions scaled by 1/8, so position 800 rotates like position 100.
            r.base       = is_sliding ? 10000.0f : 1000000.0f;
            r.freq_scale = is_sliding ? 1.0f : 0.125f;
            break;
        case LLMArch::GEMMA2_2B:
            r.n_ctx_orig = 8192;
            break;
        case LLMArch::GEMMA4_12B:
            r.n_ctx_orig   = static_cast<int>(a.max_position_embeddings);
            r.base         = is_sliding ? 10000.0f : 1000000.0f;
            // True only where part of the head is rotated. n_dims stays at head_dim here, and
            // rotate freezes the remaining pairs through per-pair factors.
            r.freq_factors = a.rope_half_dims < a.head_dim / 2;
            break;
        case LLMArch::GPT_OSS_20B:
            r.n_ctx_orig = 4096;
            r.base       = a.rope_theta.empty() ? 150000.0f : a.rope_theta[0];
            r.freq_scale = 1.0f / (a.rope_scaling.empty() ? 32.0f : a.rope_scaling[0]);
            // A non-zero ext_factor turns on the YaRN mix of scaled and unscaled frequencies; at 0
            // the operation applies freq_scale alone.
            r.ext_factor = 1.0f;
            break;
        case LLMArch::LLADA2_MOE:
        default:
            r.n_dims     = 2 * a.rope_half_dims;
            r.n_ctx_orig = static_cast<int>(a.max_position_embeddings);
            r.base       = a.rope_theta.empty() ? 10000.0f : a.rope_theta[0];
            break;
    }
    return r;
}

} // namespace

// A full layer takes the global head size and key/value head count where the config sets them
// above 0, otherwise the common ones. k_eq_v also applies to full layers only, so two layers of
// one model can have different projection shapes.
Attention::Attention(const LLMConfig& config, bool full)
    : arch(config.arch),
      head_dim(full && config.global_head_dim > 0 ? config.global_head_dim : config.head_dim),
      num_heads(config.num_heads),
      num_kv_heads(full && config.global_num_kv_heads > 0 ? config.global_num_kv_heads : config.num_kv_heads),
      qk_norm(config.qk_norm),
      max_position_embeddings(config.max_position_embeddings),
      rope_theta(config.rope_theta),
      rope_scaling(config.rope_scaling),
      use_sinks(config.arch == LLMArch::GPT_OSS_20B),
      k_eq_v(full && config.k_eq_v),
      v_norm(config.v_norm),
      scale_query(config.scale_query),
      fused_qkv(config.fused_qkv),
      eps(config.rms_norm_eps) {
    const float f  = full && config.global_partial_rotary_factor != 1.0f ? config.global_partial_rotary_factor
                                                                          : config.partial_rotary_factor;
    // Counts rotated pairs, not dimensions. A full Gemma 4 layer gives 0.25 · 512 · 0.5 = 64 of
    // its 256 pairs. It reads the member head_dim, which is already the size chosen for this
    // layer.
    rope_half_dims = static_cast<int32_t>(f * head_dim * 0.5f);

    const int64_t hidden = config.hidden_size;
    const int64_t q_out  = int64_t(num_heads) * head_dim;
    const int64_t kv_out = int64_t(num_kv_heads) * head_dim;
    if (fused_qkv) {
        // The fused projection always has a value part of its own, so keys cannot double as values
        // here.
        GGML_ASSERT(!k_eq_v);
        blocks["query_key_value"] = std::make_shared<Linear>(hidden, q_out + 2 * kv_out, config.qkv_bias);
    } else {
        // The gate needs one value per query value, so 16 heads of 256 give a projection of 8192
        // instead of 4096. o_proj still takes 4096, because forward splits the gate off first.
        const int64_t q_width = arch == LLMArch::QWEN3_5 ? 2 * q_out : q_out; // with the output gate
        blocks["q_proj"]      = std::make_shared<Linear>(hidden, q_width, config.qkv_bias);
        blocks["k_proj"]      = std::make_shared<Linear>(hidden, kv_out, config.qkv_bias);
        if (!k_eq_v) {
            blocks["v_proj"] = std::make_shared<Linear>(hidden, kv_out, config.qkv_bias);
        }
    }
    blocks["o_proj"] = std::make_shared<Linear>(q_out, hidden, config.o_proj_bias);
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<LLMRMSNorm>(head_dim, config.rms_norm_eps, config.norm_unit_offset);
        blocks["k_norm"] = std::make_shared<LLMRMSNorm>(head_dim, config.rms_norm_eps, config.norm_unit_offset);
    }
}

void Attention::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Head sizes measured from a model file must fit the grouped heads and
    // the rotated width of the architecture.
    const std::string weight = prefix + (fused_qkv ? "query_key_value.weight" : "q_proj.weight");
    // Each key/value head serves an equal group of query heads, so the counts must divide evenly.
    // A head count measured as 0 is also caught here, before the modulo could divide by zero.
    ggml_block_require(num_heads > 0 && num_kv_heads > 0 && num_heads % num_kv_heads == 0, weight,
                       "num_heads > 0 && num_kv_heads > 0 && num_heads % num_kv_heads == 0");
    // The sliding flag and the kind of positions do not affect n_dims, so any values will do for
    // this check. Architectures with a literal width of 128 need heads of at least 128.
    const int n_dims = rope_settings(*this, 0, false).n_dims;
    ggml_block_require(n_dims > 0 && n_dims % 2 == 0 && n_dims <= head_dim, weight,
                       "n_dims > 0 && n_dims % 2 == 0 && n_dims <= head_dim");
    if (use_sinks) {
        // One learned logit per query head, used by the softmax in forward.
        params["sinks"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_heads);
    }
}

ggml_tensor* Attention::rotate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, int is_sliding,
                               ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t d = x->ne[0], h = x->ne[1], t = x->ne[2];
    // Explicit tables take precedence over the architecture's settings, and positions is not read
    // at all on this path.
    if (rope_cos != nullptr) {
        GGML_ASSERT(rope_sin != nullptr);
        const int64_t a = rope_cos->ne[0];
        // The axis of size 1 lets one table serve all heads. A table of a · T elements gets a last
        // axis of 1 and is shared by the batch too.
        ggml_tensor*  c = ggml_reshape_4d(g, rope_cos, a, 1, t, ggml_nelements(rope_cos) / (a * t)); // [a, 1, T, ·]
        ggml_tensor*  s = ggml_reshape_4d(g, rope_sin, a, 1, t, ggml_nelements(rope_sin) / (a * t));
        // Here a pair is elements i and i + a, not two neighbours. With a = 32, element 0 turns
        // with element 32, and everything from element 64 on is passed through unrotated.
        ggml_tensor*  x1 = ggml_ext_slice(ctx, x, 0, 0, a);
        ggml_tensor*  x2 = ggml_ext_slice(ctx, x, 0, a, 2 * a);
        ggml_tensor*  y1 = ggml_sub(g, ggml_mul(g, x1, c), ggml_mul(g, x2, s));
        ggml_tensor*  y2 = ggml_add(g, ggml_mul(g, x2, c), ggml_mul(g, x1, s));
        ggml_tensor*  y  = ggml_concat(g, y1, y2, 0);
        if (2 * a < d) {
            y = ggml_concat(g, y, ggml_ext_slice(ctx, x, 0, 2 * a, d), 0);
        }
        return y; // [d, H, T, N]
    }

    // The length of positions tells the two forms apart: T ids are plain, 4 · T are multi-axis.
    // Architectures that are always multi-axis ignore this flag and need the 4 · T form.
    RopeSettings r = rope_settings(*this, is_sliding, ggml_nelements(positions) == 4 * t);

    ggml_tensor* factors = nullptr;
    if (r.freq_factors) {
        // Pairs past rope_half_dims get a huge factor, so their angle is 0.
        factors = ggml_concat(g, ggml_ext_full(ctx, 1.0f, rope_half_dims, 1, 1, 1),
                              ggml_ext_full(ctx, 1e30f, d / 2 - rope_half_dims, 1, 1, 1), 0);
    }
    (void)h;
    if (r.multi) {
        return ggml_rope_multi(g, x, positions, factors, r.n_dims, r.sections, r.mode, r.n_ctx_orig, r.base,
                               r.freq_scale, r.ext_factor, 1.0f, 32.0f, 1.0f);
    }
    return ggml_rope_ext(g, x, positions, factors, r.n_dims, r.mode, r.n_ctx_orig, r.base, r.freq_scale,
                         r.ext_factor, 1.0f, 32.0f, 1.0f);
}

// Projects to queries, keys and values, normalizes, rotates, then attends and projects back.
// Rotation comes before the heads are permuted because the rotary operations expect the token axis
// at ne[2].
ggml_tensor* Attention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                                int is_sliding, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t d   = head_dim;
    const int64_t H   = num_heads;
    const int64_t K   = num_kv_heads;
    const int64_t T   = x->ne[1];
    const int64_t N   = x->ne[2];

    ggml_tensor *q, *k, *v;
    if (fused_qkv) {
        // With H = 16, K = 4 and d = 128 the row has 3072 values: queries 0 to 2047, keys 2048 to
        // 2559, values 2560 to 3071.
        ggml_tensor* y = child<Linear>(*this, "query_key_value")->forward(ctx, x); // [(H + 2K)·d, T, N]
        q              = ggml_ext_slice(ctx, y, 0, 0, H * d);
        k              = ggml_ext_slice(ctx, y, 0, H * d, (H + K) * d);
        v              = ggml_ext_slice(ctx, y, 0, (H + K) * d, (H + 2 * K) * d);
    } else {
        q = child<Linear>(*this, "q_proj")->forward(ctx, x);
        k = child<Linear>(*this, "k_proj")->forward(ctx, x);
        // Shared values are the raw key projection. The key norm and the rotation below build new
        // tensors for k, so v sees neither of them.
        v = k_eq_v ? k : child<Linear>(*this, "v_proj")->forward(ctx, x);
    }

    ggml_tensor* gate = nullptr;
    if (arch == LLMArch::QWEN3_5) {
        // Query and gate values alternate head by head, so the row must be split into heads before
        // slicing; cutting it in the middle would mix heads.
        ggml_tensor* qg = ggml_reshape_4d(g, q, 2 * d, H, T, N); // each head: d query values, then d gate values
        gate            = ggml_reshape_3d(g, ggml_ext_slice(ctx, qg, 0, d, 2 * d), d * H, T, N);
        q               = ggml_ext_slice(ctx, qg, 0, 0, d);
    }

    q = ggml_reshape_4d(g, q, d, H, T, N); // [d, H, T, N]
    k = ggml_reshape_4d(g, k, d, K, T, N); // [d, K, T, N]
    v = ggml_reshape_4d(g, v, d, K, T, N);

    if (qk_norm) {
        q = child<LLMRMSNorm>(*this, "q_norm")->forward(ctx, q);
        k = child<LLMRMSNorm>(*this, "k_norm")->forward(ctx, k);
    }
    if (v_norm) {
        // This norm has no learned weight, unlike the query and key norms.
        v = ggml_rms_norm(g, v, eps);
    }

    q = rotate(ctx, q, positions, is_sliding, rope_cos, rope_sin);
    k = rotate(ctx, k, positions, is_sliding, rope_cos, rope_sin);

    if (scale_query) {
        // Cancels the usual 1/√d of scaled dot-product attention: for d = 256 the queries are
        // multiplied by 16.
        q = ggml_scale(g, q, std::sqrt(static_cast<float>(d)));
    }

    // A mask of fewer columns than T hides the keys past them from every
    // query: they are left out.
    const int64_t keys = mask != nullptr && mask->ne[0] < T ? mask->ne[0] : T;
    // Trimming follows the rotation, so the kept keys have the angles of their own positions. With
    // T = 10 and a mask of 7 columns, ten queries look at the first seven keys and the output
    // still has ten rows. The branch with sinks reshapes values by T and so cannot take trimmed
    // keys.
    if (keys < T) {
        GGML_ASSERT(!use_sinks);
        k = ggml_view_4d(g, k, d, K, keys, N, k->nb[1], k->nb[2], k->nb[3], 0); // [d, K, keys, N]
        v = ggml_view_4d(g, v, d, K, keys, N, v->nb[1], v->nb[2], v->nb[3], 0);
    }

    // Heads and batch are merged into one axis. The permuted tensor is not contiguous, so it is
    // copied before the reshape. v keeps its [d, K, keys, N] layout, and only the branch with
    // sinks rearranges it.
    q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), d, T, H * N);    // [d, T, H·N]
    k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), d, keys, K * N); // [d, keys, K·N]

    ggml_tensor* out;
    if (use_sinks) {
        GGML_ASSERT(N == 1);
        ggml_tensor* vt     = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3)); // [T, d, K]
        vt                  = ggml_reshape_3d(g, vt, T, d, K);
        // ggml repeats the smaller key axis over the query heads: with 64 query heads and 8 key
        // heads, query heads 0 to 7 share key head 0. The product with vt below groups the values
        // the same way.
        ggml_tensor* scores = ggml_mul_mat(g, k, q); // [T_k, T_q, H]
        ggml_prec_set_acc(scores, GGML_PREC_F32);
        scores = ggml_scale_inplace(g, scores, 1.0f / std::sqrt(static_cast<float>(d)));
        if (mask != nullptr) {
            scores = ggml_add_inplace(g, scores, mask);
        }
        scores = ggml_soft_max_inplace(g, scores);
        // Must be attached to the softmax node itself. The sink's logit joins the denominator but
        // has no value, so the weights of the real keys add up to less than 1: one key with score
        // 0 and a sink of 0 gives that key a weight of 0.5.
        ggml_soft_max_add_sinks(scores, params["sinks"]);
        out = ggml_mul_mat(g, vt, scores);                                // [d, T_q, H]
        out = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));             // [d, H, T_q]
        out = ggml_reshape_3d(g, out, d * H, T, 1);                       // [d·H, T, 1]
    } else {
        out = ggml_ext_attention_ext(ctx, q, k, v, H, mask, true, ctx->flash_attn_enabled, 1.0f); // [d·H, T, N]
    }

    if (gate != nullptr) {
        // The gate comes straight from the query projection, without norm or rotation, and scales
        // each output value by a factor between 0 and 1 before the heads are mixed by o_proj.
        out = ggml_mul(g, out, ggml_sigmoid(g, gate));
    }
    return child<Linear>(*this, "o_proj")->forward(ctx, out); // [hidden_size, T, N]
}

} // namespace LLM
