// SenseNova U1.5 text-to-image on the tiny set with the version's defaults
// (the family's flow on pixels with shift 3, the start scaled by the
// resolution factor, Euler), classifier-free guidance against the short
// unconditional query, the chat query's keys and values from the
// understanding branch, the image tokens of the generation branch and the
// pixel head's velocity, against the torch generation of
// tests/fixtures/whole_generation/sensenova_u1.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kSensenovaU1Set = vx_test::add_generation_set("whole-sensenova-u1", "sensenova-u1");

TEST(WholeGenerationSenseNovaU1, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSensenovaU1Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SenseNova U1.5 set could not be written (/usr/bin/python3, numpy)";
    }
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(
        engine, vx_test::tiny_context(vx_test::ModelFiles{dir + "/tiny-sensenova-u1.safetensors", "", "", ""})));
    ASSERT_EQ(engine.version, VERSION_SENSENOVA_U1_5);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 43, 4.0f), "sensenova_u1");
}

} // namespace
