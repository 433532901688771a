// The Flux-family transformer: construction and forward passes.

#include "model/diffusion/flux/flux_model.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/util.h"
#include "model/common/dit.h"
#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/flux/flux_modulation.h"
#include "model/diffusion/flux/flux_nerf.h"
#include "model/diffusion/flux/flux_pulid.h"
#include "model/diffusion/flux/sefi_image_embeddings.h"

namespace Flux {

using vx::ggml_graph_cut::mark_graph_cut;

namespace {

// Tokens [begin, begin + count) of x [C, L, N], contiguous.
ggml_tensor* token_range(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t begin, int64_t count) {
    // The view starts begin rows of nb[1] bytes into x and shares its memory; ggml_cont copies it
    // into a dense tensor, so later reshapes do not depend on the strides of x. The range must lie
    // within x->ne[1].
    return ggml_cont(ctx->ggml_ctx,
                     ggml_view_3d(ctx->ggml_ctx, x, x->ne[0], count, x->ne[2], x->nb[1], x->nb[2], begin * x->nb[1]));
}

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); i++) {
        out += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    }
    return out + "]";
}

} // namespace

// The keys given to blocks are the names the forward passes look up again, and for numbered
// children both sides build the same string. Which children exist depends on the config, so each
// condition here needs its counterpart in forward_orig or in one of the two wrappers around it.
Flux::Flux(const FluxConfig& c) : config(c) {
    const bool    bias   = !c.disable_bias;
    const int64_t hidden = c.hidden_size;
    if (c.version == VERSION_CHROMA_RADIANCE) {
        // The stride equals the kernel, so patches do not overlap. With fake_patch_x2 a patch size
        // of 32 gives a kernel of 16, which runs on an image of half the size and still produces
        // one token per 32 pixels of the original.
        const int k            = c.fake_patch_x2 ? c.patch_size / 2 : c.patch_size;
        blocks["img_in_patch"] = std::make_shared<Conv2d>(c.in_channels, hidden, std::pair<int, int>{k, k},
                                                          std::pair<int, int>{k, k}, std::pair<int, int>{0, 0},
                                                          std::pair<int, int>{1, 1}, true);
    } else {
        blocks["img_in"] = std::make_shared<Linear>(c.in_channels, hidden, bias);
    }
    // One of three sources of the conditioning vector is built, and forward_orig tests the same
    // flags in the same order. Chroma is tested first and gets neither time_in nor guidance_in, as
    // its approximator takes both values as input.
    if (c.is_chroma) {
        blocks["distilled_guidance_layer"] = std::make_shared<ChromaApproximator>(c.approximator_in_dim, hidden,
                                                                                  c.approximator_hidden);
    } else if (c.is_sefi) {
        blocks["dual_time_embed"] = std::make_shared<SefiImage::SefiDualTimestepEmbeddings>(256, hidden);
    } else {
        blocks["time_in"] = std::make_shared<MLPEmbedder>(256, hidden, bias);
        if (c.vector_in_dim > 0) {
            blocks["vector_in"] = std::make_shared<MLPEmbedder>(c.vector_in_dim, hidden, bias);
        }
        if (c.guidance_embed) {
            blocks["guidance_in"] = std::make_shared<MLPEmbedder>(256, hidden, bias);
        }
    }
    if (c.use_txt_norm) {
        // Sized by the raw text width because it runs before txt_in projects to the hidden size.
        blocks["txt_norm"] = std::make_shared<RMSNorm>(c.context_in_dim, 1e-6f);
    }
    blocks["txt_in"] = std::make_shared<Linear>(c.context_in_dim, hidden, bias);
    for (int i = 0; i < c.depth; i++) {
        // The index i is handed to the block as well as put in its name: a pruned block derives
        // from it which slices of the approximator output it reads, so double block 2 starts at
        // 114 + 12 = 126 for the image and 240 for the text. Renumbering blocks would shift their
        // modulation.
        blocks["double_blocks." + std::to_string(i)] =
            std::make_shared<DoubleStreamBlock>(hidden, c.num_heads, c.mlp_ratio, i, c.qkv_bias, c.is_chroma,
                                                c.shared_modulation, bias, c.yak_mlp, c.silu_gated_mlp);
    }
    for (int i = 0; i < c.depth_single_blocks; i++) {
        blocks["single_blocks." + std::to_string(i)] =
            std::make_shared<SingleStreamBlock>(hidden, c.num_heads, c.mlp_ratio, i, 0.0f, c.is_chroma,
                                                c.shared_modulation, bias, c.yak_mlp, c.silu_gated_mlp);
    }
    // The pixel model replaces the last linear layer with a small per-pixel network. Since no
    // "final_layer" is registered, forward_orig returns hidden states, which
    // forward_chroma_radiance then uses as conditioning.
    if (c.version == VERSION_CHROMA_RADIANCE) {
        blocks["nerf_image_embedder"] =
            std::make_shared<NerfEmbedder>(c.in_channels, c.nerf_hidden_size, c.nerf_max_freqs);
        for (int i = 0; i < c.nerf_depth; i++) {
            blocks["nerf_blocks." + std::to_string(i)] =
                std::make_shared<NerfGLUBlock>(hidden, c.nerf_hidden_size, c.nerf_mlp_ratio);
        }
        blocks["nerf_final_layer_conv"] = std::make_shared<NerfFinalLayerConv>(c.nerf_hidden_size, c.in_channels);
    } else {
        // The patch size is passed as 1 because out_channels already counts a whole token: 16
        // latent channels at patch size 2 make 64.
        blocks["final_layer"] = std::make_shared<LastLayer>(hidden, 1, c.out_channels, c.is_chroma, bias, 0);
    }
    // One set of modulation layers serves the whole network; the blocks were built above without
    // their own and rely on forward_orig passing the terms in.
    if (c.shared_modulation) {
        blocks["double_stream_modulation_img"] = std::make_shared<Modulation>(hidden, true, bias);
        blocks["double_stream_modulation_txt"] = std::make_shared<Modulation>(hidden, true, bias);
        blocks["single_stream_modulation"]     = std::make_shared<Modulation>(hidden, false, bias);
    }
    if (c.has_pulid) {
        // The children are numbered through both block kinds: with 19 double and 38 single blocks,
        // 0 to 9 belong to the double blocks and 10 to 19 to the single blocks. The count must
        // match the number of injections in forward_orig, which looks the children up by a running
        // index.
        const int n = c.pulid_block_count();
        for (int k = 0; k < n; k++) {
            blocks["pulid_ca." + std::to_string(k)] =
                std::make_shared<PuLIDPerceiverAttentionCA>(hidden, 128, 16, kPulidIdWidth);
        }
    }
}

