// The Z-Image diffusion runner.

#include "model/diffusion/z_image/z_image.h"

#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace ZImage {

namespace {

// The extents of a host tensor of rank 1 to 4 as a graph tensor's ne.
void to_ne(const vx::TensorShape& shape, int64_t ne[4]) {
    // Missing extents count as 1, so a shape {64, 48, 16} becomes {64, 48, 16, 1}. Extents past
    // the fourth are not copied, hence the rank limit stated above.
    for (size_t i = 0; i < 4; i++) {
        ne[i] = i < shape.size() ? shape[i] : 1;
    }
}

} // namespace

std::string caption_error(const ZImageConfig& config, const vx::TensorShape& shape) {
    return DiffusionModelRunner::sequence_shape_error(shape, config.cap_feat_dim, "a caption");
}

void check_buildable(const ZImageConfig& c, const std::string& family) {
    // A failed check throws at once, so the first unmet condition supplies the reason. The reason
    // strings are formatted before each check runs, even for sizes that pass. In the last check
    // the order inside the && chain matters: num_kv_heads >= 1 is tested before the modulo divides
    // by it.
    auto require = [&](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error(family + ": unsupported model: " + what);
        }
    };
    require(c.num_layers >= 1 && c.num_layers <= kMaxZImageBlocks &&
                c.num_refiner_layers >= 1 && c.num_refiner_layers <= kMaxZImageBlocks,
            vx_format("%lld layers and %lld refiner layers", (long long)c.num_layers,
                      (long long)c.num_refiner_layers));
    require(c.in_channels >= 1 && c.out_channels >= 1 && c.cap_feat_dim >= 1,
            vx_format("%lld input channels, %lld output channels, caption width %lld", (long long)c.in_channels,
                      (long long)c.out_channels, (long long)c.cap_feat_dim));
    // The modulations read the 256-wide timestep embedding.
    require(c.hidden_size >= 256, vx_format("hidden size %lld below the timestep embedding's 256",
                                            (long long)c.hidden_size));
    // Every head carries the whole rotary table.
    require(c.head_dim >= c.axes_dim_sum && c.head_dim % 2 == 0 && c.num_heads >= 1 && c.num_kv_heads >= 1 &&
                c.num_heads % c.num_kv_heads == 0 && c.hidden_size == c.head_dim * c.num_heads,
            vx_format("hidden size %lld in %lld heads of %lld over %lld key/value heads", (long long)c.hidden_size,
                      (long long)c.num_heads, (long long)c.head_dim, (long long)c.num_kv_heads));
}

namespace {

// The detected sizes, once checked.
const ZImageConfig& checked(const ZImageConfig& c) {
    // Handing back the argument lets the constructor run the check inside its initializer list.
    // The result refers to that same argument, so when a temporary is passed it has to be copied
    // before the full expression ends.
    check_buildable(c, "Z-Image");
    return c;
}

} // namespace

// Members are initialised in declaration order, config before model, so the network is built from
// sizes that have already passed the check. A refused size throws from the initializer list,
// before any parameter tensor is created. The version argument is ignored; the sizes come from the
// weights under the prefix.
ZImageRunner::ZImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                           const std::string& prefix, VXVersion, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(ZImageConfig::detect_from_weights(tensor_storage_map, prefix))),
      model(config, tensor_storage_map) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

ZImageRunner::~ZImageRunner() = default;

void ZImageRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string ZImageRunner::latent_error(const vx::TensorShape& shape) const {
    return latent_shape_error(shape, config.in_channels);
}

