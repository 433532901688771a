// The ZoduRuv-U3 diffusion runner.

#include "model/diffusion/minimax_h3/minimax_h3_runner.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "core/records/condition_records.h"
#include "core/tensor/timestep_embedding.h"
#include "core/text/arg_parse.h"
#include "model/diffusion/minimax_h3/minimax_h3_attention.h"
#include "model/diffusion/minimax_h3/minimax_h3_layout.h"
#include "model/diffusion/minimax_h3/minimax_h3_times.h"

namespace MiniMaxH3 {

namespace {

// Node capacity of each graph built here. ggml asserts when a graph outgrows its capacity, so
// extra nodes per block or longer block stacks have to fit under it.
constexpr size_t kGraphNodes = 131072;

// Detection and the patch check happen together inside the constructor's initializer list, so an
// unsupported checkpoint throws before the network is constructed from its configuration.
Config detected(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    Config c = Config::detect_from_weights(tensor_storage_map, prefix);
    check_buildable(c);
    return c;
}

// An axis beyond the tensor's rank counts as 1, the way ggml treats missing dimensions, so callers
// can ask for T or a token count without testing the rank first.
int64_t extent(const vx::Tensor<float>& t, size_t axis) {
    return axis < t.shape().size() ? t.shape()[axis] : 1;
}

std::string shape_of(const vx::Tensor<float>& t) {
    return vx::tensor_shape_to_string(t.shape());
}

// Rank `rank`, or one more with a trailing 1.
bool has_rank(const vx::Tensor<float>& t, int64_t rank) {
    // For rank 4, both {64, 64, 5, 100} and {64, 64, 5, 100, 1} pass, while {64, 64, 5, 100, 2}
    // fails. The rank comparison comes first so that the index stays inside the shape.
    return t.dim() == rank || (t.dim() == rank + 1 && t.shape()[static_cast<size_t>(rank)] == 1);
}

// A latent [W, H, T, ...] the 2 x 2 patch grid covers: even sides, a frame.
bool whole_patches(const vx::Tensor<float>& t) {
    return extent(t, 0) >= 2 && extent(t, 1) >= 2 && extent(t, 0) % 2 == 0 && extent(t, 1) % 2 == 0 &&
           extent(t, 2) >= 1;
}

} // namespace

void check_buildable(const Config& config) {
    // whole_patches has the even sides of this patch written in, so admitting another size here
    // means changing that test too.
    if (config.patch_t != 1 || config.patch_h != 2 || config.patch_w != 2) {
        throw std::runtime_error(vx_format("ZoduRuv-U3: unsupported patch %d x %d x %d (only 1 x 2 x 2)",
                                           config.patch_t, config.patch_h, config.patch_w));
    }
}

float attention_chunk_budget(const char* model_args) {
    float budget = 2.0f;
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key != "minimax_h3_attn_chunk_budget") {
            continue; // another runner's
        }
        float v = 0.f;
        // Zero is accepted because it is the setting that turns grouping off. A rejected entry
        // leaves the result of the earlier ones standing: 4 followed by -1 gives 4, and 4 followed
        // by 0 gives 0.
        if (!parse_strict_float(value, v) || !std::isfinite(v) || v < 0.f) {
            LOG_WARN("ignoring invalid ZoduRuv-U3 model arg '%s=%s': expected a finite non-negative GiB budget",
                     key.c_str(), value.c_str());
            continue;
        }
        budget = v;
    }
    return budget;
}

