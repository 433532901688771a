// Direct-convolution probe.

#include "core/probe/conv_direct.h"

#include <cmath>
#include <exception>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"

// Without a context it returns with the output still null, which supported() then reports as
// false. The input goes first in graph.inputs although the convolution calls take the kernel
// first; initialize_conv_probe_inputs reads the channel count from that first entry.
void build_conv_direct_probe(BackendProbeGraph& graph, bool three_d, bool direct, int64_t size, int64_t channels) {
    ggml_context* ctx = graph.ctx;
    if (ctx == nullptr) {
        return;
    }
    const int64_t c = channels;
    if (!three_d) {
        ggml_tensor* input  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, size, size, c, 1);
        ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, c, c);
        graph.inputs        = {input, kernel};
        graph.output        = direct ? ggml_conv_2d_direct(ctx, kernel, input, 1, 1, 1, 1, 1, 1)
                                     : ggml_conv_2d(ctx, kernel, input, 1, 1, 1, 1, 1, 1);
        return;
    }
    // In 3-D the channels sit on axis 3 and both channel counts of the kernel share its last axis.
    // Size 32 with 64 channels gives an input of [16, 16, 4, 64] and a kernel of [3, 3, 3, 4096].
    ggml_tensor* input  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, size / 2, size / 2, 4, c);
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 3, c * c);
    graph.inputs        = {input, kernel};
    // The direct call is told input channels, batch and output channels explicitly, as the packed
    // axes do not show them. The other call takes the input channels alone and derives the rest
    // from the shapes.
    graph.output        = direct ? ggml_conv_3d_direct(ctx, kernel, input, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                       static_cast<int>(c), 1, static_cast<int>(c))
                                 : ggml_conv_3d(ctx, kernel, input, c, 1, 1, 1, 1, 1, 1, 1, 1, 1);
}

bool initialize_conv_probe_inputs(BackendProbeGraph& graph, bool three_d) {
    uint32_t state = 42;
    for (ggml_tensor* input : graph.inputs) {
        const size_t n     = static_cast<size_t>(ggml_nelements(input));
        float        scale = 1.0f;
        if (input->type == GGML_TYPE_F16) {
            const int64_t c = three_d ? graph.inputs[0]->ne[3] : graph.inputs[0]->ne[2];
            // Each output value sums C * 9 or C * 27 products, so this scale keeps its size
            // roughly independent of the channel count. For 64 channels in 2-D it is 1 / sqrt(576)
            // = 1/24, which puts kernel values within about 0.021 of zero.
            scale           = 1.0f / std::sqrt(static_cast<float>(c * (three_d ? 27 : 9)));
        }
        if (input->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> values(n);
            for (ggml_fp16_t& v : values) {
                v = ggml_fp32_to_fp16(backend_probe_next_value(state) * scale);
            }
            ggml_backend_tensor_set(input, values.data(), 0, ggml_nbytes(input));
        } else {
            std::vector<float> values(n);
            for (float& v : values) {
                // The im2col construction stores its patches in the kernel's type, F16. Rounding
                // the input beforehand makes both forms read the same numbers, so the output check
                // does not measure that conversion.
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(backend_probe_next_value(state) * scale));
            }
            ggml_backend_tensor_set(input, values.data(), 0, ggml_nbytes(input));
        }
    }
    return true;
}

bool vx_probe_conv_direct(ggml_backend_t backend, bool three_d) {
    if (backend == nullptr) {
        return false;
    }
    const int   n    = three_d ? 3 : 2;
    const char* name = ggml_backend_name(backend);
    try {
        {
            // Only the direct form is tried, at one size, and nothing is allocated. The inner
            // scope frees this graph before any timed probe begins.
            BackendProbeGraph probe(backend, 128);
            build_conv_direct_probe(probe, three_d, true, 32, 64);
            if (probe.ctx == nullptr) {
                LOG_INFO("conv%dd direct auto: %s -> off (probe graph unavailable)", n, name);
                return false;
            }
            if (!probe.supported()) {
                LOG_INFO("conv%dd direct auto: %s -> off (unsupported probe graph)", n, name);
                return false;
            }
        }
        // Back-ends other than Vulkan are settled by a capability query without running anything;
        // the timed comparison below is for Vulkan alone.
        if (!vx_backend_is(backend, "Vulkan")) {
            if (vx_backend_supports_conv_implicit_gemm(backend, three_d)) {
                LOG_INFO("conv%dd direct auto: %s -> on (implicit GEMM)", n, name);
                return true;
            }
            LOG_INFO("conv%dd direct auto: %s -> off (no implicit GEMM path)", n, name);
            return false;
        }

        std::vector<BackendProbeCase> cases;
        // Both shapes cost the same number of multiplications, in 2-D 32 * 32 * 64 * 64 * 9 = 16 *
        // 16 * 128 * 128 * 9, but split them differently between image area and channels. A form
        // that wins on one shape must still win on the sum.
        for (const auto& [size, channels] : {std::pair<int64_t, int64_t>{32, 64}, std::pair<int64_t, int64_t>{16, 128}}) {
            BackendProbeCase probe_case;
            // The sizes are captured as named copies because C++17 does not let a lambda capture
            // structured bindings directly, and the functions run after the loop has ended.
            probe_case.build = [three_d, size = size, channels = channels](BackendProbeGraph& graph, bool variant) {
                build_conv_direct_probe(graph, three_d, variant, size, channels);
            };
            probe_case.init_inputs = [three_d](BackendProbeGraph& graph) {
                return initialize_conv_probe_inputs(graph, three_d);
            };
            cases.push_back(std::move(probe_case));
        }
        const BackendProbeResult result = vx_run_backend_probe(backend, 0, cases, BackendProbeOptions{});
        // Any failure, including an output mismatch or a spent time budget, leaves direct
        // convolution off.
        if (!result.ok) {
            LOG_WARN("conv%dd direct auto: %s -> off (%s)", n, name, result.error.c_str());
            return false;
        }
        LOG_INFO("conv%dd direct auto: %s -> %s (probe: im2col %.3f ms, direct %.3f ms)", n, name,
                 result.variant_faster ? "on" : "off", result.baseline_ms, result.variant_ms);
        return result.variant_faster;
    } catch (const std::exception& e) {
        LOG_WARN("conv%dd direct auto: %s -> off (probe failed: %s)", n, name, e.what());
        return false;
    }
}
