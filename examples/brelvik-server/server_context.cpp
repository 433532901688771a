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
    // A context a route asked to free while it was in use goes first.
    if (drop_requested_.exchange(false)) {
        runtime.set_ctx(nullptr);
    }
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
    std::string cause;
    if (has_model && owned) {
        vx_ctx_t* created = nullptr;
        if (vx_ctx_create(owned.get(), &created) != VX_STATUS_OK) {
            const char* last = vx_get_last_error();
            cause = last ? last : "";
        }
        runtime.set_ctx(created);
    }
    if (!runtime.get_ctx()) {
        throw std::runtime_error(cause.empty() ? "new_vx_ctx failed" : "new_vx_ctx failed: " + cause);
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
