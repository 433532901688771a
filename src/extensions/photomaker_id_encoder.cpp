// The PhotoMaker ID encoder networks and their runner.
#include "extensions/photomaker_id_encoder.h"

#include <cmath>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "model/common/block_dit_embedders.h"

namespace {

// Builds and runs the network that writes face identity into the class word rows of the prompt
// embeddings. PhotoMakerIDEncoder::compute checks the input shapes, then has build_graph turn the
// mask into tensors and run one of two encoder blocks. Version 1 projects pooled image features to
// one row per image; version 2 refines tokens made from face embeddings by attending to the
// image's hidden states. Both end in FuseModule, which merges these rows with the class word rows
// and puts them back between the untouched ones. The shape notes list the fastest-varying
// dimension first, as ggml does.
template <typename T, typename Blocks>
std::shared_ptr<T> child(Blocks& blocks, const std::string& name) {
    // The cast is unchecked, so the type asked for must fit the one the constructor stored under
    // that name.
    return std::static_pointer_cast<T>(blocks[name]);
}

} // namespace

// ---- fuse module ---------------------------------------------------------------------------

FuseBlock::FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residue)
    : in_dim(in_dim), out_dim(out_dim), hidden_dim(hidden_dim), use_residue(use_residue) {
    blocks["fc1"]       = std::make_shared<Linear>(in_dim, hidden_dim, true);
    blocks["fc2"]       = std::make_shared<Linear>(hidden_dim, out_dim, true);
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim);
}

ggml_tensor* FuseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* r = x;
    x              = child<LayerNorm>(blocks, "layernorm")->forward(ctx, x);
    x              = child<Linear>(blocks, "fc1")->forward(ctx, x); // [hidden, ...]
    x              = ggml_ext_gelu(ctx, x, true);
    x              = child<Linear>(blocks, "fc2")->forward(ctx, x); // [out, ...]
    // Adding the input back only works when in_dim equals out_dim. That is why FuseModule asks for
    // the residue in mlp2 (E to E) and not in mlp1 (2E to E).
    return use_residue ? ggml_add(ctx->ggml_ctx, x, r) : x;
}

FuseModule::FuseModule(int64_t embed_dim) : embed_dim(embed_dim) {
    blocks["mlp1"]       = std::make_shared<FuseBlock>(embed_dim * 2, embed_dim, embed_dim, false);
    blocks["mlp2"]       = std::make_shared<FuseBlock>(embed_dim, embed_dim, embed_dim, true);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim);
}

ggml_tensor* FuseModule::fuse_fn(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds) {
    // Joined along the feature axis, so row i of the class word copies is paired with row i of the
    // identity. Both sides need the same k.
    ggml_tensor* stacked = ggml_concat(ctx->ggml_ctx, prompt_embeds, id_embeds, 0); // [2E, k]
    stacked              = child<FuseBlock>(blocks, "mlp1")->forward(ctx, stacked);  // [E, k]
    // The shortcut that mlp1 cannot provide itself because it halves the width: the class word's
    // own embedding is added back, so the network learns a change to it.
    stacked              = ggml_add(ctx->ggml_ctx, stacked, prompt_embeds);
    stacked              = child<FuseBlock>(blocks, "mlp2")->forward(ctx, stacked);
    return child<LayerNorm>(blocks, "layer_norm")->forward(ctx, stacked);
}

