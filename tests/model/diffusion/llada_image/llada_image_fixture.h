// LLaDA-Image networks for the runner tests: the small configuration of the
// torch reference (tests/fixtures/llada_image/generate.py), a metadata
// catalogue the runner detects it from, a runner whose weights hold the
// fan-in values of their names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/llada_image/llada_image.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace llada_image_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 256 in one head of 128, 2 main layers, 1 block per refiner, 4 latent
// channels, caption width 32, semantic width 48.
inline LLaDAImage::LLaDAImageConfig small_config() {
    LLaDAImage::LLaDAImageConfig c;
    c.hidden_size        = 256;
    c.num_heads          = 1;
    c.num_kv_heads       = 1;
    c.num_layers         = 2;
    c.num_refiner_layers = 1;
    c.in_channels        = 4;
    c.out_channels       = 4;
    c.cap_feat_dim       = 32;
    c.semantic_feat_dim  = 48;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const LLaDAImage::LLaDAImageConfig& c) {
    return vx_test::block_catalogue(LLaDAImage::LLaDAImageModel(c), kPrefix);
}

// A runner on the helper back-end whose weights hold vx_test::fan_in_values
// of their names, resident in one buffer.
struct SeededLLaDAImage : vx_test::FanInRunner<LLaDAImage::LLaDAImageRunner> {
    explicit SeededLLaDAImage(const TensorStorageMap& entries) : FanInRunner(entries, kPrefix) {}
};

using z_image_test::input;
using z_image_test::params_of;

} // namespace llada_image_test
