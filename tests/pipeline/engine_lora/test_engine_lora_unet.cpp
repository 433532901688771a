// A LoRA on the tiny SD 1.x checkpoint of the tiny-model script: merged into
// the weights and applied at run time by the generation context, the UNet
// gives the output of the checkpoint whose weights numpy merged (W + dW).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/sd/unet.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/tiny_models.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

constexpr const char* kPython = vx_test::kTinyModelPython;
constexpr float kUnetMultiplier   = 0.8f;

// Runs the tiny-model script for the SD 1.x checkpoint, its LoRA and the
// checkpoint with the LoRA merged at kMultiplier.
bool make_tiny_files(const std::string& dir) {
    return vx_test::write_tiny_models(dir, "--lora-multiplier 0.8 sd1 sd1-lora sd1-merged");
}

// One UNet evaluation of a 16x8 latent with a seeded context.
std::vector<float> unet_step(VeltrixGGML& engine) {
    auto* unet = dynamic_cast<UNetModelRunner*>(EngineInternals::runners(engine).diffusion_model.get());
    EXPECT_NE(unet, nullptr);
    if (unet == nullptr) {
        return {};
    }
    const vx::Tensor<float> x({16, 8, 4, 1}, vx_test::fixture_values("engine_lora.unet.x", 16 * 8 * 4, -1, 1));
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> context({768, 77, 1},
                                    vx_test::fixture_values("engine_lora.unet.context", 768 * 77, -1, 1));
    return unet->compute(1, x, t, context, {}, {}, -1, {}, 0.f, {}, 1.f).values();
}

// A context holding only the checkpoint's UNet, registered as the engine
// registers it, on the CPU (the tiny checkpoint's text encoder has fewer
// layers than the conditioner would register).
struct UnetContext {
    VeltrixGGML engine;
    bool ready = false;

    explicit UnetContext(const std::string& path) {
        vx::ContextConfig config;
        config.lora_apply_mode = VX_LORA_APPLY_AT_RUNTIME;
        EngineInternals::runners(engine).model_config  = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(engine).model_manager = std::make_shared<ModelManager>();
        EngineInternals::compute(engine).n_threads     = 1;
        ModelLoader& loader                            = EngineInternals::runners(engine).model_manager->loader;
        if (!loader.init_from_file_and_convert_name(path) ||
            !EngineInternals::compute(engine).backends.init("cpu", nullptr, nullptr)) {
            return;
        }
        EngineInternals::runners(engine).version = loader.get_vx_version();
        engine.configure_weight_loading();
        EngineInternals::runners(engine).diffusion_model = std::make_shared<UNetModelRunner>(
            EngineInternals::compute(engine).backend_for(VX_BACKEND_MODULE_DIFFUSION), loader.tensor_storage_map,
            "model.diffusion_model", EngineInternals::runners(engine).version,
            EngineInternals::runners(engine).model_manager);
        ready = EngineInternals::runners(engine).version == VERSION_SD1 &&
                engine.register_runner_params(ModelComponent::DiffusionModel,
                                              EngineInternals::runners(engine).diffusion_model,
                                              VX_BACKEND_MODULE_DIFFUSION) &&
                EngineInternals::runners(engine).model_manager->validate_registered_tensors();
    }
};

double max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double most = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        most = std::max(most, (double)std::fabs(a[i] - b[i]));
    }
    return most;
}

} // namespace

TEST(EngineLoraUnet, MergedAndRunTimeMatchTheNumpyMergedCheckpoint) {
    if (!std::filesystem::exists(kPython)) {
        GTEST_SKIP() << kPython << " is not installed";
    }
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(make_tiny_files(dir));

    std::vector<float> reference;
    {
        UnetContext merged(dir + "/tiny-sd1-merged.safetensors");
        ASSERT_TRUE(merged.ready);
        reference = unet_step(merged.engine);
        ASSERT_FALSE(reference.empty());
    }

    const std::string base = dir + "/tiny-sd1.safetensors";
    const std::string path = dir + "/tiny-sd1-lora.safetensors";
    UnetContext context(base);
    ASSERT_TRUE(context.ready);
    VeltrixGGML& engine = context.engine;
    const std::vector<float> plain = unet_step(engine);
    EXPECT_GT(max_abs_difference(plain, reference), 1e-2) << "the LoRA changes the output";

    const vx_lora_t lora{false, kUnetMultiplier, path.c_str()};
    for (const bool immediately : {false, true, false}) {
        SCOPED_TRACE(immediately ? "merged" : "run time");
        EngineInternals::loras(engine).apply_lora_immediately = immediately;
        ASSERT_TRUE(engine.apply_loras(&lora, 1));
        EXPECT_TRUE(vx_test::near(unet_step(engine), reference, 1e-3));
        if (!immediately) {
            // Every tensor of the file patched the UNet; the text encoder got none.
            ASSERT_EQ(EngineInternals::loras(engine).runtime_loras.size(), 1u);
            EXPECT_EQ(EngineInternals::loras(engine).runtime_loras[0].module, VX_BACKEND_MODULE_DIFFUSION);
            vx_test::LogCapture log;
            EngineInternals::loras(engine).lora_stat();
            EXPECT_EQ(log.count("LoRA tensors have been applied, lora_file_path = " + path), 1u);
            EXPECT_EQ(log.count("Only ("), 0u);
            EXPECT_EQ(log.count("unused lora tensor"), 0u);
        }
    }
    ASSERT_TRUE(engine.apply_loras(nullptr, 0));
    EXPECT_TRUE(vx_test::near(unet_step(engine), plain, 1e-5));
    std::filesystem::remove_all(dir); // files of over 100 MB
}
