// The spatial transformer of the UNet-type networks, its transformer block,
// the cross-attention layer with its IP-Adapter projections, and the
// multi-head self-attention of the CLIP-type encoders.

#include "model/common/block.h"

#include <stdexcept>
#include <utility>

#include "core/log.h"

namespace {

// Input width of a stored linear weight; the packed 4-bit forms hold two
// values per element.
int64_t stored_input_width(const TensorStorage& entry) {
    return entry.w4_convrot_kind != 0 ? entry.ne[0] * 2 : entry.ne[0];
}

// The layer's name for messages: its prefix without the trailing dot.
std::string layer_name(const std::string& prefix) {
    // For an empty prefix, size() - 1 would wrap round and the message would start with an empty
    // name, so a fixed word stands in.
    return prefix.empty() ? std::string("attention") : prefix.substr(0, prefix.size() - 1);
}

} // namespace

// ---- MultiheadAttention ------------------------------------------------------------------

MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_proj_bias, bool out_proj_bias,
                                       bool proj_in, std::string q_proj_name, std::string k_proj_name,
                                       std::string v_proj_name, std::string in_proj_name, std::string out_proj_name)
    : embed_dim(embed_dim),
      n_head(n_head),
      proj_in(proj_in),
      q_proj_name(std::move(q_proj_name)),
      k_proj_name(std::move(k_proj_name)),
      v_proj_name(std::move(v_proj_name)),
      in_proj_name(std::move(in_proj_name)),
      out_proj_name(std::move(out_proj_name)) {
    // The string parameters share the members' names and were already moved from in the
    // initialiser list, so the child names have to be read through this->. The bare names would
    // register the layers under moved-from strings.
    if (proj_in) {
        blocks[this->in_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim * 3, qkv_proj_bias);
    } else {
        blocks[this->q_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
        blocks[this->k_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
        blocks[this->v_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, qkv_proj_bias);
    }
    blocks[this->out_proj_name] = std::make_shared<Linear>(embed_dim, embed_dim, out_proj_bias);
}

ggml_tensor* MultiheadAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    auto linear = [&](const std::string& name) { return std::static_pointer_cast<Linear>(blocks[name]); };

    ggml_tensor *q, *k, *v;
    if (proj_in) {
        ggml_tensor* qkv   = linear(in_proj_name)->forward(ctx, x); // [3·embed_dim, L, N]
        // Splits the feature axis into three equal parts. With embed_dim 768 the fused output is
        // 2304 wide: features 0 to 767 are the query, 768 to 1535 the key and 1536 to 2303 the
        // value.
        auto         parts = ggml_ext_chunk(ctx, qkv, 3, 0, true);
        q                  = parts[0];
        k                  = parts[1];
        v                  = parts[2];
    } else {
        q = linear(q_proj_name)->forward(ctx, x);
        k = linear(k_proj_name)->forward(ctx, x);
        v = linear(v_proj_name)->forward(ctx, x);
    }
    // The second false sits where CrossAttention passes the context's flash attention flag, so
    // this layer ignores that setting.
    x = ggml_ext_attention_ext(ctx, q, k, v, n_head, mask, false, false, 1.0f); // [embed_dim, L, N]
    return linear(out_proj_name)->forward(ctx, x);
}

// ---- CrossAttention ----------------------------------------------------------------------

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t n_head, int64_t d_head,
                               bool supports_ip)
    : query_dim(query_dim), context_dim(context_dim), n_head(n_head), d_head(d_head), supports_ip(supports_ip) {
    // The heads together span inner_dim, which may differ from query_dim: 8 heads of 40 features
    // give 320. "to_out.0" maps back to query_dim, so that callers can add the result to their
    // input.
    const int64_t inner_dim = n_head * d_head;
    blocks["to_q"]          = std::make_shared<Linear>(query_dim, inner_dim, false);
    blocks["to_k"]          = std::make_shared<Linear>(context_dim, inner_dim, false);
    blocks["to_v"]          = std::make_shared<Linear>(context_dim, inner_dim, false);
    blocks["to_out.0"]      = std::make_shared<Linear>(inner_dim, query_dim, true);
}