ggml_tensor* FuseModule::forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                                 ggml_tensor* class_tokens_mask, ggml_tensor* class_tokens_mask_pos, ggml_tensor* left,
                                 ggml_tensor* right) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_set_name(class_tokens_mask_pos, "class_tokens_mask_pos");
    ggml_set_name(prompt_embeds, "prompt_embeds");
    // Picks the rows of the class word copies out of the prompt, k being the number of positions.
    ggml_tensor* image_token_embeds = ggml_get_rows(g, prompt_embeds, class_tokens_mask_pos); // [E, k]
    ggml_set_name(image_token_embeds, "image_token_embeds");
    const int64_t width = id_embeds->ne[0];
    // Flattens tokens and images into one list of rows: [C, T, N] becomes [C, T * N], so 2 tokens
    // for each of 3 images give 6 rows. This has to equal k. The input is made contiguous first
    // because a reshape needs that.
    id_embeds           = ggml_reshape_2d(g, ggml_ext_cont(ctx, id_embeds), width, ggml_nelements(id_embeds) / width);
    ggml_tensor* stacked = fuse_fn(ctx, image_token_embeds, id_embeds); // [E, k]
    // The zero blocks put the k fused rows back at their place in a tensor of full prompt length.
    // With 77 positions and copies at 3 to 6, left has 3 rows and right 70, and 3 + 4 + 70 = 77. A
    // null side means the copies touch that end.
    if (left != nullptr) {
        stacked = ggml_concat(g, left, stacked, 1);
    }
    if (right != nullptr) {
        stacked = ggml_concat(g, stacked, right, 1);
    } // [E, L]
    // The mask holds 0 at the class word and 1 elsewhere. As [1, L] it can be repeated over the
    // whole feature width, which blanks the class rows of the prompt.
    ggml_tensor* mask = ggml_reshape_2d(g, class_tokens_mask, 1, class_tokens_mask->ne[0]); // [1, L]
    mask              = ggml_repeat(g, mask, prompt_embeds);
    ggml_tensor* kept = ggml_mul(g, prompt_embeds, mask);
    // At each position one of the two terms is zero, so the sum replaces the class rows with the
    // fused ones and passes all other rows through unchanged.
    ggml_tensor* out  = ggml_add(g, kept, ggml_reshape_3d(g, stacked, stacked->ne[0], stacked->ne[1], 1));
    ggml_set_name(out, "updated_prompt_embeds");
    return out;
}

// ---- perceiver -----------------------------------------------------------------------------

PerceiverAttention::PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads)
    : dim_head(dim_head), heads(heads) {
    const int64_t inner = dim_head * heads;
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim);
    blocks["norm2"]     = std::make_shared<LayerNorm>(dim);
    blocks["to_q"]      = std::make_shared<Linear>(dim, inner, false);
    // Keys and values come from one projection of double width, split in forward.
    blocks["to_kv"]     = std::make_shared<Linear>(dim, inner * 2, false);
    blocks["to_out"]    = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* PerceiverAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_context* g = ctx->ggml_ctx;
    // The two inputs have separate norms, as they come from different sources: x holds the image
    // features and latents the tokens being refined.
    x               = child<LayerNorm>(blocks, "norm1")->forward(ctx, x);
    latents         = child<LayerNorm>(blocks, "norm2")->forward(ctx, latents);
    const int64_t lq = latents->ne[1], n = latents->ne[2];

    ggml_tensor* q  = child<Linear>(blocks, "to_q")->forward(ctx, latents);                     // [h·n, Lq, N]
    // The latents are appended to the image features along the token axis, so each latent attends
    // to the image and to the other latents. Lk is Lx + Lq: 257 image tokens and 2 latents give
    // 259 keys.
    ggml_tensor* kv = child<Linear>(blocks, "to_kv")->forward(ctx, ggml_concat(g, x, latents, 1)); // [2h·n, Lk, N]
    auto parts      = ggml_ext_chunk(ctx, kv, 2, 0, true);
    ggml_tensor* k  = parts[0];
    ggml_tensor* v  = parts[1];
    const int64_t lk = k->ne[1];

    // [h, heads, L, N] -> [h, L, heads, N]
    auto split = [&](ggml_tensor* t, int64_t len) {
        t = ggml_reshape_4d(g, t, dim_head, heads, len, n);
        // Swapping the two middle axes makes heads a batch axis next to N. The copy makes the
        // permuted view contiguous, which the reshapes below rely on.
        return ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3));
    };
    q = split(q, lq);
    k = split(k, lk);
    v = split(v, lk);

    // The usual factor 1 / sqrt(dim_head) is split evenly between q and k, so their product
    // carries it in full. For dim_head 128 each side is scaled by about 0.297, and 0.297 squared
    // is about 0.088. Scaling before the product also keeps the intermediate values small.
    const float scale = 1.0f / std::sqrt(std::sqrt((float)dim_head));
    q                 = ggml_ext_scale(ctx, q, scale);
    k                 = ggml_ext_scale(ctx, k, scale);
    q                 = ggml_reshape_3d(g, q, dim_head, lq, heads * n);
    k                 = ggml_reshape_3d(g, k, dim_head, lk, heads * n);
    // ggml_mul_mat sums over the first axis of both operands, here the head width, and gives one
    // score per key and query.
    ggml_tensor* w    = ggml_mul_mat(g, k, q); // [Lk, Lq, heads·N]
    // The softmax runs along the first axis, so the weights over the Lk keys sum to 1 for each
    // query.
    w                 = ggml_soft_max_inplace(g, w);
    v                 = ggml_reshape_3d(g, v, dim_head, lk, heads * n);
    // Transposed so that Lk comes first and matches the first axis of the weights, which is the
    // one the next product sums over.
    v                 = ggml_cont(g, ggml_transpose(g, v));      // [Lk, h, heads·N]
    ggml_tensor* out  = ggml_mul_mat(g, v, w);                   // [h, Lq, heads·N]
    out               = ggml_reshape_4d(g, out, dim_head, lq, heads, n);
    // Undoes the split: heads moves back next to the head width, so the reshape below can join
    // them into one feature vector per latent.
    out               = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3)); // [h, heads, Lq, N]
    out               = ggml_reshape_3d(g, out, dim_head * heads, lq, n);
    return child<Linear>(blocks, "to_out")->forward(ctx, out); // [D, Lq, N]
}

