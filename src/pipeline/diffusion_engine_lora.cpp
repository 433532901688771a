// LoRA application of the generation context: the request's adapters are
// either handed to the model manager, which merges their differences into the
// weights it loads, or loaded once per module as LoRA models whose run-time
// adapter patches the weights while the runners build their graphs.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/log.h"
#include "core/util.h"
#include "extensions/generation_extension.h"
#include "model/adapter/lora.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "name_conversion/name_conversion.h"
#include "pipeline/diffusion_engine.h"

namespace {

using LoraSpec = ModelManager::LoraSpec;

// Same adapter file at the same revision with the same reach.
bool same_source(const LoraSpec& a, const LoraSpec& b) {
    // The multiplier is left out on purpose: a loaded model of the same source is reused at
    // another strength, and its multiplier is set afresh on reuse.
    return a.source_id == b.source_id && a.source_revision == b.source_revision && a.tensor_prefix == b.tensor_prefix;
}

// Lists that give the same weights: pairwise the same source, multiplier and
// model (path and `required` do not change the result).
bool same_lora_list(const std::vector<LoraSpec>& a, const std::vector<LoraSpec>& b) {
    // Order counts, because entries are compared index by index: the list A, B differs from B, A
    // even when all multipliers agree. Two empty lists are the same.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same_source(a[i], b[i]) || a[i].multiplier != b[i].multiplier || a[i].is_high_noise != b[i].is_high_noise) {
            return false;
        }
    }
    return true;
}

// Tensors of the diffusion module: the diffusion model's, and those of
// high-noise LoRAs, which carry the high-noise model's names.
bool is_diffusion_lora_name(const std::string& name) {
    // Built once and tested as a prefix. A name shorter than the prefix simply compares unequal,
    // since the comparison starts at position 0.
    static const std::string high_noise = "lora.model.high_noise_diffusion_model.";
    return is_diffusion_model_name(name) || name.compare(0, high_noise.size(), high_noise) == 0;
}

} // namespace

// Takes the run-time adapter off the text encoder, both diffusion models and the autoencoder;
// modules that are not loaded are skipped. Both ways of applying LoRAs start from this state, so a
// module that gets no new adapter cannot go on patching with one from the previous request.
void VeltrixGGML::clear_lora_adapters() {
    if (runners_.cond_stage_model) {
        runners_.cond_stage_model->set_weight_adapter(nullptr);
    }
    for (GGMLRunner* runner : {static_cast<GGMLRunner*>(runners_.diffusion_model.get()),
                               static_cast<GGMLRunner*>(runners_.high_noise_diffusion_model.get()),
                               static_cast<GGMLRunner*>(runners_.first_stage_model.get())}) {
        if (runner != nullptr) {
            runner->set_weight_adapter(nullptr);
        }
    }
}

