// The Krea2 diffusion runner.

#include "model/diffusion/krea2/krea2.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace Krea2 {

namespace {

// Throws for sizes the blocks cannot be built from.
const Krea2Config& checked(const Krea2Config& c) {
    // A head count of zero or less yields d = 0 instead of a division by zero, and the test below
    // then rejects it. A width of 6144 in 48 heads gives d = 128, which rope_dim must equal; d
    // must be even because the rotary table holds one 2 x 2 rotation for every two features.
    const int64_t d = c.heads > 0 ? c.features / c.heads : 0;
    if (c.features < 1 || c.heads < 1 || c.features % c.heads != 0 || c.kv_heads < 1 || c.heads % c.kv_heads != 0 ||
        d % 2 != 0 || c.rope_dim != d || c.channels < 1 || c.out_channels < 1 || c.text_dim < 1 ||
        c.text_layers < 1 || c.text_heads < 1 || c.text_dim % c.text_heads != 0) {
        throw std::runtime_error(vx_format("Krea2: unsupported model: width %lld in %lld heads over %lld key/value "
                                           "heads, %lld channels, text %lld x %lld in %lld heads",
                                           (long long)c.features, (long long)c.heads, (long long)c.kv_heads,
                                           (long long)c.channels, (long long)c.text_dim, (long long)c.text_layers,
                                           (long long)c.text_heads));
    }
    // The constructor passes a temporary, so the returned reference is good only until the config
    // member has been copied from it.
    return c;
}

} // namespace

// Members are initialised in declaration order, config before model, so the model is built from
// sizes that were already checked, and bad ones throw before it exists.
Krea2Runner::Krea2Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(Krea2Config::detect_from_weights(tensor_storage_map, prefix))),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

Krea2Runner::~Krea2Runner() = default;

void Krea2Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string Krea2Runner::latent_error(const vx::TensorShape& shape) const {
    return single_latent_error(shape, config.channels, "a latent");
}

std::string Krea2Runner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context,
                                     const std::vector<vx::Tensor<float>>& ref_latents) const {
    // The expected text width is text_dim · text_layers because the stacked encoder layers of a
    // token arrive as one row: 12 layers of 2560 make 30720. The step inputs are checked before
    // the references, and the first error found is the one reported.
    std::string error = step_input_error(x, timesteps, context, config.text_dim * config.text_layers, "a text", "T");
    if (!error.empty()) {
        return error;
    }
    for (const vx::Tensor<float>& ref : ref_latents) {
        error = single_latent_error(ref.shape(), config.channels, "a reference latent");
        if (!error.empty()) {
            return error;
        }
    }
    return "";
}

vx::Tensor<float> Krea2Runner::compute(int n_threads, const DiffusionParams& params) {
    // x and timesteps are dereferenced right below, so this test has to come first. A missing
    // context is no reason to stop here: it becomes an empty tensor that input_error judges.
    if (!has_step_inputs(params)) {
        return {};
    }
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), dit_ref_latents(params),
                   params.ref_image_params);
}

