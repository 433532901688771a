// A small Qwen-Image 2.1 network for the model and runner tests: the sizes of
// tests/fixtures/qwen_image_21/generate.py (width 256 in 2 heads of 128, 2
// blocks, 8 latent channels, 64-wide text), its catalogue, a runner detected
// from it whose weights hold the fan-in values of their names, and the
// evaluation inputs of the reference (text slots 0 0 1 1 0, one 2 x 4
// reference latent, a 4 x 3 noisy latent).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/qwen_image/qwen_image_2_1.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace qwen21_test {

inline const std::string kPrefix = "model.diffusion_model";
constexpr int64_t kD = 256, kHd = 128, kCin = 8, kCout = 8, kCtx = 64, kMlp = 512;

inline QwenImage::QwenImage21Config small_config(bool gated, int32_t layers = 2) {
    QwenImage::QwenImage21Config c;
    c.in_channels     = kCin;
    c.out_channels    = kCout;
    c.hidden_size     = kD;
    c.context_dim     = kCtx;
    c.head_dim        = kHd;
    c.mlp_hidden_size = kMlp;
    c.layers          = layers;
    c.gated_mlp       = gated;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix.
inline TensorStorageMap catalogue(const QwenImage::QwenImage21Config& c) {
    return vx_test::block_catalogue(QwenImage::QwenImage21Model(c), kPrefix);
}

// A runner (a QwenImage21Runner or a class derived from it) on the helper
// back-end detected from catalogue(c), weights holding
// vx_test::fan_in_values of their names.
template <typename Runner>
struct SeededRunnerOf : vx_test::FanInRunner<Runner> {
    explicit SeededRunnerOf(const QwenImage::QwenImage21Config& c, const char* model_args = nullptr,
                            ggml_backend_t backend = vx_test::helper_backend())
        : vx_test::FanInRunner<Runner>(vx_test::made_by, [&](const auto& manager) {
              return std::make_unique<Runner>(backend, catalogue(c), kPrefix, manager, model_args);
          }) {}
};
using SeededRunner = SeededRunnerOf<QwenImage::QwenImage21Runner>;

inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

// One evaluation's inputs; params() points at them.
struct Inputs {
    vx::Tensor<float> x         = input("q21.x", {4, 3, kCin, 1});
    vx::Tensor<float> timesteps = vx::Tensor<float>({1}, {3.5f});
    vx::Tensor<float> context   = input("q21.context", {kCtx, 5});
    vx::Tensor<int>   slot_ids  = vx::Tensor<int>({5}, {0, 0, 1, 1, 0});
    std::vector<vx::Tensor<float>> refs{input("q21.ref", {2, 4, kCin, 1})};
    uint64_t slot = 0; // prefix slot, 0: no caching

    DiffusionParams params() const {
        DiffusionParams p;
        p.x                            = &x;
        p.timesteps                    = &timesteps;
        p.context                      = &context;
        p.ref_latents                  = &refs;
        p.ref_image_params.pass_to_dit = true;
        p.extra                        = QwenImage21Extra{&slot_ids, slot};
        return p;
    }
};

} // namespace qwen21_test