std::string ZImageRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context,
                                      const std::vector<vx::Tensor<float>>& ref_latents,
                                      const vx::Tensor<float>& control_latent) const {
    // The shared checks on x, timesteps and caption come first, since the control check below
    // compares against the shape of x. The first reason found is returned, and an empty string
    // means the inputs are accepted.
    std::string error = step_input_error(x, timesteps, context, config.cap_feat_dim, "a caption");
    if (!error.empty()) {
        return error;
    }
    if (!control_latent.empty()) {
        // The rank has to be settled before to_ne: a rank 2 tensor would be filled up with ones
        // and a rank 5 tensor would lose its last extent, so the network would judge a shape that
        // is not the real one.
        if (control_latent.dim() < 3 || control_latent.dim() > 4) {
            return "control_latent->ne[2] == CONTROL_IN_CHANNELS";
        }
        int64_t x_ne[4], control_ne[4];
        to_ne(x.shape(), x_ne);
        to_ne(control_latent.shape(), control_ne);
        error = model.control_refusal(x_ne, control_ne, !ref_latents.empty());
        if (!error.empty()) {
            return error;
        }
    }
    // The rotary table gives reference latents no positions.
    if (!ref_latents.empty()) {
        return "reference latents are not supported";
    }
    return "";
}

vx::Tensor<float> ZImageRunner::compute(int n_threads, const DiffusionParams& params) {
    // Has to come before the call below, which dereferences params.x and params.timesteps.
    if (!has_step_inputs(params)) {
        return {};
    }
    const ZImageExtra* extra = params.get_extra<ZImageExtra>();
    // Without a family record, or with one that has no control latent, this is an empty tensor.
    // input_error then skips the control checks.
    const vx::Tensor<float>& control_latent =
        or_empty(extra != nullptr ? extra->control_latent : static_cast<const vx::Tensor<float>*>(nullptr));
    const float control_strength = extra != nullptr ? extra->control_strength : 0.0f;
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), dit_ref_latents(params),
                   params.ref_image_params.ref_index_mode, control_latent, control_strength);
}

vx::Tensor<float> ZImageRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                        const vx::Tensor<float>& context,
                                        const std::vector<vx::Tensor<float>>& ref_latents,
                                        Rope::RefIndexMode ref_index_mode, const vx::Tensor<float>& control_latent,
                                        float control_strength) {
    // Checking the host tensors before a graph exists turns a bad input into a log line and an
    // empty result. The assertions in build_graph would abort the process on the same input.
    const std::string error = input_error(x, timesteps, context, ref_latents, control_latent);
    if (!error.empty()) {
        LOG_ERROR("z_image: %s", error.c_str());
        return {};
    }
    return run_graph(
        [&] {
            return build_graph(x, timesteps, context, ref_latents, ref_index_mode, control_latent, control_strength);
        },
        n_threads, x);
}

Rope::Embedding joint_rope_ids(const ZImageConfig& config, const vx::TensorShape& x_shape, int64_t context_len) {
    const int64_t p  = config.patch_size;
    const int64_t W  = x_shape[0], H = x_shape[1];
    const int     bs = static_cast<int>(x_shape.size() >= 4 ? x_shape[3] : 1);
    // Rounds the caption up to whole groups of 32 tokens: 77 tokens give (77 + 31) / 32 * 32 = 96,
    // and 96 stays 96.
    const int64_t lp = (context_len + kTokenAlign - 1) / kTokenAlign * kTokenAlign;
    const int64_t h  = (H + p - 1) / p; // the padded grid
    const int64_t w  = (W + p - 1) / p;
    // The outer modulo makes the filler 0, not 32, when the grid is already a multiple. With a
    // patch size of 2, a 129 x 90 latent gives w = 65 and h = 45, so 2925 patches, a remainder of
    // 13 and 19 filler tokens. pad_tokens uses the same formula; the two must agree, or the ids no
    // longer match the tokens.
    const int64_t image_pad = (kTokenAlign - h * w % kTokenAlign) % kTokenAlign;
    const int64_t per_item  = lp + h * w + image_pad;

    Rope::Embedding embedding;
    embedding.batch_size            = bs;
    // The token count and the region describe a single item, while ids below holds the items of
    // the whole batch one after another.
    embedding.positions.token_count = static_cast<size_t>(per_item);
    Rope::SpatialRegion region;
    region.begin  = static_cast<size_t>(lp);
    region.count  = static_cast<size_t>(h * w);
    region.height = static_cast<float>(h);
    region.width  = static_cast<float>(w);
    embedding.positions.regions.push_back(region);

    // Per item: caption (i + 1, 0, 0), image (Lp + 1, row, column), filler (0, 0, 0).
    embedding.ids.assign(static_cast<size_t>(per_item * bs), std::vector<float>(config.axes_dims.size(), 0.0f));
    for (int b = 0; b < bs; b++) {
        std::vector<float>* item = &embedding.ids[static_cast<size_t>(b * per_item)];
        // Counting starts at 1, which leaves (0, 0, 0) to the image filler. The loop runs to lp
        // and not to context_len, so the tokens that pad the caption get running positions too.
        for (int64_t i = 0; i < lp; i++) {
            item[i][0] = static_cast<float>(i + 1);
        }
        for (int64_t r = 0; r < h; r++) {
            for (int64_t c = 0; c < w; c++) {
                // Patches are stored row by row. With lp = 96 and w = 65, the patch at row 2,
                // column 5 is token 96 + 130 + 5 = 231 and gets the id (97, 2, 5). The ids have
                // one entry per rotary axis, so config.axes_dims needs at least three.
                std::vector<float>& id = item[lp + r * w + c];
                id[0]                  = static_cast<float>(lp + 1);
                id[1]                  = static_cast<float>(r);
                id[2]                  = static_cast<float>(c);
            }
        }
    }
    return embedding;
}

