// The LingBot Video diffusion runner.

#include "model/diffusion/lingbot_video/lingbot_video.h"

#include <utility>

#include "core/log.h"
#include "model/common/rope.h"

namespace LingBotVideo {

// Runs one denoising evaluation: compute checks the latent, timestep and context first, then has a
// graph built around the model and executed. The rotary table depends on sizes and not on tensor
// values, so build_graph takes it from a one-entry cache and calls rope_table when the sizes
// change. The token order produced here, video first and text after it, must match the order in
// which the model joins its two streams, because entry i of the table rotates token i.
std::vector<std::vector<float>> lingbot_video_positions(int64_t t_len, int64_t h_len, int64_t w_len,
                                                        int64_t text_len) {
    std::vector<std::vector<float>> ids;
    ids.reserve(static_cast<size_t>(t_len * h_len * w_len + text_len));
    for (int64_t t = 0; t < t_len; t++) {
        for (int64_t h = 0; h < h_len; h++) {
            for (int64_t w = 0; w < w_len; w++) {
                // Frames are numbered after the last text position: with text_len = 3 the text
                // sits at 1, 2, 3 and frame 0 at 3 + 1 + 0 = 4, so text and video never share a
                // frame coordinate.
                ids.push_back({float(text_len + 1 + t), float(h), float(w)});
            }
        }
    }
    for (int64_t j = 0; j < text_len; j++) {
        // Text moves along the frame axis alone; a row and column of zero leave the values
        // belonging to those two axes unrotated.
        ids.push_back({float(j + 1), 0.0f, 0.0f});
    }
    return ids;
}

// The class declares config before model, so detection has finished when the model is sized from
// it. Swapping the two members would build the model from a config that is not yet set.
LingBotVideoRunner::LingBotVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                       const std::string&)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(LingBotVideoConfig::detect_from_weights(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

LingBotVideoRunner::~LingBotVideoRunner() = default;

void LingBotVideoRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string LingBotVideoRunner::latent_error(const vx::TensorShape& shape) const {
    if (shape.size() != 5) {
        return "x_tensor.dim() == 5";
    }
    // Zero extents must be caught here, since 0 is a multiple of any patch size and would pass the
    // divisibility checks below.
    for (int64_t e : shape) {
        if (e < 1) {
            return "x_tensor.numel() > 0";
        }
    }
    // Channels and batch are folded into one extent, as in the graph input. With 16 channels a
    // batch of 2 gives 32, which fails the channel comparison, so a batch needs no test of its
    // own.
    const int64_t folded[4] = {shape[0], shape[1], shape[2], shape[3] * shape[4]};
    return model.input_error(folded, true);
}

std::string LingBotVideoRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                            const vx::Tensor<float>& context) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    if (context.empty()) {
        return "!context_tensor.empty()";
    }
    error = one_timestep_error(timesteps);
    if (!error.empty()) {
        return error;
    }
    return sequence_shape_error(context.shape(), config.text_dim, "a context");
}

vx::Tensor<float> LingBotVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    if (!has_step_inputs(params)) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context));
}

vx::Tensor<float> LingBotVideoRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                              const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context) {
    const std::string error = input_error(x, timesteps, context);
    if (!error.empty()) {
        LOG_ERROR("lingbot_video: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context); }, n_threads, x);
}

vx::Tensor<float> LingBotVideoRunner::rope_table(int64_t W, int64_t H, int64_t T, int64_t text_len) {
    rope_builds++;
    Rope::Embedding embedding;
    embedding.batch_size = 1;
    // Latent extents become patch counts: 64 x 64 with 5 frames and patches of 1 x 2 x 2 gives 5 ·
    // 32 · 32 = 5120 video tokens, plus text_len. The divisions are exact because input_error has
    // refused other sizes.
    embedding.ids        = lingbot_video_positions(T / config.patch_t, H / config.patch_h, W / config.patch_w,
                                                   text_len);
    embedding.positions.token_count = embedding.ids.size();
    const int64_t          tokens   = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dims(config.axes_dims.begin(), config.axes_dims.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dims, embedding.layout, &embedding.frequencies);
    // No wrapped axes: the values go into the table as they are.
    return vx::Tensor<float>({2, 2, config.head_dim / 2, tokens}, std::move(embedding.values));
}

ggml_cgraph* LingBotVideoRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                             const vx::Tensor<float>& context) {
    ggml_cgraph* gf   = new_graph_custom(65536);
    ggml_tensor* x_in = make_optional_input(x); // [W, H, T, C·N]
    ggml_tensor* t_in = make_optional_input(timesteps);
    // build_graph is public and can be reached without compute, so the conditions it depends on
    // are asserted again here.
    GGML_ASSERT(x.dim() == 5);
    GGML_ASSERT(x_in->ne[3] == config.in_channels);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    GGML_ASSERT(x.shape()[4] == 1);

    // The key has to cover whatever shapes the table: latent extents, text length (through the
    // context's shape), patch sizes, theta, axes and head_dim. If rope_table comes to read another
    // setting, add it here, or a table made for different sizes would be reused.
    vx::PECacheKey key("lingbot_video.pe");
    key.add(x_in->ne[2]).add(x_in->ne[1]).add(x_in->ne[0]).add(x.shape()[4]).add_shape(context_in);
    key.add(config.patch_t).add(config.patch_h).add(config.patch_w).add(config.rope_theta).add(config.axes_dims);
    key.add(config.head_dim);
    const int64_t W = x_in->ne[0], H = x_in->ne[1], T = x_in->ne[2], text_len = context_in->ne[1];
    ggml_tensor*  pe = pe_input(pe_cache, key, [&] { return rope_table(W, H, T, text_len); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, t_in, context_in, pe));
    return gf;
}

} // namespace LingBotVideo
