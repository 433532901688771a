// The Flux.3 Image Klein transformer and its block.

#include "model/diffusion/flux3/flux3_model.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"
#include "model/diffusion/flux/flux_blocks.h"

namespace Flux3 {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Builds the three-stream transformer as graph operations. Model::forward turns the timesteps into
// two conditioning vectors, embeds each stream and sends it through its own blocks, then joins the
// results and runs the shared blocks over the whole sequence. Both stages use the same Block,
// which takes a list of segment lengths with one modulation each: one segment in a stream's own
// blocks, one per stream in the shared ones. The offsets into the rotary table, the lengths and
// the modulations are gathered in one loop so that they stay in step.
constexpr int64_t kHeadDim       = 128;
constexpr int     kTimeEmbedding = 256;

void require(bool ok, const std::string& condition) {
    if (!ok) {
        throw std::runtime_error("flux3: unsupported model: " + condition);
    }
}

// Tokens [begin, begin + count) of x [C, L, N] (x itself when that is all of it).
ggml_tensor* tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t begin, int64_t count) {
    if (begin == 0 && count == x->ne[1]) {
        return x;
    }
    // With N above 1 the selected tokens of successive batch entries are not adjacent in x, so the
    // view is packed into a contiguous copy. The offset is in bytes, hence the factor nb[1].
    return ggml_cont(ctx->ggml_ctx,
                     ggml_view_3d(ctx->ggml_ctx, x, x->ne[0], count, x->ne[2], x->nb[1], x->nb[2], begin * x->nb[1]));
}

// Channels [begin, begin + width) of h [C, L, N], as a view.
ggml_tensor* channels(GGMLRunnerContext* ctx, ggml_tensor* h, int64_t begin, int64_t width) {
    // Each token keeps the stride of h, so the view is not contiguous when it is narrower than h,
    // and no data is copied.
    return ggml_view_3d(ctx->ggml_ctx, h, width, h->ne[1], h->ne[2], h->nb[1], h->nb[2],
                        begin * ggml_element_size(h));
}

// Rows [begin, begin + count) of the rotary table [2, 2, R, L].
ggml_tensor* table_rows(GGMLRunnerContext* ctx, ggml_tensor* pe, int64_t begin, int64_t count) {
    if (begin == 0 && count == pe->ne[3]) {
        return pe;
    }
    // Tokens are the outermost dimension of the table, so a range of them is one contiguous piece
    // and needs no copy.
    return ggml_view_4d(ctx->ggml_ctx, pe, pe->ne[0], pe->ne[1], pe->ne[2], count, pe->nb[1], pe->nb[2], pe->nb[3],
                        begin * pe->nb[3]); // [2, 2, R, count]
}

// b appended to a along the tokens (a when b is null).
ggml_tensor* join(GGMLRunnerContext* ctx, ggml_tensor* a, ggml_tensor* b) {
    // A null a marks the start of a sequence, which lets the callers loop from nullptr without
    // treating the first segment apart.
    return a == nullptr ? b : ggml_concat(ctx->ggml_ctx, a, b, 1);
}

} // namespace

// ---- Block -------------------------------------------------------------------------------

Block::Block(const Flux3Config& c) : num_heads(c.num_heads) {
    // Comparing the product catches widths that the rounded head count hides: 3072 passes as 24 *
    // 128, while 3100 with 24 heads throws.
    require(c.hidden_size >= kHeadDim && c.num_heads >= 1 && c.hidden_size == c.num_heads * kHeadDim,
            "width " + std::to_string(c.hidden_size) + " in " + std::to_string(c.num_heads) + " heads of 128");
    require(c.mlp_hidden_dim >= 1, "MLP width " + std::to_string(c.mlp_hidden_dim));
    const int64_t d   = c.hidden_size;
    blocks["q_proj"]   = std::make_shared<Linear>(d, d, false);
    blocks["k_proj"]   = std::make_shared<Linear>(d, d, false);
    blocks["v_proj"]   = std::make_shared<Linear>(d, d, false);
    blocks["attn_out"] = std::make_shared<Linear>(d, d, false);
    // Twice the MLP width, because forward splits the result into the two halves of the gated
    // activation; mlp_out therefore takes a single width.
    blocks["mlp_in"]   = std::make_shared<Linear>(d, 2 * c.mlp_hidden_dim, false);
    blocks["mlp_out"]  = std::make_shared<Linear>(c.mlp_hidden_dim, d, false);
    blocks["norm"]     = std::make_shared<Flux::QKNorm>(kHeadDim);
}

ggml_tensor* Block::linear(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return unary(*this, ctx, name, x);
}

