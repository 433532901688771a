// Text-to-image and editing on the tiny Boogu Image set of
// scripts/make_tiny_models.py (the transformer, a Qwen3 language model
// without vision tower and the 16-channel KL autoencoder, each its own file),
// through a context initialised from the files: four steps give a 64 x 64
// image that is the same on a rerun and differs for another prompt; reference
// images enter the network as latent tokens, so an edit differs from the
// plain prompt and from an edit of another picture.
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

const tiny_z_image_test::TinySetFiles& kBooguImageFiles = tiny_z_image_test::add_set("tiny-boogu-image", "boogu-image");

#define REQUIRE_BOOGU_IMAGE_FILES()                                                                  \
    if (kBooguImageFiles.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Boogu Image set could not be written (/usr/bin/python3, numpy)"; \
    }

std::vector<uint8_t> pattern(uint32_t w, uint32_t h, int shift) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>((i * 37 + shift) % 251);
    }
    return px;
}

TEST(TinyBooguImage, TextToImageAndEditAreDeterministicAndFollowTheirInputs) {
    REQUIRE_BOOGU_IMAGE_FILES();
    const std::string diffusion = kBooguImageFiles.dir_path + "/tiny-boogu-image.safetensors";
    const std::string llm       = kBooguImageFiles.dir_path + "/tiny-qwen3.safetensors";
    const std::string vae       = kBooguImageFiles.dir_path + "/tiny-flux-vae.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.llm_path             = llm.c_str();
    context.vae_path             = vae.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = VX_RNG_CPU;
    VeltrixGGML engine;
    {
        vx_test::LogCapture log;
        ASSERT_TRUE(engine.init(context));
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
    }
    ASSERT_EQ(EngineInternals::runners(engine).version, VERSION_BOOGU_IMAGE);
    auto watched =
        std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
    EngineInternals::runners(engine).first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);

    // 48 x 40 pictures: latents of 6 x 5, whose odd height is padded to whole patches.
    std::vector<uint8_t> pixels_a = pattern(48, 40, 0), pixels_b = pattern(48, 40, 99);
    vx::Image            ref_a{48, 40, 3, pixels_a.data()}, ref_b{48, 40, 3, pixels_b.data()};
    vx::ImageConfig      edit = request("make it blue");
    edit.ref_images           = &ref_a;
    edit.ref_image_count      = 1;
    const std::vector<uint8_t> edited = generate(engine, edit);
    ASSERT_FALSE(edited.empty());
    EXPECT_EQ(generate(engine, edit), edited);
    EXPECT_NE(edited, generate(engine, request("make it blue")));
    edit.ref_images = &ref_b;
    EXPECT_NE(generate(engine, edit), edited);
}

} // namespace
