// The Flux-family diffusion runner.

#include "model/diffusion/flux/flux.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace Flux {

namespace {

// These versions share two rules: text positions run on axis 3, and reference indices increase
// whatever the caller requested.
bool is_flux2_kind(VXVersion version) {
    return version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN || version == VERSION_SEFI_IMAGE;
}

std::vector<int64_t> shape_of(const vx::Tensor<float>& t) {
    return std::vector<int64_t>(t.shape().begin(), t.shape().end());
}

// The extent of a host tensor along axis `i` as a graph tensor would have it.
int64_t extent(const vx::Tensor<float>& t, size_t i) {
    // A five-axis host shape has its last two extents multiplied into axis 3, so {64, 64, 16, 1,
    // 2} has extent 2 there. Axes beyond the shape count as 1, which lets a two-axis context pass
    // for [width, L, 1].
    const vx::TensorShape& s = t.shape();
    if (i == 3 && s.size() == 5) {
        return s[3] * s[4];
    }
    return i < s.size() ? s[i] : 1;
}

} // namespace

// An empty set leaves the text ids at zero. VERSION_LONGCAT_IMAGE also falls through to it, since
// flux_rope_ids fills that version's axes 1 and 2 itself.
std::set<int> text_position_axes(VXVersion version) {
    if (is_flux2_kind(version)) {
        return {3};
    }
    if (version == VERSION_OVIS_IMAGE) {
        return {1, 2};
    }
    return {};
}

// build_graph applies this before it makes the cache key, so requests that end in the same mode
// also share a key.
Rope::RefIndexMode effective_ref_index_mode(VXVersion version, Rope::RefIndexMode requested) {
    return is_flux2_kind(version) ? Rope::RefIndexMode::INCREASE : requested;
}

// Ids are laid out as text, then image, then the references in their given order. The positions
// record is passed to each image id call, so it must be the same object throughout.
Rope::Embedding flux_rope_ids(const FluxConfig& config, const RopeIdInputs& in) {
    const bool longcat = config.version == VERSION_LONGCAT_IMAGE;
    const int  A       = static_cast<int>(config.axes_dim.size());
    const int  P       = config.patch_size;
    const int  N       = in.batch;
    const int  L       = static_cast<int>(in.context_len);
    const std::set<int> text_axes = text_position_axes(config.version);

    Rope::Embedding embedding;
    embedding.batch_size            = N;
    embedding.positions.token_count = static_cast<size_t>(L);

    // Text: zeros, the token position on the text axes.
    std::vector<std::vector<float>> txt_ids(static_cast<size_t>(L) * N, std::vector<float>(A, 0.0f));
    // There are L rows for each batch entry, and the modulo restarts the position at every entry:
    // with L = 3 and two entries, row 4 is position 1 of the second. For an empty text the loop
    // does not run.
    for (size_t r = 0; r < txt_ids.size(); r++) {
        const float position = static_cast<float>(r % static_cast<size_t>(std::max(L, 1)));
        if (longcat) {
            txt_ids[r][1] = position;
            txt_ids[r][2] = position;
        } else {
            for (int axis : text_axes) {
                // A configuration may have fewer axes than the version's text axis needs; axis 3
                // is skipped when there are just three, instead of writing past the row.
                if (axis < A) {
                    txt_ids[r][axis] = position;
                }
            }
        }
    }
    // For longcat, text positions 0 to L - 1 lie on the row and column axes, so the image and its
    // references are shifted by L to start after them. With 512 text tokens the first image row
    // and column are 512.
    const int image_offset = longcat ? L : 0;
    std::vector<std::vector<float>> img_ids =
        Rope::gen_flux_img_ids(static_cast<int>(in.height), static_cast<int>(in.width), P, N, A, longcat ? 1 : 0,
                               image_offset, image_offset, &embedding.positions);
    std::vector<std::vector<float>> ids = Rope::concat_ids(txt_ids, img_ids, N);

    // References. The offsets count latent pixels while the rows and columns
    // they shift count patches.
    int     index = longcat ? 2 : 1;
    // These hold the extents covered by the references so far. They affect the ids in FIXED mode
    // alone, although they are updated in the others too.
    int64_t h_max = 0, w_max = 0;
    for (const auto& [ref_w, ref_h] : in.ref_sizes) {
        int64_t h_offset = 0, w_offset = 0;
        switch (in.ref_index_mode) {
        case Rope::RefIndexMode::FIXED:
            // The new reference goes below or to the right, whichever keeps the longer side
            // smaller, with ties going below. Three 64 x 64 references show it: the first gets
            // offsets 0, 0; the second ties at 128 and gets h_offset 64; the third would reach 192
            // in height against 128 in width, so it gets w_offset 64.
            if (ref_h + h_max <= ref_w + w_max) {
                h_offset = h_max;
            } else {
                w_offset = w_max;
            }
            break;
        case Rope::RefIndexMode::DECREASE:
            // DECREASE steps before use and INCREASE after it. Starting from 1, the former numbers
            // the references 0, -1, -2 and the latter 1, 2, 3, while FIXED keeps 1 for all and
            // relies on the offsets to tell them apart.
            index -= 1;
            break;
        default:
            break;
        }
        // The scaled index is cut toward zero: a scale of 10 turns 1, 2 into 10, 20, and a scale
        // of 0.5 turns them into 0, 1.
        const int ref_index = static_cast<int>(std::trunc(config.ref_index_scale * static_cast<float>(index)));
        std::vector<std::vector<float>> ref_ids = Rope::gen_flux_img_ids(
            static_cast<int>(ref_h), static_cast<int>(ref_w), P, N, A, ref_index,
            static_cast<int>(h_offset) + image_offset, static_cast<int>(w_offset) + image_offset,
            &embedding.positions);
        ids = Rope::concat_ids(ids, ref_ids, N);
        if (in.ref_index_mode == Rope::RefIndexMode::INCREASE) {
            index += 1;
        }
        // The update follows the offset choice, because a reference has to be placed against its
        // predecessors and not against itself.
        h_max = std::max(h_max, h_offset + ref_h);
        w_max = std::max(w_max, w_offset + ref_w);
    }
    embedding.ids = std::move(ids);
    return embedding;
}

