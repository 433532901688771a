// SD3.x family registration: its model version records and its builder.
#include "families/model_families.h"

#include <memory>
#include <optional>
#include <string>

#include "conditioning/sd3/sd3_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/mmdit/mmdit.h"
#include "registry/network_override.h"

bool build_sd3(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
               vx::model_builders::CoreRunners& runners) {
    const std::optional<vx::NetworkOverride> entry = vx::network_override("sd3");
    runners.conditioner = std::make_shared<SD3CLIPEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                            *context.tensors, context.manager, tokenizers, 0,
                                                            entry ? entry->t5_description : std::string());
    runners.diffusion_model =
        std::make_shared<MMDiTRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION), *context.tensors,
                                      "model.diffusion_model", context.manager);
    return true;
}

const std::vector<ModelDefinition>& sd3_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_SD3, build_sd3),
    };
    return definitions;
}
