// The LLaDA-Image diffusion runner.

#include "model/diffusion/llada_image/llada_image.h"

#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"

namespace LLaDAImage {

namespace {

// Runs one denoising evaluation: compute picks the text or the editing path, validates the inputs
// and hands run_graph a builder that creates the input tensors, obtains the rotary table and
// appends the model's output. The position ids are laid out part by part, so the order of the
// append calls is the token order of the sequence and has to match the order in which the model
// joins its parts. The tables go through pe_cache under a key made of the shapes and settings
// behind them. The config passes check_buildable before the model is constructed from it.
const LLaDAImageConfig& checked(const LLaDAImageConfig& c) {
    check_buildable(c);
    return c;
}

// The latent's patch grid: rows h and columns w of a latent [W, H, ...].
std::pair<int64_t, int64_t> patch_grid(const LLaDAImageConfig& config, const vx::TensorShape& x_shape) {
    // Partial patches count as whole ones: a width of 65 with patch size 2 gives (65 + 1) / 2 = 33
    // columns. Rows come first in the result although the width comes first in the shape.
    const int64_t p = config.patch_size;
    return {(x_shape[1] + p - 1) / p, (x_shape[0] + p - 1) / p};
}

// Appends `count` ids of a sequence (first, 0, 0), (first + 1, 0, 0), ...
// followed by (0, 0, 0) up to `padded` ids.
void append_sequence(std::vector<std::vector<float>>& ids, size_t axes, int64_t first, int64_t count,
                     int64_t padded) {
    // For first = 1, count = 3 and padded = 32 this gives ids 1, 2, 3 and then 29 zero ids. The
    // loop runs to padded, so count must not exceed it; a count of 0 appends padding alone. The
    // token count of a layout is left to the caller.
    for (int64_t t = 0; t < padded; t++) {
        std::vector<float> id(axes, 0.0f);
        if (t < count) {
            id[0] = static_cast<float>(first + t);
        }
        ids.push_back(std::move(id));
    }
}

// Appends the h x w grid (index, row, column), row by row, followed by
// (0, 0, 0) up to a multiple of 32 tokens, and records the grid as an image
// region of `positions`.
void append_grid(std::vector<std::vector<float>>& ids, size_t axes, int64_t index, int64_t h, int64_t w,
                 Rope::PositionLayout& positions) {
    Rope::SpatialRegion region;
    // The region starts at the current token_count, so the caller must already have counted all
    // tokens placed before the grid.
    region.begin  = positions.token_count;
    region.count  = static_cast<size_t>(h * w);
    region.height = static_cast<float>(h);
    region.width  = static_cast<float>(w);
    positions.regions.push_back(region);
    for (int64_t r = 0; r < h; r++) {
        for (int64_t c = 0; c < w; c++) {
            std::vector<float> id(axes, 0.0f);
            id[0] = static_cast<float>(index);
            id[1] = static_cast<float>(r);
            id[2] = static_cast<float>(c);
            ids.push_back(std::move(id));
        }
    }
    const int64_t padded = align_tokens(h * w);
    // A 5 x 5 grid has 25 tokens and gets 7 padding ids to reach 32. The region covers just the
    // 25, while token_count advances by 32 so that the next part starts in the right place.
    append_sequence(ids, axes, 0, 0, padded - h * w);
    positions.token_count += static_cast<size_t>(padded);
}

} // namespace

Rope::Embedding text_rope_ids(const LLaDAImageConfig& config, const vx::TensorShape& x_shape, int64_t cap_len) {
    const size_t  axes    = config.axes_dims.size();
    // A shape with three extents stands for a single latent.
    const int     bs      = static_cast<int>(x_shape.size() >= 4 ? x_shape[3] : 1);
    const int64_t cap_pad = align_tokens(cap_len);
    const auto [h, w]     = patch_grid(config, x_shape);

    Rope::Embedding embedding;
    embedding.batch_size = bs;
    for (int b = 0; b < bs; b++) {
        Rope::PositionLayout positions;
        // Caption ids start at 1, so no real caption token shares the (0, 0, 0) of the padding.
        // For a caption of 40 tokens, cap_pad is 64 and the image grid gets index 65, beyond every
        // caption id.
        append_sequence(embedding.ids, axes, 1, cap_len, cap_pad);
        // append_sequence does not count its tokens, so this must be set before append_grid takes
        // its region start from it.
        positions.token_count = static_cast<size_t>(cap_pad);
        append_grid(embedding.ids, axes, cap_pad + 1, h, w, positions);
        embedding.positions = std::move(positions); // every item alike
    }
    return embedding;
}

// Lays out two caption copies, the reference, the latent and the SigVQ tokens in that order. With
// cap_len = 40 the copies have ids 1..40 and 43..82, the reference index 41 lies between them, and
// the latent index 83 follows the second copy. Both grids use x's rows and columns, which is why
// compute demands a reference of x's shape.
Rope::Embedding edit_rope_ids(const LLaDAImageConfig& config, const vx::TensorShape& x_shape, int64_t cap_len,
                              int64_t n_sig) {
    const size_t axes = config.axes_dims.size();
    const auto [h, w] = patch_grid(config, x_shape);
    const EditLayout layout(cap_len, h * w, n_sig);

    Rope::Embedding embedding;
    embedding.batch_size = 1;
    append_sequence(embedding.ids, axes, 1, cap_len, layout.cap_pad);
    append_sequence(embedding.ids, axes, cap_len + 3, cap_len, layout.cap_pad);
    // Both caption copies are counted with their padding before the first grid records where it
    // begins.
    embedding.positions.token_count = static_cast<size_t>(2 * layout.cap_pad);
    append_grid(embedding.ids, axes, layout.reference_index(), h, w, embedding.positions);
    append_grid(embedding.ids, axes, layout.latent_index(), h, w, embedding.positions);
    append_sequence(embedding.ids, axes, layout.sigvq_first_id(), n_sig, layout.sig_pad);
    embedding.positions.token_count += static_cast<size_t>(layout.sig_pad);
    return embedding;
}

// Members are initialised in declaration order, so config must stay declared before model. Sizes
// that cannot be built throw here, before the model exists.
LLaDAImageRunner::LLaDAImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(LLaDAImageConfig::detect_from_weights(tensor_storage_map, prefix))),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

