// The CLIP vision tower: patch and class embeddings, the tower with its pre-
// and post-norms, the projected model and the stand-alone image embedder.

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/te/clip.h"

// Turns 224 x 224 pixel batches into CLIP image features by building ggml graphs. The embedder
// checks the input shape, then has the base runner call back into its graph builder, which passes
// through the projected model to the tower. There the pixels become patch tokens plus a class
// token, get a first norm and run through the shared encoder. The pooled path then takes the class
// token through the post norm and the projection, while the other path returns the encoder output.
// Weights must be initialised under the same prefix that is later used to list them.
CLIPVisionEmbeddings::CLIPVisionEmbeddings(int64_t embed_dim) : embed_dim(embed_dim) {}

// The catalogue is not consulted: the patch kernel is F16 and both embeddings are F32 whatever
// types the file stores. There is no bias entry, which matches the null bias given to the
// convolution.
void CLIPVisionEmbeddings::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["patch_embedding.weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, patch_size, patch_size, num_channels, embed_dim);
    params["class_embedding"]           = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    params["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_tensor* CLIPVisionEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values) {
    ggml_context* g = ctx->ggml_ctx;
    // The position table has exactly 257 rows, so the size is fixed: 224 / 14 = 16 patches per
    // side, 16 * 16 = 256 patches, plus the class token.
    GGML_ASSERT(pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size &&
                pixel_values->ne[2] == num_channels &&
                "pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size && pixel_values->ne[2] == "
                "num_channels");
    const int64_t n = pixel_values->ne[3];

    ggml_tensor* patches = ggml_ext_conv_2d(ctx, pixel_values, params["patch_embedding.weight"], nullptr,
                                            static_cast<int>(patch_size), static_cast<int>(patch_size)); // [16, 16, C, N]
    // Flattens the 16 x 16 grid to [256, C, N]. The permute then puts the channels first, as the
    // encoder expects, and ggml_cont gives that swapped view contiguous memory.
    patches = ggml_reshape_3d(g, patches, num_patches, embed_dim, n);
    patches = ggml_cont(g, ggml_permute(g, patches, 1, 0, 2, 3)); // [C, 256, N]

    // One learned vector is repeated per image so that the concat along dimension 1 places it at
    // token 0, where the pooled path reads it.
    ggml_tensor* cls = ggml_repeat_4d(g, params["class_embedding"], embed_dim, 1, n, 1); // [C, 1, N]
    ggml_tensor* x   = ggml_concat(g, cls, patches, 1);                                  // [C, 257, N]
    // ggml_add broadcasts its second operand, so the [C, 257] table is added to every image and
    // must stay on the right.
    return ggml_add(g, x, params["position_embedding.weight"]);
}

CLIPVisionModel::CLIPVisionModel(CLIPVersion version, bool proj_in, int32_t n_layers) {
    const CLIPTowerSizes sizes = clip_vision_sizes(version);
    hidden_size                = sizes.hidden_size;
    intermediate_size          = sizes.intermediate_size;
    n_head                     = sizes.n_head;
    // Clip skip counts back from this depth, not from the version's: with n_layers 4, a clip skip
    // of 2 runs 4 - 2 + 1 = 3 layers.
    n_layer                    = n_layers > 0 ? n_layers : sizes.num_hidden_layers;

    blocks["embeddings"]     = std::make_shared<CLIPVisionEmbeddings>(hidden_size);
    blocks["pre_layernorm"]  = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
    blocks["encoder"]        = std::make_shared<CLIPEncoder>(n_layer, hidden_size, n_head, intermediate_size, proj_in);
    blocks["post_layernorm"] = std::make_shared<LayerNorm>(hidden_size, 1e-5f);
}

ggml_tensor* CLIPVisionModel::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool want_pooled,
                                      int clip_skip) {
    // These casts are unchecked, so each key and type must match what the constructor stored.
    auto embeddings     = std::static_pointer_cast<CLIPVisionEmbeddings>(blocks["embeddings"]);
    auto pre_layernorm  = std::static_pointer_cast<LayerNorm>(blocks["pre_layernorm"]);
    auto encoder        = std::static_pointer_cast<CLIPEncoder>(blocks["encoder"]);
    auto post_layernorm = std::static_pointer_cast<LayerNorm>(blocks["post_layernorm"]);

    ggml_tensor* x = pre_layernorm->forward(ctx, embeddings->forward(ctx, pixel_values)); // [C, 257, N]
    vx::ggml_graph_cut::mark_graph_cut(x, "clip_vision.prelude", "x");
    // No mask is passed, so every token attends to all 257. Clip skip applies before the pooled
    // branch and therefore changes the pooled result too.
    x = encoder->forward(ctx, x, nullptr, clip_skip, "clip_vision");
    GGML_ASSERT(x->ne[3] == 1 && "x->ne[3] == 1");
    if (!want_pooled) {
        return x;
    }
    ggml_tensor* y = post_layernorm->forward(ctx, x);
    // The class token of every image.
    ggml_tensor* pooled = ggml_view_2d(ctx->ggml_ctx, y, hidden_size, y->ne[2], y->nb[2], 0);
    return ggml_cont(ctx->ggml_ctx, pooled); // [C, N]
}

