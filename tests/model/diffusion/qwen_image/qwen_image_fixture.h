// Small Qwen-Image networks for the model and runner tests: the width-128
// configuration of tests/fixtures/qwen_image/generate.py, catalogues a runner
// detects it from, a runner (built through the network override) whose
// weights hold the fan-in values of their names, and its inputs.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/qwen_image/qwen_image.h"
#include "support/block_catalogue.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace qwen_image_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 128 in 4 heads of 32 (the whole head rotated), 4 latent channels in
// patches of 2, a 32-wide text condition.
inline QwenImage::QwenImageConfig small_config(int32_t layers = 2, bool zero_cond_t = false, bool layered = false) {
    QwenImage::QwenImageConfig c;
    c.in_channels           = 16;
    c.out_channels          = 4;
    c.num_layers            = layers;
    c.attention_head_dim    = 32;
    c.num_attention_heads   = 4;
    c.joint_attention_dim   = 32;
    c.axes_dim              = {8, 12, 12};
    c.axes_dim_sum          = 32;
    c.zero_cond_t           = zero_cond_t;
    c.use_additional_t_cond = layered;
    return c;
}

// F32 entries of every parameter of a network of `c` under kPrefix, plus
// `extra` names (1-D, 4 values).
inline TensorStorageMap catalogue(const QwenImage::QwenImageConfig& c, const std::vector<std::string>& extra = {}) {
    TensorStorageMap out = vx_test::block_catalogue(QwenImage::QwenImageModel(c), kPrefix);
    for (const std::string& name : extra) {
        const int64_t ne[1] = {4};
        out[name]           = TensorStorage(name, GGML_TYPE_F32, ne, 1, 0);
    }
    return out;
}

// A runner of `version` on the helper back-end whose sizes come from the
// network override (`c` without its block count and timestep-0 switch, which
// the catalogue gives) and whose weights hold vx_test::fan_in_values of their
// names.
struct SeededQwenImage : vx_test::FanInRunner<QwenImage::QwenImageRunner> {
    SeededQwenImage(const QwenImage::QwenImageConfig& c, VXVersion version, const char* model_args = nullptr)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride widths("qwen_image", {c, ""});
              std::vector<std::string> extra;
              if (c.zero_cond_t) {
                  extra.push_back(kPrefix + ".__index_timestep_zero__");
              }
              return std::make_unique<QwenImage::QwenImageRunner>(vx_test::helper_backend(), catalogue(c, extra), kPrefix,
                                                             version, manager, model_args);
          }) {}
};

// An input of `shape` holding vx_test::fixture_values of `name` in [-1, 1].
inline vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

} // namespace qwen_image_test
