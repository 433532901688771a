// The Iris-3B network blocks.

#include "model/diffusion/iris/iris_blocks.h"

#include <memory>

#include "model/diffusion/pid/pid.h"

namespace Iris {

namespace {

// Builds the layers of the network in three groups: text blocks that reduce multi-layer text
// features to one token per slot, trunk blocks in which text and image patches attend to each
// other, and pixel blocks that refine the pixels inside each patch. Constructors register
// sub-blocks under the names of the stored weights, and the forward methods look them up by the
// same strings, so both sides must change together. Text slots come before image slots wherever
// the two are joined, which the rotary table also assumes. All RMS norms created here share one
// epsilon.
constexpr float kNormEps = 1e-6f;

} // namespace

// ---- text blocks ------------------------------------------------------------------------------

TextBlock::TextBlock(int64_t dim, int64_t heads, int64_t mlp_hidden, bool gated) : gated(gated) {
    blocks["norm1"] = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["norm2"] = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["attn"]  = std::make_shared<SelfAttention>(dim, heads, gated, 1.0f);
    // The gated form uses a gated attention and a FeedForward; the plain form has two Linear
    // layers. Index 1 is missing from the plain names because the SiLU between them has no
    // weights. forward branches on the same flag.
    if (gated) {
        blocks["mlp"] = std::make_shared<Pid::FeedForward>(dim, mlp_hidden);
    } else {
        blocks["mlp.0"] = std::make_shared<Linear>(dim, mlp_hidden, true);
        blocks["mlp.2"] = std::make_shared<Linear>(mlp_hidden, dim, true);
    }
}

ggml_tensor* TextBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* mask) {
    ggml_context* g    = ctx->ggml_ctx;
    auto          attn = std::static_pointer_cast<SelfAttention>(blocks.at("attn"));
    // Normalises before the attention and adds the result to the unnormalised input. The nullptr
    // is the rotary table: text blocks get no positions here.
    x                  = ggml_add(g, x, attn->forward(ctx, unary(*this, ctx, "norm1", x), nullptr, mask));
    ggml_tensor* h     = unary(*this, ctx, "norm2", x);
    if (gated) {
        h = std::static_pointer_cast<Pid::FeedForward>(blocks.at("mlp"))->forward(ctx, h);
    } else {
        h = unary(*this, ctx, "mlp.2", ggml_silu(g, unary(*this, ctx, "mlp.0", h)));
    }
    return ggml_add(g, x, h); // [dim, len, N]
}

TextEmbedder::TextEmbedder(int64_t text_dim, int64_t text_layers, int64_t text_heads, int64_t text_mlp_hidden,
                           int64_t hidden_size, int64_t heads, int64_t mlp_hidden)
    : text_dim(text_dim), text_layers(text_layers) {
    // The layer blocks work at the text encoder's width and the refiner blocks at the trunk's,
    // with refiner.proj changing the width between them.
    for (const char* name : {"layer_blocks.0", "layer_blocks.1"}) {
        blocks[name] = std::make_shared<TextBlock>(text_dim, text_heads, text_mlp_hidden, false);
    }
    for (const char* name : {"refiner.blocks.0", "refiner.blocks.1"}) {
        blocks[name] = std::make_shared<TextBlock>(hidden_size, heads, mlp_hidden, true);
    }
    blocks["layer_pool"]   = std::make_shared<Linear>(text_layers, 1, true);
    blocks["refiner.proj"] = std::make_shared<Linear>(text_dim, hidden_size, true);
    blocks["refiner.norm"] = std::make_shared<RMSNorm>(hidden_size, kNormEps);
}

ggml_tensor* TextEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* text, ggml_tensor* mask) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t nt = text->ne[1], N = text->ne[2];
    auto block       = [&](const char* name) { return std::static_pointer_cast<TextBlock>(blocks.at(name)); };
    // Moves the tokens into the batch axis and makes the text layers the sequence: with text_dim 4
    // and 3 layers, a token of 12 values becomes 3 rows of 4. The two layer blocks thus attend
    // across the layers of one token and never across tokens, which is why they need no padding
    // mask.
    ggml_tensor* x   = ggml_reshape_3d(g, text, text_dim, text_layers, nt * N); // [td, layers, nt·N]
    x                = block("layer_blocks.0")->forward(ctx, x, nullptr);
    x                = block("layer_blocks.1")->forward(ctx, x, nullptr);
    // A Linear acts on the first axis, so the layer axis is brought there, and the permuted view
    // is copied into contiguous memory.
    x                = ggml_cont(g, ggml_permute(g, x, 1, 0, 2, 3)); // [layers, td, nt·N]
    // A learned weighted sum over the layers, plus a bias, leaves one value per channel.
    x                = unary(*this, ctx, "layer_pool", x);           // [1, td, nt·N]
    // Drops the pooled axis and separates slots from batch again, so from here on the sequence is
    // the prompt.
    x                = ggml_reshape_3d(g, x, text_dim, nt, N);       // [td, nt, N]
    x                = unary(*this, ctx, "refiner.proj", x);         // [hidden, nt, N]
    // Slots now attend to each other, so the refiner blocks take the mask that hides padded keys.
    x                = block("refiner.blocks.0")->forward(ctx, x, mask);
    x                = block("refiner.blocks.1")->forward(ctx, x, mask);
    return unary(*this, ctx, "refiner.norm", x);
}

