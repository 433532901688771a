#include "registry/ref_image_hooks.h"

#include <cstring>

#include "registry/model_registry.h"

const RefImageHooks& version_ref_image_hooks(VXVersion version) {
    static const RefImageHooks none;
    const ModelDefinition* record = find_model_definition(version);
    return record != nullptr ? record->ref_images : none;
}

bool reads_ref_image_arg(VXVersion version, const char* key) {
    for (const char* arg : version_ref_image_hooks(version).own_args) {
        if (std::strcmp(arg, key) == 0) {
            return true;
        }
    }
    return false;
}
