// ControlNet runner: residuals for the UNet from a control image. The network
// is the UNet's encoder half plus a hint encoder and one zero convolution per
// skip connection; the union form adds a control-type embedding and a small
// fusion network that mixes the hint with the first encoder feature.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "registry/vx_version.h"
#include "veltrix.h"

class DeviceResidencyManager;

struct ControlNetUnionConfig {
    int32_t num_control_types = 0; // 0: a plain ControlNet
    int32_t num_fusion_layers = 0;

    // Union models exist only for the SDXL UNets.
    static ControlNetUnionConfig detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                     const std::string& prefix, VXVersion version);
};

// The ControlNet's layout; `for_version` gives the settings of the UNet a
// base model's version is built on (its record's unet_base).
struct ControlNetConfig {
    ControlNetUnionConfig union_config;
    VXVersion             version               = VERSION_COUNT; // the base model's (set by for_version)
    int32_t               in_channels           = 4;
    int32_t               out_channels          = 4; // not used by the network
    int32_t               hint_channels         = 3;
    int32_t               num_res_blocks        = 2;
    std::vector<int32_t>  attention_resolutions = {4, 2, 1};
    std::vector<int32_t>  channel_mult          = {1, 2, 4, 4};
    std::vector<int32_t>  transformer_depth     = {1, 1, 1, 1};
    int32_t               time_embed_dim        = 1280;
    int32_t               num_heads             = 8;
    int32_t               num_head_channels     = -1; // -1: width from num_heads
    int32_t               context_dim           = 768;
    bool                  use_linear_projection = false;
    int32_t               model_channels        = 320;
    int32_t               adm_in_channels       = 2816;
    bool                  label_emb             = false; // takes the pooled vector y through a label embedding

    // The layout its version's record gives (configure_control_net), with the
    // union form where the version's ControlNets may take it.
    static ControlNetConfig for_version(VXVersion version, ControlNetUnionConfig union_config);
    bool has_label_emb() const { return label_emb; }
    bool is_union() const { return union_config.num_control_types > 0; }
};

// Fusion layer of the union form: pre-norm self-attention with a fused input
// projection ("attn.in_proj", "attn.out_proj") and a quick-GELU MLP.
class ResidualAttentionBlock : public GGMLBlock {
public:
    int64_t d_model;
    int64_t n_head;

    ResidualAttentionBlock(int64_t d_model, int64_t n_head);
    // x [d_model, L, N] -> [d_model, L, N]; attends along L.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class ControlNetBlock : public GGMLBlock {
public:
    ControlNetConfig config;

    explicit ControlNetBlock(ControlNetConfig config);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [W, H, in_channels, N]; hint [8W, 8H, hint_channels, 1 or N] (used
    // only without guided_hint); timesteps [N]; context [context_dim, L, 1 or
    // N], y [adm_in_channels, 1 or N] and control_types [num_control_types·N]
    // may be null. Returns the guided hint followed by one output per input
    // block and the middle-block output.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                      ggml_tensor* guided_hint, ggml_tensor* timesteps, ggml_tensor* context,
                                      ggml_tensor* y, ggml_tensor* control_types, int control_index);

    ggml_tensor* control_type_embedding(GGMLRunnerContext* ctx, ggml_tensor* control_types, int64_t batch);
    // hint [8W, 8H, hint_channels, N] -> [W, H, model_channels, N].
    ggml_tensor* input_hint_block_forward(GGMLRunnerContext* ctx, ggml_tensor* hint, ggml_tensor* emb,
                                          ggml_tensor* context);
    ggml_tensor* fuse_condition(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* guided_hint, int control_index);
    ggml_tensor* resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb);
    ggml_tensor* attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                         ggml_tensor* context);

    // Output count: one per input block plus the middle block.
    int num_control_outputs() const { return num_input_blocks_ + 1; }

private:
    struct InputBlock {
        bool res        = false; // residual block (else a down-sampler)
        bool attention  = false; // a SpatialTransformer follows the residual block
    };
    std::vector<InputBlock> walk_;  // input blocks 1.. in order
    int                     num_input_blocks_ = 0;
};

class ControlNet : public GGMLRunner {
public:
    VXVersion             version;
    ControlNetUnionConfig union_config;
    ControlNetBlock       control_net;
    std::string           prefix;
    int32_t               control_index = -1; // union control type, 0-based; -1 none

    ControlNet(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors, VXVersion version,
               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    // A ControlNet of an explicit layout (its union configuration included).
    ControlNet(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
               const ControlNetConfig& config, const std::string& prefix,
               std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~ControlNet() override;

    std::string get_desc() override { return "control_net"; }

    // The ControlNet block's weights under the runner's prefix.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // Selects the union control type; a plain ControlNet ignores the type.
    bool set_control_type(vx_control_type_t type);

    // The control outputs of one step: one per input block, then the middle
    // block, each [W, H, C, N]; empty on failure. context and y may be empty.
    std::optional<std::vector<vx::Tensor<float>>> compute(int n_threads, const vx::Tensor<float>& x,
                                                          const vx::Tensor<float>& hint,
                                                          const vx::Tensor<float>& timesteps,
                                                          const vx::Tensor<float>& context,
                                                          const vx::Tensor<float>& y);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& hint,
                             const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                             const vx::Tensor<float>& y);
    // Ends the guided-hint reuse of a sampling run.
    void reset_controls();

    bool guided_hint_is_cached() const { return guided_hint_cached; }

private:
    // Logs and refuses inputs the network cannot take.
    bool inputs_fit(const vx::Tensor<float>& x, const vx::Tensor<float>& hint, const vx::Tensor<float>& timesteps,
                    const vx::Tensor<float>& context, const vx::Tensor<float>& y);

    vx::Tensor<float>              control_types_host;
    std::vector<ggml_tensor*>      controls;
    ggml_tensor*                   guided_hint = nullptr;
    std::vector<vx::Tensor<float>> control_outputs;
    bool                           guided_hint_cached = false;
};
