// Fibo 2.0 text-to-image on the tiny set with the version's defaults (flow
// prediction, the resolution-shifted flux schedule, Euler), classifier-free
// guidance against the empty structured caption, the six bundles of
// normalised language-model layers, the perceiver's latent tokens and their
// rotary positions, and the decode through the 128-channel latent statistics
// and the 2 x 2 unpacking, against the torch generation of
// tests/fixtures/whole_generation/fibo2.
#include <gtest/gtest.h>

#include <string>

#include "conditioning/fibo2/fibo2_conditioner.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFibo2Set = vx_test::add_generation_set("whole-fibo2", "--vae-channels 128 fibo2");

TEST(WholeGenerationFibo2, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFibo2Set.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Fibo 2.0 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-fibo2.safetensors", "", dir + "/tiny-flux2-vae.safetensors"};
    files.llm = dir + "/tiny-qwen3-vl.safetensors";
    // The tiny language model's 36 layers at width 32.
    vx_test::ScopedNetworkOverride encoder{Fibo2Conditioner::kOverrideKey, {Fibo2EncoderShape{36, 32}, ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FIBO2);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 23, 4.0f),
                                       "fibo2");
}

} // namespace
