// The MiniT2I diffusion runner.

#include "model/diffusion/minit2i/minit2i.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "model/diffusion/minit2i/minit2i_tables.h"
#include "registry/network_override.h"

namespace MiniT2I {

namespace {

// The sizes read from the stored shapes, unless the network override gives
// the whole record (tests: head layouts the shapes cannot tell apart).
MiniT2IConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // An override never passes through read_from_weights, so it gets its own check_buildable call
    // here; on both paths the constructor receives sizes that passed the check, or an exception.
    if (const std::optional<MiniT2IConfig> given = vx::network_override_config<MiniT2IConfig>("MiniT2I")) {
        check_buildable(*given);
        return *given;
    }
    return MiniT2IConfig::read_from_weights(tensor_storage_map, prefix);
}

} // namespace

// The order of the members in the class matters: config is declared before model, so model(config)
// reads a finished record. model.init then creates the parameter tensors in params_ctx, using the
// same map and prefix that the sizes came from.
MiniT2IRunner::MiniT2IRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

MiniT2IRunner::~MiniT2IRunner() = default;

void MiniT2IRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// An empty string means the shape is accepted. The rank is tested first, because shape[2] may only
// be read once there are at least three dimensions.
std::string MiniT2IRunner::latent_error(const vx::TensorShape& shape) const {
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < 1 || shape[1] < 1 || shape[2] != config.in_channels) {
        return vx_format("expects an image [S, S, %lld, N], got %s", (long long)config.in_channels,
                         vx::tensor_shape_to_string(shape).c_str());
    }
    if (shape[0] != shape[1]) {
        return vx_format("expects a square image, got %s", vx::tensor_shape_to_string(shape).c_str());
    }
    // The sides are known to be equal by now, so one remainder covers both. With a patch of 16, a
    // side of 512 passes (32 patches) and 520 is refused (remainder 8); build_graph relies on this
    // for its integer division.
    if (shape[0] % config.patch != 0) {
        return vx_format("expects an image side that is a multiple of %lld, got %lld", (long long)config.patch,
                         (long long)shape[0]);
    }
    return "";
}

vx::Tensor<float> MiniT2IRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const MiniT2IExtra& extra = required_extra<MiniT2IExtra>(params);
    // Both pointers are dereferenced in the call below, so a null one has to end here with a
    // logged error and an empty tensor.
    if (params.context == nullptr || extra.mask == nullptr) {
        LOG_ERROR("MiniT2I requires text states and their mask");
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, *params.context, *extra.mask);
}

// The first problem found is kept in `error`, and the later tests run only while it is empty. That
// order is needed: cs[1] is read by the mask test only after the rank of the text states has been
// accepted.
vx::Tensor<float> MiniT2IRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                         const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                         const vx::Tensor<float>& mask) {
    std::string error          = latent_error(x.shape());
    const vx::TensorShape& cs  = context.shape();
    // An image of three dimensions counts as a batch of one.
    const int64_t batch        = x.shape().size() == 4 ? x.shape()[3] : 1;
    if (error.empty() && (cs.size() < 2 || cs.size() > 3 || cs[0] != config.context_dim || cs[1] < 1 ||
                          (cs.size() == 3 && cs[2] != batch))) {
        error = vx_format("expects text states [%lld, L, %lld], got %s", (long long)config.context_dim,
                          (long long)batch, vx::tensor_shape_to_string(cs).c_str());
    }
    // The mask is either one row shared by the batch or one row per image: for L = 77 and a batch
    // of 2, that is 77 or 154 values.
    if (error.empty() && mask.numel() != cs[1] && mask.numel() != cs[1] * batch) {
        error = vx_format("expects a text mask of %lld values, got %lld", (long long)cs[1],
                          (long long)mask.numel());
    }
    if (!error.empty()) {
        LOG_ERROR("MiniT2I: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, mask); }, n_threads, x);
}

ggml_cgraph* MiniT2IRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>&,
                                        const vx::Tensor<float>& context, const vx::Tensor<float>& mask) {
    ggml_cgraph* gf      = new_graph_custom(196608);
    ggml_tensor* x_in    = make_optional_input(x);
    ggml_tensor* text    = make_optional_input(context);
    ggml_tensor* mask_in = make_optional_input(mask);
    // The image is square, so its height alone gives the grid: side 512 and patch 16 make 32,
    // hence 1024 image tokens.
    const int64_t grid = x_in->ne[1] / config.patch, L = text->ne[1], D = config.hidden_size, h = config.head_dim;
    // A mask whose first dimension is not L is regrouped into rows of L: 154 values with L = 77
    // become [77, 2].
    if (mask_in->ne[0] != L) {
        mask_in = ggml_reshape_2d(compute_ctx, mask_in, L, ggml_nelements(mask_in) / L); // [L, 1 or N]
    }

    // The key must hold the values the table depends on, otherwise a table made for another size
    // could be reused. The count rises inside the maker, so it records computations and not
    // lookups.
    auto table = [&](const char* name, const std::vector<int64_t>& key_values,
                     const std::function<vx::Tensor<float>()>& make) {
        vx::PECacheKey key(name);
        for (int64_t v : key_values) {
            key.add(v);
        }
        return pe_input(pe_cache, key, [&] {
            table_builds[name]++;
            return make();
        });
    };
    ggml_tensor* pos = table("minit2i.pos_embed", {grid, D}, [&] {
        return vx::Tensor<float>({D, grid * grid, 1}, make_2d_sincos_pos_embed(grid, D));
    });
    ggml_tensor* txt_pe = table("minit2i.txt_pe", {L, h}, [&] {
        return vx::Tensor<float>({2, 2, h / 2, L}, make_text_rope(L, h));
    });
    // The text rows go in before the grid * grid image rows, matching the token order in
    // DoubleStreamDiTBlock. The token dimension is the slowest one, so appending one vector to the
    // other stacks whole rows: L = 77 and grid 32 give 1101.
    ggml_tensor* joint_pe =
        table("minit2i.joint_pe", {grid, L, h, circular_x ? 1 : 0, circular_y ? 1 : 0}, [&] {
            std::vector<float> rows        = make_text_rope(L, h);
            const std::vector<float> image = finish_rope_pe(make_vision_rope(grid, h));
            rows.insert(rows.end(), image.begin(), image.end());
            return vx::Tensor<float>({2, 2, h / 2, L + grid * grid}, std::move(rows));
        });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.forward(&ctx, x_in, text, mask_in, pos, txt_pe, joint_pe); // [W, H, c, N]
    // Expanding from the output adds the nodes it depends on; up to here the operations have only
    // been recorded.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace MiniT2I
