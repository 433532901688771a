// The IP-Adapter projections and their runner; the variant and its sizes come
// from the stored tensors.
#include "model/diffusion/ip_adapter.h"

#include "core/log.h"

namespace IPAdapter {

namespace {

// Turns the output of a CLIP vision encoder into image tokens through one of two ggml blocks, a
// single linear projection or a stack of attention layers over learned queries. The runner's
// constructor looks for the latents tensor, reads every size from the stored extents and creates
// just the block that fits. A later compute checks the input's width against that block, then has
// build_graph put the block's forward into a graph. The flag use_resampler and the two block
// pointers are set together in the constructor, and the later calls rely on their agreement.
constexpr size_t kIPAdapterGraphSize = 1024;

// Extent `axis` of a stored tensor, logical for axis 0 (packed 4-bit weights
// hold two values a byte); `fallback` when the tensor is missing.
int64_t stored_extent(const OrderedMap<std::string, TensorStorage>& tensors, const std::string& name, int axis,
                      int64_t fallback) {
    // A packed tensor stored with ne[0] = 640 reports 1280 on axis 0, while its axis 1 is returned
    // as stored.
    const auto it = tensors.find(name);
    if (it == tensors.end()) {
        return fallback;
    }
    const TensorStorage& t = it->second;
    return axis == 0 && t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[axis];
}

} // namespace

// ---- plain projection ----------------------------------------------------------------------

ImageProjModel::ImageProjModel(int64_t num_tokens, int64_t cross_attention_dim, int64_t clip_embeddings_dim)
    : num_tokens(num_tokens), cross_attention_dim(cross_attention_dim), clip_embeddings_dim(clip_embeddings_dim) {
    // One output row holds all tokens end to end: with 4 tokens of width 768 the Linear is 3072
    // wide.
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, num_tokens * cross_attention_dim);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim);
}

ggml_tensor* ImageProjModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = std::static_pointer_cast<Linear>(blocks["proj"])->forward(ctx, x); // [tokens·dim, B]
    // The token width must come first: ggml's first axis varies fastest, so each run of
    // cross_attention_dim values becomes one token, and the LayerNorm then works on each token by
    // itself.
    y = ggml_reshape_3d(ctx->ggml_ctx, y, cross_attention_dim, num_tokens, y->ne[1]);   // [dim, tokens, B]
    return std::static_pointer_cast<LayerNorm>(blocks["norm"])->forward(ctx, y);
}

// ---- resampler -----------------------------------------------------------------------------

Resampler::Resampler(int64_t dim, int64_t depth, int64_t num_queries, int64_t embedding_dim, int64_t output_dim,
                     int64_t ff_inner_dim)
    : dim(dim),
      depth(depth),
      num_queries(num_queries),
      embedding_dim(embedding_dim),
      output_dim(output_dim),
      ff_inner_dim(ff_inner_dim),
      heads(dim / 64) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim);
    for (int64_t i = 0; i < depth; ++i) {
        // These names must match the stored tensors. Under each layer, 0 is the attention part and
        // 1 the feed-forward part; index 1.2 has no block because forward applies the weightless
        // GELU between 1.1 and 1.3.
        const std::string p      = "layers." + std::to_string(i) + ".";
        blocks[p + "0.norm1"]  = std::make_shared<LayerNorm>(dim);
        blocks[p + "0.norm2"]  = std::make_shared<LayerNorm>(dim);
        blocks[p + "0.to_q"]   = std::make_shared<Linear>(dim, dim, false);
        // Keys and values share one matrix, hence the double width; forward splits the result in
        // half.
        blocks[p + "0.to_kv"]  = std::make_shared<Linear>(dim, 2 * dim, false);
        blocks[p + "0.to_out"] = std::make_shared<Linear>(dim, dim, false);
        blocks[p + "1.0"]      = std::make_shared<LayerNorm>(dim);
        blocks[p + "1.1"]      = std::make_shared<Linear>(dim, ff_inner_dim, false);
        blocks[p + "1.3"]      = std::make_shared<Linear>(ff_inner_dim, dim, false);
    }
}

void Resampler::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // The queries are a bare parameter, not the weight of a sub-block, so they are created here,
    // with a batch axis of 1.
    params["latents"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dim, num_queries, 1);
}

