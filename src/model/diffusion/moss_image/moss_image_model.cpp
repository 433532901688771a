// The MOSS-Image transformer.

#include "model/diffusion/moss_image/moss_image_model.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block.h"

namespace MOSSImage {

using vx::ggml_graph_cut::mark_graph_cut;

namespace {

// Values [begin, begin + width) of the first extent of v [n, 1, 1].
ggml_tensor* piece(ggml_context* g, ggml_tensor* v, int64_t begin, int64_t width) {
    // The result is a view into v, not a copy. The offset is in bytes, hence the factor nb[0]. The
    // height of 1 means one timestep vector for the whole graph.
    return ggml_view_3d(g, v, width, 1, 1, v->nb[1], v->nb[2], begin * v->nb[0]);
}

} // namespace

// forward finds the sub-blocks by these same strings, so a key changed here must change there too.
// The missing "time_embedding.1" is the SiLU, which has no weights.
Model::Model(const MOSSImageConfig& c) : config(c) {
    const int64_t D                  = c.dim;
    blocks["video_embedder"]          = std::make_shared<Linear>(c.channels, D, true);
    blocks["text_embedder.proj"]      = std::make_shared<Linear>(c.text_dim, D, true);
    blocks["text_embedder.blocks.0"]  = std::make_shared<TextBlock>(c);
    blocks["text_embedder.blocks.1"]  = std::make_shared<TextBlock>(c);
    blocks["time_embedding.0"]        = std::make_shared<Linear>(c.timestep_freq_dim, D, true);
    blocks["time_embedding.2"]        = std::make_shared<Linear>(D, D, true);
    blocks["shared_block_modulation"] = std::make_shared<Linear>(D, 6 * D, true);
    blocks["video_head_modulation"]   = std::make_shared<Linear>(D, 2 * D, true);
    for (int64_t i = 0; i < c.depth; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Block>(c);
    }
    blocks["final_norm_video"]   = std::make_shared<RMSNorm>(D, 1e-6f);
    blocks["final_linear_video"] = std::make_shared<Linear>(D, c.channels, false);
}

ggml_tensor* Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* t_features, ggml_tensor* text,
                            ggml_tensor* pe, const std::vector<int>& skip_layers) {
    ggml_context* g     = ctx->ggml_ctx;
    const int64_t D     = config.dim;
    const int64_t W     = x->ne[0], H = x->ne[1];
    const int64_t L_img = W * H, L_txt = text->ne[1];
    GGML_ASSERT(x->ne[2] == config.channels && x->ne[3] == 1);
    GGML_ASSERT(text->ne[0] == config.text_dim);
    // The table must cover image and text tokens together, because the joint blocks rotate the
    // whole sequence with it.
    GGML_ASSERT(pe->ne[3] == L_img + L_txt);

    // Flattening W and H puts the pixel at (column, row) at token row·W + column. The transpose
    // then brings the channels to the first extent, where the linear layer expects its features,
    // and ggml_cont makes the result contiguous.
    ggml_tensor* tokens = ggml_reshape_3d(g, x, L_img, config.channels, 1);  // [L_img, C, 1]
    tokens              = ggml_cont(g, ggml_transpose(g, tokens));          // [C, L_img, 1]
    ggml_tensor* img    = unary(*this, ctx, "video_embedder", tokens);     // [D, L_img, 1]
    ggml_tensor* txt    = unary(*this, ctx, "text_embedder.proj", text);   // [D, L_txt, 1]

    // Text positions sit behind the image positions. With 4096 image and 77 text tokens the view
    // covers entries 4096 to 4172 of pe.
    ggml_tensor* pe_text = ggml_view_4d(g, pe, pe->ne[0], pe->ne[1], pe->ne[2], L_txt, pe->nb[1], pe->nb[2],
                                        pe->nb[3], L_img * pe->nb[3]); // [2, 2, d/2, L_txt]
    for (const char* name : {"text_embedder.blocks.0", "text_embedder.blocks.1"}) {
        txt = std::static_pointer_cast<TextBlock>(blocks.at(name))->forward(ctx, txt, pe_text);
    }

    ggml_tensor* temb = unary(*this, ctx, "time_embedding.0", t_features);  // [D, 1, 1]
    temb              = unary(*this, ctx, "time_embedding.2", ggml_silu(g, temb));
    ggml_tensor* mod  = unary(*this, ctx, "shared_block_modulation", temb); // [6D, 1, 1]
    Modulation m;
    for (size_t k = 0; k < m.size(); k++) {
        // Piece k starts at k·D, so with D = 3072 the attention gate (k = 2) starts at 6144. The
        // order must stay that of Modulation.
        m[k] = piece(g, mod, static_cast<int64_t>(k) * D, D); // [D, 1, 1]
        // Expanding here places the six pieces in the graph ahead of the joint blocks, which share
        // them.
        if (ctx->graph != nullptr) {
            ggml_build_forward_expand(ctx->graph, m[k]);
        }
    }
    ggml_tensor* hm = unary(*this, ctx, "video_head_modulation", temb); // [2D, 1, 1]

    // Image tokens go first, matching the order of pe. The view after the loop relies on this as
    // well.
    ggml_tensor* seq = ggml_concat(g, img, txt, 1); // [D, L_img + L_txt, 1]
    for (int64_t i = 0; i < config.depth; i++) {
        // A skipped block passes the sequence on unchanged. Duplicates in the list, or indices
        // outside 0 to depth - 1, have no effect.
        if (std::find(skip_layers.begin(), skip_layers.end(), i) != skip_layers.end()) {
            continue;
        }
        const std::string name = "layers." + std::to_string(i);
        seq                    = std::static_pointer_cast<Block>(blocks.at(name))->forward(ctx, seq, pe, m);
        mark_graph_cut(seq, "moss_image." + name, "x");
    }

    // The image tokens lie at the front, so offset 0 and L_img columns select them. The text
    // tokens are dropped here, having served as context in the joint blocks.
    ggml_tensor* out = ggml_view_3d(g, seq, D, L_img, 1, seq->nb[1], seq->nb[2], 0); // [D, L_img, 1]
    out              = unary(*this, ctx, "final_norm_video", out);
    // The first half of hm is the shift and the second half the scale; there is no gate, since no
    // residual is added here.
    out              = ggml_ext_modulate(ctx, out, piece(g, hm, 0, D), piece(g, hm, D, D));
    out              = unary(*this, ctx, "final_linear_video", out);      // [C, L_img, 1]
    // Undoes the transpose made on entry, so that the reshape below puts token row·W + column back
    // at its pixel.
    out              = ggml_cont(g, ggml_transpose(g, out));              // [L_img, C, 1]
    return ggml_reshape_4d(g, out, W, H, config.channels, 1);             // [W, H, C, 1]
}

} // namespace MOSSImage