bool Flux::concatenates_conditions() const {
    return config.version == VERSION_FLUX_FILL || config.version == VERSION_FLUX_CONTROLS ||
           config.version == VERSION_FLEX_2;
}

// Returns an empty string when the inputs fit. Both forward passes call it before they add
// anything to the graph, and turn a message into a log line and a null result.
std::string Flux::input_error(const std::vector<int64_t>& x_shape, const std::vector<std::vector<int64_t>>& ref_shapes,
                              const std::vector<int64_t>& pulid_id_shape, const std::vector<int>& skip_layers) const {
    if (!ref_shapes.empty() && concatenates_conditions()) {
        return "reference images cannot be combined with the concatenated conditions of this model";
    }
    if (!ref_shapes.empty() && config.version == VERSION_CHROMA_RADIANCE) {
        return "reference images are not taken by the pixel-space model";
    }
    // Shapes are in the order [W, H, C, N], and a dimension left out counts as 1, so a
    // two-dimensional shape has one channel.
    const int64_t channels = x_shape.size() > 2 ? x_shape[2] : 1;
    for (const auto& ref : ref_shapes) {
        const int64_t ref_channels = ref.size() > 2 ? ref[2] : 1;
        // Width and height may differ from the latent, since a reference is cut into its own
        // tokens. The channels must agree because the tokens are joined along the sequence, which
        // needs equal token widths.
        if (ref_channels != channels || (ref.size() > 3 && ref[3] != 1)) {
            return "a reference latent " + shape_text(ref) + " does not match the latent " + shape_text(x_shape);
        }
    }
    // Mirrors the condition in forward_orig: a skip list turns PuLID off, so an identity tensor of
    // the wrong width is no error when it would not be read.
    const bool pulid_runs = !pulid_id_shape.empty() && config.has_pulid && skip_layers.empty();
    if (pulid_runs && pulid_id_shape[0] != kPulidIdWidth) {
        return "PuLID id tokens " + shape_text(pulid_id_shape) + " are not " + std::to_string(kPulidIdWidth) +
               " wide";
    }
    return "";
}

