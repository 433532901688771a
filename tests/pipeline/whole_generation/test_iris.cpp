// Iris-3B text-to-image in pixel space on the tiny set with the version's
// defaults (flow prediction with shift 4, the discrete schedule, Euler),
// classifier-free guidance, the twelve stacked language-model layers after the
// caption system prompt with the assistant closer kept, the zero rows and the
// padding mask up to the 300 text slots, against the torch generation of
// tests/fixtures/whole_generation/iris.
#include <gtest/gtest.h>

#include <string>

#include "model/diffusion/iris/iris.h"
#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kIrisSet = vx_test::add_generation_set("whole-iris", "iris");

TEST(WholeGenerationIris, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kIrisSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Iris-3B set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-iris.safetensors"};
    files.llm = dir + "/tiny-qwen3-vl.safetensors";
    // The text side the file was written with (the library accepts only the released widths).
    Iris::IrisConfig text_side;
    text_side.text_dim   = 32;
    text_side.text_heads = 2;
    vx_test::ScopedNetworkOverride transformer{"Iris-3B", {text_side, ""}};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_IRIS_3B);
    vx_test::expect_generation_matches(engine, vx_test::tiny_request<vx::ImageConfig>("a red apple", 37, 4.0f), "iris");
}

} // namespace
