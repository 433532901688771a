// The transformer blocks of PiD.

#include "model/diffusion/pid/pid_blocks.h"

#include <memory>
#include <string>
#include <vector>

#include "model/common/block_dit_embedders.h"

namespace Pid {

namespace {

constexpr float kBlockNormEps = 1e-6f;
// Keys and values are scaled by this inside half-precision attention.
constexpr float kPixelKvScale = 1.0f / 128.0f;

// Six modulation chunks of "name"(c), c [D, N] -> 6 x [D, 1, N].
std::vector<ggml_tensor*> modulation(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name,
                                     ggml_tensor* c) {
    ggml_tensor* m = unary(block, ctx, name, c);                               // [6D, N]
    // The extent of 1 in the middle lets each chunk broadcast over the tokens of its batch entry.
    // With D = 1536 and N = 2, [9216, 2] becomes [9216, 1, 2] and splits into six chunks of [1536,
    // 1, 2]. The division recovers N even when c has a single row.
    m              = ggml_reshape_3d(ctx->ggml_ctx, m, m->ne[0], 1, ggml_nelements(m) / m->ne[0]); // [6D, 1, N]
    return ggml_ext_chunk(ctx, m, 6, 0, true);
}

} // namespace

// Each stream gets its own projections and norms under its suffix, yet both use the same dim and
// head count, because their heads are joined into one sequence in forward.
MMDiTJointAttention::MMDiTJointAttention(int64_t dim, int64_t num_heads) : dim(dim), num_heads(num_heads) {
    const int64_t head_dim = dim / num_heads;
    for (const char* stream : {"x", "y"}) {
        const std::string s   = stream;
        blocks["qkv_" + s]    = std::make_shared<Linear>(dim, 3 * dim, false);
        blocks["q_norm_" + s] = std::make_shared<RMSNorm>(head_dim, kBlockNormEps);
        blocks["k_norm_" + s] = std::make_shared<RMSNorm>(head_dim, kBlockNormEps);
        blocks["proj_" + s]   = std::make_shared<Linear>(dim, dim, true);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> MMDiTJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                   ggml_tensor* y, ggml_tensor* pe_img,
                                                                   ggml_tensor* pe_txt) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t hd = dim / num_heads;
    struct Heads {
        ggml_tensor *q, *k, *v; // each [hd, heads, len, N]
    };
    // Runs one stream through its own weights. The suffix s selects the layers, so "x" must go
    // with image tokens and "y" with text tokens.
    auto project = [&](ggml_tensor* t, const std::string& s) {
        const int64_t len = t->ne[1], N = t->ne[2];
        ggml_tensor* qkv  = unary(*this, ctx, "qkv_" + s, t);                   // [3D, len, N]
        qkv               = ggml_reshape_4d(g, qkv, hd, 3 * num_heads, len, N); // [hd, 3·heads, len, N]
        // The 3·heads slots hold q, k and v one after the other, so this is the byte distance
        // between them. With 24 heads, k starts at slot 24 and v at slot 48.
        const size_t third = qkv->nb[1] * num_heads;
        auto part = [&](size_t offset) {
            return ggml_view_4d(g, qkv, hd, num_heads, len, N, qkv->nb[1], qkv->nb[2], qkv->nb[3], offset);
        };
        Heads h;
        h.q = unary(*this, ctx, "q_norm_" + s, part(0));
        h.k = unary(*this, ctx, "k_norm_" + s, part(third));
        // q and k leave their norms as new tensors, but v would still be a strided view into qkv,
        // so it is copied into contiguous memory before it is joined.
        h.v = ggml_cont(g, part(2 * third));
        return h;
    };
    const Heads   img = project(x, "x");
    const Heads   txt = project(y, "y");
    const int64_t nt = y->ne[1], L = x->ne[1];
    // Text comes before image along the token extent. The same order has to hold for q, k, v and
    // pe, or tokens would be rotated by the positions of others, and for the two slices that part
    // the streams again.
    ggml_tensor*  q  = ggml_concat(g, txt.q, img.q, 2); // [hd, heads, nt + L, N]
    ggml_tensor*  k  = ggml_concat(g, txt.k, img.k, 2);
    ggml_tensor*  v  = ggml_concat(g, txt.v, img.v, 2);
    // The token extent of the position tables is the last one, hence axis 3 here and axis 2 for
    // the heads.
    ggml_tensor*  pe = ggml_concat(g, pe_txt, pe_img, 3); // [2, 2, hd/2, nt + L]
    q                = ggml_ext_rope_apply(ctx, q, pe, true); // [hd, nt + L, heads·N]
    k                = ggml_ext_rope_apply(ctx, k, pe, true);
    // Without a mask, image and text tokens attend to each other in both directions. The factor
    // 1.0 leaves keys and values unscaled, unlike in the pixel blocks.
    ggml_tensor* a   = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->flash_attn_enabled, 1.0f);
    // [D, nt + L, N]
    ggml_tensor* ai = ggml_ext_slice(ctx, a, 1, nt, nt + L, true); // [D, L, N]
    // With 300 text and 1024 image tokens, the text is 0 to 299 and the image 300 to 1323.
    ggml_tensor* at = ggml_ext_slice(ctx, a, 1, 0, nt, true);      // [D, nt, N]
    // The pair is returned image first, although the text was first in the sequence.
    return {unary(*this, ctx, "proj_x", ai), unary(*this, ctx, "proj_y", at)};
}