// Makes the given list, plus whatever the extensions add, the context's whole LoRA state; nothing
// from the previous call stays applied unless it is requested again. Returns false when the
// context has no model manager, when a count comes without a list, when sources cannot be prepared
// or when applying fails. LoRAs that are left out without failing the call are listed in
// `lora_failures`.
bool VeltrixGGML::apply_loras(const vx_lora_t* loras, uint32_t count) {
    progress_.report_progress("preparing", "loras");
    if (runners_.model_manager == nullptr) {
        LOG_ERROR("cannot apply LoRAs: context is not initialized");
        return false;
    }
    // A null list with a count of 0 is valid and is how a request without LoRAs removes the
    // earlier ones.
    if (loras == nullptr && count != 0) {
        LOG_ERROR("cannot apply LoRAs: %u requested without a list", (unsigned)count);
        return false;
    }
    std::vector<LoraSpec> requests;
    requests.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        LoraSpec spec;
        // A null path becomes an empty string, because std::string must not be built from a null
        // pointer.
        spec.path          = loras[i].path != nullptr ? loras[i].path : "";
        spec.multiplier    = loras[i].multiplier;
        spec.is_high_noise = loras[i].is_high_noise;
        LOG_VERBOSE("lora %s:%.2f", loras_.lora_log_id(spec).c_str(), spec.multiplier);
        requests.push_back(std::move(spec));
    }
    // Extensions append to the same list, so their LoRAs go through the same registration,
    // comparison and loading as the caller's. This has to come before the copy in `asked`, or
    // their failures would not be noticed.
    for (const auto& extension : runners_.extensions) {
        if (extension) {
            extension->collect_loras(requests);
        }
    }

    const int64_t start = ggml_time_ms();
    // The runners are ended and their adapters removed before any source or weight changes, so no
    // adapter of the old list is still set while the new one is prepared.
    end_runners();
    clear_lora_adapters();
    loras_.lora_failures.clear();
    // A copy is needed because preparing the sources removes entries from `requests`; the
    // difference between the two lists is what failed.
    const std::vector<LoraSpec> asked = requests;
    if (!runners_.model_manager->prepare_lora_sources(requests)) {
        // Cached conditioning was computed under the earlier LoRA state, whose adapters are
        // already off at this point, so it is dropped on this exit too.
        conditioning_.conditioning_cache->clear();
        return false;
    }
    // Sources that could not be registered were left out of the requests.
    for (const LoraSpec& spec : asked) {
        // Entries are matched by path and high-noise flag rather than by source id, since the
        // specs built from the caller's list carry no id until the sources are prepared.
        const bool kept = std::any_of(requests.begin(), requests.end(), [&](const LoraSpec& r) {
            return r.path == spec.path && r.is_high_noise == spec.is_high_noise;
        });
        if (!kept) {
            loras_.lora_failures.push_back(spec);
        }
    }
    // Conditioning depends on the text encoder's weights, which LoRAs may patch. The cache
    // therefore survives only an identical list: going from multiplier 0.8 to 0.5 clears it,
    // repeating the same request does not. The comparison must follow the preparation, as it reads
    // source ids.
    if (!same_lora_list(requests, loras_.lora_specs)) {
        conditioning_.conditioning_cache->clear();
    }
    // Models of files no request names any more are not kept for reuse.
    std::vector<RuntimeLora> pool;
    for (RuntimeLora& entry : loras_.runtime_loras) {
        // The break matters for correctness as well as speed: after the move `entry` is empty, and
        // a second request of the same source must not push it again.
        for (const LoraSpec& request : requests) {
            if (same_source(entry, request)) {
                pool.push_back(std::move(entry));
                break;
            }
        }
    }
    loras_.runtime_loras = std::move(pool);

    const bool applied =
        loras_.apply_lora_immediately ? apply_loras_immediately(requests) : apply_loras_at_runtime(requests);
    if (!applied) {
        // A failed apply leaves no half-patched context: modules that already got an adapter lose
        // it, and the loaded models are released with it.
        conditioning_.conditioning_cache->clear();
        clear_lora_adapters();
        loras_.runtime_loras.clear();
        return false;
    }
    runners_.runner_state.catalogue_revision = runners_.model_manager->loader.catalog_version;
    if (!requests.empty()) {
        LOG_INFO("apply_loras completed, taking %.2fs", (double)(ggml_time_ms() - start) / 1000.0);
    }
    // Stored last and only on success, as the list the next call compares with; the log line above
    // still needs `requests` before it is moved away.
    loras_.lora_specs = std::move(requests);
    return true;
}

// Merging path: the model manager works the differences into the weights, so run-time adapters and
// their models are dropped first. If they stayed, the same LoRA would count twice, once in the
// weights and once during graph building.
bool VeltrixGGML::apply_loras_immediately(const std::vector<LoraSpec>& requests) {
    clear_lora_adapters();
    loras_.runtime_loras.clear();
    if (!requests.empty()) {
        LOG_INFO("apply lora immediately");
    }
    // The manager merges through the adapter code, which sits above it.
    runners_.model_manager->lora_merger = merge_lora_into_params;
    return runners_.model_manager->set_loras(requests, runners_.version);
}

// Run-time path: loads each requested file once per present module, keeping only that module's
// tensors, and bundles the models of a module into one adapter. Models still held in
// `runtime_loras` are reused. A failed required LoRA does not stop the loop; the remaining modules
// are still handled and the caller undoes everything when this returns false.
bool VeltrixGGML::apply_loras_at_runtime(const std::vector<LoraSpec>& requests) {
    // An empty list takes back anything merged earlier, so that the adapters patch plain weights.
    if (!runners_.model_manager->set_loras({}, runners_.version)) {
        return false;
    }
    clear_lora_adapters();
    std::vector<RuntimeLora> loaded;
    if (requests.empty()) {
        loras_.runtime_loras = std::move(loaded);
        return true;
    }
    bool success                            = true;
    const std::set<std::string> names       = runners_.model_manager->tensor_names();
    // The high-noise model is not counted, because it shares the adapter and the progress step of
    // the main diffusion model. With text encoder, diffusion model and autoencoder present the
    // stage has 3 steps, matching the `progress_block_done` calls below.
    const int32_t present =
        (runners_.cond_stage_model ? 1 : 0) + (runners_.diffusion_model ? 1 : 0) + (runners_.first_stage_model ? 1 : 0);
    progress_.set_stage(VX_STAGE_LORA, present);
    LOG_INFO("apply lora at runtime (%d)", (int)requests.size());

    const auto adapter_for = [&](VXBackendModule module, bool (*filter)(const std::string&)) {
        std::vector<std::shared_ptr<LoraModel>> models =
            load_runtime_loras_for_module(requests, names, module, filter, success, loaded);
        // No models means a null adapter rather than an empty one, so the module runs unpatched.
        return models.empty() ? nullptr : std::make_shared<MultiLoraAdapter>(std::move(models));
    };
    if (runners_.cond_stage_model) {
        runners_.cond_stage_model->set_weight_adapter(adapter_for(VX_BACKEND_MODULE_TE, is_cond_stage_model_name));
        progress_.progress_block_done();
    }
    if (runners_.diffusion_model) {
        // One adapter for both diffusion models: the tensors of high-noise
        // LoRAs carry the high-noise model's names and patch only its weights.
        const std::shared_ptr<MultiLoraAdapter> adapter =
            adapter_for(VX_BACKEND_MODULE_DIFFUSION, is_diffusion_lora_name);
        runners_.diffusion_model->set_weight_adapter(adapter);
        if (runners_.high_noise_diffusion_model) {
            runners_.high_noise_diffusion_model->set_weight_adapter(adapter);
        }
        progress_.progress_block_done();
    }
    if (runners_.first_stage_model) {
        runners_.first_stage_model->set_weight_adapter(adapter_for(VX_BACKEND_MODULE_VAE, is_first_stage_model_name));
        progress_.progress_block_done();
    }
    // Replaced only now, since loading the modules above takes reusable models out of the old
    // list. Whatever was not taken over is released here.
    loras_.runtime_loras = std::move(loaded);
    return success;
}

