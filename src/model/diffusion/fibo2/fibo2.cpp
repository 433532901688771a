// The Fibo 2.0 diffusion runner.

#include "model/diffusion/fibo2/fibo2.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace Fibo2 {

namespace {

// Runs one evaluation of the diffusion model: compute checks the inputs, then has run_graph work
// on the graph that build_graph assembles. The checks must come first, because build_graph indexes
// the shapes directly and asserts on the latent instead of returning an error. The prompt's token
// count sets the number of latent tokens through used_latents, and that number goes into both the
// rotary table and the model call. rope_table computes the table from the ids of rope_ids, and
// pe_cache keeps it under a key made from the sizes involved.
const char* const kSixBundles = "Fibo 2.0 requires six text feature bundles";

// The shape as the graph sees it: four extents.
vx::TensorShape four_extents(const vx::TensorShape& shape) {
    // Missing extents become 1, so a latent [64, 64, C] and the same latent as [64, 64, C, 1] give
    // equal shapes.
    vx::TensorShape out(4, 1);
    for (size_t i = 0; i < shape.size() && i < 4; i++) {
        out[i] = shape[i];
    }
    return out;
}

} // namespace

int64_t used_latents(int64_t tokens, int64_t num_latents) {
    // With num_latents = 1024, 1152 tokens give f = 0.5 and 0.5 · 768 + 256 = 640 latents, already
    // a multiple of 64; 300 tokens give about 274.9, rounded up to 320. The final min matters when
    // num_latents is below 256 or not a multiple of 64: 1000 would otherwise round up to 1024.
    const double f = std::clamp((static_cast<double>(tokens) - 256.0) / 1792.0, 0.0, 1.0);
    const double n = 64.0 * std::ceil((f * static_cast<double>(num_latents - 256) + 256.0) / 64.0);
    return std::min(static_cast<int64_t>(n), num_latents);
}