// Each segment is modulated on its own, but attention and MLP run over all L tokens together, so
// tokens of different segments can attend to each other. Segments are then cut out again for their
// gates.
ggml_tensor* Block::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe,
                            const std::vector<Flux::ModulationOut>& mods, const std::vector<int64_t>& lengths) {
    ggml_context* g = ctx->ggml_ctx;
    // mods[i] and lengths[i] describe the same segment, and the lengths must cover x exactly. With
    // lengths {4096, 512} the segments begin at 0 and 4096, and x must hold 4608 tokens.
    GGML_ASSERT(mods.size() == lengths.size() && !lengths.empty() && "one modulation entry per segment");
    int64_t total = 0;
    for (int64_t n : lengths) {
        total += n;
    }
    GGML_ASSERT(total == x->ne[1] && "segment lengths sum to the token count");
    const int64_t L = x->ne[1];
    const int64_t N = x->ne[2];

    // The norm has no parameters and works per token, so it runs once over
    // all segments.
    ggml_tensor* normed = ggml_norm(g, x, 1e-6f); // [hidden, L, N]
    ggml_tensor* h      = nullptr;
    int64_t      begin  = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        h = join(ctx, h, Flux::modulate(ctx, tokens(ctx, normed, begin, lengths[i]), mods[i].shift, mods[i].scale));
        begin += lengths[i];
    }

    auto         norm = std::static_pointer_cast<Flux::QKNorm>(blocks.at("norm"));
    // Queries and keys are normalised after the split into heads, since the norm is built for 128
    // channels; values are not normalised.
    ggml_tensor* q = norm->query_norm(ctx, ggml_reshape_4d(g, linear(ctx, "q_proj", h), kHeadDim, num_heads, L, N));
    ggml_tensor* k = norm->key_norm(ctx, ggml_reshape_4d(g, linear(ctx, "k_proj", h), kHeadDim, num_heads, L, N));
    ggml_tensor* v = ggml_reshape_4d(g, linear(ctx, "v_proj", h), kHeadDim, num_heads, L, N); // [128, heads, L, N]
    ggml_tensor* a = Flux::rope_attention(ctx, q, k, v, pe, nullptr, num_heads);               // [hidden, L, N]

    // The MLP reads h, the modulated input, and not the attention result a, so the two branches
    // stay parallel.
    ggml_tensor*  u   = linear(ctx, "mlp_in", h); // [2·mlp, L, N]
    const int64_t mlp = u->ne[0] / 2;
    // The first half goes through SiLU and multiplies the second, so the halves cannot be swapped.
    // With an MLP width of 9216, u has 18432 channels and the second half starts at channel 9216.
    u = ggml_swiglu_split(g, channels(ctx, u, 0, mlp), channels(ctx, u, mlp, mlp)); // [mlp, L, N]
    ggml_tensor* s = ggml_add(g, linear(ctx, "attn_out", a), linear(ctx, "mlp_out", u)); // [hidden, L, N]

    ggml_tensor* out = nullptr;
    begin            = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        // The residual is added to the original x, not to its normalised form, and each segment's
        // share of the update is scaled by its own gate.
        ggml_tensor* seg = ggml_add(g, tokens(ctx, x, begin, lengths[i]),
                                    Flux::gated(ctx, tokens(ctx, s, begin, lengths[i]), mods[i].gate));
        out              = join(ctx, out, seg);
        begin += lengths[i];
    }
    return out; // [hidden, L, N]
}

// ---- Model -------------------------------------------------------------------------------

Model::Model(const Flux3Config& c) : config(c) {
    // The width is not checked here but in the Block constructor, which surely runs because both
    // depths must be at least 1.
    require(c.context_dim >= 1 && c.in_channels >= 1 && c.depth >= 1 && c.single_depth >= 1,
            "text width " + std::to_string(c.context_dim) + ", " + std::to_string(c.in_channels) + " channels, " +
                std::to_string(c.depth) + " + " + std::to_string(c.single_depth) + " blocks");
    const int64_t d = c.hidden_size;
    blocks["txt_in"]  = std::make_shared<Linear>(c.context_dim, d, false);
    blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(kTimeEmbedding, d, false);
    if (c.flow_map) {
        blocks["ref_time_in"] = std::make_shared<Flux::MLPEmbedder>(kTimeEmbedding, d, false);
    }
    // All three streams get their blocks, image_cond included, whether or not an evaluation later
    // brings references. The text stream differs in its block prefix and in using "txt_in" in
    // place of an "emb_in" entry, and forward has to build the same names.
    for (const std::string& s : stream_names()) {
        blocks["early_stream_modulations." + s]  = std::make_shared<Flux::Modulation>(d, false, false);
        blocks["single_stream_modulations." + s] = std::make_shared<Flux::Modulation>(d, false, false);
        const std::string prefix = s == "txt" ? "txt_mode_blocks." : "content_mode_blocks." + s + ".";
        for (int i = 0; i < c.depth; i++) {
            blocks[prefix + std::to_string(i)] = std::make_shared<Block>(c);
        }
        if (s != "txt") {
            blocks["emb_in." + s] = std::make_shared<Linear>(c.in_channels, d, false);
        }
    }
    for (int i = 0; i < c.single_depth; i++) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<Block>(c);
    }
    blocks["final_layer.image"] = std::make_shared<Flux::LastLayer>(d, 1, c.in_channels, false, false, 0);
}