LLaDAImageRunner::~LLaDAImageRunner() = default;

void LLaDAImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string LLaDAImageRunner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels);
}

// Returns the first failed check, or an empty string when the inputs fit. The text path passes an
// empty sigvq.
std::string LLaDAImageRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context, const vx::Tensor<float>& sigvq) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    error = one_timestep_error(timesteps);
    if (!error.empty()) {
        return error;
    }
    if (context.empty()) {
        return "no caption features: !context_tensor.empty()";
    }
    error = sequence_shape_error(context.shape(), config.cap_feat_dim, "caption features");
    // Two cases leave here: a caption error is returned as it is, and without SigVQ features the
    // still empty string means that the inputs are accepted.
    if (!error.empty() || sigvq.empty()) {
        return error;
    }
    return sequence_shape_error(sigvq.shape(), config.semantic_feat_dim, "SigVQ features", "n");
}

vx::Tensor<float> LLaDAImageRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const LLaDAImageExtra*   extra = params.get_extra<LLaDAImageExtra>();
    // A missing extra ends up as an empty tensor, so the code below needs to test only empty().
    const vx::Tensor<float>& sigvq =
        or_empty(extra != nullptr ? extra->sigvq_features : static_cast<const vx::Tensor<float>*>(nullptr));
    const bool has_sigvq = !sigvq.empty();
    const bool has_ref   = params.ref_latents != nullptr && !params.ref_latents->empty();
    const vx::Tensor<float>& context = or_empty(params.context);
    if (!has_ref) {
        if (has_sigvq) {
            LOG_WARN("llada_image: SigVQ features without a reference latent are not supported; "
                     "falling back to text to image");
        }
        // The overload called here validates the inputs itself, so the check further down serves
        // the editing path alone.
        return compute(n_threads, *params.x, *params.timesteps, context);
    }
    // Only the first reference latent is used; has_ref has established that there is one.
    const vx::Tensor<float>& ref = params.ref_latents->front();
    if (ref.shape() != params.x->shape()) {
        LOG_ERROR("llada_image: reference latent must match the target shape; use resize_vae_to_target=1");
        return {};
    }
    const std::string error = input_error(*params.x, *params.timesteps, context, sigvq);
    if (!error.empty()) {
        LOG_ERROR("llada_image: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_edit_graph(*params.x, *params.timesteps, context, sigvq, ref); }, n_threads,
                     *params.x);
}

vx::Tensor<float> LLaDAImageRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                            const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context) {
    const std::string error = input_error(x, timesteps, context, or_empty<vx::Tensor<float>>(nullptr));
    if (!error.empty()) {
        LOG_ERROR("llada_image: %s", error.c_str());
        return {};
    }
    return run_graph([&] { return build_graph(x, timesteps, context); }, n_threads, x);
}