PMFeedForward::PMFeedForward(int64_t dim, int64_t mult) : dim(dim) {
    // The names "0" and "1" are the positions in a sequence: norm first, then the two-layer
    // network that widens by mult and returns to dim.
    blocks["0"] = std::make_shared<LayerNorm>(dim);
    blocks["1"] = std::make_shared<Mlp>(dim, dim * mult, dim, false);
}

ggml_tensor* PMFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<LayerNorm>(blocks, "0")->forward(ctx, x);
    return child<Mlp>(blocks, "1")->forward(ctx, x);
}

FacePerceiverResampler::FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads,
                                               int64_t embedding_dim, int64_t output_dim, int64_t ff_mult)
    : depth(depth) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim);
    // Each layer is an attention (".0") followed by a feed-forward (".1"); forward rebuilds the
    // same names, so both loops must agree.
    for (int64_t i = 0; i < depth; i++) {
        const std::string name = "layers." + std::to_string(i);
        blocks[name + ".0"]    = std::make_shared<PerceiverAttention>(dim, dim_head, heads);
        blocks[name + ".1"]    = std::make_shared<PMFeedForward>(dim, ff_mult);
    }
}

ggml_tensor* FacePerceiverResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x) {
    // The image features are projected once and reused by each layer; only the latents change from
    // layer to layer.
    x = child<Linear>(blocks, "proj_in")->forward(ctx, x); // [D, Lx, N]
    for (int64_t i = 0; i < depth; i++) {
        const std::string name = "layers." + std::to_string(i);
        // Both sub-blocks normalise their own input and are added to what they received, so the
        // latents keep their shape [D, Lq, N] through all layers.
        latents = ggml_add(ctx->ggml_ctx, child<PerceiverAttention>(blocks, name + ".0")->forward(ctx, x, latents),
                           latents);
        latents = ggml_add(ctx->ggml_ctx, child<PMFeedForward>(blocks, name + ".1")->forward(ctx, latents), latents);
    }
    latents = child<Linear>(blocks, "proj_out")->forward(ctx, latents);
    return child<LayerNorm>(blocks, "norm_out")->forward(ctx, latents); // [O, Lq, N]
}

QFormerPerceiver::QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                                   int64_t embedding_dim, bool use_residual, int64_t ratio)
    : num_tokens(num_tokens), cross_attention_dim(cross_attention_dim), use_residual(use_residual) {
    // Makes num_tokens tokens out of one face embedding by projecting it to their joined width,
    // which forward then cuts apart.
    blocks["token_proj"] =
        std::make_shared<Mlp>(id_embeddings_dim, id_embeddings_dim * ratio, cross_attention_dim * num_tokens, true);
    blocks["token_norm"]          = std::make_shared<LayerNorm>(cross_attention_dim);
    // The head count follows from the width, 128 features per head, so cross_attention_dim must be
    // a multiple of 128: a width of 2048 gives 16 heads.
    blocks["perceiver_resampler"] = std::make_shared<FacePerceiverResampler>(
        cross_attention_dim, 4, 128, cross_attention_dim / 128, embedding_dim, cross_attention_dim, 4);
}

