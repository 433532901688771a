// The IP-Adapter: projects the CLIP vision embedding of a reference image into
// a short sequence of image tokens of the UNet's cross-attention width.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/ggml_runner.h"
#include "core/tensor.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

class DeviceResidencyManager;

namespace IPAdapter {

class IPAdapterRunner : public GGMLRunner {
public:
    // The file holds the resampler variant (prefix + ".image_proj.latents"
    // exists); the engine then feeds it the hidden states of the CLIP vision
    // encoder instead of its pooled embedding.
    bool use_resampler = false;

    IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                    const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "ip_adapter"; }
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix = "");

    // The image tokens [token width, tokens] of a CLIP vision output; empty on failure.
    virtual std::optional<vx::Tensor<float>> compute(int n_threads, const vx::Tensor<float>& clip_output);

protected:
    std::string prefix_;
};

} // namespace IPAdapter
