// The gated delta-net layer of the Qwen3.5 text encoders.

#include "model/te/llm_delta_net.h"

#include <cmath>

namespace LLM {

Qwen35DeltaNet::Qwen35DeltaNet(const LLMConfig& config)
    : head_dim(config.linear_head_dim),
      num_k_heads(config.linear_num_key_heads),
      num_v_heads(config.linear_num_value_heads),
      conv_dim(config.linear_head_dim * (config.linear_num_value_heads + 2 * config.linear_num_key_heads)),
      conv_kernel(config.linear_conv_kernel),
      a_direct(config.linear_attn_a_direct) {
    const int64_t hidden  = config.hidden_size;
    const int64_t v_width = int64_t(head_dim) * num_v_heads;
    blocks["in_proj_qkv"] = std::make_shared<Linear>(hidden, conv_dim, false);
    blocks["in_proj_z"]   = std::make_shared<Linear>(hidden, v_width, false);
    blocks["in_proj_a"]   = std::make_shared<Linear>(hidden, num_v_heads, false);
    blocks["in_proj_b"]   = std::make_shared<Linear>(hidden, num_v_heads, false);
    blocks["out_proj"]    = std::make_shared<Linear>(v_width, hidden, false);
    blocks["norm"]        = std::make_shared<LLMRMSNorm>(head_dim, 1e-6f, false);
}

void Qwen35DeltaNet::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Head counts are measured from the model file: value heads must pair
    // with key heads, in a row or by modulo.
    ggml_block_require(head_dim > 0 && num_k_heads > 0 && num_v_heads > 0 && conv_kernel > 0 &&
                           (a_direct || num_v_heads % num_k_heads == 0),
                       prefix + "in_proj_qkv.weight",
                       "head_dim > 0 && num_k_heads > 0 && num_v_heads > 0 && conv_kernel > 0 && "
                       "(a_direct || num_v_heads % num_k_heads == 0)");
    params["conv1d.weight"] = a_direct ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, conv_kernel, conv_dim)
                                       : ggml_new_tensor_3d(ctx, GGML_TYPE_F32, conv_kernel, 1, conv_dim);
    params[a_direct ? "A" : "A_log"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_v_heads);
    params["dt_bias"]                = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_v_heads);
}

ggml_tensor* Qwen35DeltaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[2] == 1);
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t d  = head_dim, Hk = num_k_heads, Hv = num_v_heads, K = conv_kernel, C = conv_dim;
    const int64_t T  = x->ne[1];
    const float   fd = static_cast<float>(d);

    // Causal depthwise convolution over K shifted copies; tap K − 1 meets the current token.
    ggml_tensor* p      = child<Linear>(*this, "in_proj_qkv")->forward(ctx, x); // [C, T, 1]
    ggml_tensor* padded = ggml_ext_pad_ext(ctx, ggml_reshape_2d(g, p, C, T), 0, 0, int(K - 1), 0, 0, 0, 0, 0,
                                           false, false); // [C, T + K − 1]
    ggml_tensor* taps = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, params["conv1d.weight"], K, C))); // [C, K]
    ggml_tensor* c    = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        ggml_tensor* window = ggml_view_2d(g, padded, C, T, padded->nb[1], size_t(i) * padded->nb[1]);
        ggml_tensor* tap    = ggml_view_1d(g, taps, C, size_t(i) * taps->nb[1]);
        ggml_tensor* term   = ggml_mul(g, window, tap);
        c                   = c == nullptr ? term : ggml_add(g, c, term);
    }
    ggml_tensor* y = ggml_silu(g, c); // [C, T]

    // Queries, keys and values, each head's d values contiguous.
    auto heads = [&](int64_t offset, int64_t n) {
        return ggml_view_3d(g, y, d, n, T, size_t(d) * y->nb[0], y->nb[1], size_t(offset) * y->nb[0]);
    };
    ggml_tensor* q = heads(0, Hk);          // [d, Hk, T]
    ggml_tensor* k = heads(d * Hk, Hk);
    ggml_tensor* v = heads(2 * d * Hk, Hv); // [d, Hv, T]

    // Unit length per head: x / sqrt(Σx² + 1e-6).
    q = ggml_scale(g, ggml_rms_norm(g, q, 1e-6f / fd), 1.0f / std::sqrt(fd));
    k = ggml_scale(g, ggml_rms_norm(g, k, 1e-6f / fd), 1.0f / std::sqrt(fd));
    if (!a_direct && Hv != Hk) {
        // Each key head repeated Hv/Hk times in a row: value head h pairs with key head h·Hk/Hv.
        q = ggml_reshape_3d(g, ggml_repeat_4d(g, ggml_reshape_4d(g, q, d, 1, Hk, T), d, Hv / Hk, Hk, T), d, Hv, T);
        k = ggml_reshape_3d(g, ggml_repeat_4d(g, ggml_reshape_4d(g, k, d, 1, Hk, T), d, Hv / Hk, Hk, T), d, Hv, T);
    }
    // With a_direct the operation pairs value head h with key head h mod Hk.

    ggml_tensor* beta = ggml_sigmoid(g, child<Linear>(*this, "in_proj_b")->forward(ctx, x));
    beta              = ggml_reshape_4d(g, beta, 1, Hv, T, 1);

    ggml_tensor* A = a_direct ? params["A"] : ggml_neg(g, ggml_exp(g, params["A_log"]));
    ggml_tensor* a = ggml_add(g, child<Linear>(*this, "in_proj_a")->forward(ctx, x), params["dt_bias"]);
    ggml_tensor* gate_log = ggml_mul(g, ggml_softplus(g, a), A); // [Hv, T, 1], ≤ 0
    gate_log              = ggml_reshape_4d(g, gate_log, 1, Hv, T, 1);

    ggml_tensor* state = ggml_ext_zeros(ctx, d, d, Hv, 1);
    ggml_tensor* r     = ggml_gated_delta_net(g, ggml_reshape_4d(g, q, d, q->ne[1], T, 1),
                                              ggml_reshape_4d(g, k, d, k->ne[1], T, 1), v, gate_log, beta, state, 1);
    // The per-token outputs come first; the final state after them is not used.
    ggml_tensor* o = ggml_view_3d(g, r, d, Hv, T, size_t(d) * r->nb[0], size_t(d * Hv) * r->nb[0], 0);

    o              = child<LLMRMSNorm>(*this, "norm")->forward(ctx, o);
    ggml_tensor* z = ggml_reshape_3d(g, child<Linear>(*this, "in_proj_z")->forward(ctx, x), d, Hv, T);
#ifdef VX_GGML_HAS_GLU_SPLIT
    o = ggml_swiglu_split(g, z, o); // SiLU(z)·o
#else
    o = ggml_mul(g, ggml_silu(g, z), o);
#endif
    return child<Linear>(*this, "out_proj")->forward(ctx, ggml_reshape_3d(g, o, d * Hv, T, 1)); // [hidden, T, 1]
}

} // namespace LLM
