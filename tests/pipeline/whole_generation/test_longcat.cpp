// Longcat-Image text-to-image on the tiny Longcat transformer with the
// version's defaults (flow prediction with shift 3, the discrete schedule,
// Euler): the caption template padded to 548 positions through the
// 3584-wide Qwen2.5-VL text model, its first 36 rows cut, the text positions
// on rotary axes 1 and 2 and the image placed after them, classifier-free
// guidance, the 2 x 2 packing and the decode through the Flux latent scale
// and shift, against the torch generation of
// tests/fixtures/whole_generation/longcat.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kLongcatSet = vx_test::add_generation_set(
    "whole-longcat", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 longcat flux");

TEST(WholeGenerationLongcat, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kLongcatSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Longcat set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files;
    files.diffusion = dir + "/tiny-longcat.safetensors";
    files.llm       = dir + "/tiny-longcat-qwen25vl.gguf";
    files.vae       = dir + "/tiny-flux-vae.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_LONGCAT_IMAGE);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 31, 4.0f),
                                       "longcat");
}

} // namespace
