// Back-ends of the generation context per module: flash attention, direct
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
    // Any word other than on or off returns false with value already overwritten to false, so
    // callers may read value only when the result is true.
    const std::string& choice = assignment.get(module);
    value                     = choice == "on";
    return value || choice == "off";
}

} // namespace

// Three sources are asked in turn and the first that decides wins: the per-module assignment, then
// the two plain flags when the mode text is empty, then a probe of the module's back-ends.
bool VeltrixGGML::flash_attention_for(VXBackendModule module) {
    bool fixed = false;
    if (assigned_switch(compute_.flash_attn_assignment, module, fixed)) {
        return fixed;
    }
    if (runners_.model_config != nullptr && runners_.model_config->flash_attn_mode[0] == '\0') {
        if (runners_.model_config->flash_attn) {
            return true;
        }
        // The diffusion-only flag counts for that module alone: with just this flag set, the VAE
        // module gets false here and no probe runs.
        return runners_.model_config->diffusion_flash_attn && module == VX_BACKEND_MODULE_DIFFUSION;
    }
    const int threads = compute_.n_threads;
    return compute_.probe_all_backends(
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
        const bool legacy = module == VX_BACKEND_MODULE_VAE ? runners_.model_config->vae_conv_direct
                                                            : runners_.model_config->diffusion_conv_direct;
        // Only a set flag settles the matter. Unlike in flash_attention_for, a cleared one falls
        // through to the probe, which may still turn direct convolution on.
        if (legacy) {
            return true;
        }
    }
    // The probe's answer depends on three_d, so 2D and 3D results are kept in separate caches.
    return compute_.probe_all_backends(
        module, three_d ? compute_.conv3d_direct_probe_cache : compute_.conv2d_direct_probe_cache,
        [three_d](ggml_backend_t backend) { return vx_probe_conv_direct(backend, three_d); },
        "conv%dd direct auto: %s -> off (compute devices disagree)", three_d ? 3 : 2);
}

bool VeltrixGGML::set_sage_attention_enabled(bool enabled) {
    if (runners_.diffusion_model == nullptr) {
        return false;
    }
    if (enabled) {
        // The context holds metadata only (no_alloc is true): the tensors get types and shapes but
        // no data, which is enough to ask a back-end about an operation that is never run.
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
        // node lives in ctx, so the context is freed only after the last query, yet before the
        // early return so that both outcomes release it.
        ggml_free(ctx);
        if (!supported) {
            return false;
        }
    }
    for (DiffusionModelRunner* runner : {runners_.diffusion_model.get(), runners_.high_noise_diffusion_model.get()}) {
        // Cached buffers and cut plans made under the old setting are dropped before the switch
        // flips; a runner already in the requested state keeps them.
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
