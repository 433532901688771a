// Speech encoder runner of the speech-driven video model. What the engine
// registers and switches of it; the network itself joins this class.
#pragma once

#include <map>
#include <string>

#include "core/ggml_runner.h"

namespace Wav2Vec2 {

class Wav2Vec2ModelRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;

    virtual void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
};

} // namespace Wav2Vec2
