// Text-to-image on the tiny Ming-Image set of scripts/make_tiny_models.py
// (the transformer, the Ling text encoder with its tokenizer description and
// the 4-channel-image Wan autoencoder, each its own file), through a context
// initialised from the files with the text encoder's and the autoencoder's
// widths given by the test-only network override: a 64 x 64 image that is
// the same on a rerun and differs for another prompt, and the same image from
// the files in the naming the converter reads.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_ming_image.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kMingImageFiles = tiny_z_image_test::add_set("tiny-ming-image", "ming-image");

#define REQUIRE_MING_IMAGE_FILES()                                                                  \
    if (kMingImageFiles.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny Ming-Image set could not be written (/usr/bin/python3, numpy)"; \
    }

// One RGBA image (the autoencoder decodes 4 channels).
std::vector<uint8_t> ming_generate(VeltrixGGML& engine, const vx::ImageConfig& config) {
    return tiny_z_image_test::generate(engine, config, 4);
}

struct TinyMing {
    vx_test::ScopedNetworkOverride text{"ming_image_text", {vx_test::tiny_ming_image_text_encoder(), ""}};
    vx_test::ScopedNetworkOverride autoencoder{"wan_vae", {vx_test::tiny_ming_image_autoencoder(), ""}};
    VeltrixGGML                    engine;
    std::shared_ptr<image_pipeline_test::WatchedVAE> watched;
    std::vector<vx_test::LogLine>                    init_log; // of a failed init

    bool init(const std::string& diffusion_file, const std::string& llm_file, bool with_tokenizer = true) {
        const std::string diffusion = kMingImageFiles.dir_path + "/" + diffusion_file;
        const std::string llm       = kMingImageFiles.dir_path + "/" + llm_file;
        const std::string vae       = kMingImageFiles.dir_path + "/tiny-wan-vae-rgba.safetensors";
        const std::string tokenizer = kMingImageFiles.dir_path + "/tiny-ling-tokenizer.json";
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.tokenizer            = with_tokenizer ? tokenizer.c_str() : nullptr;
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        vx_test::LogCapture log;
        if (!engine.init(context)) {
            init_log = log.lines();
            return false;
        }
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
        EXPECT_EQ(EngineInternals::runners(engine).version, VERSION_MING_IMAGE);
        watched = std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
        EngineInternals::runners(engine).first_stage_model = watched;
        return true;
    }
};

TEST(TinyMingImage, GivesADeterministicImageThatFollowsThePrompt) {
    REQUIRE_MING_IMAGE_FILES();
    TinyMing m;
    ASSERT_TRUE(m.init("tiny-ming-image.safetensors", "tiny-ling.safetensors"));
    const vx::ImageConfig      config = request("a lighthouse at dusk");
    const std::vector<uint8_t> first  = ming_generate(m.engine, config);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(m.watched->decoded.size(), 1u);
    const vx::Tensor<float>& latent = m.watched->decoded[0];
    EXPECT_EQ(latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    for (float v : latent.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(ming_generate(m.engine, config), first);
    EXPECT_NE(ming_generate(m.engine, request("a bowl of ripe cherries")), first);

    TinyMing original;
    ASSERT_TRUE(original.init("tiny-ming-image-original.safetensors", "tiny-ling-original.safetensors"));
    EXPECT_EQ(ming_generate(original.engine, config), first);
}

TEST(TinyMingImage, WithoutTheTokenizerTheRunnersAreNotBuilt) {
    REQUIRE_MING_IMAGE_FILES();
    TinyMing m;
    EXPECT_FALSE(m.init("tiny-ming-image.safetensors", "tiny-ling.safetensors", false));
    size_t refused = 0;
    for (const vx_test::LogLine& line : m.init_log) {
        refused += line.text.find("failed to build model runners: Ming-Image requires the Ling tokenizer.json; pass "
                                  "--tokenizer FILE") != std::string::npos;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(EngineInternals::runners(m.engine).diffusion_model, nullptr);
}

} // namespace