// The result is null when the selected pass rejects its inputs, so the caller has to check it
// before building further on the graph.
ggml_tensor* Flux::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                           ggml_tensor* c_concat, ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe,
                           ggml_tensor* mod_index_arange, ggml_tensor* dct, std::vector<ggml_tensor*> ref_latents,
                           std::vector<int> skip_layers, ggml_tensor* pulid_id, float pulid_weight) {
    if (config.version == VERSION_CHROMA_RADIANCE) {
        return forward_chroma_radiance(ctx, x, timesteps, context, c_concat, y, guidance, pe, mod_index_arange, dct,
                                       ref_latents, skip_layers, pulid_id, pulid_weight);
    }
    return forward_flux_chroma(ctx, x, timesteps, context, c_concat, y, guidance, pe, mod_index_arange, dct,
                               ref_latents, skip_layers, pulid_id, pulid_weight);
}

ggml_tensor* Flux::pad_to_patches(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int p     = config.patch_size;
    // The outer remainder turns a full patch of padding into none: at patch size 2 a width of 65
    // gets 1 and a width of 64 gets (2 - 0) % 2 = 0. With patch size 1 nothing is ever padded.
    const int pad_w = static_cast<int>((p - x->ne[0] % p) % p);
    const int pad_h = static_cast<int>((p - x->ne[1] % p) % p);
    if (pad_w == 0 && pad_h == 0) {
        return x;
    }
    return ggml_ext_pad(ctx, x, pad_w, pad_h, 0, 0, ctx->circular_x, ctx->circular_y); // [W + pad_w, H + pad_h, C, N]
}

ggml_tensor* Flux::to_tokens(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int p = config.patch_size;
    // A latent of [128, 96, 16, 1] at patch size 2 becomes 64 · 48 = 3072 tokens of width 16 · 4 =
    // 64. The last argument selects the layout inside a token and must be the same in the
    // unpatchify call that undoes this.
    return DiT::patchify(ctx, pad_to_patches(ctx, x), p, p, true); // [C·P², T, N]
}

namespace {

std::vector<int64_t> shape_of(const ggml_tensor* t) {
    // An empty shape stands for an absent tensor, which input_error reads as no PuLID identity. A
    // present tensor always gives four entries, with 1 for unused dimensions.
    if (t == nullptr) {
        return {};
    }
    return std::vector<int64_t>(t->ne, t->ne + 4);
}

} // namespace

