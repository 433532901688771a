// The Iris-3B diffusion runner.

#include "model/diffusion/iris/iris.h"

#include <limits>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/pid/pid_tables.h"
#include "registry/network_override.h"

namespace Iris {

namespace {

// Runs one evaluation of the network: it checks the inputs, prepares the positional tables and the
// text mask on the CPU side, and builds the graph that ties them to the model. The configuration
// is detected from the stored weights, starting from an accepted one that a network override can
// replace, and it fixes the shapes used everywhere else. compute reports bad input as a log line
// and an empty tensor before any graph is built, while build_graph asserts on the same shape
// rules. Tables are cached under keys made of the sizes they depend on; the mask depends on the
// prompt and is made anew for each graph.
IrisConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const IrisConfig accepted = vx::network_override_config<IrisConfig>("Iris-3B").value_or(IrisConfig{});
    return IrisConfig::detect_from_weights(tensor_storage_map, prefix, accepted);
}

} // namespace

IrisRunner::IrisRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    // config is declared before model in the class and therefore initialised first, which the
    // model's constructor relies on. The weights are created here under the same prefix the sizes
    // were detected with.
    model.init(params_ctx, tensor_storage_map, prefix);
}

IrisRunner::~IrisRunner() = default;

void IrisRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string IrisRunner::latent_error(const vx::TensorShape& shape) const {
    // The general check comes first, so the two sides are indexed only once the shape has been
    // accepted as an image.
    const std::string error = latent_shape_error(shape, 3, 1, "an image");
    if (!error.empty()) {
        return error;
    }
    // Both sides must split into whole patches: with a patch size of 16, a side of 1024 passes and
    // 1000 is refused. The text returned is the condition that failed to hold.
    if (shape[0] % config.patch_size != 0 || shape[1] % config.patch_size != 0) {
        return "h % config.patch_size == 0 && w % config.patch_size == 0";
    }
    return "";
}

