// The low-quality reference path of PiD.

#include "model/diffusion/pid_lq.h"

#include <memory>

#include "ggml.h"

namespace Pid {

namespace {

constexpr float kGroupNormEps = 1e-5f;
constexpr int32_t kGroups     = 4;

// With replicate_pad the convolution adds no border of its own, so its input must already be
// extended by one cell on each side; otherwise a 64 x 64 map comes out as 62 x 62. Without it,
// zero padding of 1 keeps the size.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool replicate_pad) {
    const int pad = replicate_pad ? 0 : 1;
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{pad, pad});
}

} // namespace

// The keys skip block.1 and block.4, positions that hold no weights; renumbering them would break
// the match with the stored tensor names.
PiDResBlock::PiDResBlock(int64_t channels, bool replicate_pad) : replicate_pad(replicate_pad) {
    blocks["block.0"] = std::make_shared<GroupNorm>(kGroups, channels, kGroupNormEps, true);
    blocks["block.2"] = conv3x3(channels, channels, replicate_pad);
    blocks["block.3"] = std::make_shared<GroupNorm>(kGroups, channels, kGroupNormEps, true);
    blocks["block.5"] = conv3x3(channels, channels, replicate_pad);
}

// The projection reads two token widths at once and gives either one gate value per token (scalar)
// or one per feature.
SigmaAwareGate::SigmaAwareGate(int64_t dim, bool scalar) : dim(dim) {
    blocks["content_proj"] = std::make_shared<Linear>(2 * dim, scalar ? 1 : dim, true);
}

// The type is fixed to F32 and the storage map is not consulted, unlike a parameter that follows
// the stored type.
void SigmaAwareGate::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

LQProjection2D::LQProjection2D(const PixelDiTConfig& config) : config(config) {
    const int64_t unpatchify_area = config.lq_latent_unpatchify_factor * config.lq_latent_unpatchify_factor;
    // Unpatchifying trades channels for area, so the channels must divide evenly or construction
    // aborts: 64 channels at factor 2 leave 16.
    GGML_ASSERT(config.lq_latent_channels % unpatchify_area == 0);
    const int64_t in_channels = config.lq_latent_channels / unpatchify_area;
    const int64_t width       = config.lq_hidden_dim;
    const bool replicate      = config.lq_replicate_pad;

    blocks["latent_proj.0"] = conv3x3(in_channels, width, replicate);
    blocks["latent_proj.2"] = conv3x3(width, width, replicate);
    for (int64_t j = 0; j < config.lq_num_res_blocks; j++) {
        // Numbering goes on from the two convolutions at 0 and 2, so four residual blocks become
        // latent_proj.3 to latent_proj.6.
        blocks["latent_proj." + std::to_string(3 + j)] = std::make_shared<PiDResBlock>(width, replicate);
    }
    // Rounds up, so a last incomplete interval still gets its head and gate: 14 patch blocks at
    // interval 4 give 17 / 4 = 4 of them. The interval must be at least 1.
    const int64_t heads = (config.patch_depth + config.lq_interval - 1) / config.lq_interval;
    for (int64_t k = 0; k < heads; k++) {
        blocks["output_heads." + std::to_string(k)] = std::make_shared<Linear>(width, config.hidden_size, true);
        blocks["gate_modules." + std::to_string(k)] =
            std::make_shared<SigmaAwareGate>(config.hidden_size, config.scalar_gate);
    }
    if (config.has_pit_head) {
        blocks["pit_head"] = std::make_shared<Linear>(width, config.hidden_size, true);
    }
}

} // namespace Pid
