// Text-to-image on the tiny HiDream O1 set of scripts/make_tiny_models.py (one
// pixel-space file: the language-model network and the vision tower), through
// a context initialised from the file with the set's widths given through the
// network override: four steps give a 64 x 64 image that is the same on a
// rerun and differs for another prompt, and a size that is not a multiple of
// the 32-pixel patch is served at the size aligned up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_hidream_o1.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kHidreamO1Files = tiny_z_image_test::add_set("tiny-hidream-o1", "hidream-o1");

#define REQUIRE_HIDREAM_O1_FILES()                                                                 \
    if (kHidreamO1Files.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny HiDream O1 set could not be written (/usr/bin/python3, numpy)"; \
    }

struct Engine {
    std::string path;
    VeltrixGGML engine;

    bool init() {
        path = kHidreamO1Files.dir_path + "/tiny-hidream-o1.safetensors";
        vx::ContextConfig context;
        context.model_path           = path.c_str();
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        vx_test::LogCapture log;
        const bool ok = tiny_z_image_test::init_engine(engine, context);
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the file has its place
        return ok;
    }
};

TEST(TinyHiDreamO1, FourStepsGiveADeterministicImageThatFollowsThePrompt) {
    REQUIRE_HIDREAM_O1_FILES();
    vx_test::TinyHiDreamO1Widths widths;
    Engine e;
    ASSERT_TRUE(e.init());
    ASSERT_EQ(EngineInternals::runners(e.engine).version, VERSION_HIDREAM_O1);

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(e.engine, config);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(generate(e.engine, config), first);
    EXPECT_NE(generate(e.engine, request("a bowl of ripe cherries")), first);
}

TEST(TinyHiDreamO1, UnalignedSizeIsServedAlignedUp) {
    REQUIRE_HIDREAM_O1_FILES();
    vx_test::TinyHiDreamO1Widths widths;
    Engine e;
    ASSERT_TRUE(e.init());

    vx::ImageConfig config = request("a lighthouse at dusk");
    config.width           = 1000;
    config.height          = 1000;
    config.sample.steps    = 1;
    image_pipeline_test::Outcome out;
    vx_test::LogCapture log;
    out.ok =
        vx::pipeline::generate_image(vx::test::generation(&e.engine), &config, &out.images, &out.count, &out.infos);
    ASSERT_TRUE(out.ok);
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.images[0].width, 1024u);
    EXPECT_EQ(out.images[0].height, 1024u);
    EXPECT_EQ(log.count("align generation request up 1000x1000 to 1024x1024"), 1u);
}

} // namespace
