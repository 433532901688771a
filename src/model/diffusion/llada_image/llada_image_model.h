// The LLaDA-Image transformer: one stream of Z-Image joint blocks over the
// caption tokens and the latent's patch tokens (text to image), or over the
// caption twice, the reference image, the latent and the SigVQ semantic
// tokens of the reference (editing, where the reference side is modulated as
// clean). Token counts are padded to multiples of 32 with learned filler
// tokens; the prediction is the network's output negated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/llada_image/llada_image_config.h"
#include "model/diffusion/z_image/z_image_blocks.h"

namespace LLaDAImage {

// n rounded up to a multiple of the token alignment (32).
int64_t align_tokens(int64_t n);

// Where the parts of the editing sequence lie: caption copy 1, caption copy
// 2, reference image, latent image, SigVQ tokens, each padded to a multiple
// of 32 tokens (no SigVQ part when there are no such tokens).
struct EditLayout {
    int64_t cap_len = 0, cap_pad = 0;
    int64_t n_img = 0, img_pad = 0;
    int64_t n_sig = 0, sig_pad = 0;

    EditLayout(int64_t cap_len, int64_t n_img, int64_t n_sig);

    int64_t positions() const { return 2 * cap_pad + 2 * img_pad + sig_pad; }
    // The first position id of each part: the reference and the latent image
    // share theirs over their grid.
    int64_t reference_index() const { return cap_len + 1; }
    int64_t latent_index() const { return 2 * cap_len + 3; }
    int64_t sigvq_first_id() const { return 2 * cap_pad + 2 * img_pad + 1; }
    // The latent's unpadded tokens in the sequence: [output_begin, output_end).
    int64_t output_begin() const { return 2 * cap_pad + img_pad; }
    int64_t output_end() const { return output_begin() + n_img; }
};

class LLaDAImageModel : public GGMLBlock {
public:
    LLaDAImageConfig config;

    explicit LLaDAImageModel(LLaDAImageConfig config);

    // "cap_pad_token", "x_pad_token" and "sigvq_pad_token" [hidden], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // Text to image. x [W, H, in_channels, N], timesteps [N], context
    // [cap_feat_dim, Lc, N], pe [2, 2, axes_dim_sum/2, cap_pad + img_pad]
    // -> [W, H, out_channels, N], negated.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);

    // xp [in_channels·p², n_img, N] -> [p²·out_channels, n_img, N].
    ggml_tensor* forward_core(GGMLRunnerContext* ctx, ggml_tensor* xp, ggml_tensor* timesteps, ggml_tensor* context,
                              ggml_tensor* pe);

    // Editing (batch 1). xp and rp [in_channels·p², n_img, 1] the latent's and
    // the reference's patch tokens, sigvq [semantic_feat_dim, n_sig, 1] or
    // null, pe over EditLayout::positions() tokens -> [p²·out_channels, n_img, 1].
    ggml_tensor* forward_editing(GGMLRunnerContext* ctx, ggml_tensor* xp, ggml_tensor* timesteps,
                                 ggml_tensor* context, ggml_tensor* sigvq, ggml_tensor* rp, ggml_tensor* pe);

    // A latent [W, H, C, N] padded to whole patches and cut into them:
    // [C·p², h·w, N].
    ggml_tensor* to_patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* latent);
    // Patch tokens of a W x H latent back to it, cropped and negated.
    ggml_tensor* from_patch_tokens(GGMLRunnerContext* ctx, ggml_tensor* tokens, int64_t W, int64_t H);

private:
    std::shared_ptr<ZImage::JointTransformerBlock> block(const std::string& name);
};

} // namespace LLaDAImage
