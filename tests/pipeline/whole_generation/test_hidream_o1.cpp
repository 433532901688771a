// HiDream O1 text-to-image in pixel space on the tiny set with the version's
// defaults (flow prediction with shift 3, the discrete schedule, Euler),
// classifier-free guidance, the chat tokens, the timestep token in place of
// the last one, the image patches at their offset grid positions with full
// attention, and the clean-image estimate turned into a velocity, against the
// torch generation of tests/fixtures/whole_generation/hidream_o1.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/tiny_hidream_o1.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kHidreamO1Set = vx_test::add_generation_set("whole-hidream-o1", "hidream-o1");

TEST(WholeGenerationHiDreamO1, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kHidreamO1Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny HiDream O1 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.model = dir + "/tiny-hidream-o1.safetensors";
    vx_test::TinyHiDreamO1Widths widths; // the widths the file was written with

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_HIDREAM_O1);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 29, 4.0f),
                                       "hidream_o1");
}

} // namespace