namespace {

// The detected configuration with the fixed widths of a test override.
FluxConfig runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix, VXVersion version) {
    FluxConfig config = FluxConfig::detect_from_weights(tensor_storage_map, prefix, version);
    // Without an override, value_or supplies a default FluxFixedWidths, so approximator_hidden is
    // assigned either way and never keeps what the detection put there.
    const FluxFixedWidths fixed =
        vx::network_override_config<FluxFixedWidths>("flux").value_or(FluxFixedWidths{});
    config.approximator_hidden = fixed.approximator_hidden;
    return config;
}

} // namespace

// Members are initialized in the order the class declares them, not the order written here. config
// must therefore be declared before model, and args before use_dit_mask, since the later ones read
// the earlier. A null model_args is parsed as an empty string.
FluxRunner::FluxRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                       const std::string& prefix, VXVersion version,
                       std::shared_ptr<DeviceResidencyManager> residency, const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(runner_config(tensor_storage_map, prefix, version)),
      args(FluxModelArgs::parse(model_args != nullptr ? model_args : "")),
      model(config),
      version(version),
      use_dit_mask(args.use_dit_mask) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

FluxRunner::~FluxRunner() = default;

void FluxRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// The network's output width covers a whole patch, so it is divided by the patch area: 64 channels
// at patch size 2 mean a latent of 16. VERSION_CHROMA_RADIANCE takes 3 channels directly.
std::string FluxRunner::latent_error(const vx::TensorShape& shape) const {
    const int64_t P        = config.patch_size;
    const int64_t channels = version == VERSION_CHROMA_RADIANCE ? 3 : config.out_channels / (P * P);
    return latent_shape_error(shape, channels);
}

