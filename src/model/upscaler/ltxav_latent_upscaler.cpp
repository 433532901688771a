// The LTX latent upsampler: configuration from the checkpoint, network and runner.
#include "model/upscaler/ltxav_latent_upscaler.h"

#include <cmath>
#include <stdexcept>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "core/records/catalogue_counts.h"
#include "model/upscaler/upscaler_common.h"
#include "model/upscaler/video_upsampling_blocks.h"

namespace LTXVUpsampler {

using vx::ggml_graph_cut::mark_graph_cut;

// ---- configuration -----------------------------------------------------------------------

LatentUpsamplerConfig LatentUpsamplerConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                                 const std::string& prefix) {
    // Fields whose tensors are missing keep their defaults, and `found` records whether anything
    // was recognised at all.
    LatentUpsamplerConfig config;
    // The pointer refers into the map itself, so it is good only while the map is left unchanged;
    // null means the name is absent.
    auto find = [&](const std::string& name) -> const TensorStorage* {
        auto it = tensor_storage_map.find(vx::upscaler::full_name(prefix, name));
        return it == tensor_storage_map.end() ? nullptr : &it->second;
    };

    // The norm's weight holds one value per channel, which gives the working width. The final
    // convolution maps back to the latent's channels, so the length of its bias gives in_channels.
    const TensorStorage* initial_norm = find("initial_norm.weight");
    const TensorStorage* final_bias   = find("final_conv.bias");
    if (initial_norm != nullptr) {
        config.mid_channels = initial_norm->ne[0];
    }
    if (final_bias != nullptr) {
        config.in_channels = final_bias->ne[0];
    }
    bool found = initial_norm != nullptr || final_bias != nullptr;

    if (!tensor_storage_map.empty()) {
        // Only res_blocks are counted. The constructor uses the same number for the blocks after
        // the upsampler, so a stage count applies to both sides.
        const int64_t count = count_blocks_under(tensor_storage_map, vx::upscaler::full_name(prefix, "res_blocks."));
        if (count > 0) {
            config.num_blocks_per_stage = static_cast<int>(count);
            found                       = true;
        }
    }

    const TensorStorage* rational_conv = find("upsampler.conv.weight");
    const TensorStorage* up_bias       = find("upsampler.0.bias");
    // The length of this bias is the number of channels the convolution hands to the shuffle, and
    // so tells the kinds apart. With mid_channels = 512, 2048 means a spatial doubling (2x2
    // pixels) and 1024 a temporal one (2 frames). A missing bias counts as 0.
    const int64_t        u             = up_bias != nullptr ? up_bias->ne[0] : 0;
    config.rational_resampler          = rational_conv != nullptr;
    config.spatial_upsample            = rational_conv != nullptr || u == 4 * config.mid_channels;
    config.temporal_upsample           = u == 2 * config.mid_channels;
    if (config.temporal_upsample) {
        config.temporal_up_factor = 2;
    }

    if (rational_conv == nullptr) {
        // Nothing was recognised, so the configuration goes back without a scale being derived or
        // logged.
        if (u <= 0 && !found) {
            return config;
        }
        config.spatial_scale = 2.0f;
    } else {
        // The resampler's convolution puts out mid_channels * g * g channels, where g is the
        // enlargement before any reduction. With mid_channels = 512, 4608 channels give q = 9 and
        // g = 3, hence 3/2 and scale 1.5; 8192 give q = 16 and g = 4, hence 4/1.
        const int64_t e = rational_conv->ne[3]; // output channels of the resampler's convolution
        bool          square = false;
        if (config.mid_channels >= 1 && e % config.mid_channels == 0) {
            const int64_t q = e / config.mid_channels;
            const int64_t g = std::llround(std::sqrt(static_cast<double>(q)));
            // The root was rounded, so squaring it again is what proves q a perfect square: q = 8
            // rounds to g = 3, and 9 is not 8.
            if (g >= 1 && g * g == q) {
                square              = true;
                config.rational_num = static_cast<int32_t>(g);
                if (g == 4) {
                    config.rational_den  = 1;
                    config.spatial_scale = 4.0f;
                } else if (g == 3) {
                    config.rational_den  = 2;
                    config.spatial_scale = 1.5f;
                } else {
                    config.rational_den  = 1;
                    config.spatial_scale = static_cast<float>(g);
                }
            }
        }
        // No whole factor fits the channel count, so the scale falls back to 2 and rational_num
        // keeps its default.
        if (!square) {
            config.rational_den  = 1;
            config.spatial_scale = 2.0f;
        }
    }
    LOG_VERBOSE("ltx latent upsampler: in_channels = %lld, mid_channels = %lld, num_blocks_per_stage = %d, "
                "spatial_scale = %.3f, temporal_up_factor = %d, rational_resampler = %d",
                (long long)config.in_channels, (long long)config.mid_channels, config.num_blocks_per_stage,
                config.spatial_scale, config.temporal_up_factor, config.rational_resampler ? 1 : 0);
    return config;
}

