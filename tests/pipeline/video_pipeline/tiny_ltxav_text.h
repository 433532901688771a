// The text side of the tiny LTX-AV set of scripts/make_tiny_models.py for
// video generations through the public entry: the Gemma text encoder cannot
// run here, so the conditioner takes hidden states computed from the token
// ids, with the widths of the set's text projection, through the test-only
// network override. Hold a TinyLTXAVText while the generation context is
// created.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "conditioning/ltxav/ltxav_conditioner.h"
#include "support/network_override.h"

namespace video_pipeline_test {

// The script's text projection: 3 states of 8 features into the 64-wide
// video and 32-wide audio contexts of the transformer.
inline LTXAVTextProjectionShape tiny_ltxav_projection() {
    LTXAVTextProjectionShape s;
    s.states      = 3;
    s.state_width = 8;
    s.video_width = 64;
    s.audio_width = 32;
    return s;
}

// Every state of a token a smooth function of its id and position in the
// sequence, so that the prompt shapes the context.
class TinyLTXAVStates : public LTXAVHiddenStateProvider {
public:
    int64_t vocab_size() const override { return 262144; }
    vx::Tensor<float> hidden_states(int, const vx::Tensor<int>& ids, const vx::Tensor<float>&) override {
        const int64_t width = tiny_ltxav_projection().input_width(), n = ids.numel();
        vx::Tensor<float> out({width, n});
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t f = 0; f < width; ++f) {
                out.values()[j * width + f] = std::sin(0.013f * ids.values()[j] * (f + 1) + 0.1f * j);
            }
        }
        return out;
    }
};

struct TinyLTXAVText {
    vx_test::ScopedNetworkOverride entry{
        LTXAVEmbedder::kOverrideKey,
        {LTXAVTextEncoderOverride{tiny_ltxav_projection(), std::make_shared<TinyLTXAVStates>()}, ""}};
};

} // namespace video_pipeline_test
