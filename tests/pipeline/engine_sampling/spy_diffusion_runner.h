// A diffusion runner that computes on the host and records what each
// evaluation received. Its output for batch item n of x is
//   x * x_gain + context[first element of item n] - skip_delta * |skip layers|
// so a test can tell the conditions apart in the guided result; hooks let a
// test cancel, fail or spoil an evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "model/diffusion/model.h"
#include "support/family_records.h"
#include "support/test_residency_manager.h"

namespace spy {

inline ggml_backend_t cpu_backend() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

struct Call {
    int32_t extra_index = 0;
    const void* context = nullptr;
    const void* c_concat = nullptr;
    const void* y        = nullptr;
    const void* ref_latents = nullptr;
    std::vector<int64_t> x_shape;
    std::vector<float> timesteps;
    std::vector<int> skip_layers;
    bool has_skip_layers  = false;
    uint64_t prefix_id    = 0;
    int32_t video_frames  = 0;
    const void* ipa_tokens = nullptr;
    size_t controls       = 0;
};

class SpyRunner : public DiffusionModelRunner {
public:
    std::string desc  = "spy";
    VideoInputs inputs = VideoInputs::TextOnly;
    float x_gain      = 0.0f;
    float skip_delta  = 0.25f;
    std::vector<Call> calls;
    // Called before each evaluation with its index; returns false to fail it.
    std::function<bool(size_t)> before;
    // Rewrites an output (wrong shapes, non-finite values).
    std::function<void(vx::Tensor<float>&)> spoil;
    // Why a latent cannot be evaluated ("" when it can).
    std::string refuse_latents;

    SpyRunner()
        : DiffusionModelRunner(cpu_backend(), "model.diffusion_model",
                               std::make_shared<vx_test::TestResidencyManager>()) {}

    std::string get_desc() override { return desc; }
    VideoInputs video_inputs() const override { return inputs; }
    std::string latent_error(const vx::TensorShape&) const override { return refuse_latents; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string) override {}

    vx::Tensor<float> compute(int, const DiffusionParams& params) override {
        check_inputs(params);
        Call call;
        call.extra_index = vx_test::family_record_number(params);
        call.context     = params.context;
        call.c_concat    = params.c_concat;
        call.y           = params.y;
        call.ref_latents = params.ref_latents;
        call.x_shape     = params.x->shape();
        call.timesteps   = params.timesteps->values();
        const std::vector<int>* skip = nullptr;
        if (const auto* e = params.get_extra<SkipLayerExtra>()) {
            skip = e->skip_layers;
        } else if (const auto* e = params.get_extra<FluxExtra>()) {
            skip = e->skip_layers;
        } else if (const auto* e = params.get_extra<QwenImage21Extra>()) {
            call.prefix_id = e->prefix_cache_id;
        } else if (const auto* e = params.get_extra<UNetExtra>()) {
            call.video_frames = e->num_video_frames;
            call.ipa_tokens   = e->ip_adapter_tokens;
            call.controls     = e->controls != nullptr ? e->controls->size() : 0;
        }
        if (skip != nullptr) {
            call.has_skip_layers = true;
            call.skip_layers     = *skip;
        }
        const size_t index = calls.size();
        calls.push_back(call);
        if (before && !before(index)) {
            return {};
        }

        const vx::Tensor<float>& x = *params.x;
        vx::Tensor<float> out(x.shape());
        const int64_t batch = x.dim() >= 4 ? x.shape()[3] : 1;
        const int64_t item  = x.numel() / batch;
        for (int64_t n = 0; n < batch; n++) {
            float offset = 0.0f;
            if (params.context != nullptr) {
                const int64_t context_item = params.context->numel() / batch;
                offset                     = params.context->values()[(size_t)(n * context_item)];
            }
            if (skip != nullptr) {
                offset -= skip_delta * (float)skip->size();
            }
            for (int64_t i = 0; i < item; i++) {
                const size_t k   = (size_t)(n * item + i);
                out.values()[k] = x.values()[k] * x_gain + offset;
            }
        }
        if (spoil) {
            spoil(out);
        }
        return out;
    }
};

} // namespace spy
