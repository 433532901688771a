#include "registry/ref_image_hooks.h"

#include <cstring>

#include "registry/model_registry.h"

const RefImageHooks& ref_image_hooks(const ModelDefinition* record) {
    static const RefImageHooks none;
    return record != nullptr ? record->ref_images : none;
}

bool reads_ref_image_arg(const ModelDefinition* record, const char* key) {
    for (const char* arg : ref_image_hooks(record).own_args) {
        if (std::strcmp(arg, key) == 0) {
            return true;
        }
    }
    return false;
}
