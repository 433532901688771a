// Runner building of the generation context: the model builders are called
// per runner group, every runner's weights are registered with the model
// manager under its component and back-end module, the registrations are
// validated against the model files, and the weights are loaded at once or
// on first use.
#include <cstdio>
#include <string>
#include <type_traits>

#include "conditioning/conditioner.h"
#include "core/execution/layer_split_partition.h"
#include "core/log.h"
#include "extensions/generation_extension.h"
#include "model/audio/wav2vec2.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"

namespace {

using ParamMap = std::map<std::string, ggml_tensor*>;
using OpMap    = std::map<ggml_tensor*, ggml_op>;

// "    f16: 12   |     f32: 3    ": types in ascending order.
std::string wtype_stat_text(const std::map<ggml_type, uint32_t>& stat) {
    // An empty statistic gives an empty string, so the log line then shows only its label. For the
    // entry f16 with count 12, the name is padded on the left to 8 characters and the count on the
    // right to 5, which keeps the columns of the four log lines aligned for counts up to 99999.
    std::string text;
    for (const auto& [type, count] : stat) {
        char item[64];
        std::snprintf(item, sizeof(item), "%8s: %-5u", ggml_type_name(type), (unsigned)count);
        if (!text.empty()) {
            text += "|";
        }
        text += item;
    }
    return text;
}

// The weights of one runner, as each runner type lists them; only the
// conditioner reports the operations that consume them.
void collect_params(Conditioner& runner, ParamMap& params, OpMap& ops) {
    // Both maps refer to the same tensors: params maps name to tensor, ops maps tensor pointer to
    // operation. As ops is keyed by pointer and not by name, it stays usable after the params map
    // has been moved into a registration call.
    runner.get_param_tensors(params);
    runner.get_param_tensor_ops(ops);
}
// The names are built with the prefix the runner itself carries, so the main and the high-noise
// diffusion runner, which share this overload, each list their weights under their own prefix. The
// ops map stays empty here.
void collect_params(DiffusionModelRunner& runner, ParamMap& params, OpMap&) {
    runner.get_param_tensors(params, runner.prefix);
}
void collect_params(FrozenCLIPVisionEmbedder& runner, ParamMap& params, OpMap&) { runner.get_param_tensors(params); }
// The empty prefix means that the adapter's weight names get nothing put in front of them by this
// call.
void collect_params(IPAdapter::IPAdapterRunner& runner, ParamMap& params, OpMap&) {
    runner.get_param_tensors(params, "");
}
void collect_params(Wav2Vec2::Wav2Vec2ModelRunner& runner, ParamMap& params, OpMap&) {
    runner.get_param_tensors(params);
}
void collect_params(VAE& runner, ParamMap& params, OpMap&) { runner.get_param_tensors(params); }
void collect_params(AudioVAERunner& runner, ParamMap& params, OpMap&) { runner.get_param_tensors(params); }
void collect_params(ControlNet& runner, ParamMap& params, OpMap&) { runner.get_param_tensors(params); }
void collect_params(GenerationExtension& extension, ParamMap& params, OpMap&) { extension.get_param_tensors(params); }

// Divides by 1024 twice, so 3221225472 bytes become 3072.0. The memory summary prints these values
// with the suffix MB.
double to_mib(uint64_t bytes) { return (double)bytes / 1024.0 / 1024.0; }

} // namespace

