// The Krea2 network and runner tests' shared pieces: the small sizes of
// tests/fixtures/krea2/generate.py, its references, catalogues the runner
// detects a size from, and a runner whose weights hold the generator's
// values of their names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/krea2/krea2.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace krea2_test {

inline const std::string kPrefix = "model.diffusion_model";

inline const std::vector<float>& model_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/krea2/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 64 in 4 heads of 16 over 2 key/value heads (rotary axes 4, 6, 6),
// 2 blocks, 4 latent channels, time embedding 32, text 32 x 3 in 4 heads.
inline Krea2::Krea2Config small_config(int64_t layers = 2) {
    Krea2::Krea2Config c;
    c.features      = 64;
    c.heads         = 4;
    c.kv_heads      = 2;
    c.layers        = layers;
    c.channels      = 4;
    c.out_channels  = 4;
    c.time_dim      = 32;
    c.text_dim      = 32;
    c.text_layers   = 3;
    c.text_heads    = 4;
    c.text_kv_heads = 4;
    c.axes_dim      = {4, 6, 6};
    c.rope_dim      = 16;
    return c;
}

inline bool is_weight(const std::string& name) {
    return name.size() >= 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
}

// F32 entries of every parameter of a network of `c` under kPrefix, Linear
// weights as matrices (the projector's [K, 1] too, as files store it).
inline TensorStorageMap catalogue(const Krea2::Krea2Config& c) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    std::map<std::string, ggml_tensor*> all;
    Krea2::Krea2Model network(c);
    network.init(scratch, TensorStorageMap{}, kPrefix);
    network.get_param_tensors(all, kPrefix);
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, is_weight(name) ? 2 : ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// The generator's value of a parameter: Linear weights are matrices even
// when their output is one wide.
inline std::vector<float> param_values(const std::string& name, const ggml_tensor* t) {
    return vx_test::fan_in_values(name, t->ne, is_weight(name) ? 2 : ggml_n_dims(t));
}

// A runner on the helper back-end detected from catalogue(c), its weights
// resident in one buffer.
struct SeededKrea2 : vx_test::FanInRunner<Krea2::Krea2Runner, param_values> {
    explicit SeededKrea2(const Krea2::Krea2Config& c) : FanInRunner(catalogue(c), kPrefix) {}
};

inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

} // namespace krea2_test
