// The speech conditioning of the speech-driven Wan model: the causal audio
// encoder that turns the speech encoder's stacked hidden states into, per
// latent frame, a few audio tokens and one global vector, and the injector
// that follows selected blocks (each frame's video tokens adaptively normed
// with its global vector, then attending to its own audio tokens). A 1-D
// convolution input is [L, C].
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/common/ggml_block.h"
#include "model/diffusion/wan/wan_blocks.h"

namespace WAN {

// A convolution that sees only the present and the past: the first step is
// repeated kernel - 1 times in front. [L, in] -> [ceil(L / stride), out].
class WanCausalConv1d : public UnaryBlock {
public:
    int kernel_size;

    WanCausalConv1d(int64_t in, int64_t out, int kernel_size, int stride);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Three causal convolutions (strides 1, 2, 2) from audio rows to frames of
// `heads` local tokens plus a learned padding token, and optionally a
// global vector per frame. q = hidden / 4 channels per local token.
class WanMotionEncoder : public GGMLBlock {
public:
    int64_t hidden;
    int heads;
    bool need_global;

    WanMotionEncoder(int64_t in, int64_t hidden, int heads, bool need_global);

    // "padding_tokens" [hidden], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [L, in] -> conv -> norm over channels -> SiLU: [L', C'] when `back`,
    // else [C', L'].
    ggml_tensor* conv_norm_silu(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& conv,
                                const std::string& norm, bool back);

    // x [L, in] -> {local tokens [hidden, heads + 1, ceil(L/4)], global
    // vectors [hidden, ceil(L/4)] or null without the global path}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// The stacked speech-encoder planes weighted by SiLU("weights") (normalised
// to sum 1) and summed, then the motion encoder.
class WanCausalAudioEncoder : public GGMLBlock {
public:
    int layers;

    WanCausalAudioEncoder(int64_t in, int64_t hidden, int tokens, int layers = 25);

    // "weights": the stored tensor's extents when the catalogue holds it, else [layers]; F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // a [in, R, layers] -> {local tokens [hidden, tokens + 1, ceil(R/4)],
    // global vectors [hidden, ceil(R/4)]}.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* a);
};

class WanAudioInjector : public GGMLBlock {
public:
    int64_t dim;

    WanAudioInjector(int64_t dim, int64_t num_heads, int count, bool qk_norm, float eps);

    // x [dim, N_total(, 1)] whose first n_video tokens are T frames of video
    // tokens (the rest reference tokens, left as they are); injector `index`;
    // local [dim, tokens + 1, T], global [dim, T] -> [dim, N_total, 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n_video, int64_t T, int index,
                         ggml_tensor* local, ggml_tensor* global);
};

} // namespace WAN
