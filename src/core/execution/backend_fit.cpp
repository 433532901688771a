/*
 * Splits a model's weights into three components, decides for each one where its weights are kept,
 * and writes the result as back-end text. derive_backend_specs drives the planning: it lists the
 * candidate devices with their budgets, turns any given runtime text into Runtime entries, and
 * passes both to compute_plan. The plan takes components in priority order and charges each
 * placement to a shared tally of device and RAM room, so an earlier choice limits the later ones.
 * Component index, priority and the entries of kComponentModules must stay in step. Apart from
 * planning, prepare_vae_decode_retry_tiling shrinks the decode's tiles one step per failed
 * attempt.
 */
#include "core/execution/backend_fit.h"

#include <algorithm>
#include <climits>
#include <limits>

#include "core/execution/backend_assignment.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/host_memory.h"
#include "core/log.h"
#include "core/util.h"

namespace vx {
namespace backend_fit {
namespace {

constexpr int64_t kMiB         = 1048576;
constexpr int64_t kGiB         = 1073741824;
constexpr int64_t kFreeReserve = 512 * kMiB; // kept free on a device without a budget
constexpr int64_t kMax         = std::numeric_limits<int64_t>::max();

// Indexed by component, so the order must match component_of and measure_components; a swapped
// entry would write one component's devices under another module's name.
const VXBackendModule kComponentModules[] = {VX_BACKEND_MODULE_DIFFUSION, VX_BACKEND_MODULE_TE,
                                             VX_BACKEND_MODULE_VAE};

// Needs b to be zero or more, since kMax - b would itself overflow for a negative b. Sums stick at
// kMax, which then counts as too large to fit anywhere instead of wrapping to a negative size.
int64_t add_saturated(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

// Component index of a tensor name: 0 DiT, 1 Conditioner, 2 VAE; -1 for none.
int component_of(const std::string& name) {
    // The first matching test wins, so the order of the three tests matters:
    // "first_stage_model.conditioner.x" is counted as VAE although it also contains a conditioner
    // marker. The short "vae." and "tae." markers count only at the start of a name.
    if (contains(name, "model.diffusion_model.") || contains(name, "unet.")) {
        return 0;
    }
    if (contains(name, "first_stage_model.") || starts_with(name, "vae.") || starts_with(name, "tae.")) {
        return 2;
    }
    if (contains(name, "text_encoders") || contains(name, "cond_stage_model") || contains(name, "te.text_model.") ||
        contains(name, "conditioner") || starts_with(name, "text_encoder.") ||
        starts_with(name, "text_embedding_projection.") || contains(name, ".aggregate_embed.")) {
        return 1;
    }
    return -1;
}

// The sign of gib selects the rule: positive is a cap, negative is an amount to leave free, zero
// keeps the standard reserve. With 8 GiB free, 6 gives 6 GiB, -1 gives 7 GiB and 0 gives 7.5 GiB.
// The result never exceeds the free memory and does not drop below zero.
int64_t device_budget(int64_t free_bytes, float gib) {
    if (gib > 0.0f) {
        return static_cast<int64_t>(
            std::min(static_cast<double>(gib) * 1024.0 * 1048576.0, static_cast<double>(free_bytes)));
    }
    if (gib < 0.0f) {
        return static_cast<int64_t>(
            std::max(static_cast<double>(free_bytes) + static_cast<double>(gib) * 1024.0 * 1048576.0, 0.0));
    }
    return free_bytes > kFreeReserve ? free_bytes - kFreeReserve : 0;
}

std::vector<Device> candidate_devices(const vx::ggml_graph_cut::MaxVramAssignment& max_vram, bool gpus_only) {
    std::vector<Device> devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev              = ggml_backend_dev_get(i);
        const enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
        // Without a runtime text only discrete and integrated GPUs may be picked. When the user
        // named devices, other non-CPU types are listed too, so that a named accelerator can be
        // matched to an index. The CPU is left out in both cases, which is why a CPU runtime ends
        // up with no device indices.
        const bool keep = gpus_only ? (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU)
                                    : type != GGML_BACKEND_DEVICE_TYPE_CPU;
        if (!keep) {
            continue;
        }
        Device device;
        const char* name        = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        device.name             = name != nullptr ? name : "";
        device.description      = description != nullptr ? description : "";
        device.type             = type;
        size_t free_bytes       = 0;
        size_t total_bytes      = 0;
        ggml_backend_dev_memory(dev, &free_bytes, &total_bytes);
        device.free_bytes = static_cast<int64_t>(std::min<uint64_t>(free_bytes, static_cast<uint64_t>(kMax)));
        float gib         = max_vram.default_gib;
        // Keys are looked up in lower case, and derive_backend_specs canonicalizes them before
        // calling this. A device without an entry of its own takes the default setting.
        auto it           = max_vram.backend_gib.find(to_lower(device.name));
        if (it != max_vram.backend_gib.end()) {
            gib = it->second;
        }
        device.budget_bytes = device_budget(device.free_bytes, gib);
        devices.push_back(device);
    }
    return devices;
}

// The GPU with the largest positive budget, else any device with one; -1 for none.
int64_t best_device(const std::vector<Device>& devices) {
    // The first pass looks at discrete GPUs only, the second at the other types, so an integrated
    // GPU with 16 GiB loses to a discrete one with 4 GiB. The strict comparison keeps the earlier
    // device on a tie.
    for (const bool gpu_pass : {true, false}) {
        int64_t best = -1;
        for (size_t i = 0; i < devices.size(); ++i) {
            if ((devices[i].type == GGML_BACKEND_DEVICE_TYPE_GPU) != gpu_pass || devices[i].budget_bytes <= 0) {
                continue;
            }
            if (best < 0 || devices[i].budget_bytes > devices[best].budget_bytes) {
                best = static_cast<int64_t>(i);
            }
        }
        if (best >= 0) {
            return best;
        }
    }
    return -1;
}

// A tenth of the RAM, at least 2 GiB, stays free; 0 when the RAM is unknown.
int64_t ram_budget(int64_t available_ram) {
    if (available_ram < 0) {
        return 0;
    }
    // The 2 GiB floor applies below 20 GiB: 16 GiB available gives 14 GiB, 64 GiB gives 57.6 GiB,
    // and 1 GiB gives 0.
    return std::max<int64_t>(available_ram - std::max<int64_t>(available_ram / 10, 2 * kGiB), 0);
}

bool lists(const Runtime& runtime, int64_t device) {
    return std::find(runtime.device_indices.begin(), runtime.device_indices.end(), device) !=
           runtime.device_indices.end();
}

void append_item(std::string& text, const char* module, const std::string& value) {
    if (!text.empty()) {
        text += ",";
    }
    text += std::string(module) + "=" + value;
}

// The text is passed as an argument, not as the format, so a percent sign in a device name is
// printed as it is.
void log_error_text(const std::string& text) { LOG_ERROR("%s", text.c_str()); }

} // namespace

Plan compute_plan(const std::vector<Component>& components, const std::vector<Device>& devices,
                  int64_t available_ram, const std::vector<Runtime>& runtimes) {
    Plan plan;
    int64_t ram_left    = ram_budget(available_ram);
    plan.primary_device = best_device(devices);
    // Given runtimes are used even if no device has a budget, since they may name the CPU. Only
    // with neither runtimes nor a usable device does the plan stay invalid, with its decisions
    // empty.
    if (!runtimes.empty()) {
        plan.runtimes = runtimes;
    } else if (plan.primary_device < 0) {
        return plan;
    } else {
        Runtime primary;
        primary.devices        = devices[plan.primary_device].name;
        primary.device_indices = {plan.primary_device};
        plan.runtimes.assign(components.size(), primary);
    }
    // Gives each component an entry; one added here has no device indices and is treated below
    // like a component that computes on the CPU.
    plan.runtimes.resize(components.size());
    plan.decisions.assign(components.size(), Decision());

    std::vector<int64_t> remaining;
    for (const Device& device : devices) {
        remaining.push_back(std::max<int64_t>(device.budget_bytes, 0));
    }

    std::vector<size_t> order(components.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Priority settles who gets first claim on device memory. The stable sort keeps list order
    // among equal priorities, so the same input gives the same plan.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return components[a].priority < components[b].priority; });

    // What device d must keep free for computing while c's weights are placed.
    auto need = [&](int64_t d, size_t c) {
        int64_t result = 0;
        for (size_t j = 0; j < components.size(); ++j) {
            if (components[j].params_bytes <= 0 || !lists(plan.runtimes[j], d)) {
                continue;
            }
            int64_t extra = 0;
            // Weights already placed on the compute device were taken from remaining, so they add
            // nothing here. An earlier component placed elsewhere counts in full, as its weights
            // must still find room on d while it computes; a later, undecided one counts only its
            // largest tensor.
            if (j != c && plan.decisions[j].placement != kPlacementComputeDevice) {
                extra = components[j].priority < components[c].priority ? components[j].params_bytes
                                                                         : components[j].max_tensor_bytes;
            }
            // The maximum, not the sum, is taken: the components are assumed to compute one after
            // another, so the device needs room for the most demanding one only.
            result = std::max(result, add_saturated(components[j].compute_reserve, extra));
        }
        return result;
    };
    // Example with one device of 12 GiB, reserves of 2, 2 and 1 GiB, weights of 6, 5 and 0.3 GiB
    // and largest tensors of 0.5 GiB for the conditioner and 0.1 GiB for the VAE. DiT needs 2.5
    // free, leaving 9.5, and fits. The conditioner then finds 6 - 2 = 4 and does not. For the VAE
    // the need is 2 + 5 = 7, above the 6 remaining, so even its small weights go elsewhere.
    auto fits = [&](int64_t d, size_t c, int64_t bytes) {
        const int64_t left = remaining[d] - need(d, c);
        return left >= 0 && left >= bytes;
    };

    for (size_t c : order) {
        const int64_t P = components[c].params_bytes;
        if (P <= 0) {
            continue;
        }
        const Runtime& runtime = plan.runtimes[c];
        Decision& decision     = plan.decisions[c];
        // No listed device computes this component, so its weights go to RAM or, if they do not
        // fit there, keep the default placement, disk. Another GPU is not tried.
        if (runtime.device_indices.empty()) {
            if (ram_left >= P) {
                decision.placement = kPlacementRam;
                ram_left -= P;
            }
            continue;
        }
        bool on_compute = true;
        // With several devices each one must have room for the whole weights, and each is charged
        // the full size below; no share per device is assumed.
        for (int64_t d : runtime.device_indices) {
            on_compute = on_compute && fits(d, c, P);
        }
        if (on_compute) {
            decision.placement = kPlacementComputeDevice;
            decision.device    = runtime.device_indices.front();
            for (int64_t d : runtime.device_indices) {
                remaining[d] -= P;
            }
            continue;
        }
        if (ram_left >= P) {
            decision.placement = kPlacementRam;
            ram_left -= P;
            continue;
        }
        int64_t other = -1;
        // Devices that compute this component are skipped, as the weights have already failed to
        // fit across them. Among the rest the one with the most room left wins, after fits has
        // held back what components computing there need. If none qualifies the decision stays on
        // disk.
        for (size_t d = 0; d < devices.size(); ++d) {
            const int64_t index = static_cast<int64_t>(d);
            if (lists(runtime, index) || !fits(index, c, P)) {
                continue;
            }
            if (other < 0 || remaining[d] > remaining[other]) {
                other = index;
            }
        }
        if (other >= 0) {
            decision.placement = kPlacementOtherGpu;
            decision.device    = other;
            remaining[other] -= P;
        }
    }
    plan.valid = true;
    return plan;
}

std::vector<Component> measure_components(const std::vector<WeightSize>& weights) {
    std::vector<Component> components(3);
    const char* names[]       = {"DiT", "Conditioner", "VAE"};
    const int64_t reserves[]  = {2 * kGiB, 2 * kGiB, 1 * kGiB};
    // The index doubles as priority, so DiT gets first claim on device memory, then the
    // conditioner, then the VAE.
    for (int i = 0; i < 3; ++i) {
        components[i].priority        = i;
        components[i].name            = names[i];
        components[i].compute_reserve = reserves[i];
    }
    for (const WeightSize& weight : weights) {
        const int index = component_of(weight.name);
        if (index < 0) {
            continue;
        }
        // A negative size counts as zero, which keeps the sums growing only and meets the
        // precondition of add_saturated.
        const int64_t bytes                = std::max<int64_t>(weight.bytes, 0);
        components[index].params_bytes     = add_saturated(components[index].params_bytes, bytes);
        components[index].max_tensor_bytes = std::max(components[index].max_tensor_bytes, bytes);
    }
    return components;
}

bool derive_backend_specs(const std::vector<Component>& components, vx::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec) {
    std::string error;
    if (!max_vram.canonicalize_backend_keys(&error)) {
        log_error_text(error);
        return false;
    }
    vx_backend_resolve_name(""); // loads the back-end registries

    // Taken before backend_spec is extended below; testing the text later would mistake text added
    // here for the user's own.
    const bool backend_given          = !backend_spec.empty();
    const std::vector<Device> devices = candidate_devices(max_vram, !backend_given);
    const int64_t best                = best_device(devices);

    std::vector<Runtime> runtimes;
    if (backend_given) {
        VXBackendAssignment assignment;
        if (!vx_parse_backend_assignment(backend_spec, &assignment, &error)) {
            log_error_text(error);
            return false;
        }
        for (size_t c = 0; c < components.size(); ++c) {
            const char* module = vx_backend_module_name(kComponentModules[c]);
            std::string text   = assignment.get(kComponentModules[c]);
            // A module the text leaves open gets the best device, or the CPU without one. The
            // choice is appended so that the text agrees with the plan: "te=cpu" with best device
            // GPU0 becomes "te=cpu,diffusion=GPU0,vae=GPU0". Components without weights are not
            // written.
            if (text.empty()) {
                text = best >= 0 ? devices[best].name : "cpu";
                if (components[c].params_bytes >= 1) {
                    append_item(backend_spec, module, text);
                }
            }
            Runtime runtime;
            for (const std::string& raw : split_string(text, '&')) {
                const std::string piece = trim(raw);
                if (piece.empty()) {
                    continue;
                }
                const std::string resolved = vx_backend_resolve_name(piece);
                if (resolved.empty()) {
                    log_error_text("backend '" + piece + "' was not found");
                    return false;
                }
                runtime.devices += (runtime.devices.empty() ? "" : "&") + resolved;
                // A resolved name that is not a candidate, such as the CPU, stays in the device
                // text but adds no index. Repeated names add one index, so a device is not charged
                // twice for the same weights.
                for (size_t d = 0; d < devices.size(); ++d) {
                    if (devices[d].name == resolved && !lists(runtime, static_cast<int64_t>(d))) {
                        runtime.device_indices.push_back(static_cast<int64_t>(d));
                    }
                }
            }
            runtimes.push_back(runtime);
        }
    }

    const int64_t available_ram = vx_available_ram_bytes();
    const Plan plan             = compute_plan(components, devices, available_ram, runtimes);
    // Any weight back-end text from the caller is replaced, even when no plan can be made.
    params_backend_spec.clear();
    if (!plan.valid) {
        if (devices.empty()) {
            LOG_WARN("auto-fit: no GPU devices; using the default backend");
        } else {
            LOG_WARN("auto-fit: no GPU memory budget available; using CPU");
            backend_spec = "cpu";
        }
        return true;
    }

    LOG_INFO("auto-fit plan:");
    LOG_INFO("  devices:");
    for (const Device& device : devices) {
        LOG_INFO("    %-12s %-32s free %6lld MiB, budget %6lld MiB", device.name.c_str(), device.description.c_str(),
                 static_cast<long long>(device.free_bytes / kMiB), static_cast<long long>(device.budget_bytes / kMiB));
    }
    if (available_ram < 0) {
        LOG_WARN("auto-fit: available RAM is unknown; skipping CPU parameter residency");
    } else {
        LOG_INFO("    RAM          free %6lld MiB, params budget %6lld MiB",
                 static_cast<long long>(available_ram / kMiB), static_cast<long long>(ram_budget(available_ram) / kMiB));
    }
    LOG_INFO("  compute-device weight cache priority: diffusion > te > vae");
    LOG_INFO("  components (params: compute device -> RAM -> other GPU -> disk):");
    // Translates a placement into the grammar's value. The empty string stands for weights that
    // stay with the computing device; such modules are left out of the text, and VXBackendManager
    // then uses the runtime back end for them.
    auto params_target = [&](const Decision& decision) -> std::string {
        switch (decision.placement) {
        case kPlacementComputeDevice:
            return "";
        case kPlacementRam:
            return "cpu";
        case kPlacementOtherGpu:
            return devices[decision.device].name;
        default:
            return "disk";
        }
    };
    for (size_t c = 0; c < components.size(); ++c) {
        if (components[c].params_bytes <= 0) {
            continue;
        }
        const Decision& decision = plan.decisions[c];
        const std::string params =
            decision.placement == kPlacementComputeDevice ? plan.runtimes[c].devices : params_target(decision);
        LOG_INFO("    %-12s params %6lld MiB, compute reserve %5lld MiB -> compute %s, params %s", components[c].name,
                 static_cast<long long>(components[c].params_bytes / kMiB),
                 static_cast<long long>(components[c].compute_reserve / kMiB), plan.runtimes[c].devices.c_str(),
                 params.c_str());
    }

    for (size_t c = 0; c < components.size(); ++c) {
        if (components[c].params_bytes <= 0) {
            continue;
        }
        const char* module = vx_backend_module_name(kComponentModules[c]);
        if (!backend_given) {
            append_item(backend_spec, module, plan.runtimes[c].devices);
        }
        if (plan.decisions[c].placement != kPlacementComputeDevice) {
            append_item(params_backend_spec, module, params_target(plan.decisions[c]));
        }
    }

    for (const Device& device : devices) {
        // Stores the resolved budget as a plain cap: 8 GiB free with a setting of -1 is saved as
        // 7. A zero budget is not stored, because device_budget reads 0 as a request for the
        // standard reserve, not as no memory.
        if (device.budget_bytes > 0) {
            max_vram.backend_gib[to_lower(device.name)] =
                static_cast<float>(static_cast<double>(device.budget_bytes) / static_cast<double>(kGiB));
        }
    }
    max_vram.resolved_bytes.clear();

    const bool has_params = !params_backend_spec.empty();
    LOG_INFO("auto-fit: --backend \"%s\"%s%s%s", backend_spec.empty() ? "(default)" : backend_spec.c_str(),
             has_params ? " --params-backend \"" : "", has_params ? params_backend_spec.c_str() : "",
             has_params ? "\"" : "");
    return true;
}

bool prepare_vae_decode_retry_tiling(vx::TilingConfig& config, bool temporal_tiling_supported, ggml_status status,
                                     int tile_w, int tile_h, int scale) {
    if (status != GGML_STATUS_ALLOC_FAILED) {
        return false;
    }
    // Temporal tiling is tried first and leaves the spatial tile size alone. It can be switched on
    // only once, so the next failure goes on to the halving below.
    if (temporal_tiling_supported && !config.temporal_tiling) {
        config.temporal_tiling = true;
        LOG_WARN("VAE decode ran out of memory; retrying with %s tiling",
                 config.enabled ? "spatial+temporal" : "temporal");
        return true;
    }
    if (tile_w < 1 || tile_h < 1 || scale < 1) {
        return false;
    }
    // Halves each side down to a floor of 4 cells: 64, 32, 16, 8, 4. A side already below 4 is
    // kept by the min further down. Once neither side can shrink, as at 4x4, the function returns
    // false, which ends the retries if the caller passes the tile size it last used.
    const int new_w = tile_w <= 9 ? 4 : tile_w / 2;
    const int new_h = tile_h <= 9 ? 4 : tile_h / 2;
    if (new_w >= tile_w && new_h >= tile_h) {
        return false;
    }
    // Multiplies in 64 bits and caps at INT_MAX, so a large scale cannot overflow. A 64x6 tile at
    // scale 8 becomes 32x4 cells, stored as 256x32 pixels.
    auto pixels = [scale](int cells) {
        return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(cells) * scale, INT_MAX));
    };
    config.enabled     = true;
    config.rel_size_w  = 0.0f;
    config.rel_size_h  = 0.0f;
    config.tile_size_w = pixels(std::min(new_w, tile_w));
    config.tile_size_h = pixels(std::min(new_h, tile_h));
    LOG_WARN("Reducing VAE decode tiles from %dx%d to %dx%d image pixels", pixels(tile_w), pixels(tile_h),
             config.tile_size_w, config.tile_size_h);
    LOG_WARN("VAE decode ran out of memory; retrying with %s tiling",
             config.temporal_tiling ? "spatial+temporal" : "spatial");
    return true;
}

} // namespace backend_fit
} // namespace vx
