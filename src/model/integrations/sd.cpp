// SD family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_sd(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_sd", "SD");
}

// Decides by the presence of marker tensors, never by their contents. The EDM marker is tested
// first, so a checkpoint holding both keys gives EDM_V_PRED. With neither key, as in an empty map,
// the result is EPS_PRED.
prediction_t detect_sdxl_prediction(const OrderedMap<std::string, TensorStorage>& tensors) {
    if (tensors.find("edm_vpred.sigma_max") != tensors.end()) {
        return EDM_V_PRED;
    }
    if (tensors.find("v_pred") != tensors.end()) {
        return V_PRED;
    }
    return EPS_PRED;
}

void configure_sdxl_vae(const vx::model_builders::Context&, const vx::model_builders::VAEOptions&, VAE&) {
    family_hook_not_built("configure_sdxl_vae", "SD");
}

const std::vector<ModelDefinition>& sd_definitions() {
    // Fills the prediction and VAE slots and leaves the flow shift null. Only the five
    // VERSION_SDXL entries below receive these hooks; the SD1, SD2, SDXS, SVD and ESRGAN entries
    // are registered without them, so a new SDXL variant has to pass sdxl_hooks explicitly to get
    // the detection.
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
