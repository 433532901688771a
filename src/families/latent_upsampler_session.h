// A learned latent upscaler of the video families' hires passes, loaded for
// one upscale from its own file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/backend_manager.h"
#include "core/log.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "registry/video_latent_hooks.h"

namespace vx::families {

// A learned latent upscaler of one file, loaded for one upscale: its file is
// a model source of the manager (every stored name under `prefix`) and its
// weights are registered while the session lives; leaving ends the run and
// drops both. `label` names the network in the error lines.
template <typename Runner>
class LatentUpsamplerSession {
public:
    LatentUpsamplerSession(vx::VideoLatentServices& services, const std::string& path, const char* prefix,
                           const char* label)
        : manager_(services.model_manager()) {
        ggml_backend_t runtime_backend = services.backend_manager().runtime_backend(VX_BACKEND_MODULE_UPSCALER);
        ggml_backend_t params_backend  = services.backend_manager().params_backend(VX_BACKEND_MODULE_UPSCALER);
        if (runtime_backend == nullptr || params_backend == nullptr) {
            LOG_ERROR("failed to initialize %s backends", label);
            return;
        }
        ModelLoader loader;
        if (!loader.init_from_file(path, std::string(prefix) + ".")) {
            LOG_ERROR("failed to load %s '%s'", label, path.c_str());
            return;
        }
        const TensorStorageMap catalogue = loader.tensor_storage_map;
        source_                          = manager_->register_model_source(std::move(loader));
        if (source_ == 0) {
            LOG_ERROR("failed to load %s '%s'", label, path.c_str());
            return;
        }
        runner_ = std::make_unique<Runner>(runtime_backend, catalogue, prefix, manager_);
        if (runner_->network() == nullptr) {
            LOG_ERROR("unsupported %s '%s'", label, path.c_str());
            return;
        }
        runner_->set_max_graph_vram_bytes(services.max_graph_vram_bytes(VX_BACKEND_MODULE_UPSCALER));
        std::map<std::string, ggml_tensor*> params;
        runner_->get_param_tensors(params);
        std::vector<ggml_tensor*> weights;
        for (const auto& [name, tensor] : params) {
            weights.push_back(tensor);
        }
        const auto mode = services.backend_manager().params_backend_is_disk(VX_BACKEND_MODULE_UPSCALER)
                              ? ModelManager::ResidencyMode::Disk
                              : ModelManager::ResidencyMode::Resident;
        if (!manager_->register_param_tensors(ModelComponent::LatentUpscaler, params, mode, runtime_backend,
                                              params_backend, nullptr, false, false, nullptr, source_)) {
            LOG_ERROR("register %s weights failed: '%s'", label, path.c_str());
            return;
        }
        weights_ = std::move(weights);
        if (!manager_->validate_param_tensors(weights_)) {
            LOG_ERROR("%s weights do not fit its network: '%s'", label, path.c_str());
            return;
        }
        loaded_ = true;
    }
    ~LatentUpsamplerSession() {
        if (runner_) {
            runner_->runner_end();
        }
        // The manager refuses to drop a source while weights of it are registered.
        GGML_ASSERT(manager_->unregister_param_tensors(weights_));
        runner_.reset();
        if (source_ != 0) {
            GGML_ASSERT(manager_->unregister_model_source(source_));
        }
    }
    LatentUpsamplerSession(const LatentUpsamplerSession&)            = delete;
    LatentUpsamplerSession& operator=(const LatentUpsamplerSession&) = delete;

    bool    loaded() const { return loaded_; }
    Runner& runner() { return *runner_; }

private:
    std::shared_ptr<ModelManager> manager_;
    uint64_t                      source_ = 0;
    std::unique_ptr<Runner>       runner_;
    std::vector<ggml_tensor*>     weights_;
    bool                          loaded_ = false;
};

} // namespace vx::families
