// The LTX audio-video diffusion runner.

#include "model/diffusion/ltxav/ltxav.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/log.h"
#include "model/diffusion/ltxav/ltxav_rope.h"

namespace LTXAV {

namespace {

constexpr int64_t kRefinedContextTokens = 1024; // a split context this long is taken as already refined

// Turns a layout error into an exception while the runner's members are being initialised, so no
// model is built from sizes that layout_error rejects.
LTXAVConfig checked(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    LTXAVConfig c           = LTXAVConfig::detect_from_weights(tensor_storage_map, prefix);
    const std::string error = c.layout_error();
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return c;
}

// Axes beyond the tensor's rank count as 1, so a three-axis audio latent or a context without a
// batch axis can be checked like a full one.
int64_t extent(const vx::Tensor<float>& t, size_t axis) {
    return axis < t.shape().size() ? t.shape()[axis] : 1;
}

// A flat table of heads·tokens rows of `pairs` (cos, -sin, sin, cos) entries
// as [2, 2, pairs, rows].
vx::Tensor<float> as_table(std::vector<float> values, int64_t pairs) {
    // Each pair takes four values, so 40960 values with 32 pairs give 40960 / 128 = 320 rows, for
    // example 32 heads times 10 tokens. `pairs` must not be zero.
    const int64_t rows = static_cast<int64_t>(values.size()) / (4 * pairs);
    return vx::Tensor<float>({2, 2, pairs, rows}, std::move(values));
}

} // namespace

// The model is built from the member `config`, which `checked` fills, so `config` has to be
// declared before `model` in the class. The parameter tensors are then created by model.init in
// params_ctx.
LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency)
    : DiffusionModelRunner(backend, prefix, std::move(residency)),
      config(checked(tensor_storage_map, prefix)),
      model(config) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void LTXAVRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    model.get_param_tensors(tensors, prefix);
}

// Separates a packed latent into video and audio by copying two runs of values. The channel axis
// varies slowest, so the video is the first W * H * T * in_channels values and the audio starts
// right behind them. Violated conditions throw; compute catches the exception and logs it.
std::pair<vx::Tensor<float>, vx::Tensor<float>> LTXAVRunner::split_av_latents(const vx::Tensor<float>& x,
                                                                              int audio_length) const {
    if (x.empty()) {
        return {};
    }
    if (x.dim() != 4 && x.dim() != 5) {
        throw std::runtime_error("expects a latent [W, H, T, C]");
    }
    if (x.dim() == 5 && x.shape()[4] != 1) {
        throw std::runtime_error("expects one latent, not a batch");
    }
    const int64_t W = x.shape()[0], H = x.shape()[1], T = x.shape()[2];
    const int64_t total_channels = x.shape()[3];
    if (total_channels < config.in_channels) {
        throw std::runtime_error("the latent has " + std::to_string(total_channels) + " channels, the video needs " +
                                 std::to_string(config.in_channels));
    }
    const int64_t grid = W * H * T;
    const float* data  = x.values().data();
    vx::Tensor<float> video({W, H, T, config.in_channels},
                            std::vector<float>(data, data + grid * config.in_channels));
    // Without audio frames to read, or without channels beyond the video's, the audio half comes
    // back empty. Extra channels are then dropped without an error.
    if (audio_length < 1 || total_channels == config.in_channels) {
        return {std::move(video), {}};
    }
    // One factor is widened first so that the product is computed in 64 bits.
    const int64_t needed = int64_t(audio_length) * config.audio_latent_channels * config.audio_mel_bins;
    const int64_t packed = grid * (total_channels - config.in_channels);
    // More values than needed are fine, because the audio seldom fills whole planes. With a 4 x 2
    // x 3 grid, 10 frames of 8 channels and 16 bins need 1280 values; 54 planes of 24 hold 1296,
    // and the last 16 are ignored.
    if (packed < needed) {
        throw std::runtime_error("the latent packs " + std::to_string(packed) + " audio values, " +
                                 std::to_string(audio_length) + " audio frames need " + std::to_string(needed));
    }
    const float* audio_begin = data + grid * config.in_channels;
    vx::Tensor<float> audio({config.audio_mel_bins, audio_length, config.audio_latent_channels, 1},
                            std::vector<float>(audio_begin, audio_begin + needed));
    return {std::move(video), std::move(audio)};
}