// ---- trunk block ------------------------------------------------------------------------------

TrunkBlock::TrunkBlock(int64_t hidden_size, int64_t head_dim, int64_t heads, int64_t kv_heads, int64_t mlp_hidden,
                       bool two_stream)
    : hidden_size(hidden_size), head_dim(head_dim), heads(heads), kv_heads(kv_heads), two_stream(two_stream) {
    // There may be fewer key and value heads than query heads. With head_dim 8, 4 heads and 2
    // kv_heads, queries are 32 wide and keys and values 16. hidden_size must equal heads *
    // head_dim, or the reshape of the queries in project fails.
    const int64_t kv_width = kv_heads * head_dim;
    // Registers one stream's full set of weights. The suffix and the attention prefix produce
    // names such as attn.q_proj_x and norm_x1 for two streams, or q_proj and norm1 for one.
    auto add_stream = [&](const std::string& s, const std::string& attn) {
        blocks[attn + "q_proj" + s]    = std::make_shared<Linear>(hidden_size, hidden_size, false);
        blocks[attn + "k_proj" + s]    = std::make_shared<Linear>(hidden_size, kv_width, false);
        blocks[attn + "v_proj" + s]    = std::make_shared<Linear>(hidden_size, kv_width, false);
        blocks[attn + "q_norm" + s]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
        blocks[attn + "k_norm" + s]    = std::make_shared<RMSNorm>(head_dim, kNormEps);
        // The output projection breaks the naming pattern: attn.proj_x with a suffix, attn_proj
        // without. finish makes the same choice.
        blocks[s.empty() ? "attn_proj" : "attn.proj" + s] = std::make_shared<Linear>(hidden_size, hidden_size, true);
        blocks["attn_gate" + s]      = std::make_shared<Linear>(hidden_size, hidden_size, false);
        blocks["norm" + s + "1"]     = std::make_shared<RMSNorm>(hidden_size, kNormEps);
        blocks["norm" + s + "2"]     = std::make_shared<RMSNorm>(hidden_size, kNormEps);
        blocks["attn_post_norm" + s] = std::make_shared<RMSNorm>(hidden_size, kNormEps);
        blocks["mlp_post_norm" + s]  = std::make_shared<RMSNorm>(hidden_size, kNormEps);
        blocks["mlp" + s]            = std::make_shared<Pid::FeedForward>(hidden_size, mlp_hidden);
    };
    if (two_stream) {
        // _x is the image stream and _y the text stream, as forward uses them.
        add_stream("_x", "attn.");
        add_stream("_y", "attn.");
    } else {
        add_stream("", "");
    }
}

void TrunkBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Six vectors of hidden_size per stream: three for the attention step and three for the
    // feed-forward step. They are bare parameters, so they are created here and not by a
    // sub-block.
    for (const char* name : two_stream ? std::vector<const char*>{"adaln_img.bias", "adaln_txt.bias"}
                                       : std::vector<const char*>{"adaln.bias"}) {
        params[name] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * hidden_size);
    }
}

ggml_tensor* TrunkBlock::norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return unary(*this, ctx, name, x);
}

ggml_tensor* TrunkBlock::linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return unary(*this, ctx, name, x);
}

TrunkBlock::QKV TrunkBlock::project(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& suffix) {
    ggml_context*     g    = ctx->ggml_ctx;
    // Derives the attention prefix from the suffix by the constructor's rule; a name that was
    // never registered would not be found.
    const std::string attn = suffix.empty() ? "" : "attn.";
    const int64_t     len = x->ne[1], N = x->ne[2];
    QKV r;
    r.q = ggml_reshape_4d(g, linear(ctx, attn + "q_proj" + suffix, x), head_dim, heads, len, N);
    r.k = ggml_reshape_4d(g, linear(ctx, attn + "k_proj" + suffix, x), head_dim, kv_heads, len, N);
    r.v = ggml_reshape_4d(g, linear(ctx, attn + "v_proj" + suffix, x), head_dim, kv_heads, len, N);
    // Runs after the split into heads, because q_norm and k_norm are head_dim wide and normalise
    // each head separately. Values are left as they are.
    r.q = norm(ctx, attn + "q_norm" + suffix, r.q);
    r.k = norm(ctx, attn + "k_norm" + suffix, r.k);
    return r;
}