// The weight names are built by plain concatenation, so the prefix must be empty or end in a dot.
// It is kept for the error messages of forward. The IP-Adapter layers are created here and not in
// the constructor because their input width is known only from the stored weights.
void CrossAttention::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    prefix_ = prefix;
    // The key and value projections read the context this layer is given:
    // stored weights of another input width cannot work with it.
    for (const char* name : {"to_k", "to_v"}) {
        const std::string weight = prefix + name + ".weight";
        const auto        entry  = tensor_storage_map.find(weight);
        // A weight missing from the catalogue is not an error here; the width given to the
        // constructor then stands.
        if (entry == tensor_storage_map.end()) {
            continue;
        }
        const int64_t width = stored_input_width(entry->second);
        // For example, a stored key projection reading 768 features is refused when the layer was
        // built for a 1024-wide context, and the message carries both numbers.
        ggml_block_require(width == context_dim, weight,
                           vx_format("input width %lld == context width %lld", (long long)width,
                                     (long long)context_dim)
                               .c_str());
    }

    if (!supports_ip) {
        return;
    }
    // The key projection alone decides whether the image branch exists. Each early return before
    // the end leaves ip_enabled false, and forward then never looks up the two extra layers.
    const auto k_ip = tensor_storage_map.find(prefix + "to_k_ip.weight");
    if (k_ip == tensor_storage_map.end()) {
        return;
    }
    const int64_t ip_width = stored_input_width(k_ip->second);
    const auto    v_ip     = tensor_storage_map.find(prefix + "to_v_ip.weight");
    // Both projections read the same image tokens, so their input widths must agree. If only the
    // key weight is stored, the value layer still takes its width from the key.
    if (v_ip != tensor_storage_map.end()) {
        const int64_t v_width = stored_input_width(v_ip->second);
        ggml_block_require(v_width == ip_width, prefix + "to_v_ip.weight",
                           vx_format("input width %lld == to_k_ip input width %lld", (long long)v_width,
                                     (long long)ip_width)
                               .c_str());
    }
    const int64_t inner_dim = n_head * d_head;
    blocks["to_k_ip"]       = std::make_shared<Linear>(ip_width, inner_dim, false);
    blocks["to_v_ip"]       = std::make_shared<Linear>(ip_width, inner_dim, false);
    ip_enabled              = true;
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    auto linear = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };

    // Widths and batches that come from the conditioning: refused before the
    // tensor library's shape assertions would end the process.
    auto check = [&](ggml_tensor* t, int64_t width, const char* what) {
        // The token count ne[1] is left free, since a context may be of any length. For x of [320,
        // 4096, 2] a 768-wide layer accepts a context of [768, 77, 2] but throws for [768, 77, 1],
        // because batches are not broadcast.
        if (t->ne[0] != width || t->ne[2] != x->ne[2] || t->ne[3] != 1) {
            throw std::runtime_error(vx_format("%s: %s of [%lld, %lld, %lld, %lld] does not fit %lld-wide keys for "
                                               "a batch of %lld",
                                               layer_name(prefix_).c_str(), what, (long long)t->ne[0],
                                               (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3],
                                               (long long)width, (long long)x->ne[2]));
        }
    };
    // Testing against the key layer covers the value layer too, as the constructor gives both the
    // same input width.
    check(context, linear("to_k")->in_features, "context");

    ggml_tensor* q   = linear("to_q")->forward(ctx, x);
    ggml_tensor* k   = linear("to_k")->forward(ctx, context);
    ggml_tensor* v   = linear("to_v")->forward(ctx, context);
    // No mask is passed, so a query token attends over the whole context, including any padding
    // tokens in it.
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, n_head, nullptr, false, ctx->flash_attn_enabled, 1.0f);

    ggml_tensor* tokens = ctx->ip_adapter_tokens;
    // With strength 0 the branch is left out of the graph instead of being computed and multiplied
    // away. The token check sits inside the condition, so tokens of an unsuitable shape are
    // refused only when they would be used.
    if (ip_enabled && tokens != nullptr && ctx->ip_adapter_strength != 0.0f) {
        check(tokens, linear("to_k_ip")->in_features, "IP-Adapter image tokens");
        ggml_tensor* k_ip = linear("to_k_ip")->forward(ctx, tokens);
        ggml_tensor* v_ip = linear("to_v_ip")->forward(ctx, tokens);
        ggml_tensor* ip = ggml_ext_attention_ext(ctx, q, k_ip, v_ip, n_head, nullptr, false, ctx->flash_attn_enabled,
                                                 1.0f);
        // Both results come from the same query and are inner_dim wide and Lq long, so they can be
        // added directly. The sum is formed before "to_out.0", which means the image part passes
        // through the same output projection as the text part.
        out = ggml_add(ctx->ggml_ctx, out, ggml_scale(ctx->ggml_ctx, ip, ctx->ip_adapter_strength));
    }
    return linear("to_out.0")->forward(ctx, out);
}