// Runs in a fixed order: check the context, settle how weights are loaded, build and register each
// requested group, validate everything together, then build the denoiser. The first failing step
// returns false at once, and nothing here takes back the runners and registrations that earlier
// groups have already stored.
bool VeltrixGGML::build_runners(const std::set<RunnerGroup>& groups) {
    if (runners_.model_manager == nullptr || runners_.model_config == nullptr) {
        LOG_ERROR("cannot build runners: context is not initialized");
        return false;
    }
    const ModelLoader& loader = runners_.model_manager->loader;
    LOG_INFO("Weight type stat:                 %s", wtype_stat_text(loader.get_wtype_stat()).c_str());
    LOG_INFO("Conditioner weight type stat:     %s", wtype_stat_text(loader.get_conditioner_wtype_stat()).c_str());
    LOG_INFO("Diffusion model weight type stat: %s", wtype_stat_text(loader.get_diffusion_model_wtype_stat()).c_str());
    LOG_INFO("VAE weight type stat:             %s", wtype_stat_text(loader.get_vae_wtype_stat()).c_str());
    LOG_DEBUG("ggml tensor size = %d bytes", (int)sizeof(ggml_tensor));

    // Must come before the loop: it has the loader process the model files, and the builders then
    // read the loader's tensor map through the build context.
    configure_weight_loading();
    // A std::set iterates in ascending enum order, so the groups are built in that order whatever
    // order the caller inserted them in. This matters for Control, which may need the diffusion
    // runner that Core stores.
    for (RunnerGroup group : groups) {
        bool built = false;
        switch (group) {
            case RunnerGroup::Core:
                built = build_core_runners();
                break;
            case RunnerGroup::Vae:
                built = build_vae_runners();
                break;
            case RunnerGroup::Control:
                built = build_control_net_runner();
                break;
            case RunnerGroup::Extensions:
                built = build_extension_runners();
                break;
            default:
                LOG_ERROR("unknown runner group %d", (int)group);
                return false;
        }
        if (!built) {
            return false;
        }
    }
    // Validation waits until the loop is done, so that the weights of each requested group are
    // registered before the model files are compared with them.
    if (!validate_and_load_runners()) {
        return false;
    }
    // The denoiser is built only when Core was requested. A call that adds, say, just the Vae
    // group leaves the existing denoiser alone.
    return groups.count(RunnerGroup::Core) != 0 ? build_denoiser() : true;
}

// Decides whether LoRAs are merged into the weights at load time or applied at run time, derives
// from that whether mapped files must be writable, and only then lets the loader process the
// files. The two flags gathered from the tensor map can each veto the merge.
void VeltrixGGML::configure_weight_loading() {
    ModelLoader& loader    = runners_.model_manager->loader;
    bool special_weights   = false; // ComfyUI int8 or packed 4-bit weights
    bool quantised_targets = false;
    for (const auto& [name, storage] : loader.tensor_storage_map) {
        special_weights   = special_weights || storage.int8_tensorwise || storage.w4_convrot_kind != 0;
        // GGML_TYPE_COUNT is one past the last real type and marks a tensor without a target type
        // here, so it is ruled out before ggml_is_quantized looks the type up.
        quantised_targets = quantised_targets ||
                            (storage.target_type != GGML_TYPE_COUNT && ggml_is_quantized(storage.target_type));
        // Neither flag can go back to false, so the scan can stop as soon as both are set.
        if (special_weights && quantised_targets) {
            break;
        }
    }

    bool immediately = false;
    switch (runners_.model_config->lora_apply_mode) {
        case VX_LORA_APPLY_IMMEDIATELY:
            // Special weights override the user's explicit choice: immediately stays false and the
            // LoRAs go the run-time way. Row-split tensors only cause a warning, and the merge
            // stays on for the rest of the weights.
            if (special_weights) {
                LOG_WARN("ComfyUI INT8/packed INT4 weights do not support the immediately LoRA apply mode; using "
                         "at_runtime instead");
            } else {
                immediately = true;
                if (compute_.row_split_active()) {
                    LOG_WARN("row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be "
                             "applied to them (use --lora-apply-mode at_runtime)");
                }
            }
            break;
        case VX_LORA_APPLY_AUTO: {
            // Auto mode merges only if the diffusion weights are stored on the very back-end
            // object that computes with them, which is why the two pointers are compared. Weights
            // kept in RAM for a GPU run therefore give false.
            ggml_backend_t params  = compute_.params_backend_for(VX_BACKEND_MODULE_DIFFUSION);
            ggml_backend_t runtime = compute_.backend_for(VX_BACKEND_MODULE_DIFFUSION);
            bool quantised_stored  = false;
            // Reads the overall type statistic, not the diffusion-only one, so a single quantised
            // type in it rules the merge out. An f16 file with a quantised target type is caught
            // separately by quantised_targets.
            for (const auto& [type, count] : loader.get_wtype_stat()) {
                quantised_stored = quantised_stored || ggml_is_quantized(type);
            }
            immediately = params != nullptr && params == runtime && !quantised_stored && !quantised_targets &&
                          !special_weights && !compute_.backends.params_backend_is_disk(VX_BACKEND_MODULE_DIFFUSION) &&
                          !compute_.row_split_active();
            break;
        }
        // Other modes keep immediately at false, so their LoRAs are not merged while loading.
        default:
            break;
    }
    loras_.apply_lora_immediately = immediately;
    // Merging changes weight data, so the mapping has to be writable exactly when LoRAs are
    // applied immediately. Without mmap the flag is reset, which keeps a value from an earlier
    // call from lingering.
    if (compute_.enable_mmap) {
        runners_.model_manager->mmap_writable = loras_.apply_lora_immediately;
        if (runners_.model_manager->mmap_writable) {
            LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
        }
    } else {
        runners_.model_manager->mmap_writable = false;
    }
    // Has to follow the block above, because the loader is given mmap_writable as it stands at
    // this moment.
    loader.process_model_files(runners_.model_manager->enable_mmap, runners_.model_manager->mmap_writable);
    load_alphas_cumprod();
}

