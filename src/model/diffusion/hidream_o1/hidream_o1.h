// HiDream O1 diffusion runner: one evaluation of the language-model network
// on the chat text, the timestep token and the pixel patches of the noisy and
// reference images, under a mask that is causal for text rows and full for the
// rows the conditioner marks. Pixel space: the image is the latent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/hidream_o1/hidream_o1_extra.h"
#include "model/diffusion/hidream_o1/hidream_o1_model.h"
#include "model/diffusion/model.h"

namespace HiDreamO1 {

// Spliced vision-encoder rows: (start in the expanded sequence, [D, n]).
using VisionEmbeds = std::vector<std::pair<int32_t, vx::Tensor<float>>>;

// The additive mask [n keys, n queries] of these token types: a row whose
// type is not positive sees no later key (−∞), the other rows see every key.
std::vector<float> attention_mask(const vx::Tensor<int>& token_types);

class HiDreamO1Runner : public DiffusionModelRunner {
public:
    HiDreamO1Config config;
    HiDreamO1Model  model;

    // The fixed configuration; tests replace it through the network override
    // under the description "hidream_o1".
    HiDreamO1Runner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);
    ~HiDreamO1Runner() override;

    std::string get_desc() override { return "hidream_o1"; }

    // Inputs that do not fit together (sizes of the token data, splice
    // places, image shapes) give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;
    vx::Tensor<float> compute(int n_threads, const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                              const vx::Tensor<int>& input_ids, const vx::Tensor<int>& input_pos,
                              const vx::Tensor<int>& token_types, const vx::Tensor<int>& image_token_mask,
                              const VisionEmbeds& vision_embeds, const std::vector<vx::Tensor<float>>& ref_images);

    // One image [W, H, 3(, 1)] with sides that are multiples of the patch side.
    std::string latent_error(const vx::TensorShape& shape) const override;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    ggml_cgraph* build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                             const vx::Tensor<int>& input_ids, const vx::Tensor<int>& input_pos,
                             const vx::Tensor<int>& token_types, const vx::Tensor<int>& image_token_mask,
                             const VisionEmbeds& vision_embeds, const std::vector<vx::Tensor<float>>& ref_images);

private:
    std::vector<float> mask_; // read by the graph when it runs

    std::string input_error(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                            const vx::Tensor<int>& input_ids, const vx::Tensor<int>& input_pos,
                            const vx::Tensor<int>& token_types, const vx::Tensor<int>& image_token_mask,
                            const VisionEmbeds& vision_embeds, const std::vector<vx::Tensor<float>>& ref_images) const;
};

} // namespace HiDreamO1
