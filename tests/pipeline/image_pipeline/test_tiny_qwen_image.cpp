// Text-to-image on the tiny Qwen Image sets of scripts/make_tiny_models.py
// (Qwen Image, Qwen Image Layered and Qwen Image 2.1: the transformer, a
// Qwen2.5-VL or Qwen3 text encoder and a Wan autoencoder, each its own file)
// through a context initialised from the files, with the test-only network
// override giving the small widths the files were written with: 64 x 64
// images the same on a rerun; for 2.1 the prefix-cached run agrees with the
// uncached one, and a second prompt on one context gives what a fresh
// context gives.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kQwenImageFiles =
    tiny_z_image_test::add_set("tiny-qwen-image", "qwen-image qwen-image-layered qwen-image-2-1");

#define REQUIRE_QWEN_IMAGE_FILES()                                                                 \
    if (kQwenImageFiles.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny Qwen Image sets could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyQwenImage {
    VXVersion version;
    std::string diffusion, llm, vae;
    vx_test::ScopedNetworkOverride transformer{"qwen_image", {vx_test::tiny_qwen_image_transformer(), ""}};
    vx_test::ScopedNetworkOverride autoencoder;
    VeltrixGGML engine;
    std::shared_ptr<image_pipeline_test::WatchedVAE> watched;
    std::vector<vx_test::LogLine> last_log; // of the last generation

    explicit TinyQwenImage(VXVersion v)
        : version(v),
          diffusion(kQwenImageFiles.dir_path + (v == VERSION_QWEN_IMAGE           ? "/tiny-qwen-image.safetensors"
                                       : v == VERSION_QWEN_IMAGE_LAYERED ? "/tiny-qwen-image-layered.safetensors"
                                                                         : "/tiny-qwen-image-2-1.safetensors")),
          llm(kQwenImageFiles.dir_path + (v == VERSION_QWEN_IMAGE_2_1 ? "/tiny-qwen3.safetensors" : "/tiny-qwen25vl.safetensors")),
          vae(kQwenImageFiles.dir_path + (v == VERSION_QWEN_IMAGE           ? "/tiny-wan-vae.safetensors"
                                 : v == VERSION_QWEN_IMAGE_LAYERED ? "/tiny-wan-vae-rgba.safetensors"
                                                                   : "/tiny-wan-vae-2-1.safetensors")),
          autoencoder("wan_vae", {vx_test::tiny_wan_autoencoder(v), ""}) {}

    bool init(const char* model_args = nullptr) {
        vx::ContextConfig context;
        context.diffusion_model_path = diffusion.c_str();
        context.llm_path             = llm.c_str();
        context.vae_path             = vae.c_str();
        context.model_args           = model_args != nullptr ? model_args : "";
        context.n_threads            = vx_test::kComputeThreads;
        context.rng_type             = VX_RNG_CPU;
        if (!tiny_z_image_test::init_engine(engine, context)) {
            return false;
        }
        EXPECT_EQ(EngineInternals::runners(engine).version, version);
        watched = std::make_shared<image_pipeline_test::WatchedVAE>(EngineInternals::runners(engine).first_stage_model);
        EngineInternals::runners(engine).first_stage_model = watched;
        return true;
    }

    // The 64 x 64 images of `prompt` (RGBA but for Qwen Image; the layered
    // version gives the composite and one image per layer); their pixels one
    // after the other, empty on failure.
    std::vector<uint8_t> generate(const char* prompt) {
        const vx::ImageConfig config = request(prompt);
        const bool layered           = version == VERSION_QWEN_IMAGE_LAYERED;
        const uint32_t images        = layered ? static_cast<uint32_t>(config.qwen_image_layers) + 1 : 1;
        image_pipeline_test::Outcome out;
        vx_test::LogCapture log;
        out.ok =
            vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out.images, &out.count, &out.infos);
        last_log = log.lines();
        if (!out.ok || out.count != images) {
            std::string errors;
            for (const vx_test::LogLine& line : log.lines()) {
                if (line.level >= VX_LOG_WARN) {
                    errors += "\n" + line.text;
                }
            }
            ADD_FAILURE() << "generation failed (" << out.count << " images)" << errors;
            return {};
        }
        std::vector<uint8_t> pixels;
        for (uint32_t i = 0; i < out.count; i++) {
            EXPECT_EQ(out.images[i].width, 64u);
            EXPECT_EQ(out.images[i].height, 64u);
            EXPECT_EQ(out.images[i].channels, version == VERSION_QWEN_IMAGE ? 3u : 4u); // RGB or RGBA
            const std::vector<uint8_t> bytes = out.bytes(i);
            pixels.insert(pixels.end(), bytes.begin(), bytes.end());
        }
        return pixels;
    }

    const vx::Tensor<float>& last_latent() const { return watched->decoded.back(); }
};

TEST(TinyQwenImage, EachVersionGivesTheSameImageOnARerun) {
    REQUIRE_QWEN_IMAGE_FILES();
    struct Case {
        VXVersion version;
        vx::TensorShape latent;
        size_t decoded; // latents decoded per generation
    };
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, {8, 8, 16, 1}, 1},
        {VERSION_QWEN_IMAGE_LAYERED, {8, 8, 16, 1}, 4},
        {VERSION_QWEN_IMAGE_2_1, {4, 4, 64, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TinyQwenImage model(c.version);
        ASSERT_TRUE(model.init());
        const std::vector<uint8_t> first = model.generate("a lighthouse at dusk");
        ASSERT_FALSE(first.empty());
        ASSERT_EQ(model.watched->decoded.size(), c.decoded);
        EXPECT_EQ(model.last_latent().shape(), c.latent);
        for (float v : model.last_latent().values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
        EXPECT_EQ(model.generate("a lighthouse at dusk"), first);
    }
}

TEST(TinyQwenImage, PrefixCacheAgreesWithTheUncachedRunAndKeepsPromptsApart) {
    REQUIRE_QWEN_IMAGE_FILES();
    TinyQwenImage cached(VERSION_QWEN_IMAGE_2_1);
    ASSERT_TRUE(cached.init());
    ASSERT_FALSE(cached.generate("a lighthouse at dusk").empty());
    size_t stored = 0;
    for (const vx_test::LogLine& line : cached.last_log) {
        stored += line.text.find("Qwen Image 2.1: cached prefix") != std::string::npos;
    }
    EXPECT_GE(stored, 1u);
    const vx::Tensor<float> with_cache = cached.last_latent();

    TinyQwenImage uncached(VERSION_QWEN_IMAGE_2_1);
    ASSERT_TRUE(uncached.init("qwen_image_2_1_prefix_cache=false"));
    ASSERT_FALSE(uncached.generate("a lighthouse at dusk").empty());
    const vx::Tensor<float>& without = uncached.last_latent();
    ASSERT_EQ(with_cache.shape(), without.shape());
    for (size_t i = 0; i < without.values().size(); i++) {
        ASSERT_NEAR(with_cache.values()[i], without.values()[i], 1e-4) << i;
    }

    // A second prompt on the cached context equals a fresh context's image.
    const std::vector<uint8_t> second = cached.generate("a bowl of ripe cherries");
    TinyQwenImage fresh(VERSION_QWEN_IMAGE_2_1);
    ASSERT_TRUE(fresh.init());
    EXPECT_EQ(fresh.generate("a bowl of ripe cherries"), second);
    EXPECT_NE(second, uncached.generate("a lighthouse at dusk"));
}

} // namespace
