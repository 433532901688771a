// The SD3.x transformer: configuration detection, the joint blocks and the runner.

#include "model/diffusion/sd3/mmdit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/records/catalogue_counts.h"
#include "model/common/dit.h"

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Derives a network configuration from tensor names and shapes, refuses one it cannot build, and
// builds the graph of one evaluation. The runner checks the configuration before constructing the
// network, and checks the input shapes before each graph. In the graph, latent patches gain a crop
// of the positional table, timestep and pooled vector merge into one conditioning tensor, and the
// joint blocks let text and image tokens attend in one sequence before the final layer and
// unpatchify return to latent layout. Flags such as pre_only and self_attn decide which sub-blocks
// exist, so the forwards must branch on the same flags as the constructors.
bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The whole number whose square is n, or -1.
int64_t exact_sqrt(int64_t n) {
    // Zero and negative counts have no usable side, and this also keeps them away from the square
    // root.
    if (n <= 0) {
        return -1;
    }
    // The double root can be off for large n, so the two loops move r to the integer floor of the
    // root. 36864 gives 192; 36865 also stops at 192, whose square differs, and yields -1.
    int64_t r = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(n))));
    while (r * r > n) {
        r--;
    }
    while ((r + 1) * (r + 1) <= n) {
        r++;
    }
    return r * r == n ? r : -1;
}

// Configurations the network cannot be built for: refused with the reason.
const MMDiTConfig& checked(const MMDiTConfig& c) {
    // Throws on the first failed requirement. The message arguments are evaluated even when the
    // condition holds, so they must be valid for any configuration.
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("mmdit: unsupported model: " + what);
        }
    };
    require(c.patch_size >= 1, vx_format("patch size %d", c.patch_size));
    require(c.in_channels >= 1 && c.out_channels >= 1,
            vx_format("%lld input and %lld output channels", (long long)c.in_channels, (long long)c.out_channels));
    require(c.num_layers >= 1 && c.num_layers <= 1024, vx_format("%lld joint blocks", (long long)c.num_layers));
    // The number of joint blocks is also the number of attention heads, so a hidden size of 1536
    // with 24 blocks gives 64 per head. The range check above must come first, because num_layers
    // is the divisor here.
    require(c.hidden_size >= 1 && c.hidden_size % c.num_layers == 0,
            vx_format("hidden size %lld over %lld heads", (long long)c.hidden_size, (long long)c.num_layers));
    // Text and image tokens are joined into one attention sequence, which needs one common width.
    require(c.context_embedder_out_dim == c.hidden_size,
            vx_format("text projection to %lld for hidden size %lld", (long long)c.context_embedder_out_dim,
                      (long long)c.hidden_size));
    require(c.context_size >= 1, vx_format("text width %lld", (long long)c.context_size));
    // The value -1 stands for a network without a pooled input; zero is refused.
    require(c.adm_in_channels == -1 || c.adm_in_channels >= 1,
            vx_format("pooled width %lld", (long long)c.adm_in_channels));
    // cropped_pos_embed addresses the table as a square grid with this side, so a row count that
    // is not its square would make the crop read wrong rows.
    require(c.pos_embed_max_size >= 1 && c.num_patches == c.pos_embed_max_size * c.pos_embed_max_size,
            vx_format("positional table of %lld rows for a grid of %lld", (long long)c.num_patches,
                      (long long)c.pos_embed_max_size));
    // Returns the argument itself, so a temporary passed in lives only to the end of the calling
    // expression.
    return c;
}

// [k·h, N] -> k chunks [h, 1, N].
std::vector<ggml_tensor*> chunks_over_tokens(GGMLRunnerContext* ctx, ggml_tensor* m, int k) {
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx, m, k, 0, true);
    for (ggml_tensor*& part : parts) {
        // The inserted extent of 1 lets one vector per batch element broadcast over all tokens of
        // that element.
        part = ggml_reshape_3d(ctx->ggml_ctx, part, part->ne[0], 1, part->ne[1]);
    }
    return parts;
}

} // namespace

// ---- configuration -----------------------------------------------------------------------