// Members are initialised in the order of their declaration, so config is detected before model is
// built from it. init can only run after that, when the model's children exist.
Fibo2Runner::Fibo2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(Fibo2Config::detect_from_weights(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

Fibo2Runner::~Fibo2Runner() = default;

void Fibo2Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string Fibo2Runner::latent_error(const vx::TensorShape& shape) const {
    if (shape.size() < 3 || shape.size() > 4 || shape[0] < 1 || shape[1] < 1 || shape[2] != config.channels ||
        (shape.size() == 4 && shape[3] != 1)) {
        return vx_format("x->ne[3] == 1 && x->ne[2] == config.channels (expects a latent [W, H, %lld, 1], got %s)",
                         (long long)config.channels, vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

std::string Fibo2Runner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& context,
                                     const std::vector<vx::Tensor<float>>& refs) const {
    const vx::TensorShape& c = context.shape();
    // The context is checked before the latents, so a call with several bad inputs reports the
    // context. One feature row per token holds all bundles side by side, hence the width of
    // kTextBundles · text_dim.
    if (context.empty() || c.size() < 2 || c.size() > 3 || c[0] != kTextBundles * config.text_dim || c[1] < 1 ||
        (c.size() == 3 && c[2] != 1)) {
        return kSixBundles;
    }
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    for (const vx::Tensor<float>& ref : refs) {
        error = latent_error(ref.shape());
        if (!error.empty()) {
            return "reference latent: " + error;
        }
    }
    return "";
}

vx::Tensor<float> Fibo2Runner::compute(int n_threads, const DiffusionParams& params) {
    if (params.x == nullptr || params.timesteps == nullptr || params.context == nullptr) {
        LOG_ERROR("%s", kSixBundles);
        return {};
    }
    if (params.timesteps->numel() != 1) {
        LOG_ERROR("fibo2: expects one timestep, got %lld", (long long)params.timesteps->numel());
        return {};
    }
    const std::vector<vx::Tensor<float>>& refs = dit_ref_latents(params);
    const std::string error                    = input_error(*params.x, *params.context, refs);
    if (!error.empty()) {
        // The comparison is by text. It lets the bundle message go out exactly as written, without
        // the "fibo2:" prefix the other errors get.
        if (error == kSixBundles) {
            LOG_ERROR("%s", kSixBundles);
        } else {
            LOG_ERROR("fibo2: %s", error.c_str());
        }
        return {};
    }
    return run_graph([&] { return build_graph(*params.x, *params.timesteps, *params.context, refs); }, n_threads,
                     *params.x);
}

Rope::Embedding Fibo2Runner::rope_ids(const vx::TensorShape& x_shape, int64_t used,
                                      const std::vector<vx::TensorShape>& ref_shapes) const {
    Rope::Embedding e;
    e.batch_size = 1;
    for (int64_t k = 1; k <= used; k++) {
        e.ids.push_back({static_cast<float>(k), 0.0f, 0.0f});
    }
    auto add_grid = [&](const vx::TensorShape& shape, int64_t first_axis) {
        const int64_t W = shape[0], H = shape[1];
        Rope::SpatialRegion region;
        // The region start must be taken before the grid's ids are appended, as it is the index of
        // the grid's first token.
        region.begin  = e.ids.size();
        region.count  = static_cast<size_t>(W * H);
        region.height = static_cast<float>(H);
        region.width  = static_cast<float>(W);
        e.positions.regions.push_back(region);
        for (int64_t r = 0; r < H; r++) {
            for (int64_t c = 0; c < W; c++) {
                e.ids.push_back({static_cast<float>(first_axis), static_cast<float>(r), static_cast<float>(c)});
            }
        }
    };
    // The grids are numbered from num_latents and not from used, so the image keeps its positions
    // when the prompt length changes. With num_latents = 1024 the image sits at 1025 and the first
    // reference at 1026, clear of the latent tokens, which end at 1024 at the latest.
    add_grid(x_shape, config.num_latents + 1);
    for (size_t i = 0; i < ref_shapes.size(); i++) {
        add_grid(ref_shapes[i], config.num_latents + 2 + static_cast<int64_t>(i));
    }
    e.positions.token_count = e.ids.size();
    return e;
}

vx::Tensor<float> Fibo2Runner::rope_table(const vx::TensorShape& x_shape, int64_t used,
                                          const std::vector<vx::TensorShape>& ref_shapes) {
    Rope::Embedding e     = rope_ids(x_shape, used, ref_shapes);
    // The count is read before e is moved away below. For 256 latent tokens, a 64 x 64 image and
    // one 32 x 32 reference it is 256 + 4096 + 1024 = 5376.
    const int64_t tokens  = static_cast<int64_t>(e.ids.size());
    e.values = Rope::embed_nd(e.ids, e.batch_size, 256.0f, config.rope_axes(), e.layout, &e.frequencies);
    return vx::Tensor<float>({2, 2, config.head_dim / 2, tokens}, finish_rope_pe(std::move(e)));
}

ggml_cgraph* Fibo2Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const std::vector<vx::Tensor<float>>& refs) {
    ggml_cgraph* gf           = new_graph_custom(65536);
    ggml_tensor* x_in         = make_optional_input(x);
    GGML_ASSERT(x_in->ne[3] == 1 && x_in->ne[2] == config.channels); // compute checked the latent
    const int64_t used = used_latents(context.shape()[1], config.num_latents);
    std::vector<ggml_tensor*>     refs_in;
    std::vector<vx::TensorShape> ref_shapes;
    for (const vx::Tensor<float>& ref : refs) {
        refs_in.push_back(make_optional_input(ref));
        ref_shapes.push_back(four_extents(ref.shape()));
    }

    vx::PECacheKey key("fibo2.pe");
    // The key has to cover whatever changes the table: a new prompt length can change used while
    // all the image shapes stay the same. A further input to rope_table must be added here as
    // well, or an outdated table could be reused.
    key.add_shape(x_in).add(used).add(config.num_latents).add_shapes(refs_in);
    key.add(static_cast<int32_t>(circular_x)).add(static_cast<int32_t>(circular_y));
    const vx::TensorShape x_shape = four_extents(x.shape());
    ggml_tensor* table = pe_input(pe_cache, key, [&] { return rope_table(x_shape, used, ref_shapes); });

    GGMLRunnerContext ctx       = get_context(gf);
    ggml_tensor*      t_in      = make_optional_input(timesteps);
    ggml_tensor*      context_in = make_optional_input(context);
    ggml_tensor*      out       = model.forward(&ctx, x_in, t_in, context_in, table, used, refs_in);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Fibo2
