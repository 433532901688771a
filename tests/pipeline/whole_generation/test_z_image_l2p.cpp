// Z-Image L2P text-to-image in pixel space on the tiny set with the version's
// defaults (flow prediction with shift 3, the discrete schedule, Euler, the
// reversed timestep and the negated prediction), classifier-free guidance,
// the chat template's hidden states of the text model's layer 35, the 16 x 16
// pixel patches with the padded caption and image positions, the local
// decoder over the transformer's feature map and the identity autoencoder,
// against the torch generation of tests/fixtures/whole_generation/z_image_l2p.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/diffusion_engine.h"
#include "support/whole_generation.h"

namespace {

// The local decoder's kernels doubled: at the drawn scale its path through
// the transformer's features fades (the prediction then barely depends on the
// timestep, the text or the schedule).
vx_test::GenerationSet& kZImageL2pSet =
    vx_test::add_generation_set("whole-z-image-l2p", "--qwen3-layers 36 --z-image-l2p-decoder-gain 2.0 z-image-l2p");

TEST(WholeGenerationZImageL2P, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kZImageL2pSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Z-Image L2P set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-z-image-l2p.safetensors", "", ""};
    files.llm = dir + "/tiny-qwen3.safetensors";
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_Z_IMAGE_L2P);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 41, 4.0f),
                                       "z_image_l2p");
}

} // namespace