// Returns the first problem found, or an empty string when the inputs fit. The latent shape is
// checked first because the condition check further down compares its extents with those of x.
std::string FluxRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                    const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                    const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                                    const std::vector<vx::Tensor<float>>& ref_latents,
                                    const std::vector<int>& skip_layers, const vx::Tensor<float>& pulid_id) const {
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    // A model with is_sefi set reads two timesteps, others one; surplus values are accepted.
    const int64_t wanted_steps = config.is_sefi ? 2 : 1;
    if (timesteps.numel() < wanted_steps) {
        return vx_format("expects %lld timestep(s), got %lld", (long long)wanted_steps, (long long)timesteps.numel());
    }
    // The position ids are built from the text's token count.
    if (context.empty()) {
        // This must be refused here, since build_graph asserts that the context tensor exists and
        // takes its token count for the position ids.
        return "the text context is missing";
    }
    if (context.dim() < 2 || context.dim() > 3 || extent(context, 0) != config.context_in_dim ||
        extent(context, 2) != 1) {
        return vx_format("expects a text context [%lld, L, 1], got %s", (long long)config.context_in_dim,
                         vx::tensor_shape_to_string(context.shape()).c_str());
    }
    // Chroma is exempt from both the guidance and the pooled vector checks; build_graph treats
    // those two inputs differently for it.
    if (config.guidance_embed && !config.is_chroma && guidance.empty()) {
        return "this model needs a guidance value";
    }
    if (!config.is_chroma && config.vector_in_dim > 0 && (y.numel() != config.vector_in_dim)) {
        return vx_format("expects a pooled text vector of %lld values, got %s", (long long)config.vector_in_dim,
                         vx::tensor_shape_to_string(y.shape()).c_str());
    }
    // The condition fills the input channels that the output does not have, counted per latent
    // pixel: 384 in and 64 out at patch size 2 leave 96 - 16 = 80. Zero means that no condition is
    // required.
    const int64_t P              = config.patch_size;
    const int64_t concat_channels = version == VERSION_CHROMA_RADIANCE
                                        ? 0
                                        : config.in_channels / (P * P) - config.out_channels / (P * P);
    if (concat_channels > 0) {
        // Width and height must equal those of the latent, as the two are joined pixel by pixel.
        // The channel test is a lower bound, so a condition with more channels passes.
        if (c_concat.empty() || c_concat.dim() < 3 || extent(c_concat, 0) != extent(x, 0) ||
            extent(c_concat, 1) != extent(x, 1) || extent(c_concat, 2) < concat_channels ||
            extent(c_concat, 3) != 1) {
            return vx_format("expects a concatenated condition [%lld, %lld, %lld, 1], got %s",
                             (long long)extent(x, 0), (long long)extent(x, 1), (long long)concat_channels,
                             vx::tensor_shape_to_string(c_concat.shape()).c_str());
        }
    }
    std::vector<std::vector<int64_t>> ref_shapes;
    for (const vx::Tensor<float>& ref : ref_latents) {
        // Three or four axes are accepted; the five-axis form that extent would fold is refused
        // for references.
        if (ref.dim() < 3 || ref.dim() > 4) {
            return "a reference latent " + vx::tensor_shape_to_string(ref.shape()) + " is no latent";
        }
        ref_shapes.push_back(shape_of(ref));
    }
    // What depends on the network's layout, namely patch divisibility, layer indices and the
    // identity embedding, is left to the model, which sees plain shapes.
    return model.input_error(shape_of(x), ref_shapes, shape_of(pulid_id), skip_layers);
}

vx::Tensor<float> FluxRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const FluxExtra& extra = required_extra<FluxExtra>(params);
    // A null pointer means that no layers are skipped. The list is copied, so the caller's vector
    // stays untouched.
    std::vector<int> skip_layers = extra.skip_layers != nullptr ? *extra.skip_layers : std::vector<int>{};
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.c_concat),
                   or_empty(params.y), or_empty(extra.guidance), dit_ref_latents(params),
                   params.ref_image_params.ref_index_mode, std::move(skip_layers), or_empty(extra.pulid_id),
                   extra.pulid_id_weight);
}

