// One runner's weights spread over several devices. Row split keeps the large
// matrices of transformer blocks in one row-split buffer whose rows the
// devices share by their free memory, computing on the main device; the
// graph-cut layer split computes the runner's graph in segments, each on one
// device, and the weights follow the device that computes them.
#include <algorithm>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/execution/layer_split_partition.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip.h"
#include "model/vae/audio_vae.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"

namespace {

using ParamMap = std::map<std::string, ggml_tensor*>;
using OpMap    = std::map<ggml_tensor*, ggml_op>;

constexpr uint64_t kSplitReserveBytes = uint64_t(2) << 30; // kept free on every device
constexpr double kMiB                 = 1024.0 * 1024.0;

// The weights a runner offers for row splitting: the conditioner names its
// own, every other runner all of its weights.
ParamMap row_split_candidates(Conditioner& runner, const ParamMap&) {
    ParamMap candidates;
    runner.get_layer_split_param_tensors(candidates);
    return candidates;
}
// The compiler picks the overload: a Conditioner takes the one above, and every other runner type
// instantiated below must convert to GGMLRunner to land here.
ParamMap row_split_candidates(GGMLRunner&, const ParamMap& params) { return params; }

// A device's share of the rows: its free memory less the reserve, at least
// an eighth of it, in MiB; 1 when the device reports nothing free.
float row_split_weight(ggml_backend_dev_t device) {
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    // The subtraction is done in double because size_t would wrap round when less than the reserve
    // is free. With 10 GiB free the result is max(8, 1.25) = 8 GiB, a weight of 8192; with 2 GiB
    // free it is max(0, 0.25) GiB, a weight of 256. The eighth takes over below about 2.3 GiB.
    const double usable = std::max((double)free - (double)kSplitReserveBytes, (double)free / 8.0);
    const float weight  = (float)(usable / kMiB);
    // A weight of 0 is what the caller's table holds for devices that take no part, so a listed
    // device with no free memory gets 1 instead.
    return weight > 0.0f ? weight : 1.0f;
}

} // namespace

// Checks step by step that a row split is possible and hands over to the layer split at the first
// obstacle. Every such exit comes before the first registration, so the weights are registered
// through one path or the other, not both. The devices list must not be empty, since its first
// entry becomes the main device.
template <typename Runner>
bool VeltrixGGML::register_row_split_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                                   VXBackendModule module, const std::vector<ggml_backend_t>& devices,
                                                   ParamMap params, const OpMap& ops, ModelManager::ResidencyMode mode,
                                                   uint64_t* total_bytes) {
    const char* name = model_component_name(component);
    // Moves params into the layer split and passes on its result. Each use must therefore return
    // at once, as params can't be read afterwards.
    const auto fall_back = [&](const char* reason) {
        LOG_WARN("%s: row split unavailable (%s); falling back to layer split", name, reason);
        return register_layer_split_runner_params(component, runner, module, devices, std::move(params), ops, mode,
                                                  total_bytes);
    };
    ggml_backend_t main          = devices.front();
    ggml_backend_dev_t main_dev  = ggml_backend_get_device(main);
    ggml_backend_reg_t registry  = main_dev != nullptr ? ggml_backend_dev_backend_reg(main_dev) : nullptr;
    if (registry == nullptr) {
        return fall_back("no backend registry");
    }
    const size_t registry_devices = ggml_backend_reg_dev_count(registry);
    // Indexed by a device's position in the registry, not in the devices list. In a registry of
    // four, with the main device at position 2 (10 GiB free) and a second at position 0 (6 GiB
    // free), the table becomes 4096, 0, 8192, 0.
    std::vector<float> weights(registry_devices, 0.0f);
    for (ggml_backend_t backend : devices) {
        ggml_backend_dev_t device = ggml_backend_get_device(backend);
        // The device count is one past the last valid index, so it stands for "not found" until
        // the search succeeds.
        size_t index              = registry_devices;
        for (size_t i = 0; i < registry_devices; ++i) {
            if (ggml_backend_reg_dev_get(registry, i) == device) {
                index = i;
                break;
            }
        }
        // One weight table can describe the devices of a single registry, the main device's. A
        // device from another one has no slot in it, so the whole row split is given up rather
        // than that device dropped.
        if (device == nullptr || index == registry_devices) {
            return fall_back("devices span different backend registries");
        }
        weights[index] = row_split_weight(device);
    }
    ggml_backend_buffer_type_t split_buffer = compute_.backends.split_buffer_type(main, weights);
    if (split_buffer == nullptr) {
        return fall_back("backend has no split buffer type");
    }
    // One budget per participating device, in list order with the main device first.
    std::vector<std::pair<ggml_backend_t, uint64_t>> budgets;
    for (ggml_backend_t backend : devices) {
        budgets.emplace_back(backend, compute_.max_vram.bytes_for_backend(backend));
    }
    runners_.model_manager->set_split_buffer_type(main, split_buffer, budgets);

    const ParamMap candidates = row_split_candidates(*runner, params);
    ParamMap split, regular;
    uint64_t split_bytes = 0;
    // Puts each weight in exactly one of two groups. To be split, it must be offered by the
    // runner, carry a transformer block index in its name and have a shape the split buffer
    // supports; failing one test makes it regular. Entries are copied, not moved, because the
    // fallback below still needs the complete params map.
    for (const auto& [tensor_name, tensor] : params) {
        if (candidates.count(tensor_name) != 0 && vx::layer_split_tensor_block_index(tensor_name) >= 0 &&
            ModelManager::tensor_shape_supports_split_buffer(tensor)) {
            split.emplace(tensor_name, tensor);
            split_bytes += ggml_nbytes(tensor);
        } else {
            regular.emplace(tensor_name, tensor);
        }
    }
    if (split.empty()) {
        return fall_back("no row-splittable transformer block weights found");
    }
    LOG_INFO("%s row split: %zu tensors (%.1f MB) split across %zu devices (main %s)", name, split.size(),
             (double)split_bytes / kMiB, devices.size(), vx::layer_split_backend_device_display_name(main).c_str());
    ggml_backend_t stored = compute_.params_backend_for(module);
    // The two calls differ in the map and in the flag after total_bytes, which is true for the
    // row-split group. Both groups name the main device as compute back-end. The regular group is
    // registered only if the first call succeeds, and it may be empty.
    return runners_.model_manager->register_param_tensors(component, std::move(split), mode, main, stored, total_bytes,
                                                          true, false, &ops, 0, VERSION_COUNT) &&
           runners_.model_manager->register_param_tensors(component, std::move(regular), mode, main, stored,
                                                          total_bytes, false, false, &ops, 0, VERSION_COUNT);
}

