/*
 * Maps a model version to the index of its family record through the registry.
 */
#include "model/diffusion/model_params.h"

#include "registry/model_registry.h"

static_assert(std::variant_size_v<DiffusionExtra> == 17, "no record and sixteen family records");
static_assert(diffusion_extra_index_of<std::monostate> == 0);
static_assert(diffusion_extra_index_of<UNetExtra> == 1);
static_assert(diffusion_extra_index_of<ZImageExtra> == 16);

int32_t diffusion_extra_index(VXVersion version) {
    const ModelDefinition* definition = find_model_definition(version);
    // A version missing from the registry gives -1, so test before indexing.
    return definition != nullptr ? definition->step_fill.extra_index : -1;
}