// ---- network -----------------------------------------------------------------------------

LatentUpsampler::LatentUpsampler(const LatentUpsamplerConfig& config) : config(config) {
    // A failed assertion aborts the process. LatentUpsamplerRunner tests the same conditions
    // beforehand, so an unsupported checkpoint ends in a logged error instead; other callers have
    // to check for themselves.
    GGML_ASSERT(this->config.dims == 3);
    GGML_ASSERT(this->config.spatial_upsample || this->config.temporal_upsample);
    const int64_t c = config.in_channels;
    const int64_t m = config.mid_channels;
    const int     n = config.num_blocks_per_stage;
    blocks["initial_conv"] = make_conv3x3x3(c, m);
    blocks["initial_norm"] = std::make_shared<VideoGroupNorm>(32, m, 1e-5f);
    for (int i = 0; i < n; ++i) {
        blocks["res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(m, config.dims);
    }
    // The three cases are tested in the same order as in forward, and the rational resampler wins
    // if several apply. It is registered as "upsampler" itself, the other two as a convolution and
    // a shuffle under "upsampler.0" and "upsampler.1".
    if (config.rational_resampler) {
        blocks["upsampler"] = std::make_shared<SpatialRationalResampler>(m, config.rational_num, config.rational_den);
    } else if (config.temporal_upsample) {
        // The convolution widens the channels by the factor and the shuffle folds them into extra
        // frames, which leaves m channels for the blocks that follow.
        blocks["upsampler.0"] = make_conv3x3x3(m, m * config.temporal_up_factor);
        blocks["upsampler.1"] = std::make_shared<TemporalPixelShuffleND>(config.temporal_up_factor);
    } else {
        // Four times the channels become 2x2 pixels: with m = 512, 2048 channels at W x H turn
        // into 512 at 2W x 2H.
        blocks["upsampler.0"] = make_conv3x3(m, 4 * m);
        blocks["upsampler.1"] = std::make_shared<PixelShuffleND>(2);
    }
    for (int i = 0; i < n; ++i) {
        blocks["post_upsample_res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(m, config.dims);
    }
    blocks["final_conv"] = make_conv3x3x3(m, c);
}

ggml_tensor* LatentUpsampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The names must match the constructor's exactly. Indexing `blocks` with an unknown name would
    // insert an empty entry, and the cast would then give a null pointer that the call
    // dereferences.
    auto unary = [&](const std::string& name) { return std::dynamic_pointer_cast<UnaryBlock>(blocks[name]); };
    auto res   = [&](const std::string& name) { return std::dynamic_pointer_cast<ResBlock>(blocks[name]); };
    auto norm  = std::dynamic_pointer_cast<VideoGroupNorm>(blocks["initial_norm"]);

    ggml_tensor* h = unary("initial_conv")->forward(ctx, x);       // [W, H, T, m]
    h              = ggml_silu(ctx->ggml_ctx, norm->forward(ctx, h));
    mark_graph_cut(h, "ltx_latent_upsampler.initial", "x");
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        h = res("res_blocks." + std::to_string(i))->forward(ctx, h);
        mark_graph_cut(h, "ltx_latent_upsampler.res_blocks." + std::to_string(i), "x");
    }

    if (config.rational_resampler) {
        h = std::dynamic_pointer_cast<SpatialRationalResampler>(blocks["upsampler"])->forward(ctx, h); // [W', H', T, m]
    } else if (config.temporal_upsample) {
        h = unary("upsampler.1")->forward(ctx, unary("upsampler.0")->forward(ctx, h)); // [W, H, f·T, m]
        // The slice starts at 1 on the frame axis and so drops the first frame: 8 frames become 16
        // and then 15, while a single frame stays single.
        h = ggml_ext_slice(ctx, h, 2, 1, h->ne[2]);                                     // [W, H, f·T − 1, m]
    } else {
        // This upsampler's convolution is two-dimensional and expects the channels on the third
        // axis. Swapping puts them there and lets the frames act as the batch, so each frame is
        // enlarged on its own; the second swap restores the layout the 3D blocks need.
        h = swap_frames_and_channels(ctx, h);                                           // [W, H, m, T]
        h = unary("upsampler.1")->forward(ctx, unary("upsampler.0")->forward(ctx, h)); // [2·W, 2·H, m, T]
        h = swap_frames_and_channels(ctx, h);                                           // [2·W, 2·H, T, m]
    }
    // The cut point has this name for all three upsamplers, the temporal one included.
    mark_graph_cut(h, "ltx_latent_upsampler.spatial_up", "x");

    // These blocks run at the enlarged size, unlike the first set.
    for (int i = 0; i < config.num_blocks_per_stage; ++i) {
        h = res("post_upsample_res_blocks." + std::to_string(i))->forward(ctx, h);
        mark_graph_cut(h, "ltx_latent_upsampler.post_blocks." + std::to_string(i), "x");
    }
    ggml_tensor* y = unary("final_conv")->forward(ctx, h); // [W', H', T', c]
    mark_graph_cut(y, "ltx_latent_upsampler.final", "x");
    return y;
}