MMDiTConfig MMDiTConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // Starts from the struct's defaults; a field with no matching tensor keeps its default unless
    // the steps after the loop derive it.
    MMDiTConfig c;
    int64_t max_x_attn  = -1;
    bool hidden_found   = false;
    bool context_found  = false;
    bool pos_found      = false;
    bool any            = false;
    bool has_qk_norm    = false;
    bool qk_norm_biases = false;

    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // For a nonzero w4_convrot_kind the stored first extent is taken as half the width, so 768
        // is read as 1536. Only the branches that need an input width use this value.
        const int64_t first = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        bool matched        = true;
        // ggml lists the fastest-varying extent first, so the convolution kernel reads [patch,
        // patch, in, hidden].
        if (contains(name, "x_embedder.proj.weight") && ts.n_dims == 4) {
            c.patch_size  = static_cast<int32_t>(ts.ne[0]);
            c.in_channels = ts.ne[2];
            c.hidden_size = ts.ne[3];
            hidden_found  = true;
        } else if (contains(name, "t_embedder.mlp.0.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[1];
            hidden_found  = true;
        } else if (contains(name, "y_embedder.mlp.0.weight") && ts.n_dims == 2) {
            c.adm_in_channels = first;
            c.hidden_size     = ts.ne[1];
            hidden_found      = true;
        } else if (contains(name, "context_embedder.weight") && ts.n_dims == 2) {
            c.context_size             = first;
            c.context_embedder_out_dim = ts.ne[1];
            context_found              = true;
        } else if (contains(name, "final_layer.linear.weight") && ts.n_dims == 2) {
            c.hidden_size = first;
            // The layer emits patch · patch · out values per token, so 64 outputs at patch size 2
            // mean 16 channels. The test guards the division.
            if (c.patch_size != 0) {
                c.out_channels = ts.ne[1] / (static_cast<int64_t>(c.patch_size) * c.patch_size);
            }
            hidden_found = true;
        } else if (contains(name, "pos_embed") && ts.n_dims == 3) {
            c.hidden_size     = ts.ne[0];
            c.num_patches     = ts.ne[1];
            const int64_t side = exact_sqrt(ts.ne[1]);
            // A row count that is not a square leaves the side as it was; the two fields then
            // cannot agree, and checked refuses the model.
            if (side > 0) {
                c.pos_embed_max_size = side;
            }
            hidden_found = true;
            pos_found    = true;
        } else {
            matched = false;
        }
        // This flag only decides whether the summary is logged at the end.
        any = any || matched;

        const size_t at = name.find("joint_blocks.");
        if (at == std::string::npos) {
            continue;
        }
        any                 = true;
        // The offset 13 is the length of "joint_blocks.", so parsing starts at the block number. A
        // negative result counts as block 0.
        const int64_t index = std::max<int64_t>(0, block_index_at(name, at + 13));
        // Indices start at 0, so block 23 raises the count to at least 24.
        c.num_layers        = std::max(c.num_layers, index + 1);
        const std::string tail = name.substr(at);
        if (contains(tail, "attn.ln")) {
            has_qk_norm    = true;
            // One bias among the query and key norms is enough to select LayerNorm, as RMS
            // normalisation carries only a weight.
            qk_norm_biases = qk_norm_biases || contains(name, ".bias");
        }
        if (contains(tail, "attn2")) {
            max_x_attn = std::max(max_x_attn, index);
        }
    }

    // Blocks with a second attention but no stored table imply a grid twice as wide. The rows grow
    // fourfold to remain the square of the side: 192 and 36864 become 384 and 147456.
    if (max_x_attn >= 0 && !pos_found) {
        c.pos_embed_max_size *= 2;
        c.num_patches *= 4;
    }
    if (!hidden_found || c.hidden_size <= 0) {
        // Uses 64 channels per head, with one head per block: 24 blocks give 1536. It must follow
        // the loop, when the block count is final, and precede the text width below, which falls
        // back to this value.
        c.hidden_size = 64 * c.num_layers;
    }
    if (!context_found || c.context_embedder_out_dim <= 0) {
        c.context_embedder_out_dim = c.hidden_size;
    }
    // Without a second attention the maximum is still -1 and the count becomes 0. A highest index
    // of 12 gives 13, and the network then builds the second attention in blocks 0 to 12.
    c.num_mmdit_x_layers = max_x_attn + 1;
    c.qk_norm            = has_qk_norm ? (qk_norm_biases ? "ln" : "rms") : "";
    if (any) {
        LOG_VERBOSE("mmdit: num_layers = %lld, num_mmdit_x_layers = %lld, hidden_size = %lld, patch_size = %d, "
                    "in_channels = %lld, out_channels = %lld, context_size = %lld, adm_in_channels = %lld, "
                    "qk_norm = %s",
                    (long long)c.num_layers, (long long)c.num_mmdit_x_layers, (long long)c.hidden_size, c.patch_size,
                    (long long)c.in_channels, (long long)c.out_channels, (long long)c.context_size,
                    (long long)c.adm_in_channels, c.qk_norm.empty() ? "none" : c.qk_norm.c_str());
    }
    return c;
}