vx::Tensor<float> FluxRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                      const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                                      const std::vector<vx::Tensor<float>>& ref_latents,
                                      Rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                      const vx::Tensor<float>& pulid_id, float pulid_weight) {
    // Checking before the graph is built turns a bad input into a log line and an empty tensor;
    // the same input would otherwise reach the assertions in build_graph. Callers must test for an
    // empty result.
    const std::string error = input_error(x, timesteps, context, c_concat, y, guidance, ref_latents, skip_layers, pulid_id);
    if (!error.empty()) {
        LOG_ERROR("flux: %s", error.c_str());
        return {};
    }
    // The builder captures by reference, so the arguments have to stay alive until run_graph
    // returns. build_graph receives its own copy of skip_layers and may consume it without
    // changing the list held here.
    return run_graph(
        [&] {
            return build_graph(x, timesteps, context, c_concat, y, guidance, ref_latents, ref_index_mode,
                               skip_layers, pulid_id, pulid_weight);
        },
        n_threads, x);
}

vx::Tensor<float> FluxRunner::rope_table(const RopeIdInputs& in) {
    Rope::Embedding embedding = flux_rope_ids(config, in);
    embedding.values = Rope::embed_nd(embedding.ids, embedding.batch_size, static_cast<float>(config.theta),
                                      config.axes_dim, embedding.layout, &embedding.frequencies);
    std::vector<float> values = finish_rope_pe(std::move(embedding));
    // Each token has a 2 x 2 matrix for every pair of rotary dims, that is 4 * axes_dim_sum / 2
    // floats. With a sum of 128 this is 256 floats a token, so 1048576 values make 4096 tokens.
    const int64_t tokens      = static_cast<int64_t>(values.size()) / (2 * config.axes_dim_sum);
    return vx::Tensor<float>({2, 2, config.axes_dim_sum / 2, tokens}, std::move(values));
}

// Builds a cosine table with one row for each pixel of a patch and one column for each pair of
// frequencies (k across, l down).
std::vector<float> FluxRunner::fetch_dct_pos(int patch_size, int max_freqs) {
    const float kPi = 3.1415927f;
    const int   P   = patch_size;
    const int   F   = max_freqs;
    std::vector<float> pos(static_cast<size_t>(std::max(P, 0)));
    for (int i = 0; i < P; i++) {
        // Positions run from 0 to 1 with both ends included; a patch of one pixel would divide
        // zero by zero, hence the separate case.
        pos[i] = P > 1 ? static_cast<float>(i) / static_cast<float>(P - 1) : 0.0f;
    }
    std::vector<float> values(static_cast<size_t>(P) * P * F * F);
    for (int y = 0; y < P; y++) {
        for (int x = 0; x < P; x++) {
            const size_t j  = static_cast<size_t>(y) * P + x;
            const float  px = pos[x];
            const float  py = pos[y];
            for (int k = 0; k < F; k++) {
                for (int l = 0; l < F; l++) {
                    // The frequency pair varies fastest, then the pixel: with F = 8, pixel 1, k =
                    // 2 and l = 3 land at 64 + 16 + 3 = 83. The divisor damps mixed high
                    // frequencies, here by 1 + 6 = 7, and leaves terms with k or l at zero
                    // unscaled.
                    values[j * F * F + static_cast<size_t>(k) * F + l] =
                        std::cos(kPi * k * px) * std::cos(kPi * l * py) / static_cast<float>(1 + k * l);
                }
            }
        }
    }
    return values;
}