// Made afresh for each builder call. The config, tensor map and back-ends are raw pointers into
// this engine, so a builder may use them only as long as the engine and these members live.
vx::model_builders::Context VeltrixGGML::model_build_context() {
    vx::model_builders::Context context;
    context.config     = runners_.model_config.get();
    context.version    = runners_.version;
    context.tensors    = &runners_.model_manager->loader.tensor_storage_map;
    context.backends   = &compute_.backends;
    context.manager    = runners_.model_manager;
    context.tokenizers = runners_.tokenizer_cache;
    return context;
}

// Builds into a local struct and moves the runners into their slots only on success, so a failed
// build leaves the slots as they were. The conditioner and the diffusion model are dereferenced
// without a test below: a successful builder must deliver both, while the other four may be null.
bool VeltrixGGML::build_core_runners() {
    vx::model_builders::CoreRunners runners;
    if (!vx::model_builders::build_core_runners(model_build_context(), runners)) {
        return false;
    }
    runners_.cond_stage_model           = std::move(runners.conditioner);
    runners_.diffusion_model            = std::move(runners.diffusion_model);
    runners_.high_noise_diffusion_model = std::move(runners.high_noise_diffusion_model);
    runners_.clip_vision                = std::move(runners.clip_vision);
    runners_.ip_adapter                 = std::move(runners.ip_adapter);
    runners_.audio_encoder              = std::move(runners.audio_encoder);

    runners_.cond_stage_model->set_max_graph_vram_bytes(compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_TE));
    // The main and the high-noise model each get the full budget of the diffusion module, not a
    // share. With a limit of 8 GiB, both are told 8 GiB.
    runners_.diffusion_model->set_max_graph_vram_bytes(
        compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_DIFFUSION));
    if (runners_.high_noise_diffusion_model) {
        runners_.high_noise_diffusion_model->set_max_graph_vram_bytes(
            compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_DIFFUSION));
    }
    if (runners_.clip_vision) {
        runners_.clip_vision->set_max_graph_vram_bytes(
            compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_CLIP_VISION));
    }
    if (runners_.audio_encoder) {
        runners_.audio_encoder->set_max_graph_vram_bytes(
            compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_AUDIO_ENCODER));
    }
    // The chain stops at the first failed registration. Absent optional runners do not break it,
    // since register_runner_params reports success for a null pointer. The IP adapter is
    // registered with the diffusion module, so its weights follow the diffusion model's back-ends
    // and splitting.
    return register_runner_params(ModelComponent::Conditioner, runners_.cond_stage_model, VX_BACKEND_MODULE_TE) &&
           register_runner_params(ModelComponent::DiffusionModel, runners_.diffusion_model,
                                  VX_BACKEND_MODULE_DIFFUSION) &&
           register_runner_params(ModelComponent::HighNoiseDiffusionModel, runners_.high_noise_diffusion_model,
                                  VX_BACKEND_MODULE_DIFFUSION) &&
           register_runner_params(ModelComponent::ClipVision, runners_.clip_vision, VX_BACKEND_MODULE_CLIP_VISION) &&
           register_runner_params(ModelComponent::IpAdapter, runners_.ip_adapter, VX_BACKEND_MODULE_DIFFUSION) &&
           register_runner_params(ModelComponent::AudioEncoder, runners_.audio_encoder,
                                  VX_BACKEND_MODULE_AUDIO_ENCODER);
}