// ---- VectorEmbedder ----------------------------------------------------------------------

VectorEmbedder::VectorEmbedder(int64_t input_dim, int64_t hidden_size) {
    // The names skip index 1 because the activation between the two layers has no parameters.
    blocks["mlp.0"] = std::make_shared<Linear>(input_dim, hidden_size, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden_size, hidden_size, true, true);
}

ggml_tensor* VectorEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto mlp_0 = std::static_pointer_cast<Linear>(blocks["mlp.0"]);
    auto mlp_2 = std::static_pointer_cast<Linear>(blocks["mlp.2"]);
    x          = mlp_0->forward(ctx, x);
    // Works in place because nothing else reads the first layer's output.
    x          = ggml_silu_inplace(ctx->ggml_ctx, x);
    return mlp_2->forward(ctx, x);
}

// ---- SelfAttention -----------------------------------------------------------------------

SelfAttention::SelfAttention(int64_t dim, int64_t num_heads, bool qkv_bias, const std::string& qk_norm,
                             bool pre_only)
    : num_heads(num_heads), pre_only(pre_only), qk_norm(qk_norm) {
    blocks["qkv"] = std::make_shared<Linear>(dim, dim * 3, qkv_bias);
    // A pre_only attention hands out its query, key and value but its result is dropped, so it has
    // no output projection.
    if (!pre_only) {
        blocks["proj"] = std::make_shared<Linear>(dim, dim);
    }
    // The norms act on one head's slice, not on the full width.
    const int64_t d = dim / num_heads;
    // Only "rms", "ln" and the empty string are valid: pre_attention looks up both norms for any
    // other text, and they would not exist.
    if (qk_norm == "rms") {
        blocks["ln_q"] = std::make_shared<RMSNorm>(d, 1e-6f);
        blocks["ln_k"] = std::make_shared<RMSNorm>(d, 1e-6f);
    } else if (qk_norm == "ln") {
        blocks["ln_q"] = std::make_shared<LayerNorm>(d, 1e-6f);
        blocks["ln_k"] = std::make_shared<LayerNorm>(d, 1e-6f);
    }
}

SelfAttention::QKV SelfAttention::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    auto qkv        = std::static_pointer_cast<Linear>(blocks["qkv"]);

    ggml_tensor* t  = qkv->forward(ctx, x); // [3h, L, N]
    const int64_t h = t->ne[0] / 3, L = t->ne[1], N = t->ne[2], d = h / num_heads;
    auto part       = [&](int64_t i) {
        // Views third i of each token, split into heads, without copying. With h = 1536 and 24
        // heads, d is 64, the key part starts at element 1536 and its head 2 at 1536 + 128. The
        // strides still span whole tokens, hence the ggml_cont on each part.
        return ggml_view_4d(g, t, d, num_heads, L, N, d * t->nb[0], t->nb[1], t->nb[2], i * h * t->nb[0]);
    }; // [d, heads, L, N]
    ggml_tensor* q = ggml_cont(g, part(0));
    ggml_tensor* k = ggml_cont(g, part(1));
    ggml_tensor* v = ggml_cont(g, part(2));
    if (!qk_norm.empty()) {
        q = std::static_pointer_cast<UnaryBlock>(blocks["ln_q"])->forward(ctx, q);
        k = std::static_pointer_cast<UnaryBlock>(blocks["ln_k"])->forward(ctx, k);
    }
    // Heads move behind the tokens and merge with the batch, so each head of each batch element
    // becomes a separate matrix.
    q = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3)), d, L, num_heads * N); // [d, L, heads·N]
    k = ggml_reshape_3d(g, ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3)), d, L, num_heads * N);
    // The value tensor keeps [d, heads, L, N], unlike q and k, so its token axis is 2 and not 1.
    // Callers that join sequences have to respect this.
    return {q, k, v};
}

ggml_tensor* SelfAttention::post_attention(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The projection is not registered for a pre_only attention.
    GGML_ASSERT(!pre_only);
    return std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x);
}

// ---- DismantledBlock ---------------------------------------------------------------------