ggml_tensor* Flux::forward_flux_chroma(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                       ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                       ggml_tensor* guidance, ggml_tensor* pe, ggml_tensor* mod_index_arange,
                                       ggml_tensor*, std::vector<ggml_tensor*> ref_latents,
                                       std::vector<int> skip_layers, ggml_tensor* pulid_id, float pulid_weight) {
    GGML_ASSERT(x->ne[3] == 1 && "x->ne[3] == 1");
    std::vector<std::vector<int64_t>> ref_shapes;
    for (ggml_tensor* ref : ref_latents) {
        ref_shapes.push_back(shape_of(ref));
    }
    const std::string error = input_error(shape_of(x), ref_shapes, shape_of(pulid_id), skip_layers);
    if (!error.empty()) {
        LOG_ERROR("flux: %s", error.c_str());
        return nullptr;
    }
    ggml_context* g     = ctx->ggml_ctx;
    const int     p     = config.patch_size;
    const int64_t W     = x->ne[0];
    const int64_t H     = x->ne[1];
    const int64_t C     = x->ne[2];
    // The same amounts pad_to_patches adds; they are needed again below to rebuild the padded
    // patch grid from the flat token list.
    const int64_t pad_w = (p - W % p) % p;
    const int64_t pad_h = (p - H % p) % p;

    ggml_tensor*  img   = to_tokens(ctx, x); // [C·P², T, N]
    // Taken before the references are appended, so that their tokens can be cut off the output.
    // The conditions joined below widen the tokens but leave the count alone.
    const int64_t t_img = img->ne[1];

    if (concatenates_conditions()) {
        GGML_ASSERT(c_concat != nullptr && "c_concat != nullptr");
        // Slices channels [begin, end) of the condition tensor and cuts them into tokens on their
        // own. Each part needs the latent's width and height, as the joins along the token width
        // require equal token counts.
        auto part = [&](int64_t begin, int64_t end) {
            return to_tokens(ctx, ggml_ext_slice(ctx, c_concat, 2, begin, end)); // [(end - begin)·P², T, N]
        };
        if (config.version == VERSION_FLUX_FILL) {
            ggml_tensor* masked = part(0, C);
            // The mask takes 64 channels, so 16 latent channels give tokens of 64 + 64 + 256 = 384
            // values, the preset's in_channels. The order latent, masked image, mask is fixed by
            // the weights of img_in.
            ggml_tensor* mask   = part(C, C + 64);
            img                 = ggml_concat(g, img, ggml_concat(g, masked, mask, 0), 0);
        } else if (config.version == VERSION_FLEX_2) {
            // With C = 16 the channels are 0 to 15 for the image, 16 for the mask and 17 to 32 for
            // the control: 64 + 64 + 4 + 64 = 196 values per token.
            ggml_tensor* image   = part(0, C);
            ggml_tensor* mask    = part(C, C + 1);
            ggml_tensor* control = part(C + 1, 2 * C + 1);
            img = ggml_concat(g, img, ggml_concat(g, ggml_concat(g, image, mask, 0), control, 0), 0);
        } else {
            img = ggml_concat(g, img, to_tokens(ctx, c_concat), 0);
        }
        // [in_channels, T, N]
    }
    for (ggml_tensor* ref : ref_latents) {
        // References extend the sequence after the latent's own tokens, so pe has to cover them
        // too, in the order of ref_latents. Keeping the latent first lets the output be cut from
        // token 0.
        img = ggml_concat(g, img, to_tokens(ctx, ref), 1); // [C·P², T + T_ref, N]
    }

    ggml_tensor* out = forward_orig(ctx, img, context, timesteps, y, guidance, pe, mod_index_arange, skip_layers,
                                    pulid_id, pulid_weight); // [out_channels, T (+ refs), N]
    // True only when references were appended; without them the extra copy is avoided.
    if (out->ne[1] > t_img) {
        out = token_range(ctx, out, 0, t_img); // [out_channels, T, N]
    }
    // Rebuilt at the padded size and then cropped: a width of 65 at patch size 2 was padded to 66,
    // gives 33 patches across, and the slices bring it back to 65. The grid must multiply to
    // t_img.
    out = DiT::unpatchify(ctx, out, (H + pad_h) / p, (W + pad_w) / p, p, p, true); // [W + pad_w, H + pad_h, C', N]
    out = ggml_ext_slice(ctx, out, 1, 0, H);                                      // [W + pad_w, H, C', N]
    return ggml_ext_slice(ctx, out, 0, 0, W);                                     // [W, H, C', N]
}

