// LTXAV family registration: its model version record and its builder.
#include "families/model_families.h"

#include <memory>

#include "conditioning/ltxav/ltxav_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/ltxav/ltxav.h"

// The Gemma conditioner with its text projection on the text-encoder
// back-end, the audio-video transformer on the diffusion back-end. The video
// and audio autoencoders come from the record's autoencoder kind and the
// audio file (model builders).
bool build_ltxav(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                 vx::model_builders::CoreRunners& runners) {
    runners.conditioner = std::make_shared<LTXAVEmbedder>(context.backends->runtime_backend(VX_BACKEND_MODULE_TE),
                                                          *context.tensors, "text_encoders.llm",
                                                          "text_embedding_projection", context.manager, tokenizers);
    runners.diffusion_model =
        std::make_shared<LTXV::LTXAVRunner>(context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION),
                                            *context.tensors, "model.diffusion_model", context.manager);
    return true;
}

const std::vector<ModelDefinition>& ltxav_definitions() {
    static const std::vector<ModelDefinition> definitions = {
        model_version_definition(VERSION_LTXAV, build_ltxav),
    };
    return definitions;
}
