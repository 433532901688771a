// One-dimensional blocks of the audio autoencoders' time-axis networks: a
// convolution, a transposed convolution, the periodic SnakeBeta activation,
// the anti-aliased activation that runs SnakeBeta at twice the sample rate,
// and two graph helpers. Signals are graph tensors [T, C, N, 1] (time
// fastest: the memory of a (N, C, T) signal). The blocks only build graph
// nodes and keep no state between graphs.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"

namespace LTXAV {

// The type a convolution weight or the down-sampling filter is created as:
// the catalogue entry's conversion target when set, else its stored type,
// with BF16 read as F16; F16 when the entry is missing. Throws for a type the
// convolution cannot compute (anything but F32 or F16 after that rule).
ggml_type audio_weight_type(const TensorStorageMap& tensors, const std::string& name);

// "weight" [K, in, out] (type by audio_weight_type), "bias" [out] F32.
class Conv1D : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     kernel_size;
    int     stride;
    int     padding; // zeros on each side
    int     dilation;
    bool    bias;

    Conv1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
           bool bias)
        : in_channels(in_channels),
          out_channels(out_channels),
          kernel_size(kernel_size),
          stride(stride),
          padding(padding),
          dilation(dilation),
          bias(bias) {}

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [T, in, N] -> [(T + 2p - d(K-1) - 1) / stride + 1, out, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// "weight" [K, out, in] F32 whatever the file holds, "bias" [out] F32.
// One sequence at a time; dilation must be 1.
class ConvTranspose1D : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    int     kernel_size;
    int     stride;
    int     padding; // samples cropped from each side
    int     dilation;
    bool    bias;

    ConvTranspose1D(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding,
                    int dilation, bool bias)
        : in_channels(in_channels),
          out_channels(out_channels),
          kernel_size(kernel_size),
          stride(stride),
          padding(padding),
          dilation(dilation),
          bias(bias) {}

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [T, in] -> [(T - 1)·stride + K - 2·padding, out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// y = x + sin(x·e^alpha)² / (e^beta + eps); "alpha" and "beta" [C] F32 hold
// the logarithms of the per-channel frequency and magnitude.
class SnakeBeta1D : public UnaryBlock {
public:
    int64_t channels;
    float   eps;

    SnakeBeta1D(int64_t channels, float eps) : channels(channels), eps(eps) {}

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [T, C, N] -> [T, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// SnakeBeta ("act") between a 2x up-sampling ("upsample.filter" [12, 1, 1],
// F32) and a 2x down-sampling ("downsample.lowpass.filter" [12, 1, 1], type by
// audio_weight_type) low-pass filter, with replicated edges; T samples in, T out.
// A back-end with the resampled activation kernel (the CPU) runs the whole as
// one node with F32 sums; others run the chain of graph operations, whose
// convolutions round their inputs to F16.
class Activation1D : public GGMLBlock {
public:
    int64_t channels;
    int     up_ratio         = 2;
    int     down_ratio       = 2;
    int     up_kernel_size   = 12;
    int     down_kernel_size = 12;

    explicit Activation1D(int64_t channels);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [T, C] (one sequence) -> [T, C]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// x [T, C, N, M] with its first sample repeated `left` times in front and its
// last sample `right` times behind; counts <= 0 add nothing, and with both
// <= 0 the input itself comes back.
ggml_tensor* replicate_pad_1d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t left, int64_t right);

// Every channel of x [T, C] through the same transposed convolution with
// `filter` [K] and `stride` s, times s: [K + s·(T - 1), C].
ggml_tensor* depthwise_conv_transpose1d(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* filter, int stride);

} // namespace LTXAV
