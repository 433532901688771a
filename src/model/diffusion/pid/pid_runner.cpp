// The PiD diffusion runner.

#include "model/diffusion/pid/pid_runner.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/pid/pid_tables.h"
#include "registry/network_override.h"

namespace Pid {

namespace {

// Checks the inputs of the network and runs it on a backend. The compute that takes
// DiffusionParams unpacks them and calls the one that takes tensors, which validates through
// input_error and lets run_graph call build_graph. That method creates the input tensors, fetches
// the position tables for the padded image size and hands everything to the model. Rejected inputs
// are logged and give an empty tensor, whereas an unsupported checkpoint throws already during
// construction, when the configuration is detected.
constexpr float kImageRopeTheta  = 10000.0f;
constexpr float kImageRopeExtent = 16.0f;

// An override only replaces the starting point. Detection runs on top of it, so widths found in
// the weights win, and block counts can only grow beyond the override's.
PixelDiTConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const PixelDiTConfig base = vx::network_override_config<PixelDiTConfig>("PiD").value_or(PixelDiTConfig{});
    return PixelDiTConfig::detect_from_weights(tensor_storage_map, prefix, base);
}

// Extents 3 or 4 (the fourth a batch of 1) of an image-like tensor, or 2 or 3
// of a token sequence: "" or why not.
bool single_batch(const vx::TensorShape& s, size_t rank) {
    // With rank 3, {64, 64, 16} and {64, 64, 16, 1} pass and {64, 64, 16, 2} does not. The size is
    // compared first so that s[rank] is read only when it exists.
    return s.size() == rank || (s.size() == rank + 1 && s[rank] == 1);
}

} // namespace

// The model is built from config, so config has to be detected before it.
PiDRunner::PiDRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

PiDRunner::~PiDRunner() = default;

void PiDRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string PiDRunner::latent_error(const vx::TensorShape& shape) const {
    // single_batch comes first because it guarantees the three extents read after it. Width and
    // height need not be multiples of the patch size, since the network pads them.
    if (!single_batch(shape, 3) || shape[0] < 1 || shape[1] < 1 || shape[2] != config.in_channels) {
        return vx_format("expects an image [W, H, %lld, 1], got %s", (long long)config.in_channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

std::string PiDRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                   const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                                   const vx::Tensor<float>& sigma) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    // The graph is built for a batch of one, so each of these holds a single value.
    if (timesteps.numel() != 1 || sigma.numel() != 1) {
        return vx_format("expects one timestep and one sigma, got %lld and %lld", (long long)timesteps.numel(),
                         (long long)sigma.numel());
    }
    const vx::TensorShape& cs = context.shape();
    // Only an empty text is refused for its length; one beyond max_text_tokens passes and is cut
    // in PixelDiT::forward.
    if (!single_batch(cs, 2) || cs[0] != config.context_dim || cs[1] < 1) {
        return vx_format("expects text features [%lld, n, 1], got %s", (long long)config.context_dim,
                         vx::tensor_shape_to_string(cs).c_str());
    }
    const vx::TensorShape& ls = lq.shape();
    // Compares with the channels as handed in, before unpatchifying: 128 and not 32 for a latent
    // packed 2 x 2. The spatial size is left open because LQProjection2D resizes to the patch
    // grid.
    if (!single_batch(ls, 3) || ls[0] < 1 || ls[1] < 1 || ls[2] != config.lq_latent_channels) {
        return vx_format("expects a reference latent [w, h, %lld, 1], got %s", (long long)config.lq_latent_channels,
                         vx::tensor_shape_to_string(ls).c_str());
    }
    return "";
}

vx::Tensor<float> PiDRunner::compute(int n_threads, const DiffusionParams& params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr ||
        params.ref_latents == nullptr || params.ref_latents->empty()) {
        LOG_ERROR("PiD requires the noisy image, timesteps, text features and a reference latent");
        return {};
    }
    // A sigma of 0 removes the exp(log_alpha) · sigma term, so on this path the gates depend only
    // on the tokens and the reference.
    const vx::Tensor<float> sigma({1}, {0.0f});
    // Only the first reference latent is used; further ones are ignored.
    return compute(n_threads, *params.x, *params.timesteps, *params.context, params.ref_latents->front(), sigma);
}

