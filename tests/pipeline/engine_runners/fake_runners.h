// Fake runners of the engine tests: a conditioner and a diffusion runner with
// a few F32 weights of four values each, recording what the engine sets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/diffusion/model.h"
#include "support/family_records.h"

namespace vx_test {

using ParamMap = std::map<std::string, ggml_tensor*>;

// A conditioner with weights of its own, recording what the engine sets.
class FakeConditioner : public Conditioner {
public:
    explicit FakeConditioner(std::vector<std::string> names) : names_(std::move(names)) {
        ctx_ = ggml_init({16 * ggml_tensor_overhead(), nullptr, true});
        for (const std::string& name : names_) {
            tensors_[name] = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4);
        }
    }
    ~FakeConditioner() override { ggml_free(ctx_); }

    VXCondition get_learned_condition(int, const ConditionerParams&) override { return {}; }
    void get_param_tensors(ParamMap& tensors) override { tensors.insert(tensors_.begin(), tensors_.end()); }
    void set_flash_attention_enabled(bool enabled) override { flash = enabled; }
    void set_scale_overrides(float linear, float attn) override { scales = {linear, attn}; }
    void set_max_graph_vram_bytes(uint64_t bytes) override { budget = bytes; }

    bool flash = false;
    std::pair<float, float> scales{-1.0f, -1.0f};
    uint64_t budget = 1;

private:
    std::vector<std::string> names_;
    ggml_context* ctx_ = nullptr;
    ParamMap tensors_;
};

// A diffusion runner with weights under its prefix; its compute answers
// `output` (the SD 2.x test reads it) and remembers the inputs.
class FakeDiffusion : public DiffusionModelRunner {
public:
    FakeDiffusion(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager,
                  std::vector<std::string> suffixes)
        : DiffusionModelRunner(backend, "model.diffusion_model", std::move(manager)) {
        for (const std::string& suffix : suffixes) {
            tensors_[suffix] = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, 4);
        }
    }
    std::string get_desc() override { return "fake_diffusion"; }
    vx::Tensor<float> compute(int, const DiffusionParams& params) override {
        seen_context = params.context != nullptr ? params.context->shape() : std::vector<int64_t>{};
        seen_concat  = params.c_concat != nullptr ? params.c_concat->shape() : std::vector<int64_t>{};
        seen_extra   = vx_test::family_record_number(params);
        return output;
    }
    void get_param_tensors(ParamMap& tensors, const std::string prefix) override {
        for (const auto& [suffix, tensor] : tensors_) {
            tensors[prefix + "." + suffix] = tensor;
        }
    }

    vx::Tensor<float> output;
    std::vector<int64_t> seen_context, seen_concat;
    int32_t seen_extra = -1;

private:
    ParamMap tensors_;
};

} // namespace vx_test