ggml_tensor* QFormerPerceiver::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* last_hidden_state) {
    x = child<Mlp>(blocks, "token_proj")->forward(ctx, x);                                        // [C·T, N]
    // The last axis is the number of faces, so each face keeps its own group of tokens.
    x = ggml_reshape_3d(ctx->ggml_ctx, x, cross_attention_dim, num_tokens, x->ne[1]);             // [C, T, N]
    x = child<LayerNorm>(blocks, "token_norm")->forward(ctx, x);
    ggml_tensor* out = child<FacePerceiverResampler>(blocks, "perceiver_resampler")->forward(ctx, x, last_hidden_state);
    // With the residual, the tokens made from the face embedding alone pass straight through and
    // the image features only add to them.
    return use_residual ? ggml_add(ctx->ggml_ctx, x, out) : out; // [C, T, N]
}

// ---- encoders ------------------------------------------------------------------------------

PhotoMakerIDEncoderBlock::PhotoMakerIDEncoderBlock(bool proj_in, int32_t vision_layers)
    : CLIPVisionModelProjection(CLIP_VIT_L_14, false, proj_in, vision_layers) {
    // The second projection widens the identity vector: 768 features from visual_projection and
    // 1280 from this one make the 2048 that the fuse module expects.
    blocks["visual_projection_2"] = std::make_shared<Linear>(1024, 1280, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(2048);
}

ggml_tensor* PhotoMakerIDEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values,
                                               ggml_tensor* prompt_embeds, ggml_tensor* class_tokens_mask,
                                               ggml_tensor* class_tokens_mask_pos, ggml_tensor* left,
                                               ggml_tensor* right) {
    ggml_context* g      = ctx->ggml_ctx;
    // Version 1 asks for the pooled output, one vector per image, and feeds it to both
    // projections.
    ggml_tensor* shared  = child<CLIPVisionModel>(blocks, "vision_model")->forward(ctx, id_pixel_values, true, -1);
    ggml_tensor* a       = child<UnaryBlock>(blocks, "visual_projection")->forward(ctx, shared);   // [768, N]
    ggml_tensor* b       = child<Linear>(blocks, "visual_projection_2")->forward(ctx, shared);     // [1280, N]
    // The features are moved to the third axis, [768, N] to [N, 1, 768], so that the two results
    // can be joined there; the last permute brings the 2048 joined features back to the front.
    a                    = ggml_cont(g, ggml_permute(g, a, 2, 0, 1, 3));                           // [N, 1, 768]
    b                    = ggml_cont(g, ggml_permute(g, b, 2, 0, 1, 3));                           // [N, 1, 1280]
    ggml_tensor* id      = ggml_concat(g, a, b, 2);                                                // [N, 1, 2048]
    id                   = ggml_cont(g, ggml_permute(g, id, 1, 2, 0, 3));                          // [2048, N, 1]
    return child<FuseModule>(blocks, "fuse_module")
        ->forward(ctx, prompt_embeds, id, class_tokens_mask, class_tokens_mask_pos, left, right);
}

PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(
    int64_t id_embeddings_dim, bool proj_in, int32_t vision_layers)
    : CLIPVisionModelProjection(CLIP_VIT_L_14, false, proj_in, vision_layers) {
    blocks["visual_projection_2"] = std::make_shared<Linear>(1024, 1280, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(cross_attention_dim);
    blocks["qformer_perceiver"] =
        std::make_shared<QFormerPerceiver>(id_embeddings_dim, cross_attention_dim, num_tokens, 1024, true, 4);
}

ggml_tensor* PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::forward(
    GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values, ggml_tensor* prompt_embeds, ggml_tensor* class_tokens_mask,
    ggml_tensor* class_tokens_mask_pos, ggml_tensor* id_embeds, ggml_tensor* left, ggml_tensor* right) {
    // Version 2 asks for the unpooled states. A 224-pixel side in 14-pixel patches gives 16 x 16 =
    // 256 patches, and the class token makes 257.
    ggml_tensor* hidden =
        child<CLIPVisionModel>(blocks, "vision_model")->forward(ctx, id_pixel_values, false, -1); // [1024, 257, N]
    // The face embeddings supply the queries and the image states what they look at; the result
    // has several tokens per image, which is why version 2 needs more class word copies.
    ggml_tensor* id = child<QFormerPerceiver>(blocks, "qformer_perceiver")->forward(ctx, id_embeds, hidden);
    return child<FuseModule>(blocks, "fuse_module")
        ->forward(ctx, prompt_embeds, id, class_tokens_mask, class_tokens_mask_pos, left, right);
}

// ---- runner --------------------------------------------------------------------------------

PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend, const TensorStorageMap& tensors,
                                         const std::string& prefix, VXVersion version, int pm_version,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager,
                                         int32_t vision_layers)
    : GGMLRunner(backend, std::move(residency_manager)),
      version(version),
      pm_version(pm_version),
      id_encoder(clip_has_fused_projection(tensors, prefix), vision_layers),
      id_encoder2(512, clip_has_fused_projection(tensors, prefix), vision_layers),
      prefix_(prefix) {
    // Both encoder blocks are members, but only the chosen version's is initialised with tensors.
    // get_param_tensors and build_graph must make the same choice. With any other version neither
    // is set up, and compute refuses to run.
    if (pm_version == V1) {
        id_encoder.init(params_ctx, tensors, prefix);
    } else if (pm_version == V2) {
        id_encoder2.init(params_ctx, tensors, prefix);
    }
}

PhotoMakerIDEncoder::~PhotoMakerIDEncoder() = default;

void PhotoMakerIDEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {
    if (pm_version == V1) {
        id_encoder.get_param_tensors(tensors, prefix);
    } else if (pm_version == V2) {
        id_encoder2.get_param_tensors(tensors, prefix);
    }
}