// Both streams have the same set of layers with separate weights; "attn" is the one layer they
// share.
MMDiTBlockT2I::MMDiTBlockT2I(int64_t dim, int64_t num_heads, int64_t mlp_hidden) : dim(dim) {
    blocks["norm_x1"]                = std::make_shared<RMSNorm>(dim, kBlockNormEps);
    blocks["norm_y1"]                = std::make_shared<RMSNorm>(dim, kBlockNormEps);
    blocks["attn"]                   = std::make_shared<MMDiTJointAttention>(dim, num_heads);
    blocks["norm_x2"]                = std::make_shared<RMSNorm>(dim, kBlockNormEps);
    blocks["norm_y2"]                = std::make_shared<RMSNorm>(dim, kBlockNormEps);
    blocks["mlp_x"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["mlp_y"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
}

std::pair<ggml_tensor*, ggml_tensor*> MMDiTBlockT2I::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                             ggml_tensor* c, ggml_tensor* pe_img,
                                                             ggml_tensor* pe_txt) {
    ggml_context* g = ctx->ggml_ctx;
    // shift, scale, gate of the attention, then of the feed-forward
    const std::vector<ggml_tensor*> mi = modulation(*this, ctx, "adaLN_modulation_img.0", c);
    // Both modulations read the same c through separate weights. No SiLU is applied here, because
    // c has to arrive activated.
    const std::vector<ggml_tensor*> mt = modulation(*this, ctx, "adaLN_modulation_txt.0", c);
    ggml_tensor* xm = ggml_ext_modulate(ctx, unary(*this, ctx, "norm_x1", x), mi[0], mi[1]);
    ggml_tensor* ym = ggml_ext_modulate(ctx, unary(*this, ctx, "norm_y1", y), mt[0], mt[1]);
    // This one call is where the streams exchange information; the rest of the block treats them
    // apart.
    auto [ax, ay]   = std::static_pointer_cast<MMDiTJointAttention>(blocks.at("attn"))->forward(ctx, xm, ym, pe_img,
                                                                                                 pe_txt);
    // The gate scales what the attention adds to the unmodulated input. A gate of zero would leave
    // the tokens as they were.
    x = ggml_add(g, x, ggml_mul(g, ax, mi[2])); // [D, L, N]
    y = ggml_add(g, y, ggml_mul(g, ay, mt[2])); // [D, nt, N]
    // The feed-forward half for one stream, using chunks 3, 4 and 5. It normalizes t, which by now
    // includes the attention result, and adds the gated output back to t itself.
    auto feed = [&](ggml_tensor* t, const char* norm, const char* mlp, const std::vector<ggml_tensor*>& m) {
        ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, norm, t), m[3], m[4]);
        h              = std::static_pointer_cast<FeedForward>(blocks.at(mlp))->forward(ctx, h);
        return ggml_add(g, t, ggml_mul(g, h, m[5]));
    };
    x = feed(x, "norm_x2", "mlp_x", mi);
    y = feed(y, "norm_y2", "mlp_y", mt);
    return {x, y};
}

// Fixes two choices of the base class for the pixel blocks: q and k are normalized, and the scale
// is the small one, which keeps the products of half-precision attention within range.
RotaryAttention::RotaryAttention(int64_t dim, int64_t num_heads) : SelfAttention(dim, num_heads, true, kPixelKvScale) {}

// Leaves out the mask parameter of the base method, so the patches of an image attend to each
// other freely.
ggml_tensor* RotaryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
    return SelfAttention::forward(ctx, x, pe, nullptr);
}

