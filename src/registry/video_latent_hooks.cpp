#include "registry/video_latent_hooks.h"

#include "registry/model_registry.h"

const vx::VideoLatentHooks& video_latent_hooks(const ModelDefinition* record) {
    static const vx::VideoLatentHooks none;
    return record != nullptr ? record->video_latents : none;
}
