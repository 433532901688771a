// The low-quality reference path of PiD.

#include "model/diffusion/pid/pid_lq.h"

#include <memory>

#include "ggml.h"
#include "model/common/dit.h"

namespace Pid {

namespace {

// Turns the reference latent into token features and blends them into a token stream.
// LQProjection2D brings the latent to the patch grid, runs it through convolutions and residual
// blocks, flattens the cells to tokens and projects them once per head; its gate method then mixes
// one head into the stream through a SigmaAwareGate. The padding mode is fixed at construction and
// read again in forward: convolutions built without padding need their input widened beforehand,
// so both places must agree.
constexpr float kGroupNormEps = 1e-5f;
constexpr int32_t kGroups     = 4;

// Either way a W x H map keeps its size: the convolution adds the border itself, or it has no
// padding and the caller passes W + 2 by H + 2.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out, bool replicate_pad) {
    const int pad = replicate_pad ? 0 : 1;
    return std::make_shared<Conv2d>(in, out, std::pair<int, int>{3, 3}, std::pair<int, int>{1, 1},
                                    std::pair<int, int>{pad, pad});
}

} // namespace

ggml_tensor* replicate_pad_1(ggml_context* ctx, ggml_tensor* x) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    ggml_tensor* left  = ggml_cont(ctx, ggml_view_4d(ctx, x, 1, H, C, N, x->nb[1], x->nb[2], x->nb[3], 0));
    // The view keeps the strides of x and starts W - 1 elements into the row, which selects the
    // last column; ggml_cont then packs it into a tensor of its own.
    ggml_tensor* right = ggml_cont(ctx, ggml_view_4d(ctx, x, 1, H, C, N, x->nb[1], x->nb[2], x->nb[3],
                                                     static_cast<size_t>(W - 1) * x->nb[0]));
    x = ggml_concat(ctx, ggml_concat(ctx, left, x, 0), right, 0); // [W + 2, H, C, N]
    // The rows are taken from the already widened x, so the corners are filled as well. A row 1 2
    // becomes 1 1 2 2, and that whole row is what gets repeated above and below.
    ggml_tensor* top    = ggml_cont(ctx, ggml_view_4d(ctx, x, W + 2, 1, C, N, x->nb[1], x->nb[2], x->nb[3], 0));
    ggml_tensor* bottom = ggml_cont(ctx, ggml_view_4d(ctx, x, W + 2, 1, C, N, x->nb[1], x->nb[2], x->nb[3],
                                                      static_cast<size_t>(H - 1) * x->nb[1]));
    return ggml_concat(ctx, ggml_concat(ctx, top, x, 1), bottom, 1); // [W + 2, H + 2, C, N]
}

PiDResBlock::PiDResBlock(int64_t channels, bool replicate_pad) : replicate_pad(replicate_pad) {
    // The gaps in the numbering, 1 and 4, are the SiLU steps, which hold no weights. The names are
    // the keys forward looks up.
    blocks["block.0"] = std::make_shared<GroupNorm>(kGroups, channels, kGroupNormEps, true);
    blocks["block.2"] = conv3x3(channels, channels, replicate_pad);
    blocks["block.3"] = std::make_shared<GroupNorm>(kGroups, channels, kGroupNormEps, true);
    blocks["block.5"] = conv3x3(channels, channels, replicate_pad);
}

ggml_tensor* PiDResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    auto norm       = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<GroupNorm>(blocks.at(name))->forward(ctx, t);
    };
    auto conv = [&](const char* name, ggml_tensor* t) {
        // Needed before each convolution, not once per block: without it every unpadded 3x3
        // convolution would shrink the map by two and the sum with x at the end would no longer
        // fit.
        if (replicate_pad) {
            t = replicate_pad_1(g, t); // [W + 2, H + 2, E, N]
        }
        return std::static_pointer_cast<Conv2d>(blocks.at(name))->forward(ctx, t); // [W, H, E, N]
    };
    // The in-place SiLU is applied to the norm's result and not to x, because x is needed
    // unchanged for the residual sum.
    ggml_tensor* h = ggml_silu_inplace(g, norm("block.0", x));
    h              = conv("block.2", h);
    h              = ggml_silu_inplace(g, norm("block.3", h));
    h              = conv("block.5", h);
    return ggml_add(g, x, h);
}

SigmaAwareGate::SigmaAwareGate(int64_t dim, bool scalar) : dim(dim) {
    blocks["content_proj"] = std::make_shared<Linear>(2 * dim, scalar ? 1 : dim, true);
}

void SigmaAwareGate::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // The map and prefix are ignored, so the parameter is F32 whatever type the checkpoint stores.
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* SigmaAwareGate::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* lq, ggml_tensor* sigma) {
    ggml_context* g    = ctx->ggml_ctx;
    ggml_tensor* joint = ggml_concat(g, x, lq, 0);                                                     // [2D, L, N]
    ggml_tensor* gate  = std::static_pointer_cast<Linear>(blocks.at("content_proj"))->forward(ctx, joint); // [1 or D, L, N]
    // Shaped so that each batch entry's sigma spreads over all features and tokens of that entry.
    ggml_tensor* s     = ggml_reshape_3d(g, sigma, 1, 1, ggml_nelements(sigma));                        // [1, 1, N]
    s                  = ggml_mul(g, s, ggml_exp(g, params.at("log_alpha")));
    // exp keeps the factor positive, so a larger sigma closes the gate. With a content value of 0
    // and log_alpha of 0, sigma 0 gives sigmoid(0) = 0.5 and sigma 2 gives sigmoid(-2), about
    // 0.12.
    gate               = ggml_sigmoid(g, ggml_sub(g, gate, s));
    // ggml broadcasts the second operand to the first, so lq has to come first for a scalar gate
    // of [1, L, N] to spread over the D features.
    return ggml_add(g, x, ggml_mul(g, lq, gate)); // [D, L, N]
}