// The reverse of split_av_latents: the audio is flattened, filled up with zeros to whole W x H x T
// planes and appended as extra channels. With no audio the video is returned as it is.
ggml_tensor* LTXAVRunner::merge_av_latents(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio) const {
    if (audio == nullptr || ggml_nelements(audio) == 0 || audio->ne[1] == 0) {
        return video;
    }
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n = ggml_nelements(audio);
    // The copy by ggml_cont makes the values contiguous, which ggml_reshape_4d requires; the
    // network's output may be a permuted view.
    ggml_tensor* a  = ggml_reshape_4d(g, ggml_cont(g, audio), n, 1, 1, 1); // [n, 1, 1, 1]
    const int64_t grid = video->ne[0] * video->ne[1] * video->ne[2];
    // The outer modulo avoids adding a full plane when the audio already fits. For 1280 values on
    // a grid of 24, 1280 % 24 = 8, so fill is 16 and the result has 1296 / 24 = 54 planes.
    const int64_t fill = (grid - n % grid) % grid;
    if (fill > 0) {
        a = ggml_pad(g, a, static_cast<int>(fill), 0, 0, 0); // [n + fill, 1, 1, 1]
    }
    a = ggml_reshape_4d(g, a, video->ne[0], video->ne[1], video->ne[2], (n + fill) / grid);
    return ggml_concat(g, video, a, 3); // [W, H, T, C + planes]
}

// The token count after the text connector for one modality, or 0 when the connector does not
// apply. build_graph sizes the connector's rotary table with it and prompt_rows_error the expected
// modulation rows, so both follow the same rule.
int64_t LTXAVRunner::connector_tokens(int64_t width, int64_t tokens, bool audio) const {
    const bool has         = audio ? config.has_audio_connector : config.has_video_connector;
    const int64_t dim      = audio ? config.audio_connector_dim : config.video_connector_dim;
    const int64_t regs     = audio ? config.audio_connector_registers : config.video_connector_registers;
    const int64_t split    = config.cross_attention_dim + config.audio_cross_attention_dim;
    const int64_t caption  = 2 * config.caption_channels;
    int64_t half           = width;
    // A context as wide as both cross-attention widths together holds a video and an audio part,
    // and each modality looks at its own. This case is tested before the caption one, so it wins
    // if the two widths coincide. The length test applies here alone: a long context of another
    // width can still need the connector.
    if (width == split) {
        if (tokens >= kRefinedContextTokens) {
            return 0;
        }
        half = audio ? config.audio_cross_attention_dim : config.cross_attention_dim;
    } else if (width == caption) {
        half = config.caption_channels;
    }
    // The connector takes part when it exists and its width equals that of the modality's share of
    // the context; any other width passes by it.
    if (!has || half != dim) {
        return 0;
    }
    // Short contexts are brought up to 1024 tokens, then the length is rounded up to a multiple of
    // the register count. With 128 registers, 100 tokens give 1024 and 1100 tokens give 1227 / 128
    // * 128 = 1152.
    const int64_t length = std::max<int64_t>(tokens, 1024);
    return regs > 0 ? (length + regs - 1) / regs * regs : length;
}

// Returns an empty string when the rows can be matched to the context: a single row for
// everything, one per batch entry, or one per token if there is a single entry.
std::string LTXAVRunner::prompt_rows_error(int64_t rows, const vx::Tensor<float>& context, bool audio) const {
    const int64_t width = extent(context, 0), batch = extent(context, 2);
    const int64_t refined = connector_tokens(width, extent(context, 1), audio);
    // Rows per token are counted after the connector. If it extends 77 tokens to 1024, then 1024
    // rows fit and 77 do not.
    const int64_t tokens  = refined > 0 ? refined : extent(context, 1);
    if (rows == 1 || rows == batch || (batch == 1 && rows == tokens)) {
        return "";
    }
    return "the " + std::string(audio ? "audio" : "video") + " prompt modulation has " + std::to_string(rows) +
           " timestep rows for a text context of " + std::to_string(tokens) + " tokens in " +
           std::to_string(batch) + " batch entries: neither one per batch entry nor one per token";
}