// ---- BasicTransformerBlock ---------------------------------------------------------------

BasicTransformerBlock::BasicTransformerBlock(int64_t dim, int64_t n_head, int64_t d_head, int64_t context_dim,
                                             bool use_ff_in)
    : n_head(n_head), d_head(d_head), use_ff_in(use_ff_in) {
    // "attn1" is self-attention, so its context width is the token width dim. Only "attn2" is
    // allowed to pick up IP-Adapter projections.
    blocks["attn1"] = std::make_shared<CrossAttention>(dim, dim, n_head, d_head, false);
    blocks["attn2"] = std::make_shared<CrossAttention>(dim, context_dim, n_head, d_head, true);
    // With dim 320 and a multiplier of 4, the GEGLU projection yields 2560 features, the gate
    // reduces them to 1280, and the final linear layer returns 320.
    blocks["ff"]    = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU, false, true);
    blocks["norm1"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["norm2"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
    if (use_ff_in) {
        blocks["norm_in"] = std::make_shared<LayerNorm>(dim, 1e-5f, true, true);
        blocks["ff_in"]   = std::make_shared<FeedForward>(dim, dim, 4, FeedForward::Activation::GEGLU, false, true);
    }
}

// Each step normalises a copy of the tokens and adds its result to the tokens as they were before
// that norm. The order of the steps matters, since each norm reads the sum left by the previous
// step.
ggml_tensor* BasicTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* g    = ctx->ggml_ctx;
    auto          norm = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<LayerNorm>(blocks[name])->forward(ctx, t);
    };
    auto attn = [&](const char* name) { return std::static_pointer_cast<CrossAttention>(blocks[name]); };
    auto ff   = [&](const char* name) { return std::static_pointer_cast<FeedForward>(blocks[name]); };

    if (use_ff_in) {
        x = ggml_add(g, ff("ff_in")->forward(ctx, norm("norm_in", x)), x);
    }
    ggml_tensor* n = norm("norm1", x);
    // The normalised tokens serve as both query and context, which turns the cross-attention layer
    // into self-attention.
    x              = ggml_add(g, attn("attn1")->forward(ctx, n, n), x);
    n              = norm("norm2", x);
    // The conditioning context is handed on as it came; only the query side is normalised here.
    x              = ggml_add(g, attn("attn2")->forward(ctx, n, context), x);
    n              = norm("norm3", x);
    return ggml_add(g, ff("ff")->forward(ctx, n), x);
}

// ---- SpatialTransformer ------------------------------------------------------------------

