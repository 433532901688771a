// The Boogu Image diffusion runner.

#include "model/diffusion/boogu_image/boogu_image.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace BooguImage {

namespace {

// Runs one evaluation of the Boogu Image transformer, from weight detection to graph. Construction
// detects and checks the sizes, then builds the model; each compute call validates its inputs
// before a graph is built from them. The graph needs a rotary table, which is made on the CPU from
// position ids and reused through the runner's cache while its key stays the same. Token order in
// the ids (text, references, noisy image) is the contract between the table and the model.
BooguImageConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    BooguImageConfig c = BooguImageConfig::detect_from_weights(tensor_storage_map, prefix);
    check_buildable(c);
    return c;
}

} // namespace

// With index 7, h 2 and w 3, one batch item appends (7,0,0), (7,0,1), (7,0,2), (7,1,0), (7,1,1),
// (7,1,2).
void append_spatial_ids(std::vector<std::vector<float>>& ids, int32_t batch, float index, int64_t h, int64_t w) {
    if (h <= 0 || w <= 0) {
        return;
    }
    for (int32_t b = 0; b < batch; b++) {
        for (int64_t r = 0; r < h; r++) {
            for (int64_t c = 0; c < w; c++) {
                ids.push_back({index, static_cast<float>(r), static_cast<float>(c)});
            }
        }
    }
}

Rope::Embedding boogu_rope_ids(const vx::TensorShape& x_shape, int64_t text_len,
                               const std::vector<vx::TensorShape>& ref_shapes, int64_t p) {
    Rope::Embedding embedding;
    embedding.batch_size = static_cast<int32_t>(x_shape.size() >= 4 ? x_shape[3] : 1);
    for (int32_t b = 0; b < embedding.batch_size; b++) {
        for (int64_t j = 0; j < text_len; j++) {
            const float v = static_cast<float>(j);
            // Text uses the same value on the three axes, so it advances along a diagonal.
            embedding.ids.push_back({v, v, v});
        }
    }
    // Two counters run side by side: index is a coordinate on the first axis, position a count of
    // tokens. They start equal and part after the first image.
    int64_t index    = text_len;
    int64_t position = text_len;
    auto add_image   = [&](const vx::TensorShape& shape) {
        // Shapes are [W, H, ...], so the rows come from shape[1]. Division rounds up, so a partial
        // patch still counts: 33 at p = 2 gives 17.
        const int64_t h = (shape[1] + p - 1) / p, w = (shape[0] + p - 1) / p;
        Rope::SpatialRegion region;
        region.begin  = static_cast<size_t>(position);
        region.count  = static_cast<size_t>(h * w);
        region.height = static_cast<float>(h);
        region.width  = static_cast<float>(w);
        region.y_axis = 1;
        region.x_axis = 2;
        embedding.positions.regions.push_back(region);
        append_spatial_ids(embedding.ids, embedding.batch_size, static_cast<float>(index), h, w);
        position += h * w;
        // The first-axis step is the larger grid side, not the token count. After 10 text tokens,
        // a 64 by 32 reference at p = 2 has h 16 and w 32: it sits at index 10 and fills positions
        // 10 to 521, and the next image gets index 42 and position 522.
        index += std::max(h, w);
    };
    for (const vx::TensorShape& shape : ref_shapes) {
        add_image(shape);
    }
    // The noisy image goes last, after the references in their given order.
    add_image(x_shape);
    embedding.positions.token_count = static_cast<size_t>(position);
    return embedding;
}

BooguImageRunner::BooguImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, VXVersion,
                                   std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    // config is declared before model in the class, so the model was built from detected and
    // checked sizes by the time its tensors are created here.
    model.init(params_ctx, tensor_storage_map, prefix);
}

BooguImageRunner::~BooguImageRunner() = default;

void BooguImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string BooguImageRunner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels);
}

std::string BooguImageRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context,
                                          const std::vector<vx::Tensor<float>>& refs) const {
    // The first problem found is returned; an empty string means the inputs are accepted.
    std::string error = step_input_error(x, timesteps, context, config.cap_feat_dim, "a context");
    if (!error.empty()) {
        return error;
    }
    for (const vx::Tensor<float>& ref : refs) {
        error = single_latent_error(ref.shape(), config.in_channels, "a reference latent");
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

vx::Tensor<float> BooguImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // This check must come first, because x and timesteps are dereferenced below.
    if (!has_step_inputs(params)) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), dit_ref_latents(params));
}

vx::Tensor<float> BooguImageRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                            const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                            const std::vector<vx::Tensor<float>>& refs) {
    // Validation happens before graph building, where the same conditions would hit an assertion
    // instead of giving an empty result.
    const std::string error = input_error(x, timesteps, context, refs);
    if (!error.empty()) {
        LOG_ERROR("boogu_image: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, refs); }, n_threads, x);
}

vx::Tensor<float> BooguImageRunner::rope_table(const vx::TensorShape& x_shape, int64_t text_len,
                                               const std::vector<vx::TensorShape>& ref_shapes) {
    Rope::Embedding embedding = boogu_rope_ids(x_shape, text_len, ref_shapes, config.patch_size);
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    std::vector<float> values = finish_rope_pe(std::move(embedding));
    // Each token owns 2 · 2 · rope_dim/2 = 2 · rope_dim floats, so with rope_dim 120 a table of
    // 24000 values covers 100 tokens.
    const int64_t tokens      = static_cast<int64_t>(values.size()) / (2 * config.rope_dim);
    return vx::Tensor<float>({2, 2, config.rope_dim / 2, tokens}, std::move(values));
}

ggml_cgraph* BooguImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                           const vx::Tensor<float>& context,
                                           const std::vector<vx::Tensor<float>>& refs) {
    ggml_cgraph* gf           = new_graph_custom(65536);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*> refs_in;
    std::vector<vx::TensorShape> ref_shapes;
    for (const vx::Tensor<float>& ref : refs) {
        refs_in.push_back(make_optional_input(ref));
        const ggml_tensor* r = refs_in.back();
        // Shapes are read back from the graph tensors, which have four dimensions, so a latent
        // given without a batch size gets 1 there.
        ref_shapes.push_back({r->ne[0], r->ne[1], r->ne[2], r->ne[3]});
    }

    // The key must cover everything the table depends on: input and reference shapes, rotary
    // settings, wrap flags and patch size. A new dependency of rope_table left out of it would let
    // a table for other positions be reused.
    vx::PECacheKey key("boogu.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.rope_theta).add(config.axes_dim).add(config.rope_dim);
    key.add(circular_x).add(circular_y).add(config.patch_size);
    key.add_shapes(refs_in);
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t text_len        = context_in->ne[1];
    // The callback supplies the table when the cache has none for this key.
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, text_len, ref_shapes); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, timesteps_in, context_in, pe, refs_in));
    return gf;
}

} // namespace BooguImage
