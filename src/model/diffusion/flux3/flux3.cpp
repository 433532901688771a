// The Flux.3 Image Klein diffusion runner.

#include "model/diffusion/flux3/flux3.h"

#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "model/common/dit.h"

namespace Flux3 {

namespace {

// Runs one denoising evaluation. One compute overload unpacks the parameter record and passes its
// tensors to the other, which checks them and lets run_graph call build_graph. There the tensors
// become graph inputs, and rope_table supplies the rotary rows for them. Tokens and rows are
// matched by sequence number alone, so rope_ids, the reference loop in build_graph and the model's
// own joining must keep the same order: latent, references as listed, text.
constexpr float kTheta   = 10000.0f;
constexpr int   kAxes    = 4;
constexpr int   kAxisDim = 32;

// The ids of an H x W grid row by row at (0, row / 2, column / 2, index),
// recorded as an image region.
void append_grid(Rope::Embedding& e, int64_t width, int64_t height, float index) {
    // The start is taken before any id is pushed, so the region covers exactly the width * height
    // entries added below. Its extents are halved like the positions and stay in the same unit: 6
    // rows give height 3 and row positions 0, 0.5 up to 2.5.
    Rope::SpatialRegion region;
    region.begin  = e.ids.size();
    region.count  = static_cast<size_t>(width * height);
    region.height = static_cast<float>(height) / 2.0f;
    region.width  = static_cast<float>(width) / 2.0f;
    region.y_axis = 1;
    region.x_axis = 2;
    e.positions.regions.push_back(region);
    for (int64_t row = 0; row < height; row++) {
        for (int64_t col = 0; col < width; col++) {
            e.ids.push_back({0.0f, static_cast<float>(row) / 2.0f, static_cast<float>(col) / 2.0f, index});
        }
    }
    e.positions.token_count = e.ids.size();
}

} // namespace

// For a 4 x 2 latent, one 2 x 2 reference and 3 text tokens this gives 8 + 4 + 3 = 15 ids, with
// regions beginning at 0 and 8. The text ids 12 to 14 belong to no region.
Rope::Embedding rope_ids(int64_t width, int64_t height, const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                         int64_t text_len) {
    Rope::Embedding e;
    e.batch_size = 1;
    append_grid(e, width, height, 0.0f);
    for (size_t k = 0; k < ref_sizes.size(); k++) {
        // Adding 1 before the negation keeps the first reference at -1. At index 0 its tokens
        // would get the same ids as latent tokens in the same row and column.
        append_grid(e, ref_sizes[k].first, ref_sizes[k].second, -static_cast<float>(k + 1));
    }
    for (int64_t j = 0; j < text_len; j++) {
        e.ids.push_back({0.0f, 0.0f, 0.0f, static_cast<float>(j)});
    }
    // append_grid counted only up to the end of the last grid, so the total is set again to
    // include the text.
    e.positions.token_count = e.ids.size();
    return e;
}

// Members are initialised in the order the class declares them, and model(config) needs the
// detected sizes, so config must stay declared ahead of model.
Flux3Runner::Flux3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(Flux3Config::detect_from_weights(tensor_storage_map, prefix)),
      model(config),
      clean_timestep({1}, std::vector<float>{0.0f}) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

Flux3Runner::~Flux3Runner() = default;

void Flux3Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string Flux3Runner::latent_error(const vx::TensorShape& shape) const {
    return single_latent_error(shape, config.in_channels, "a latent");
}

// Returns the first problem found, or an empty string when the evaluation can run. The context is
// examined only once the timestep has passed.
std::string Flux3Runner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context,
                                     const std::vector<vx::Tensor<float>>& ref_latents,
                                     const vx::Tensor<float>& target_timestep) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    error = one_timestep_error(timesteps);
    if (error.empty()) {
        error = sequence_shape_error(context.shape(), config.context_dim, "a text", "T");
    }
    if (!error.empty()) {
        return error;
    }
    for (const vx::Tensor<float>& ref : ref_latents) {
        error = single_latent_error(ref.shape(), config.in_channels, "a reference latent");
        if (!error.empty()) {
            return error;
        }
    }
    // Other checkpoints ignore the target timestep, so an empty one is accepted for them.
    if (config.flow_map && target_timestep.numel() != 1) {
        return "a flow-map model needs the step's target timestep";
    }
    return "";
}

