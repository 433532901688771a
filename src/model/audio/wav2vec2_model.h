// The speech encoder's network: a convolutional feature extractor over the
// waveform (total stride 320 samples, receptive field 400), a projection to
// the encoder width, a grouped convolution as positional embedding and a
// stack of transformer layers. Sequences are [E, T]; a 1-D convolution
// input is [L, C].
#pragma once

#include <cstdint>
#include <string>

#include "model/audio/wav2vec2_config.h"
#include "model/common/block.h"
#include "model/common/ggml_block.h"

namespace Wav2Vec2 {

// conv -> layer norm over channels -> erf GELU.
class Wav2Vec2LayerNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2LayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    // [L, in] -> [L', out]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// conv -> each channel normed over its samples (one group per channel) -> erf GELU.
class Wav2Vec2GroupNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2GroupNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// conv -> erf GELU.
class Wav2Vec2NoLayerNormConvLayer : public UnaryBlock {
public:
    Wav2Vec2NoLayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2FeatureEncoder : public UnaryBlock {
public:
    explicit Wav2Vec2FeatureEncoder(const Wav2Vec2Config& config);
    // waveform [n, 1] -> [conv_dim, T] (a transposed view)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2FeatureProjection : public UnaryBlock {
public:
    Wav2Vec2FeatureProjection(int64_t conv_dim, int64_t embed_dim);
    // [conv_dim, T] -> [E, T]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// A grouped convolution (kernel 128, 16 groups) whose weight is stored
// normalised: a magnitude g per kernel position and a direction v, under
// "conv.weight_g" / "conv.weight_v" or "conv.parametrizations.weight.
// original0" / "...original1"; the bias is optional.
class Wav2Vec2PositionalConvEmbedding : public UnaryBlock {
public:
    int64_t embed_dim_;
    int kernel_size_ = 128;
    int groups_      = 16;
    std::string g_name_;
    std::string v_name_;

    explicit Wav2Vec2PositionalConvEmbedding(int64_t embed_dim);

    // Missing or misshapen g and v throw std::runtime_error naming the
    // condition that failed.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // The convolution weight g · v / |v| (norm per kernel position over both
    // channel axes): [128, E/16, E], F32.
    ggml_tensor* weight(GGMLRunnerContext* ctx);

    // [E, T] -> [E, T] (a transposed view)
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2FeedForward : public UnaryBlock {
public:
    explicit Wav2Vec2FeedForward(int64_t embed_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2EncoderLayer : public UnaryBlock {
public:
    bool pre_norm;

    Wav2Vec2EncoderLayer(int64_t embed_dim, int32_t num_heads, bool pre_norm);
    // [E, T] -> [E, T]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class Wav2Vec2Encoder : public GGMLBlock {
public:
    int32_t num_layers;
    bool pre_norm;

    explicit Wav2Vec2Encoder(const Wav2Vec2Config& config);

    // [E, T] -> the final hidden state [E, T]; with `all_layers` set, also
    // the input of every layer and the final state stacked: [E, T, layers + 1].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor** all_layers = nullptr);
};

class Wav2Vec2Model : public GGMLBlock {
public:
    Wav2Vec2Config config;

    explicit Wav2Vec2Model(const Wav2Vec2Config& config);

    // waveform [n, 1] -> [E, T]; see Wav2Vec2Encoder::forward.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor** all_layers = nullptr);
};

} // namespace Wav2Vec2
