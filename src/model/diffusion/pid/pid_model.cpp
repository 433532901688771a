// The PiD network.

#include "model/diffusion/pid/pid_model.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml.h"
#include "model/common/dit.h"
#include "model/diffusion/pid/pid.h"
#include "model/diffusion/pid/pid_blocks.h"
#include "model/diffusion/pid/pid_lq.h"

namespace Pid {

namespace {

// Builds the graph of one denoising evaluation from two streams. PixelDiT::forward pads the image
// to whole patches, embeds patches, time and text, and runs the joint blocks while reference heads
// are gated into the patch tokens; those tokens then condition the pixel blocks, whose output is
// folded back into an image and cropped. Children are registered by name in the constructor and
// fetched by the same names in forward, so both must change together. The position tables come
// from the caller and must fit the padded image and the cut text.
constexpr int kTimestepFrequencies = 256;

} // namespace

PixelDiT::PixelDiT(const PixelDiTConfig& config) : config(config) {
    const PixelDiTConfig& c   = config;
    // All channel values of one patch: 3 · 16 · 16 = 768 with the default sizes.
    const int64_t patch_input = c.in_channels * c.patch_size * c.patch_size;
    blocks["pixel_embedder"]  = std::make_shared<PixelTokenEmbedder>(c.in_channels, c.pixel_dim);
    blocks["s_embedder"]      = std::make_shared<PatchTokenEmbedder>(patch_input, c.hidden_size, false, true);
    blocks["t_embedder"]      = std::make_shared<PixelDiTTimestepEmbedder>(c.hidden_size, kTimestepFrequencies);
    blocks["y_embedder"]      = std::make_shared<PatchTokenEmbedder>(c.context_dim, c.hidden_size, true, true);
    for (int64_t i = 0; i < c.patch_depth; i++) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
    }
    for (int64_t i = 0; i < c.pixel_depth; i++) {
        blocks["pixel_blocks." + std::to_string(i)] = std::make_shared<PiTBlock>(
            c.pixel_dim, c.hidden_size, c.patch_size, c.pixel_attn_dim, c.pixel_num_heads);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.pixel_dim, c.in_channels);
    blocks["lq_proj"]     = std::make_shared<LQProjection2D>(c);
    if (c.has_pit_head) {
        // The pixel stream's gate belongs to this class, while the head it blends in, "pit_head",
        // is a child of LQProjection2D.
        blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.scalar_gate);
    }
}

void PixelDiT::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Sized for the longest text; forward views only the rows it needs.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.max_text_tokens, 1);
}