std::vector<std::shared_ptr<LoraModel>> VeltrixGGML::load_runtime_loras_for_module(
    const std::vector<LoraSpec>& requests, const std::set<std::string>& tensor_names, VXBackendModule module,
    const std::function<bool(const std::string&)>& filter, bool& success, std::vector<RuntimeLora>& loaded) {
    std::vector<std::shared_ptr<LoraModel>> models;
    for (const LoraSpec& request : requests) {
        std::shared_ptr<LoraModel> model;
        for (RuntimeLora& entry : loras_.runtime_loras) {
            // An entry whose model is null was already taken by an earlier request in this pass.
            // The module must match too, because a model holds just the tensors its module's
            // filter let through.
            if (entry.model && entry.module == module && same_source(entry, request)) {
                model = std::move(entry.model);
                break;
            }
        }
        if (!model) {
            model = load_lora_model(request, module, filter);
        }
        if (!model) {
            if (request.required) {
                LOG_ERROR("required lora load failed: %s", request.path.c_str());
                success = false;
            }
            // The same file is tried once for each module and may fail each time, so it is listed
            // only if it is not there yet. A LoRA that is not required is then skipped without
            // failing the call.
            const bool noted =
                std::any_of(loras_.lora_failures.begin(), loras_.lora_failures.end(), [&](const LoraSpec& f) {
                    return f.path == request.path && f.is_high_noise == request.is_high_noise;
                });
            if (!noted) {
                loras_.lora_failures.push_back(request);
            }
            continue;
        }
        if (model->lora_tensors.empty()) {
            continue; // nothing of this module in the file
        }
        model->preprocess_lora_tensors(tensor_names);
        // Needed for reused models, which still carry the strength of the previous request: a file
        // loaded at 0.8 and now requested at 0.5 is not read again.
        model->multiplier = request.multiplier;
        RuntimeLora entry;
        // Assigns only the spec part of the entry; module and model are filled in separately.
        static_cast<LoraSpec&>(entry) = request;
        entry.module                  = module;
        // Copied, not moved: the pool entry and the adapter share ownership, so the model outlives
        // whichever of them goes first.
        entry.model                   = model;
        loaded.push_back(std::move(entry));
        models.push_back(std::move(model));
    }
    return models;
}

// Returns null when the module lacks a compute or a parameter backend or when the tensors cannot
// be read; the caller decides from `required` whether that fails the request.
std::shared_ptr<LoraModel> VeltrixGGML::load_lora_model(const LoraSpec& spec, VXBackendModule module,
                                                        std::function<bool(const std::string&)> filter) {
    ggml_backend_t runtime = compute_.backend_for(module);
    if (runtime == nullptr) {
        return nullptr;
    }
    ggml_backend_t stored = compute_.params_backend_for(module);
    if (stored == nullptr) {
        return nullptr;
    }
    if (spec.is_high_noise) {
        LOG_VERBOSE("high noise lora: %s", spec.path.c_str());
    }
    // The LoRA's tensors follow the module's own parameters: if those stay on disk, so do these.
    const auto mode = compute_.backends.params_backend_is_disk(module) ? ModelManager::ResidencyMode::Disk
                                                                       : ModelManager::ResidencyMode::Resident;
    auto model =
        std::make_shared<LoraModel>(loras_.lora_log_id(spec), runtime, stored, runners_.model_manager, spec.source_id,
                                    runners_.version, mode, compute_.backends.params_backend_follows_runtime(module));
    if (!spec.tensor_prefix.empty()) {
        const std::string prefix = spec.tensor_prefix;
        // The source's prefix narrows the module filter instead of replacing it, so a name must
        // pass both. The old filter is moved into the new lambda before the assignment overwrites
        // it, and an empty one lets any name with the prefix through.
        filter = [prefix, inner = std::move(filter)](const std::string& name) {
            return name.compare(0, prefix.size(), prefix) == 0 && (!inner || inner(name));
        };
    }
    if (!model->init_params(compute_.n_threads, filter)) {
        LOG_WARN("load lora tensors from %s failed", spec.path.c_str());
        return nullptr;
    }
    model->multiplier = spec.multiplier;
    return model;
}