// Returns the first violated condition as text, or an empty string. The order matters: the rank is
// tested before axis 3 is read, and `planes` is known to be non-negative before the audio capacity
// is computed from it.
std::string LTXAVRunner::input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                     const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                                     const vx::Tensor<float>& audio_timesteps, int audio_length) const {
    if (x.empty()) {
        return "expects a latent";
    }
    if (timesteps.empty()) {
        return "expects timesteps";
    }
    if (audio_length < 0) {
        return "a negative audio length";
    }
    // The split's conditions, checked before any graph is built.
    if (x.dim() != 4 && x.dim() != 5) {
        return "expects a latent [W, H, T, C]";
    }
    if (x.dim() == 5 && x.shape()[4] != 1) {
        return "expects one latent, not a batch";
    }
    const int64_t planes = x.shape()[3] - config.in_channels;
    if (planes < 0) {
        return "the latent has fewer channels than the video's " + std::to_string(config.in_channels);
    }
    // This is the inequality split_av_latents throws on. A latent with no extra planes passes even
    // if audio_length is positive, as it is then handled as video without packed audio.
    if (audio_length > 0 && planes > 0 &&
        x.shape()[0] * x.shape()[1] * x.shape()[2] * planes <
            int64_t(audio_length) * config.audio_latent_channels * config.audio_mel_bins) {
        return "the latent packs fewer audio values than " + std::to_string(audio_length) + " audio frames need";
    }
    if (!audio_latent_in.empty() &&
        (audio_latent_in.dim() < 3 || audio_latent_in.dim() > 4 || extent(audio_latent_in, 0) != config.audio_mel_bins ||
         extent(audio_latent_in, 2) != config.audio_latent_channels || extent(audio_latent_in, 3) != 1)) {
        return "expects an audio latent [" + std::to_string(config.audio_mel_bins) + ", frames, " +
               std::to_string(config.audio_latent_channels) + ", 1]";
    }
    // The modulated text cross-attention modulates the text context with the
    // prompt tables, per batch entry or per context token.
    if (config.cross_attention_adaln) {
        if (context.empty()) {
            return "the modulated text cross-attention needs a text context";
        }
        // Explicit audio_timesteps take the place of the general ones here, and the same row count
        // is then checked against both modalities.
        const int64_t rows = extent(audio_timesteps.empty() ? timesteps : audio_timesteps, 0);
        // Mirrors the choice in build_graph: a separately given audio latent overrides the packed
        // one, and audio counts as present if the chosen source has frames. The audio prompt rows
        // are checked in that case alone.
        const bool audio   = audio_latent_in.empty() ? audio_length > 0 && planes > 0 : extent(audio_latent_in, 1) > 0;
        std::string error  = prompt_rows_error(rows, context, false);
        if (error.empty() && audio) {
            error = prompt_rows_error(rows, context, true);
        }
        return error;
    }
    return "";
}

// Unpacks the common parameters and the family record for the overload below. `x` and `timesteps`
// are dereferenced directly, so they must not be null by then, while the optional inputs go
// through or_empty. These steps lie outside the other overload's try block, so an exception from
// them reaches the caller.
vx::Tensor<float> LTXAVRunner::compute(int n_threads, const DiffusionParams& params) {
    check_inputs(params);
    const LTXAVExtra& extra = required_extra<LTXAVExtra>(params);
    return compute(n_threads, *params.x, *params.timesteps, or_empty(params.context), or_empty(extra.audio_latent),
                   or_empty(extra.video_timesteps), extra.audio_length, extra.fps, or_empty(extra.video_positions));
}

