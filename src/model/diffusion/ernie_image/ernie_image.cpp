// The Ernie Image diffusion runner.

#include "model/diffusion/ernie_image/ernie_image.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"

namespace ErnieImage {

namespace {

// count positions 0 .. count - 1 in single precision (the ramp from 0 to count - 1).
std::vector<float> positions(int64_t count) {
    // Zero-filling settles the short cases: a count of 0 gives an empty vector and a count of 1
    // gives {0}. The loop is skipped for a count of 1 because last would be 0 and the division
    // would yield NaN.
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    if (count > 1) {
        const float last = static_cast<float>(count - 1);
        for (int64_t i = 0; i < count; i++) {
            // For a count of 4, last is 3 and i = 2 gives 2 * 3 / 3 = 2.
            out[static_cast<size_t>(i)] = static_cast<float>(i) * last / last;
        }
    }
    return out;
}

// Called from the constructor's initializer list, so check_buildable sees the detected sizes
// before the model is constructed from them.
ErnieImageConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    ErnieImageConfig c = ErnieImageConfig::detect_from_weights(tensor_storage_map, prefix);
    check_buildable(c);
    return c;
}

} // namespace

// With w = 3, h = 2 and text_len = 5 an item has 11 ids: (5,0,0), (5,0,1), (5,0,2), (5,1,0),
// (5,1,1), (5,1,2), then (0,0,0) to (4,0,0).
Rope::Embedding ernie_image_rope_ids(int64_t w, int64_t h, int32_t batch, int64_t text_len) {
    const std::vector<float> rows = positions(h);
    const std::vector<float> cols = positions(w);
    std::vector<std::vector<float>> item;
    item.reserve(static_cast<size_t>(h * w + text_len));
    for (float r : rows) {
        for (float c : cols) {
            // The first coordinate is one past the last text index, text_len - 1, so no image id
            // equals a text id.
            item.push_back({static_cast<float>(text_len), r, c});
        }
    }
    for (int64_t j = 0; j < text_len; j++) {
        item.push_back({static_cast<float>(j), 0.0f, 0.0f});
    }

    Rope::Embedding embedding;
    embedding.batch_size            = batch;
    embedding.layout                = Rope::EmbedNDLayout::SplitCosSin;
    // Counts one item's tokens, while ids below holds batch times as many.
    embedding.positions.token_count = item.size();
    Rope::SpatialRegion region;
    region.begin  = 0;
    region.count  = static_cast<size_t>(h * w);
    region.height = static_cast<float>(h);
    region.width  = static_cast<float>(w);
    // The axes index into the id triple: 1 is the row, 2 the column.
    region.y_axis = 1;
    region.x_axis = 2;
    embedding.positions.regions.push_back(region);
    for (int32_t b = 0; b < batch; b++) {
        embedding.ids.insert(embedding.ids.end(), item.begin(), item.end());
    }
    return embedding;
}

ErnieImageRunner::ErnieImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    // config is declared before model in the class, so it is already filled when model is
    // constructed from it; swapping the two declarations would break that.
    model.init(params_ctx, tensor_storage_map, prefix);
}

ErnieImageRunner::~ErnieImageRunner() = default;

void ErnieImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string ErnieImageRunner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels, config.patch_size);
}

std::string ErnieImageRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context) const {
    return step_input_error(x, timesteps, context, config.text_in_dim, "a context");
}

vx::Tensor<float> ErnieImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Must precede the dereferences of x and timesteps below.
    if (!has_step_inputs(params)) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context));
}

vx::Tensor<float> ErnieImageRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                            const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context) {
    // Checking here turns bad input into a logged error and an empty result; build_graph itself
    // only has assertions, which abort the process.
    const std::string error = input_error(x, timesteps, context);
    if (!error.empty()) {
        LOG_ERROR("ernie_image: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context); }, n_threads, x);
}

// Grid sizes come from integer division by the patch size. With a patch size of 2, a 64 x 32
// latent and 10 text tokens, the grid has 32 * 16 = 512 tokens, so one item has 522 and the table
// is [rope_dim, 1, 522, 2].
vx::Tensor<float> ErnieImageRunner::rope_table(const vx::TensorShape& x_shape, int64_t text_len) {
    const int64_t p         = config.patch_size;
    const int32_t batch     = static_cast<int32_t>(x_shape.size() >= 4 ? x_shape[3] : 1);
    Rope::Embedding embedding = ernie_image_rope_ids(x_shape[0] / p, x_shape[1] / p, batch, text_len);
    // Covers the whole batch, and is read before embedding is moved from in the return statement.
    const int64_t tokens    = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.theta), axes_dim,
                                      embedding.layout, &embedding.frequencies);
    return vx::Tensor<float>({config.rope_dim, 1, tokens, 2}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* ErnieImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                           const vx::Tensor<float>& context) {
    ggml_cgraph* gf           = new_graph_custom(40960);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // A direct caller bypasses the checks in compute and stops here on a batch or an empty
    // context.
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);

    // The key has to cover whatever rope_table depends on: the latent and context shapes, theta,
    // the axis split, rope_dim and the patch size. A setting newly used there must be added here
    // too, or a table made for the old value could be reused.
    vx::PECacheKey key("ernie_image.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.theta).add(config.axes_dim).add(config.rope_dim);
    key.add(circular_x).add(circular_y).add(config.patch_size);
    // Has four entries, so the batch fallback of 1 in rope_table is not taken on this path.
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t text_len        = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, text_len); });

    GGMLRunnerContext ctx = get_context(gf);
    // Only records the operations leading to the model's output; the values are computed when the
    // graph is run.
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, timesteps_in, context_in, pe));
    return gf;
}

} // namespace ErnieImage