// Attention works on one vector per patch instead of one per pixel. For a 1024 x 1024 image with p
// = 16 that is 4096 tokens rather than 1048576.
PiTBlock::PiTBlock(int64_t pixel_dim, int64_t hidden_size, int64_t patch_size, int64_t pixel_attn_dim,
                   int64_t pixel_num_heads)
    : pixel_dim(pixel_dim),
      hidden_size(hidden_size),
      pixel_attn_dim(pixel_attn_dim),
      pixel_num_heads(pixel_num_heads),
      patch_size(patch_size) {
    // With p = 16 and d = 16 a patch has 4096 features, so the modulation layer below puts out 6 ·
    // 4096 = 24576 values per patch.
    const int64_t patch_features = patch_size * patch_size * pixel_dim; // [p²·d] per patch
    blocks["compress_to_attn"]   = std::make_shared<Linear>(patch_features, pixel_attn_dim, true);
    blocks["expand_from_attn"]   = std::make_shared<Linear>(pixel_attn_dim, patch_features, true);
    blocks["norm1"]              = std::make_shared<RMSNorm>(pixel_dim, kBlockNormEps);
    blocks["attn"]               = std::make_shared<RotaryAttention>(pixel_attn_dim, pixel_num_heads);
    blocks["norm2"]              = std::make_shared<RMSNorm>(pixel_dim, kBlockNormEps);
    blocks["mlp"]                = std::make_shared<Mlp>(pixel_dim, 4 * pixel_dim, pixel_dim, true);
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(hidden_size, 6 * patch_features, true);
}

ggml_tensor* PiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* px, ggml_tensor* cond, int64_t H, int64_t W,
                               ggml_tensor* pe_pixel) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t pixels = patch_size * patch_size, Np = px->ne[2];
    // The last extent of px holds patches and batch merged, so N is recovered by division. With H
    // = W = 512 and p = 16, L is 32 · 32 = 1024, and Np = 2048 means N = 2. H and W must be the
    // padded sizes the pixel tokens were made from, or L and N come out wrong.
    const int64_t L = (H / patch_size) * (W / patch_size), N = Np / L;
    // Every pixel of a patch has its own six chunks.
    ggml_tensor* m = unary(*this, ctx, "adaLN_modulation.0", cond);        // [6·p²·d, Np]
    // The 6·d values of one pixel lie together, so the chunks are cut along the first extent, d
    // values at a time. A different split order would hand pixels the modulation of their
    // neighbours.
    m              = ggml_reshape_3d(g, m, 6 * pixel_dim, pixels, Np);      // [6d, p², Np]
    const std::vector<ggml_tensor*> mod = ggml_ext_chunk(ctx, m, 6, 0, true); // 6 x [d, p², Np]

    ggml_tensor* h = ggml_ext_modulate(ctx, unary(*this, ctx, "norm1", px), mod[0], mod[1]); // [d, p², Np]
    // Joins the p² pixel tokens of a patch into one long vector, so that the compression can mix
    // the pixels of the patch. The copy ensures contiguous memory for the reshape.
    h              = ggml_reshape_2d(g, ggml_cont(g, h), pixels * pixel_dim, Np);           // [p²·d, Np]
    h              = unary(*this, ctx, "compress_to_attn", h);                             // [A, Np]
    // Splitting Np into L and N works because the batch is outermost: the first L vectors belong
    // to the first image. Attention then stays within one image, and L must match the length of
    // pe_pixel.
    h              = ggml_reshape_3d(g, h, pixel_attn_dim, L, N);                           // [A, L, N]
    h              = std::static_pointer_cast<RotaryAttention>(blocks.at("attn"))->forward(ctx, h, pe_pixel);
    h              = ggml_reshape_2d(g, h, pixel_attn_dim, Np);         // [A, Np]
    h              = unary(*this, ctx, "expand_from_attn", h);          // [p²·d, Np]
    // Reverses the joining above: each expanded patch vector is cut back into p² tokens of d
    // features, in the same pixel order.
    h              = ggml_reshape_3d(g, h, pixel_dim, pixels, Np);      // [d, p², Np]
    // The gate differs from pixel to pixel, as do shift and scale, so pixels of one patch can take
    // up the shared attention result to different degrees.
    px             = ggml_add(g, px, ggml_mul(g, h, mod[2]));

    ggml_tensor* f = ggml_ext_modulate(ctx, unary(*this, ctx, "norm2", px), mod[3], mod[4]);
    // The feed-forward works along d alone, pixel by pixel. Exchange between pixels happens in the
    // compressed attention above.
    f              = std::static_pointer_cast<Mlp>(blocks.at("mlp"))->forward(ctx, f); // [d, p², Np]
    return ggml_add(g, px, ggml_mul(g, f, mod[5]));
}

} // namespace Pid