DismantledBlock::DismantledBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                                 bool qkv_bias, bool pre_only, bool self_attn)
    : hidden_size(hidden_size), num_heads(num_heads), pre_only(pre_only), self_attn(self_attn) {
    blocks["norm1"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    blocks["attn"]  = std::make_shared<SelfAttention>(hidden_size, num_heads, qkv_bias, qk_norm, pre_only);
    if (self_attn) {
        // The second attention keeps its projection, because post_attention_x adds its output to
        // the image tokens.
        blocks["attn2"] = std::make_shared<SelfAttention>(hidden_size, num_heads, qkv_bias, qk_norm, false);
    }
    if (!pre_only) {
        blocks["norm2"]              = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
        const int64_t mlp_hidden_dim = static_cast<int64_t>(hidden_size * mlp_ratio);
        blocks["mlp"]                = std::make_shared<Mlp>(hidden_size, mlp_hidden_dim, hidden_size, true);
    }
    // Six vectors are shift, scale and gate for the attention and again for the MLP; a second
    // attention adds three more, and a pre_only block needs only shift and scale. The count must
    // match the k that the matching pre_attention passes to modulation, or the chunks would be cut
    // at the wrong places.
    const int64_t k              = self_attn ? 9 : (pre_only ? 2 : 6);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, k * hidden_size);
}

std::vector<ggml_tensor*> DismantledBlock::modulation(GGMLRunnerContext* ctx, ggml_tensor* c, int k) {
    auto ada       = std::static_pointer_cast<Linear>(blocks["adaLN_modulation.1"]);
    // The activation is not done in place, because the same conditioning tensor is read by the
    // other blocks and the final layer.
    ggml_tensor* m = ada->forward(ctx, ggml_silu(ctx->ggml_ctx, c)); // [k·h, N]
    return chunks_over_tokens(ctx, m, k);
}

SelfAttention::QKV DismantledBlock::pre_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                                  Intermediates* out) {
    auto norm1 = std::static_pointer_cast<LayerNorm>(blocks["norm1"]);
    auto attn  = std::static_pointer_cast<SelfAttention>(blocks["attn"]);

    ggml_tensor* n = norm1->forward(ctx, x);
    // Leaves *out unset: such a block has no second half, and JointBlock does not call
    // post_attention on it.
    if (pre_only) {
        const auto m = modulation(ctx, c, 2); // shift, scale
        return attn->pre_attention(ctx, ggml_ext_modulate(ctx, n, m[0], m[1]));
    }
    // The input is saved before normalisation, since the residual sums in post_attention start
    // from it. The order of the six chunks is baked into the trained weights.
    const auto m = modulation(ctx, c, 6); // shift_msa, scale_msa, gate_msa, shift_mlp, scale_mlp, gate_mlp
    *out         = Intermediates{x, m[2], m[3], m[4], m[5], nullptr};
    return attn->pre_attention(ctx, ggml_ext_modulate(ctx, n, m[0], m[1]));
}

SelfAttention::QKV DismantledBlock::pre_attention_x(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                                    SelfAttention::QKV* qkv2, Intermediates* out) {
    GGML_ASSERT(self_attn);
    auto norm1 = std::static_pointer_cast<LayerNorm>(blocks["norm1"]);
    auto attn  = std::static_pointer_cast<SelfAttention>(blocks["attn"]);
    auto attn2 = std::static_pointer_cast<SelfAttention>(blocks["attn2"]);

    // Both attentions share this normalised input, and each applies its own shift and scale to it.
    ggml_tensor* n = norm1->forward(ctx, x);
    // the six of an ordinary block, then shift_msa2, scale_msa2, gate_msa2
    const auto m = modulation(ctx, c, 9);
    *out         = Intermediates{x, m[2], m[3], m[4], m[5], m[8]};
    *qkv2        = attn2->pre_attention(ctx, ggml_ext_modulate(ctx, n, m[6], m[7]));
    return attn->pre_attention(ctx, ggml_ext_modulate(ctx, n, m[0], m[1]));
}

ggml_tensor* DismantledBlock::mlp_step(GGMLRunnerContext* ctx, ggml_tensor* x, const Intermediates& in) {
    ggml_context* g = ctx->ggml_ctx;
    auto norm2      = std::static_pointer_cast<LayerNorm>(blocks["norm2"]);
    auto mlp        = std::static_pointer_cast<Mlp>(blocks["mlp"]);
    ggml_tensor* h  = mlp->forward(ctx, ggml_ext_modulate(ctx, norm2->forward(ctx, x), in.shift_mlp, in.scale_mlp));
    // The gate scales the MLP's contribution per channel before the residual sum; it must stay the
    // second operand so that it broadcasts over the tokens.
    return ggml_add(g, x, ggml_mul(g, h, in.gate_mlp));
}

