// The audio autoencoder interface of the audio-video models. What the engine
// registers and switches of it; decoding and encoding join this class with
// the audio autoencoders.
#pragma once

#include <map>
#include <string>

#include "core/ggml_runner.h"

class AudioVAERunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
};
