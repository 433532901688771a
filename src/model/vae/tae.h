// The tiny autoencoders: small convolution stacks that turn latents into
// pixels (and back) far faster than the full autoencoders, used as the only
// autoencoder or for previews while sampling. The image network works on
// single images of every latent format; the video network carries time
// through memory blocks that also see the previous frame's features, and
// changes the frame rate with temporal pooling and growing blocks. Both take
// and return pixels in [0, 1] and latents in the diffusion model's space.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "model/common/ggml_block.h"
#include "model/vae/vae.h"

// What both tiny autoencoders share: pixels enter and leave the network in
// [0, 1], latents are already in the diffusion model's space (the three
// conversions copy), and each call is one graph pass over an input that was
// first checked against the network.
class TinyAutoEncoder : public VAE {
public:
    TinyAutoEncoder(VXVersion version, ggml_backend_t backend,
                    std::shared_ptr<DeviceResidencyManager> residency_manager);

    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& raw,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;

    // The graph of one pass over x (folded to four extents, rank 5 joining its last two).
    virtual ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode) = 0;

protected:
    // Why a graph input of these extents cannot pass the network in that
    // direction ("expected latents with 4 channels"); empty when it can.
    virtual std::string input_problem(const std::array<int64_t, 4>& ne, bool decode) const = 0;
    // A graph of `slots` nodes holding `network` applied to x's graph input.
    ggml_cgraph* build_pass(size_t slots, const vx::Tensor<float>& x,
                            const std::function<ggml_tensor*(GGMLRunnerContext*, ggml_tensor*)>& network);
};

// ---- the tiny image autoencoder ----------------------------------------------------------

// Three 3x3 convolutions with a residual; with use_midblock_gn a pooled
// branch (1x1 up to 4x the channels, group norm, 1x1 back) is added first.
class TAEBlock : public UnaryBlock {
public:
    int64_t in_channels;
    int64_t out_channels;
    bool    use_midblock_gn;

    TAEBlock(int64_t in_channels, int64_t out_channels, bool use_midblock_gn);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Pixels [W, H, C, N] to latents [W/8, H/8, z_channels, N].
class TinyEncoder : public UnaryBlock {
public:
    int  in_channels;
    int  channels   = 64;
    int  num_blocks = 3;
    int  z_channels;
    bool patch_pixels;

    TinyEncoder(int z_channels, bool patch_latents, bool patch_pixels);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Latents [w, h, z_channels, N] to pixels [8w, 8h, out_channels, N], not clamped.
class TinyDecoder : public UnaryBlock {
public:
    int  z_channels;
    int  channels;
    int  out_channels;
    int  num_blocks = 3;

    TinyDecoder(int z_channels, bool patch_latents, bool patch_pixels);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* z) override;
};

class TAESD : public GGMLBlock {
public:
    bool decode_only;
    bool patch_latents; // latents are exchanged 2x2-patched (128-channel format)
    bool patch_pixels;  // pixels are exchanged 2x2-patched (4-channel images)
    int  z_channels;

    TAESD(bool decode_only, VXVersion version);

    // Channels of the latents decode takes and encode returns.
    int latent_channels() const { return patch_latents ? 4 * z_channels : z_channels; }
    // Channels of the images encode takes and decode returns.
    int image_channels() const { return patch_pixels ? 4 : 3; }

    // z [w, h, latent_channels, N] -> [8w, 8h, 3, N] (x2 per side for each patching).
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
    // x [W, H, image_channels, N] -> latents; W and H even when patching pixels.
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TinyImageAutoEncoder : public TinyAutoEncoder {
public:
    bool  decode_only;
    TAESD taesd;

    TinyImageAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         bool decode_only, VXVersion version,
                         std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "taesd"; }
    int get_encoder_output_channels(int channels) override { return taesd.latent_channels(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode) override;

protected:
    std::string input_problem(const std::array<int64_t, 4>& ne, bool decode) const override;
};

// ---- the tiny video autoencoder ----------------------------------------------------------
// Graph tensors inside the network are [W, H, C, T]: frames in the fourth extent.

// Three 3x3 convolutions over the features joined with the previous frame's, plus a residual.
class MemBlock : public GGMLBlock {
public:
    int64_t n_in;
    int64_t n_out;

