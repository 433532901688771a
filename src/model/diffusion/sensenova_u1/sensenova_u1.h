// The SenseNova U1.5 diffusion runner. The network denoises pixels directly.
// Every evaluation needs the prompt's keys and values in every layer: they are
// computed once per distinct token-id sequence by a separate prompt graph
// (the understanding weights over the prompt), kept in the runner's session
// cache under a key made from the ids, and read by every denoising graph of
// that prompt (the generation weights over the image tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "model/diffusion/model.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_extra.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_model.h"

namespace SenseNovaU1 {

// 64-bit FNV-style hash of the ids (each id's four bytes, least significant
// first), folded with the id count.
uint64_t prefix_hash(const int32_t* ids, size_t count);

// "snu15." followed by the hash in unsigned decimal: the name stem of the
// cached keys and values ("<key>.<layer>.k" / ".v").
std::string prefix_cache_key(uint64_t hash);

// The noise-scale input of an image of `tokens` tokens:
// min(sqrt(tokens / base), max) / max.
float noise_scale(const SenseNovaU1Config& config, int64_t tokens);

class SenseNovaU1Runner : public DiffusionModelRunner {
public:
    SenseNovaU1Config config;
    SenseNovaU1Model  model;
    // Hashes of the prompts whose keys and values are in the session cache
    // (at most two: the conditional and the unconditional prompt).
    std::unordered_set<uint64_t> prefix_keys;
    // How many prompt graphs ran.
    int prefix_passes = 0;

    SenseNovaU1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                      std::shared_ptr<DeviceResidencyManager> residency);
    ~SenseNovaU1Runner() override;

    std::string get_desc() override { return "SenseNova U1.5"; }

    // x [W, H, 3(, 1)], timesteps [1] (t = 1 - sigma) and the prompt's ids in
    // the family record: the velocity (x0 - x) / max(1 - t, min_noise_level).
    // Empty after an error line when the ids are missing or outside the
    // vocabulary, or a graph fails.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<int>& ids);

    // One image [W, H, 3, 1] whose sides are multiples of one image token.
    std::string latent_error(const vx::TensorShape& shape) const override;

    // Writes the ids' key; runs the prompt graph unless that prompt's keys and
    // values are still cached. A third prompt first drops the two kept ones.
    bool ensure_prefix_cache(int n_threads, const vx::Tensor<int>& ids, std::string& key);

    ggml_cgraph* build_prefix_graph(const vx::Tensor<int>& ids, const std::string& key);
    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps, const std::string& key,
                             int64_t prompt_tokens);

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix = "") override;

private:
    // Graph inputs: read when the graph runs, rewritten by every graph build.
    vx::Tensor<int>   prefix_t_, prefix_h_, prefix_w_;
    vx::Tensor<float> prefix_mask_;
    vx::Tensor<int>   vision_x_, vision_y_;
    vx::Tensor<int>   image_t_, image_h_, image_w_;
    vx::Tensor<float> noise_scale_;
};

} // namespace SenseNovaU1
