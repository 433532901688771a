// The Hunyuan Video diffusion runner.

#include "model/diffusion/hunyuan_video/hunyuan_video.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"

namespace HunyuanVideo {

namespace {

// The detected sizes, checked against what the catalogue holds for the final layer.
HunyuanVideoConfig checked(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    HunyuanVideoConfig c = HunyuanVideoConfig::detect_from_weights(tensor_storage_map, prefix);
    auto final_linear    = tensor_storage_map.find(prefix + ".final_layer.linear.weight");
    // A catalogue without this tensor skips the check, and the test for a positive volume protects
    // the modulo. With a patch volume of 4, a width of 64 passes and 66 throws.
    if (final_linear != tensor_storage_map.end() && c.patch_volume() > 0 &&
        final_linear->second.ne[1] % c.patch_volume() != 0) {
        throw std::runtime_error("hunyuan video: final layer width " + std::to_string(final_linear->second.ne[1]) +
                                 " is not a whole number of " + std::to_string(c.patch_volume()) + "-cell patches");
    }
    LOG_INFO("HunyuanVideo blocks: %d double, %d single", (int)c.depth, (int)c.depth_single_blocks);
    return c;
}

// Axes beyond the tensor's rank count as 1, so a [W, H, T] latent reads as having one channel and
// a missing batch axis as one sample.
int64_t extent(const vx::Tensor<float>& t, size_t axis) {
    return axis < t.shape().size() ? t.shape()[axis] : 1;
}

} // namespace

// The configuration is checked before model.init registers weights, so a checkpoint with an
// inconsistent final layer throws out of the constructor instead of leaving a half-loaded runner.
HunyuanVideoRunner::HunyuanVideoRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix, VXVersion version,
                                       std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(tensor_storage_map, prefix)),
      model(config),
      version(version) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void HunyuanVideoRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Returns the first problem found as text for the log, or an empty string when the inputs fit.
// build_graph relies on these checks: it reads x without a null test and joins c_concat to it
// along the channels.
std::string HunyuanVideoRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                            const vx::Tensor<float>& context,
                                            const vx::Tensor<float>& c_concat) const {
    if (x.dim() < 3 || x.dim() > 5 || extent(x, 4) != 1) {
        return "expects a latent [W, H, T, C]";
    }
    if (extent(x, 3) != config.out_channels) {
        return "x->ne[3] == config.out_channels";
    }
    int64_t channels = extent(x, 3);
    if (!c_concat.empty()) {
        // Width, height and frames must agree because the two tensors are concatenated along axis
        // 3, which needs equal sizes on the other axes.
        if (extent(c_concat, 0) != extent(x, 0) || extent(c_concat, 1) != extent(x, 1) ||
            extent(c_concat, 2) != extent(x, 2)) {
            return "the condition latent does not match the latent's size";
        }
        channels += extent(c_concat, 3);
    }
    // Fewer channels than the network takes are accepted, since build_graph fills the rest with
    // zeros. With in_channels = 33 and a latent of 16, a condition may bring up to 17 channels.
    if (channels > config.in_channels) {
        return "x->ne[3] <= config.in_channels";
    }
    std::string error = one_timestep_error(timesteps);
    if (!error.empty()) {
        return error;
    }
    if (context.empty()) {
        return "diffusion_params.context != nullptr";
    }
    return sequence_shape_error(context.shape(), config.context_in_dim, "a text context");
}

// Each of these inputs is optional: an empty one passes, and one whose branch is switched off in
// the configuration is not looked at, whatever its shape.
std::string HunyuanVideoRunner::extra_error(const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                                            const vx::Tensor<float>& byt5_context,
                                            const vx::Tensor<float>& vision_context,
                                            const vx::Tensor<float>& timestep_r) const {
    // Both the first axis and the total are compared, so a batch of two vectors or a transposed
    // one is refused as well.
    if (config.vec_in_dim > 0 && !y.empty() && (y.shape()[0] != config.vec_in_dim || y.numel() != config.vec_in_dim)) {
        return "expects a pooled vector of " + std::to_string(config.vec_in_dim) + " values";
    }
    if (config.guidance_embed && !guidance.empty() && guidance.numel() != 1) {
        return "expects one guidance value";
    }
    if (config.use_time_r && !timestep_r.empty() && timestep_r.numel() != 1) {
        return "expects one reference timestep";
    }
    if (config.use_byt5 && !byt5_context.empty()) {
        const std::string error = sequence_shape_error(byt5_context.shape(), 1472, "glyph states");
        if (!error.empty()) {
            return error;
        }
    }
    if (config.vision_in_dim > 0 && !vision_context.empty()) {
        return sequence_shape_error(vision_context.shape(), config.vision_in_dim, "vision tokens");
    }
    return "";
}

vx::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const HunyuanVideoExtra& extra = required_extra<HunyuanVideoExtra>(params);
    // Absent optional inputs become empty tensors, the form the other overload takes as "not
    // given". The arguments share one type, so a swapped pair would still compile; next_sigma goes
    // last, as timestep_r.
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.c_concat),
                   or_empty(params.y), or_empty(extra.guidance), or_empty(extra.byt5_features),
                   or_empty(extra.image_embed), or_empty(extra.next_sigma));
}

