// Text-to-image on the tiny Iris-3B set of scripts/make_tiny_models.py (the
// pixel-space transformer and a Qwen3-VL text encoder of 36 layers), its text
// side given through the test-only network override: the sampler works on
// the 64 x 64 image itself through the identity autoencoder, four steps give
// an image that is the same on a rerun and differs for another prompt, and a
// request whose sides are not whole patches is served at the next whole size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/iris/iris.h"
#include "pipeline/fake_vae.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kIrisFiles = tiny_z_image_test::add_set("tiny-iris", "iris");

#define REQUIRE_IRIS_FILES()                                                                      \
    if (kIrisFiles.dir_path.empty()) {                                                            \
        GTEST_SKIP() << "the tiny Iris-3B set could not be written (/usr/bin/python3, numpy)"; \
    }

// The text side of the tiny set: 12 stacked 32-wide layers in 300 slots,
// layer blocks of 2 heads (the library accepts only 2560-wide layers).
Iris::IrisConfig tiny_text_side() {
    Iris::IrisConfig c;
    c.text_dim   = 32;
    c.text_heads = 2;
    return c;
}

struct TinyIris {
    vx_test::ScopedNetworkOverride text_side{"Iris-3B", vx::NetworkOverride{tiny_text_side(), ""}};
    std::string diffusion = kIrisFiles.dir_path + "/tiny-iris.safetensors";
    std::string llm       = kIrisFiles.dir_path + "/tiny-qwen3-vl.safetensors";
    VeltrixGGML engine;

    bool init() {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        return tiny_z_image_test::init_engine(engine, context);
    }
};

TEST(TinyIris, FourStepsOnPixelsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_IRIS_FILES();
    TinyIris model;
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_IRIS_3B);
    ASSERT_NE(std::dynamic_pointer_cast<Iris::IrisRunner>(EngineInternals::runners(model.engine).diffusion_model),
              nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<FakeVAE>(EngineInternals::runners(model.engine).first_stage_model), nullptr);

    const vx::ImageConfig config = request("a lighthouse at dusk");
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    // The pixels are the sampler's own: not one flat colour.
    EXPECT_NE(std::vector<uint8_t>(first.size(), first[0]), first);
    EXPECT_EQ(generate(model.engine, config), first);
    EXPECT_NE(generate(model.engine, request("a bowl of ripe cherries")), first);
}

TEST(TinyIris, AnUnalignedRequestIsServedAtTheAlignedSize) {
    REQUIRE_IRIS_FILES();
    TinyIris model;
    ASSERT_TRUE(model.init());
    vx::ImageConfig config = request("a lighthouse at dusk");
    config.width           = 56;
    config.height          = 33;
    image_pipeline_test::Outcome out;
    out.ok =
        vx::pipeline::generate_image(vx::test::generation(&model.engine), &config, &out.images, &out.count, &out.infos);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.images[0].width, 64u);
    EXPECT_EQ(out.images[0].height, 48u);
}

} // namespace
