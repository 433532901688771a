// The generation context's LoRA state: the LoRA models attached at run time
// (also the pool later requests reuse), whether LoRAs are merged into the
// weights instead, the LoRAs in force and those the last application left out.
// The context applies a request's LoRAs to its runners through this group.
#pragma once

#include <memory>
#include <string>
#include <utility>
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

    // The path and high-noise flag of each LoRA in lora_failures.
    std::vector<std::pair<std::string, bool>> unapplied_loras() const;
    // Logs the use statistics of every run-time LoRA.
    void lora_stat() const;
    // "|high_noise|" + path for a high-noise LoRA, else the path.
    static std::string lora_log_id(const ModelManager::LoraSpec& spec);
    // Resolves a LoRA name of a request inside `folder`: the name itself or
    // with one of the extensions ".gguf", ".safetensors", ".pt", ".ckpt".
    // Absolute names, ".." parts and entries that lead out of the folder
    // (through symbolic links too) are refused with an error line. True with
    // the file's canonical path in `path`.
    static bool resolve_lora_path(const std::string& folder, const std::string& name, std::string& path);
};
