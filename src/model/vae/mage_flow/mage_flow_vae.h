// The Mage autoencoder runner: a convolutional encoder gives 256 moments per
// 16 x 16 patch (128 means, 128 log-variances); a pixel-space diffusion
// network, evaluated once, decodes a 128-channel latent back to pixels with
// the help of a fixed cosine basis of each pixel's place in its patch.
// Latents need no scaling between the autoencoder and the diffusion model.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/vae/mage_flow/mage_flow_vae_config.h"
#include "model/vae/vae.h"

namespace MageFlowVAE {

// Graph nodes a decode may need: both trunks, the latent feature network and
// the per-pixel head lie in one graph.
constexpr size_t kMageGraphNodes = 327680;

// The patch basis: 16 x 16 pixels x 64 features, value (16r + c)·64 + f for
// row r, column c and feature f = 8u + v, equal to
// cos(π·k_v·r/15) · cos(π·k_u·c/15) / (1 + k_u·k_v) with k_m = 8m/7, in
// single precision.
std::vector<float> patch_basis();

// The encoder as "student.dconv_encoder" and the diffusion decoder as "pipeline".
class MageFlowVAEModel : public GGMLBlock {
public:
    explicit MageFlowVAEModel(const MageFlowVAEConfig& config = {});

    // image [W, H, 3, N] in [-1, 1] -> moments [W/16, H/16, 2·latent, N].
    ggml_tensor* encode(GGMLRunnerContext* ctx, ggml_tensor* x);
    // latent [w, h, latent, N] and basis [64, 256, 1] -> image [16w, 16h, 3, N].
    ggml_tensor* decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis);
};

class MageFlowVAERunner : public VAE {
public:
    MageFlowVAEConfig config;
    MageFlowVAEModel  model;

    // The widths are the released model's unless the test-only network
    // override holds a MageFlowVAEConfig under "mage_vae".
    MageFlowVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                  std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~MageFlowVAERunner() override;

    std::string get_desc() override { return "mage_vae"; }

    // Inputs the networks cannot take (image channels other than 3, sides
    // below 16 pixels, a latent of another channel count) give an error line
    // and an empty result.
    vx::Tensor<float> _compute(int n_threads, const vx::Tensor<float>& x, bool decode) override;
    int get_encoder_output_channels(int channels) override;
    // mean + exp(0.5 · clamp(logvar, -20, 10)) · noise, the noise drawn from `generator`.
    vx::Tensor<float> vae_output_to_latents(const vx::Tensor<float>& moments,
                                            const std::shared_ptr<RNG>& generator) override;
    vx::Tensor<float> diffusion_to_vae_latents(const vx::Tensor<float>& latents) override;
    vx::Tensor<float> vae_to_diffusion_latents(const vx::Tensor<float>& latents) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, bool decode);

    const vx::Tensor<float>& basis() const { return patch_basis_; }

    // Why x cannot go through the encoder (decode false) or the decoder;
    // empty when it can.
    std::string input_error(const vx::Tensor<float>& x, bool decode) const;

private:
    vx::Tensor<float> patch_basis_; // [64, 256, 1]
};

} // namespace MageFlowVAE
