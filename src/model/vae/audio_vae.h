// The audio autoencoder of the audio-video models as the engine sees it:
// audio latents decode to waveforms and reference sound encodes to latents.
// The family runners derive from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/execution/ggml_runner.h"
#include "core/tensor/tensor.h"

class AudioVAERunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    // Adds every weight of the network under its full name.
    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    // Bytes of all the network's weights.
    virtual uint64_t get_params_mem_size() = 0;
    // The latent of a waveform [samples, 1, channels, 1]; empty on failure.
    // A codec without an encoder keeps this: always empty.
    virtual vx::Tensor<float> encode(int n_threads, const vx::Tensor<float>& waveform) {
        (void)n_threads;
        (void)waveform;
        return {};
    }
    // The waveform [samples, channels, 1, 1] of an audio latent, all samples
    // of channel 0 first; empty on failure.
    virtual vx::Tensor<float> decode(int n_threads, const vx::Tensor<float>& latent) = 0;
    // Sample rate of decoded waveforms.
    virtual int32_t output_sample_rate() const = 0;
    // Sample rate the encoder expects.
    virtual int32_t input_sample_rate() const { return output_sample_rate(); }
};