Rope::Embedding ZImageRunner::rope_ids(const vx::TensorShape& x_shape, int64_t context_len) const {
    return joint_rope_ids(config, x_shape, context_len);
}

vx::Tensor<float> ZImageRunner::rope_table(const vx::TensorShape& x_shape, int64_t context_len) {
    Rope::Embedding embedding = rope_ids(x_shape, context_len);
    // Read before the embedding is moved from in the return statement, where the order in which
    // the arguments are evaluated is not fixed.
    const int64_t   tokens    = static_cast<int64_t>(embedding.ids.size());
    const std::vector<int> axes_dim(config.axes_dims.begin(), config.axes_dims.end());
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.rope_theta),
                                      axes_dim, embedding.layout, &embedding.frequencies);
    // Each token has one 2 x 2 matrix per pair of rotary channels. An axes_dim_sum of 128
    // therefore means 64 matrices, or 256 floats, per token.
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, finish_rope_pe(std::move(embedding)));
}

ggml_cgraph* ZImageRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context,
                                       const std::vector<vx::Tensor<float>>& ref_latents,
                                       Rope::RefIndexMode ref_index_mode, const vx::Tensor<float>& control_latent,
                                       float control_strength) {
    ggml_cgraph* gf           = new_graph_custom(24576);
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    GGML_ASSERT(x_in->ne[3] == 1);
    // The cache key and the caption length below both read the context's extents, so an absent
    // context must stop here.
    GGML_ASSERT(!context.empty());
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*> refs_in;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
    }
    ggml_tensor* control_in = make_optional_input(control_latent);

    // The key has to cover everything the table is derived from, since a value left out would let
    // a table for other inputs be reused. The shape of x fixes the grid, the context the caption
    // length, and the rotary settings the values. A new input to rope_table belongs in the key as
    // well.
    vx::PECacheKey key("z_image.pe");
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.rope_theta).add(config.axes_dims).add(config.axes_dim_sum);
    key.add(circular_x).add(circular_y).add(config.patch_size);
    key.add_shapes(refs_in).add(static_cast<int32_t>(ref_index_mode));
    const vx::TensorShape x_shape = {x_in->ne[0], x_in->ne[1], x_in->ne[2], x_in->ne[3]};
    const int64_t context_len     = context_in->ne[1];
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(x_shape, context_len); });

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out =
        model.forward(&ctx, x_in, timesteps_in, context_in, pe, refs_in, control_in, control_strength);
    GGML_ASSERT(out != nullptr); // compute refused every input the network would refuse
    // Expanding from the output adds every node it depends on to gf. Nothing is computed at this
    // point.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace ZImage
