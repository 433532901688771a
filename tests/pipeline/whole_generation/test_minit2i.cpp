// MiniT2I text-to-image on the tiny set with the version's defaults (the
// clean-pixel prediction, the even schedule from 1, the start at twice the
// noise, Euler) at the family's fixed 512 x 512, classifier-free guidance
// against the all-masked empty prompt, the T5 states of the 256 padded
// positions with their mask, sampled on the pixels themselves, against the
// torch generation of tests/fixtures/whole_generation/minit2i (every 7th
// pixel of every 7th row).
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kMinit2iSet = vx_test::add_generation_set("whole-minit2i", "minit2i");

TEST(WholeGenerationMiniT2I, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kMinit2iSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny MiniT2I set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-minit2i.safetensors", dir + "/tiny-t5.safetensors", ""};
    // The set's T5 description.
    vx_test::ScopedNetworkOverride tokenizer{
        "MiniT2I", vx::NetworkOverride{{}, vx_test::read_file(dir + "/tiny-t5-tokenizer.json")}};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_MINIT2I);
    // 64 x 64 asked: the request becomes 512 x 512.
    vx_test::expect_sampled_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 37, 4.0f), "minit2i");
}

} // namespace
