// Operations of the context parameters beyond their option table: the
// embeddings folder, checks per run mode and the device list.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "core/graph/ggml_extend_backend.h"

namespace fs = std::filesystem;

// VX_MODE_COUNT fixes the size, so one name too many fails to compile, while a new mode without a
// name leaves a null pointer at the end.
const char* const modes_str[VX_MODE_COUNT] = {
    "img_gen", "adetailer", "vid_gen", "convert", "upscale", "metadata", "vid_upscale",
};

void VXContextParams::build_embedding_map() {
    static const std::vector<std::string> extensions = {".gguf", ".safetensors", ".pt", ".ckpt"};
    if (embedding_dir.empty()) {
        return;
    }
    // With an error code passed in, a missing folder yields false instead of an exception, and the
    // map is left as it was.
    std::error_code ec;
    if (!fs::is_directory(embedding_dir, ec)) {
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(embedding_dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const fs::path& path    = entry.path();
        const std::string ext   = path.extension().string();
        for (const std::string& known : extensions) {
            if (ext == known) {
                // The key is the file name without folder or extension, so emb/style.pt is stored
                // under "style". A later file with the same stem replaces the earlier entry.
                embedding_map[path.stem().string()] = path.string();
                break;
            }
        }
    }
}

bool VXContextParams::resolve(VXMode) {
    build_embedding_map();
    return true;
}

// Checks the input paths by mode, then tries a real option build. Metadata mode needs no path but
// still goes through that build.
bool VXContextParams::validate(VXMode mode) {
    if (mode == VX_MODE_CONVERT) {
        if (model_path.empty() && clip_l_path.empty() && clip_g_path.empty() && t5xxl_path.empty() &&
            diffusion_model_path.empty() && vae_path.empty()) {
            EX_LOG_ERROR("error: convert mode needs at least one model input path");
            return false;
        }
    } else if (mode == VX_MODE_UPSCALE) {
        if (esrgan_path.empty()) {
            EX_LOG_ERROR("error: upscale mode needs an upscaler model (--upscale-model)");
            return false;
        }
    } else if (mode != VX_MODE_METADATA) {
        if (model_path.empty() && diffusion_model_path.empty()) {
            EX_LOG_ERROR("error: the following arguments are required: model_path/diffusion_model");
            return false;
        }
    }

    // The options are built only to see whether the library accepts them and are freed at once. A
    // null result is reported with the library's last error.
    vx_opt* opt = to_context_opt();
    if (opt == nullptr) {
        EX_LOG_ERROR("%s", vx_get_last_error());
        return false;
    }
    vx_opt_free(opt);
    return true;
}

bool VXContextParams::resolve_and_validate(VXMode mode) {
    build_embedding_map();
    return validate(mode);
}

bool VXContextParams::print_devices() const {
    if (!vx_add_rpc_servers(rpc_servers ? rpc_servers->c_str() : nullptr)) {
        return false;
    }
    // The first call passes no buffer and only asks for the length. The extra byte leaves room for
    // a terminator, which fwrite does not print.
    const size_t length = vx_list_devices(nullptr, 0);
    std::vector<char> text(length + 1, '\0');
    vx_list_devices(text.data(), text.size());
    fwrite(text.data(), 1, length, stdout);
    fflush(stdout);
    return true;
}