// Members initialise in declaration order, not in the order of this list: config has to stay
// declared before model, which is built from it.
MiniMaxH3Runner::MiniMaxH3Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency,
                                 const char* model_args)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(detected(tensor_storage_map, prefix)),
      model(config),
      attn_chunk_budget(attention_chunk_budget(model_args)) {
    std::vector<GGMLBlock*> all;
    model.get_all_blocks(all);
    // The budget is copied into each attention block found in the tree, whatever its depth.
    // Assigning attn_chunk_budget after construction therefore does not reach the blocks; this
    // walk would have to be repeated.
    for (GGMLBlock* block : all) {
        if (auto* attention = dynamic_cast<Attention*>(block)) {
            attention->chunk_budget = attn_chunk_budget;
        }
    }
    LOG_INFO("ZoduRuv-U3 attention chunk budget: %.3g GiB (0 disables grouping)", double(attn_chunk_budget));
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MiniMaxH3Runner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Returns the first problem found. The order matters: ranks are tested before a shape is indexed,
// and the timestep is known to be non-empty before its first value is read. build_graph relies on
// these checks and does not repeat them.
std::string MiniMaxH3Runner::input_error(const vx::Tensor<float>& packed, const vx::Tensor<float>& timesteps,
                                         const vx::Tensor<float>& context,
                                         const std::vector<vx::Tensor<float>>& condition_videos,
                                         const std::vector<vx::Tensor<float>>& condition_audios,
                                         const std::vector<ReferenceBlock>& reference_blocks,
                                         int audio_length) const {
    const Config& c = config;
    if (!has_rank(packed, 4) || !whole_patches(packed)) {
        return "expects a packed latent [W, H, T, C] with even W and H, got " + shape_of(packed);
    }
    if (timesteps.empty()) {
        return "expects a timestep";
    }
    if (!std::isfinite(timesteps.values()[0])) {
        return "the timestep is not finite";
    }
    if (audio_length < 0) {
        return "a negative audio length";
    }
    // From here on the length is the one the network generates. Without an audio path it is 0
    // whatever the step asked for, so such a request is ignored and not refused.
    const int L = generated_audio_length(audio_length);
    if (c.audio_latent_channels > 0 && L == 0) {
        return "the checkpoint's audio path needs audio frames to generate";
    }
    // Worked example: W = 4, H = 4, T = 2 gives a plane of 32 values. With 16 video channels, 8
    // audio channels and L = 10, the video needs 512 values and the audio 8 · 2 · 10 = 160, so the
    // packed latent must hold at least 672, which is 21 channels. Surplus values are allowed,
    // since the audio rarely fills its last plane.
    const int64_t plane         = extent(packed, 0) * extent(packed, 1) * extent(packed, 2);
    const int64_t video_values  = c.video_latent_channels * plane;
    const int64_t audio_values  = c.audio_latent_channels * 2 * int64_t(L);
    if (packed.numel() < video_values + audio_values) {
        return vx_format("the packed latent holds %lld values, the video and %d audio frames need %lld",
                         (long long)packed.numel(), L, (long long)(video_values + audio_values));
    }
    if (context.empty()) {
        return "!context_tensor.empty()";
    }
    if (!has_rank(context, 2) || (context.shape()[0] != c.text_dim && context.shape()[0] != c.hidden)) {
        return vx_format("expects a context [%lld or %lld, L], got %s", (long long)c.text_dim, (long long)c.hidden,
                         shape_of(context).c_str());
    }
    for (size_t i = 0; i < condition_videos.size(); ++i) {
        const vx::Tensor<float>& v = condition_videos[i];
        // The rank test has to stay in front, as the channel count is read from axis 3. Each
        // condition video may have its own W, H and T; only the channel count is shared with the
        // generated video.
        if (!has_rank(v, 4) || !whole_patches(v) || v.shape()[3] != c.video_latent_channels) {
            return vx_format("expects condition video %zu as [W, H, T, %lld] with even W and H, got %s", i,
                             (long long)c.video_latent_channels, shape_of(v).c_str());
        }
    }
    bool uses_audio = false;
    for (const ReferenceBlock& block : reference_blocks) {
        // Items of kind 2 and 3 are the ones that draw on audio. One of them is enough to make a
        // checkpoint without an audio path unusable for the step.
        uses_audio = uses_audio || block.kind == 2 || block.kind == 3;
    }
    if (uses_audio && L == 0) {
        return "reference audio needs a checkpoint with an audio path";
    }
    // With L at 0 the condition audios are not looked at, matching build_graph, which then leaves
    // them out of both the layout and the graph inputs.
    if (L > 0) {
        for (size_t i = 0; i < condition_audios.size(); ++i) {
            const vx::Tensor<float>& a = condition_audios[i];
            if (!has_rank(a, 3) || a.shape()[0] < 1 || a.shape()[1] != 2 || a.shape()[2] != c.audio_latent_channels) {
                return vx_format("expects condition audio %zu as [L, 2, %lld], got %s", i,
                                 (long long)c.audio_latent_channels, shape_of(a).c_str());
            }
        }
    }
    return "";
}

vx::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const MiniMaxH3Extra& extra = required_extra<MiniMaxH3Extra>(params);
    // The order of the arguments carries the meaning here: ref_latents become the condition
    // videos, extra.conditions the condition audios, int_input_a the context modality ids and
    // int_input_b the end-frame flags.
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.ref_latents),
                   or_empty(extra.conditions), or_empty(extra.int_input_a), or_empty(extra.int_input_b),
                   or_empty(extra.reference_blocks), extra.audio_length, extra.sampling_shift, extra.model_shift,
                   extra.sigma_next);
}

