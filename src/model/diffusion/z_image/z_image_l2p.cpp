// The Z-Image L2P diffusion runner.

#include "model/diffusion/z_image/z_image_l2p.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/z_image/z_image.h"

namespace ZImageL2P {

namespace {

// The patch side at which the transformer's feature map is as large as the
// local decoder's image after its four poolings.
constexpr int kDecoderPatch = 16;

// Runs one evaluation of the pixel-space network, from vetted inputs to a computed graph. Sizes
// are checked once, while the runner is being constructed, and an unsupported config throws before
// the model is built from it. For each evaluation, compute refuses unusable inputs and then hands
// run_graph a callback to build_graph, which wires image, timestep, caption and rotary table into
// the model. The rotary table comes from rope_table through the positional cache.
const ZImageL2PConfig& checked(const ZImageL2PConfig& c) {
    ZImage::check_buildable(c, "Z-Image L2P");
    if (c.patch_size != kDecoderPatch) {
        throw std::runtime_error(vx_format("Z-Image L2P: unsupported model: patch size %d; the local decoder takes "
                                           "features of 16 x 16 pixel patches",
                                           c.patch_size));
    }
    return c;
}

} // namespace

// Members are initialised in the order the class declares them, so config must stay declared
// before model, which is built from it.
ZImageL2PRunner::ZImageL2PRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(ZImageL2PConfig::detect_from_weights(tensor_storage_map, prefix))),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

ZImageL2PRunner::~ZImageL2PRunner() = default;

void ZImageL2PRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string ZImageL2PRunner::latent_error(const vx::TensorShape& shape) const {
    const std::string error = latent_shape_error(shape, config.in_channels, 1, "an image");
    if (!error.empty()) {
        return error;
    }
    // The decoder halves the image four times and later joins equal-sized maps, so a remainder
    // cannot be absorbed. A 1024 x 768 image gives 64 x 48 patches; a side of 1000 leaves 8 pixels
    // over and is refused.
    if (shape[0] % config.patch_size != 0 || shape[1] % config.patch_size != 0) {
        return "x->ne[0] % config.patch_size == 0 && x->ne[1] % config.patch_size == 0";
    }
    return "";
}

vx::Tensor<float> ZImageL2PRunner::compute(int n_threads, const DiffusionParams& params) {
    // Every refusal logs its reason and returns an empty tensor, which is how a caller recognises
    // the failure; nothing is thrown here.
    auto refuse = [](const std::string& why) {
        LOG_ERROR("%s", why.c_str());
        return vx::Tensor<float>();
    };
    if (params.x == nullptr) {
        return refuse("z_image_l2p: inputs.x != nullptr");
    }
    if (params.timesteps == nullptr) {
        return refuse("z_image_l2p: inputs.timesteps != nullptr");
    }
    // An empty reference tensor counts as none given, so only one with content is refused.
    if (params.ref_latents != nullptr && !params.ref_latents->empty()) {
        return refuse("Z-Image L2P reference-image conditioning is not supported");
    }
    if (params.context == nullptr || params.context->empty()) {
        return refuse("Z-Image L2P requires a text condition");
    }
    // The references can be bound only now, after the null checks on both pointers.
    const vx::Tensor<float>& x       = *params.x;
    const vx::Tensor<float>& context = *params.context;
    if (const std::string error = latent_error(x.shape()); !error.empty()) {
        return refuse("z_image_l2p: " + error);
    }
    if (const std::string error = one_timestep_error(*params.timesteps); !error.empty()) {
        return refuse("z_image_l2p: " + error);
    }
    if (const std::string error = ZImage::caption_error(config, context.shape()); !error.empty()) {
        return refuse("z_image_l2p: " + error);
    }
    return run_graph([&] { return build_graph(x, *params.timesteps, context); }, n_threads, x);
}

// Position ids are made first, one entry per token, then expanded into a 2 x 2 block per rotated
// pair. A 1024 x 1024 image with 50 caption tokens gives 64 + 4096 = 4160 tokens, hence a table of
// [2, 2, 64, 4160] at the default axes_dim_sum of 128.
vx::Tensor<float> ZImageL2PRunner::rope_table(const vx::TensorShape& x_shape, int64_t context_len) {
    Rope::Embedding embedding = ZImage::joint_rope_ids(config, x_shape, context_len);
    // The count is taken before embedding is moved from below.
    const int64_t   tokens    = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dims.begin(), config.axes_dims.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* ZImageL2PRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context) {
    ggml_cgraph* gf           = new_graph_custom(24576);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    // These asserts repeat conditions latent_error already turns into a logged refusal; they stop
    // a direct caller of build_graph.
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(x_in->ne[0] % config.patch_size == 0 && x_in->ne[1] % config.patch_size == 0);

    // The key must include whatever changes the table's contents. A setting added to rope_table
    // but not here could bring back a table computed for the old value.
    vx::PECacheKey key("z_image_l2p.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.rope_theta).add(config.axes_dims).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y).add(config.patch_size);
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t context_len     = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, context_len); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.forward(&ctx, x_in, timesteps_in, context_in, pe); // [W, H, 3, 1]
    // Expanding from the output adds everything it depends on to the graph.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace ZImageL2P
