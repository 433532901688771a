// The per-pixel head of the Mage diffusion decoder as one graph node with a
// CPU kernel: for every pixel of every patch it runs the first pixel layer,
// "dec_net.input_proj", the three modulated residual blocks, the final RMS
// norm and projection, and writes the pixel's three values into the image.
// Everything between the two wide per-cell products stays in the core's
// cache, where the graph form of the same head writes every intermediate of
// every pixel to memory and reads it back (a million pixels at 1024x1024).
#pragma once

#include <cstdint>

#include "core/graph/ggml_extend.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"

namespace MageFlowVAE {

// Layout of the head's weights in one F32 vector. Matrices are stored input
// by input ([in][out], the outputs of one input contiguous) except the final
// projection, which keeps one row of 32 inputs per output.
namespace PixelHeadPack {
constexpr int64_t kW = kPixelWidth;
constexpr int64_t kModulation = 3 * kW; // shift, scale, gate

constexpr int64_t feature_t = 0;                  // [32][32]: the first layer's feature columns
constexpr int64_t input_t   = feature_t + kW * kW; // [32][32]: "dec_net.input_proj"
constexpr int64_t input_b   = input_t + kW * kW;   // [32]
constexpr int64_t blocks    = input_b + kW;        // kPixelBlocks blocks of block_size values

// Within one residual block.
constexpr int64_t ln_w       = 0;                        // [32] "in_ln"
constexpr int64_t ln_b       = ln_w + kW;                // [32]
constexpr int64_t mod_t      = ln_b + kW;                // [32][96] "adaLN_modulation.1"
constexpr int64_t mod_b      = mod_t + kW * kModulation; // [96]
constexpr int64_t mlp0_t     = mod_b + kModulation;      // [32][32] "mlp.0"
constexpr int64_t mlp0_b     = mlp0_t + kW * kW;         // [32]
constexpr int64_t mlp2_t     = mlp0_b + kW;              // [32][32] "mlp.2"
constexpr int64_t mlp2_b     = mlp2_t + kW * kW;         // [32]
constexpr int64_t block_size = mlp2_b + kW;

constexpr int64_t norm_w  = blocks + kPixelBlocks * block_size; // [32] "final_layer.norm"
constexpr int64_t final_w = norm_w + kW;                        // [3][32] "final_layer.linear", rows
constexpr int64_t final_b = final_w + 3 * kW;                   // [3]
constexpr int64_t size    = final_b + 3;
} // namespace PixelHeadPack

// The head over T = cells_w·cells_h·N tokens (token n·w·h + row·w + col is
// cell (col, row) of item n), all F32:
// - features [8192, T] and feature_bias [8192]: the per-pixel latent
//   features, value q·256 + p of a token being feature q of pixel p;
// - cond [8192, T] and cond_bias [8192]: the conditions, value 32p + j of a
//   token being condition j of pixel p (SiLU is applied in the node);
// - place [32, 256]: the first layer's basis term plus its bias per place;
// - weights [PixelHeadPack::size].
// Result: the image [16·cells_w, 16·cells_h, 3, N], pixel p of cell (col,
// row) at (16·col + p mod 16, 16·row + p div 16). Null when the context's
// back-end has no kernel for the node or a shape does not fit.
ggml_tensor* pixel_head(GGMLRunnerContext* ctx, ggml_tensor* features, ggml_tensor* feature_bias, ggml_tensor* cond,
                        ggml_tensor* cond_bias, ggml_tensor* place, ggml_tensor* weights, int64_t cells_w,
                        int64_t cells_h);

// Whether the context's back-end has the head's kernel (a CPU back-end).
bool pixel_head_available(GGMLRunnerContext* ctx);

// The operation of pixel_head's nodes.
ggml_ext_op_t pixel_head_op();

} // namespace MageFlowVAE