vx::Tensor<float> HunyuanVideoRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                              const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                              const vx::Tensor<float>& c_concat, const vx::Tensor<float>& y,
                                              const vx::Tensor<float>& guidance,
                                              const vx::Tensor<float>& byt5_context,
                                              const vx::Tensor<float>& vision_context,
                                              const vx::Tensor<float>& timestep_r) {
    // The second check runs only if the first one passes, so one error is logged per call, and the
    // caller recognises failure by the empty tensor.
    std::string error = input_error(x, timesteps, context, c_concat);
    if (error.empty()) {
        error = extra_error(y, guidance, byt5_context, vision_context, timestep_r);
    }
    if (!error.empty()) {
        LOG_ERROR("hunyuan_video: %s", error.c_str());
        return {};
    }
    return run_graph(
        [&] {
            return build_graph(x, timesteps, context, c_concat, y, guidance, byt5_context, vision_context,
                               timestep_r);
        },
        n_threads, x);
}

// Counts the tokens that stand before the image in the position table. The conditions mirror those
// in extra_error, so a disabled input adds nothing: 256 text, 70 glyph and 100 vision tokens give
// 426, or 356 without a vision branch. The pooled vector y is no sequence and is not counted.
int64_t HunyuanVideoRunner::text_length(const vx::Tensor<float>& context, const vx::Tensor<float>& byt5_context,
                                        const vx::Tensor<float>& vision_context) const {
    int64_t length = extent(context, 1);
    if (config.use_byt5 && !byt5_context.empty()) {
        length += extent(byt5_context, 1);
    }
    if (config.vision_in_dim > 0 && !vision_context.empty()) {
        length += extent(vision_context, 1);
    }
    return length;
}

vx::Tensor<float> HunyuanVideoRunner::rope_table(const vx::TensorShape& x_shape, int64_t text_len) {
    const int64_t pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    // Rounds to the nearest whole patch, with halves going up: 45 cells with a patch of 2 give (45
    // + 1) / 2 = 23, and a patch of 1 leaves the size unchanged.
    const int64_t t_len = (x_shape[2] + pt / 2) / pt;
    const int64_t h_len = (x_shape[1] + ph / 2) / ph;
    const int64_t w_len = (x_shape[0] + pw / 2) / pw;

    Rope::Embedding embedding;
    embedding.batch_size            = 1;
    embedding.positions.token_count = static_cast<size_t>(text_len);
    // Text tokens all sit at position (0, 0, 0), so their order is not expressed by this table.
    embedding.ids.assign(static_cast<size_t>(text_len), std::vector<float>(3, 0.0f));
    // Width runs fastest, then height, then time. This order must stay in step with the order of
    // the image tokens, because rows of the table are matched to tokens by index.
    for (int64_t t = 0; t < t_len; t++) {
        for (int64_t h = 0; h < h_len; h++) {
            for (int64_t w = 0; w < w_len; w++) {
                embedding.ids.push_back({static_cast<float>(t), static_cast<float>(h), static_cast<float>(w)});
            }
        }
    }
    // Text plus image: 256 text tokens and a 64 x 64 x 5 latent with patch sizes 1, 2, 2 give 256
    // + 5 * 32 * 32 = 5376.
    const int64_t tokens = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    // The returned shape holds axes_dim_sum / 2 matrices of 2 x 2 per token, so the entries of
    // axes_dim have to add up to axes_dim_sum.
    embedding.values =
        Rope::embed_nd(embedding.ids, 1, config.theta, axes_dim, embedding.layout, &embedding.frequencies);
    // The table does not wrap: the circular switches only enter the cache key.
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, std::move(embedding.values));
}

ggml_cgraph* HunyuanVideoRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                             const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                             const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                                             const vx::Tensor<float>& byt5_context,
                                             const vx::Tensor<float>& vision_context,
                                             const vx::Tensor<float>& timestep_r) {
    ggml_cgraph* gf      = new_graph_custom(65536);
    ggml_tensor* x_in    = make_optional_input(x);
    ggml_tensor* t_in    = make_optional_input(timesteps);
    ggml_tensor* ctx_in  = make_optional_input(context);
    ggml_tensor* cc_in   = make_optional_input(c_concat);
    ggml_tensor* y_in    = make_optional_input(y);
    ggml_tensor* g_in    = make_optional_input(guidance);
    ggml_tensor* byt5_in = make_optional_input(byt5_context);
    ggml_tensor* vis_in  = make_optional_input(vision_context);
    ggml_tensor* tr_in   = make_optional_input(timestep_r);

    GGMLRunnerContext ctx = get_context(gf);
    if (cc_in != nullptr) {
        // The condition's channels follow the latent's; the padding below comes after both, so a
        // missing condition leaves zeros in its place.
        x_in = ggml_concat(ctx.ggml_ctx, x_in, cc_in, 3); // [W, H, T, C + C']
    }
    if (x_in->ne[3] < config.in_channels) {
        x_in = ggml_pad(ctx.ggml_ctx, x_in, 0, 0, 0, static_cast<int>(config.in_channels - x_in->ne[3]));
    }

    const int64_t text_len = text_length(context, byt5_context, vision_context);
    vx::PECacheKey key("hunyuan.pe");
    // The key has to cover whatever rope_table reads, or a table made for another size could be
    // reused. x_in is taken after concatenation and padding, and text_len is added separately
    // because ctx_in's shape does not show the glyph and vision tokens.
    key.add_shape(x_in).add_shape(ctx_in);
    key.add(config.theta).add(config.axes_dim).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y);
    key.add(config.patch_size[0]).add(config.patch_size[1]).add(config.patch_size[2]).add(text_len);
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, text_len); });

    ggml_tensor* out = model.forward(&ctx, x_in, t_in, ctx_in, pe, g_in, y_in, byt5_in, vis_in, tr_in, 1);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace HunyuanVideo
