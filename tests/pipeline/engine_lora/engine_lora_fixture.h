// A generation context for the LoRA and split tests: a fake Flux-record
// family whose diffusion runners are one linear layer (8 -> 6) under
// "img_in", a fake conditioner and the identity autoencoder; model and LoRA
// files written from the seeded fixture values of the reference script.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block.h"
#include "model_io/loading_fixtures.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_runners/fake_runners.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace engine_lora_test {

// The layer maps 8 inputs to 6 outputs, and the LoRA factors meet at rank 2. These sizes shape
// both the files and the runner, so the reference arrays have to be made with the same numbers.
constexpr int kIn = 8, kOut = 6, kRank = 2, kTokens = 3;
constexpr float kMultiplier = 0.75f;

// The file is read once, on the first call, and the arrays then stay in memory until the program
// ends.
inline const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/engine_lora/refs.bin");
    return vx_test::reference_array(arrays, name);
}

inline std::vector<float> values(const std::string& name, int64_t count, double lo, double hi) {
    return vx_test::fixture_values(name, count, lo, hi);
}

// A diffusion runner of one linear layer under `prefix` + ".img_in".
class LinearDiffusion : public DiffusionModelRunner {
public:
    // The layer's tensors are created in params_ctx under the prefix plus ".img_in", the same name
    // that get_param_tensors reports and that write_linear_model writes. All three must agree for
    // the weights to be found.
    LinearDiffusion(ggml_backend_t backend, std::shared_ptr<DeviceResidencyManager> manager, const std::string& prefix,
                    const TensorStorageMap& tensors)
        : DiffusionModelRunner(backend, prefix, std::move(manager)), layer(std::make_shared<Linear>(kIn, kOut)) {
        layer->init(params_ctx, tensors, prefix + ".img_in");
    }
    // The call runs while the layer member is still alive, since members are destroyed after the
    // destructor body.
    ~LinearDiffusion() override { runner_end(); }
    std::string get_desc() override { return "linear_diffusion"; }
    // The engine's own compute call yields an empty tensor. The tests get real output from
    // forward() instead.
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) override {
        layer->get_param_tensors(tensors, prefix + ".img_in");
    }
    // The layer's output for the reference input [8, 3]; empty on failure.
    std::vector<float> forward() {
        static const vx::Tensor<float> x({kIn, kTokens}, values("engine_lora.x", kIn * kTokens, -1.0, 1.0));
        // The qualified name is needed because the compute override above hides the base class's
        // graph-running compute. The lambda builds the graph, and the final 1 matches the single
        // thread of linear_config.
        auto y = GGMLRunner::compute(
            [&] {
                ggml_cgraph* gf       = new_graph_custom(1024);
                GGMLRunnerContext ctx = get_context(gf);
                ggml_build_forward_expand(gf, layer->forward(&ctx, make_optional_input(x)));
                return gf;
            },
            1);
        return y ? y->values() : std::vector<float>{};
    }
    std::shared_ptr<WeightAdapter> adapter() { return get_context().weight_adapter; }
    vx::ExecutionSession* session() { return session_; }

    std::shared_ptr<Linear> layer;
};

// A conditioner whose conditions the conditioning cache keeps.
class CachedConditioner : public vx_test::FakeConditioner {
public:
    using FakeConditioner::FakeConditioner;
    // The arguments are ignored and the condition is always the single value 1, so it does not
    // depend on the prompt. It is non-empty, unlike a default condition.
    VXCondition get_learned_condition(int, const ConditionerParams&) override {
        VXCondition condition;
        condition.c_context = vx::Tensor<float>({1}, std::vector<float>{1.0f});
        return condition;
    }
};

inline const char* kDetectWeight = "model.diffusion_model.double_blocks.0.img_attn.qkv.weight"; // read as Flux
inline const char* kTextWeight   = "text_encoders.fake.weight";

struct Family {
    bool high_noise = false;
};
// Carries the high-noise choice from LinearRecord into build_linear_family, whose fixed signature
// has no place for it. It is global to the test program, so two records with different choices
// cannot be in use at once.
inline Family g_family;

