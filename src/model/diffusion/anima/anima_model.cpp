// The Anima network's block tree.

#include "model/diffusion/anima/anima_model.h"

#include <memory>
#include <string>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/block.h"
#include "model/common/dit.h"
#include "model/diffusion/anima/anima_adapter.h"
#include "model/diffusion/anima/anima_blocks.h"

namespace Anima {

// Builds every child from the stored config, as c has been moved from. The embedder takes one
// channel more than in_channels, matching the zero channel that forward appends: 2 · 2 · 17 = 68
// values per token by default. The timestep embedder gives 3·D, the width of a shift, scale and
// gate.
AnimaNet::AnimaNet(AnimaConfig c) : config(std::move(c)) {
    const int64_t D     = config.hidden_size;
    const int64_t p     = config.patch_size;
    blocks["x_embedder"]       = std::make_shared<XEmbedder>(p * p * (config.in_channels + 1), D);
    blocks["t_embedder"]       = std::make_shared<TimestepEmbedder>(D, 3 * D);
    blocks["t_embedding_norm"] = std::make_shared<RMSNorm>(D, 1e-6f);
    for (int64_t i = 0; i < config.num_layers; i++) {
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(
            D, config.context_dim, config.num_heads, config.head_dim, 4, 256);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(D, p, config.out_channels);
    blocks["llm_adapter"] = std::make_shared<LLMAdapter>(config.llm_dim, config.context_dim, config.context_dim,
                                                         config.adapter_blocks, config.adapter_heads);
}

namespace {

constexpr int64_t kContextTokens = 512;

} // namespace

ggml_tensor* AnimaNet::weigh_and_fix_context(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* weights) {
    ggml_context* g = ctx->ggml_ctx;
    if (weights != nullptr) {
        // A plain [T] vector would line up with the context's width, so it is turned to put T on
        // the token axis. Weights of [1, T, 1] with T > 1 count as two-dimensional and pass
        // unchanged.
        if (ggml_n_dims(weights) == 1) {
            weights = ggml_reshape_3d(g, weights, 1, weights->ne[0], 1); // [1, T, 1]
        }
        context = ggml_mul(g, context, ggml_repeat(g, weights, context));
    }
    // The length is fixed only after weighting, since the weights match the T unpadded tokens. For
    // T = 77, 435 zero vectors are appended; for T = 600 the first 512 tokens stay; exactly 512
    // passes through.
    const int64_t T = context->ne[1];
    if (T < kContextTokens) {
        context = ggml_pad(g, context, 0, static_cast<int>(kContextTokens - T), 0, 0); // [W, 512, 1]
    } else if (T > kContextTokens) {
        context = ggml_ext_slice(ctx, context, 1, 0, kContextTokens, true); // [W, 512, 1]
    }
    return context;
}

ggml_tensor* AnimaNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* image_pe, ggml_tensor* target_input_ids,
                               ggml_tensor* target_input_weights, ggml_tensor* adapter_q_pe,
                               ggml_tensor* adapter_k_pe, const std::vector<ggml_tensor*>& ref_latents) {
    using vx::ggml_graph_cut::mark_graph_cut;
    GGML_ASSERT(x->ne[3] == 1);
    ggml_context* g = ctx->ggml_ctx;
    const int     p = config.patch_size;
    const int64_t W = x->ne[0], H = x->ne[1];

    // A zero channel, padding to whole patches, then channel-major patches.
    auto to_tokens = [&](ggml_tensor* latent) {
        latent          = ggml_pad(g, latent, 0, 0, 1, 0); // [w, h, C + 1, 1]
        // The outer modulo turns a full p into 0 when the size already fits: with p = 2, a width
        // of 65 gets 1 column and 64 gets none.
        const int pad_w = static_cast<int>((p - latent->ne[0] % p) % p);
        const int pad_h = static_cast<int>((p - latent->ne[1] % p) % p);
        latent = ggml_ext_pad(ctx, latent, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [w', h', C + 1, 1]
        return DiT::patchify(ctx, latent, p, p, true); // [(C + 1)·p·p, h'·w' / p², 1]
    };
    ggml_tensor*  tokens = to_tokens(x);
    // Taken before the references are appended, so that their tokens can be cut off again after
    // the blocks. The image must stay first in the sequence, and image_pe must follow the same
    // order.
    const int64_t n_img  = tokens->ne[1];
    for (ggml_tensor* ref : ref_latents) {
        tokens = ggml_concat(g, tokens, to_tokens(ref), 1); // [(C + 1)·p·p, M, 1]
    }
    // Repeats the padding arithmetic of to_tokens for x, as unpatchify needs the padded size: W =
    // 65 gives Wp = 66, or 33 patches across.
    const int64_t Wp = W + (p - W % p) % p, Hp = H + (p - H % p) % p;

    ggml_tensor* h      = std::static_pointer_cast<XEmbedder>(blocks.at("x_embedder"))->forward(ctx, tokens); // [D, M, 1]
    // The sinusoidal embedding feeds two separate paths: the embedder makes the shared 3·D offset
    // temb, and the RMS norm makes the D-wide vector that each block projects itself.
    ggml_tensor* t_freq = ggml_ext_timestep_embedding(ctx, timesteps, static_cast<int>(config.hidden_size), 10000,
                                                      1.0f); // [D, 1]
    ggml_tensor* temb = std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"))->forward(ctx, t_freq);
    // [3·D, 1]
    ggml_tensor* embedded_timestep =
        std::static_pointer_cast<UnaryBlock>(blocks.at("t_embedding_norm"))->forward(ctx, t_freq); // [D, 1]

    // Without ids the context goes to the blocks as given, neither weighted nor brought to 512
    // tokens, so it must already be context_dim wide.
    if (target_input_ids != nullptr) {
        context = std::static_pointer_cast<LLMAdapter>(blocks.at("llm_adapter"))
                      ->forward(ctx, context, target_input_ids, adapter_q_pe, adapter_k_pe); // [context_dim, T, 1]
        context = weigh_and_fix_context(ctx, context, target_input_weights); // [context_dim, 512, 1]
    }

    // These marks cover the prelude results that the later stages read. In the loop only h is
    // marked again, because the blocks change nothing else.
    mark_graph_cut(h, "anima.prelude", "x");
    mark_graph_cut(embedded_timestep, "anima.prelude", "embedded_timestep");
    mark_graph_cut(temb, "anima.prelude", "temb");
    if (context != nullptr) {
        mark_graph_cut(context, "anima.prelude", "context");
    }
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        h = std::static_pointer_cast<TransformerBlock>(blocks.at("blocks." + n))
                ->forward(ctx, h, context, embedded_timestep, temb, image_pe);
        mark_graph_cut(h, "anima.blocks." + n, "x");
    }
    // Reference tokens take part in every block's self-attention, which is how they influence the
    // image, but they yield no output of their own.
    if (h->ne[1] != n_img) {
        h = ggml_ext_slice(ctx, h, 1, 0, n_img, true); // [D, n_img, 1]
    }
    ggml_tensor* out = std::static_pointer_cast<FinalLayer>(blocks.at("final_layer"))
                           ->forward(ctx, h, embedded_timestep, temb); // [p·p·Co, n_img, 1]
    // The grid is given in patches, height first, and its product must equal n_img. The last flag
    // differs from the one given to patchify, so values inside an output patch are not laid out as
    // in an input patch.
    out = DiT::unpatchify(ctx, out, Hp / p, Wp / p, p, p, false);    // [Wp, Hp, Co, 1]
    // Cropping undoes the padding by keeping the first H rows and W columns, so the result has the
    // spatial size of x.
    if (Hp != H) {
        out = ggml_ext_slice(ctx, out, 1, 0, H, true);
    }
    if (Wp != W) {
        out = ggml_ext_slice(ctx, out, 0, 0, W, true); // [W, H, Co, 1]
    }
    return out;
}

} // namespace Anima