ggml_tensor* TrunkBlock::attend(GGMLRunnerContext* ctx, const QKV& qkv, ggml_tensor* table) {
    // Only queries and keys are rotated, since positions should affect the attention scores and
    // not the values. Row i of the table belongs to slot i, so the slots must already be in the
    // table's order.
    ggml_tensor* q = ggml_ext_rope_apply(ctx, qkv.q, table, true); // [hd, len, heads·N]
    ggml_tensor* k = ggml_ext_rope_apply(ctx, qkv.k, table, true); // [hd, len, kv_heads·N]
    // No mask is passed, so every text and image slot can attend to every other.
    return ggml_ext_attention_ext(ctx, q, k, qkv.v, heads, nullptr, true, ctx->flash_attn_enabled);
    // [hidden, len, N]
}

ggml_tensor* TrunkBlock::finish(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* xn, ggml_tensor* o,
                                const std::vector<ggml_tensor*>& chunks, const std::string& suffix) {
    ggml_context* g = ctx->ggml_ctx;
    // The gate is computed from xn, the normalised and modulated input of the attention, not from
    // its output; the sigmoid scales each channel by a factor between 0 and 1.
    ggml_tensor*  a = ggml_mul(g, o, ggml_sigmoid(g, linear(ctx, "attn_gate" + suffix, xn)));
    a               = linear(ctx, suffix.empty() ? "attn_proj" : "attn.proj" + suffix, a);
    a               = norm(ctx, "attn_post_norm" + suffix, a);
    // Chunks 0 and 1 were spent before the attention; chunk 2 scales its residual, 3 and 4
    // modulate the feed-forward input, and 5 scales that residual. Each is one slot long and
    // broadcasts over all slots.
    x               = ggml_add(g, x, ggml_mul(g, a, chunks[2]));
    // Reads x after the attention residual was added, so this step depends on the one above.
    ggml_tensor* h  = ggml_ext_modulate(ctx, norm(ctx, "norm" + suffix + "2", x), chunks[3], chunks[4]);
    h = std::static_pointer_cast<Pid::FeedForward>(blocks.at("mlp" + suffix))->forward(ctx, h);
    h = norm(ctx, "mlp_post_norm" + suffix, h);
    return ggml_add(g, x, ggml_mul(g, h, chunks[5])); // [hidden, len, N]
}

std::pair<ggml_tensor*, ggml_tensor*> TrunkBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* image,
                                                          ggml_tensor* text, ggml_tensor* image_mod,
                                                          ggml_tensor* text_mod, ggml_tensor* table) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t nt = text->ne[1], L = image->ne[1];
    auto chunks_of   = [&](ggml_tensor* mod, const char* bias) {
        // The modulation is passed in and each block adds its own learned offset. mod has to be
        // the first operand, as the one-dimensional bias is broadcast over the batch.
        return ggml_ext_chunk(ctx, ggml_add(g, mod, params.at(bias)), 6, 0, true); // 6 x [hidden, 1, N]
    };
    if (two_stream) {
        const std::vector<ggml_tensor*> ci = chunks_of(image_mod, "adaln_img.bias");
        const std::vector<ggml_tensor*> ct = chunks_of(text_mod, "adaln_txt.bias");
        ggml_tensor* xi = ggml_ext_modulate(ctx, norm(ctx, "norm_x1", image), ci[0], ci[1]);
        ggml_tensor* xt = ggml_ext_modulate(ctx, norm(ctx, "norm_y1", text), ct[0], ct[1]);
        const QKV    pi = project(ctx, xi, "_x");
        const QKV    pt = project(ctx, xt, "_y");
        QKV joint;
        // Axis 2 holds the slots at this point. Each stream has its own projections, but the
        // joined tensors go through one attention, which is how text and image exchange
        // information.
        joint.q = ggml_concat(g, pt.q, pi.q, 2); // [hd, heads, nt + L, N]
        joint.k = ggml_concat(g, pt.k, pi.k, 2); // [hd, kv_heads, nt + L, N]
        joint.v = ggml_concat(g, pt.v, pi.v, 2);
        ggml_tensor* o = attend(ctx, joint, table); // [hidden, nt + L, N]
        // Undoes the join, with exclusive ends: for nt = 3 and L = 4, text takes slots 0 to 2 and
        // image slots 3 to 6.
        ggml_tensor* oi = ggml_ext_slice(ctx, o, 1, nt, nt + L, true);
        ggml_tensor* ot = ggml_ext_slice(ctx, o, 1, 0, nt, true);
        // Returns image first and text second, the reverse of the slot order. Each stream finishes
        // with its own chunks and weights.
        return {finish(ctx, image, xi, oi, ci, "_x"), finish(ctx, text, xt, ot, ct, "_y")};
    }
    // With a single stream, text and image share one set of weights and the image modulation;
    // text_mod is not read here.
    const std::vector<ggml_tensor*> c = chunks_of(image_mod, "adaln.bias");
    ggml_tensor* h  = ggml_concat(g, text, image, 1); // [hidden, nt + L, N]
    ggml_tensor* xh = ggml_ext_modulate(ctx, norm(ctx, "norm1", h), c[0], c[1]);
    ggml_tensor* o  = attend(ctx, project(ctx, xh, ""), table);
    ggml_tensor* r  = finish(ctx, h, xh, o, c, "");
    // Splits the result again, so both kinds of block take and return the same pair and can be
    // chained.
    return {ggml_ext_slice(ctx, r, 1, nt, nt + L, true), ggml_ext_slice(ctx, r, 1, 0, nt, true)};
}