vx::Tensor<float> IrisRunner::compute(int n_threads, const DiffusionParams& params) {
    // The pointers are tested before the references below are bound to them.
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr || params.y == nullptr ||
        params.y->numel() == 0) {
        LOG_ERROR("Iris-3B requires text features and their padding mask");
        return {};
    }
    const vx::Tensor<float>& x       = *params.x;
    const vx::Tensor<float>& context = *params.context;
    std::string error                = latent_error(x.shape());
    const vx::TensorShape& cs        = context.shape();
    // Each later check runs only while error is empty, so the first problem found is the one
    // logged.
    if (error.empty()) {
        error = one_timestep_error(*params.timesteps);
    }
    // The features of all text layers lie end to end in the first axis, hence text_dim *
    // text_layers. The rank is tested before cs[0] and cs[1] are read, and a third axis may only
    // be 1.
    if (error.empty() && (cs.size() < 2 || cs.size() > 3 || cs[0] != config.text_dim * config.text_layers ||
                          cs[1] != config.text_len || (cs.size() == 3 && cs[2] != 1))) {
        error = vx_format("expects text features [%lld, %lld, 1], got %s",
                          (long long)(config.text_dim * config.text_layers), (long long)config.text_len,
                          vx::tensor_shape_to_string(cs).c_str());
    }
    if (error.empty() && params.y->numel() != config.text_len) {
        error = vx_format("expects a padding mask of %lld slots, got %lld", (long long)config.text_len,
                          (long long)params.y->numel());
    }
    if (!error.empty()) {
        LOG_ERROR("Iris-3B: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, *params.timesteps, context, *params.y); }, n_threads, x);
}

vx::Tensor<float> IrisRunner::text_mask(const vx::Tensor<float>& y) {
    const int64_t      nt = y.numel();
    // Starts with everything blocked; the mask is added to the attention scores, so -inf removes a
    // key and 0 keeps it.
    std::vector<float> mask(static_cast<size_t>(nt * nt), -std::numeric_limits<float>::infinity());
    for (int64_t i = 0; i < nt; i++) {
        for (int64_t j = 0; j < nt; j++) {
            // The diagonal stays open so that no row is entirely -inf, which would turn the
            // softmax into NaN when every slot is padding. For y = {1, 1, 0} the first two rows
            // are 0, 0, -inf and the last is 0, 0, 0.
            if (y.values()[static_cast<size_t>(j)] != 0.0f || i == j) {
                mask[static_cast<size_t>(i * nt + j)] = 0.0f;
            }
        }
    }
    return vx::Tensor<float>({nt, nt}, std::move(mask));
}

vx::Tensor<float> IrisRunner::joint_table(int64_t H, int64_t W) const {
    const int64_t p = config.patch_size, L = (H / p) * (W / p);
    // Text rows come first and image rows are appended, the order in which TrunkBlock joins its
    // slots; another order would rotate tokens by the wrong positions. A 1024 x 1024 image with
    // patches of 16 adds 64 * 64 = 4096 rows to the text_len text rows.
    std::vector<float> rows = Pid::make_rope_1d(static_cast<int>(config.text_len), static_cast<int>(config.head_dim),
                                                10000.0f);
    const std::vector<float> image = image_rope(H / p, W / p, config.head_dim);
    rows.insert(rows.end(), image.begin(), image.end());
    return vx::Tensor<float>({2, 2, config.head_dim / 2, config.text_len + L}, std::move(rows));
}

vx::Tensor<float> IrisRunner::pixel_table(int64_t H, int64_t W) const {
    // The pixel blocks attend over patches with their own head width, so this table has one row
    // per patch, no text rows, and d / 2 matrices of 2 x 2 in each.
    const int64_t p = config.patch_size, d = config.pixel_hidden / config.pixel_heads;
    return vx::Tensor<float>({2, 2, d / 2, (H / p) * (W / p)}, image_rope(H / p, W / p, d));
}

vx::Tensor<float> IrisRunner::pixel_positions(int64_t H, int64_t W) const {
    // One row per pixel, not per patch.
    return vx::Tensor<float>({config.pixel_dim, H * W, 1},
                             Pid::make_pixel_abs_pos(static_cast<int>(H), static_cast<int>(W),
                                                     static_cast<int>(config.pixel_dim)));
}

ggml_cgraph* IrisRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& y) {
    ggml_cgraph* gf           = new_graph_custom(196608);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* text         = make_optional_input(context);
    // ggml puts the fastest axis first, so ne[0] is the width and ne[1] the height.
    const int64_t h = x_in->ne[1], w = x_in->ne[0], nt = config.text_len;
    GGML_ASSERT(h % config.patch_size == 0 && w % config.patch_size == 0);
    GGML_ASSERT(text->ne[0] == config.text_dim * config.text_layers && text->ne[1] == nt);
    GGML_ASSERT(y.numel() == nt && x_in->ne[3] == 1);

    // The key must list every size the table function reads. If one were left out, a table built
    // for other sizes could be taken from the cache. The counter sits inside the callback, so it
    // rises only when a table is really computed.
    auto table = [&](const char* name, std::vector<int64_t> key_values, vx::Tensor<float> (IrisRunner::*make)(
                                                                            int64_t, int64_t) const) {
        vx::PECacheKey key(name);
        for (int64_t v : key_values) {
            key.add(v);
        }
        return pe_input(pe_cache, key, [&] {
            table_builds[name]++;
            return (this->*make)(h, w);
        });
    };
    const IrisConfig& c = config;
    ggml_tensor* joint  = table("iris.joint_pe", {h, w, c.text_len, c.patch_size, c.head_dim}, &IrisRunner::joint_table);
    ggml_tensor* pixel  = table("iris.pixel_pe", {h, w, c.patch_size, c.pixel_hidden, c.pixel_heads},
                                &IrisRunner::pixel_table);
    ggml_tensor* positions = table("iris.pixel_pos", {h, w, c.pixel_dim}, &IrisRunner::pixel_positions);

    // The mask is stored in a member before it becomes a graph input, since a local tensor would
    // be gone by the time the graph runs.
    mask_buffer       = text_mask(y);
    ggml_tensor* mask = make_optional_input(mask_buffer); // [nt, nt]

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model.forward(&ctx, x_in, timesteps_in, text, mask, joint, pixel, positions); // [W, H, 3, 1]
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Iris