vx::Tensor<float> MiniMaxH3Runner::compute(int n_threads, const vx::Tensor<float>& packed,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                           const std::vector<vx::Tensor<float>>& condition_videos,
                                           const std::vector<vx::Tensor<float>>& condition_audios,
                                           const vx::Tensor<int>& context_modality_ids,
                                           const vx::Tensor<int>& condition_end_frame_flags,
                                           const std::vector<ReferenceBlock>& reference_blocks,
                                           int audio_length, float sampler_shift, float model_shift,
                                           float sigma_next) {
    // Checked before any graph work, because build_graph reads the first timestep and cuts views
    // by size without testing again.
    const std::string error =
        input_error(packed, timesteps, context, condition_videos, condition_audios, reference_blocks, audio_length);
    if (!error.empty()) {
        LOG_ERROR("minimax_h3: %s", error.c_str());
        return {};
    }
    // A sequence the layout refuses throws inside the build; the graph runner
    // logs it and gives no result.
    return run_graph(
        [&] {
            // The lambda captures by reference, so it is valid only while this call's arguments
            // live.
            return build_graph(packed, timesteps, context, condition_videos, condition_audios, context_modality_ids,
                               condition_end_frame_flags, reference_blocks, audio_length, sampler_shift, model_shift,
                               sigma_next);
        },
        n_threads, packed);
}

