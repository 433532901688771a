// The generation context's conditioning state: the cache of conditioner
// results, the IP-Adapter tokens of the current reference image with their
// strength and the cache of recent ones, and the callback that loads the
// images a prompt names inline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioning_cache.h"
#include "core/records/result_records.h"
#include "core/tensor/tensor.h"
#include "veltrix.h"

class VeltrixGGML;

// The IP-Adapter image tokens of recent reference images, keyed by the
// SHA-256 digest of their pixels; most recently used first.
class IPAdapterCache {
public:
    // Negative sizes count as 0; entries beyond the size are dropped.
    void set_size(int32_t size);
    int32_t get_size() const { return capacity_; }

    // Fills the context's conditional and unconditional token tensors and
    // their strength for the image.
    void calc_ipa_tensors(VeltrixGGML& context, const vx::Image& image, float strength);
    static std::string hash(const vx::Image& image);

private:
    int32_t capacity_ = 0;
    std::vector<std::pair<std::string, std::pair<vx::Tensor<float>, vx::Tensor<float>>>> entries_;
};

struct EngineConditioningState {
    vx::Tensor<float> ipa_cond_tokens;
    vx_prompt_image_cb_t prompt_image_callback = nullptr;
    void* prompt_image_user_data               = nullptr;
    vx::Tensor<float> ipa_uncond_tokens;
    float ipa_tokens_strength = 1.0f;
    std::unique_ptr<ConditioningCache> conditioning_cache;
    IPAdapterCache ipa_cache;

    // Installs the callback that loads the images a prompt names inline.
    void set_prompt_image_callback(vx_prompt_image_cb_t callback, void* user_data) {
        prompt_image_callback  = callback;
        prompt_image_user_data = user_data;
    }
};
