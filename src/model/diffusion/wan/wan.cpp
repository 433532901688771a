// The Wan diffusion runner.

#include "model/diffusion/wan/wan.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"
#include "model/common/rope.h"
#include "registry/network_override.h"

namespace WAN {

namespace {

// The configuration the runner builds, and the model's name.
std::pair<WanConfig, std::string> runner_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                                VXVersion version) {
    // Detection runs with or without an override, because the override path still takes the model
    // kind from the stored names.
    WanConfig detected = WanConfig::detect_from_weights(tensor_storage_map, prefix);
    const std::optional<WanNetworkOverride> small = vx::network_override_config<WanNetworkOverride>("wan");
    if (!small) {
        // The name is worked out before detected is moved into the result.
        std::string desc = apply_model_size(detected, version);
        return {std::move(detected), std::move(desc)};
    }
    // A scratch copy carries the released block count into apply_model_size, so the name and
    // variant are those of the released size. The returned configuration keeps the override's own
    // num_layers: with named_layers at 30 and a network of 2 blocks, the model is named as a
    // 30-block one but built with 2.
    WanConfig named  = detected;
    named.num_layers = small->named_layers;
    std::string desc = apply_model_size(named, version);
    WanConfig c      = small->network;
    // These fields describe what the weights contain rather than how large the network is, so they
    // replace whatever the override's network holds.
    c.model_type             = detected.model_type;
    c.vace_layers            = detected.vace_layers;
    c.flf_pos_embed_tokens   = detected.flf_pos_embed_tokens;
    c.audio_injection_layers = detected.audio_injection_layers;
    // Read from the scratch copy after apply_model_size has run on it, not from detected, which
    // still has the stored block count.
    c.variant                = named.variant;
    return {std::move(c), std::move(desc)};
}

// Absent trailing extents count as 1, so a [W, H, T] latent has one channel and compares equal to
// [W, H, T, 1].
int64_t extent(const vx::Tensor<float>& t, size_t i) { return i < t.shape().size() ? t.shape()[i] : 1; }

// Extents 4 and beyond are 1: one item.
bool one_item(const vx::Tensor<float>& t) {
    for (size_t i = 3; i < t.shape().size(); i++) {
        // Extent 3 is the channel count and may be anything: [64, 64, 5, 16, 1] passes and [64,
        // 64, 5, 16, 2] does not.
        if (i > 3 && t.shape()[i] != 1) {
            return false;
        }
    }
    return true;
}

} // namespace

// Generates the latent's table and appends the reference's to it, so the network's token sequence
// has to hold the latent's tokens first and the reference's after them.
vx::Tensor<float> wan_rope_table(const WanConfig& config, int64_t T, int64_t H, int64_t W, int64_t ref_T,
                                 int64_t ref_H, int64_t ref_W) {
    const std::vector<int> axes(config.axes_dim.begin(), config.axes_dim.end());
    const auto [pt, ph, pw] = config.patch_size;
    std::vector<float> values = Rope::gen_wan_pe(static_cast<int>(T), static_cast<int>(H), static_cast<int>(W), pt,
                                                 ph, pw, config.rope_theta, axes, 0);
    if (ref_T > 0) {
        // Up to 21 latent frames the reference starts at a fixed position, 21 + 9 = 30; a latent
        // of 33 frames moves it to 42. The latent's own positions therefore never reach the
        // reference's.
        const int offset = static_cast<int>(std::max<int64_t>(T, 21) + 9);
        const std::vector<float> ref = Rope::gen_wan_pe(static_cast<int>(ref_T), static_cast<int>(ref_H),
                                                        static_cast<int>(ref_W), pt, ph, pw, config.rope_theta, axes,
                                                        offset);
        values.insert(values.end(), ref.begin(), ref.end());
    }
    const int64_t pairs  = config.pe_head_dim / 2;
    // Each pair is a 2 x 2 matrix, four floats. With a pe_head_dim of 128 a token takes 64 pairs,
    // or 256 floats, and the token count follows from the vector's length, reference included.
    const int64_t tokens = static_cast<int64_t>(values.size()) / 4 / pairs;
    return vx::Tensor<float>({2, 2, pairs, tokens}, std::move(values));
}

WanRunner::WanRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                     VXVersion version, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)) {
    // Both members are set here, before the log lines print them and before the network is built
    // from config.
    std::tie(config, desc) = runner_config(tensor_storage_map, prefix, version);
    LOG_VERBOSE("wan: model_type = %s, num_layers = %d, vace_layers = %d, dim = %lld, ffn_dim = %lld, "
                "num_heads = %lld",
                config.model_type.c_str(), config.num_layers, config.vace_layers, (long long)config.dim,
                (long long)config.ffn_dim, (long long)config.num_heads);
    LOG_INFO("%s", desc.c_str());
    wan = std::make_unique<Wan>(config);
    // init gets the same storage map and prefix that the detection read, so the layers and the
    // configuration refer to the same weights.
    wan->init(params_ctx, tensor_storage_map, prefix);
}