// ---- runner ------------------------------------------------------------------------------

LatentUpsamplerRunner::LatentUpsamplerRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix,
                                             std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), prefix_(prefix) {
    // A std::runtime_error from detection is logged and not passed on. The runner then exists
    // without a network, and compute reports that it is not loaded.
    try {
        config = LatentUpsamplerConfig::detect_from_weights(tensor_storage_map, prefix);
    } catch (const std::runtime_error& e) {
        LOG_ERROR("unsupported LTX latent upsampler: %s", e.what());
        return;
    }
    // These tests have to come before the network is constructed, because its constructor asserts
    // on the dims and the upsample flags.
    const bool supported = config.dims == 3 && (config.spatial_upsample || config.temporal_upsample) &&
                           config.rational_num >= 1 && config.rational_den >= 1 && config.temporal_up_factor > 0;
    if (!supported) {
        LOG_ERROR("unsupported LTX latent upsampler config: dims=%d spatial=%d temporal=%d rational=%d scale=%.3f "
                  "temporal_factor=%d",
                  config.dims, config.spatial_upsample ? 1 : 0, config.temporal_upsample ? 1 : 0,
                  config.rational_resampler ? 1 : 0, config.spatial_scale, config.temporal_up_factor);
        return;
    }
    network_ = std::make_unique<LatentUpsampler>(config);
    network_->init(params_ctx, tensor_storage_map, prefix_);
}

LatentUpsamplerRunner::~LatentUpsamplerRunner() {
    prefix_.clear();
    network_.reset();
}

// The prefix is the one given to init, so the names collected here match those the weights were
// looked up under. Without a network the map is left as it is.
void LatentUpsamplerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (network_) {
        network_->get_param_tensors(tensors, prefix_);
    }
}

ggml_cgraph* LatentUpsamplerRunner::build_graph(const vx::Tensor<float>& latent) {
    if (!network_) {
        return nullptr;
    }
    ggml_cgraph*  gf    = new_graph_custom(10240);
    const auto&   s     = latent.shape();
    // The graph's tensors have four axes, so a fifth dimension is folded into the channels.
    // compute lets only a batch of 1 through, which keeps C equal to the channel count: [32, 32,
    // 9, 128, 1] gives C = 128. A direct caller must pass a latent of rank 4 or 5, since s[3] is
    // read unchecked.
    const int64_t C     = s[3] * (latent.dim() == 5 ? s[4] : 1);
    ggml_tensor*  input = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, s[0], s[1], s[2], C); // [W, H, T, C]
    set_backend_tensor_data(input, latent.values().data());
    GGMLRunnerContext ctx = get_context();
    ggml_build_forward_expand(gf, network_->forward(&ctx, input));
    return gf;
}

vx::Tensor<float> LatentUpsamplerRunner::compute(int n_threads, const vx::Tensor<float>& latent) {
    if (!network_) {
        LOG_ERROR("LTX latent upsampler is not loaded");
        return {};
    }
    // The rank is tested first because the checks below index the shape at 3 and 4.
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("LTX latent upsampler expects 4D or 5D video latent, got dim=%lld", (long long)latent.dim());
        return {};
    }
    if (latent.dim() == 5 && latent.shape()[4] != 1) {
        LOG_ERROR("LTX latent upsampler currently supports batch size 1, got batch=%lld",
                  (long long)latent.shape()[4]);
        return {};
    }
    // The first convolution was built for exactly in_channels, so a mismatch is refused here
    // rather than inside the graph.
    if (latent.shape()[3] != config.in_channels) {
        LOG_ERROR("LTX latent upsampler expected %lld channels, got %lld", (long long)config.in_channels,
                  (long long)latent.shape()[3]);
        return {};
    }
    // The graph is built through the callback, which holds `latent` by reference; the caller's
    // tensor has to stay unchanged until the run returns.
    auto result = GGMLRunner::compute([&] { return build_graph(latent); }, n_threads, false, false);
    // The rank of the input is handed over so that a 5D latent can come back as 5D, although the
    // graph itself worked on four axes.
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(latent.dim()));
}

} // namespace LTXVUpsampler
