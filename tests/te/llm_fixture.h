// Parameters of the LLM tests filled by the value rules of their torch
// generators (tests/fixtures/te/generate.py, tests/fixtures/llm/generate.py,
// tests/fixtures/llm_moe/generate.py).
#pragma once

#include <cmath>
#include <string>

#include "unet_block/unet_fixture.h"

namespace vx_test {

// F16 kernels on a 1/1024 grid in [-1/4, 1/4], 2-D weights in
// ±1/sqrt(input width), ".weight" vectors in [0.5, 1.5], other vectors in
// [-0.2, 0.2]. With `any_rank_weights` every tensor of two or more
// dimensions gets the weight rule (expert stacks, convolution taps), as in
// tests/fixtures/llm_moe/generate.py.
inline void fill_llm_params(BlockParams& p, bool any_rank_weights = false) {
    for (const auto& [name, t] : p.tensors) {
        const int64_t n = ggml_nelements(t);
        if (t->type == GGML_TYPE_F16) {
            p.set(name, fixture_values(name, n, -0.25, 0.25, 1.0 / 1024));
        } else if (ggml_n_dims(t) == 2 || (any_rank_weights && ggml_n_dims(t) > 2)) {
            const double a = 1.0 / std::sqrt(double(t->ne[0]));
            p.set(name, fixture_values(name, n, -a, a));
        } else if (name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) {
            p.set(name, fixture_values(name, n, 0.5, 1.5));
        } else {
            p.set(name, fixture_values(name, n, -0.2, 0.2));
        }
    }
}

} // namespace vx_test