ggml_tensor* Flux::forward_chroma_radiance(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                           ggml_tensor* context, ggml_tensor*, ggml_tensor* y, ggml_tensor* guidance,
                                           ggml_tensor* pe, ggml_tensor* mod_index_arange, ggml_tensor* dct,
                                           std::vector<ggml_tensor*> ref_latents, std::vector<int> skip_layers,
                                           ggml_tensor* pulid_id, float pulid_weight) {
    GGML_ASSERT(x->ne[3] == 1 && "x->ne[3] == 1");
    std::vector<std::vector<int64_t>> ref_shapes;
    for (ggml_tensor* ref : ref_latents) {
        ref_shapes.push_back(shape_of(ref));
    }
    const std::string error = input_error(shape_of(x), ref_shapes, shape_of(pulid_id), skip_layers);
    if (!error.empty()) {
        LOG_ERROR("flux: %s", error.c_str());
        return nullptr;
    }
    ggml_context* g  = ctx->ggml_ctx;
    const int     p  = config.patch_size;
    ggml_tensor*  xp = pad_to_patches(ctx, x); // [Wp, Hp, 3, N]
    const int64_t wp = xp->ne[0];
    const int64_t hp = xp->ne[1];
    const int64_t n  = xp->ne[3];

    ggml_tensor* patch_input = xp;
    // The pixel patches further down still come from the full-size image; only the convolution
    // sees the reduced one. For a 1024 × 1024 input at patch size 32, the 512 × 512 copy under a
    // kernel of 16 gives 32 × 32 tokens, as the full image does at 32.
    if (config.fake_patch_x2) {
        // Halves of the padded sides, so that the half-size kernel yields the
        // same token grid as the pixel patches below.
        patch_input = ggml_interpolate(g, xp, wp / 2, hp / 2, xp->ne[2], n, GGML_SCALE_MODE_BILINEAR);
        // [Wp / 2, Hp / 2, 3, N]
    }
    ggml_tensor* img = unary(*this, ctx, "img_in_patch", patch_input); // [W', H', D, N]
    // Flattens the grid with the column index running fastest, the token order patchify is
    // expected to share, since token i of h conditions pixel patch i below. The permute then puts
    // the channels first, and ggml_cont makes the swapped tensor dense.
    img = ggml_reshape_3d(g, img, img->ne[0] * img->ne[1], img->ne[2], img->ne[3]); // [W'·H', D, N]
    img = ggml_cont(g, ggml_permute(g, img, 1, 0, 2, 3));                      // [D, T, N]
    const int64_t t = img->ne[1];

    ggml_tensor* h = forward_orig(ctx, img, context, timesteps, y, guidance, pe, mod_index_arange, skip_layers,
                                  pulid_id, pulid_weight); // [D, T, N]
    // Tokens move into the last dimension so that the blocks below treat each patch as a separate
    // item, paired with its own hidden vector.
    h = ggml_reshape_2d(g, h, h->ne[0], t * n); // [D, T·N]

    ggml_tensor* pixels = DiT::patchify(ctx, xp, p, p, true);                           // [3·P², T, N]
    // Splitting a token into P² values for each of 3 channels relies on the layout chosen by the
    // flag in patchify, where the pixels of one channel lie together. At patch size 16 a token of
    // 768 becomes [256, 3], and the permute makes it 256 pixels of 3 channels.
    pixels = ggml_reshape_3d(g, pixels, static_cast<int64_t>(p) * p, xp->ne[2], t * n); // [P², 3, T·N]
    pixels = ggml_cont(g, ggml_permute(g, pixels, 1, 0, 2, 3));                         // [3, P², T·N]

    ggml_tensor* m = child<NerfEmbedder>(*this, "nerf_image_embedder")->forward(ctx, pixels, dct); // [Dn, P², T·N]
    for (int i = 0; i < config.nerf_depth; i++) {
        m = child<NerfGLUBlock>(*this, "nerf_blocks." + std::to_string(i))->forward(ctx, m, h);
    }
    const int64_t dn = m->ne[0];
    // Undoes the earlier permute and folds the pixel and channel dimensions back into one token,
    // again with the pixels of a channel together, as unpatchify with the same flag expects.
    m = ggml_cont(g, ggml_permute(g, m, 1, 0, 2, 3));                    // [P², Dn, T·N]
    m = ggml_reshape_3d(g, m, static_cast<int64_t>(p) * p * dn, t, n);   // [P²·Dn, T, N]
    m = DiT::unpatchify(ctx, m, hp / p, wp / p, p, p, true);             // [Wp, Hp, Dn, N]

    ggml_tensor* out = child<NerfFinalLayerConv>(*this, "nerf_final_layer_conv")->forward(ctx, m); // [Wp, Hp, 3, N]
    // Here the network's output is an estimate of the clean image, and (x - x0) / t turns it into
    // the velocity of a straight path from image to noise. With x = 0.6, an estimate of 0.2 and t
    // = 0.5 the result is 0.8. The reshape lets each batch entry divide by its own timestep.
    if (config.x0_prediction) {
        ggml_tensor* t4 = ggml_reshape_4d(g, timesteps, 1, 1, 1, timesteps->ne[0]); // [1, 1, 1, N]
        out             = ggml_div(g, ggml_sub(g, xp, out), t4);
    }
    return out;
}

