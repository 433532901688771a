// Z-Image networks for the runner, control-branch and pixel-space tests:
// catalogues from which the runner detects a given size (with an optional
// control branch), a runner whose weights hold the fan-in values of their
// names, its inputs, a builder context with a text encoder beside a network's catalogue,
// the runner a builder makes, and a data-less context for building a
// network's forward graph.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image.h"
#include "model/te/llm_fixture.h"
#include "pipeline/model_builders.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/fan_in_runner.h"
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
    // In name order: the control names sort before the network's.
    TensorStorageMap out;
    for (auto& [name, block] : blocks) {
        for (const auto& [entry, storage] : vx_test::block_catalogue(*block, name)) {
            out[entry] = storage;
        }
    }
    for (const auto& [entry, storage] : vx_test::block_catalogue(ZImage::ZImageModel(c, TensorStorageMap{}), kPrefix)) {
        out[entry] = storage;
    }
    return out;
}

// A runner on the helper back-end whose weights (the control blocks' too)
// hold vx_test::fan_in_values of their names, resident in one buffer.
struct SeededZImage : vx_test::FanInRunner<ZImage::ZImageRunner> {
    explicit SeededZImage(const TensorStorageMap& entries)
        : FanInRunner(
              vx_test::made_by,
              [&](const std::shared_ptr<vx_test::TestResidencyManager>& m) {
                  return std::make_unique<ZImage::ZImageRunner>(vx_test::helper_backend(), entries, kPrefix,
                                                                VERSION_Z_IMAGE, m);
              },
              [](ZImage::ZImageRunner& runner, std::map<std::string, ggml_tensor*>& tensors) {
                  for (const auto& [name, block] : runner.control_blocks()) {
                      block->get_param_tensors(tensors, name);
                  }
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

// A runner's inputs: image or latent, timesteps and caption (each may be null).
inline DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t,
                                 const vx::Tensor<float>* context) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = context;
    return p;
}

// A builder context of `version` whose catalogue holds a tiny Qwen3 text
// encoder (32 wide, 36 layers: every hidden layer a version reads) under
// "text_encoders.llm" and the entries of `network`.
inline std::unique_ptr<vx_test::BuilderContext> builder_with(VXVersion version, const TensorStorageMap& network) {
    static const TensorStorageMap text_encoder =
        vx_test::llm_catalogue(vx_test::tiny_qwen3(32, 36, 48, 151936), "text_encoders.llm");
    auto b     = std::make_unique<vx_test::BuilderContext>(version);
    b->tensors = text_encoder;
    for (const auto& [name, storage] : network) {
        b->tensors[name] = storage;
    }
    return b;
}

// The diffusion runner build_core_runners makes from `b`'s catalogue, checked
// to stand beside an LLM text encoder and to be a `Runner` described as
// `desc` under kPrefix on the diffusion back-end; null (after a failure)
// when it is none.
template <class Runner>
std::shared_ptr<Runner> built_runner(vx_test::BuilderContext& b, const std::string& desc) {
    vx::model_builders::CoreRunners runners;
    if (!vx::model_builders::build_core_runners(b.context, runners)) {
        ADD_FAILURE() << "build_core_runners failed";
        return nullptr;
    }
    EXPECT_NE(std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner), nullptr);
    auto runner = std::dynamic_pointer_cast<Runner>(runners.diffusion_model);
    if (runner == nullptr) {
        ADD_FAILURE() << "the diffusion runner is not a " << desc << " runner";
        return nullptr;
    }
    EXPECT_EQ(runner->get_desc(), desc);
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    return runner;
}

// A context without data for building a network's forward graph: the
// built-in constants, a timestep t [1], a 7-token caption cap [32, 7, 1] and
// the rotary table pe [2, 2, 64, 32 + 32] of the padded caption and 32 image
// tokens.
struct ForwardGraph {
    ggml_context* ctx =
        ggml_init({ggml_tensor_overhead() * 65536 + ggml_graph_overhead_custom(65536, false), nullptr, true});
    GGMLRunnerContext rc;
    ggml_tensor* t   = nullptr;
    ggml_tensor* cap = nullptr;
    ggml_tensor* pe  = nullptr;
    ggml_cgraph* gf  = nullptr;

    ForwardGraph() {
        rc.ggml_ctx      = ctx;
        ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_set_name(one, VX_BUILD_IN_ONE);
        ggml_tensor* zero = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_set_name(zero, VX_BUILD_IN_ZERO_INT);
        t        = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        cap      = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 7, 1);
        pe       = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 2, 64, 32 + 32);
        gf       = ggml_new_graph_custom(ctx, 65536, false);
        rc.graph = gf;
    }
    ~ForwardGraph() { ggml_free(ctx); }
    ForwardGraph(const ForwardGraph&)            = delete;
    ForwardGraph& operator=(const ForwardGraph&) = delete;

    // The names of the graph's cut nodes, in node order.
    std::vector<std::string> cuts() const {
        std::vector<std::string> names;
        for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
            if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
                names.push_back(ggml_graph_node(gf, i)->name);
            }
        }
        return names;
    }
};

} // namespace z_image_test