// ---- pixel block ------------------------------------------------------------------------------

PixelBlock::PixelBlock(int64_t hidden_size, int64_t patch_size, int64_t pixel_dim, int64_t pixel_hidden,
                       int64_t pixel_heads)
    : pixel_dim(pixel_dim), pixels(patch_size * patch_size) {
    // P is the number of values in one patch: a patch size of 4 with a pixel_dim of 8 gives 16 * 8
    // = 128. adaln then yields 512 values, four vectors of 8 for each of the 16 pixels.
    const int64_t P   = pixels * pixel_dim;
    blocks["norm1"]   = std::make_shared<RMSNorm>(pixel_dim, kNormEps);
    blocks["norm2"]   = std::make_shared<RMSNorm>(pixel_dim, kNormEps);
    blocks["compress"] = std::make_shared<Linear>(P, pixel_hidden, true);
    blocks["expand"]  = std::make_shared<Linear>(pixel_hidden, P, true);
    blocks["adaln"]   = std::make_shared<Linear>(hidden_size, 4 * P, true);
    blocks["attn"]    = std::make_shared<SelfAttention>(pixel_hidden, pixel_heads, true, 1.0f);
    blocks["mlp.fc1"] = std::make_shared<Linear>(pixel_dim, 4 * pixel_dim, true);
    blocks["mlp.fc2"] = std::make_shared<Linear>(4 * pixel_dim, pixel_dim, true);
}

ggml_tensor* PixelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* t, ggml_tensor* c, ggml_tensor* table) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = c->ne[1], N = c->ne[2], P = pixels * pixel_dim;
    ggml_tensor* m = unary(*this, ctx, "adaln", c);                       // [4·P, L, N]
    // Gives every pixel its own row of modulation values. The split below must come after this
    // reshape; cutting the flat 4·P axis into quarters would group the values by pixel instead.
    m              = ggml_reshape_3d(g, m, 4 * pixel_dim, pixels, L * N); // [4·d, p², L·N]
    const std::vector<ggml_tensor*> mod = ggml_ext_chunk(ctx, m, 4, 0, true); // 4 x [d, p², L·N]

    // Flattens each patch into one token and compresses it, so the attention runs over L patches
    // and not over L·p² pixels. norm1 is pixel_dim wide and has to be applied before the
    // flattening.
    ggml_tensor* h = ggml_reshape_3d(g, unary(*this, ctx, "norm1", t), P, L, N); // [P, L, N]
    h              = unary(*this, ctx, "compress", h);                          // [pixel_hidden, L, N]
    h = std::static_pointer_cast<SelfAttention>(blocks.at("attn"))->forward(ctx, h, table, nullptr);
    ggml_tensor* e = unary(*this, ctx, "expand", h);                    // [P, L, N]
    // Back to one row per pixel, matching t, whose patches must be in the same order as those in
    // c.
    e              = ggml_reshape_3d(g, e, pixel_dim, pixels, L * N);   // [d, p², L·N]
    // The modulation acts on the output of the step, not on its input as in the trunk blocks, and
    // chunk 1 is passed ahead of chunk 0. Swapping the two would exchange the roles of the stored
    // weights.
    t              = ggml_add(g, t, ggml_ext_modulate(ctx, e, mod[1], mod[0]));

    // This part works on each pixel alone, mixing its channels; pixels and patches are mixed by
    // the attention step above, whose result norm2 reads.
    ggml_tensor* f = unary(*this, ctx, "mlp.fc1", unary(*this, ctx, "norm2", t)); // [4·d, p², L·N]
    f              = unary(*this, ctx, "mlp.fc2", ggml_gelu_erf(g, f));            // [d, p², L·N]
    // Chunks 3 and 2 follow the same reversed order as the pair used for the attention step.
    return ggml_add(g, t, ggml_ext_modulate(ctx, f, mod[3], mod[2]));
}

} // namespace Iris