// Like the core build, fills a local struct first and touches the slots only after success. The
// main autoencoder must then be present, whether full or tiny, while the preview and audio ones
// may be null.
bool VeltrixGGML::build_vae_runners() {
    vx::model_builders::VAEOptions options;
    options.use_tae          = runners_.uses_tae();
    options.tae_preview_only = runners_.tae_preview_only();
    options.use_audio_vae    = runners_.model_config->has_audio_vae;
    options.vae_load_failed  = runners_.vae_load_failed;
    vx::model_builders::VAERunners runners;
    if (!vx::model_builders::build_vae_runners(model_build_context(), options, runners)) {
        return false;
    }
    runners_.first_stage_model = std::move(runners.vae);
    runners_.preview_vae       = std::move(runners.preview_vae);
    runners_.audio_vae         = std::move(runners.audio_vae);

    // One budget is looked up for the module and handed unchanged to the main and the preview
    // autoencoder.
    const uint64_t budget = compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_VAE);
    runners_.first_stage_model->set_max_graph_vram_bytes(budget);
    if (runners_.preview_vae) {
        runners_.preview_vae->set_max_graph_vram_bytes(budget);
    }
    return register_runner_params(ModelComponent::Vae, runners_.first_stage_model, VX_BACKEND_MODULE_VAE) &&
           register_runner_params(ModelComponent::PreviewVae, runners_.preview_vae, VX_BACKEND_MODULE_VAE) &&
           register_runner_params(ModelComponent::AudioVae, runners_.audio_vae, VX_BACKEND_MODULE_VAE);
}

bool VeltrixGGML::build_control_net_runner() {
    // An id of 0 means that no control net is configured, which counts as success so that callers
    // may request the Control group regardless.
    if (runners_.model_config->control_net_id == 0) {
        return true;
    }
    if (runners_.version.traits().control_in_diffusion_model) {
        // The control branch lives inside the diffusion runner.
        DiffusionModelRunner* runner = runners_.diffusion_model.get();
        // This path needs the Core group to be built already, in this call or an earlier one,
        // because it inspects the stored diffusion runner. A null runner and a runner without
        // control weights end in the same error.
        if (runner == nullptr || !runner->has_control_weights()) {
            // A context without the control the user configured would quietly
            // ignore every control image: refuse it.
            LOG_ERROR("z-image control net file '%s' gives the diffusion model no control weights",
                      runners_.model_config->control_net_path != nullptr ? runners_.model_config->control_net_path
                                                                         : "");
            return false;
        }
        ParamMap params;
        // The map key of each block serves as the name prefix of its weights. Null entries are
        // skipped, and if no weight remains at all the registration is refused below.
        for (const auto& [name, block] : runner->control_blocks()) {
            if (block != nullptr) {
                block->get_param_tensors(params, name);
            }
        }
        if (params.empty()) {
            LOG_ERROR("z-image control net has no param tensors to register");
            return false;
        }
        const auto mode = compute_.backends.params_backend_is_disk(VX_BACKEND_MODULE_DIFFUSION)
                              ? ModelManager::ResidencyMode::Disk
                              : ModelManager::ResidencyMode::Resident;
        // The weights are filed under the ControlNet component but placed on the diffusion
        // module's back-ends, because the diffusion runner computes these blocks. Calling the
        // manager directly also bypasses the layer and row splitting of register_runner_params. No
        // operation map and no byte counter are passed.
        return runners_.model_manager->register_param_tensors(
            ModelComponent::ControlNet, std::move(params), mode, compute_.backend_for(VX_BACKEND_MODULE_DIFFUSION),
            compute_.params_backend_for(VX_BACKEND_MODULE_DIFFUSION), nullptr, false, false, nullptr, 0, VERSION_COUNT);
    }
    // Unlike the core and VAE builders, this one writes straight into the slot. It must leave a
    // runner there when it succeeds, as the next statement dereferences it.
    if (!vx::model_builders::build_control_net_runner(model_build_context(), runners_.control_net)) {
        return false;
    }
    runners_.control_net->set_max_graph_vram_bytes(
        compute_.max_graph_vram_bytes_for_module(VX_BACKEND_MODULE_CONTROLNET));
    return register_runner_params(ModelComponent::ControlNet, runners_.control_net, VX_BACKEND_MODULE_CONTROLNET);
}

