// The Mage autoencoder runner.

#include "model/vae/mage_flow/mage_flow_vae.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "core/tensor/tensor_arith.h"
#include "core/tensor/tensor_ops.h"
#include "core/util.h"
#include "model/vae/mage_flow/mage_flow_vae_denoiser.h"
#include "model/vae/mage_flow/mage_flow_vae_encoder.h"
#include "registry/network_override.h"

namespace MageFlowVAE {

std::vector<float> patch_basis() {
    constexpr int kSide = kPatchSize;
    constexpr int kFreq = 8; // cosine frequencies per axis
    float k[kFreq];
    for (int m = 0; m < kFreq; m++) {
        // Eight evenly spaced frequencies from 0 to 8: k[1] is about 1.14 and k[7] is 8.
        k[m] = static_cast<float>(8 * m) / 7.0f;
    }
    const float pi = static_cast<float>(M_PI);
    std::vector<float> basis(static_cast<size_t>(kPatchPixels * kBasisFeatures));
    for (int r = 0; r < kSide; r++) {
        for (int c = 0; c < kSide; c++) {
            // Dividing by 15, the last index of a 16-pixel side, puts the first pixel at 0 and the
            // last at exactly 1.
            const float fr = static_cast<float>(r) / 15.0f;
            const float fc = static_cast<float>(c) / 15.0f;
            for (int u = 0; u < kFreq; u++) {
                for (int v = 0; v < kFreq; v++) {
                    // High frequency pairs are damped: the weight is 1 when either frequency is 0
                    // and 1/65 when both are 8.
                    const float w   = 1.0f / (1.0f + k[u] * k[v]);
                    // v goes with the row and u with the column; exchanging them would transpose
                    // the basis against the index below.
                    const float cos = std::cos((k[v] * fr) * pi) * std::cos((k[u] * fc) * pi);
                    // Features vary fastest, then columns, then rows: r = 2, c = 3, u = 1, v = 4
                    // is pixel 35, feature 12, at index 35·64 + 12 = 2252.
                    basis[static_cast<size_t>((kSide * r + c) * kBasisFeatures + kFreq * u + v)] = cos * w;
                }
            }
        }
    }
    return basis;
}

MageFlowVAEModel::MageFlowVAEModel(const MageFlowVAEConfig& config) {
    // These keys are what encode and decode look up; at() throws when a key is missing, where
    // operator[] would insert a null block.
    blocks["student.dconv_encoder"] = std::make_shared<DConvEncoder>(config);
    blocks["pipeline"]              = std::make_shared<DConvDenoiser>(config);
}

ggml_tensor* MageFlowVAEModel::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto encoder = std::static_pointer_cast<DConvEncoder>(blocks.at("student.dconv_encoder"));
    return encoder->forward(ctx, x); // [W/16, H/16, 2·latent, N]
}

ggml_tensor* MageFlowVAEModel::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis) {
    auto denoiser = std::static_pointer_cast<DConvDenoiser>(blocks.at("pipeline"));
    return denoiser->forward(ctx, z, basis); // [16w, 16h, 3, N]
}

namespace {

MageFlowVAEConfig runner_config() {
    return vx::network_override_config<MageFlowVAEConfig>("mage_vae").value_or(MageFlowVAEConfig{});
}

} // namespace

// Members are initialised in declaration order, so config is settled before model takes its widths
// from it. The base class comes first, which is why params_ctx can be used in the body.
MageFlowVAERunner::MageFlowVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : VAE(VERSION_MAGE_FLOW, backend, prefix, std::move(residency_manager)),
      config(runner_config()),
      model(config),
      patch_basis_({kBasisFeatures, kPatchPixels, 1}, patch_basis()) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

MageFlowVAERunner::~MageFlowVAERunner() = default;

void MageFlowVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// Counts moments rather than latent channels: 128 means and 128 log-variances. The argument is
// ignored.
int MageFlowVAERunner::get_encoder_output_channels(int) {
    return 256;
}

