// Ming-Image diffusion runner: one denoising evaluation of the Ming-Image
// transformer from the query condition (the context) and the direct
// condition (the family record), with its rotary table (caption positions
// 1 .. Lc, the image grid at Lp + 1 for Lc rounded up to 32, padding rows
// dropped) kept in the runner's positional cache.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/execution/pe_cache.h"
#include "model/common/rope.h"
#include "model/diffusion/ming_image/ming_image_extra.h"
#include "model/diffusion/ming_image/ming_image_model.h"
#include "model/diffusion/model.h"

namespace MingImage {

class MingImageRunner : public DiffusionModelRunner {
public:
    vx::PECache     pe_cache{1};
    MingImageConfig config;
    MingImageModel  model;

    // Sizes the joint blocks cannot be built for throw std::runtime_error.
    MingImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "ming_image"; }

    // Needs the family record (fatal otherwise); reference latents or a
    // missing condition give an error line and an empty result.
    vx::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;
    using DiffusionModelRunner::compute;

    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override;

    // The rotary table of a latent [W, H, C, 1] and a caption of lc tokens:
    // [2, 2, axes_dim_sum/2, lc + h·w].
    vx::Tensor<float> rope_table(const vx::TensorShape& x_shape, int64_t lc);
};

} // namespace MingImage
