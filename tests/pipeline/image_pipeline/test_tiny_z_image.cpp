// Text-to-image on the tiny Z-Image set of scripts/make_tiny_models.py (the
// transformer, a Qwen3 text encoder and the 16-channel KL autoencoder, each
// its own file, and a control-net file), through a context initialised from
// the files: four steps give a 64 x 64 image that is the same on a rerun and
// differs for another prompt; with the control-net file a control image
// changes the image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

// Bound during static initialisation, while the tests read dir_path only when they run.
const tiny_z_image_test::TinySetFiles& kZImageFiles = tiny_z_image_test::add_set("tiny-z-image", "--vae-channels 128 z-image");

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, ahead
// of any TinyZImage: with an empty dir_path its members would name files in the root folder.
#define REQUIRE_Z_IMAGE_FILES()                                                                  \
    if (kZImageFiles.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Z-Image set could not be written (/usr/bin/python3, numpy)"; \
    }

// The config takes bare c_str() pointers, so the paths live here as members; declared before the
// engine, they are also destroyed after it.
struct TinyZImage {
    std::string diffusion = kZImageFiles.dir_path + "/tiny-z-image.safetensors";
    std::string llm       = kZImageFiles.dir_path + "/tiny-qwen3.safetensors";
    std::string vae       = kZImageFiles.dir_path + "/tiny-flux-vae.safetensors";
    std::string control   = kZImageFiles.dir_path + "/tiny-z-image-control.safetensors";
    VeltrixGGML engine;

    bool init(bool with_control) {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.control_net_path     = with_control ? control.c_str() : nullptr;
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

TEST(TinyZImage, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_Z_IMAGE_FILES();
    TinyZImage model;
    ASSERT_TRUE(model.init(false));
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_Z_IMAGE);
    // The wrapper takes over the autoencoder that init loaded, so it can only go in after init and
    // has to be in place before the first generation.
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(model.engine).first_stage_model);
    EngineInternals::runners(model.engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    // Refers into the watcher's list, which later generations may extend, so the latent is checked
    // before the reruns below.
    const vx::Tensor<float>& latent = watched->decoded[0];
    // 64 pixels over a factor of 8 give 8 latent cells a side, with 16 channels and a batch of
    // one.
    EXPECT_EQ(latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, request("a bowl of ripe cherries")), first);
}

TEST(TinyZImage, AControlImageChangesTheImage) {
    REQUIRE_Z_IMAGE_FILES();
    TinyZImage model;
    ASSERT_TRUE(model.init(true));
    ASSERT_GT(
        EngineInternals::runners(model.engine).model_manager->registered_params_size({ModelComponent::ControlNet}), 0u);

    vx::ImageConfig config = request("a lighthouse at dusk");
    // The baseline comes from the same engine with the control net already loaded, so a difference
    // later is due to the control image and not to loading the file.
    const std::vector<uint8_t> plain = generate(model.engine, config);
    ASSERT_FALSE(plain.empty());

    // A vertical black-and-white stripe pattern.
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); i++) {
        // i / 3 is the pixel, so its three channels get one value; % 64 is the column and / 8 the
        // stripe. For i = 1560: pixel 520, column 8, stripe 1, odd, hence 255.
        pixels[i] = ((i / 3) % 64) / 8 % 2 == 0 ? 0 : 255;
    }
    // The image only points at the pixels, so the vector has to outlive both controlled runs.
    config.control_image    = vx::Image{64, 64, 3, pixels.data()};
    config.control_strength = 1.0f;
    vx_test::LogCapture log;
    const std::vector<uint8_t> controlled = generate(model.engine, config);
    ASSERT_FALSE(controlled.empty());
    EXPECT_NE(controlled, plain);
    EXPECT_EQ(log.count("has no control net"), 0u);
    EXPECT_EQ(generate(model.engine, config), controlled);
}

} // namespace
