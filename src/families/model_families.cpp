/*
 * Holds what the model families share: a starter record, the KL autoencoder builder, small record
 * hooks and the list of family functions. A record started here carries build_kl_autoencoder as
 * its default builder. When that builder runs, it looks up the record of the loaded version again
 * and lets its configure_vae hook adjust the new autoencoder.
 */
#include "families/model_families.h"

#include <stdexcept>

#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "model/vae/auto_encoder_kl.h"

ModelDefinition model_record(VXVersion version, const char* name, BuildCoreRunnersFn build) {
    ModelDefinition definition;
    definition.version                 = version;
    definition.name                    = name;
    definition.build                   = build;
    definition.build_autoencoder       = build_kl_autoencoder;
    definition.build_audio_autoencoder = build_ltx_audio_autoencoder;
    return definition;
}

std::shared_ptr<VAE> build_kl_autoencoder(const vx::model_builders::Context& context,
                                          const vx::model_builders::VAEOptions& options, VXVersion vae_version) {
    auto vae = std::make_shared<AutoEncoderKL>(context.backends->runtime_backend(VX_BACKEND_MODULE_VAE),
                                               *context.tensors, "first_stage_model", false, false, vae_version,
                                               context.manager);
    // The hook comes from the record of context.version, the model's own version, although the
    // autoencoder was built for vae_version. It runs after construction, so what it sets replaces
    // the constructor's values. A version without a record or without a hook keeps the autoencoder
    // as built.
    const ModelDefinition* record = find_model_definition(context.version);
    if (record != nullptr && record->configure_vae != nullptr) {
        record->configure_vae(context, options, *vae);
    }
    return vae;
}

const TensorStorage* diffusion_input_weight(const DetectionInput& input) {
    return input.last_named({"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.conv_in.weight",
                             "model.diffusion_model.img_in.weight", "unet.conv_in.weight"});
}

// Null means that nothing is missing; otherwise the text names the absent input.
const char* missing_text_features(const VXCondition& condition) {
    return condition.c_context.empty() ? "text features" : nullptr;
}

// Stores the functions without calling them, so no family's records are built here. A new family
// needs its function in this list as well as its declaration in the header.
const std::vector<ModelFamilyFn>& registered_model_families() {
    static const std::vector<ModelFamilyFn> families = {
        fibo2_definitions,        sd3_definitions,         pid_definitions,          ideogram4_definitions,
        krea2_definitions,        flux_definitions,        flux3_definitions,        flux2_definitions,
        ltxav_definitions,        minimax_h3_definitions,  hunyuan_video_definitions, wan_definitions,
        lingbot_video_definitions, qwen_image_definitions, pixart_definitions,       mage_flow_definitions,
        longcat_definitions,      hidream_o1_definitions,  minit2i_definitions,      sensenova_u1_definitions,
        anima_definitions,        ming_image_definitions,  z_image_definitions,      z_image_l2p_definitions,
        llada_image_definitions,  boogu_image_definitions, ernie_image_definitions,  lens_definitions,
        iris_definitions,         sd_definitions,          moss_image_definitions,
    };
    return families;
}