LQProjection2D::LQProjection2D(const PixelDiTConfig& config) : config(config) {
    const int64_t unpatchify_area = config.lq_latent_unpatchify_factor * config.lq_latent_unpatchify_factor;
    GGML_ASSERT(config.lq_latent_channels % unpatchify_area == 0);
    const int64_t in_channels = config.lq_latent_channels / unpatchify_area;
    const int64_t width       = config.lq_hidden_dim;
    const bool replicate      = config.lq_replicate_pad;

    blocks["latent_proj.0"] = conv3x3(in_channels, width, replicate);
    blocks["latent_proj.2"] = conv3x3(width, width, replicate);
    for (int64_t j = 0; j < config.lq_num_res_blocks; j++) {
        blocks["latent_proj." + std::to_string(3 + j)] = std::make_shared<PiDResBlock>(width, replicate);
    }
    // Rounded up because block 0 is gated too: 14 blocks at interval 3 are gated at 0, 3, 6, 9 and
    // 12, which makes 5 heads. forward repeats this formula and PixelDiT::forward picks heads by i
    // / lq_interval, so all three must change together. The interval must be at least 1.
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

std::vector<ggml_tensor*> LQProjection2D::forward(GGMLRunnerContext* ctx, ggml_tensor* lq, int64_t Hp, int64_t Wp) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t f = config.lq_latent_unpatchify_factor;
    ggml_tensor* x  = lq;
    if (f >= 2) {
        const int64_t w = x->ne[0], h = x->ne[1], C = x->ne[2], N = x->ne[3];
        // Channels move to the front so that each cell becomes one token; ggml_cont is needed
        // because the reshape requires contiguous data.
        x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)); // [C, w, h, N]
        x = ggml_reshape_3d(g, x, C, w * h, N);           // [C, h·w, N]
        x = DiT::unpatchify(ctx, x, h, w, static_cast<int>(f), static_cast<int>(f), true); // [w f, h f, C/f², N]
    }
    // This ratio is only checked; the resize below takes its target from Wp and Hp. The defaults
    // give 4 · (8 / 1) / 16 = 2, and a packed latent with down factor 16 and f = 2 gives 4 · (16 /
    // 2) / 16 = 2 as well.
    const float z_to_patch_ratio = static_cast<float>(config.lq_scale_factor * (config.lq_latent_down_factor / f)) /
                                   static_cast<float>(config.patch_size);
    GGML_ASSERT(z_to_patch_ratio >= 1.0f);
    if (x->ne[0] != Wp || x->ne[1] != Hp) {
        x = ggml_interpolate(g, x, Wp, Hp, x->ne[2], x->ne[3], GGML_SCALE_MODE_NEAREST); // [Wp, Hp, c_in, N]
    }
    auto conv = [&](const std::string& name, ggml_tensor* t) {
        if (config.lq_replicate_pad) {
            t = replicate_pad_1(g, t);
        }
        return std::static_pointer_cast<Conv2d>(blocks.at(name))->forward(ctx, t);
    };
    x = ggml_silu_inplace(g, conv("latent_proj.0", x)); // [Wp, Hp, E, N]
    x = conv("latent_proj.2", x);
    for (int64_t j = 0; j < config.lq_num_res_blocks; j++) {
        x = std::static_pointer_cast<PiDResBlock>(blocks.at("latent_proj." + std::to_string(3 + j)))->forward(ctx, x);
    }
    const int64_t E = x->ne[2], N = x->ne[3];
    // Width stays the faster of the two grid axes, so a cell becomes token row · Wp + column: with
    // Wp = 4, row 1 and column 2 give token 6. The gates pair these tokens with the stream's by
    // position.
    x = ggml_cont(g, ggml_permute(g, x, 1, 2, 0, 3)); // [E, Wp, Hp, N]
    x = ggml_reshape_3d(g, x, E, Wp * Hp, N);         // [E, Hp·Wp, N]

    std::vector<ggml_tensor*> heads;
    const int64_t n_lq = (config.patch_depth + config.lq_interval - 1) / config.lq_interval;
    for (int64_t k = 0; k < n_lq; k++) {
        heads.push_back(
            std::static_pointer_cast<Linear>(blocks.at("output_heads." + std::to_string(k)))->forward(ctx, x));
    }
    if (config.has_pit_head) {
        // Must stay last: PixelDiT::forward takes it off the end of the list.
        heads.push_back(std::static_pointer_cast<Linear>(blocks.at("pit_head"))->forward(ctx, x));
    }
    return heads; // each [D, Hp·Wp, N]
}

ggml_tensor* LQProjection2D::gate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* head, ggml_tensor* sigma,
                                  int64_t k) {
    return std::static_pointer_cast<SigmaAwareGate>(blocks.at("gate_modules." + std::to_string(k)))
        ->forward(ctx, x, head, sigma);
}

} // namespace Pid
