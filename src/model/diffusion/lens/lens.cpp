// The Lens diffusion runner.

#include "model/diffusion/lens/lens.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace Lens {

namespace {

// count values from start to end inclusive, in single precision.
std::vector<float> ramp(float start, float end, int64_t count) {
    // Prefilled with start, so a count of 1 returns {start} and never divides by count - 1.
    std::vector<float> out(static_cast<size_t>(count), start);
    if (count > 1) {
        const float step = (end - start) / static_cast<float>(count - 1);
        for (int64_t k = 0; k < count; k++) {
            // Each value is computed from its index rather than by adding step repeatedly, so
            // rounding doesn't build up along the ramp.
            out[static_cast<size_t>(k)] = start + static_cast<float>(k) * step;
        }
    }
    return out;
}

LensConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // A registered override replaces the defaults before detection. Its text_hidden_size matters
    // most, because detection divides the txt_in width by it and never reads it from the weights.
    const LensConfig base = vx::network_override_config<LensConfig>("lens").value_or(LensConfig{});
    LensConfig c          = LensConfig::detect_from_weights(tensor_storage_map, prefix, base);
    // Has to run before the model is constructed from these sizes; it throws on sizes that can't
    // be built.
    check_buildable(c);
    return c;
}

} // namespace

// axes must be at least 3, since grid ids write slots 1 and 2. With H = 4 the rows are -2..1, with
// H = 5 they are -2..2.
Rope::Embedding lens_rope_ids(int64_t W, int64_t H, int32_t batch, int64_t text_len, size_t axes) {
    const std::vector<float> rows = ramp(static_cast<float>(-(H / 2)), static_cast<float>(-(H / 2) + H - 1), H);
    const std::vector<float> cols = ramp(static_cast<float>(-(W / 2)), static_cast<float>(-(W / 2) + W - 1), W);
    const float s                 = static_cast<float>(std::max(H / 2, W / 2));
    // Both ends are included, so the step is text_len / (text_len - 1), slightly above 1. With s =
    // 32 and 5 tokens the positions are 32, 33.25, 34.5, 35.75, 37.
    const std::vector<float> text = ramp(s, s + static_cast<float>(text_len), text_len);

    std::vector<std::vector<float>> item;
    item.reserve(static_cast<size_t>(H * W + text_len));
    // Columns run fastest, the same order in which the model flattens the latent into tokens.
    // Changing one without the other would give tokens the wrong positions.
    for (float r : rows) {
        for (float c : cols) {
            std::vector<float> id(axes, 0.0f);
            id[1] = r;
            id[2] = c;
            item.push_back(std::move(id));
        }
    }
    for (float p : text) {
        item.emplace_back(axes, p);
    }

    Rope::Embedding embedding;
    embedding.batch_size            = batch;
    // Counts the tokens of one item, while ids below holds the same list once for each batch item.
    embedding.positions.token_count = item.size();
    Rope::SpatialRegion region;
    region.begin  = 0;
    region.count  = static_cast<size_t>(H * W);
    region.height = static_cast<float>(H);
    region.width  = static_cast<float>(W);
    embedding.positions.regions.push_back(region);
    for (int32_t b = 0; b < batch; b++) {
        embedding.ids.insert(embedding.ids.end(), item.begin(), item.end());
    }
    return embedding;
}

// config is declared before model, so it is detected and checked by the time model is built from
// it. The weights are bound last, once the block tree exists.
LensRunner::LensRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

LensRunner::~LensRunner() = default;

void LensRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string LensRunner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels);
}

std::string LensRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                    const vx::Tensor<float>& context) const {
    return step_input_error(x, timesteps, context, config.text_input_width(), "a context", "T");
}

vx::Tensor<float> LensRunner::compute(int n_threads, const DiffusionParams& params) {
    // Must come before the dereferences of x and timesteps below. The context isn't dereferenced
    // here; the other overload checks it.
    if (!has_step_inputs(params)) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context));
}

vx::Tensor<float> LensRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context) {
    // Bad inputs are turned away here with a log line, before build_graph, whose asserts would
    // abort the process.
    const std::string error = input_error(x, timesteps, context);
    if (!error.empty()) {
        LOG_ERROR("lens: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context); }, n_threads, x);
}

vx::Tensor<float> LensRunner::rope_table(const vx::TensorShape& x_shape, int64_t text_len) {
    const int32_t   batch     = static_cast<int32_t>(x_shape.size() >= 4 ? x_shape[3] : 1);
    Rope::Embedding embedding = lens_rope_ids(x_shape[0], x_shape[1], batch, text_len, config.axes_dim.size());
    // Read before embedding is moved away below. A 64 x 64 latent with 20 text tokens and one item
    // gives 4096 + 20 = 4116.
    const int64_t   tokens    = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* LensRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context) {
    ggml_cgraph* gf           = new_graph_custom(40960);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // One latent for each evaluation; compute has already refused larger batches with an error.
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);

    // The key gathers the values the table is built from: latent and context shapes, theta, the
    // axis split and the circular flags. A new input to rope_table must be added here too, or a
    // stale table could be reused.
    vx::PECacheKey key("lens.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.rope_theta).add(config.axes_dim).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y);
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t text_len        = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, text_len); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, timesteps_in, context_in, pe));
    return gf;
}

} // namespace Lens
