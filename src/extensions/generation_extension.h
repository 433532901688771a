// Generation extensions: optional components that take part in every image
// generation without being a model family (PhotoMaker, PuLID). They may add
// weights and LoRA requests when the context is built, rewrite the
// conditioning inputs of a request, stand in for the positive condition on
// some steps, and add data to each evaluation of the diffusion network.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/execution/backend_assignment.h"
#include "core/records/config_records.h"
#include "model/diffusion/model_params.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "registry/vx_version.h"

class DeviceResidencyManager;

// What an extension's init reads; built by the engine once per context build.
struct GenerationExtensionInitContext {
    const vx::ContextConfig* config = nullptr;    // the engine's configuration (its texts never null)
    VXVersion version               = VERSION_COUNT;
    const TensorStorageMap* tensors = nullptr;    // the catalogue of the model files
    bool photo_maker_loaded         = false;      // the PhotoMaker file is in the catalogue under "pmid."
    std::shared_ptr<DeviceResidencyManager> manager;
    int n_threads = 1;
    std::function<bool(VXBackendModule)> ensure_backend;             // runtime and weight back-end both exist
    std::function<ggml_backend_t(VXBackendModule)> runtime_backend; // null when missing
    std::function<ggml_backend_t(VXBackendModule)> params_backend;  // null when missing
};

// What an extension's prepare_condition works on; built per image request.
struct GenerationExtensionConditionContext {
    Conditioner* conditioner = nullptr;
    ConditionerParams* params = nullptr; // writable: the prompt text may be replaced
    const vx::PhotoMakerConfig* photomaker = nullptr;
    const vx::PuLIDConfig* pulid           = nullptr;
    int n_threads                          = 1;
    int sample_steps                       = 0;
};

class GenerationExtension {
public:
    virtual ~GenerationExtension() = default;

    virtual ModelComponent component() const = 0;
    // Whether the extension takes part in generations.
    virtual bool is_enabled() const                                = 0;
    virtual bool init(const GenerationExtensionInitContext& context) = 0;
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {}
    virtual void collect_loras(std::vector<ModelManager::LoraSpec>& loras) {}
    // Adds tensor-name prefixes that need not exist in the model files.
    virtual void add_ignore_tensors(std::set<std::string>& prefixes) {}
    virtual void runner_end() {}
    // Drops what the last generation prepared.
    virtual void reset_runtime_condition()                                   = 0;
    virtual bool prepare_condition(GenerationExtensionConditionContext& context) = 0;
    // The condition to evaluate in place of the positive one at `step`.
    virtual const VXCondition& before_condition(int step, const VXCondition& condition) const { return condition; }
    virtual void before_diffusion(DiffusionParams& params, int step) const {}
};

std::shared_ptr<GenerationExtension> create_photomaker_extension();
std::shared_ptr<GenerationExtension> create_pulid_extension();
