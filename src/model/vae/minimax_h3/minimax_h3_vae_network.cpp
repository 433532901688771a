/*
 * Normalises frames with the image statistics and sends them through the encoder and a 1x1x1
 * convolution to 48 channels; latents go the other way through a 24-channel convolution and the
 * decoder. Two switches set from the configuration decide the layer type and how many channels
 * encoding returns. Submodules live in the block table under string names and are cast back at
 * each use, so name and type must agree between the constructor and these methods.
 */
#include "model/vae/minimax_h3/minimax_h3_vae_network.h"

#include "core/graph/ggml_extend.h"

namespace MiniMaxH3VAE {

std::string frame_size_error(int64_t W, int64_t H) {
    if (W >= kMinFrameSide && H >= kMinFrameSide) {
        return {};
    }
    return "frames of " + std::to_string(W) + "x" + std::to_string(H) +
           " pixels are too small to encode: both sides need at least " + std::to_string(kMinFrameSide) + " pixels";
}

MiniMaxH3VideoVAE::MiniMaxH3VideoVAE(const MiniMaxH3VAEConfig& config)
    : single_frame(config.patch_size_t == 1), image_2d(config.image_2d) {
    blocks["encoder"]    = std::make_shared<Encoder>(config.encoder_channels);
    blocks["quant_conv"] = std::make_shared<Conv3d>(48, 48, std::make_tuple(1, 1, 1));
    if (image_2d) {
        blocks["post_quant_conv"] = std::make_shared<Conv2d>(24, 24, std::make_pair(1, 1));
    } else {
        blocks["post_quant_conv"] = std::make_shared<Conv3d>(24, 24, std::make_tuple(1, 1, 1));
    }
    blocks["decoder"] = std::make_shared<Decoder>(config);
}

ggml_tensor* MiniMaxH3VideoVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* frames, ggml_tensor* image_mean,
                                       ggml_tensor* image_std) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  x = ggml_div(g, ggml_sub(g, frames, image_mean), image_std);
    ggml_tensor*  h = std::dynamic_pointer_cast<Encoder>(blocks["encoder"])->forward(ctx, x);
    h               = std::dynamic_pointer_cast<Conv3d>(blocks["quant_conv"])->forward(ctx, h); // [w, h, t, 48]
    // A single-frame network returns all 48 channels, because the runner still needs the
    // log-variance half to sample latents.
    if (!single_frame) {
        h = ggml_ext_slice(ctx, h, 3, 0, 24, true); // the mean half
    }
    return h;
}

ggml_tensor* MiniMaxH3VideoVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* rope,
                                       ggml_tensor* rope_shifted, const SolInputsPair* inputs,
                                       ggml_tensor* image_mean, ggml_tensor* image_std) {
    ggml_context* g = ctx->ggml_ctx;
    if (image_2d) {
        GGML_ASSERT(z->ne[2] == 1 && "latent->ne[2] == 1");
        const int64_t W = z->ne[0], H = z->ne[1];
        // Conv2d takes its channels on axis 2, so [W, H, 1, 24] is viewed as [W, H, 24, 1] and
        // turned back afterwards. A plain reshape is enough only because the frame axis is 1,
        // hence the assertion.
        z = ggml_reshape_4d(g, z, W, H, z->ne[3], 1);
        z = std::dynamic_pointer_cast<Conv2d>(blocks["post_quant_conv"])->forward(ctx, z);
        z = ggml_reshape_4d(g, z, W, H, 1, z->ne[2]);
    } else {
        z = std::dynamic_pointer_cast<Conv3d>(blocks["post_quant_conv"])->forward(ctx, z);
    }
    return std::dynamic_pointer_cast<Decoder>(blocks["decoder"])
        ->forward(ctx, z, rope, rope_shifted, inputs, image_mean, image_std);
}

} // namespace MiniMaxH3VAE