// Sets the runner up to cut its graph over the devices, then registers all weights as one group
// under the main device. It is also the fallback of the row split, so it must work for the same
// runner types and accept the same arguments.
template <typename Runner>
bool VeltrixGGML::register_layer_split_runner_params(ModelComponent component, const std::shared_ptr<Runner>& runner,
                                                     VXBackendModule module,
                                                     const std::vector<ggml_backend_t>& devices, ParamMap params,
                                                     const OpMap& ops, ModelManager::ResidencyMode mode,
                                                     uint64_t* total_bytes) {
    const char* name         = model_component_name(component);
    const char* module_name  = vx_backend_module_name(module);
    ggml_backend_t main      = devices.front();
    const bool cpu_among     = std::any_of(devices.begin(), devices.end(), vx_backend_is_cpu);
    // A single CPU entry cancels the split for the whole list, not just for that entry. All
    // weights go to the first device, and the runner's split settings below are left untouched.
    if (cpu_among) {
        LOG_WARN("%s: layer split across a CPU device is not supported; using %s (use --params-backend %s=cpu to keep "
                 "weights in RAM)",
                 name, vx::layer_split_backend_device_display_name(main).c_str(), module_name);
        return runners_.model_manager->register_param_tensors(component, std::move(params), mode, main,
                                                              compute_.params_backend_for(module), total_bytes, false,
                                                              false, &ops, 0, VERSION_COUNT);
    }
    runner->set_runtime_backends(devices);
    // The limits come back in the order of the devices, so entry i of this list belongs to entry i
    // of the list set above. Both must be built from the same vector.
    runner->set_graph_cut_layer_split_backend_vram_limits(compute_.layer_split_vram_limits_for_backends(devices));
    runner->set_graph_cut_layer_split_enabled(true);

    // Decides where the weights are kept. If the module's weights follow its compute device or
    // come from disk, the main device is named as their store and the follow flag goes along with
    // the registration. Otherwise they stay on the module's own weight back-end, whichever device
    // computes them.
    const bool follow =
        compute_.backends.params_backend_follows_runtime(module) || compute_.backends.params_backend_is_disk(module);
    ggml_backend_t stored = nullptr;
    if (follow) {
        stored = main;
        if (stored == nullptr) {
            LOG_ERROR("failed to initialize %s backend", module_name);
            return false;
        }
    } else {
        stored = compute_.params_backend_for(module);
        // No message is needed here, because params_backend_for has already logged the failure.
        if (stored == nullptr) {
            return false;
        }
    }
    LOG_INFO("%s graph-cut layer split: deferring %zu tensors across %zu runtime backends until first graph", name,
             params.size(), devices.size());
    return runners_.model_manager->register_param_tensors(component, std::move(params), mode, main, stored, total_bytes,
                                                          false, follow, &ops, 0, VERSION_COUNT);
}

// The template bodies live in this source file, so other source files can link only to the
// instances made here. Both templates are made together, as the row split calls the layer split
// for the same runner type.
#define VX_SPLIT_RUNNER_INSTANCES(Runner)                                                                            \
    template bool VeltrixGGML::register_row_split_runner_params<Runner>(                                             \
        ModelComponent, const std::shared_ptr<Runner>&, VXBackendModule, const std::vector<ggml_backend_t>&,         \
        ParamMap, const OpMap&, ModelManager::ResidencyMode, uint64_t*);                                             \
    template bool VeltrixGGML::register_layer_split_runner_params<Runner>(                                           \
        ModelComponent, const std::shared_ptr<Runner>&, VXBackendModule, const std::vector<ggml_backend_t>&,         \
        ParamMap, const OpMap&, ModelManager::ResidencyMode, uint64_t*);

// A new runner type passed to either method needs its own line here, or the program will not link.
VX_SPLIT_RUNNER_INSTANCES(Conditioner)
VX_SPLIT_RUNNER_INSTANCES(DiffusionModelRunner)
VX_SPLIT_RUNNER_INSTANCES(FrozenCLIPVisionEmbedder)
VX_SPLIT_RUNNER_INSTANCES(IPAdapter::IPAdapterRunner)
VX_SPLIT_RUNNER_INSTANCES(Wav2Vec2::Wav2Vec2ModelRunner)
VX_SPLIT_RUNNER_INSTANCES(VAE)
VX_SPLIT_RUNNER_INSTANCES(AudioVAERunner)
VX_SPLIT_RUNNER_INSTANCES(ControlNet)

#undef VX_SPLIT_RUNNER_INSTANCES