ggml_tensor* DismantledBlock::post_attention(GGMLRunnerContext* ctx, ggml_tensor* attn_out, const Intermediates& in) {
    // A pre_only block lacks the attention projection, the second norm and the MLP used from here
    // on.
    GGML_ASSERT(!pre_only);
    ggml_context* g = ctx->ggml_ctx;
    auto attn       = std::static_pointer_cast<SelfAttention>(blocks["attn"]);
    // Adds the gated attention result to the input saved by pre_attention, not to its normalised
    // form.
    ggml_tensor* x  = ggml_add(g, in.x, ggml_mul(g, attn->post_attention(ctx, attn_out), in.gate_msa));
    return mlp_step(ctx, x, in);
}

ggml_tensor* DismantledBlock::post_attention_x(GGMLRunnerContext* ctx, ggml_tensor* attn_out, ggml_tensor* attn2_out,
                                               const Intermediates& in) {
    GGML_ASSERT(!pre_only);
    ggml_context* g = ctx->ggml_ctx;
    auto attn       = std::static_pointer_cast<SelfAttention>(blocks["attn"]);
    auto attn2      = std::static_pointer_cast<SelfAttention>(blocks["attn2"]);
    ggml_tensor* x  = ggml_add(g, in.x, ggml_mul(g, attn->post_attention(ctx, attn_out), in.gate_msa));
    // The two attentions run side by side on the same input; their gated results are summed before
    // the single MLP step.
    x               = ggml_add(g, x, ggml_mul(g, attn2->post_attention(ctx, attn2_out), in.gate_msa2));
    return mlp_step(ctx, x, in);
}

// ---- JointBlock --------------------------------------------------------------------------

