// The generation context's LoRA state: the LoRA models attached at run time
// (also the pool later requests reuse), whether LoRAs are merged into the
// weights instead, the LoRAs in force and those the last application left out.
#pragma once

#include <memory>
#include <vector>

#include "core/execution/backend_assignment.h"
#include "model_io/model_manager.h"

class LoraModel;

struct EngineLoraState {
    // One LoRA loaded at run time for one back-end module.
    struct RuntimeLora : ModelManager::LoraSpec {
        VXBackendModule module = VX_BACKEND_MODULE_DIFFUSION;
        std::shared_ptr<LoraModel> model;
    };

    std::vector<RuntimeLora> runtime_loras;
    bool apply_lora_immediately = false;
    std::vector<ModelManager::LoraSpec> lora_specs;
    // The requested LoRAs the last apply_loras left out (a file that could
    // not be read or loaded): not applied, whatever the request asked.
    std::vector<ModelManager::LoraSpec> lora_failures;
};
