// A conditioner that records its calls and answers with a condition naming the
// call that made it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"

namespace vx_test {

class SpyConditioner : public Conditioner {
public:
    struct Call {
        std::string text;
        std::vector<vx::PromptPart> prompt_parts; // copies of what the pointer showed
        bool had_prompt_parts = false;
        std::vector<vx::Tensor<float>> ref_images;
    };

    bool prompt_images = false; // supports_prompt_images()
    bool fail          = false; // answer with an empty condition
    std::vector<Call> calls;

    bool supports_prompt_images() const override { return prompt_images; }

    // c_context holds one value: the 1-based number of the call.
    VXCondition get_learned_condition(int n_threads, const ConditionerParams& params) override {
        Call call;
        call.text             = params.text;
        call.had_prompt_parts = params.prompt_parts != nullptr;
        if (params.prompt_parts != nullptr) {
            call.prompt_parts = *params.prompt_parts;
        }
        if (params.ref_images != nullptr) {
            call.ref_images = *params.ref_images;
        }
        calls.push_back(call);
        VXCondition condition;
        if (!fail) {
            condition.c_context = vx::Tensor<float>(vx::TensorShape{1}, {static_cast<float>(calls.size())});
        }
        return condition;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {}
    void set_flash_attention_enabled(bool enabled) override {}
};

// The call number a SpyConditioner wrote into a condition; 0 for an empty one.
inline int call_of(const VXCondition& condition) {
    return condition.c_context.empty() ? 0 : static_cast<int>(condition.c_context.values()[0]);
}

} // namespace vx_test
