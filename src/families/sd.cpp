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
    static const std::vector<ModelDefinition> definitions = [] {
        ModelDefinition sd1 = model_record(VERSION_SD1, "SD 1.x", build_sd);
        sd1.traits.unet_base            = UNetBase::SD1;
        sd1.traits.takes_motion_module  = true;
        sd1.traits.latent_preview       = LatentPreview::SD;
        sd1.default_prediction          = EPS_PRED;
        sd1.default_sample_method       = EULER_A_SAMPLE_METHOD;
        sd1.default_scheduler           = DISCRETE_SCHEDULER;
        sd1.diffusion_model_down_factor = 8;
        sd1.latent_channels             = 4;
        sd1.image_channels              = 3;
        sd1.autoencoder_scale_factor    = 0.18215f;

        ModelDefinition sd1_inpaint = model_variant(sd1, VERSION_SD1_INPAINT, "SD 1.x Inpaint");
        sd1_inpaint.traits.is_inpaint = true;

        ModelDefinition sd1_pix2pix = model_variant(sd1, VERSION_SD1_PIX2PIX, "Instruct-Pix2Pix");
        sd1_pix2pix.traits.is_unet_edit = true;

        ModelDefinition sd1_tiny_unet = model_variant(sd1, VERSION_SD1_TINY_UNET, "SD 1.x Tiny UNet");
        sd1_tiny_unet.traits.takes_motion_module = false;

        ModelDefinition sd2 = model_variant(sd1, VERSION_SD2, "SD 2.x");
        sd2.traits.unet_base           = UNetBase::SD2;
        sd2.traits.takes_motion_module = false;
        sd2.detect_sd2_v_prediction    = true;

        ModelDefinition sd2_inpaint = model_variant(sd2, VERSION_SD2_INPAINT, "SD 2.x Inpaint");
        sd2_inpaint.traits.is_inpaint = true;

        ModelDefinition sd2_tiny_unet = model_variant(sd2, VERSION_SD2_TINY_UNET, "SD 2.x Tiny UNet");

        ModelDefinition sdxs_512_ds = model_variant(sd1_tiny_unet, VERSION_SDXS_512_DS, "SDXS (512-DS)");

        ModelDefinition sdxs_09 = model_variant(sd2, VERSION_SDXS_09, "SDXS (09)");

        ModelDefinition sdxl = model_variant(sd1, VERSION_SDXL, "SDXL");
        sdxl.traits.unet_base           = UNetBase::SDXL;
        sdxl.traits.takes_motion_module = false;
        sdxl.traits.latent_preview      = LatentPreview::SDXL;
        sdxl.detect_prediction          = detect_sdxl_prediction;
        sdxl.autoencoder_scale_factor   = 0.13025f;
        sdxl.configure_vae              = configure_sdxl_vae;

        ModelDefinition sdxl_inpaint = model_variant(sdxl, VERSION_SDXL_INPAINT, "SDXL Inpaint");
        sdxl_inpaint.traits.is_inpaint = true;

        ModelDefinition sdxl_pix2pix = model_variant(sdxl, VERSION_SDXL_PIX2PIX, "SDXL Instruct-Pix2Pix");
        sdxl_pix2pix.traits.is_unet_edit = true;

        ModelDefinition sdxl_vega = model_variant(sdxl, VERSION_SDXL_VEGA, "SDXL (Vega)");

        ModelDefinition sdxl_ssd1b = model_variant(sdxl, VERSION_SDXL_SSD1B, "SDXL (SSD1B)");

        ModelDefinition svd = model_variant(sd1, VERSION_SVD, "SVD");
        svd.traits.is_video            = true;
        svd.traits.unet_base           = UNetBase::SVD;
        svd.traits.takes_motion_module = false;
        svd.traits.latent_preview      = LatentPreview::None;
        svd.autoencoder_scale_factor   = 1.0f;

        ModelDefinition esrgan = model_record(VERSION_ESRGAN, "ESRGAN", build_sd);
        esrgan.default_prediction          = EPS_PRED;
        esrgan.default_sample_method       = EULER_A_SAMPLE_METHOD;
        esrgan.default_scheduler           = DISCRETE_SCHEDULER;
        esrgan.diffusion_model_down_factor = 8;
        esrgan.latent_channels             = 4;
        esrgan.image_channels              = 3;

        return std::vector<ModelDefinition>{sd1, sd1_inpaint, sd1_pix2pix, sd1_tiny_unet, sd2, sd2_inpaint,
                                            sd2_tiny_unet, sdxs_512_ds, sdxs_09, sdxl, sdxl_inpaint, sdxl_pix2pix,
                                            sdxl_vega, sdxl_ssd1b, svd, esrgan};
    }();
    return definitions;
}