JointBlock::JointBlock(int64_t hidden_size, int64_t num_heads, float mlp_ratio, const std::string& qk_norm,
                       bool qkv_bias, bool pre_only, bool self_attn_x) {
    // Only the text half can be pre_only, and only the image half can have a second attention.
    blocks["context_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, pre_only, false);
    blocks["x_block"] =
        std::make_shared<DismantledBlock>(hidden_size, num_heads, mlp_ratio, qk_norm, qkv_bias, false, self_attn_x);
}

std::pair<ggml_tensor*, ggml_tensor*> JointBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* context,
                                                          ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g    = ctx->ggml_ctx;
    auto context_block = std::static_pointer_cast<DismantledBlock>(blocks["context_block"]);
    auto x_block       = std::static_pointer_cast<DismantledBlock>(blocks["x_block"]);
    const int64_t heads = x_block->num_heads;

    DismantledBlock::Intermediates ci, xi;
    const SelfAttention::QKV cq = context_block->pre_attention(ctx, context, c, &ci);
    // Stays zeroed and unread unless the image half has a second attention.
    SelfAttention::QKV xq2{};
    const SelfAttention::QKV xq = x_block->self_attn ? x_block->pre_attention_x(ctx, x, c, &xq2, &xi)
                                                     : x_block->pre_attention(ctx, x, c, &xi);

    // context tokens first, then image tokens
    ggml_tensor* q = ggml_concat(g, cq.q, xq.q, 1); // [d, L_ctx + L_x, heads·N]
    ggml_tensor* k = ggml_concat(g, cq.k, xq.k, 1);
    // Joined on axis 2, where the value layout keeps its tokens; the order of text and image must
    // equal that of q and k. With 154 text and 4096 image tokens the sequence is 4250 long.
    ggml_tensor* v = ggml_concat(g, cq.v, xq.v, 2); // [d, heads, L_ctx + L_x, N]
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    // [hidden, L_ctx + L_x, N]
    const int64_t l_ctx = context->ne[1], l_x = x->ne[1];
    // Cuts the result back by token rows, the text part first. With 154 text tokens the image view
    // starts at row 154, so the offset below depends on the order of joining above.
    ggml_tensor* a_ctx  = ggml_cont(g, ggml_view_3d(g, a, a->ne[0], l_ctx, a->ne[2], a->nb[1], a->nb[2], 0));
    ggml_tensor* a_x = ggml_cont(g, ggml_view_3d(g, a, a->ne[0], l_x, a->ne[2], a->nb[1], a->nb[2], l_ctx * a->nb[1]));

    // A null text result marks the end of the text stream, and the text part of the attention
    // output goes unused.
    ggml_tensor* context_out = context_block->pre_only ? nullptr : context_block->post_attention(ctx, a_ctx, ci);
    ggml_tensor* x_out       = nullptr;
    if (x_block->self_attn) {
        // The second attention takes image tokens alone, so its result needs no splitting.
        ggml_tensor* a2 =
            ggml_ext_attention_ext(ctx, xq2.q, xq2.k, xq2.v, heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
        x_out = x_block->post_attention_x(ctx, a_x, a2, xi);
    } else {
        x_out = x_block->post_attention(ctx, a_x, xi);
    }
    return {context_out, x_out};
}

// ---- FinalLayer --------------------------------------------------------------------------

FinalLayer::FinalLayer(int64_t hidden_size, int patch_size, int64_t out_channels) {
    blocks["norm_final"] = std::make_shared<LayerNorm>(hidden_size, 1e-6f, false, false);
    // Each token yields all output channels of one patch: 64 values for patch size 2 and 16
    // channels.
    blocks["linear"] =
        std::make_shared<Linear>(hidden_size, static_cast<int64_t>(patch_size) * patch_size * out_channels, true, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(hidden_size, 2 * hidden_size);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    auto norm_final = std::static_pointer_cast<LayerNorm>(blocks["norm_final"]);
    auto linear     = std::static_pointer_cast<Linear>(blocks["linear"]);
    auto ada        = std::static_pointer_cast<Linear>(blocks["adaLN_modulation.1"]);

    // Two chunks are enough here, as the final layer has no residual sum that would need a gate.
    const auto m = chunks_over_tokens(ctx, ada->forward(ctx, ggml_silu(ctx->ggml_ctx, c)), 2); // shift, scale
    x            = ggml_ext_modulate(ctx, norm_final->forward(ctx, x), m[0], m[1]);
    return linear->forward(ctx, x);
}

// ---- MMDiT -------------------------------------------------------------------------------

MMDiT::MMDiT(const MMDiTConfig& c) : config(c) {
    blocks["x_embedder"] = std::make_shared<PatchEmbed>(0, c.patch_size, c.in_channels, c.hidden_size, true, true,
                                                        true, false);
    blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(c.hidden_size, 256, c.hidden_size);
    // The embedder exists only if the network takes a pooled vector, and forward tests the same
    // value before looking it up.
    if (c.adm_in_channels != -1) {
        blocks["y_embedder"] = std::make_shared<VectorEmbedder>(c.adm_in_channels, c.hidden_size);
    }
    blocks["context_embedder"] = std::make_shared<Linear>(c.context_size, c.context_embedder_out_dim, true, true);
    for (int64_t i = 0; i < c.num_layers; i++) {
        // num_layers is passed as the head count too. With 24 blocks, block 23 is the one whose
        // text half is pre_only, because nothing after it reads the text.
        blocks["joint_blocks." + std::to_string(i)] =
            std::make_shared<JointBlock>(c.hidden_size, c.num_layers, c.mlp_ratio, c.qk_norm, true,
                                         i == c.num_layers - 1, i < c.num_mmdit_x_layers);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.hidden_size, c.patch_size, c.out_channels);
}

void MMDiT::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Type and shape come from the configuration alone; the storage map is not consulted.
    params["pos_embed"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.num_patches, 1);
}

std::string MMDiT::latent_error(int64_t w, int64_t h) const {
    const int64_t p  = config.patch_size;
    const int64_t hp = (h + 1) / p, wp = (w + 1) / p; // the positional grid's rows and columns
    const int64_t size = config.pos_embed_max_size;
    // The crop counts patches as (h + 1) / p, the output as h / p rounded up, and the token sums
    // need both equal. For p = 2 they agree on any size. For p = 4, h = 64 gives 16 both ways, but
    // h = 66 gives 16 against 17 and is refused.
    if (w < 1 || h < 1 || hp != (h + p - 1) / p || wp != (w + p - 1) / p) {
        return vx_format("a latent of %lldx%lld cells has no positional embedding for patch size %lld", (long long)w,
                         (long long)h, (long long)p);
    }
    // The crop cannot reach past the stored grid: a side of 192 with patch size 2 allows at most
    // 384 cells.
    if (hp > size || wp > size) {
        return vx_format("a latent of %lldx%lld cells makes %lldx%lld patches, more than the %lldx%lld positional "
                         "grid holds (at most %lld cells a side)",
                         (long long)w, (long long)h, (long long)wp, (long long)hp, (long long)size, (long long)size,
                         (long long)(size * p));
    }
    return "";
}

ggml_tensor* MMDiT::cropped_pos_embed(ggml_context* ctx, int64_t h, int64_t w) {
    const int64_t p  = config.patch_size;
    // From here on h and w count patches, not latent cells.
    h                = (h + 1) / p;
    w                = (w + 1) / p;
    // Failing here aborts the process, so the runner asks latent_error first and reports such a
    // size as an ordinary error.
    GGML_ASSERT(h <= config.pos_embed_max_size && h > 0);
    GGML_ASSERT(w <= config.pos_embed_max_size && w > 0);
    const int64_t size = config.pos_embed_max_size;
    // Centres the window in the grid, rounding down on an odd remainder. A side of 192 with h = 64
    // and w = 96 gives top 64 and left 48.
    const int64_t top = (size - h) / 2, left = (size - w) / 2;

    ggml_tensor* table = params["pos_embed"]; // [hidden, size·size, 1], row-major grid
    // The third stride spans a full grid row, so the view takes w neighbouring entries from each
    // of h rows. In the example above it starts at entry 64 · 192 + 48 = 12336.
    ggml_tensor* block = ggml_view_3d(ctx, table, table->ne[0], w, h, table->nb[1], table->nb[1] * size,
                                      (top * size + left) * table->nb[1]); // [hidden, w, h]
    // The view has gaps between its rows, so it must be copied before the grid can be flattened
    // row by row.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, block), table->ne[0], w * h, 1); // [hidden, h·w, 1]
}

ggml_tensor* MMDiT::forward_core_with_concat(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c,
                                             ggml_tensor* context, const std::vector<int>& skip_layers) {
    for (int64_t i = 0; i < config.num_layers; i++) {
        // A skipped block passes text and image tokens on unchanged to the next one.
        if (std::find(skip_layers.begin(), skip_layers.end(), i) != skip_layers.end()) {
            continue;
        }
        auto block        = std::static_pointer_cast<JointBlock>(blocks["joint_blocks." + std::to_string(i)]);
        const auto result = block->forward(ctx, context, x, c);
        context           = result.first;
        x                 = result.second;
        const std::string group = "mmdit.joint_blocks." + std::to_string(i);
        // The last block returns no text tokens, so only its image tokens can be marked. No block
        // follows it that would read the null.
        if (context != nullptr) {
            mark_graph_cut(context, group, "context");
        }
        mark_graph_cut(x, group, "x");
    }
    auto final_layer = std::static_pointer_cast<FinalLayer>(blocks["final_layer"]);
    return final_layer->forward(ctx, x, c); // [p·p·out, L_x, N]
}

ggml_tensor* MMDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t, ggml_tensor* y,
                            ggml_tensor* context, const std::vector<int>& skip_layers) {
    ggml_context* g = ctx->ggml_ctx;
    auto x_embedder = std::static_pointer_cast<PatchEmbed>(blocks["x_embedder"]);
    auto t_embedder = std::static_pointer_cast<TimestepEmbedder>(blocks["t_embedder"]);
    const int64_t W = x->ne[0], H = x->ne[1], p = config.patch_size;

    // The crop has a batch extent of 1 and broadcasts over N. Its arguments are height first, the
    // reverse of the tensor's axis order.
    ggml_tensor* tokens = ggml_add(g, x_embedder->forward(ctx, x), cropped_pos_embed(g, H, W)); // [hidden, L_x, N]
    ggml_tensor* c      = t_embedder->forward(ctx, t);                                          // [hidden, N]
    // A pooled vector is ignored by a network without the embedder; without a vector the timestep
    // alone forms the conditioning.
    if (y != nullptr && config.adm_in_channels != -1) {
        auto y_embedder = std::static_pointer_cast<VectorEmbedder>(blocks["y_embedder"]);
        c               = ggml_add(g, c, y_embedder->forward(ctx, y));
    }
    if (context != nullptr) {
        context = std::static_pointer_cast<Linear>(blocks["context_embedder"])->forward(ctx, context);
        mark_graph_cut(context, "mmdit.prelude", "context"); // [hidden, L_ctx, N]
    }
    mark_graph_cut(tokens, "mmdit.prelude", "x");
    mark_graph_cut(c, "mmdit.prelude", "c");

    ggml_tensor* out = forward_core_with_concat(ctx, tokens, c, context, skip_layers);
    // Partial patches count as whole ones: H = 65 with p = 2 gives 33 rows, or 66 cells once
    // unpatchified.
    const int64_t hp = (H + p - 1) / p, wp = (W + p - 1) / p;
    out = DiT::unpatchify(ctx, out, hp, wp, (int)p, (int)p, false); // [wp·p, hp·p, out, N]
    if (out->ne[0] != W || out->ne[1] != H) {
        // Keeps the top-left W x H cells, dropping the surplus at the right and bottom so the
        // result matches the input's size. The copy makes the cropped view contiguous.
        out = ggml_cont(g, ggml_view_4d(g, out, W, H, out->ne[2], out->ne[3], out->nb[1], out->nb[2], out->nb[3], 0));
    }
    return out; // [W, H, out, N]
}