ggml_cgraph* MiniMaxH3Runner::build_graph(const vx::Tensor<float>& packed, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context,
                                          const std::vector<vx::Tensor<float>>& condition_videos,
                                          const std::vector<vx::Tensor<float>>& condition_audios,
                                          const vx::Tensor<int>& context_modality_ids,
                                          const vx::Tensor<int>& condition_end_frame_flags,
                                          const std::vector<ReferenceBlock>& reference_blocks,
                                          int audio_length, float sampler_shift, float model_shift,
                                          float sigma_next) {
    const Config& c   = config;
    const int64_t W   = extent(packed, 0), H = extent(packed, 1), T = extent(packed, 2);
    const int64_t L   = generated_audio_length(audio_length);
    const int64_t Cv  = c.video_latent_channels, Ca = c.audio_latent_channels;
    // s.t and s.r are on the sampler's schedule, s.sigma_t and s.sigma_r the same moments on the
    // model's. The audio scaling below needs both.
    const StepTimes s = step_times(timesteps.values()[0], sampler_shift, model_shift, c.two_time, sigma_next);

    LayoutInputs in;
    in.context_tokens = extent(context, 1);
    in.frames         = T;
    in.height         = H;
    in.width          = W;
    in.audio_length   = L;
    for (const vx::Tensor<float>& v : condition_videos) {
        // The layout takes sizes as frames, height, width, the reverse of the tensor's axis order.
        in.condition_videos.push_back({extent(v, 2), extent(v, 1), extent(v, 0)});
    }
    if (L > 0) {
        for (const vx::Tensor<float>& a : condition_audios) {
            in.condition_audio_lengths.push_back(extent(a, 0));
        }
    }
    in.context_modality_ids      = context_modality_ids.values();
    in.condition_end_frame_flags = condition_end_frame_flags.values();
    for (const ReferenceBlock& b : reference_blocks) {
        in.reference_blocks.push_back({b.kind, b.latent_index, b.audio_index});
    }
    // The layout counts time upward as the noise level falls, hence the 1 - x. The raw pair
    // follows the sampler's shift, the model pair the model's; with equal shifts they agree up to
    // rounding.
    in.raw_time       = 1.f - s.t;
    in.raw_endpoint   = 1.f - s.r;
    in.model_time     = 1.f - s.sigma_t;
    in.model_endpoint = 1.f - s.sigma_r;
    PackedSequenceLayout layout;
    std::string error;
    if (!build_layout(in, &layout, &error)) {
        throw std::runtime_error(error);
    }

    // Host inputs: positions and the time pairs' features or table rows.
    const int64_t n_tokens = static_cast<int64_t>(layout.positions.size() / 3);
    const int64_t pairs    = static_cast<int64_t>(layout.times.size());
    positions              = vx::Tensor<float>({3, n_tokens}, layout.positions);
    // Everything is emptied first because the branches below fill different members. Otherwise
    // tensors of an earlier build could stay behind and become inputs of this graph.
    time_features = endpoint_features = table_fractions = vx::Tensor<float>();
    table_lower = table_upper = vx::Tensor<int>();
    // A positive adaln_curve is the number of rows in the learned time table. Each time pair then
    // becomes two neighbouring rows and a fraction between them, and no sinusoidal features are
    // made.
    if (c.adaln_curve > 0) {
        TableRows rows  = table_rows(layout.times, c.adaln_curve);
        table_lower     = vx::Tensor<int>({pairs}, std::move(rows.lower));
        table_upper     = vx::Tensor<int>({pairs}, std::move(rows.upper));
        table_fractions = vx::Tensor<float>({1, pairs}, std::move(rows.fractions));
    } else {
        const int dim = static_cast<int>(c.time_freq_dim);
        time_features =
            vx::Tensor<float>({c.time_freq_dim, pairs}, timestep_embedding(layout.times, dim, 10000, true, 1.0f));
        if (c.two_time) {
            endpoint_features = vx::Tensor<float>({c.time_freq_dim, pairs},
                                                  timestep_embedding(layout.endpoints, dim, 10000, true, 1.0f));
        }
    }

    ggml_cgraph* gf       = new_graph_custom(kGraphNodes);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_context* g       = ctx.ggml_ctx;

    ggml_tensor* x_in  = make_optional_input(packed); // [W, H, T, C]
    // The video is the leading Cv channels of x, so the view keeps the strides of x and starts at
    // offset 0.
    ggml_tensor* video = ggml_view_4d(g, x_in, W, H, T, Cv, x_in->nb[1], x_in->nb[2], x_in->nb[3], 0);
    ggml_tensor* audio = nullptr;
    if (L > 0) {
        // The audio does not follow the W x H x T grid, so its strides are built by hand from
        // tightly packed floats. In the example of 4 x 4 x 2, 16 video channels and L = 10, a row
        // is 40 bytes and the view starts at byte 2048.
        const size_t row = sizeof(float) * size_t(L);
        audio = ggml_view_4d(g, x_in, L, 2, Ca, 1, row, 2 * row, 2 * row * size_t(Ca),
                             sizeof(float) * size_t(Cv * W * H * T)); // [L, 2, C_a, 1]
        // Brings the audio from the sampler's noise level to the model's. step_times keeps s.t at
        // 1e-6 or more, so the division stays finite; the video is passed on unscaled.
        audio = ggml_ext_scale(&ctx, audio, s.sigma_t / s.t);
    }
    ggml_tensor* context_in = make_optional_input(context);
    std::vector<ggml_tensor*> videos_in, audios_in;
    for (const vx::Tensor<float>& v : condition_videos) {
        // Same order as the sizes given to the layout above, so that entry i of both describes one
        // video.
        videos_in.push_back(make_optional_input(v));
    }
    if (L > 0) {
        for (const vx::Tensor<float>& a : condition_audios) {
            audios_in.push_back(make_optional_input(a));
        }
    }
    TimeInputs time;
    time.features          = make_optional_input(time_features);
    time.endpoint_features = make_optional_input(endpoint_features);
    time.lower             = make_optional_input(table_lower);
    time.upper             = make_optional_input(table_upper);
    time.fractions         = make_optional_input(table_fractions);
    ggml_tensor* positions_in = make_optional_input(positions); // [3, tokens]

    auto [video_out, audio_out] = model.forward(&ctx, video, audio, context_in, videos_in, audios_in, positions_in,
                                                time, layout, s.t, sigma_next);
    ggml_tensor* out = video_out; // [W, H, T, Cv]
    if (audio_out != nullptr) {
        // Back from the model's flow to the sampler's: part input, part prediction.
        const float ratio = sampler_shift / model_shift;
        // audio is already the rescaled input here. Written as (1 - σ)·a + σ·n, with a prediction
        // n - a, the sum of both terms is n - ratio·a. For sampler shift 3, model shift 1 and σ =
        // 0.5, the input is weighted by -2 and the prediction by 2; with equal shifts the weights
        // are 0 and 1.
        ggml_tensor* kept = ggml_ext_scale(&ctx, audio, 1.f - ratio);
        ggml_tensor* pred = ggml_ext_scale(&ctx, audio_out, 1.f + (ratio - 1.f) * s.sigma_t);
        out               = merge_av_latents(&ctx, video_out, ggml_add(g, kept, pred)); // [W, H, T, Cv + planes]
    }
    // If x has 24 channels and the output 16 video channels plus 5 audio planes, 3 zero planes are
    // appended, so the result matches x in shape.
    if (out->ne[3] < x_in->ne[3]) {
        // The layout of x: planes packed for audio the checkpoint cannot make stay zero.
        out = ggml_pad(g, out, 0, 0, 0, static_cast<int>(x_in->ne[3] - out->ne[3])); // [W, H, T, C]
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace MiniMaxH3
