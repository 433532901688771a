// Stand-in until the speech encoder lands: every encoding fails with a message.
#include "model/audio/wav2vec2.h"

#include "core/log.h"

namespace Wav2Vec2 {

Wav2Vec2ModelRunner::Wav2Vec2ModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                                         const std::string& prefix,
                                         std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)), prefix_(prefix) {}

void Wav2Vec2ModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {}

vx::Tensor<float> Wav2Vec2ModelRunner::compute(int n_threads, const std::vector<float>& waveform) {
    LOG_ERROR("%s: the speech encoder is not built yet", get_desc().c_str());
    return {};
}

} // namespace Wav2Vec2
