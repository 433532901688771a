// SD family registration: its model version records, its builder and its hooks.
#include "families/model_families.h"

#include <map>
#include <memory>
#include <string>

#include "conditioning/clip_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "model/diffusion/unet/unet.h"
#include "model/vae/vae.h"
#include "registry/model_builder_records.h"

namespace {

// The configured textual-inversion embeddings by name; a name given twice
// keeps its first file, a null text reads as empty.
std::map<std::string, std::string> embedding_files(const vx::ContextConfig& config) {
    std::map<std::string, std::string> files;
    for (uint32_t i = 0; config.embeddings != nullptr && i < config.embedding_count; i++) {
        const vx_embedding_t& e = config.embeddings[i];
        files.emplace(e.name != nullptr ? e.name : "", e.path != nullptr ? e.path : "");
    }
    return files;
}

// The CLIP text encoders of a version: ViT-L/14 for SD 1.x, ViT-H/14 for SD
// 2.x, both of SDXL, none for the versions without text conditioning.
ClipTextEncoders clip_text_encoders(VXVersion version) {
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SDXS_512_DS:
            return ClipTextEncoders::vit_l;
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            return ClipTextEncoders::vit_h;
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
            return ClipTextEncoders::vit_l_and_bigg;
        default:
            return ClipTextEncoders::none;
    }
}

} // namespace

bool build_sd(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
              vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
        context.backends->runtime_backend(VX_BACKEND_MODULE_TE), *context.tensors, embedding_files(*context.config),
        clip_text_encoders(context.version), context.manager, tokenizers);
    runners.diffusion_model =
        std::make_shared<UNetModelRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION),
                                          *context.tensors, "model.diffusion_model", context.version, context.manager);
    return true;
}

prediction_t detect_sdxl_prediction(const OrderedMap<std::string, TensorStorage>& tensors) {
    if (tensors.find("edm_vpred.sigma_max") != tensors.end()) {
        return EDM_V_PRED;
    }
    if (tensors.find("v_pred") != tensors.end()) {
        return V_PRED;
    }
    return EPS_PRED;
}

// The SDXL autoencoder's decoder carries activations above F16's range
// (over 40,000 at 128x128 pixels, past 65,504 from about 192x192): a
// convolution that rounds its input to F16 (the direct convolution, and the
// unfolded one the CPU kernel declines) turns them into infinities and the
// picture into NaN. Its convolutions therefore run on inputs scaled by 1/32
// (undone on the output) whichever file the autoencoder came from: the
// checkpoint's own, or a separate file such as the published sdxl-vae.
void configure_sdxl_vae(const vx::model_builders::Context& context, const vx::model_builders::VAEOptions& options,
                        VAE& vae) {
    const float scale     = kSdxlAutoencoderConvScale;
    const char* vae_path  = context.config->vae_path;
    const bool given_file = vae_path != nullptr && vae_path[0] != '\0';
    if (!given_file || context.config->force_sdxl_vae_conv_scale || options.vae_load_failed) {
        LOG_WARN("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D scale %.3f",
                 scale);
    } else {
        LOG_INFO("SDXL autoencoder: its activations exceed F16's range, using Conv2D scale %.3f", scale);
    }
    vae.set_conv2d_scale(scale);
}

const std::vector<ModelDefinition>& sd_definitions() {
    static const ModelHooks sdxl_hooks{detect_sdxl_prediction, nullptr, configure_sdxl_vae};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_SD1, build_sd),
        model_version_definition(VERSION_SD1_INPAINT, build_sd),
        model_version_definition(VERSION_SD1_PIX2PIX, build_sd),
        model_version_definition(VERSION_SD1_TINY_UNET, build_sd),
        model_version_definition(VERSION_SD2, build_sd),
        model_version_definition(VERSION_SD2_INPAINT, build_sd),
        model_version_definition(VERSION_SD2_TINY_UNET, build_sd),
        model_version_definition(VERSION_SDXS_512_DS, build_sd),
        model_version_definition(VERSION_SDXS_09, build_sd),
        model_version_definition(VERSION_SDXL, build_sd, sdxl_hooks),
        model_version_definition(VERSION_SDXL_INPAINT, build_sd, sdxl_hooks),
        model_version_definition(VERSION_SDXL_PIX2PIX, build_sd, sdxl_hooks),
        model_version_definition(VERSION_SDXL_VEGA, build_sd, sdxl_hooks),
        model_version_definition(VERSION_SDXL_SSD1B, build_sd, sdxl_hooks),
        model_version_definition(VERSION_SVD, build_sd),
        model_version_definition(VERSION_ESRGAN, build_sd),
    };
    return definitions;
}
