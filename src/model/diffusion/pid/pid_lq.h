// The low-quality reference path of PiD: a convolution stack over the
// reference latent, one output head per gated patch block, and the
// sigma-aware gates that blend the projected reference into a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/pid/pid_config.h"

namespace Pid {

// "block.0" GroupNorm, SiLU, "block.2" 3x3 conv, "block.3" GroupNorm, SiLU,
// "block.5" 3x3 conv, plus the input; 4 groups, epsilon 1e-5. The
// convolutions pad by one zero, or (with replicate padding) not at all, the
// edge being replicated beforehand.
class PiDResBlock : public GGMLBlock {
public:
    bool replicate_pad;

    PiDResBlock(int64_t channels, bool replicate_pad);

    // x [W, H, E, N] -> [W, H, E, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// "content_proj" (2D -> 1 when scalar, else D, with bias) and the own
// one-element F32 parameter "log_alpha".
class SigmaAwareGate : public GGMLBlock {
public:
    int64_t dim;

    SigmaAwareGate(int64_t dim, bool scalar);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x + lq · sigmoid("content_proj"([x; lq]) - exp(log_alpha) · sigma):
    // x, lq [D, L, N], sigma [N] -> [D, L, N]; a scalar gate is one value per
    // token, shared by its features.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* lq, ggml_tensor* sigma);
};

// x [W, H, C, N] -> [W + 2, H + 2, C, N]: the edge columns copied outward,
// then the edge rows of that result.
ggml_tensor* replicate_pad_1(ggml_context* ctx, ggml_tensor* x);

// "latent_proj.0" (c_in -> E), "latent_proj.2" (E -> E), residual blocks
// "latent_proj.3" .. "latent_proj.<2 + lq_num_res_blocks>", then per gated
// patch block "output_heads.<k>" (E -> D) and "gate_modules.<k>", and the
// pixel-stream "pit_head" (E -> D) when the configuration has it. c_in is the
// reference channels over the unpatchify area, which must divide them (fatal;
// detection refuses such configurations).
class LQProjection2D : public GGMLBlock {
public:
    PixelDiTConfig config;

    explicit LQProjection2D(const PixelDiTConfig& config);

    // lq [w, h, lq_latent_channels, N] (packed f x f per cell, channel-major,
    // when unpatchified) -> one token tensor [D, Hp·Wp, N] per output head,
    // then the pit head's when present. A latent of another size than the
    // Wp x Hp patch grid is resized to it (nearest neighbour) first.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* lq, int64_t Hp, int64_t Wp);

    // "gate_modules.<k>" applied to (x, head, sigma).
    ggml_tensor* gate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* head, ggml_tensor* sigma, int64_t k);
};

} // namespace Pid