bool VeltrixGGML::build_extension_runners() {
    GenerationExtensionInitContext context;
    context.config             = runners_.model_config.get();
    context.version            = runners_.version;
    context.tensors            = &runners_.model_manager->loader.tensor_storage_map;
    context.photo_maker_loaded = runners_.model_config->photo_maker_loaded;
    context.manager            = runners_.model_manager;
    context.n_threads          = compute_.n_threads;
    // The three callbacks capture this, so an extension that keeps them may call them only while
    // the engine is alive. They let an extension ask for back-ends by module without access to the
    // compute settings.
    context.ensure_backend     = [this](VXBackendModule module) { return compute_.ensure_backend_pair(module); };
    context.runtime_backend    = [this](VXBackendModule module) { return compute_.backend_for(module); };
    context.params_backend     = [this](VXBackendModule module) { return compute_.params_backend_for(module); };
    if (!vx::model_builders::build_extension_runners(context, runners_.extensions)) {
        return false;
    }
    for (const auto& extension : runners_.extensions) {
        // The component comes from the extension itself, while the back-end module is the
        // PhotoMaker one for each of them, whatever the extension does.
        if (!register_runner_params(extension->component(), extension, VX_BACKEND_MODULE_PHOTOMAKER)) {
            return false;
        }
    }
    return true;
}

// Lists the runner's weights through the matching collect_params overload and picks one of three
// registrations: row split, layer split, or a single back-end. A null runner counts as success,
// which lets callers pass optional slots unchecked.
template <typename Runner>
bool VeltrixGGML::register_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                         VXBackendModule module, uint64_t* total_bytes) {
    if (runner == nullptr) {
        return true;
    }
    ParamMap params;
    OpMap ops;
    collect_params(*runner, params, ops);
    // For an extension the compiler discards this whole branch, so the split functions are never
    // instantiated with GenerationExtension. Extensions thus go to the single back-end path below.
    if constexpr (!std::is_same_v<Runner, GenerationExtension>) {
        if (module == VX_BACKEND_MODULE_DIFFUSION || module == VX_BACKEND_MODULE_TE) {
            const std::vector<ggml_backend_t> devices = compute_.backends.runtime_backends(module);
            // Splitting needs at least two run-time devices. With two devices, split mode 1
            // distributes rows and any other mode distributes layers; with one device, control
            // falls through to register_collected_params.
            if (devices.size() >= 2) {
                const auto mode = compute_.backends.params_backend_is_disk(module)
                                      ? ModelManager::ResidencyMode::Disk
                                      : ModelManager::ResidencyMode::Resident;
                return compute_.backends.split_mode(module) == 1
                           ? register_row_split_runner_params(component, runner, module, devices, std::move(params),
                                                              ops, mode, total_bytes)
                           : register_layer_split_runner_params(component, runner, module, devices, std::move(params),
                                                                ops, mode, total_bytes);
            }
        }
    }
    return register_collected_params(component, std::move(params), ops, module, total_bytes);
}

