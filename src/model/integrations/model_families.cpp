/*
 * Gives the family sources two ways to decline: builders log an error and return false, hooks
 * throw std::runtime_error naming hook and family.
 */
#include "model/integrations/model_families.h"

#include <stdexcept>

#include "core/log.h"

bool family_runners_not_built(const char* builder, const char* family) {
    LOG_ERROR("%s: the runners of the %s model family are not built yet", builder, family);
    return false;
}

void family_hook_not_built(const char* hook, const char* family) {
    throw std::runtime_error(std::string(hook) + ": the " + family + " model family is not built yet");
}
