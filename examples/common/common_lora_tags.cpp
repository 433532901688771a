// LoRA tags written into the prompt: "<lora:NAME:MULTIPLIER>".
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common.h"
#include "core/util.h"

namespace fs = std::filesystem;

namespace {

const char* const kHighNoisePrefix = "|high_noise|";

// A tag names a file inside the LoRA folder: no absolute or rooted path and
// no ".." step that could climb out of it.
bool stays_inside_folder(const fs::path& name) {
    if (name.empty() || name.is_absolute() || name.has_root_path()) {
        return false;
    }
    for (const fs::path& part : name) {
        if (part == "..") return false;
    }
    return true;
}

} // namespace

bool VXGenerationParams::extract_and_remove_lora(const std::string& lora_model_dir) {
    if (lora_model_dir.empty()) {
        return true;
    }
    static const std::regex tag_re("<lora:([^:>]+):([^>]+)>");
    static const std::vector<std::string> extensions = {".gguf", ".safetensors", ".pt", ".ckpt"};

    bool failed = false;
    std::smatch match;
    // Every tag leaves the prompt, whether it resolves or not. Removing a tag
    // can join the text around it into a new tag, so each search starts again
    // from the front until no tag is left.
    while (std::regex_search(prompt, match, tag_re)) {
        std::string name             = match[1].str();
        const std::string multiplier = match[2].str();
        prompt.erase((size_t)match.position(0), (size_t)match.length(0));

        float value = 0.0f;
        try {
            value = std::stof(multiplier);
        } catch (const std::exception&) {
            continue; // a multiplier that is no number drops the tag silently
        }

        bool high_noise = false;
        if (name.rfind(kHighNoisePrefix, 0) == 0) {
            name       = name.substr(std::char_traits<char>::length(kHighNoisePrefix));
            high_noise = true;
        }

        fs::path candidate;
        try {
            const fs::path name_path(name);
            if (!stays_inside_folder(name_path)) {
                EX_LOG_WARN("invalid lora path %s", name.c_str());
                failed = true;
                continue;
            }
            candidate = fs::path(lora_model_dir) / name_path;
        } catch (const std::exception&) {
            EX_LOG_WARN("invalid lora path %s", name.c_str());
            failed = true;
            continue;
        }

        // Only regular files inside the folder are LoRA files: never the
        // folder, a sub-folder or a link that leads out of it.
        auto is_file = [&](const std::string& relative) {
            return resolve_in_folder(lora_model_dir, relative) == FolderFile::regular;
        };
        fs::path found;
        if (is_file(name)) {
            found = candidate;
        } else {
            for (const std::string& ext : extensions) {
                if (is_file(name + ext)) {
                    found = candidate.string() + ext;
                    break;
                }
            }
        }
        if (found.empty()) {
            EX_LOG_WARN("can not found lora %s", candidate.lexically_normal().string().c_str());
            failed = true;
            continue;
        }
        auto& target = high_noise ? high_noise_loras : loras;
        target[found.lexically_normal().string()] += value;
    }
    return !failed;
}
