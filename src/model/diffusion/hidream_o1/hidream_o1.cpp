// The HiDream O1 diffusion runner.

#include "model/diffusion/hidream_o1/hidream_o1.h"

#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/util.h"
#include "registry/network_override.h"

namespace HiDreamO1 {

namespace {

// Runs one evaluation of a pixel-space model over a sequence of text tokens, embedded vision rows
// and image patches. The configuration is a registered override or else the defaults. compute
// unpacks the parameters, and input_error checks that the token types, positions and optional mask
// agree with the sequence length worked out from the ids, vision embeddings and images. Only then
// does build_graph create the inputs, the attention mask and the start of the image tokens. It
// repeats none of those checks, so a direct caller must meet them itself.
HiDreamO1Config runner_config() {
    return vx::network_override_config<HiDreamO1Config>("hidream_o1").value_or(HiDreamO1Config{});
}

// Takes [W, H, 3] with or without a trailing batch dimension of 1. The rank is tested first, so
// the later indexing stays within the shape.
bool is_image(const vx::TensorShape& shape) {
    return (shape.size() == 3 || (shape.size() == 4 && shape[3] == 1)) && shape[0] >= 1 && shape[1] >= 1 &&
           shape[2] == 3;
}

// The first image token: the first non-zero entry (the length when none), or
// -1 for an empty mask (the image follows the text).
int64_t image_start(const vx::Tensor<int>& image_token_mask) {
    if (image_token_mask.empty()) {
        return -1;
    }
    const std::vector<int>& m = image_token_mask.values();
    for (size_t i = 0; i < m.size(); i++) {
        if (m[i] != 0) {
            return static_cast<int64_t>(i);
        }
    }
    // This result lies past the last token, so input_error refuses a mask without any non-zero
    // entry: the length plus at least one patch exceeds the sequence.
    return static_cast<int64_t>(m.size());
}

} // namespace

// Row i holds what token i may attend to. Tokens of type 0 or below see themselves and what
// precedes them, those above 0 see everything. Types {0, 0, 1} give the rows {0, -inf, -inf}, {0,
// 0, -inf} and {0, 0, 0}. The size grows with the square of the length: 5000 tokens need 25
// million floats, about 100 MB.
std::vector<float> attention_mask(const vx::Tensor<int>& token_types) {
    const int64_t      n = token_types.numel();
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n; i++) {
        if (token_types.values()[static_cast<size_t>(i)] > 0) {
            continue;
        }
        for (int64_t j = i + 1; j < n; j++) {
            mask[static_cast<size_t>(i * n + j)] = -std::numeric_limits<float>::infinity();
        }
    }
    return mask;
}

// The sizes come from runner_config and not from the stored tensors, which are used only by
// model.init. Since model is built from config, config must be declared ahead of it.
HiDreamO1Runner::HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)), config(runner_config()), model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

HiDreamO1Runner::~HiDreamO1Runner() = default;

void HiDreamO1Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

std::string HiDreamO1Runner::latent_error(const vx::TensorShape& shape) const {
    if (!is_image(shape)) {
        return vx_format("expects an image [W, H, 3, 1], got %s", vx::tensor_shape_to_string(shape).c_str());
    }
    // Sides must divide evenly here, while input_error rounds patch counts up; for sides that pass
    // this test both give the same count.
    if (shape[0] % config.patch_size != 0 || shape[1] % config.patch_size != 0) {
        return vx_format("image sides must be multiples of %d, got %lldx%lld", config.patch_size,
                         (long long)shape[0], (long long)shape[1]);
    }
    return "";
}

// Returns the first problem found, or an empty string. The order matters: the text length is
// established first, then the rows gained from vision embeddings, then the image patches, and the
// total is compared with the per-token inputs last.
std::string HiDreamO1Runner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                         const vx::Tensor<int>& input_ids, const vx::Tensor<int>& input_pos,
                                         const vx::Tensor<int>& token_types, const vx::Tensor<int>& image_token_mask,
                                         const VisionEmbeds& vision_embeds,
                                         const std::vector<vx::Tensor<float>>& ref_images) const {
    if (!is_image(x.shape())) {
        return vx_format("expects an image [W, H, 3, 1], got %s", vx::tensor_shape_to_string(x.shape()).c_str());
    }
    const std::string timestep_error = one_timestep_error(timesteps);
    if (!timestep_error.empty()) {
        return timestep_error;
    }
    const int64_t Lt = input_ids.numel();
    if (Lt < 1) {
        return "expects at least one token id";
    }
    // Each entry replaces one text row by its n rows, in order, inside the text.
    const int64_t D       = config.llm_config.hidden_size;
    // Positions p count rows after the earlier replacements. removed is the net number of rows
    // gained so far, so p - removed is the index of the original token. With 10 tokens, an entry
    // at 3 with 4 rows sets removed to 3 and prev_end to 7; an entry at 8 with 2 rows then
    // replaces token 5, and the text grows to 14 rows.
    int64_t       removed = 0, prev_end = 0;
    for (size_t k = 0; k < vision_embeds.size(); k++) {
        const auto& [p, e] = vision_embeds[k];
        const vx::TensorShape& s = e.shape();
        // Further dimensions are accepted only when the element count shows them to be 1, because
        // build_graph flattens the tensor to [D, n].
        if (s.size() < 2 || s[0] != D || s[1] < 1 || (s.size() > 2 && e.numel() != D * s[1])) {
            return vx_format("vision embedding %zu: expects [%lld, n], got %s", k, (long long)D,
                             vx::tensor_shape_to_string(s).c_str());
        }
        const int64_t start = prev_end - removed, end = p - removed;
        // end < start means the entry is out of order or overlaps the previous one: after the
        // entry at 3 with 4 rows, position 6 gives end 3 against start 4. Directly adjacent
        // entries, where both are equal, are accepted.
        if (p < 0 || end < start || end >= Lt) {
            return vx_format("vision embedding %zu at %d does not fit %lld text tokens", k, p, (long long)Lt);
        }
        removed += s[1] - 1;
        prev_end = p + s[1];
    }
    const int64_t P   = config.patch_size;
    // Rounds each side up to whole patches: with a patch of 32, a side of 100 counts as (100 + 31)
    // / 32 = 4.
    auto          n_p = [P](const vx::TensorShape& s) { return ((s[0] + P - 1) / P) * ((s[1] + P - 1) / P); };
    const int64_t n_x = n_p(x.shape());
    int64_t       L   = Lt + removed + n_x;
    for (size_t k = 0; k < ref_images.size(); k++) {
        if (!is_image(ref_images[k].shape())) {
            return vx_format("reference image %zu: expects [w, h, 3, 1], got %s", k,
                             vx::tensor_shape_to_string(ref_images[k].shape()).c_str());
        }
        L += n_p(ref_images[k].shape());
    }
    // L is now text, target image and references together, and each token carries four position
    // values.
    if (token_types.numel() != L || input_pos.numel() != 4 * L) {
        return vx_format("the sequence holds %lld tokens, the token types %lld and the positions %lld (4 per token)",
                         (long long)L, (long long)token_types.numel(), (long long)input_pos.numel());
    }
    if (!image_token_mask.empty()) {
        if (image_token_mask.numel() != L) {
            return vx_format("the image-token mask holds %lld entries for %lld tokens",
                             (long long)image_token_mask.numel(), (long long)L);
        }
        // The mask is used only to find where the image tokens start; from there all patches of x
        // must fit into the sequence.
        const int64_t s = image_start(image_token_mask);
        if (s + n_x > L) {
            return vx_format("the image tokens start at %lld, %lld patches do not fit %lld tokens", (long long)s,
                             (long long)n_x, (long long)L);
        }
    }
    return "";
}