// ---- MMDiTRunner -------------------------------------------------------------------------

MMDiTRunner::MMDiTRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(MMDiTConfig::detect_from_weights(tensor_storage_map, prefix))),
      mmdit(config) {
    // The network is built from config, so the class has to declare config before mmdit: members
    // are initialised in declaration order. An unsupported model throws before this point.
    mmdit.init(params_ctx, tensor_storage_map, prefix);
}

MMDiTRunner::~MMDiTRunner() = default;

void MMDiTRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    mmdit.get_param_tensors(tensors, prefix);
}

std::string MMDiTRunner::latent_error(const vx::TensorShape& shape) const {
    // The size tests come first so that shape[2] exists when it is read. A three-extent latent is
    // accepted as a batch of one.
    if (shape.size() < 3 || shape.size() > 4 || shape[2] != config.in_channels) {
        return vx_format("expects a latent [W, H, %lld, N], got %s", (long long)config.in_channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return mmdit.latent_error(shape[0], shape[1]);
}

std::string MMDiTRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& y) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    const int64_t n = x.dim() == 4 ? x.shape()[3] : 1;
    // Each batch element brings its own timestep; a single value is not spread over a larger
    // batch.
    if (timesteps.numel() != n) {
        return vx_format("expects %lld timesteps for a batch of %lld, got %lld", (long long)n, (long long)n,
                         (long long)timesteps.numel());
    }
    if (context.empty()) {
        return "a text context is required (the joint blocks attend over the text tokens)";
    }
    const vx::TensorShape& cs = context.shape();
    const int64_t batch       = cs.size() >= 3 ? cs[2] : 1;
    // A two-extent context counts as a batch of one, so it fits only a single latent. The extent
    // tests precede cs[0] and cs[1] for the same reason as above.
    if (cs.size() < 2 || cs.size() > 3 || cs[0] != config.context_size || cs[1] < 1 || batch != n) {
        return vx_format("expects a text context [%lld, L, %lld], got %s", (long long)config.context_size,
                         (long long)n, vx::tensor_shape_to_string(cs).c_str());
    }
    // An empty pooled vector is accepted, and one for a network without that input goes unchecked
    // because forward ignores it. Comparing the element count accepts both [width] for one latent
    // and [width, N] for several.
    if (!y.empty() && config.adm_in_channels != -1 &&
        (y.shape()[0] != config.adm_in_channels || y.numel() != config.adm_in_channels * n)) {
        return vx_format("expects a pooled vector [%lld, %lld], got %s", (long long)config.adm_in_channels,
                         (long long)n, vx::tensor_shape_to_string(y.shape()).c_str());
    }
    return "";
}