vx::Tensor<float> LLaDAImageRunner::rope_table(Rope::Embedding embedding) {
    // Counted over all items of the batch, and taken before the last statement moves embedding
    // away.
    const int64_t tokens = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dims.begin(), config.axes_dims.end());
    // Fills in the values and frequencies while embedding still holds the ids; the finishing step
    // then receives everything together with the position layout.
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

vx::Tensor<float> LLaDAImageRunner::text_rope_table(const vx::TensorShape& x_shape, int64_t cap_len) {
    return rope_table(text_rope_ids(config, x_shape, cap_len));
}

vx::Tensor<float> LLaDAImageRunner::edit_rope_table(const vx::TensorShape& x_shape, int64_t cap_len, int64_t n_sig) {
    return rope_table(edit_rope_ids(config, x_shape, cap_len, n_sig));
}

namespace {

// Gives all four extents, so text_rope_ids finds the batch size at index 3.
vx::TensorShape shape_of(const ggml_tensor* t) {
    return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

// The key values both tables share.
vx::PECacheKey table_key(const char* name, const LLaDAImageConfig& c, const ggml_tensor* x, const ggml_tensor* context,
                         bool circular_x, bool circular_y) {
    // Whatever a table depends on must be part of its key, or a table made for other inputs could
    // be reused. The context shape is included because the caption length shifts the ids. A new
    // setting that affects the tables has to be added here.
    vx::PECacheKey key(name);
    key.add_shape(x).add_shape(context);
    key.add(c.rope_theta).add(c.axes_dims).add(c.axes_dim_sum);
    key.add(circular_x).add(circular_y).add(c.patch_size);
    return key;
}

} // namespace

ggml_cgraph* LLaDAImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                           const vx::Tensor<float>& context) {
    ggml_cgraph* gf           = new_graph_custom(20480);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    // The runner evaluates one latent at a time, although text_rope_ids can lay out a batch.
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);

    const vx::PECacheKey  key     = table_key("llada_image.pe", config, x_in, context_in, circular_x, circular_y);
    const vx::TensorShape x_shape = shape_of(x_in);
    const int64_t         cap_len = context_in->ne[1];
    // The callback reads the same extents that went into the key, so the key and the table
    // describe the same sequence.
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return text_rope_table(x_shape, cap_len); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, x_in, timesteps_in, context_in, pe)); // [W, H, C_out, 1]
    return gf;
}

ggml_cgraph* LLaDAImageRunner::build_edit_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                                const vx::Tensor<float>& context, const vx::Tensor<float>& sigvq,
                                                const vx::Tensor<float>& ref) {
    ggml_cgraph* gf           = new_graph_custom(20480);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    ggml_tensor* sigvq_in   = make_optional_input(sigvq); // null without SigVQ features
    ggml_tensor* ref_in     = make_optional_input(ref);
    GGML_ASSERT(x_in->ne[3] == 1);

    // The name differs from that of the text table because equal latent and caption shapes still
    // give a different sequence here.
    vx::PECacheKey key = table_key("llada_image.pe1", config, x_in, context_in, circular_x, circular_y);
    // The number of SigVQ tokens changes the length of the table, so it has to distinguish keys
    // too.
    key.add_shape(sigvq_in);
    const vx::TensorShape x_shape = shape_of(x_in);
    const int64_t         cap_len = context_in->ne[1];
    const int64_t         n_sig   = sigvq_in != nullptr ? sigvq_in->ne[1] : 0;
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return edit_rope_table(x_shape, cap_len, n_sig); });

    GGMLRunnerContext ctx = get_context(gf);
    // Target and reference are cut into patches here, since forward_editing takes tokens and not
    // latents.
    ggml_tensor* xp  = model.to_patch_tokens(&ctx, x_in);   // [C·p², n_img, 1]
    ggml_tensor* rp  = model.to_patch_tokens(&ctx, ref_in); // [C·p², n_img, 1]
    ggml_tensor* out = model.forward_editing(&ctx, xp, timesteps_in, context_in, sigvq_in, rp, pe);
    // The original width and height are passed along because the patch grid does not determine
    // them: with patch size 2, widths 65 and 66 both give 33 columns.
    ggml_build_forward_expand(gf, model.from_patch_tokens(&ctx, out, x_in->ne[0], x_in->ne[1])); // [W, H, C_out, 1]
    return gf;
}

} // namespace LLaDAImage