// Expects inputs that input_error has accepted. Index, cosine and guidance values are kept in
// members instead of locals, so their storage outlives this call.
ggml_cgraph* FluxRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                     const vx::Tensor<float>& y, const vx::Tensor<float>& guidance,
                                     const std::vector<vx::Tensor<float>>& ref_latents,
                                     Rope::RefIndexMode ref_index_mode, std::vector<int> skip_layers,
                                     const vx::Tensor<float>& pulid_id, float pulid_weight) {
    ggml_tensor* x_in         = make_optional_input(x);
    ggml_tensor* timesteps_in = make_optional_input(timesteps);
    ggml_tensor* context_in   = make_optional_input(context);
    ggml_tensor* c_concat_in  = make_optional_input(c_concat);
    ggml_tensor* y_in         = make_optional_input(y);

    if ((config.guidance_embed || config.is_chroma) && !guidance.empty()) {
        guidance_ = guidance;
        // For chroma the given guidance supplies the shape alone; its values are replaced by
        // zeros, so the requested strength has no effect.
        if (config.is_chroma) {
            guidance_.fill_(0.0f);
        }
    }
    ggml_tensor* guidance_in = make_optional_input(guidance_);

    std::vector<ggml_tensor*> refs_in;
    for (const vx::Tensor<float>& ref : ref_latents) {
        refs_in.push_back(make_optional_input(ref));
    }
    GGML_ASSERT(x_in->ne[3] == 1);
    GGML_ASSERT(context_in != nullptr);

    ggml_cgraph* gf = new_graph_custom(10240);

    ggml_tensor* mod_index_in = nullptr;
    if (config.is_chroma) {
        // For chroma, y reaches the network only when the use_dit_mask argument is on.
        if (!use_dit_mask) {
            y_in = nullptr;
        }
        // The indices 0, 1, 2 and so on are stored as floats to match the F32 tensor created
        // below. The vector must not be resized after its data pointer has been handed over.
        mod_index_arange_.resize(kModulationIndexCount);
        for (int64_t i = 0; i < kModulationIndexCount; i++) {
            mod_index_arange_[i] = static_cast<float>(i);
        }
        mod_index_in = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, kModulationIndexCount);
        set_backend_tensor_data(mod_index_in, mod_index_arange_.data());
    }

    const std::set<int> text_axes = text_position_axes(version);
    const Rope::RefIndexMode mode = effective_ref_index_mode(version, ref_index_mode);

    // The key has to name everything the table depends on. Whoever makes flux_rope_ids or
    // rope_table read another setting must add it here, or a table cached for the old setting
    // could be reused.
    vx::PECacheKey key("flux.pe");
    key.add(static_cast<int>(version));
    key.add_shape(x_in).add_shape(context_in);
    key.add(config.patch_size);
    key.add(text_axes);
    key.add_shapes(refs_in);
    key.add(static_cast<int32_t>(mode));
    key.add(config.ref_index_scale);
    key.add(config.theta);
    key.add(config.axes_dim);
    key.add(circular_x).add(circular_y);

    RopeIdInputs ids;
    ids.width          = x_in->ne[0];
    ids.height         = x_in->ne[1];
    ids.batch          = static_cast<int>(x_in->ne[3]);
    ids.context_len    = context_in->ne[1];
    ids.ref_index_mode = mode;
    for (ggml_tensor* ref : refs_in) {
        // The pair is width first, then height, the order in which flux_rope_ids unpacks it;
        // swapping them would transpose the positions of non-square references.
        ids.ref_sizes.emplace_back(ref->ne[0], ref->ne[1]);
    }
    // The table is passed as a callback, so its cost arises only if pe_input calls it. The
    // callback reads ids by reference, so ids must be complete by this point.
    ggml_tensor* pe = pe_input(pe_cache, key, [&] { return rope_table(ids); });

    ggml_tensor* dct_in = nullptr;
    if (version == VERSION_CHROMA_RADIANCE) {
        const int P = config.patch_size;
        const int F = config.nerf_max_freqs;
        dct_        = fetch_dct_pos(P, F);
        // The first extent of a ggml tensor varies fastest, so F * F comes first to match the row
        // layout that fetch_dct_pos writes.
        dct_in      = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, static_cast<int64_t>(F) * F,
                                         static_cast<int64_t>(P) * P);
        set_backend_tensor_data(dct_in, dct_.data());
    }
    ggml_tensor* pulid_in = make_optional_input(pulid_id);

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model.forward(&ctx, x_in, timesteps_in, context_in, c_concat_in, y_in, guidance_in, pe,
                                     mod_index_in, dct_in, refs_in, std::move(skip_layers), pulid_in, pulid_weight);
    GGML_ASSERT(out != nullptr); // compute refused every input the network would refuse
    // Expanding from the output adds every operation it depends on; a tensor that out does not
    // reach would not be computed through this call.
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace Flux
