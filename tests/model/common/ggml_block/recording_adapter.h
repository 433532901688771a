// A weight adapter that records its calls: patches double a tensor (as F32),
// and the adapter's own contribution adds 100 to every output of a layer it
// computes or extends.
#pragma once

#include <string>
#include <vector>

#include "core/graph/ggml_extend.h"
#include "core/graph/weight_adapter.h"

namespace vx_test {

class RecordingAdapter : public WeightAdapter {
public:
    struct Call {
        std::string   op;
        std::string   name;
        ggml_tensor*  in  = nullptr; // the patched tensor, or the layer input
        ggml_tensor*  w   = nullptr;
        ggml_tensor*  y   = nullptr; // add_lora_to_output's y
        ggml_tensor*  out = nullptr;
        ForwardParams params;
    };
    std::vector<Call> calls;
    // Off: the adapter holds no weight difference and patch_weight returns its argument.
    bool patches = true;

    ggml_tensor* patch_weight(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) override {
        ggml_tensor* out = t;
        if (patches) {
            out = ggml_scale(ctx->ggml_ctx, t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx->ggml_ctx, t, GGML_TYPE_F32),
                             2.0f);
        }
        calls.push_back({"patch_weight", name, t, nullptr, nullptr, out, {}});
        return out;
    }
    ggml_tensor* forward_with_lora(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string& prefix, ForwardParams p) override {
        // Patches the bias itself, unrecorded, as a real adapter does.
        b                = b != nullptr ? ggml_scale(ctx->ggml_ctx, b, 2.0f) : nullptr;
        ggml_tensor* out = nullptr;
        if (p.op_type == ForwardParams::op_type_t::OP_LINEAR) {
            out = ggml_ext_linear(ctx, x, w, b, p.linear.force_prec_f32, p.linear.scale);
        } else {
            const auto& c = p.conv2d;
            out = ggml_ext_conv_2d(ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x,
                                   c.circular_y, c.scale);
        }
        out = ggml_scale_bias(ctx->ggml_ctx, out, 1.0f, 100.0f);
        calls.push_back({"forward_with_lora", prefix, x, w, nullptr, out, p});
        return out;
    }
    ggml_tensor* add_lora_to_output(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* y,
                                    const std::string& prefix, ForwardParams p) override {
        ggml_tensor* out = ggml_scale_bias(ctx->ggml_ctx, y, 1.0f, 100.0f);
        calls.push_back({"add_lora_to_output", prefix, x, w, y, out, p});
        return out;
    }
    size_t get_extra_graph_size() override { return 0; }

    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            out.push_back(c.op + " " + c.name);
        }
        return out;
    }
};

inline bool depends_on(const ggml_tensor* node, const ggml_tensor* target) {
    if (node == target) {
        return true;
    }
    for (const ggml_tensor* src : node->src) {
        if (src != nullptr && depends_on(src, target)) {
            return true;
        }
    }
    return false;
}

} // namespace vx_test