ggml_cgraph* PhotoMakerIDEncoder::build_graph(const vx::Tensor<float>& id_pixel_values,
                                              const vx::Tensor<float>& prompt_embeds,
                                              const std::vector<bool>& class_tokens_mask,
                                              const vx::Tensor<float>& id_embeds) {
    // These buffers are members because their addresses go to set_backend_tensor_data, and they
    // have to stay valid after this method returns. Each build starts from empty ones, so nothing
    // of the previous request remains.
    mask_values_.clear();
    mask_positions_.clear();
    left_zeros_.clear();
    right_zeros_.clear();
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    GGML_ASSERT(id_pixel_values.dim() > 0 && id_pixel_values.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    GGML_ASSERT(prompt_embeds.dim() > 0 && prompt_embeds.dim() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    ggml_tensor* pixels = make_optional_input(id_pixel_values);
    ggml_tensor* prompt = make_optional_input(prompt_embeds);
    ggml_tensor* ids    = make_optional_input(id_embeds);

    for (size_t j = 0; j < class_tokens_mask.size(); j++) {
        // The flag is inverted: the network multiplies the prompt by this mask, so class word
        // positions get 0 and all others 1.
        mask_values_.push_back(class_tokens_mask[j] ? 0.0f : 1.0f);
        if (class_tokens_mask[j]) {
            mask_positions_.push_back((int32_t)j);
        }
    }
    ggml_tensor* mask = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, (int64_t)mask_values_.size());
    // The address is taken only once the vector is complete, since a later push_back could move
    // its storage. The same holds for the positions below.
    set_backend_tensor_data(mask, mask_values_.data());
    ggml_tensor* positions = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, (int64_t)mask_positions_.size());
    set_backend_tensor_data(positions, mask_positions_.data());

    const int64_t width = prompt->ne[0];
    const int64_t len   = (int64_t)class_tokens_mask.size();
    ggml_tensor* left   = nullptr;
    ggml_tensor* right  = nullptr;
    // Needs at least one class position, as front and back of an empty vector are undefined.
    // compute makes sure of that and also that the positions are consecutive, so first and last
    // describe the whole run.
    const int64_t first = mask_positions_.front();
    const int64_t last  = mask_positions_.back();
    // The side blocks are created only when they have rows: left has `first` of them, and right
    // has len - 1 - last.
    if (first >= 1) {
        left_zeros_.assign((size_t)(width * first), 0.0f);
        left = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, width, first, 1);
        set_backend_tensor_data(left, left_zeros_.data());
    }
    if (last < len - 1) {
        right_zeros_.assign((size_t)(width * (len - 1 - last)), 0.0f);
        right = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, width, len - 1 - last, 1);
        set_backend_tensor_data(right, right_zeros_.data());
    }

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = pm_version == V2
                                ? id_encoder2.forward(&ctx, pixels, prompt, mask, positions, ids, left, right)
                                : id_encoder.forward(&ctx, pixels, prompt, mask, positions, left, right);
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> PhotoMakerIDEncoder::compute(int n_threads, const vx::Tensor<float>& id_pixel_values,
                                               const vx::Tensor<float>& prompt_embeds,
                                               const vx::Tensor<float>& id_embeds,
                                               const std::vector<bool>& class_tokens_mask) {
    // Checked here so that a request never reaches a graph assertion.
    const auto& pixels = id_pixel_values.shape();
    const auto& prompt = prompt_embeds.shape();
    size_t copies      = 0;
    for (bool b : class_tokens_mask) {
        copies += b ? 1 : 0;
    }
    // An image batch that is not four-dimensional counts as 0 images, which keeps pixels[3] from
    // being read out of range.
    const int64_t images   = id_pixel_values.dim() == 4 ? pixels[3] : 0;
    const int64_t expected = pm_version == V2 ? 2 * images : images;
    // The order matters: each dim() test comes before the extents it guards, and && stops at the
    // first failure. The number of set flags must equal the number of identity rows, so 3 images
    // need 3 class word copies in version 1 and 6 in version 2.
    bool fits = (pm_version == V1 || pm_version == V2) && id_pixel_values.dim() == 4 && pixels[0] == 224 &&
                pixels[1] == 224 && pixels[2] == 3 && prompt_embeds.dim() >= 2 && prompt_embeds.dim() <= 3 &&
                prompt[0] == 2048 && prompt[1] == (int64_t)class_tokens_mask.size() &&
                (prompt_embeds.dim() == 2 || prompt[2] == 1) && copies > 0 && (int64_t)copies == expected;
    if (fits && pm_version == V2) {
        // One stored embedding of 512 values per image, not per copy; the network makes the extra
        // tokens itself.
        fits = id_embeds.dim() >= 2 && id_embeds.shape()[0] == 512 && id_embeds.shape()[1] == images;
    }
    if (fits) {
        // The class-token copies are consecutive.
        size_t first = 0;
        // Ends within the mask, because `fits` already guarantees at least one set flag.
        while (!class_tokens_mask[first]) {
            first++;
        }
        // `copies` flags are set in all, so if the first `copies` positions from `first` on are
        // set, there are none elsewhere. A gap would make the zero blocks and the fused rows miss
        // the prompt's length.
        for (size_t j = first; j < first + copies; j++) {
            fits = fits && class_tokens_mask[j];
        }
    }
    if (!fits) {
        LOG_ERROR("%s: inputs do not fit: pixels %s, prompt embeddings %s, %zu class tokens of %zu", get_desc().c_str(),
                  vx::tensor_shape_to_string(pixels).c_str(), vx::tensor_shape_to_string(prompt).c_str(), copies,
                  class_tokens_mask.size());
        // An empty tensor is the failure signal, both here and when the run itself gives no
        // result; prepare_condition tests for it.
        return {};
    }
    // Qualified with the base class, because this class's own compute hides the inherited one. The
    // lambda captures by reference, so the inputs must stay alive until the call returns.
    auto result = GGMLRunner::compute(
        [&] { return build_graph(id_pixel_values, prompt_embeds, class_tokens_mask, id_embeds); }, n_threads, true);
    // The shape of the prompt embeddings, trailing extents of 1 included.
    return result.has_value() ? restore_trailing_singleton_dims(std::move(*result), (int)prompt_embeds.dim())
                              : vx::Tensor<float>();
}