vx::Tensor<float> MMDiTRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const SkipLayerExtra& extra = required_extra<SkipLayerExtra>(params);
    const std::vector<int>& skip_layers = or_empty(extra.skip_layers);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.y), skip_layers);
}

vx::Tensor<float> MMDiTRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context, const vx::Tensor<float>& y,
                                       std::vector<int> skip_layers) {
    // Validation runs before any graph is built, as the assertions inside the network would abort.
    // A refusal is logged and returned as an empty tensor, which callers have to test for.
    const std::string error = input_error(x, timesteps, context, y);
    if (!error.empty()) {
        LOG_ERROR("mmdit: %s", error.c_str());
        return {};
    }
    // The lambda captures the inputs by reference, so it is valid only while this call is running.
    return run_graph([&] { return build_graph(x, timesteps, context, y, skip_layers); }, n_threads, x);
}

ggml_cgraph* MMDiTRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const vx::Tensor<float>& y,
                                      const std::vector<int>& skip_layers) {
    ggml_cgraph* gf           = new_graph_custom(10240);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    ggml_tensor* y_in         = make_optional_input(y);

    GGMLRunnerContext ctx = get_context(gf);
    // Expanding from the output collects just the nodes it depends on. The text part of the last
    // block's attention result, for instance, is created but never reached from here.
    ggml_build_forward_expand(gf, mmdit.forward(&ctx, x_in, timesteps_in, y_in, context_in, skip_layers));
    return gf;
}
