// Z-Image networks for the runner and control-branch tests: catalogues from
// which the runner detects a given size (with an optional control branch),
// and a runner whose weights hold the fan-in values of their names.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace z_image_test {

inline const std::string kPrefix = "model.diffusion_model";

// Width 256 in two heads of 128 (the rotary table's width), 16 latent
// channels, a 32-wide caption.
inline ZImage::ZImageConfig small_config(int64_t layers, int64_t refiners) {
    ZImage::ZImageConfig c;
    c.hidden_size        = 256;
    c.head_dim           = 128;
    c.num_heads          = 2;
    c.num_kv_heads       = 2;
    c.num_layers         = layers;
    c.num_refiner_layers = refiners;
    c.cap_feat_dim       = 32;
    return c;
}

struct ControlBranch {
    int32_t layers      = 0;
    int32_t refiners    = 0;
    bool    marker      = false; // "control_all_x_embedder.2-1.weight"
    bool    before_proj = true;  // on block 0 of each group
};

// F32 entries of every parameter of a network of `c` under kPrefix and of the
// control branch's blocks under their own names.
inline TensorStorageMap catalogue(const ZImage::ZImageConfig& c, const ControlBranch& control = {}) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 16384, nullptr, true});
    std::map<std::string, ggml_tensor*> all;
    ZImage::ZImageModel network(c, TensorStorageMap{});
    network.init(scratch, TensorStorageMap{}, kPrefix);
    network.get_param_tensors(all, kPrefix);
    std::map<std::string, std::shared_ptr<GGMLBlock>> blocks;
    if (control.marker) {
        blocks["control_all_x_embedder.2-1"] =
            std::make_shared<Linear>(ZImage::CONTROL_IN_CHANNELS * c.patch_size * c.patch_size, c.hidden_size, true);
    }
    for (const auto& [group, count] : {std::pair<std::string, int32_t>{"control_noise_refiner.", control.refiners},
                                       std::pair<std::string, int32_t>{"control_layers.", control.layers}}) {
        for (int32_t i = 0; i < count; i++) {
            blocks[group + std::to_string(i)] = std::make_shared<ZImage::ZImageControlTransformerBlock>(
                i, c.hidden_size, c.head_dim, c.num_heads, c.num_kv_heads, c.multiple_of, c.ffn_dim_multiplier,
                c.norm_eps, c.qk_norm, control.before_proj && i == 0, true, 1e-6f);
        }
    }
    for (auto& [name, block] : blocks) {
        block->init(scratch, TensorStorageMap{}, name);
        block->get_param_tensors(all, name);
    }
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// A runner on the helper back-end whose weights (the control blocks' too)
// hold vx_test::fan_in_values of their names, resident in one buffer.
struct SeededZImage {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<ZImage::ZImageRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit SeededZImage(const TensorStorageMap& entries) {
        manager->segmented = false;
        runner = std::make_unique<ZImage::ZImageRunner>(vx_test::helper_backend(), entries, kPrefix, VERSION_Z_IMAGE,
                                                        manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, kPrefix);
        for (const auto& [name, block] : runner->control_blocks()) {
            block->get_param_tensors(tensors, name);
        }
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    ~SeededZImage() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SeededZImage(const SeededZImage&)            = delete;
    SeededZImage& operator=(const SeededZImage&) = delete;
};

} // namespace z_image_test