std::string MageFlowVAERunner::input_error(const vx::Tensor<float>& x, bool decode) const {
    const vx::TensorShape& s = x.shape();
    // The rank is tested first so that reading s[0] to s[2] below stays in bounds.
    if (s.size() < 3 || s.size() > 5) {
        return vx_format("expects a [W, H, C, N] tensor, got %s", vx::tensor_shape_to_string(s).c_str());
    }
    if (decode) {
        if (s[2] != config.latent_channels || s[0] < 1 || s[1] < 1) {
            return vx_format("the decoder takes latents [w, h, %lld, N], got %s", (long long)config.latent_channels,
                             vx::tensor_shape_to_string(s).c_str());
        }
        return "";
    }
    // Only a lower bound is set on the sides: 15 pixels are refused, 16 accepted.
    if (s[2] != 3 || s[0] < kPatchSize || s[1] < kPatchSize) {
        return vx_format("the encoder takes images [W, H, 3, N] of at least %dx%d pixels, got %s", kPatchSize,
                         kPatchSize, vx::tensor_shape_to_string(s).c_str());
    }
    return "";
}

vx::Tensor<float> MageFlowVAERunner::_compute(int n_threads, const vx::Tensor<float>& x, bool decode) {
    const std::string error = input_error(x, decode);
    if (!error.empty()) {
        LOG_ERROR("mage_vae: %s", error.c_str());
        return {};
    }
    // The lambda borrows x and decode by reference, so it must not be kept beyond this call.
    auto result = compute([&] { return build_graph(x, decode); }, n_threads, false, false);
    // Trailing extents of 1 are put back up to the rank of x, so the caller gets as many
    // dimensions as it passed in.
    return GGMLRunner::restore_trailing_singleton_dims(std::move(result), static_cast<int>(x.dim()));
}

ggml_cgraph* MageFlowVAERunner::build_graph(const vx::Tensor<float>& x, bool decode) {
    // A ggml graph has a fixed node capacity, so it must be reserved for the larger of the two
    // networks before any node is added.
    ggml_cgraph* gf       = new_graph_custom(kMageGraphNodes);
    ggml_tensor* input    = make_optional_input(x); // rank 5 folds its last two extents
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = nullptr;
    if (decode) {
        ggml_tensor* basis = make_optional_input(patch_basis_); // [64, 256, 1]
        out                = model.decode(&ctx, input, basis);  // [16w, 16h, 3, N]
    } else {
        out = model.encode(&ctx, input); // [W/16, H/16, 2·latent, N]
    }
    // Expanding from out pulls in every node it depends on; an operation that does not lead to out
    // would not be computed.
    ggml_build_forward_expand(gf, out);
    return gf;
}

vx::Tensor<float> MageFlowVAERunner::vae_output_to_latents(const vx::Tensor<float>& moments,
                                                       const std::shared_ptr<RNG>& generator) {
    // Axis 2 holds the channels: the first half are the means, the second the log-variances.
    std::vector<vx::Tensor<float>> halves = vx::ops::chunk<float>(moments, 2, 2);
    const vx::Tensor<float>& mean         = halves[0];
    // The bounds keep the exponential finite and above zero: the standard deviation stays between
    // exp(-10), about 0.000045, and exp(5), about 148.
    vx::Tensor<float> logvar              = vx::ops::clamp<float>(halves[1], -20.0f, 10.0f);
    // Halving the log-variance before the exponential gives the standard deviation directly: a
    // log-variance of 0 gives 1, and one of 1.386 gives about 2.
    logvar *= 0.5f;
    const vx::Tensor<float> std_dev = vx::ops::exp<float>(logvar);
    const vx::Tensor<float> noise   = vx::Tensor<float>::randn_like(mean, generator);
    return mean + std_dev * noise;
}

// This and vae_to_diffusion_latents must remain inverses of each other; a scale or shift added to
// one needs its opposite in the other.
vx::Tensor<float> MageFlowVAERunner::diffusion_to_vae_latents(const vx::Tensor<float>& latents) {
    return latents;
}

vx::Tensor<float> MageFlowVAERunner::vae_to_diffusion_latents(const vx::Tensor<float>& latents) {
    return latents;
}

} // namespace MageFlowVAE