CLIPVisionModelProjection::CLIPVisionModelProjection(CLIPVersion version, bool transpose_proj_w, bool proj_in,
                                                     int32_t n_layers) {
    const CLIPTowerSizes sizes = clip_vision_sizes(version);
    hidden_size                = sizes.hidden_size;
    projection_dim             = sizes.projection_dim;
    blocks["vision_model"]     = std::make_shared<CLIPVisionModel>(version, proj_in, n_layers);
    blocks["visual_projection"] =
        std::make_shared<CLIPProjection>(hidden_size, projection_dim, transpose_proj_w);
}

ggml_tensor* CLIPVisionModelProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* pixel_values, bool want_pooled,
                                                int clip_skip) {
    auto vision_model      = std::static_pointer_cast<CLIPVisionModel>(blocks["vision_model"]);
    auto visual_projection = std::static_pointer_cast<CLIPProjection>(blocks["visual_projection"]);
    ggml_tensor* x         = vision_model->forward(ctx, pixel_values, want_pooled, clip_skip);
    // The projection takes only the pooled vectors; its weights belong to the model even when
    // hidden states are requested.
    return want_pooled ? visual_projection->forward(ctx, x) : x; // [projection_dim, N] or [C, 257, N]
}

// The fused-projection lookup repeats the prefix as a literal because prefix_ is declared after
// vision_model and is not yet constructed in the initialiser list. The two strings must stay
// equal.
FrozenCLIPVisionEmbedder::FrozenCLIPVisionEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                   std::shared_ptr<DeviceResidencyManager> residency_manager,
                                                   int32_t n_layers)
    : GGMLRunner(backend, std::move(residency_manager)),
      vision_model(CLIP_VIT_H_14, false, clip_has_fused_projection(tensor_storage_map, "cond_stage_model.transformer"),
                   n_layers) {
    vision_model.init(params_ctx, tensor_storage_map, prefix_);
}

FrozenCLIPVisionEmbedder::~FrozenCLIPVisionEmbedder() = default;

void FrozenCLIPVisionEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vision_model.get_param_tensors(tensors, prefix_);
}

ggml_cgraph* FrozenCLIPVisionEmbedder::build_graph(const vx::Tensor<float>& pixel_values, bool want_pooled,
                                                   int clip_skip) {
    ggml_cgraph*      gf     = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    ggml_tensor*      pixels = make_optional_input(pixel_values);
    GGMLRunnerContext ctx    = get_context(gf);
    ggml_build_forward_expand(gf, vision_model.forward(&ctx, pixels, want_pooled, clip_skip));
    return gf;
}

vx::Tensor<float> FrozenCLIPVisionEmbedder::compute(int n_threads, const vx::Tensor<float>& pixel_values,
                                                    bool want_pooled, int clip_skip) {
    const vx::TensorShape& s    = pixel_values.shape();
    const int64_t          side = vision_model.image_size;
    // A mismatch must be caught here, since the GGML_ASSERT in the graph would abort the process.
    // The dimension test comes first so that s[2] exists when read. A 3-D tensor counts as one
    // image, and N = 0 is rejected by the element count.
    if (pixel_values.dim() < 3 || pixel_values.dim() > 4 || s[0] != side || s[1] != side || s[2] != 3 ||
        pixel_values.numel() == 0) {
        LOG_ERROR("%s: pixel values must be [%lld, %lld, 3, N]", get_desc().c_str(), (long long)side,
                  (long long)side);
        return {};
    }
    auto result = GGMLRunner::compute([&] { return build_graph(pixel_values, want_pooled, clip_skip); }, n_threads,
                                      true);
    return result.has_value() ? std::move(*result) : vx::Tensor<float>();
}
