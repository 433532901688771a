// Wan family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/wan/wan.h"
#include "model/te/clip.h"
#include "registry/network_override.h"

bool build_wan(const vx::model_builders::Context& context, const TokenizerConfig&,
               vx::model_builders::CoreRunners& runners) {
    const std::optional<vx::NetworkOverride> entry = vx::network_override("wan");
    const std::string t5_description               = entry ? entry->t5_description : std::string();
    runners.conditioner = std::make_shared<T5CLIPEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                           *context.tensors, true, 0, true, context.manager, nullptr,
                                                           t5_description);
    ggml_backend_t diffusion_backend = context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    auto main = std::make_shared<WAN::WanRunner>(diffusion_backend, *context.tensors, "model.diffusion_model",
                                                 context.version, context.manager);
    runners.diffusion_model = main;

    const char* high_noise_path = context.config->high_noise_diffusion_model_path;
    if (high_noise_path != nullptr && high_noise_path[0] != '\0') {
        runners.high_noise_diffusion_model =
            std::make_shared<WAN::WanRunner>(diffusion_backend, *context.tensors, "model.high_noise_diffusion_model",
                                             context.version, context.manager);
    }

    const std::string desc = main->get_desc();
    if (desc == "Wan2.1-I2V-14B" || desc == "Wan2.1-FLF2V-14B" || desc == "Wan2.1-I2V-1.3B") {
        if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_CLIP_VISION)) {
            return false;
        }
        runners.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            context.backends->runtime_backend(VX_BACKEND_MODULE_CLIP_VISION), *context.tensors, context.manager,
            clip_vision_layers(*context.tensors));
    }
    if (context.version == VERSION_WAN2_2_S2V &&
        context.tensors->find("wav2vec2.encoder.layer_norm.bias") != context.tensors->end()) {
        if (!ensure_backend_pair(*context.backends, VX_BACKEND_MODULE_AUDIO_ENCODER)) {
            return false;
        }
        runners.audio_encoder = std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(
            context.backends->runtime_backend(VX_BACKEND_MODULE_AUDIO_ENCODER), *context.tensors, "wav2vec2.",
            context.manager);
    }
    return true;
}

const std::vector<ModelDefinition>& wan_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_WAN2, build_wan),
        model_version_definition(VERSION_WAN2_2_I2V, build_wan),
        model_version_definition(VERSION_WAN2_2_TI2V, build_wan),
        model_version_definition(VERSION_WAN2_2_S2V, build_wan),
    };
    return definitions;
}