ggml_tensor* Model::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* text, ggml_tensor* ref_tokens,
                            ggml_tensor* timesteps, ggml_tensor* clean_timestep, ggml_tensor* target_timestep,
                            ggml_tensor* pe) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT((!config.flow_map || target_timestep != nullptr) && "!config.flow_map || target_timestep");
    const int64_t W = x->ne[0];
    const int64_t H = x->ne[1];

    auto embed = [&](ggml_tensor* t, const char* name) {
        return unary(*this, ctx, name, ggml_ext_timestep_embedding(ctx, t, kTimeEmbedding, 10000, 1000.0f));
    };
    // Both vectors come from the same embedder; only the timestep differs. va follows the sampling
    // step and vb the clean one.
    ggml_tensor* va = embed(timesteps, "time_in");      // [hidden, N]
    ggml_tensor* vb = embed(clean_timestep, "time_in"); // [hidden, 1]
    if (config.flow_map) {
        ggml_tensor* r = embed(target_timestep, "ref_time_in");
        va             = ggml_add(g, va, r);
        vb             = ggml_add(g, vb, r);
    }

    // The name is held by reference, which is valid because stream_names returns a static vector
    // that outlives this call.
    struct Stream {
        const std::string& name;
        ggml_tensor*       tokens;
    };
    std::vector<Stream> streams;
    streams.push_back({stream_names()[0], DiT::patchify(ctx, x, 1, 1, true)}); // [C, H·W, N]
    // Without references the stream is dropped altogether, so no empty segment reaches the blocks
    // and the text rows follow the latent rows directly.
    if (ref_tokens != nullptr) {
        streams.push_back({stream_names()[1], ref_tokens}); // [C, R, N]
    }
    streams.push_back({stream_names()[2], text}); // [context_dim, T, N]

    std::vector<Flux::ModulationOut> single_mods;
    std::vector<int64_t>             lengths;
    ggml_tensor*                     joint = nullptr;
    int64_t                          o     = 0;
    // o is the number of tokens already joined and so the stream's first row in the rotary table.
    // A 64 x 64 latent, 1024 reference tokens and 512 text tokens start at 0, 4096 and 5120 and
    // end at 5632, which must be the length of pe.
    for (size_t k = 0; k < streams.size(); k++) {
        const std::string& s   = streams[k].name;
        // The latent is always the first stream, so k == 0 selects the sampling timestep;
        // references and text take the clean one.
        ggml_tensor*       vec = k == 0 ? va : vb;
        // Computed once per stream and shared by all its own blocks. The single-stream modulation
        // is stored in the same order as the lengths for use after the join.
        const Flux::ModulationOut e =
            child<Flux::Modulation>(*this, "early_stream_modulations." + s)->forward(ctx, vec)[0];
        single_mods.push_back(child<Flux::Modulation>(*this, "single_stream_modulations." + s)->forward(ctx, vec)[0]);
        const int64_t n = streams[k].tokens->ne[1];
        lengths.push_back(n);

        ggml_tensor* h = unary(*this, ctx, s == "txt" ? "txt_in" : "emb_in." + s, streams[k].tokens); // [hidden, n, N]
        ggml_tensor* stream_pe = table_rows(ctx, pe, o, n); // [2, 2, 64, n]
        const std::string prefix = s == "txt" ? "txt_mode_blocks." : "content_mode_blocks." + s + ".";
        for (int i = 0; i < config.depth; i++) {
            h = child<Block>(*this, prefix + std::to_string(i))->forward(ctx, h, stream_pe, {e}, {n});
            // The last block gets no cut of its own, as its output goes straight into joint, which
            // is marked just below.
            if (i + 1 < config.depth) {
                mark_graph_cut(h, "flux3." + prefix + std::to_string(i), "h");
            }
        }
        joint = join(ctx, joint, h); // [hidden, o + n, N]
        mark_graph_cut(joint, "flux3." + prefix + "joint", "joint");
        o += n;
    }

    // The shared blocks use the complete table, unlike the stream blocks, which got slices of it.
    for (int i = 0; i < config.single_depth; i++) {
        const std::string name = "single_blocks." + std::to_string(i);
        joint                  = child<Block>(*this, name)->forward(ctx, joint, pe, single_mods, lengths);
        mark_graph_cut(joint, "flux3." + name, "joint");
    }

    // The latent tokens lead the joint sequence, so the first lengths[0] of them are the
    // prediction. Reference and text tokens have served only as context and are dropped before the
    // final layer, which is conditioned on va like the image stream.
    ggml_tensor* img = tokens(ctx, joint, 0, lengths[0]); // [hidden, H·W, N]
    img = child<Flux::LastLayer>(*this, "final_layer.image")->forward(ctx, img, va); // [C, H·W, N]
    return DiT::unpatchify(ctx, img, H, W, 1, 1, true);                            // [W, H, C, N]
}

} // namespace Flux3