ggml_tensor* Resampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g      = ctx->ggml_ctx;
    auto          unary  = [&](const std::string& name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };
    const int64_t batch  = x->ne[2];

    x                = unary("proj_in")->forward(ctx, x); // [dim, L, B]
    ggml_tensor* lat = params["latents"];                  // [dim, queries, 1]
    // ggml_add can broadcast its second operand but not its first, and ggml_concat needs equal
    // batch sizes, so the one stored set of queries is repeated for each image.
    if (batch > 1) {
        lat = ggml_repeat_4d(g, lat, dim, num_queries, batch, 1);
    }
    for (int64_t i = 0; i < depth; ++i) {
        const std::string p  = "layers." + std::to_string(i) + ".";
        ggml_tensor*      xn = unary(p + "0.norm1")->forward(ctx, x);
        ggml_tensor*      ln = unary(p + "0.norm2")->forward(ctx, lat);
        ggml_tensor*      q  = unary(p + "0.to_q")->forward(ctx, ln);
        // The latents are appended to the image states as keys and values, so each query also sees
        // the other queries: 257 states and 16 queries give 273 slots. Only the latents are
        // updated; x stays the same for all layers and is normalised anew by each layer's norm1.
        ggml_tensor*      kv = unary(p + "0.to_kv")->forward(ctx, ggml_concat(g, xn, ln, 1)); // [2·dim, L+queries, B]
        auto              kv_parts = ggml_ext_chunk(ctx, kv, 2, 0, true);
        ggml_tensor*      a = ggml_ext_attention_ext(ctx, q, kv_parts[0], kv_parts[1], heads, nullptr, false, false);
        lat                 = ggml_add(g, lat, unary(p + "0.to_out")->forward(ctx, a));

        // The feed-forward part reads the latents after the attention residual has been added, so
        // the two steps can't be swapped.
        ggml_tensor* h = unary(p + "1.1")->forward(ctx, unary(p + "1.0")->forward(ctx, lat));
        h              = ggml_gelu_erf(g, ggml_ext_cont(ctx, h));
        lat            = ggml_add(g, lat, unary(p + "1.3")->forward(ctx, h));
    }
    // norm_out has output_dim channels, so it has to follow proj_out, which changes the width from
    // dim.
    return unary("norm_out")->forward(ctx, unary("proj_out")->forward(ctx, lat)); // [output_dim, queries, B]
}

// ---- runner --------------------------------------------------------------------------------

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), prefix_(prefix) {
    const std::string p = prefix + ".image_proj.";
    // The presence of this one tensor decides the variant; the sizes below fall back to defaults
    // when their own tensor is absent.
    use_resampler       = tensors.find(p + "latents") != tensors.end();
    if (use_resampler) {
        const int64_t dim           = stored_extent(tensors, p + "latents", 0, 1280);
        const int64_t num_queries   = stored_extent(tensors, p + "latents", 1, 16);
        // A Linear weight is stored as [inputs, outputs], so axis 0 gives the input width and axis
        // 1 the output width.
        const int64_t embedding_dim = stored_extent(tensors, p + "proj_in.weight", 0, 1280);
        const int64_t output_dim    = stored_extent(tensors, p + "proj_out.weight", 1, 2048);
        const int64_t ff_inner_dim  = stored_extent(tensors, p + "layers.0.1.1.weight", 1, 5120);
        int64_t       depth         = 0;
        // Counts consecutive layers from 0 and stops at the first missing index: layers 0 to 3
        // give a depth of 4.
        while (tensors.find(p + "layers." + std::to_string(depth) + ".0.to_q.weight") != tensors.end()) {
            ++depth;
        }
        num_image_tokens = num_queries;
        resampler = std::make_unique<Resampler>(dim, depth, num_queries, embedding_dim, output_dim, ff_inner_dim);
        resampler->init(params_ctx, tensors, prefix + ".image_proj");
    } else {
        const int64_t cross_attention_dim = stored_extent(tensors, p + "norm.weight", 0, 768);
        const int64_t clip_embeddings_dim = stored_extent(tensors, p + "proj.weight", 0, 1024);
        const int64_t out_width           = stored_extent(tensors, p + "proj.weight", 1, 3072);
        // The token count is not stored but follows from the widths: 3072 / 768 = 4. A zero width
        // gives 0 tokens instead of a division by zero.
        const int64_t num_tokens          = cross_attention_dim == 0 ? 0 : out_width / cross_attention_dim;
        num_image_tokens                  = num_tokens;
        image_proj = std::make_unique<ImageProjModel>(num_tokens, cross_attention_dim, clip_embeddings_dim);
        image_proj->init(params_ctx, tensors, prefix + ".image_proj");
    }
}

IPAdapterRunner::~IPAdapterRunner() = default;

void IPAdapterRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string&) {
    // The constructor fills exactly one of the pointers, so one block's weights are reported,
    // under the same names it was initialised with.
    if (resampler) {
        resampler->get_param_tensors(tensors, prefix_ + ".image_proj");
    } else if (image_proj) {
        image_proj->get_param_tensors(tensors, prefix_ + ".image_proj");
    }
}

ggml_cgraph* IPAdapterRunner::build_graph(const vx::Tensor<float>& clip_output) {
    ggml_cgraph*      gf  = new_graph_custom(kIPAdapterGraphSize);
    ggml_tensor*      x   = make_optional_input(clip_output);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* y = use_resampler ? resampler->forward(&ctx, x) : image_proj->forward(&ctx, x);
    ggml_build_forward_expand(gf, y);
    return gf;
}

std::optional<vx::Tensor<float>> IPAdapterRunner::compute(int n_threads, const vx::Tensor<float>& clip_output) {
    // The resampler takes hidden states and the plain projection a pooled embedding, and their
    // widths may differ, so the expected width comes from the block in use.
    const int64_t want = use_resampler ? resampler->embedding_dim : image_proj->clip_embeddings_dim;
    // The rank is tested first because shape()[0] needs at least one axis. Only the innermost
    // extent is compared; the number of hidden states may vary.
    if (clip_output.dim() < 1 || clip_output.dim() > 5 || clip_output.numel() == 0 || clip_output.shape()[0] != want) {
        LOG_ERROR("%s: the CLIP vision output must be %lld wide", get_desc().c_str(), (long long)want);
        return std::nullopt;
    }
    return GGMLRunner::compute([&] { return build_graph(clip_output); }, n_threads, true);
}

} // namespace IPAdapter