vx::Tensor<float> Flux3Runner::compute(int n_threads, const DiffusionParams& params) {
    const std::vector<vx::Tensor<float>>& refs = dit_ref_latents(params);
    if (refs.size() > kMaxReferenceImages) {
        LOG_ERROR("FLUX.3 supports at most 10 reference images");
        return {};
    }
    // The target timestep is optional at this level: or_empty stands in for a missing one, and
    // input_error rejects that only for a flow-map model.
    const Flux3Extra& extra = required_extra<Flux3Extra>(params);
    check_inputs(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), refs,
                   or_empty(extra.target_timestep));
}

vx::Tensor<float> Flux3Runner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context,
                                       const std::vector<vx::Tensor<float>>& ref_latents,
                                       const vx::Tensor<float>& target_timestep) {
    // Repeated here because this overload can be called directly, without the check above.
    if (ref_latents.size() > kMaxReferenceImages) {
        LOG_ERROR("FLUX.3 supports at most 10 reference images");
        return {};
    }
    const std::string error = input_error(x, timesteps, context, ref_latents, target_timestep);
    if (!error.empty()) {
        LOG_ERROR("flux3: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, ref_latents, target_timestep); }, n_threads, x);
}

// The finished table holds 2 * 2 * 64 = 256 floats per token, with half = 4 * 32 / 2 = 64. The
// token count is recovered from the size: 3840 floats make 15 tokens. It has to be computed before
// values is moved into the tensor.
vx::Tensor<float> Flux3Runner::rope_table(int64_t width, int64_t height,
                                          const std::vector<std::pair<int64_t, int64_t>>& ref_sizes,
                                          int64_t text_len) {
    Rope::Embedding embedding = rope_ids(width, height, ref_sizes, text_len);
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, kTheta,
                                      std::vector<int>(kAxes, kAxisDim), embedding.layout, &embedding.frequencies);
    std::vector<float> values = finish_rope_pe(std::move(embedding));
    const int64_t      half   = kAxes * kAxisDim / 2;
    const int64_t      tokens = static_cast<int64_t>(values.size()) / (4 * half);
    return vx::Tensor<float>({2, 2, half, tokens}, std::move(values));
}

ggml_cgraph* Flux3Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context,
                                      const std::vector<vx::Tensor<float>>& ref_latents,
                                      const vx::Tensor<float>& target_timestep) {
    ggml_cgraph* gf   = new_graph_custom(10240);
    ggml_tensor* x_in = make_optional_input(x);
    ggml_tensor* text = make_optional_input(context);
    // rope_ids describes a single sequence (batch_size 1), so latent and text must each hold one
    // batch entry.
    GGML_ASSERT(x_in->ne[3] == 1 && text->ne[2] == 1);
    std::vector<ggml_tensor*> refs_in;
    std::vector<std::pair<int64_t, int64_t>> ref_sizes;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
        ref_sizes.emplace_back(refs_in.back()->ne[0], refs_in.back()->ne[1]);
    }

    // The key has to cover everything rope_table depends on: the latent, text and reference sizes
    // and both circular switches. A new input to the table must be added here too, or a table made
    // for other settings could be reused.
    vx::PECacheKey key("flux3.pe");
    key.add_shape(x_in).add_shape(text).add_shapes(refs_in);
    key.add(static_cast<int32_t>(circular_x)).add(static_cast<int32_t>(circular_y));
    const int64_t W = x_in->ne[0], H = x_in->ne[1], T = text->ne[1];
    ggml_tensor*  pe = pe_input(pe_cache, key, [&] { return rope_table(W, H, ref_sizes, T); });

    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* clean_in     = make_optional_input(clean_timestep);
    // Null tells the model that there is no target; its forward asserts a non-null one for
    // flow-map configurations.
    ggml_tensor* target_in    = config.flow_map ? make_optional_input(target_timestep) : nullptr;

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* ref_tokens = nullptr;
    for (ggml_tensor* ref : refs_in) {
        // Patch size 1 turns each latent pixel into one token. References are concatenated along
        // the tokens in the order ref_sizes was filled, which keeps them aligned with their rotary
        // rows. Without references ref_tokens stays null and the model leaves the stream out.
        ggml_tensor* t = DiT::patchify(&ctx, ref, 1, 1, true); // [C, Wr·Hr, 1]
        ref_tokens     = ref_tokens == nullptr ? t : ggml_concat(compute_ctx, ref_tokens, t, 1);
    }
    ggml_tensor* out = model.forward(&ctx, x_in, text, ref_tokens, timesteps_in, clean_in, target_in, pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Flux3