vx::Tensor<float> Krea2Runner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context,
                                       const std::vector<vx::Tensor<float>>& ref_latents,
                                       const RefImageParams& ref_params) {
    // Must run before the graph is built: build_graph asserts a batch of one and a non-empty text,
    // and a failed assertion ends the process instead of giving an empty result.
    const std::string error = input_error(x, timesteps, context, ref_latents);
    if (!error.empty()) {
        LOG_ERROR("krea2: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context, ref_latents, ref_params); }, n_threads, x);
}

// Rows are laid out as text, image, then references in list order, and the rotary table inherits
// that order.
Rope::Embedding rope_ids(const Krea2Config& config, const vx::TensorShape& x_shape, int64_t context_len,
                         const std::vector<vx::TensorShape>& ref_shapes, Rope::RefIndexMode mode) {
    const int W = static_cast<int>(x_shape[0]), H = static_cast<int>(x_shape[1]);
    // A shape without a fourth extent counts as a batch of one.
    const int N = static_cast<int>(x_shape.size() >= 4 ? x_shape[3] : 1);
    const int P = config.patch_size;
    const int axes = static_cast<int>(config.axes_dim.size());

    Rope::Embedding embedding;
    embedding.batch_size            = N;
    // Set before any grid is generated, so that the image regions recorded into these positions
    // start behind the text tokens.
    embedding.positions.token_count = static_cast<size_t>(context_len);
    std::vector<std::vector<float>> ids(static_cast<size_t>(context_len * N), std::vector<float>(axes, 0.0f));
    ids = Rope::concat_ids(ids, Rope::gen_flux_img_ids(H, W, P, N, axes, 0, 0, 0, &embedding.positions), N);

    // h_max and w_max hold the extent covered by the references placed so far, in latent cells.
    // The main image is not counted, so the first reference starts at offset 0.
    int index = 1, h_max = 0, w_max = 0;
    for (const vx::TensorShape& ref : ref_shapes) {
        const int ref_h = static_cast<int>(ref[1]), ref_w = static_cast<int>(ref[0]);
        int       h_offset = 0, w_offset = 0, ref_index = index;
        switch (mode) {
        case Rope::RefIndexMode::FIXED:
            // Each reference goes where the covered area stays closer to square. Three of 64 x 64:
            // the first lands at (0, 0); the second ties at 128 against 128 and goes below, at
            // h_offset 64; for the third, 192 exceeds 128, so it goes beside them, at w_offset 64.
            if (ref_h + h_max > ref_w + w_max) {
                w_offset = w_max;
            } else {
                h_offset = h_max;
            }
            break;
        case Rope::RefIndexMode::INCREASE:
            // Post-increment: the references get 1, 2, 3.
            ref_index = index++;
            break;
        case Rope::RefIndexMode::DECREASE:
            // Pre-decrement from 1: the first reference gets 0, the index of the main image, and
            // the next ones -1, -2.
            ref_index = --index;
            break;
        // Any other mode puts every reference at index 1 without an offset.
        default:
            break;
        }
        ids   = Rope::concat_ids(ids,
                                 Rope::gen_flux_img_ids(ref_h, ref_w, P, N, axes, ref_index, h_offset, w_offset,
                                                        &embedding.positions),
                                 N);
        // Updated in every mode, though only FIXED reads the extents.
        h_max = std::max(h_max, h_offset + ref_h);
        w_max = std::max(w_max, w_offset + ref_w);
    }
    embedding.ids = std::move(ids);
    return embedding;
}

vx::Tensor<float> Krea2Runner::rope_table(const vx::TensorShape& x_shape, int64_t context_len,
                                          const std::vector<vx::TensorShape>& ref_shapes, Rope::RefIndexMode mode) {
    Rope::Embedding embedding = rope_ids(config, x_shape, context_len, ref_shapes, mode);
    const std::vector<int> axes_dim(config.axes_dim.begin(), config.axes_dim.end());
    // The frequencies and layout are stored in the embedding next to the values, and
    // finish_rope_pe consumes all of it, so this call must come first.
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, config.theta, axes_dim, embedding.layout,
                                      &embedding.frequencies);
    std::vector<float> values = finish_rope_pe(std::move(embedding));
    // A token takes 2 · 2 · rope_dim / 2 = 2 · rope_dim floats, so with rope_dim 128 a table of
    // 25600 values covers 100 tokens.
    const int64_t      tokens = static_cast<int64_t>(values.size()) / (2 * config.rope_dim);
    return vx::Tensor<float>({2, 2, config.rope_dim / 2, tokens}, std::move(values));
}

ggml_cgraph* Krea2Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context,
                                      const std::vector<vx::Tensor<float>>& ref_latents,
                                      const RefImageParams& ref_params) {
    ggml_cgraph* gf           = new_graph_custom(65536);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // The rotary table has no batch axis, so a graph handles one image. Callers that skip compute
    // must meet this and the text condition themselves.
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*>   refs_in;
    std::vector<vx::TensorShape> ref_shapes;
    // Both lists are filled in one pass to keep them in the same order: the shapes decide the
    // rotary rows, the tensors supply the tokens those rows belong to.
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
        ref_shapes.push_back(ref.shape());
    }

    // The key has to cover everything rope_table depends on; a new input to the table that is not
    // added here would let a cached table for other settings be reused.
    vx::PECacheKey key("krea2.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.theta).add(config.axes_dim).add(config.rope_dim);
    key.add(circular_x).add(circular_y).add(config.patch_size);
    // References of other sizes or another placement mode change the rows, so both are part of the
    // key.
    key.add_shapes(refs_in).add(static_cast<int32_t>(ref_params.ref_index_mode));
    // Always four extents, so rope_ids reads the batch size from the tensor itself.
    const vx::TensorShape x_shape     = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t         context_len = context_in->ne[1];
    const Rope::RefIndexMode mode     = ref_params.ref_index_mode;
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, context_len, ref_shapes, mode); });

    GGMLRunnerContext ctx = get_context(gf);
    // The timestep switch goes to the model only; positions are the same with or without it.
    ggml_tensor* out = model.forward(&ctx, x_in, timesteps_in, context_in, pe, refs_in,
                                     ref_params.force_ref_timestep_zero);
    // Expanding from the output pulls in every tensor it depends on, so no other node has to be
    // added by hand.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Krea2
