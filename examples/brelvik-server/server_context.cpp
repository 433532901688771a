// The generation context of the server: made sure of before each generation,
// created in the background after binding or on a prepare request, freed on
// request, when idle and on a model switch.
#include <chrono>

#include "runtime.h"

namespace fs = std::filesystem;

std::vector<std::string> VxServer::missing_models() const {
    std::vector<std::string> missing;
    for (const std::string* path :
         {&ctx_params.model_path, &ctx_params.llm_path, &ctx_params.diffusion_model_path, &ctx_params.vae_path}) {
        if (path->empty()) {
            continue;
        }
        std::error_code ec;
        const fs::file_type type = fs::status(*path, ec).type();
        if (type == fs::file_type::not_found || type == fs::file_type::unknown || type == fs::file_type::none) {
            missing.push_back(*path);
        }
    }
    return missing;
}

void VxServer::ensure_ctx() {
    if (runtime.get_ctx()) {
        return;
    }
    const auto started = std::chrono::system_clock::now();
    VXContextParams settings;
    {
        std::shared_lock<std::shared_mutex> lock(params_mutex);
        const std::vector<std::string> missing = missing_models();
        if (!missing.empty()) {
            std::string text = "Not loaded files:";
            for (const std::string& path : missing) {
                text += "\n" + path;
            }
            EX_LOG_ERROR("%s", text.c_str());
            throw std::runtime_error(text);
        }
        // The option builder rewrites derived fields of the record it reads,
        // so it works on a copy.
        settings = ctx_params;
    }
    std::unique_ptr<vx_opt, decltype(&vx_opt_free)> owned(settings.to_context_opt(), vx_opt_free);
    const bool has_model = !settings.model_path.empty() || !settings.diffusion_model_path.empty();
    if (has_model && owned) {
        vx_ctx_t* created = nullptr;
        vx_ctx_create(owned.get(), &created);
        runtime.set_ctx(created);
    }
    if (!runtime.get_ctx()) {
        throw std::runtime_error("new_vx_ctx failed");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                               started);
    EX_LOG_DEBUG("init vx_ctx: %.3f", static_cast<float>(elapsed.count()) / 1000000.0f);
    idle_seconds = 0;
}

void VxServer::done_init() {
    std::lock_guard<std::mutex> lock(init_mutex_);
    if (init_future.valid()) {
        init_future.wait();
    }
}

void VxServer::initialize_ctx() {
    std::lock_guard<std::mutex> lock(init_mutex_);
    if (init_future.valid()) {
        init_future.wait();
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
    });
}

std::string VxServer::last_init_error() const {
    std::lock_guard<std::mutex> lock(init_error_mutex_);
    return init_error_;
}

void VxServer::drop_context() {
    done_init();
    std::lock_guard<std::mutex> lock(ctx_mutex);
    runtime.set_ctx(nullptr);
}