// Replaces the Flux builder. The conditioner and the plain runner are made every time, the
// high-noise runner only if g_family asks for it; otherwise that pointer is left as it was.
inline bool build_linear_family(const vx::model_builders::Context& context, const TokenizerConfig&,
                                vx::model_builders::CoreRunners& runners) {
    ggml_backend_t backend = context.backends->runtime_backend(VX_BACKEND_MODULE_DIFFUSION);
    runners.conditioner    = std::make_shared<CachedConditioner>(std::vector<std::string>{kTextWeight});
    runners.diffusion_model =
        std::make_shared<LinearDiffusion>(backend, context.manager, "model.diffusion_model", *context.tensors);
    if (g_family.high_noise) {
        runners.high_noise_diffusion_model = std::make_shared<LinearDiffusion>(
            backend, context.manager, "model.high_noise_diffusion_model", *context.tensors);
    }
    return true;
}

// The Flux record with the linear family and the identity autoencoder.
struct LinearRecord {
    ModelDefinitionOverride guard;
    // Create the record before the context, because the builder and the flag are read when the
    // runners are built. Each construction sets the whole flag struct, so a high-noise choice from
    // an earlier test does not carry over.
    explicit LinearRecord(bool high_noise = false) : guard(*find_model_definition(VERSION_FLUX)) {
        guard.definition().build              = build_linear_family;
        // One pixel per latent cell, to match an identity autoencoder that does not change the
        // size.
        guard.definition().traits.autoencoder_pixels_per_latent = 1;
        g_family                              = Family{high_noise};
    }
};

// The shape is in file order with the slowest dimension first, so a weight is {outputs, inputs}.
// The data must hold exactly as many values as the shape's product.
inline loading_test::StoredTensor f32(const std::string& name, std::vector<int64_t> shape,
                                      const std::vector<float>& data) {
    return {name, "F32", std::move(shape), loading_test::raw(data)};
}

// The model file: the detection weight, the conditioner's weight and both
// linear layers (plain and high-noise weights).
inline std::string write_linear_model(const std::string& dir) {
    std::vector<loading_test::StoredTensor> tensors = {
        f32(kDetectWeight, {4}, std::vector<float>(4, 1.0f)),
        f32(kTextWeight, {4}, std::vector<float>(4, 1.0f)),
    };
    // Both layers are written even when the family builds only the plain one, so one model file
    // serves both kinds of record. The tag also picks the seed name, which gives the two layers
    // different weights.
    for (const char* tag : {"plain", "high_noise"}) {
        const std::string prefix = std::string(tag) == "plain" ? "model.diffusion_model" : "model.high_noise_diffusion_model";
        const std::string seed   = std::string("engine_lora.") + tag;
        tensors.push_back(f32(prefix + ".img_in.weight", {kOut, kIn}, values(seed + ".w", kOut * kIn, -0.5, 0.5)));
        tensors.push_back(f32(prefix + ".img_in.bias", {kOut}, values(seed + ".b", kOut, -0.1, 0.1)));
    }
    return loading_test::write_safetensors(dir + "/model.safetensors", tensors);
}

// A LoRA file of the layer with the factors of `tag` ("plain" or "high_noise").
inline std::string write_linear_lora(const std::string& path, const std::string& tag) {
    // The tag changes only the factor values. The tensor names are the same for both, so nothing
    // inside the file says which runner it is meant for. Up (6x2) times down (2x8) has the 6x8
    // shape of the weight, and the empty shape makes alpha a scalar.
    const std::string seed = "engine_lora." + tag;
    return loading_test::write_safetensors(
        path, {f32("diffusion_model.img_in.lora_down.weight", {kRank, kIn}, values(seed + ".down", kRank * kIn, -0.5, 0.5)),
               f32("diffusion_model.img_in.lora_up.weight", {kOut, kRank}, values(seed + ".up", kOut * kRank, -0.5, 0.5)),
               f32("diffusion_model.img_in.alpha", {}, {1.0f})});
}

inline vx::ContextConfig linear_config(const std::string& model, vx_lora_apply_mode_t mode) {
    vx::ContextConfig config;
    config.model_path      = model.c_str();
    config.n_threads       = 1;
    config.lora_apply_mode = mode;
    return config;
}

// The cast is unchecked, so the runner must be non-null and come from build_linear_family.
inline LinearDiffusion& linear(const std::shared_ptr<DiffusionModelRunner>& runner) {
    return *static_cast<LinearDiffusion*>(runner.get());
}

} // namespace engine_lora_test
