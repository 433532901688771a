// Flash-attention probe.

#include "core/probe/flash_attn.h"

#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"

namespace {

// Checks the registry name first, so a matching device driven through another back-end is not
// accepted. The description is then split at white space, and both words must appear whole, in any
// order; a word with other characters attached does not match.
bool is_vulkan_nvidia_rtx(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr) {
        return false;
    }
    ggml_backend_reg_t reg      = ggml_backend_dev_backend_reg(dev);
    const char*        reg_name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    if (reg_name == nullptr || std::strcmp(reg_name, "Vulkan") != 0) {
        return false;
    }
    const char*        description = ggml_backend_dev_description(dev);
    // A stream cannot be built from a null pointer, so a missing description becomes empty text,
    // which yields no words and hence false.
    std::istringstream words(description != nullptr ? description : "");
    bool               nvidia = false, rtx = false;
    for (std::string word; words >> word;) {
        nvidia = nvidia || word == "NVIDIA";
        rtx    = rtx || word == "RTX";
    }
    return nvidia && rtx;
}

} // namespace

void build_flash_attention_probe(BackendProbeGraph& graph, ggml_backend_t backend, int64_t seq_len,
                                 int64_t head_size, bool flash) {
    ggml_context* ctx = graph.ctx;
    if (ctx == nullptr) {
        return;
    }
    // Width is heads times head size: with a head size of 64 and a length of 512, each tensor is
    // [256, 512, 1]. All three are F32 and contiguous, as the default input filling requires.
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4 * head_size, seq_len, 1);
    ggml_tensor* k = ggml_dup_tensor(ctx, q);
    ggml_tensor* v = ggml_dup_tensor(ctx, q);
    graph.inputs   = {q, k, v};

    GGMLRunnerContext runner_ctx;
    runner_ctx.backend  = backend;
    runner_ctx.ggml_ctx = ctx;
    bool         used   = false;
    ggml_tensor* out    = ggml_ext_attention_ext(&runner_ctx, q, k, v, 4, nullptr, false, flash, 1.0f, &used);
    // The attention helper reports through `used` whether it took the flash path. Clearing the
    // output when it did not makes supported() fail; otherwise the variant would be plain
    // attention, timed against itself.
    graph.output        = flash && !used ? nullptr : out;
}

bool vx_probe_flash_attention(ggml_backend_t backend, int n_threads) {
    if (backend == nullptr) {
        return false;
    }
    const char* name = ggml_backend_name(backend);
    try {
        {
            // The flash graph has to be supported before any rule by back-end kind applies, so
            // even a favoured device gets "off" when it lacks the operation. The scope releases
            // the trial graph before timing.
            BackendProbeGraph probe(backend, 128);
            build_flash_attention_probe(probe, backend, 512, 64, true);
            if (probe.ctx == nullptr) {
                LOG_INFO("flash attention auto: %s -> off (probe graph unavailable)", name);
                return false;
            }
            if (!probe.supported()) {
                LOG_INFO("flash attention auto: %s -> off (unsupported probe graph)", name);
                return false;
            }
        }
        // From here the first matching rule wins and returns without running a graph. Only devices
        // that match none of the four go on to the timed comparison.
        if (vx_backend_is_cpu(backend)) {
            LOG_INFO("flash attention auto: %s -> on (CPU)", name);
            return true;
        }
        if (vx_backend_supports_cuda_mma(backend)) {
            LOG_INFO("flash attention auto: %s -> on (CUDA MMA)", name);
            return true;
        }
        if (vx_backend_supports_hip_mma(backend)) {
            LOG_INFO("flash attention auto: %s -> on (HIP MMA)", name);
            return true;
        }
        if (is_vulkan_nvidia_rtx(backend)) {
            LOG_INFO("flash attention auto: %s -> on (Vulkan NVIDIA RTX)", name);
            return true;
        }

        std::vector<BackendProbeCase> cases;
        // The second case doubles both length and head size, so each head's score matrix grows
        // from 512 * 512 to 1024 * 1024 entries. Times are summed over the cases, so the larger
        // one usually weighs most in the decision.
        for (const auto& [seq_len, head_size] :
             {std::pair<int64_t, int64_t>{512, 64}, std::pair<int64_t, int64_t>{1024, 128}}) {
            BackendProbeCase probe_case;
            // Everything is captured by value, since the builder is called later, once with
            // variant false for plain attention and once with true for flash.
            probe_case.build = [backend, seq_len = seq_len, head_size = head_size](BackendProbeGraph& graph,
                                                                                   bool variant) {
                build_flash_attention_probe(graph, backend, seq_len, head_size, variant);
            };
            // Input filling and output comparison stay unset, so the runner uses its F32 sequence
            // and its tolerance check. Flash attention must therefore agree with plain attention
            // numerically before its speed counts.
            cases.push_back(std::move(probe_case));
        }
        const BackendProbeResult result = vx_run_backend_probe(backend, n_threads, cases, BackendProbeOptions{});
        if (!result.ok) {
            LOG_WARN("flash attention auto: %s -> off (%s)", name, result.error.c_str());
            return false;
        }
        LOG_INFO("flash attention auto: %s -> %s (probe: normal %.3f ms, flash %.3f ms)", name,
                 result.variant_faster ? "on" : "off", result.baseline_ms, result.variant_ms);
        return result.variant_faster;
    } catch (const std::exception& e) {
        // An exception from the trial graph or from building the cases ends here as "off", so a
        // failed probe does not stop the caller.
        LOG_WARN("flash attention auto: %s -> off (probe failed: %s)", name, e.what());
        return false;
    }
}
