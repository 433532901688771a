// The UNet of the SD family (SD 1.x, SD 2.x, SDXL and their tiny, SDXS,
// Vega and SSD-1B variants, SVD, and SD 1.x with AnimateDiff motion modules):
// its hyper-parameters worked out from the model version and the stored
// tensors, the network, and the runner through which the engine evaluates it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"
#include "model/diffusion/sd/unet_extra.h"
#include "registry/vx_version.h"

// Hyper-parameters of one UNet; the defaults are those of SD 1.x.
struct UNetConfig {
    VXVersion version                      = VERSION_SD1;
    int in_channels                        = 4; // latent plus concatenated conditioning channels
    int out_channels                       = 4;
    int num_res_blocks                     = 2; // per level on the way down; one more on the way up
    std::vector<int> attention_resolutions = {4, 2, 1};
    std::vector<int> channel_mult          = {1, 2, 4, 4};
    std::vector<int> transformer_depth     = {1, 1, 1, 1}; // per level; the last also serves the middle
    int time_embed_dim                     = 1280;
    int num_heads                          = 8;  // used when num_head_channels is -1
    int num_head_channels                  = -1; // -1: num_heads heads of channels / num_heads
    int context_dim                        = 768;
    bool use_linear_projection             = false;
    bool tiny_unet                         = false; // one res block per level, no middle, gaps in the numbering
    int model_channels                     = 320;
    int adm_in_channels                    = 2816; // width of y (SDXL, SVD)
    bool has_motion_module                 = false;
    bool has_motion_mid_block              = false;

    // Version presets, then the shapes of a few stored tensors (looked up
    // under `prefix` + "."), which win over the presets. Never fails.
    static UNetConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                          VXVersion version);

    // (n_head, d_head) of a transformer over `channels`.
    std::pair<int64_t, int64_t> head_split(int64_t channels) const;
    bool has_label_emb() const; // the SDXL and SVD UNets
    bool is_video() const { return version == VERSION_SVD; }
};

// The SD-family denoising network: time (and label) embedding, encoder,
// middle block, decoder over skip connections, output convolution; with
// motion modules in the catalogue also the AnimateDiff motion model.
class UnetModelBlock : public GGMLBlock {
public:
    UNetConfig config;

    explicit UnetModelBlock(UNetConfig config);

    // x [W, H, C, N], timesteps [N] (or [1]), context [context_dim, L, N or 1],
    // c_concat [W, H, C', N or 1], y [adm_in_channels, N or 1]; the last
    // three may be null. controls: empty, or one per skip connection in input
    // order plus one for the middle block. -> [W, H, out_channels, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* c_concat, ggml_tensor* y, int num_video_frames,
                         std::vector<ggml_tensor*> controls, float control_strength);

    ggml_tensor* resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                  ggml_tensor* emb, int num_video_frames);
    ggml_tensor* attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                         ggml_tensor* context, int num_video_frames);

    // Skip connections of the encoder, each with its extents at latent size
    // (w, h): what a control list must match. The middle block's is last.
    struct SkipShape {
        int64_t w, h, c;
    };
    std::vector<SkipShape> skip_shapes(int64_t w, int64_t h) const;

    // Whether this network can evaluate a batch of `batch` latents as
    // `frames` video frames: SVD and the motion modules (with more than one
    // frame) take one clip, the whole batch, and the motion modules at most
    // as many frames as their positional tables hold. Empty when it can,
    // else the reason.
    std::string unsupported_frames_reason(int frames, int64_t batch) const;

private:
    // Block names in construction order, shared by construction and forward.
    struct InputBlock {
        int index;
        int level;
        bool down;      // a down-sampler
        bool attention; // followed by a transformer ".1"
    };
    struct OutputBlock {
        int index;      // of the residual block
        int level;
        bool attention;
        std::string upsampler; // full child name, empty when none
        int cut_index;         // index of the graph cut after it
    };
    std::vector<InputBlock> input_blocks_;
    std::vector<OutputBlock> output_blocks_;

    std::shared_ptr<GGMLBlock> make_resblock(int64_t in, int64_t out) const;
    std::shared_ptr<GGMLBlock> make_transformer(int64_t channels, int64_t depth) const;
    ggml_tensor* motion_module_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                       int num_video_frames);
};

class UNetModelRunner : public DiffusionModelRunner {
public:
    UNetConfig unet_config;
    UnetModelBlock unet;

    UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    VXVersion version, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "unet"; }

    // Needs the UNet record (fatal otherwise). Inputs that do not fit the
    // network are logged as errors and give an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                              const vx::Tensor<float>& y, int num_video_frames,
                              const std::vector<vx::Tensor<float>>& controls, float control_strength,
                              const vx::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                             const vx::Tensor<float>& y, int num_video_frames,
                             const std::vector<vx::Tensor<float>>& controls, float control_strength,
                             const vx::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;
    // Under the runner's own prefix.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) { get_param_tensors(tensors, prefix); }
    using GGMLRunner::compute;

    // Why these inputs cannot run through the network; empty when they can.
    std::string check_inputs_fit(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                 const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                 const vx::Tensor<float>& y, int num_video_frames,
                                 const std::vector<vx::Tensor<float>>& controls) const;
};
