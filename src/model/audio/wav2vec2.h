// The speech encoder of the speech-driven video model: hidden states of a
// mono 16 kHz waveform.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

class DeviceResidencyManager;

namespace Wav2Vec2 {

class Wav2Vec2ModelRunner : public GGMLRunner {
public:
    Wav2Vec2ModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                        const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string get_desc() override { return "wav2vec2"; }
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // The encoder's hidden states of a non-empty mono 16 kHz waveform
    // (normalised to zero mean and unit variance first); empty on failure.
    virtual vx::Tensor<float> compute(int n_threads, const std::vector<float>& waveform);

protected:
    std::string prefix_;
};

} // namespace Wav2Vec2
