// The sound codec of the ZoduRuv-U3 audio-video models: 32000 Hz stereo audio
// in, one latent frame of 32 channels per stereo side for every 800 samples
// out, and back through the vocoder. The two sides go through the same
// weights as two independent mono signals.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/device_residency.h"
#include "model/common/ggml_block.h"
#include "model/vae/audio_vae.h"

namespace MiniMaxH3 {

constexpr int64_t kLatentChannels  = 32;
constexpr int64_t kSamplesPerFrame = 800;

// Widths of the codec. The defaults are the released network; smaller ones
// serve test configurations only.
struct AudioVAEConfig {
    int64_t encoder_channels = 64;   // first encoder stage; the encoder ends at 32 times this
    int64_t attention_heads  = 8;    // heads of the causal attention (head width a multiple of 32)
    int64_t mlp_hidden       = 64;   // hidden width of the feed-forward block
    int64_t vocoder_channels = 1024; // vocoder width after its first convolution (at least 128)

    int64_t width() const { return encoder_channels * 32; }
};

// y = x + sin(x·alpha)² / (alpha + 1e-9); "alpha" [1, C, 1] F32 used as stored.
class AudioSnake1D : public UnaryBlock {
public:
    int64_t channels;

    explicit AudioSnake1D(int64_t channels) : channels(channels) {}
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [T, C, N] -> [T, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class AudioEncoderResidualUnit : public GGMLBlock {
public:
    int64_t channels;

    AudioEncoderResidualUnit(int64_t channels, int dilation);
    // x [n, C, B] -> [n, C, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioEncoderBlock : public GGMLBlock {
public:
    int64_t channels;

    AudioEncoderBlock(int64_t channels, int stride);
    // x [n, D/2, B] -> [n/stride, D, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioEncoder : public GGMLBlock {
public:
    static constexpr int strides[5] = {2, 4, 4, 5, 5};

    explicit AudioEncoder(int64_t channels = 64);
    // x [T, 1, B] -> [T/800, 32·channels, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Causal self-attention over the frames whose heads are averaged down to 32
// features: feature j is the mean over the heads and over the head features
// g·j ... g·j + g - 1 (g = head width / 32).
class AudioCausalAttention : public GGMLBlock {
public:
    int64_t width;
    int64_t heads;

    explicit AudioCausalAttention(int64_t width = 2048, int64_t heads = 8);
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // x [width, L, B] -> [32, L, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioGeGLUMLP : public GGMLBlock {
public:
    AudioGeGLUMLP(int64_t width, int64_t hidden);
    // x [32, L, B] -> [32, L, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioAttentionProjection : public GGMLBlock {
public:
    explicit AudioAttentionProjection(const AudioVAEConfig& config = {});
    // x [width, L, B] -> [32, L, B]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class AudioVAE : public GGMLBlock {
public:
    explicit AudioVAE(const AudioVAEConfig& config = {});
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // The encoder up to the attention block: waveform [T, 1, 2, 1] -> [32, T/800, 2].
    ggml_tensor* pre_block(GGMLRunnerContext* ctx, ggml_tensor* waveform);
    // Waveform [T, 1, 2, 1] -> normalised latent [T/800, 2, 32].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* waveform);
    // Latent [F, 2, 32, N] -> waveform [800·F, 2N, 1, 1], sides of item 0 first.
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* latent);
};

class AudioVAERunner : public ::AudioVAERunner {
public:
    // The widths come from the test override registered under "minimax_h3_audio_vae", else the released ones.
    AudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                   std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~AudioVAERunner() override;

    std::string get_desc() override { return "minimax_h3_audio_vae"; }
    void        get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    uint64_t    get_params_mem_size() override;
    // Waveform [T, 1, 2, 1] (T a positive multiple of 800) -> latent [T/800, 2, 32, 1].
    vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& waveform) override;
    // Latent [F, 2, 32, N] -> waveform [800·F, 2N, 1, 1] in [-1, 1].
    vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& latent) override;
    // The attention block's output [32, F, 2, 1] of a waveform, for checks of the encoder.
    vx::Tensor<float> pre_block(int n_threads, const vx::Tensor<float>& waveform);
    int32_t output_sample_rate() const override { return 32000; }

private:
    std::unique_ptr<AudioVAE> vae_;
    std::string               prefix_;

    vx::Tensor<float> run(int n_threads, const vx::Tensor<float>& input, const char* what,
                          ggml_tensor* (AudioVAE::*network)(GGMLRunnerContext*, ggml_tensor*));
};

} // namespace MiniMaxH3