SpatialTransformer::SpatialTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                       int64_t context_dim, bool use_linear)
    : in_channels(in_channels),
      n_head(n_head),
      d_head(d_head),
      depth(depth),
      context_dim(context_dim),
      use_linear(use_linear) {
    const int64_t inner_dim = n_head * d_head;
    blocks["norm"]          = std::make_shared<GroupNorm32>(in_channels);
    for (int64_t i = 0; i < depth; i++) {
        blocks["transformer_blocks." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(inner_dim, n_head, d_head, context_dim, false);
    }
    // This choice is provisional: init_params calls set_projections again when the stored weights
    // have the other form.
    set_projections();
}

// Assigning to the same two keys replaces existing layers, so a second call switches the form.
// Both projections have to change together because forward uses one flag for the two of them.
void SpatialTransformer::set_projections() {
    const int64_t inner_dim = n_head * d_head;
    if (use_linear) {
        blocks["proj_in"]  = std::make_shared<Linear>(in_channels, inner_dim, true);
        blocks["proj_out"] = std::make_shared<Linear>(inner_dim, in_channels, true);
    } else {
        blocks["proj_in"]  = std::make_shared<Conv2d>(in_channels, inner_dim, std::pair{1, 1});
        blocks["proj_out"] = std::make_shared<Conv2d>(inner_dim, in_channels, std::pair{1, 1});
    }
}

void SpatialTransformer::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // The stored checkpoint decides the projection kind.
    const auto entry = tensor_storage_map.find(prefix + "proj_out.weight");
    // Without a stored "proj_out.weight" there is nothing to decide by, and the constructor's
    // choice remains.
    if (entry == tensor_storage_map.end()) {
        return;
    }
    const int32_t n_dims = entry->second.n_dims;
    // Layers are rebuilt only when the stored form contradicts the flag. A dimension count other
    // than 2 or 4 changes nothing.
    if ((n_dims == 2 && !use_linear) || (n_dims == 4 && use_linear)) {
        use_linear = n_dims == 2;
        set_projections();
    }
}

ggml_tensor* SpatialTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t width  = x->ne[0];
    const int64_t height = x->ne[1];
    const int64_t n      = x->ne[3];
    auto          unary  = [&](const char* name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };

    // [W, H, C, N] <-> tokens [C, W·H, N]: token t is pixel (t mod W, t div W).
    auto to_tokens = [&](ggml_tensor* t) {
        // The permutation gives [C, W, H, N], and the copy makes it contiguous, which the reshape
        // requires. A 64×64 image with 320 channels becomes [320, 4096, N], and token 65 is pixel
        // (1, 1).
        t = ggml_cont(g, ggml_permute(g, t, 1, 2, 0, 3));
        return ggml_reshape_3d(g, t, t->ne[0], width * height, n);
    };
    auto to_image = [&](ggml_tensor* t) {
        // The channel count is read from the tensor because it depends on the form: in_channels
        // after a linear "proj_out", but n_head·d_head when a convolution still has to follow.
        const int64_t channels = t->ne[0];
        return ggml_reshape_4d(g, ggml_cont(g, ggml_transpose(g, t)), width, height, channels, n);
    };

    ggml_tensor* h = std::static_pointer_cast<GroupNorm32>(blocks["norm"])->forward(ctx, x);
    // A linear layer works on the feature axis, so the image is flattened before it; a convolution
    // needs the image layout, so flattening comes after it. The way back below mirrors this order.
    if (use_linear) {
        h = unary("proj_in")->forward(ctx, to_tokens(h));
    } else {
        h = to_tokens(unary("proj_in")->forward(ctx, h));
    }
    for (int64_t i = 0; i < depth; i++) {
        auto block = std::static_pointer_cast<BasicTransformerBlock>(blocks["transformer_blocks." + std::to_string(i)]);
        h          = block->forward(ctx, h, context);
    }
    if (use_linear) {
        h = to_image(unary("proj_out")->forward(ctx, h));
    } else {
        h = unary("proj_out")->forward(ctx, to_image(h));
    }
    // The residual is the input from before the group norm, so "proj_out" must restore in_channels
    // for the shapes to match.
    return ggml_add(g, h, x);
}
