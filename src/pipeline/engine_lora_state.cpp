// The LoRA state of the generation context: what the last application left
// out, the use statistics of the run-time LoRAs and the LoRA names of a
// request inside the LoRA folder.
#include "pipeline/engine_lora_state.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "model/adapter/lora.h"

// These functions read the LoRA state and change none of it: they name a LoRA for the log, list
// the failures and print statistics. resolve_lora_path uses no state at all and turns a requested
// name into a path by trying a fixed list of extensions through resolve_in_folder.
std::string EngineLoraState::lora_log_id(const ModelManager::LoraSpec& spec) {
    return spec.is_high_noise ? "|high_noise|" + spec.path : spec.path;
}

std::vector<std::pair<std::string, bool>> EngineLoraState::unapplied_loras() const {
    std::vector<std::pair<std::string, bool>> unapplied;
    for (const ModelManager::LoraSpec& spec : lora_failures) {
        unapplied.emplace_back(spec.path, spec.is_high_noise);
    }
    return unapplied;
}

void EngineLoraState::lora_stat() const {
    if (runtime_loras.empty()) {
        return;
    }
    LOG_INFO("runtime_lora_models:");
    for (const RuntimeLora& entry : runtime_loras) {
        if (entry.model) {
            entry.model->stat(false);
        }
    }
}

bool EngineLoraState::resolve_lora_path(const std::string& folder, const std::string& name, std::string& path) {
    // The bare name goes first, so an exact file name wins. For "style" with both style.gguf and
    // style.safetensors present, the list order picks style.gguf.
    for (const char* extension : {"", ".gguf", ".safetensors", ".pt", ".ckpt"}) {
        switch (resolve_in_folder(folder, name + extension, &path)) {
        case FolderFile::regular:
            return true;
        // A directory called "style" does not end the search, so style.safetensors beside it can
        // still be found.
        case FolderFile::absent:
        case FolderFile::not_regular:
            continue;
        // This and the two cases below end the search at once, with their own error line instead
        // of "not found".
        case FolderFile::no_folder:
            LOG_ERROR("lora folder '%s' cannot be read", folder.c_str());
            return false;
        case FolderFile::bad_name:
            LOG_ERROR("lora name '%s' is not a file name inside the lora folder", name.c_str());
            return false;
        case FolderFile::outside:
            LOG_ERROR("lora '%s' leads outside the lora folder '%s'", name.c_str(), folder.c_str());
            return false;
        }
    }
    LOG_ERROR("lora '%s' not found in the lora folder '%s'", name.c_str(), folder.c_str());
    return false;
}
