// The MOSS-Image diffusion runner.

#include "model/diffusion/moss_image/moss_image.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace MOSSImage {

namespace {

// Runs inside the constructor's initializer list, so sizes that fail the check throw before the
// model is built from them.
MOSSImageConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    MOSSImageConfig c = MOSSImageConfig::detect_from_weights(tensor_storage_map, prefix);
    check_buildable(c);
    return c;
}

} // namespace

Rope::Embedding moss_image_rope_ids(int64_t w, int64_t h, int64_t text_len) {
    Rope::Embedding embedding;
    embedding.batch_size = 1;
    embedding.ids.reserve(static_cast<size_t>(h * w + text_len));
    // The grid is centred on zero: h = 4 gives row0 = 1.5 and rows -1.5, -0.5, 0.5, 1.5, while h =
    // 3 gives -1, 0, 1.
    const float row0 = static_cast<float>(h - 1) / 2.0f;
    const float col0 = static_cast<float>(w - 1) / 2.0f;
    for (int64_t r = 0; r < h; r++) {
        for (int64_t c = 0; c < w; c++) {
            // Every image token shares the second coordinate text_len, one past the last text
            // token's text_len - 1, so image and text never have the same position there.
            embedding.ids.push_back(
                {0.0f, static_cast<float>(text_len), static_cast<float>(r) - row0, static_cast<float>(c) - col0});
        }
    }
    for (int64_t j = 0; j < text_len; j++) {
        embedding.ids.push_back({0.0f, static_cast<float>(j), 0.0f, 0.0f});
    }
    // Counts image and text tokens together, so it has to follow both loops. The region below
    // covers only the first h * w ids and relies on the image having been pushed first.
    embedding.positions.token_count = embedding.ids.size();
    Rope::SpatialRegion region;
    region.begin  = 0;
    region.count  = static_cast<size_t>(h * w);
    region.height = static_cast<float>(h);
    region.width  = static_cast<float>(w);
    region.y_axis = 2;
    region.x_axis = 3;
    embedding.positions.regions.push_back(region);
    return embedding;
}

// Zero or a negative n gives an empty vector, and neither enters the loop. With n = 4, half is 2
// and the frequencies are 1 and 0.01, so out holds cos(t), cos(0.01t), sin(t), sin(0.01t).
void moss_image_timestep_features(float t, int64_t n, std::vector<float>& out) {
    out.assign(static_cast<size_t>(n > 0 ? n : 0), 0.0f);
    const int64_t half = n / 2;
    for (int64_t i = 0; i < half; i++) {
        // The division is done in double; with integers, i / half would be 0 for every i in the
        // loop and all the frequencies would be equal.
        const double angle = static_cast<double>(t) * std::pow(10000.0, -static_cast<double>(i) / half);
        out[static_cast<size_t>(i)]        = static_cast<float>(std::cos(angle));
        out[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(angle));
    }
}

// Members are initialised in the order they are declared, so config has to stay declared ahead of
// model, which is constructed from it.
MOSSImageRunner::MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

MOSSImageRunner::~MOSSImageRunner() = default;

void MOSSImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string MOSSImageRunner::latent_error(const vx::TensorShape& shape) const {
    // The rank is tested first because the later terms index the shape. A three-dimensional latent
    // counts as a batch of one, so shape[3] is read only when it exists.
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < 1 || shape[1] < 1 || shape[2] != config.channels ||
        (shape.size() == 4 && shape[3] != 1)) {
        return vx_format("expects a latent [W, H, %lld, 1], got %s", (long long)config.channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

bool MOSSImageRunner::inputs_usable(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                    const vx::Tensor<float>& text) const {
    if (x.empty() || timesteps.empty() || text.empty() || !latent_error(x.shape()).empty()) {
        return false;
    }
    const vx::TensorShape& s = text.shape();
    // Accepts [text_dim, L] and [text_dim, L, 1] with at least one token. The size checks come
    // before s[0] and s[2] are read.
    return s.size() >= 2 && s.size() <= 3 && s[0] == config.text_dim && s[1] >= 1 && (s.size() == 2 || s[2] == 1);
}

vx::Tensor<float> MOSSImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to come before the call below, which dereferences params.x and params.timesteps.
    if (!has_step_inputs(params)) {
        return {};
    }
    // Null when the params hold no record or one of another type; the list then stays empty and no
    // block is skipped.
    const SkipLayerExtra* extra = params.get_extra<SkipLayerExtra>();
    std::vector<int> skip_layers;
    if (extra != nullptr && extra->skip_layers != nullptr) {
        skip_layers = *extra->skip_layers;
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), skip_layers);
}

vx::Tensor<float> MOSSImageRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<float>& text,
                                           const std::vector<int>& skip_layers) {
    if (!inputs_usable(x, timesteps, text)) {
        LOG_ERROR("MOSS-Image requires latents, timesteps and text features");
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, text, skip_layers); }, n_threads, x);
}

vx::Tensor<float> MOSSImageRunner::rope_table(int64_t w, int64_t h, int64_t text_len) {
    Rope::Embedding embedding = moss_image_rope_ids(w, h, text_len);
    const int64_t tokens      = static_cast<int64_t>(embedding.ids.size());
    // The head is split evenly over the four id axes. A head_dim of 128 gives 32 per axis and a
    // table of [2, 2, 64, tokens].
    const int axis            = static_cast<int>(config.head_dim / 4);
    embedding.values          = Rope::embed_nd(embedding.ids, embedding.batch_size, 10000.0f, {axis, axis, axis, axis},
                                               embedding.layout, &embedding.frequencies);
    // The token count was taken earlier because the embedding is moved from here.
    return vx::Tensor<float>({2, 2, config.head_dim / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* MOSSImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& text, const std::vector<int>& skip_layers) {
    ggml_cgraph* gf      = new_graph_custom(65536);
    ggml_tensor* x_in    = make_optional_input(x);
    ggml_tensor* text_in = make_optional_input(text);
    GGML_ASSERT(x_in->ne[3] == 1 && x_in->ne[2] == config.channels && text_in->ne[0] == config.text_dim);

    const int64_t W = x_in->ne[0], H = x_in->ne[1], L_txt = text_in->ne[1];
    vx::PECacheKey key("moss_image.pe");
    // The table is reused whenever the key matches, so anything that changes its values must be
    // added here. W and H are separate entries because a 64 x 32 and a 32 x 64 latent have equal
    // token counts but different positions.
    key.add(H).add(W).add(L_txt).add(config.head_dim).add(circular_x).add(circular_y);
    ggml_tensor* pe = pe_input(cache, key, [&] { return rope_table(W, H, L_txt); });

    // Only the first timestep is used, which fits the batch of one. The features go into a member
    // because their memory must outlive this function; a local vector would be gone by the time
    // the graph runs.
    moss_image_timestep_features(timesteps.values()[0], config.timestep_freq_dim, t_features_);
    ggml_tensor* t_in = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, config.timestep_freq_dim, 1, 1);
    set_backend_tensor_data(t_in, t_features_.data()); // read when the graph runs

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, t_in, text_in, pe, skip_layers));
    return gf;
}

} // namespace MOSSImage