ggml_tensor* PixelDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* pe_img, ggml_tensor* pe_txt,
                               ggml_tensor* pixel_pos, ggml_tensor* pe_pixel) {
    using vx::ggml_graph_cut::mark_graph_cut;
    ggml_context*         g = ctx->ggml_ctx;
    const PixelDiTConfig& c = config;
    const int             p = static_cast<int>(c.patch_size);
    auto pixel_embedder     = std::static_pointer_cast<PixelTokenEmbedder>(blocks.at("pixel_embedder"));
    auto s_embedder         = std::static_pointer_cast<PatchTokenEmbedder>(blocks.at("s_embedder"));
    auto t_embedder         = std::static_pointer_cast<PixelDiTTimestepEmbedder>(blocks.at("t_embedder"));
    auto y_embedder         = std::static_pointer_cast<PatchTokenEmbedder>(blocks.at("y_embedder"));
    auto final_layer        = std::static_pointer_cast<FinalLayer>(blocks.at("final_layer"));
    auto lq_proj            = std::static_pointer_cast<LQProjection2D>(blocks.at("lq_proj"));

    const int64_t W0 = x->ne[0], H0 = x->ne[1], C = x->ne[2], N = x->ne[3];
    // The outer remainder turns a full patch of padding into none. With p = 16, a width of 1000
    // gets (16 - 8) % 16 = 8 and becomes 1008, while 1024 gets 16 % 16 = 0. PiDRunner::build_graph
    // computes the same sizes for its tables.
    const int     pad_w = static_cast<int>((p - W0 % p) % p), pad_h = static_cast<int>((p - H0 % p) % p);
    ggml_tensor*  img   = x;
    if (pad_w != 0 || pad_h != 0) {
        img = ggml_ext_pad(ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W, H, C, N]
    }
    const int64_t W = img->ne[0], H = img->ne[1], Wp = W / p, Hp = H / p;
    ggml_tensor* patches = DiT::patchify(ctx, img, p, p, true); // [C·p², Hp·Wp, N]

    ggml_tensor* t    = t_embedder->forward(ctx, timesteps); // [D, N]
    // The patch blocks take the activated embedding; the raw t is kept because it is added to the
    // patch tokens later, ahead of another SiLU.
    ggml_tensor* cmod = ggml_silu(g, t);

    GGML_ASSERT(context != nullptr);
    // Must match the token count pe_txt was built for; the runner applies the same minimum.
    const int64_t n_txt = std::min(c.max_text_tokens, context->ne[1]);
    ggml_tensor* txt    = context;
    if (n_txt < context->ne[1]) {
        txt = ggml_ext_slice(ctx, context, 1, 0, n_txt, true); // [context_dim, n_txt, N]
    }
    ggml_tensor* y   = y_embedder->forward(ctx, txt); // [D, n_txt, N]
    // Starts at offset 0, so a short text gets the embeddings of the first n_txt positions. The
    // last extent of 1 spreads over the batch.
    ggml_tensor* pos = ggml_view_3d(g, params.at("y_pos_embedding"), c.hidden_size, n_txt, 1,
                                    params.at("y_pos_embedding")->nb[1], params.at("y_pos_embedding")->nb[2], 0);
    y                = ggml_add(g, y, pos);

    std::vector<ggml_tensor*> heads = lq_proj->forward(ctx, lq, Hp, Wp); // each [D, Hp·Wp, N]
    ggml_tensor* pit_head           = nullptr;
    // The pit head is the last entry. Removing it leaves exactly the patch heads, so that heads[k]
    // belongs to "gate_modules.<k>".
    if (c.has_pit_head) {
        pit_head = heads.back();
        heads.pop_back();
    }

    ggml_tensor* s = s_embedder->forward(ctx, patches); // [D, Hp·Wp, N]
    for (int64_t i = 0; i < c.patch_depth; i++) {
        const int64_t k = i / c.lq_interval;
        // Gating happens before the block, so the block already sees the blended tokens. At
        // interval 2 and depth 14, blocks 0, 2, ... 12 use gates 0 to 6.
        if (i % c.lq_interval == 0 && k < static_cast<int64_t>(heads.size())) {
            s = lq_proj->gate(ctx, s, heads[static_cast<size_t>(k)], sigma, k);
        }
        const std::string n = std::to_string(i);
        auto block          = std::static_pointer_cast<MMDiTBlockT2I>(blocks.at("patch_blocks." + n));
        std::tie(s, y)      = block->forward(ctx, s, y, cmod, pe_img, pe_txt);
        // Both streams are marked under the same block name because both are handed on to the next
        // block.
        mark_graph_cut(s, "pid.patch_blocks." + n, "s");
        mark_graph_cut(y, "pid.patch_blocks." + n, "y");
    }

    // The middle extent of 1 lets one time vector per batch entry spread over its tokens; as [D,
    // N] the batch would line up with the token axis instead.
    ggml_tensor* cond = ggml_silu(g, ggml_add(g, s, ggml_reshape_3d(g, t, c.hidden_size, 1, N))); // [D, Hp·Wp, N]
    if (pit_head != nullptr) {
        cond = std::static_pointer_cast<SigmaAwareGate>(blocks.at("pit_lq_gate"))->forward(ctx, cond, pit_head, sigma);
    }
    // Tokens and batch merge, so every patch becomes an entry of its own for the pixel blocks. A
    // 1024 x 1024 image has 64 · 64 = 4096 entries of 256 pixel tokens each.
    cond = ggml_reshape_2d(g, cond, c.hidden_size, Hp * Wp * N); // [D, Np]

    // Takes the padded image, since pixel_pos covers H · W pixels of that size.
    ggml_tensor* px = pixel_embedder->forward(ctx, img, p, pixel_pos); // [d, p², Np]
    for (int64_t i = 0; i < c.pixel_depth; i++) {
        const std::string n = std::to_string(i);
        px = std::static_pointer_cast<PiTBlock>(blocks.at("pixel_blocks." + n))->forward(ctx, px, cond, H, W, pe_pixel);
        mark_graph_cut(px, "pid.pixel_blocks." + n, "pixels");
    }
    ggml_tensor* out = final_layer->forward(ctx, px);                           // [C, p², Np]
    // Undoes the merging of patches and batch. The channel varies fastest within a patch here,
    // which is why unpatchify gets false where patchify above got true.
    out              = ggml_reshape_3d(g, out, C * p * p, Hp * Wp, N);          // [p²·C, Hp·Wp, N]
    out              = DiT::unpatchify(ctx, out, Hp, Wp, p, p, false);          // [W, H, C, N]
    // Cropping from index 0 is enough because the padding was added only on the right and bottom.
    if (H != H0) {
        out = ggml_ext_slice(ctx, out, 1, 0, H0, true); // [W, H0, C, N]
    }
    if (W != W0) {
        out = ggml_ext_slice(ctx, out, 0, 0, W0, true); // [W0, H0, C, N]
    }
    return out;
}

} // namespace Pid
