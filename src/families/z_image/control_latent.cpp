// The control latent of Z-Image's in-network control branch.
#include "families/z_image/control_latent.h"

#include "core/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/vae/vae.h"

namespace ZImage {

namespace {

// Counted on axis 2. A latent with more channels is refused, one with fewer is padded up to this
// width.
constexpr int64_t kControlChannels = 33;

} // namespace

vx::Tensor<float> encode_control_latent(VAE* vae, const vx::Tensor<float>& control_image, int n_threads,
                                        const vx::TilingConfig& tiling, bool circular_x, bool circular_y) {
    if (vae == nullptr) {
        LOG_ERROR("failed to encode control image");
        return {};
    }
    vx::Tensor<float> output = vae->encode(n_threads, control_image, tiling, circular_x, circular_y);
    if (output.empty()) {
        LOG_ERROR("failed to encode control image");
        return {};
    }
    if (vae->get_desc() != "taesd") {
        // Mean and log-variance: the mean is the first half of the channels.
        if (output.dim() != 4 || output.shape()[2] % 2 != 0) {
            LOG_ERROR("failed to encode control image");
            return {};
        }
        // Axis 2 holds the channels, so 32 of them become channels 0 to 15. The odd-count check
        // above keeps the two halves equal.
        output = vx::ops::slice(output, 2, 0, output.shape()[2] / 2);
    }
    // Conversion comes before the padding, so that the added channels stay zero instead of going
    // through the conversion too.
    vx::Tensor<float> latent = vae->vae_to_diffusion_latents(output);
    if (latent.empty() || latent.dim() != 4 || latent.shape()[2] > kControlChannels) {
        LOG_ERROR("failed to encode control image");
        return {};
    }
    // A 16-channel latent gets 17 zero channels behind its own; one that already has 33 is
    // returned as it is.
    if (latent.shape()[2] < kControlChannels) {
        vx::TensorShape pad_shape = latent.shape();
        pad_shape[2]              = kControlChannels - latent.shape()[2];
        latent                    = vx::ops::concat(latent, vx::Tensor<float>(pad_shape), 2);
    }
    return latent;
}

} // namespace ZImage
