// The Z-Image transformer: the latent's patch tokens and the caption's tokens
// are each refined on their own (a modulated noise refiner, an unmodulated
// context refiner), then pass together through the main joint blocks; the
// image tokens are projected back to a latent-shaped, negated prediction.
// Token counts are padded to multiples of 32 with learned filler tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/z_image/z_image_blocks.h"
#include "model/diffusion/z_image/z_image_config.h"
#include "model/diffusion/z_image/z_image_control.h"

namespace ZImage {

// Channels of the control latent the control branch reads.
constexpr int64_t CONTROL_IN_CHANNELS = 33;
// The most blocks of each kind a model file may declare (the released
// network has 30 main layers and 2 blocks per refiner).
constexpr int64_t kMaxZImageBlocks = 1024;

// Adds to `network` the embedders ("x_embedder", "t_embedder",
// "cap_embedder.0" and ".1") and the joint blocks ("noise_refiner.<i>",
// "context_refiner.<i>", "layers.<i>") of a transformer of `c` whose
// query/key norms use `qk_norm_eps`.
void add_embedders_and_blocks(GGMLBlock& network, const ZImageConfig& c, float qk_norm_eps);

class ZImageModel : public GGMLBlock {
public:
    ZImageConfig config;
    // The control branch's blocks by name; empty without the branch.
    std::map<std::string, std::shared_ptr<GGMLBlock>> control_blocks;
    bool    control_enabled            = false;
    int32_t control_num_layers         = 0;
    int32_t control_num_refiner_layers = 0;

    // The control branch is built when the catalogue holds
    // "control_all_x_embedder.2-1.weight": the embedder, then one block per
    // "control_noise_refiner.<i>" and "control_layers.<i>" index found,
    // binding to those names without prefix. A branch without control
    // layers, with another refiner count than the network's, or with more
    // than kMaxZImageBlocks blocks throws std::runtime_error.
    ZImageModel(ZImageConfig config, const TensorStorageMap& tensor_storage_map);

    // "cap_pad_token" and "x_pad_token" [hidden], F32, then the control blocks.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Why a control latent of `control_shape` cannot go with a latent of
    // `x_shape` (and reference latents when `has_refs`); empty when it can.
    std::string control_refusal(const int64_t* x_ne, const int64_t* control_ne, bool has_refs) const;

    // x [W, H, in_channels, N], timesteps [N], context [cap_feat_dim, Lt, N],
    // pe [2, 2, head_dim/2, Lp + Ip] for the padded caption and image token
    // counts, control_latent [W, H, 33, N] or null -> [W, H, out_channels, N].
    // A control latent the model cannot take is refused with an error line
    // naming the failed condition and null, before any node is added.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe, const std::vector<ggml_tensor*>& ref_latents = {},
                         ggml_tensor* control_latent = nullptr, float control_strength = 1.0f);

    // img_tokens [in_channels·p², Limg, N], control_tokens [33·p², Limg, N]
    // or null -> [p²·out_channels, Limg, N].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* img_tokens, ggml_tensor* timesteps,
                              ggml_tensor* context, ggml_tensor* pe, ggml_tensor* control_tokens = nullptr,
                              float control_strength = 1.0f);

    // The control refiner on control_tokens [33·p², Limg, N] beside the padded
    // image tokens img [D, Ip, N]: the control stream [D, Ip, N]; one hint per
    // refiner block, times the strength, is appended to ref_hints.
    ggml_tensor* forward_control_refiner(GGMLRunnerContext* ctx, ggml_tensor* control_tokens, ggml_tensor* img,
                                         ggml_tensor* pe_img, ggml_tensor* t_emb, float control_strength,
                                         std::vector<ggml_tensor*>& ref_hints);
    // The noise refiner again from img [D, Ip, N], each block's output plus
    // its refiner hint -> [D, Ip, N].
    ggml_tensor* forward_noise_refiner_hinted(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* pe_img,
                                              ggml_tensor* t_emb, const std::vector<ggml_tensor*>& ref_hints);
    // The control layers over the caption followed by the control stream
    // control [D, Ip, N], beside the caption followed by img_hinted: one hint
    // [D, Lp + Ip, N] per control layer, times the strength.
    std::vector<ggml_tensor*> forward_control_main(GGMLRunnerContext* ctx, ggml_tensor* control,
                                                   ggml_tensor* img_hinted, ggml_tensor* txt, ggml_tensor* pe,
                                                   ggml_tensor* t_emb, float control_strength);

private:
    // The control blocks "control_<kind><i>" for i < count over the control
    // stream c [D, L, N] beside `skip` [D, L, N]: the stream after the last;
    // each block's hint, times the strength, is appended to `hints`.
    ggml_tensor* forward_control_blocks(GGMLRunnerContext* ctx, const std::string& kind, int32_t count,
                                        ggml_tensor* c, ggml_tensor* pe, ggml_tensor* skip, ggml_tensor* t_emb,
                                        float control_strength, std::vector<ggml_tensor*>& hints);
    void find_control_branch(const TensorStorageMap& tensor_storage_map);
    std::shared_ptr<ZImageControlTransformerBlock> control_block(const std::string& name);
    std::shared_ptr<JointTransformerBlock> block(const std::string& name);
};

} // namespace ZImage
