// Run-time weight adapters (LoRA and its relatives) that patch weights or add
// low-rank outputs while a network's graph is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ggml_tensor;
struct GGMLRunnerContext;

class WeightAdapter {
public:
    // How the layer that hands its computation to the adapter computes; the
    // adapter reads only the part `op_type` selects.
    struct ForwardParams {
        enum class op_type_t : int32_t {
            OP_LINEAR = 0,
            OP_CONV2D = 1,
        };

        struct linear_params_t {
            bool  force_prec_f32 = false;
            float scale          = 1.0f;
        };

        // Index 0 is the width, 1 the height.
        struct conv2d_params_t {
            int32_t s0         = 1;
            int32_t s1         = 1;
            int32_t p0         = 0;
            int32_t p1         = 0;
            int32_t d0         = 1;
            int32_t d1         = 1;
            bool    direct     = false;
            bool    circular_x = false;
            bool    circular_y = false;
            float   scale      = 1.0f;
        };

        op_type_t       op_type = op_type_t::OP_LINEAR;
        linear_params_t linear;
        conv2d_params_t conv2d;
    };

    // `weight` plus every loaded adapter's difference for the full tensor
    // name; `weight` itself when no adapter has one.
    virtual ggml_tensor* patch_weight(GGMLRunnerContext* ctx, ggml_tensor* weight, const std::string& weight_name) = 0;

    // The whole layer: weight and bias patched under prefix + "weight" /
    // prefix + "bias" (prefix ends with "."), the layer computed, and every
    // adapter's low-rank output added.
    virtual ggml_tensor* forward_with_lora(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                           const std::string& prefix, ForwardParams forward_params) = 0;

    // `y` plus every adapter's contribution for prefix + "weight" computed
    // from the layer input `x`; `y` itself when no adapter applies.
    virtual ggml_tensor* add_lora_to_output(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* y,
                                            const std::string& prefix, ForwardParams forward_params) = 0;

    // Extra graph nodes the adapter needs when it patches weights while a
    // graph is built; the runner adds them to its node count.
    virtual size_t get_extra_graph_size() = 0;

    virtual ~WeightAdapter() = default;
};
