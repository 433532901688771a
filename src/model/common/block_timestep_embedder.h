// Timestep embedder of the LTX audio-video transformer and the LTX video
// autoencoder: sinusoidal embedding, Linear, SiLU, Linear.
#pragma once

#include <cstdint>

#include "model/common/ggml_block.h"

namespace LTXAV {

// "linear_1" (frequency_embedding_size -> hidden) and "linear_2" (hidden ->
// hidden), both with F32 weights whatever the checkpoint stores.
class TimestepEmbedder : public GGMLBlock {
public:
    int32_t frequency_embedding_size;

    TimestepEmbedder(int64_t hidden_size, int32_t frequency_embedding_size = 256);

    // t (N) F32 -> (hidden, N). The sinusoid holds cos in its first half and
    // sin in its second, maximum period 10000.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

} // namespace LTXAV
