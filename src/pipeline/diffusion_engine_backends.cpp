// Back-ends of the generation context per module: compute and weight
// back-ends, graph memory budgets, device split, flash attention, direct
// convolution and the sage attention switch.
#include <algorithm>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "core/probe/conv_direct.h"
#include "core/probe/flash_attn.h"
#include "model/diffusion/model.h"
#include "pipeline/diffusion_engine.h"

namespace {

// True when the module's entry (or the default) is "on" or "off"; `value` is then the switch.
bool assigned_switch(const VXBackendAssignment& assignment, VXBackendModule module, bool& value) {
    const std::string& choice = assignment.get(module);
    value                     = choice == "on";
    return value || choice == "off";
}

} // namespace

ggml_backend_t VeltrixGGML::backend_for(VXBackendModule module) {
    ggml_backend_t backend = compute_.backends.runtime_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", vx_backend_module_name(module));
    }
    return backend;
}

ggml_backend_t VeltrixGGML::params_backend_for(VXBackendModule module) {
    ggml_backend_t backend = compute_.backends.params_backend(module);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", vx_backend_module_name(module));
    }
    return backend;
}

bool VeltrixGGML::ensure_backend_pair(VXBackendModule module) {
    return backend_for(module) != nullptr && params_backend_for(module) != nullptr;
}

uint64_t VeltrixGGML::max_graph_vram_bytes_for_module(VXBackendModule module) {
    return compute_.max_vram.bytes_for_backend(backend_for(module));
}

std::vector<uint64_t> VeltrixGGML::layer_split_vram_limits_for_backends(const std::vector<ggml_backend_t>& list) {
    std::vector<uint64_t> limits;
    limits.reserve(list.size());
    for (ggml_backend_t backend : list) {
        limits.push_back(compute_.max_vram.bytes_for_backend(backend));
    }
    return limits;
}

bool VeltrixGGML::init_backend() {
    std::string error;
    if (!compute_.backends.init(compute_.backend_spec.c_str(), compute_.params_backend_spec.c_str(), compute_.split_mode_spec.c_str(), &error)) {
        LOG_ERROR("backend config failed: %s", error.c_str());
        return false;
    }
    return ensure_backend_pair(VX_BACKEND_MODULE_DIFFUSION);
}

bool VeltrixGGML::split_active(bool row) {
    for (VXBackendModule module : {VX_BACKEND_MODULE_DIFFUSION, VX_BACKEND_MODULE_TE}) {
        if ((compute_.backends.split_mode(module) == 1) == row && compute_.backends.runtime_backends(module).size() > 1) {
            return true;
        }
    }
    return false;
}

bool VeltrixGGML::row_split_active() { return split_active(true); }

bool VeltrixGGML::graph_cut_layer_split_active() { return split_active(false); }

bool VeltrixGGML::probe_all_backends(VXBackendModule module, std::unordered_map<ggml_backend_t, bool>& cache,
                                     const std::function<bool(ggml_backend_t)>& probe, const char* disagree_format,
                                     int dims) {
    const std::vector<ggml_backend_t> list = compute_.backends.runtime_backends(module);
    size_t yes                             = 0;
    for (ggml_backend_t backend : list) {
        auto found = cache.find(backend);
        if (found == cache.end()) {
            found = cache.emplace(backend, probe(backend)).first;
        }
        yes += found->second ? 1 : 0;
    }
    if (yes > 0 && yes < list.size()) {
        if (dims > 0) {
            LOG_INFO(disagree_format, dims, vx_backend_module_name(module));
        } else {
            LOG_INFO(disagree_format, vx_backend_module_name(module));
        }
    }
    return !list.empty() && yes == list.size();
}

bool VeltrixGGML::flash_attention_for(VXBackendModule module) {
    bool fixed = false;
    if (assigned_switch(compute_.flash_attn_assignment, module, fixed)) {
        return fixed;
    }
    if (runners_.model_config != nullptr && runners_.model_config->flash_attn_mode[0] == '\0') {
        if (runners_.model_config->flash_attn) {
            return true;
        }
        return runners_.model_config->diffusion_flash_attn && module == VX_BACKEND_MODULE_DIFFUSION;
    }
    const int threads = compute_.n_threads;
    return probe_all_backends(
        module, compute_.flash_attn_probe_cache,
        [threads](ggml_backend_t backend) { return vx_probe_flash_attention(backend, threads); },
        "flash attention auto: %s -> off (compute devices disagree)", 0);
}

bool VeltrixGGML::conv_direct_for(VXBackendModule module, bool three_d) {
    bool fixed = false;
    if (assigned_switch(compute_.conv_direct_assignment, module, fixed)) {
        return fixed;
    }
    if (runners_.model_config != nullptr && runners_.model_config->conv_direct_mode[0] == '\0') {
        const bool legacy =
            module == VX_BACKEND_MODULE_VAE ? runners_.model_config->vae_conv_direct : runners_.model_config->diffusion_conv_direct;
        if (legacy) {
            return true;
        }
    }
    return probe_all_backends(
        module, three_d ? compute_.conv3d_direct_probe_cache : compute_.conv2d_direct_probe_cache,
        [three_d](ggml_backend_t backend) { return vx_probe_conv_direct(backend, three_d); },
        "conv%dd direct auto: %s -> off (compute devices disagree)", three_d ? 3 : 2);
}

bool VeltrixGGML::set_sage_attention_enabled(bool enabled) {
    if (runners_.diffusion_model == nullptr) {
        return false;
    }
    if (enabled) {
        ggml_init_params params{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(params);
        GGMLRunnerContext runner_ctx;
        runner_ctx.ggml_ctx = ctx;
        ggml_tensor* q      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 128, 1, 1);
        ggml_tensor* k      = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 128, 1, 1);
        ggml_tensor* v      = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 128, 128, 1, 1);
        ggml_tensor* node   = ggml_ext_sage_attn(&runner_ctx, q, k, v, 0.088388346f, GGML_SAGE_ATTN_MODE_0);
        bool supported      = true;
        for (ggml_backend_t backend : compute_.backends.runtime_backends(VX_BACKEND_MODULE_DIFFUSION)) {
            if (node == nullptr || !ggml_backend_supports_op(backend, node)) {
                LOG_ERROR("SageAttention is unavailable on %s; it requires patched GGML, CUDA Toolkit 12.0 or newer, "
                          "and SM80 or newer kernels",
                          ggml_backend_name(backend));
                supported = false;
            }
        }
        ggml_free(ctx);
        if (!supported) {
            return false;
        }
    }
    for (DiffusionModelRunner* runner : {runners_.diffusion_model.get(), runners_.high_noise_diffusion_model.get()}) {
        if (runner != nullptr && runner->sage_attn_enabled != enabled) {
            runner->free_cache_ctx_and_buffer();
            runner->free_graph_cut_plans();
            runner->sage_attn_enabled = enabled;
        }
    }
    if (enabled) {
        LOG_INFO("Using SageAttention in the diffusion model; CUDA selects the supported kernel, unsupported layers use "
                 "flash/default attention");
    }
    return true;
}
