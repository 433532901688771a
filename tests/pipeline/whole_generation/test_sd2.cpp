// SD 2.x text-to-image on the tiny SD 2.x checkpoint with the version's
// defaults: the engine's test run deciding for velocity prediction, the
// discrete schedule, ancestral Euler and clip skip 2 on the ViT-H text tower
// with its zero padding, classifier-free guidance and the KL decode, against
// the torch generation of tests/fixtures/whole_generation/sd2.
#include <gtest/gtest.h>

#include <string>

#include "model/te/clip.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kSd2Set =
    vx_test::add_generation_set("whole-sd2", "--unet-channels 64 --clip-h-layers 3 --vae-channels 128 sd2");

TEST(WholeGenerationSd2, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kSd2Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny SD 2.x checkpoint could not be written (/usr/bin/python3, numpy)";
    }
    // The set's ViT-H text tower: the released widths, three layers.
    vx_test::ScopedNetworkOverride clip_h{kCLIPHTextOverrideKey,
                                          vx::NetworkOverride{CLIPTowerSizes{1024, 4096, 16, 3, 1280}, ""}};
    const vx_test::ModelFiles files{dir + "/tiny-sd2.safetensors", "", "", ""};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_SD2);
    // The test run on the network took it for a velocity-prediction one (the
    // set's output bias makes it one); an EDM denoiser would be another type.
    ASSERT_NE(dynamic_cast<CompVisVDenoiser*>(engine.denoiser.get()), nullptr);
    ASSERT_EQ(dynamic_cast<EDMVDenoiser*>(engine.denoiser.get()), nullptr);
    vx_test::expect_generation_matches(
        engine, vx_test::tiny_request<vx::ImageConfig>("a photo of a cat", 7, 5.0f), "sd2");
}

} // namespace