VideoInputs WanRunner::video_inputs() const { return wan_video_inputs(config.variant); }

WanRunner::~WanRunner() = default;

void WanRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    wan->get_param_tensors(tensors, prefix);
}

std::string WanRunner::latent_error(const vx::TensorShape& shape) const {
    // Checks the rank and the grid only; the channel count is left to input_error, which has to
    // add the concatenated channels first. [104, 60, 21, 16] passes with or without a trailing 1,
    // and a trailing 2 is refused.
    if (shape.size() < 3 || shape.size() > 5 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1 ||
        (shape.size() == 5 && shape[4] != 1)) {
        return vx_format("expects a latent [W, H, T, C(, 1)], got %s", vx::tensor_shape_to_string(shape).c_str());
    }
    return "";
}

std::string WanRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                   const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                                   const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                                   const vx::Tensor<float>& audio_embed, const vx::Tensor<float>& ref_latent) const {
    // Has to come first: the checks below compare against the width, height and frame count of x.
    std::string error = latent_error(x.shape());
    if (!error.empty()) {
        return error;
    }
    const int64_t T = extent(x, 2);
    // Four feature rows belong to each latent frame, so 20 frames need 80 rows. The audio
    // encoder's two stride-2 convolutions bring these back to 20, the frame count by which the
    // injector splits the video tokens.
    if (!audio_embed.empty() && config.model_type == "s2v" &&
        (audio_embed.dim() > 3 || extent(audio_embed, 0) != config.audio_feature_dim ||
         extent(audio_embed, 1) != 4 * T || extent(audio_embed, 2) != 25)) {
        return vx_format("expects speech features [%lld, %lld, 25], got %s", (long long)config.audio_feature_dim,
                         (long long)(4 * T), vx::tensor_shape_to_string(audio_embed.shape()).c_str());
    }
    // Sums what the network's input will hold after build_graph has joined the two tensors: a
    // 16-channel latent with a 20-channel concat gives 36, to be compared with in_dim.
    int64_t channels = extent(x, 3);
    if (!c_concat.empty()) {
        // The tensors are joined along the channel extent, so the other extents have to agree; the
        // concat's channel count is judged through the sum below.
        if (!one_item(c_concat) || extent(c_concat, 0) != extent(x, 0) || extent(c_concat, 1) != extent(x, 1) ||
            extent(c_concat, 2) != T) {
            return vx_format("the concatenated latent %s does not match the latent %s",
                             vx::tensor_shape_to_string(c_concat.shape()).c_str(),
                             vx::tensor_shape_to_string(x.shape()).c_str());
        }
        channels += extent(c_concat, 3);
    }
    if (channels != config.in_dim) {
        return vx_format("expects %lld input channels, got %lld", (long long)config.in_dim, (long long)channels);
    }
    // An empty control latent is accepted even by a model with control layers, and a model without
    // them skips this check.
    if (!vace_context.empty() && config.vace_layers > 0 &&
        (!one_item(vace_context) || extent(vace_context, 0) != extent(x, 0) ||
         extent(vace_context, 1) != extent(x, 1) || extent(vace_context, 2) != T ||
         extent(vace_context, 3) != config.vace_in_channels)) {
        return vx_format("expects a VACE context [%lld, %lld, %lld, %lld], got %s", (long long)extent(x, 0),
                         (long long)extent(x, 1), (long long)T, (long long)config.vace_in_channels,
                         vx::tensor_shape_to_string(vace_context.shape()).c_str());
    }
    // One timestep serves the whole video; one per frame leads to per-frame modulation. For 21
    // latent frames the accepted counts are 1 and 21.
    if (timesteps.numel() != 1 && timesteps.numel() != T) {
        return vx_format("expects one timestep or one per frame (%lld), got %lld", (long long)T,
                         (long long)timesteps.numel());
    }
    // The text context is mandatory for every model type. Its token count L is free as long as it
    // is at least 1.
    if (context.empty() || context.dim() > 3 || extent(context, 0) != config.text_dim || extent(context, 1) < 1 ||
        extent(context, 2) != 1) {
        return vx_format("expects a text context [%lld, L, 1], got %s", (long long)config.text_dim,
                         vx::tensor_shape_to_string(context.shape()).c_str());
    }
    // Only this model type insists on the embedding; its token count L is free.
    if (config.model_type == "i2v") {
        if (clip_fea.empty()) {
            return "an image-to-video model needs an image embedding";
        }
        if (clip_fea.dim() > 3 || extent(clip_fea, 0) != 1280 || extent(clip_fea, 2) != 1) {
            return vx_format("expects an image embedding [1280, L, 1], got %s",
                             vx::tensor_shape_to_string(clip_fea.shape()).c_str());
        }
    }
    if (!ref_latent.empty()) {
        // Its frames take the per-frame modulation of whole frames of the video's size.
        if (!one_item(ref_latent) || extent(ref_latent, 0) != extent(x, 0) || extent(ref_latent, 1) != extent(x, 1) ||
            extent(ref_latent, 3) != extent(x, 3)) {
            return vx_format("expects a reference latent [%lld, %lld, F, %lld], got %s", (long long)extent(x, 0),
                             (long long)extent(x, 1), (long long)extent(x, 3),
                             vx::tensor_shape_to_string(ref_latent.shape()).c_str());
        }
        // T counts the latent's frames only, so the reference's frames are not to be included in
        // the number of timesteps.
        if (timesteps.numel() != T) {
            return "a reference latent needs one timestep per frame";
        }
    }
    return "";
}