// The template body lives in this source file, so other translation units can only link against
// the types instantiated here. A new runner type needs a line in this list and a collect_params
// overload, or the build fails.
template bool VeltrixGGML::register_runner_params<Conditioner>(ModelComponent, const std::shared_ptr<Conditioner>&,
                                                               VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<DiffusionModelRunner>(
    ModelComponent, const std::shared_ptr<DiffusionModelRunner>&, VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<FrozenCLIPVisionEmbedder>(
    ModelComponent, const std::shared_ptr<FrozenCLIPVisionEmbedder>&, VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<IPAdapter::IPAdapterRunner>(
    ModelComponent, const std::shared_ptr<IPAdapter::IPAdapterRunner>&, VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<Wav2Vec2::Wav2Vec2ModelRunner>(
    ModelComponent, const std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner>&, VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<VAE>(ModelComponent, const std::shared_ptr<VAE>&, VXBackendModule,
                                                       uint64_t*);
template bool VeltrixGGML::register_runner_params<AudioVAERunner>(ModelComponent,
                                                                  const std::shared_ptr<AudioVAERunner>&,
                                                                  VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<ControlNet>(ModelComponent, const std::shared_ptr<ControlNet>&,
                                                              VXBackendModule, uint64_t*);
template bool VeltrixGGML::register_runner_params<GenerationExtension>(
    ModelComponent, const std::shared_ptr<GenerationExtension>&, VXBackendModule, uint64_t*);

// Registers weights that belong on a single run-time back-end. The disk or resident mode follows
// from where the module keeps its parameters, and ops is passed by address, so it must stay valid
// during the call.
bool VeltrixGGML::register_collected_params(ModelComponent component, std::map<std::string, ggml_tensor*> params,
                                            const std::map<ggml_tensor*, ggml_op>& ops, VXBackendModule module,
                                            uint64_t* total_bytes) {
    const auto mode = compute_.backends.params_backend_is_disk(module) ? ModelManager::ResidencyMode::Disk
                                                                       : ModelManager::ResidencyMode::Resident;
    const std::vector<ggml_backend_t> devices = compute_.backends.runtime_backends(module);
    // Reached with several devices only by modules or runner types that cannot be split. That is
    // not an error: the weights go to the module's one run-time back-end and the warning tells the
    // user so.
    if (devices.size() >= 2) {
        LOG_WARN("%s module does not support multiple runtime backends; using %s", vx_backend_module_name(module),
                 vx::layer_split_backend_device_display_name(devices[0]).c_str());
    }
    ggml_backend_t runtime = compute_.backend_for(module);
    ggml_backend_t stored  = compute_.params_backend_for(module);
    return runners_.model_manager->register_param_tensors(component, std::move(params), mode, runtime, stored,
                                                          total_bytes, false, false, &ops, 0, VERSION_COUNT);
}

// Works on whatever the slots hold, including runners from earlier calls, so the switches are set
// again each time a group is added. The switches come first, then validation, then loading, then
// the memory summary.
bool VeltrixGGML::validate_and_load_runners() {
    // Per-runner switches, on the slots that hold a runner.
    if (runners_.cond_stage_model) {
        runners_.cond_stage_model->set_flash_attention_enabled(flash_attention_for(VX_BACKEND_MODULE_TE));
    }
    if (runners_.clip_vision) {
        runners_.clip_vision->set_flash_attention_enabled(flash_attention_for(VX_BACKEND_MODULE_CLIP_VISION));
    }
    // The list holds only the slots that are filled and is used twice: here for flash attention
    // and further down for direct convolution.
    const std::vector<GGMLRunner*> autoencoders = [&] {
        std::vector<GGMLRunner*> list;
        for (GGMLRunner* runner :
             std::initializer_list<GGMLRunner*>{runners_.first_stage_model.get(), runners_.preview_vae.get(),
                                                static_cast<GGMLRunner*>(runners_.audio_vae.get())}) {
            if (runner != nullptr) {
                list.push_back(runner);
            }
        }
        return list;
    }();
    if (!autoencoders.empty()) {
        const bool flash = flash_attention_for(VX_BACKEND_MODULE_VAE);
        for (GGMLRunner* runner : autoencoders) {
            runner->set_flash_attention_enabled(flash);
        }
    }
    // The IP adapter follows the diffusion module's flash attention setting, but it is not among
    // the runners that receive the direct convolution switches below.
    std::vector<GGMLRunner*> diffusion_runners;
    for (GGMLRunner* runner :
         std::initializer_list<GGMLRunner*>{runners_.diffusion_model.get(), runners_.high_noise_diffusion_model.get(),
                                            static_cast<GGMLRunner*>(runners_.ip_adapter.get())}) {
        if (runner != nullptr) {
            diffusion_runners.push_back(runner);
        }
    }
    if (!diffusion_runners.empty()) {
        const bool flash = flash_attention_for(VX_BACKEND_MODULE_DIFFUSION);
        for (GGMLRunner* runner : diffusion_runners) {
            runner->set_flash_attention_enabled(flash);
        }
    }
    if (runners_.control_net) {
        runners_.control_net->set_flash_attention_enabled(flash_attention_for(VX_BACKEND_MODULE_CONTROLNET));
    }
    if (runners_.audio_encoder) {
        runners_.audio_encoder->set_flash_attention_enabled(flash_attention_for(VX_BACKEND_MODULE_AUDIO_ENCODER));
    }
    // The call is made only when the configuration asks for it. If it cannot be enabled, the build
    // fails instead of going on with another attention.
    if (runners_.model_config->sage_attn && !set_sage_attention_enabled(true)) {
        return false;
    }
    // The second argument of conv_direct_for selects the dimension: false asks for the 2D setting,
    // true for the 3D one.
    const auto set_conv_direct = [this](GGMLRunner* runner, VXBackendModule module) {
        runner->conv2d_direct_enabled = conv_direct_for(module, false);
        runner->conv3d_direct_enabled = conv_direct_for(module, true);
    };
    for (GGMLRunner* runner : {static_cast<GGMLRunner*>(runners_.diffusion_model.get()),
                               static_cast<GGMLRunner*>(runners_.high_noise_diffusion_model.get())}) {
        if (runner != nullptr) {
            set_conv_direct(runner, VX_BACKEND_MODULE_DIFFUSION);
        }
    }
    for (GGMLRunner* runner : autoencoders) {
        set_conv_direct(runner, VX_BACKEND_MODULE_VAE);
    }
    if (runners_.control_net) {
        set_conv_direct(runners_.control_net.get(), VX_BACKEND_MODULE_CONTROLNET);
    }

    LOG_VERBOSE("validating model metadata");
    // Collects names and name prefixes that validation has to pass over. The set starts empty on
    // each call and depends on the model version and the filled slots, so it has to be gathered
    // after the builders have run.
    std::set<std::string> optional;
    const auto add = [&optional](std::initializer_list<const char*> prefixes) {
        optional.insert(prefixes.begin(), prefixes.end());
    };
    if (const ModelDefinition* definition = runners_.version.record()) {
        optional.insert(definition->ignorable_tensors.begin(), definition->ignorable_tensors.end());
    }
    // A tiny autoencoder that decodes takes the place of the full one.
    if (runners_.uses_tae() && !runners_.tae_preview_only()) {
        // With a preview-only tiny autoencoder the full one still decodes, so in that case its
        // tensors stay subject to validation.
        add({"first_stage_model."});
    }
    for (const auto& extension : runners_.extensions) {
        extension->add_ignore_tensors(optional);
    }
    add({"model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
         "model.diffusion_model.__index_timestep_zero__"});
    if (runners_.audio_encoder) {
        // In wav2vec2 checkpoints these are the output head for transcription and the vector used
        // for masking during training; neither is needed to extract audio features.
        add({"wav2vec2.lm_head.", "wav2vec2.masked_spec_embed"});
    }
    // The audio autoencoder's encoder runs only for reference audio latents.
    if (runners_.audio_vae && runners_.version.traits().reference_audio != ReferenceAudio::Latents) {
        add({"audio_vae.encoder"});
    }
    // The set is moved away here, so any further prefix has to be added above this line.
    runners_.model_manager->set_common_ignore_tensors(std::move(optional));
    // Runs before loading, so a mismatch between registrations and files ends the build before the
    // eager load has read any weights.
    if (!runners_.model_manager->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }

    // Eager loading makes read failures show up now, as a failed build. Otherwise they can appear
    // only when a runner first needs its weights.
    if (compute_.eager_load) {
        if (!runners_.model_manager->load_all_params_eagerly()) {
            LOG_ERROR("model params eager load failed");
            return false;
        }
        LOG_VERBOSE("model metadata validated; weights pre-loaded to params backend");
    } else {
        LOG_VERBOSE("model metadata validated; weights will be prepared lazily");
    }

    // Memory summary per group, placed by the parameter back-end of its module.
    struct GroupSize {
        VXBackendModule module;
        uint64_t bytes;
        // Keeps the text N/A for a group without registered weights; the loop below sets it for
        // the others.
        const char* place;
    };
    GroupSize te{VX_BACKEND_MODULE_TE, runners_.model_manager->registered_params_size({ModelComponent::Conditioner}),
                 "N/A"};
    GroupSize ext{
        VX_BACKEND_MODULE_PHOTOMAKER,
        runners_.model_manager->registered_params_size(runners_.runner_components().at(RunnerGroup::Extensions)),
        "N/A"};
    GroupSize diffusion{VX_BACKEND_MODULE_DIFFUSION,
                        runners_.model_manager->registered_params_size(
                            {ModelComponent::DiffusionModel, ModelComponent::HighNoiseDiffusionModel}),
                        "N/A"};
    GroupSize vae{VX_BACKEND_MODULE_VAE,
                  runners_.model_manager->registered_params_size(runners_.runner_components().at(RunnerGroup::Vae)),
                  "N/A"};
    GroupSize control{VX_BACKEND_MODULE_CONTROLNET,
                      runners_.model_manager->registered_params_size({ModelComponent::ControlNet}), "N/A"};
    uint64_t vram = 0, ram = 0;
    for (GroupSize* group : {&te, &ext, &diffusion, &vae, &control}) {
        // Empty groups are skipped before the back-end is looked up, so a module that has no
        // weights cannot fail the build for lack of one. For a group with weights, a null back-end
        // does fail it.
        if (group->bytes == 0) {
            continue;
        }
        if (compute_.params_backend_for(group->module) == nullptr) {
            return false;
        }
        // Parameters on the CPU back-end count as RAM, on any other as VRAM. With 4096 MiB of text
        // encoder on the CPU and 8192 MiB of diffusion weights on a GPU, the summary shows VRAM
        // 8192, RAM 4096 and a total of 12288.
        const bool on_cpu = compute_.backends.params_backend_is_cpu(group->module);
        (on_cpu ? ram : vram) += group->bytes;
        group->place = on_cpu ? "RAM" : "VRAM";
    }
    LOG_INFO("total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): text_encoders %.2fMB(%s), diffusion_model "
             "%.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), extensions %.2fMB(%s)",
             to_mib(vram + ram), to_mib(vram), to_mib(ram), to_mib(te.bytes), te.place, to_mib(diffusion.bytes),
             diffusion.place, to_mib(vae.bytes), vae.place, to_mib(control.bytes), control.place, to_mib(ext.bytes),
             ext.place);
    return true;
}
