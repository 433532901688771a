// The vocoder of the ZoduRuv-U3 audio codec: a convolution, seven transposed
// convolution up-sampling stages (factor 800 in all), each followed by three
// parallel anti-aliased multi-periodicity residual blocks whose outputs are
// averaged, an anti-aliased SnakeBeta, a convolution to one channel and a
// clamp to [-1, 1].
#pragma once

#include <array>
#include <cstdint>

#include "model/common/ggml_block.h"

namespace MiniMaxH3 {

// Three residual steps x + convs2.m(act(convs1.m(act(x)))) with dilations of
// the first convolution 1, 3, 5; every step keeps the length.
class AudioAMPBlock : public GGMLBlock {
public:
    int32_t channels;

    AudioAMPBlock(int32_t channels, int32_t kernel_size, const std::array<int32_t, 3>& dilations);
    // x [T, C] -> [T, C]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class BigVGAN : public GGMLBlock {
public:
    static constexpr int32_t kernels[7] = {9, 9, 4, 4, 4, 4, 4};
    static constexpr int32_t rates[7]   = {5, 5, 2, 2, 2, 2, 2};

    // in_channels: features of the input (2048 in the released codec);
    // channels: width after conv_pre (1024), halved by every stage.
    explicit BigVGAN(int64_t in_channels = 2048, int64_t channels = 1024);
    // x [F, in, 1] -> [800·F, 1, 1]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

} // namespace MiniMaxH3