vx::Tensor<float> WanRunner::compute(int n_threads, const DiffusionParams& params) {
    // Comes before x and timesteps are dereferenced below.
    check_inputs(params);
    const WanExtra& extra = required_extra<WanExtra>(params);
    vx::Tensor<float> ref_latent;
    // Only the first reference latent is used, and only by the speech-driven model. Otherwise
    // ref_latent stays empty, which input_error takes as no reference.
    if (config.model_type == "s2v" && params.ref_latents != nullptr && !params.ref_latents->empty()) {
        ref_latent = params.ref_latents->front();
    }
    // The generic field y carries the image embedding here: the overload receives it as clip_fea.
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(params.y),
                   or_empty(params.c_concat), or_empty(extra.vace_context), extra.vace_strength,
                   or_empty(extra.audio_embed), ref_latent);
}

vx::Tensor<float> WanRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                                     const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                                     float vace_strength, const vx::Tensor<float>& audio_embed,
                                     const vx::Tensor<float>& ref_latent) {
    const std::string error =
        input_error(x, timesteps, context, clip_fea, c_concat, vace_context, audio_embed, ref_latent);
    // A mismatch is logged and ends in an empty tensor, not an exception, so callers have to test
    // the result. No graph has been built at this point, and build_graph can rely on the shapes
    // checked above.
    if (!error.empty()) {
        LOG_ERROR("%s: %s", desc.c_str(), error.c_str());
        return {};
    }
    // The lambda holds the inputs by reference, so it may run only while this call is active.
    return run_graph(
        [&] {
            return build_graph(x, timesteps, context, clip_fea, c_concat, vace_context, vace_strength, audio_embed,
                               ref_latent);
        },
        n_threads, x);
}

ggml_cgraph* WanRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                    const vx::Tensor<float>& context, const vx::Tensor<float>& clip_fea,
                                    const vx::Tensor<float>& c_concat, const vx::Tensor<float>& vace_context,
                                    float vace_strength, const vx::Tensor<float>& audio_embed,
                                    const vx::Tensor<float>& ref_latent) {
    ggml_cgraph* gf       = new_graph_custom(10240);
    ggml_tensor* x_in     = make_optional_input(x);
    ggml_tensor* t_in     = make_optional_input(timesteps);
    ggml_tensor* ctx_in   = make_optional_input(context);
    ggml_tensor* clip_in  = make_optional_input(clip_fea);
    ggml_tensor* concat   = make_optional_input(c_concat);
    ggml_tensor* vace_in  = make_optional_input(vace_context);
    ggml_tensor* audio_in = make_optional_input(audio_embed);
    ggml_tensor* ref_in   = make_optional_input(ref_latent);

    // The key lists everything wan_rope_table depends on: both grids, the rotary settings and the
    // patch size. A new dependency of the table has to be added here too, or a cached table made
    // for other settings would be reused.
    vx::PECacheKey key("wan.pe");
    key.add_shape(x_in).add_shape(ref_in);
    key.add(config.rope_theta).add(config.axes_dim).add(config.pe_head_dim);
    key.add(config.patch_size[0]).add(config.patch_size[1]).add(config.patch_size[2]);
    // Tensor extents run from the fastest-varying one, so width is ne[0], whereas wan_rope_table
    // takes frames, height and width in that order.
    const int64_t T = x_in->ne[2], H = x_in->ne[1], W = x_in->ne[0];
    // Without a reference the frame count is 0, which makes wan_rope_table leave out the second
    // part.
    const int64_t ref_T = ref_in != nullptr ? ref_in->ne[2] : 0;
    const int64_t ref_H = ref_in != nullptr ? ref_in->ne[1] : 0;
    const int64_t ref_W = ref_in != nullptr ? ref_in->ne[0] : 0;
    ggml_tensor* pe = pe_input(pe_cache, key, [&] {
        rope_builds++;
        return wan_rope_table(config, T, H, W, ref_T, ref_H, ref_W);
    });

    // Joined after the key and the grid were taken, so the key sees the latent's own shape. Extent
    // 3 is the channels: 16 and 20 become the 36 that input_error compared with in_dim.
    if (concat != nullptr) {
        x_in = ggml_concat(compute_ctx, x_in, concat, 3);
    }
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = wan->forward(&ctx, x_in, t_in, ctx_in, pe, clip_in, vace_in, vace_strength, 1, audio_in,
                                    ref_in);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace WAN
