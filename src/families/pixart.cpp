// PixArt family registration: its model version record, its builder and its
// autoencoder hook.
#include "families/model_families.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "families/pixart/denoiser.h"
#include "families/pixart/tensor_names.h"
#include "model/diffusion/pixart/pixart.h"
#include "model/vae/auto_encoder_kl.h"
#include "registry/model_builder_records.h"
#include "registry/network_override.h"

bool build_pixart(const vx::model_builders::Context& context, const TokenizerConfig&,
                  vx::model_builders::CoreRunners& runners) {
    // Stays null without a configuration; the conditioner and the diffusion runner receive the
    // same pointer.
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    // An override entry for "pixart" supplies the T5 description; without one, the conditioner
    // gets an empty string.
    const std::optional<vx::NetworkOverride> entry = vx::network_override("pixart");
    runners.conditioner = std::make_shared<T5CLIPEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                           *context.tensors, true, 0, false, context.manager,
                                                           model_args, entry ? entry->t5_description : std::string());
    runners.diffusion_model = std::make_shared<PixArt::PixArtRunner>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors, "model.diffusion_model",
        context.manager, model_args);
    return true;
}

// Settles the autoencoder's scales in two stages: first from the tensors in the model files, then
// from the user's model arguments, which therefore have the last word on the latent scale.
void configure_pixart_vae(const vx::model_builders::Context& context, const vx::model_builders::VAEOptions&,
                          VAE& vae) {
    auto* kl = dynamic_cast<AutoEncoderKL*>(&vae);
    if (kl == nullptr) {
        return; // only the KL autoencoder carries the latent scale
    }
    // The size-conditioning tensor decides which scale changes. With it, the latent scale becomes
    // 0.18215 and the convolutions are left alone; without it, scale_factor keeps the value it had
    // on entry and only the convolution scale is set.
    if (context.tensors->find("model.diffusion_model.csize_embedder.mlp.0.weight") != context.tensors->end()) {
        kl->scale_factor = 0.18215f;
    } else {
        // Without size micro-conditioning the model works in the SDXL
        // autoencoder's latent space, and that autoencoder overflows F16.
        kl->set_conv2d_scale(kSdxlAutoencoderConvScale);
    }
    const char* model_args = context.config != nullptr ? context.config->model_args : nullptr;
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        // Other keys are skipped silently, since the same argument string also goes to the text
        // encoder and the network. If this key occurs more than once in the parsed list, the last
        // valid value stands.
        if (key != "pixart_vae_scale_factor") {
            continue;
        }
        float factor = 0.0f;
        // The comparisons also reject NaN and infinity: NaN fails "> 0" and infinity exceeds the
        // largest float. So "0.13025" is taken, while "0" or "-1" only logs a warning and leaves
        // the factor as it was.
        if (parse_strict_float(value, factor) && factor > 0.0f && factor <= std::numeric_limits<float>::max()) {
            kl->scale_factor = factor;
        } else {
            LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    LOG_VERBOSE("pixart: VAE scale factor = %.5f", kl->scale_factor);
}

namespace {

// PixArt's timestep block, or its single adaptive norm with a patch embedder;
// LTX audio-video, which shares the norm, carries an audio input.
bool detect_pixart(const DetectionInput& in) {
    // Stays false unless one of the two layouts below is matched together with its companion
    // tensors.
    bool marker = false;
    if (in.entry_contains({"model.diffusion_model.t_block.1.weight"})) {
        marker = in.has("model.diffusion_model.x_embedder.proj.weight");
    } else if (in.entry_contains({"model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias"})) {
        marker = in.has("model.diffusion_model.pos_embed.proj.weight") &&
                 in.has("model.diffusion_model.adaln_single.linear.weight");
    }
    // Tested after both branches, so the audio tensor rules out either layout.
    return marker && !in.has("model.diffusion_model.audio_patchify_proj.weight");
}

} // namespace

constexpr VersionDetection kPixArtDetection{DetectionPass::Entry, 240, detect_pixart};

const std::vector<ModelDefinition>& pixart_definitions() {
    // Built once, at the first call, and shared by all later callers.
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition pixart = model_record(VERSION_PIXART, "PixArt", build_pixart);
        pixart.traits.is_dit               = true;
        // The network predicts noise rather than a flow, which is why the record also supplies a
        // table of cumulative alphas below.
        pixart.default_prediction          = VX_PRED_EPS;
        pixart.default_sample_method       = VX_SAMPLE_METHOD_EULER;
        pixart.default_scheduler           = VX_SCHEDULER_DISCRETE;
        pixart.diffusion_model_down_factor = 2;
        pixart.latent_channels             = 4;
        pixart.image_channels              = 3;
        // The SDXL latent scale is the record's value; configure_pixart_vae replaces it with
        // 0.18215 for files with size conditioning.
        pixart.autoencoder_scale_factor    = kSdxlAutoencoderScale;
        // Reached through build_kl_autoencoder, the builder that model_record put in this record,
        // right after the autoencoder is constructed.
        pixart.configure_vae               = configure_pixart_vae;
        pixart.detection = kPixArtDetection;
        pixart.tensor_names.diffusion_model = PixArt::convert_dit_name;
        pixart.traits.dit_on_sd_kl_latents = true;
        // Noise-prediction sampling derives its noise levels from the cumulative alphas, so this
        // table must match the schedule the network was trained with.
        pixart.denoising.default_alphas_cumprod = PixArt::linear_beta_alphas_cumprod;

        return std::vector<ModelDefinition>{pixart};
    }();
    return definitions;
}
