// Stand-in until the IP-Adapter network lands: the variant is read from the
// catalogue, the projection fails with a message.
#include "model/diffusion/ip_adapter.h"

#include "core/log.h"

namespace IPAdapter {

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), prefix_(prefix) {
    use_resampler = tensors.find(prefix + ".image_proj.latents") != tensors.end();
}

void IPAdapterRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) {}

std::optional<vx::Tensor<float>> IPAdapterRunner::compute(int n_threads, const vx::Tensor<float>& clip_output) {
    LOG_ERROR("%s: the IP-Adapter network is not built yet", get_desc().c_str());
    return std::nullopt;
}

} // namespace IPAdapter
