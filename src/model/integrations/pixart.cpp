// PixArt family registration: its model version records and its builder.
#include "model/integrations/model_families.h"

bool build_pixart(const vx::model_builders::Context&, const TokenizerConfig&, vx::model_builders::CoreRunners&) {
    return family_runners_not_built("build_pixart", "PixArt");
}

void configure_pixart_vae(const vx::model_builders::Context&, const vx::model_builders::VAEOptions&, VAE&) {
    family_hook_not_built("configure_pixart_vae", "PixArt");
}

const std::vector<ModelDefinition>& pixart_definitions() {
    // Slots are positional, so the two leading nulls matter: they leave prediction detection and
    // flow shift unset, and only the VAE hook is given. Moving the function to another slot would
    // not compile, as the signatures differ.
    static const ModelHooks pixart_hooks{nullptr, nullptr, configure_pixart_vae};
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_PIXART, build_pixart, pixart_hooks),
    };
    return definitions;
}
