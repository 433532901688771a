// The learned modulation offsets of the Krea2 transformer: each single-stream
// block adds its own offset to the modulation all blocks share, and the last
// layer adds its offset to the time embedding. A weight adapter may patch an
// offset under the name prefix + "lin.weight".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"

namespace Krea2 {

// Parameter "lin", F32 [6·dim].
class KreaDoubleSharedModulation : public GGMLBlock {
public:
    int64_t     dim;
    std::string prefix; // full dotted name followed by "."

    explicit KreaDoubleSharedModulation(int64_t dim);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // shared [6·dim, 1, N] -> six [dim, 1, N] parts of shared + "lin":
    // attention-input scale, attention-input shift, attention gate, MLP-input
    // scale, MLP-input shift, MLP gate.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* shared);
};

// Parameter "lin", F32 [dim, 2].
class KreaFinalModulation : public GGMLBlock {
public:
    int64_t     dim;
    std::string prefix; // full dotted name followed by "."

    explicit KreaFinalModulation(int64_t dim);

    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;
    // temb [dim, 1, N] -> {scale, shift}, each [dim, 1, N]: column 0 of "lin"
    // plus temb, then column 1 plus temb.
    std::vector<ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* temb);
};

} // namespace Krea2
