// The KL autoencoder: the convolutional encoder and decoder of the 4-channel
// (SD family, PixArt), 16-channel (SD3.x, Flux-type) and 32-channel latents
// (seen by the diffusion network as 128 channels of 2x2 patches), and its
// runner with the conversion between the diffusion model's latent space and
// the autoencoder's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

// ---- network blocks ----------------------------------------------------------------------

// GroupNorm32, SiLU and a 3x3 convolution twice, plus the input (through a
// 1x1 convolution when the channel count changes).
class ResnetBlock : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;

    ResnetBlock(int64_t in_channels, int64_t out_channels);

    // [W, H, in, N] -> [W, H, out, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Single-head self-attention over the W·H positions, added to the input. The
// projections are linear layers or 1x1 convolutions, as this block's own
// stored "proj_out.weight" decides (2 or 4 dimensions).
class AttnBlock : public UnaryBlock {
public:
    int64_t in_channels;
    bool use_linear;

    AttnBlock(int64_t in_channels, bool use_linear);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // [W, H, C, N] -> [W, H, C, N]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

private:
    void set_projections(bool linear);
};

// The residual block of the temporal decoder: the spatial block per frame,
// then a residual block along the frames ("time_stack"), mixed with the
// learned weight sigmoid("mix_factor").
class VideoResnetBlock : public ResnetBlock {
public:
    VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // [W, H, C, T] (frames in the last extent) -> [W, H, C', T]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
    ggml_tensor* get_alpha(GGMLRunnerContext* ctx);
};

// A 2-D convolution per frame followed by a convolution along the frames ("time_mix_conv").
class AE3DConv : public Conv2d {
public:
    AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size,
             std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias);

    // [W, H, C, T] -> [W', H', C', T]
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Image [W, H, in_channels, N] in [-1, 1] -> [W/8, H/8, 2·z_channels (double_z) or z_channels, N]
// with the default four levels (each down-sampler halves a side, rounding down).
class Encoder : public GGMLBlock {
public:
    int ch;
    std::vector<int> ch_mult;
    int num_res_blocks;
    int in_channels;
    int z_channels;
    bool double_z;

    Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels, bool double_z,
            bool use_linear_projection);

    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

// Latent [w, h, z_channels, N] -> image [8w, 8h, out_ch, N] in about [-1, 1].
class Decoder : public GGMLBlock {
public:
    int ch;
    int out_ch;
    std::vector<int> ch_mult;
    int num_res_blocks;
    int z_channels;
    bool use_video_decoder;
    int video_kernel_size;

    Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
            bool use_linear_projection, bool use_video_decoder, int video_kernel_size);

    // The two hooks through which the temporal decoder swaps its layers.
    virtual std::shared_ptr<GGMLBlock> get_conv_out(int64_t in_channels, int64_t out_channels,
                                                    std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                    std::pair<int, int> padding);
    virtual std::shared_ptr<GGMLBlock> get_resnet_block(int64_t in_channels, int64_t out_channels);
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z);
};

// The block tree of the KL autoencoder: "decoder", "post_quant_conv",
// "encoder" and "quant_conv", configured from the model version.
class AutoEncoderKLModel : public GGMLBlock {
public:
    VXVersion version;
    bool decode_only;
    bool use_video_decoder;
    bool use_quant       = true;
    int embed_dim        = 4;
    int z_channels       = 4;
    int in_channels      = 3;
    int out_ch           = 3;
    int ch               = 128;
    std::vector<int> ch_mult = {1, 2, 4, 4};
    int num_res_blocks   = 2;
    bool double_z        = true;
    int decoder_ch       = 128; // detected from the stored decoder.conv_in.weight

    AutoEncoderKLModel(VXVersion version, bool decode_only, bool use_linear_projection, bool use_video_decoder,
                       const TensorStorageMap& tensor_storage_map, const std::string& prefix);

    // The decoder's base width: the stored first decoder convolution's output
    // channels over the last multiplier; `ch` is left as it is when the
    // tensor is missing or does not divide.
    void detect_decoder_ch(const TensorStorageMap& tensor_storage_map, const std::string& prefix, int& ch) const;
    static std::string get_tensor_name(const std::string& prefix, const std::string& name);

    // Whether the latents are the 128-channel patched format.
    bool patched_latents() const;

    // [W, H, in_channels, N] -> raw encoder output; the 128-channel format
    // returns the 2x2-patched mean [W/16, H/16, 128, N].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // latent -> [8w, 8h, out_ch, N] (the 128-channel format: [16w, 16h]).
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
};

// ---- the runner --------------------------------------------------------------------------

class AutoEncoderKL : public VAE {
public:
    float scale_factor = 1.0f;
    float shift_factor = 0.0f;
    bool decode_only   = false;
    // Encoded latents are the distribution mean, not a sample of it.
    bool encodes_mean = false;
    // Channels ahead of the autoencoder's in the diffusion latents (dropped on decoding).
    int64_t leading_latent_channels = 0;
    AutoEncoderKLModel model;

    AutoEncoderKL(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  bool decode_only, bool use_video_decoder, VXVersion version,
                  std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "vae"; }
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    int get_encoder_output_channels(int channels) override;
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_conv2d_scale(float scale) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);
    // mean + exp(0.5 · clamp(logvar, -30, 20)) · noise over the two channel halves of raw.
    vx::Tensor<float> gaussian_latent_sample(const vx::Tensor<float>& raw, const std::shared_ptr<RNG>& generator);
    // The fixed per-channel statistics of the 128-channel format, shaped 1 on
    // every axis of `latents` except 128 on channel_dim.
    std::pair<vx::Tensor<float>, vx::Tensor<float>> get_latents_mean_std(const vx::Tensor<float>& latents,
                                                                         int channel_dim);

private:
    // Latent channels the decoder takes (the 128-channel format: the patched channels).
    int64_t decoder_latent_channels() const;
    // Logs and returns false when x cannot go through the encoder or decoder.
    bool check_input(const vx::Tensor<float>& x, bool decode) const;
};
