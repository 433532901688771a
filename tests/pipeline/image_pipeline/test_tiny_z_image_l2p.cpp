// Text-to-image on the tiny pixel-space Z-Image set of
// scripts/make_tiny_models.py (the transformer with its local decoder and a
// Qwen3 text encoder): the sampler works on the 64 x 64 image itself through
// the identity autoencoder, and four steps give an image that is the same on
// a rerun and differs for another prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/fake_vae.h"
#include "pipeline/image_pipeline.h"
#include "pipeline/image_pipeline/image_pipeline_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_models.h"

namespace {

class TinyZImageL2PFiles : public vx_test::TinyModelFiles {
public:
    inline static std::string dir_path;

    TinyZImageL2PFiles() : TinyModelFiles("tiny-z-image-l2p") {}

    void SetUp() override {
        if (write("z-image-l2p")) {
            dir_path = dir();
        }
    }
};

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new TinyZImageL2PFiles);

vx::ImageConfig request(const char* prompt) {
    vx::ImageConfig config = image_pipeline_test::small_request(1);
    config.prompt          = prompt;
    config.seed            = 42;
    config.sample.method   = EULER_SAMPLE_METHOD;
    return config;
}

// Generates one image; its pixels, empty on failure.
std::vector<uint8_t> generate(VeltrixGGML& engine, const vx::ImageConfig& config) {
    image_pipeline_test::Outcome out;
    out.ok = vx::pipeline::generate_image(&engine, &config, &out.images, &out.count, &out.infos);
    if (!out.ok || out.count != 1) {
        ADD_FAILURE() << "generation failed";
        return {};
    }
    EXPECT_EQ(out.images[0].width, 64u);
    EXPECT_EQ(out.images[0].height, 64u);
    EXPECT_EQ(out.images[0].channels, 3u);
    return out.bytes(0);
}

TEST(TinyZImageL2P, FourStepsOnPixelsGiveADeterministicImageThatFollowsThePrompt) {
    if (TinyZImageL2PFiles::dir_path.empty()) {
        GTEST_SKIP() << "the tiny Z-Image L2P set could not be written (/usr/bin/python3, numpy)";
    }
    const std::string diffusion = TinyZImageL2PFiles::dir_path + "/tiny-z-image-l2p.safetensors";
    const std::string llm       = TinyZImageL2PFiles::dir_path + "/tiny-qwen3.safetensors";
    vx::ContextConfig context;
    context.diffusion_model_path = diffusion.c_str();
    context.llm_path             = llm.c_str();
    context.n_threads            = vx_test::kComputeThreads;
    context.rng_type             = CPU_RNG;
    VeltrixGGML engine;
    ASSERT_TRUE(engine.init(context));
    ASSERT_EQ(engine.version, VERSION_Z_IMAGE_L2P);
    ASSERT_NE(std::dynamic_pointer_cast<FakeVAE>(engine.first_stage_model), nullptr);
    auto watched = std::make_shared<image_pipeline_test::WatchedVAE>(engine.first_stage_model);
    engine.first_stage_model = watched;

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(watched->decoded.size(), 1u);
    const vx::Tensor<float>& pixels = watched->decoded[0];
    EXPECT_EQ(pixels.shape(), (vx::TensorShape{64, 64, 3, 1}));
    for (float v : pixels.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }

    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);
}

} // namespace