vx::Tensor<float> PiDRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                                     const vx::Tensor<float>& sigma) {
    // Has to precede the graph: build_graph reads the extents without testing them, and a mismatch
    // would surface only inside the ggml operations.
    const std::string error = input_error(x, timesteps, context, lq, sigma);
    if (!error.empty()) {
        LOG_ERROR("PiD: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, lq, sigma); }, n_threads, x);
}

ggml_cgraph* PiDRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                    const vx::Tensor<float>& context, const vx::Tensor<float>& lq,
                                    const vx::Tensor<float>& sigma) {
    ggml_cgraph* gf           = new_graph_custom(196608);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    ggml_tensor* lq_in        = make_optional_input(lq);
    ggml_tensor* sigma_in     = make_optional_input(sigma);

    const PixelDiTConfig& c = config;
    const int64_t p = c.patch_size, W0 = x_in->ne[0], H0 = x_in->ne[1];
    // Repeats the padding of PixelDiT::forward, because the tables must have one entry per padded
    // patch or pixel. A width of 1000 with p = 16 gives W = 1008 and Wp = 63.
    const int64_t W = W0 + (p - W0 % p) % p, H = H0 + (p - H0 % p) % p, Wp = W / p, Hp = H / p;
    const int64_t n_txt = std::min(c.max_text_tokens, context_in->ne[1]);
    // Widths per attention head: 1536 / 24 = 64 and 1152 / 16 = 72 by default, so the rotary
    // tables hold 32 and 36 matrices of 2 x 2 per position.
    const int64_t hd = c.hidden_size / c.num_heads, pd = c.pixel_attn_dim / c.pixel_num_heads;
    const int64_t cx = circular_x ? 1 : 0, cy = circular_y ? 1 : 0;

    // Fetches a table through the cache, counting in table_builds each time its maker runs. A key
    // must contain every variable its maker depends on, or a table made for another size could be
    // taken for this one.
    auto table = [&](vx::PECacheKey key, const std::function<vx::Tensor<float>()>& make) {
        const std::string name = key.name;
        return pe_input(pe_cache, key, [&] {
            table_builds[name]++;
            return make();
        });
    };
    // Serves both the patch and the pixel attention, which share the Hp x Wp grid and differ only
    // in head width. The theta and extent passed here are constants, so the keys leave them out.
    auto rope_2d = [&](int64_t dim) {
        std::vector<float> values = finish_rope_pe(
            make_rope_2d(Hp, Wp, dim, kImageRopeTheta, kImageRopeExtent, c.rope_ref_h, c.rope_ref_w));
        return vx::Tensor<float>({2, 2, dim / 2, Hp * Wp}, std::move(values));
    };
    ggml_tensor* pe_img = table(
        vx::PECacheKey("pid.pos_img").add(Hp).add(Wp).add(c.hidden_size).add(c.num_heads).add(c.rope_ref_h)
            .add(c.rope_ref_w).add(cx).add(cy),
        [&] { return rope_2d(hd); });
    // Depends on the cut text length and not on the image, so a change of resolution leaves its
    // key unchanged. Here theta comes from the configuration and therefore belongs in the key.
    ggml_tensor* pe_txt = table(
        vx::PECacheKey("pid.pos_txt").add(n_txt).add(c.hidden_size).add(c.num_heads).add(static_cast<double>(c.rope_theta)),
        [&] {
            return vx::Tensor<float>({2, 2, hd / 2, n_txt}, make_rope_1d(static_cast<int>(n_txt), static_cast<int>(hd),
                                                                         c.rope_theta));
        });
    // One entry per pixel of the padded image, unlike the rotary tables, which have one per patch.
    ggml_tensor* pixel_pos = table(vx::PECacheKey("pid.pixel_pos").add(H).add(W).add(c.pixel_dim), [&] {
        return vx::Tensor<float>({c.pixel_dim, H * W, 1},
                                 make_pixel_abs_pos(static_cast<int>(H), static_cast<int>(W),
                                                    static_cast<int>(c.pixel_dim)));
    });
    // Has its own key name and head sizes, because the same grid gives a table of another width
    // than pe_img.
    ggml_tensor* pe_pixel = table(
        vx::PECacheKey("pid.pixel_pos_comp").add(Hp).add(Wp).add(c.pixel_attn_dim).add(c.pixel_num_heads)
            .add(c.rope_ref_h).add(c.rope_ref_w).add(cx).add(cy),
        [&] { return rope_2d(pd); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model.forward(&ctx, x_in, timesteps_in, context_in, lq_in, sigma_in, pe_img, pe_txt, pixel_pos,
                                     pe_pixel); // [W0, H0, 3, 1]
    // Adds every operation that out depends on to the graph, so the output is the only tensor that
    // has to be named.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Pid
