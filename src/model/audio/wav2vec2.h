// The speech encoder of the speech-driven video model: the hidden states of
// every encoder stage for a mono 16 kHz waveform.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "core/tensor/tensor.h"
#include "model/audio/wav2vec2_config.h"
#include "model/audio/wav2vec2_model.h"

class DeviceResidencyManager;

namespace Wav2Vec2 {

// Frames the encoder gives for n samples (n >= 400): floor((n - 400) / 320) + 1.
int64_t frame_count(int64_t samples);

class Wav2Vec2ModelRunner : public GGMLRunner {
public:
    Wav2Vec2Config config;
    std::unique_ptr<Wav2Vec2Model> model;

    // Detects the layout under `prefix` (empty or ending in "."; a smaller
    // layout through the network override registered under "wav2vec2") and
    // builds it. A positional convolution that does not fit throws
    // std::runtime_error.
    Wav2Vec2ModelRunner(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                        const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager);
    ~Wav2Vec2ModelRunner() override;

    std::string get_desc() override { return "wav2vec2"; }
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);

    // [E, T, num_layers + 1]: plane k the input of encoder layer k, the last
    // plane the final output, for the waveform normalised to zero mean and
    // unit variance. Fewer than 400 samples (less than one frame), or a
    // failed run, give an error line and an empty result.
    virtual vx::Tensor<float> compute(int n_threads, const std::vector<float>& waveform);

    // The graph of a normalised waveform [n, 1, 1] whose output is the stack.
    ggml_cgraph* build_graph(const vx::Tensor<float>& waveform);

protected:
    // A runner without a network, for encoders that replace compute.
    Wav2Vec2ModelRunner(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> residency_manager);

    std::string prefix_;
};

} // namespace Wav2Vec2