vx::Tensor<float> HiDreamO1Runner::compute(int n_threads, const DiffusionParams& params) {
    // Comes before the dereferences of params.x and params.timesteps below.
    check_inputs(params);
    const HiDreamO1Extra& extra = required_extra<HiDreamO1Extra>(params);
    GGML_ASSERT(extra.input_ids != nullptr);
    GGML_ASSERT(extra.input_pos != nullptr);
    GGML_ASSERT(extra.token_types != nullptr);
    // The record's output_mask becomes the image-token mask and its image_embeds the vision
    // embeddings. These and the references may be absent, unlike the three tensors asserted above.
    return compute(n_threads, *params.x, *params.timesteps, *extra.input_ids, *extra.input_pos, *extra.token_types,
                   or_empty(extra.output_mask), or_empty(extra.image_embeds), or_empty(params.ref_latents));
}

vx::Tensor<float> HiDreamO1Runner::compute(int n_threads, const vx::Tensor<float>& x,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<int>& input_ids,
                                           const vx::Tensor<int>& input_pos, const vx::Tensor<int>& token_types,
                                           const vx::Tensor<int>& image_token_mask, const VisionEmbeds& vision_embeds,
                                           const std::vector<vx::Tensor<float>>& ref_images) {
    const std::string error = input_error(x, timesteps, input_ids, input_pos, token_types, image_token_mask,
                                          vision_embeds, ref_images);
    if (!error.empty()) {
        LOG_ERROR("hidream_o1: %s", error.c_str());
        return {};
    }
    return run_graph(
        [&] {
            return build_graph(x, timesteps, input_ids, input_pos, token_types, image_token_mask, vision_embeds,
                               ref_images);
        },
        n_threads, x);
}

ggml_cgraph* HiDreamO1Runner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<int>& input_ids, const vx::Tensor<int>& input_pos,
                                          const vx::Tensor<int>& token_types, const vx::Tensor<int>& image_token_mask,
                                          const VisionEmbeds& vision_embeds,
                                          const std::vector<vx::Tensor<float>>& ref_images) {
    ggml_cgraph*    gf = new_graph_custom(32768);
    HiDreamO1Inputs in;
    in.x         = make_optional_input(x);
    in.timesteps = make_optional_input(timesteps);
    in.input_ids = make_optional_input(input_ids);
    in.input_pos = make_optional_input(input_pos);
    for (const vx::Tensor<float>& ref : ref_images) {
        in.ref_images.push_back(make_optional_input(ref));
    }
    // The mask is kept in a member, so the buffer whose pointer is handed over below still exists
    // after this function returns, when the graph runs.
    mask_             = attention_mask(token_types);
    const int64_t n   = token_types.numel();
    // Element i * n + j of the mask is query i and key j, so keys are the fastest-running
    // dimension. n equals the sequence length that input_error has checked.
    in.attention_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n); // [keys, queries]
    set_backend_tensor_data(in.attention_mask, mask_.data());
    for (const auto& [p, e] : vision_embeds) {
        ggml_tensor* rows = make_optional_input(e);
        // Any trailing dimensions of size 1 are folded away, leaving one row per replaced
        // position, and p is passed on in the expanded numbering.
        in.vision_embeds.emplace_back(p, ggml_reshape_2d(compute_ctx, rows, rows->ne[0], e.numel() / rows->ne[0]));
    }
    in.image_start = image_start(image_token_mask);
    // The timestep is passed twice: as a graph input and as a plain number that the model can read
    // while the graph is still being built.
    in.t0          = timesteps.values()[0];

    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, model.forward(&ctx, in));
    return gf;
}

} // namespace HiDreamO1
