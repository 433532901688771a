// Parameters of the LLM tests filled by the value rules of their torch
// generators (tests/fixtures/te/generate.py, tests/fixtures/llm/generate.py,
// tests/fixtures/llm_runner/generate.py, tests/fixtures/llm_moe/generate.py),
// and catalogues of tiny encoders.
#pragma once

#include <cmath>
#include <map>
#include <string>

#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/llm.h"

namespace vx_test {

// F16 kernels on a 1/1024 grid in [-1/4, 1/4], 2-D weights in
// ±1/sqrt(input width), ".weight" vectors in [0.5, 1.5], other vectors in
// [-0.2, 0.2]. With `any_rank_weights` every tensor of two or more
// dimensions gets the weight rule (expert stacks, convolution taps), as in
// tests/fixtures/llm_moe/generate.py.
inline void fill_llm_params(const std::map<std::string, ggml_tensor*>& tensors, bool any_rank_weights = false) {
    for (const auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        if (t->type == GGML_TYPE_F16) {
            set_values(t, fixture_values(name, n, -0.25, 0.25, 1.0 / 1024));
        } else if (ggml_n_dims(t) == 2 || (any_rank_weights && ggml_n_dims(t) > 2)) {
            const double a = 1.0 / std::sqrt(double(t->ne[0]));
            set_values(t, fixture_values(name, n, -a, a));
        } else if (name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) {
            set_values(t, fixture_values(name, n, 0.5, 1.5));
        } else {
            set_values(t, fixture_values(name, n, -0.2, 0.2));
        }
    }
}

inline void fill_llm_params(BlockParams& p, bool any_rank_weights = false) {
    fill_llm_params(p.tensors, any_rank_weights);
}

// The catalogue of a text encoder of `config` under `prefix` (every tensor
// F32 but the convolution kernels, which keep their block's type), from which
// the runner detects that configuration again; with `vision`, the tower too.
inline TensorStorageMap llm_catalogue(const LLM::LLMConfig& config, const std::string& prefix, bool vision = false,
                                      bool vision_split_qkv = false) {
    LLM::LLM                             shape(config, vision, vision_split_qkv);
    ggml_context*                        scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    std::map<std::string, ggml_tensor*> all;
    shape.init(scratch, TensorStorageMap{}, prefix);
    shape.get_param_tensors(all, prefix);
    TensorStorageMap catalogue;
    for (const auto& [name, t] : all) {
        const ggml_type type = ggml_n_dims(t) == 4 ? t->type : GGML_TYPE_F32;
        catalogue[name]      = TensorStorage(name, type, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return catalogue;
}

// A Qwen3 text encoder of the given widths with the Qwen3 heads (32 query
// and 8 KV heads of 128).
inline LLM::LLMConfig tiny_qwen3(int64_t hidden, int64_t layers, int64_t intermediate, int64_t vocab) {
    LLM::LLMConfig c;
    c.arch              = LLM::LLMArch::QWEN3;
    c.num_layers        = layers;
    c.hidden_size       = hidden;
    c.intermediate_size = intermediate;
    c.vocab_size        = vocab;
    c.head_dim          = 128;
    c.num_heads         = 32;
    c.num_kv_heads      = 8;
    c.qkv_bias          = false;
    c.qk_norm           = true;
    return c;
}

} // namespace vx_test
