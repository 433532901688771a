// The Qwen-Image 2.1 diffusion runner: lays out text, reference and latent
// tokens, builds the segment masks and the rotary table, and runs the
// network with a prefix key/value cache. Within one sampling run the first
// evaluation of a condition stores every block's prefix keys and values in
// the runner cache of the execution session; later evaluations of it run
// the latent tokens alone against them. The cache is stored as F16 while
// every attention call uses flash attention, else as F32, and is dropped
// when the run ends (the session ends) or when a slot's prefix changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/pe_cache.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image/qwen_image_2_1_config.h"
#include "model/diffusion/qwen_image/qwen_image_2_1_extra.h"
#include "model/diffusion/qwen_image/qwen_image_2_1_model.h"

namespace QwenImage {

// The most blocks a model file may declare.
constexpr int32_t kMaxQwenImage21Blocks = 1024;

// The tensor, or a shared empty one for a null pointer.
const vx::Tensor<int>& tensor_or_empty(const vx::Tensor<int>* tensor);

class QwenImage21Runner : public DiffusionModelRunner {
public:
    vx::PECache       pe_cache{1};
    QwenImage21Config config;
    QwenImage21Model  model;
    bool prefix_cache_enabled = true;           // "qwen_image_2_1_prefix_cache"
    bool cache_type_auto      = true;           // "qwen_image_2_1_prefix_cache_type" = auto
    ggml_type cache_type      = GGML_TYPE_F32;  // when not automatic

    // Detects the sizes under `prefix` and reads the model arguments
    // qwen_image_2_1_prefix_cache (bool) and qwen_image_2_1_prefix_cache_type
    // ("auto" or a tensor type name); invalid values warn and are ignored.
    // Sizes no network can be built from (a head width that does not divide
    // the width, more than kMaxQwenImage21Blocks blocks, ...) throw
    // std::runtime_error.
    QwenImage21Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> residency, const char* model_args = nullptr);
    ~QwenImage21Runner() override;

    std::string get_desc() override { return "qwen_image_2_1"; }

    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    std::string latent_error(const vx::TensorShape& shape) const override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // Whether the prefix cache can be kept in `type` (F32 always).
    static bool supports_prefix_cache_type(ggml_type type);

    // Every block's cached keys and values of the state's key are in the
    // session's runner cache, of the state's type and [hidden, tokens].
    bool has_prefix_cache(const QwenImage21PrefixCache& state) const;

    // "qwen_image_2_1.prefix.<slot>.circular.<x><y>".
    std::string prefix_cache_key(uint64_t slot) const;

    // The inputs of the last evaluation step (empty masks for image segments).
    const std::vector<vx::Tensor<float>>& last_masks() const { return masks_; }
    const QwenImage21PrefixCache& last_cache_state() const { return last_state_; }

protected:
    // One network evaluation over the last layout with the cache `state`:
    // stores the prefix in mode 1, reads it in mode 2. Empty on failure; an
    // F16 cache that flash attention could not take clears flash_ok_ and
    // builds no graph.
    virtual vx::Tensor<float> evaluate(const QwenImage21PrefixCache& state, int n_threads,
                                       const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                       const vx::Tensor<float>& context,
                                       const std::vector<vx::Tensor<float>>& ref_latents);

    bool flash_ok_ = true;

private:
    void drop_prefix_cache();

    std::vector<vx::Tensor<float>> masks_;
    QwenImage21Layout layout_;
    QwenImage21PrefixCache last_state_;
    bool run_cache_disabled_ = false; // for the current sampling run
    bool run_force_f32_      = false; // for the current sampling run
    bool run_stored_         = false; // a prefix was stored in the current run
    std::map<uint64_t, uint64_t> slot_content_; // prefix content hash per slot of the current run
};

} // namespace QwenImage
