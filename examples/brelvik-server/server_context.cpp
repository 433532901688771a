// The generation context of the server: made sure of before each generation,
// created in the background after binding or on a prepare request, freed on
// request, when idle and on a model switch.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "config_keys.h"
#include "runtime.h"

namespace fs = std::filesystem;

std::vector<std::string> VxServer::missing_models() const {
    // Copies: the settings table hands out pointers it may write through.
    // The generation record is a fresh one: the detailer reads its model
    // itself, only the context's files are checked here.
    VXContextParams ctx = ctx_params;
    VXGenerationParams gen;
    std::vector<std::pair<std::string, std::string>> files; // key, path
    for (const ModelPathSetting& setting : model_path_settings(ctx, gen)) {
        // Folders are scanned, never opened.
        if (!setting.folder && !setting.value->empty()) {
            files.emplace_back(setting.key, *setting.value);
        }
    }
    for_each_tokenizer_file(ctx.tokenizer, [&](std::string& file) {
        if (!file.empty()) { // the library names an empty slot itself
            files.emplace_back("tokenizer", file);
        }
    });
    std::vector<std::string> missing;
    for (const auto& [key, path] : files) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            continue; // a model stored as a folder
        }
        errno = 0;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file != nullptr) {
            std::fclose(file);
            continue;
        }
        const int cause = errno;
        missing.push_back(key + ": " + path + " (" + (cause != 0 ? std::strerror(cause) : "cannot be opened") + ")");
    }
    return missing;
}

void VxServer::ensure_ctx() {
    // A context a route asked to free while it was in use goes first.
    if (drop_requested_.exchange(false)) {
        runtime.set_ctx(nullptr);
    }
    if (runtime.get_ctx()) {
        return;
    }
    const auto started = std::chrono::system_clock::now();
    VXContextParams settings;
    // The model entry's misspelt keys, the likely cause of a model that does
    // not load: said after any reason it fails for.
    std::string ignored_keys;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        for (const std::string& report : model_entry_key_reports(model_json(current_model))) {
            ignored_keys += (ignored_keys.empty() ? " (" : "; ") + report;
        }
        if (!ignored_keys.empty()) {
            ignored_keys += ")";
        }
        const std::vector<std::string> missing = missing_models();
        if (!missing.empty()) {
            std::string text = "Not loaded files:";
            for (const std::string& path : missing) {
                text += "\n" + path;
            }
            text += ignored_keys;
            EX_LOG_ERROR("%s", text.c_str());
            throw std::runtime_error(text);
        }
        // The option builder rewrites derived fields of the record it reads,
        // so it works on a copy.
        settings = ctx_params;
    }
    std::unique_ptr<vx_opt, decltype(&vx_opt_free)> owned(settings.to_context_opt(), vx_opt_free);
    const bool has_model = !settings.model_path.empty() || !settings.diffusion_model_path.empty();
    std::string cause;
    if (has_model && owned) {
        vx_ctx_t* created = nullptr;
        if (vx_ctx_create(owned.get(), &created) != VX_STATUS_OK) {
            const char* last = vx_get_last_error();
            cause = last ? last : "";
        }
        runtime.set_ctx(created);
    } else if (!owned) {
        // A value the library's option table refused.
        const char* last = vx_get_last_error();
        cause = last ? last : "";
    }
    if (!has_model) {
        throw std::runtime_error("new_vx_ctx failed: no model file is configured (\"model\" or \"diffusion-model\")" +
                                 ignored_keys);
    }
    if (!runtime.get_ctx()) {
        throw std::runtime_error((cause.empty() ? "new_vx_ctx failed" : "new_vx_ctx failed: " + cause) + ignored_keys);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                               started);
    EX_LOG_DEBUG("init vx_ctx: %.3f", static_cast<float>(elapsed.count()) / 1000000.0f);
    idle_seconds = 0;
}

void VxServer::done_init() {
    std::shared_future<void> pending;
    {
        std::lock_guard<std::mutex> lock(init_mutex_);
        pending = init_future;
    }
    // Waited for without init_mutex_: a prepare meanwhile must not block.
    if (pending.valid()) {
        pending.wait();
    }
}

void VxServer::initialize_ctx() {
    std::lock_guard<std::mutex> lock(init_mutex_);
    // A creation still on its way makes the context when it gets ctx_mutex,
    // from the settings of that moment: a second one would only wait behind it.
    if (init_future.valid() && init_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    init_future = std::async(std::launch::async, [this] {
        std::string failure;
        try {
            std::lock_guard<std::mutex> ctx_lock(ctx_mutex);
            ensure_ctx();
        } catch (const std::exception& e) {
            EX_LOG_ERROR("Exception caight in ensure_ctx(): %s", e.what());
            failure = e.what();
        } catch (...) {
            EX_LOG_ERROR("Unknown exception caight in ensure_ctx()");
            failure = "unknown error";
        }
        std::lock_guard<std::mutex> lock(init_error_mutex_);
        init_error_ = failure;
    }).share();
}

std::string VxServer::last_init_error() const {
    std::lock_guard<std::mutex> lock(init_error_mutex_);
    return init_error_;
}

void VxServer::drop_context() {
    done_init();
    std::lock_guard<std::mutex> lock(ctx_mutex);
    drop_requested_ = false;
    runtime.set_ctx(nullptr);
}

bool VxServer::request_drop_context() {
    drop_requested_ = true;
    std::unique_lock<std::mutex> lock(ctx_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    if (drop_requested_.exchange(false)) {
        runtime.set_ctx(nullptr);
    }
    return true;
}