// Rejected inputs and standard exceptions raised while the graph is built or run end the same way:
// the message is logged and an empty tensor returned. Callers must therefore test the result for
// emptiness.
vx::Tensor<float> LTXAVRunner::compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                                       const vx::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                                       const vx::Tensor<float>& video_positions) {
    std::string error = input_error(x, timesteps, context, audio_latent_in, audio_timesteps, audio_length);
    if (error.empty()) {
        try {
            return run_graph(
                [&] {
                    return build_graph(x, timesteps, context, audio_latent_in, audio_timesteps, audio_length,
                                       frame_rate, video_positions);
                },
                n_threads, x);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    LOG_ERROR("ltxav: %s", error.c_str());
    return {};
}

ggml_cgraph* LTXAVRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                      const vx::Tensor<float>& context, const vx::Tensor<float>& audio_latent_in,
                                      const vx::Tensor<float>& audio_timesteps, int audio_length, float frame_rate,
                                      const vx::Tensor<float>& video_positions) {
    auto [video, audio] = split_av_latents(x, audio_length);
    // Both halves are kept in members because the graph is run after this function has returned,
    // when locals would be gone. A given audio latent replaces whatever audio was packed in `x`.
    video_latent        = std::move(video);
    audio_latent        = audio_latent_in.empty() ? std::move(audio) : audio_latent_in;

    ggml_cgraph* gf     = new_graph_custom(102400);
    ggml_tensor* vx_in  = make_optional_input(video_latent);
    ggml_tensor* ax_in  = make_optional_input(audio_latent);
    ggml_tensor* t_in   = make_optional_input(timesteps);
    ggml_tensor* at_in  = make_optional_input(audio_timesteps);
    ggml_tensor* ctx_in = make_optional_input(context);

    // A rate of zero or below falls back to 24. The cache keys use the resolved value, so 0 and 24
    // share the same tables.
    const float fps           = frame_rate > 0.f ? frame_rate : 24.0f;
    const int64_t W           = vx_in->ne[0], H = vx_in->ne[1], T = vx_in->ne[2];
    const vx::Tensor<float>* positions = video_positions.empty() ? nullptr : &video_positions;
    const bool audio_present  = ax_in != nullptr && ggml_nelements(ax_in) > 0 && ax_in->ne[1] >= 1;
    const LTXAVConfig& c      = config;

    // The key has to contain each value the table depends on: latent shape, frame rate, explicit
    // positions and the settings from the config. If a builder starts to read another setting, it
    // must be added here too, or a cached table for different values would be reused.
    vx::PECacheKey video_key("ltxav_video_pe");
    video_key.add_shape(vx_in).add(double(fps)).add(video_positions).add(double(c.rope_theta));
    video_key.add(int64_t(c.causal_temporal_positions)).add(int64_t(c.use_middle_positions)).add(c.hidden_size);
    video_key.add(c.num_attention_heads).add(c.attention_head_dim).add(c.max_positions);
    video_key.add(int64_t(c.vae_temporal_scale)).add(int64_t(c.vae_height_scale)).add(int64_t(c.vae_width_scale));
    ggml_tensor* video_pe =
        pe_input(pe_cache, video_key, [&] { return build_video_rope_table(c, W, H, T, fps, positions); });

    ggml_tensor* audio_pe       = nullptr;
    ggml_tensor* video_cross_pe = nullptr;
    ggml_tensor* audio_cross_pe = nullptr;
    if (audio_present) {
        const int64_t frames = ax_in->ne[1];
        vx::PECacheKey audio_key("ltxav_audio_pe");
        audio_key.add(frames).add(c.audio_hidden_size).add(c.audio_num_attention_heads).add(c.audio_attention_head_dim);
        audio_key.add(double(c.rope_theta)).add(int64_t(c.audio_max_positions[0])).add(int64_t(c.use_middle_positions));
        audio_pe = pe_input(pe_cache, audio_key, [&] {
            // Two channels of a head form one rotary pair, so a table has half the head dimension
            // in pairs. The same division recurs for the other tables made by as_table.
            return as_table(build_audio_rope_matrix(frames, int(c.audio_hidden_size), int(c.audio_num_attention_heads),
                                                    c.rope_theta, c.audio_max_positions[0], c.use_middle_positions),
                            c.audio_attention_head_dim / 2);
        });

        // Audio and video cross-attention need a common position range, so the larger of the two
        // maxima is used. The audio table receives it as an argument; the video builder works from
        // the config, and its key records the value.
        const int64_t max_cross = std::max<int64_t>(c.max_positions[0], c.audio_max_positions[0]);
        vx::PECacheKey video_cross_key("ltxav_video_cross_pe");
        video_cross_key.add_shape(vx_in).add(double(fps)).add(video_positions).add(double(c.rope_theta));
        video_cross_key.add(int64_t(c.causal_temporal_positions)).add(int64_t(c.use_middle_positions));
        video_cross_key.add(c.audio_cross_attention_dim).add(c.audio_num_attention_heads);
        video_cross_key.add(c.audio_attention_head_dim).add(max_cross).add(int64_t(c.vae_temporal_scale));
        video_cross_pe = pe_input(pe_cache, video_cross_key,
                                  [&] { return build_video_cross_rope_table(c, W, H, T, fps, positions); });

        vx::PECacheKey audio_cross_key("ltxav_audio_cross_pe");
        audio_cross_key.add(frames).add(c.audio_cross_attention_dim).add(c.audio_num_attention_heads);
        audio_cross_key.add(c.audio_attention_head_dim).add(double(c.rope_theta)).add(max_cross);
        // The last argument is fixed to true here, whereas the audio self-attention table follows
        // use_middle_positions. That is why this key has no entry for the setting.
        audio_cross_pe = pe_input(pe_cache, audio_cross_key, [&] {
            return as_table(build_audio_rope_matrix(frames, int(c.audio_cross_attention_dim),
                                                    int(c.audio_num_attention_heads), c.rope_theta, int(max_cross),
                                                    true),
                            c.audio_attention_head_dim / 2);
        });
    }

    ggml_tensor* video_connector_pe = nullptr;
    ggml_tensor* audio_connector_pe = nullptr;
    if (ctx_in != nullptr) {
        // The table is sized for the connector's output length and not for the incoming token
        // count. With 0 the connector table stays null, and the same holds for the audio one
        // below.
        const int64_t j = connector_tokens(ctx_in->ne[0], ctx_in->ne[1], false);
        if (j > 0) {
            vx::PECacheKey key("ltxav_video_connector_pe");
            key.add(j).add(c.video_connector_dim).add(c.video_connector_heads).add(c.video_connector_head_dim);
            video_connector_pe = pe_input(pe_cache, key, [&] {
                return as_table(build_1d_rope_matrix(j, int(c.video_connector_dim), int(c.video_connector_heads)),
                                c.video_connector_head_dim / 2);
            });
        }
        // The same context tensor is examined again with the audio sizes, but just when audio is
        // present; the two modalities can thus end up with different lengths, or with one
        // connector active.
        const int64_t ja = audio_present ? connector_tokens(ctx_in->ne[0], ctx_in->ne[1], true) : 0;
        if (ja > 0) {
            vx::PECacheKey key("ltxav_audio_connector_pe");
            key.add(ja).add(c.audio_connector_dim).add(c.audio_connector_heads).add(c.audio_connector_head_dim);
            audio_connector_pe = pe_input(pe_cache, key, [&] {
                return as_table(build_1d_rope_matrix(ja, int(c.audio_connector_dim), int(c.audio_connector_heads)),
                                c.audio_connector_head_dim / 2);
            });
        }
    }

    GGMLRunnerContext ctx = get_context(gf);
    // An audio input without frames is passed as null, consistent with the null audio tables
    // above, so the model sees either a complete set of audio inputs or none.
    auto [video_out, audio_out] =
        model.forward(&ctx, vx_in, audio_present ? ax_in : nullptr, t_in, at_in, ctx_in, video_pe, audio_pe,
                      video_cross_pe, audio_cross_pe, video_connector_pe, audio_connector_pe);
    // The prediction is packed like the input latent, video channels first and audio planes after.
    // The number of planes follows from the audio's size, so spare planes in `x` beyond that are
    // not reproduced.
    ggml_tensor* out = merge_av_latents(&ctx, video_out, audio_out);
    ggml_build_forward_expand(gf, out);
    return gf;
}

} // namespace LTXAV
