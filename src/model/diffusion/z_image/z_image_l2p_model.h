// The Z-Image L2P network: the Z-Image transformer (without its output
// layer) on 16 x 16 pixel patches of the noisy image, whose image tokens are
// laid out as a feature map at 1/16 of the image and handed, with the noisy
// image itself, to a small convolutional encoder-decoder that predicts every
// pixel. Shapes in the tensor library's order.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/z_image/z_image_config.h"

namespace ZImageL2P {

// The Z-Image sizes, detected with the pixel-space overrides.
struct ZImageL2PConfig : ZImage::ZImageConfig {
    // Z-Image's detection, then 3 input and output channels and the patch
    // side from the embedder's width (3·p² inputs; 16 without the tensor),
    // the key/value heads from a separately stored key projection. Logs the
    // patch, channel and head counts. Never fails.
    static ZImageL2PConfig detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
};

// Four encoder stages (3 x 3 convolution, SiLU, 2 x 2 max pooling) down to
// 1/16, a 1 x 1 bottleneck over the pooled image and the features, four
// decoder stages (nearest upscale, 3 x 3 convolution, the stage's skip,
// 3 x 3 convolution, SiLU) and a 1 x 1 output convolution.
class LocalDecoder : public GGMLBlock {
public:
    static constexpr int64_t kChannels[4] = {64, 128, 256, 512};

    LocalDecoder(int64_t image_channels, int64_t feature_width);

    // image [W, H, c, N] (W and H multiples of 16), features [W/16, H/16, D, N]
    // -> [W, H, c, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* features);
};

class ZImageL2PModel : public GGMLBlock {
public:
    ZImageL2PConfig config;

    explicit ZImageL2PModel(ZImageL2PConfig config);

    // "cap_pad_token" and "x_pad_token" [hidden], F32.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [W, H, 3, N] with sides that are multiples of the patch, timesteps [N],
    // context [cap_feat_dim, Lt, N], pe [2, 2, head_dim/2, Lp + Ip] for the
    // padded caption and image token counts -> the negated prediction
    // [W, H, 3, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

} // namespace ZImageL2P