// Runs the shared core on tokens: build the conditioning, embed the text, pass both streams
// through the double blocks, join them for the single blocks and return the image part. Any
// reference tokens are still in the result; forward_flux_chroma removes them.
ggml_tensor* Flux::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt, ggml_tensor* timesteps,
                                ggml_tensor* y, ggml_tensor* guidance, ggml_tensor* pe,
                                ggml_tensor* mod_index_arange, const std::vector<int>& skip_layers,
                                ggml_tensor* pulid_id, float pulid_weight) {
    ggml_context* g = ctx->ggml_ctx;
    // The pixel model has no such child, because its convolution has already brought the tokens to
    // the hidden width.
    if (blocks.count("img_in") != 0) {
        img = unary(*this, ctx, "img_in", img); // [D, T, N]
    }
    const int64_t n = img->ne[2];

    ggml_tensor* vec  = nullptr;
    ggml_tensor* mask = nullptr;
    // The shape of vec depends on this choice: [D, N, K] for Chroma, one slice per modulation
    // position, and [D, N] otherwise. The meaning of y changes with it, from a text mask in Chroma
    // to the pooled text vector in the last branch.
    if (config.is_chroma) {
        GGML_ASSERT(mod_index_arange != nullptr && "mod_index_arange != nullptr");
        GGML_ASSERT(guidance != nullptr && "guidance != nullptr");
        const int64_t k = mod_index_arange->ne[0];
        ggml_tensor*  t_emb = ggml_ext_timestep_embedding(ctx, timesteps, 16, 10000, 1000.0f); // [16, N]
        ggml_tensor*  g_emb = ggml_ext_timestep_embedding(ctx, guidance, 16, 10000, 1000.0f);  // [16, N]
        ggml_tensor*  m_emb = ggml_ext_timestep_embedding(ctx, mod_index_arange, 32, 10000, 1000.0f); // [32, K]
        // Every position gets the same timestep and guidance values and differs only in its index
        // embedding, so both halves are repeated to [32, K, N] before joining. The 16 + 16 + 32 =
        // 64 values are the default approximator_in_dim.
        m_emb               = ggml_repeat_4d(g, m_emb, 32, k, n, 1);                           // [32, K, N]
        ggml_tensor* tg     = ggml_concat(g, t_emb, g_emb, 0);                                 // [32, N]
        tg                  = ggml_repeat_4d(g, ggml_reshape_3d(g, tg, 32, 1, n), 32, k, n, 1); // [32, K, N]
        ggml_tensor* input  = ggml_concat(g, tg, m_emb, 0);                                    // [64, K, N]
        // Moves the positions to the last dimension, so that the slices the blocks read are taken
        // along it.
        input               = ggml_cont(g, ggml_permute(g, input, 0, 2, 1, 3));               // [64, N, K]
        vec = child<ChromaApproximator>(*this, "distilled_guidance_layer")->forward(ctx, input); // [D, N, K]
        if (y != nullptr) {
            // Text comes first in the joined sequence, so the padding for the image tokens goes
            // after the text entries. The mask is additive, and the zeros of the padding leave the
            // image tokens visible.
            mask = ggml_ext_pad(ctx, y, static_cast<int>(img->ne[1]), 0); // [L + T, N]
        }
    } else if (config.is_sefi) {
        GGML_ASSERT(timesteps->ne[0] >= 2 && "two timesteps");
        // Two one-element views of the same tensor, the second nb[0] bytes further on: element 0
        // is the semantic timestep and element 1 the texture timestep.
        ggml_tensor* semantic = ggml_view_1d(g, timesteps, 1, 0);
        ggml_tensor* texture  = ggml_view_1d(g, timesteps, 1, timesteps->nb[0]);
        vec = child<SefiImage::SefiDualTimestepEmbeddings>(*this, "dual_time_embed")->forward(ctx, semantic, texture);
        // [D, N]
    } else {
        vec = unary(*this, ctx, "time_in", ggml_ext_timestep_embedding(ctx, timesteps, 256, 10000, 1000.0f)); // [D, N]
        if (config.guidance_embed) {
            GGML_ASSERT(guidance != nullptr && "guidance != nullptr");
            vec = ggml_add(g, vec,
                           unary(*this, ctx, "guidance_in",
                                 ggml_ext_timestep_embedding(ctx, guidance, 256, 10000, 1000.0f)));
        }
        if (config.vector_in_dim > 0) {
            GGML_ASSERT(y != nullptr && "y != nullptr");
            // Timestep, guidance and pooled text embeddings are summed, so each embedder has to
            // end at the hidden width.
            vec = ggml_add(g, vec, unary(*this, ctx, "vector_in", y));
        }
    }

    // Left empty without shared modulation; an empty vector makes a block compute its own terms
    // or, in Chroma, slice them from vec.
    std::vector<ModulationOut> img_mods, txt_mods, single_mods;
    if (config.shared_modulation) {
        img_mods    = child<Modulation>(*this, "double_stream_modulation_img")->forward(ctx, vec);
        txt_mods    = child<Modulation>(*this, "double_stream_modulation_txt")->forward(ctx, vec);
        single_mods = child<Modulation>(*this, "single_stream_modulation")->forward(ctx, vec);
    }

    if (config.use_txt_norm) {
        txt = unary(*this, ctx, "txt_norm", txt);
    }
    txt = unary(*this, ctx, "txt_in", txt); // [D, L, N]

    // The three tensors the block loops start from are marked together, and after each block the
    // streams it changed are marked again. vec is marked once because no block replaces it.
    mark_graph_cut(img, "flux.prelude", "img");
    mark_graph_cut(txt, "flux.prelude", "txt");
    mark_graph_cut(vec, "flux.prelude", "vec");

    bool pulid = pulid_id != nullptr && config.has_pulid;
    if (pulid && !skip_layers.empty()) {
        LOG_WARN("PuLID + skip_layers is not supported; disabling PuLID for this generation.");
        pulid = false;
    }
    // Shared by both loops and raised after each injection, so the single blocks continue where
    // the double blocks stopped. inject reads k by reference, so it must run before the increment.
    int k = 0;
    // img + weight · pulid_ca.k(id, img), then the next block.
    auto inject = [&](ggml_tensor* tokens) {
        const std::string name = "pulid_ca." + std::to_string(k);
        ggml_tensor* ca = child<PuLIDPerceiverAttentionCA>(*this, name)->forward(ctx, pulid_id, tokens);
        return ggml_add(g, tokens, ggml_scale(g, ca, pulid_weight));
    };

    for (int i = 0; i < config.depth; i++) {
        if (contains(skip_layers, i)) {
            continue;
        }
        const std::string name = "double_blocks." + std::to_string(i);
        auto out = child<DoubleStreamBlock>(*this, name)->forward(ctx, img, txt, vec, pe, mask, img_mods, txt_mods);
        img      = out.first;
        txt      = out.second;
        mark_graph_cut(img, "flux." + name, "img");
        mark_graph_cut(txt, "flux." + name, "txt");
        // Fires after blocks 0, 2, 4 and so on at the default interval. Since skipping layers has
        // already switched PuLID off, no injection is lost to the continue above, and k stays in
        // step with pulid_block_count().
        if (pulid && i % config.pulid_double_interval == 0) {
            img = inject(img);
            mark_graph_cut(img, "flux.pulid_ca." + std::to_string(k), "img");
            k++;
        }
    }

    // The lengths are kept because the joined tensor no longer shows where the text ends; the
    // split for PuLID and the final cut both depend on them. pe and mask follow the same order,
    // text before image.
    const int64_t l = txt->ne[1];
    const int64_t t = img->ne[1];
    ggml_tensor*  x = ggml_concat(g, txt, img, 1); // [D, L + T, N], text first
    for (int i = 0; i < config.depth_single_blocks; i++) {
        // Single blocks are numbered after the double blocks in the skip list: with 19 double
        // blocks, entry 20 skips single block 1.
        if (contains(skip_layers, config.depth + i)) {
            continue;
        }
        const std::string name = "single_blocks." + std::to_string(i);
        x = child<SingleStreamBlock>(*this, name)->forward(ctx, x, vec, pe, mask, single_mods);
        mark_graph_cut(x, "flux." + name, "txt_img");
        if (pulid && i % config.pulid_single_interval == 0) {
            // The identity attention works on the image tokens alone, so the sequence is split at
            // l, the image part changed, and the two joined again in the same order for the next
            // block.
            ggml_tensor* text  = token_range(ctx, x, 0, l);
            ggml_tensor* image = inject(token_range(ctx, x, l, t));
            x                  = ggml_concat(g, text, image, 1);
            mark_graph_cut(x, "flux.pulid_ca." + std::to_string(k), "txt_img");
            k++;
        }
    }

    // The text tokens have served their purpose as context and are dropped before the last layer,
    // which therefore projects image tokens only.
    ggml_tensor* out = token_range(ctx, x, l, t); // [D, T, N]
    if (blocks.count("final_layer") != 0) {
        // The last layer takes vec in either form: the plain vector, or the Chroma tensor, whose
        // last two positions hold its shift and scale.
        out = child<LastLayer>(*this, "final_layer")->forward(ctx, out, vec); // [out_channels, T, N]
    }
    return out;
}

} // namespace Flux