    MemBlock(int64_t n_in, int64_t n_out);

    // x and past [W, H, n_in, T] -> [W, H, n_out, T].
    virtual ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past);

protected:
    struct NoLayers {};
    MemBlock(int64_t n_in, int64_t n_out, NoLayers) : n_in(n_in), n_out(n_out) {}
    ggml_tensor* residual(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* x);
};

// The wide decoder's memory block: 1x1 and grouped 3x3 convolutions.
class WideMemBlock : public MemBlock {
public:
    WideMemBlock(int64_t n_in, int64_t n_out);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* past) override;
};

// Folds each group of `stride` frames into channels, then a 1x1 convolution back to n.
class TPool : public UnaryBlock {
public:
    int64_t n;
    int     stride;

    TPool(int64_t n, int stride);

    // [W, H, n, T] -> [W, H, n, T / stride]; T is a multiple of the stride.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// A 1x1 convolution to n * stride channels, each channel block becoming a frame.
class TGrow : public UnaryBlock {
public:
    int64_t n;
    int     stride;

    TGrow(int64_t n, int stride);

    // [W, H, n, T] -> [W, H, n, T * stride].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Frames [W, H, 3, T] (T a multiple of the temporal factor) to latents
// [W / 8p, H / 8p, latent_channels, T / factor].
class TinyVideoEncoder : public UnaryBlock {
public:
    int                 image_channels = 3;
    int                 hidden         = 64;
    int                 latent_channels;
    int                 patch_size;
    std::array<bool, 3> time_downscale;

    TinyVideoEncoder(int latent_channels, int patch_size, std::array<bool, 3> time_downscale);

    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

// Latents [w, h, latent_channels, T] to frames [8p w, 8p h, 3, (T - 1) * factor + 1].
class TinyVideoDecoder : public UnaryBlock {
public:
    int                 latent_channels;
    int                 patch_size;
    bool                wide;
    std::array<bool, 3> time_upscale;
    std::array<int, 4>  channels;

    TinyVideoDecoder(int latent_channels, int patch_size, std::array<bool, 3> time_upscale, bool wide);

    int time_factor() const;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TAEHV : public GGMLBlock {
public:
    bool                decode_only;
    VXVersion           version;
    bool                wide;
    int                 latent_channels;
    int                 patch_size;
    std::array<bool, 3> encoder_time_downscale;
    std::array<bool, 3> decoder_time_upscale;
    bool                frames_first = false;
    bool                grouped      = false;

    // The layout is the version's (its record's tiny_video_layout).
    TAEHV(bool decode_only, VXVersion version, bool wide);

    int encoder_time_factor() const;
    int decoder_time_factor() const;
    // Host videos put frames before channels: [W, H, T, C] in the graph.
    bool frames_before_channels() const;
    // Clips are encoded in 17-frame groups and regrouped on decoding.
    bool grouped_frames() const;

    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z);
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // x [W, H, 3, T]: 17-frame groups behind three zero frames.
    ggml_tensor* encode_in_groups(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TinyVideoAutoEncoder : public TinyAutoEncoder {
public:
    TAEHV taehv;
    bool  decode_only;
    bool  wide_decoder;

    TinyVideoAutoEncoder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                         bool decode_only, VXVersion version,
                         std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "taehv"; }
    bool supports_temporal_tiling(VAETemporalDirection direction) const override;
    int get_temporal_tile_output_scale(VAETemporalDirection direction) const override;
    int get_encoder_output_channels(int channels) override { return taehv.latent_channels; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode) override;

protected:
    std::string input_problem(const std::array<int64_t, 4>& ne, bool decode) const override;

private:
    // Graph slots the pass over x needs.
    size_t graph_size(const vx::Tensor<float>& x, bool decode) const;
};
