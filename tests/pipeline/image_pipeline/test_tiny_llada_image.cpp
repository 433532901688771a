// Text-to-image and editing on the tiny LLaDA-Image set of
// scripts/make_tiny_models.py (the transformer, a one-layer LLaDA2 text
// encoder with its tokenizer description, the connectors and the 32-channel
// KL autoencoder, each its own file), through a context initialised from the
// files with the connectors' widths replaced by the set's: four steps give a
// 64 x 64 image that is the same on a rerun and follows the prompt; an edit
// follows its reference image, given as RGB or RGBA; the transformer under
// the diffusers names gives the same image.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/te/llada_image_connectors.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_llada_image.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kLladaImageFiles =
    tiny_z_image_test::add_set("tiny-llada-image", "--vae-channels 128 llada_image");

#define REQUIRE_LLADA_IMAGE_FILES()                                                                  \
    if (kLladaImageFiles.dir_path.empty()) {                                                         \
        GTEST_SKIP() << "the tiny LLaDA-Image set could not be written (/usr/bin/python3, numpy)"; \
    }

// The set's connector widths.
using SetConnectors = vx_test::TinyLLaDAConnectors;

std::vector<uint8_t> llada_pattern(uint32_t w, uint32_t h, int shift) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        px[i] = static_cast<uint8_t>((i * 37 + shift) % 251);
    }
    return px;
}

bool init(VeltrixGGML& engine, const std::string& transformer) {
    const std::string diffusion  = kLladaImageFiles.dir_path + "/" + transformer;
    const std::string llm        = kLladaImageFiles.dir_path + "/tiny-llada2.safetensors";
    const std::string connectors = kLladaImageFiles.dir_path + "/tiny-llada-connectors.safetensors";
    const std::string vae        = kLladaImageFiles.dir_path + "/tiny-flux2-vae.safetensors";
    const std::string tokenizer  = kLladaImageFiles.dir_path + "/tiny-llada2-tokenizer.json";
    vx::ContextConfig context;
    context.diffusion_model_path       = diffusion.c_str();
    context.llm_path                   = llm.c_str();
    context.embeddings_connectors_path = connectors.c_str();
    context.vae_path                   = vae.c_str();
    context.tokenizer                  = tokenizer.c_str();
    context.n_threads                  = vx_test::kComputeThreads;
    context.rng_type                   = VX_RNG_CPU;
    vx_test::LogCapture log;
    const bool          ok = engine.init(context);
    EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
    return ok && EngineInternals::runners(engine).version == VERSION_LLADA_IMAGE;
}

TEST(TinyLLaDAImage, TextToImageAndEditAreDeterministicAndFollowTheirInputs) {
    REQUIRE_LLADA_IMAGE_FILES();
    SetConnectors widths;
    VeltrixGGML   engine;
    ASSERT_TRUE(init(engine, "tiny-llada-image.safetensors"));

    const vx::ImageConfig config = request("a lighthouse at dusk");
    ASSERT_EQ(config.sample.steps, 4);
    const std::vector<uint8_t> first = generate(engine, config);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(generate(engine, config), first);
    EXPECT_NE(generate(engine, request("a bowl of ripe cherries")), first);

    std::vector<uint8_t> pixels_a = llada_pattern(48, 40, 0), pixels_b = llada_pattern(48, 40, 99);
    vx::Image            ref_a{48, 40, 3, pixels_a.data()}, ref_b{48, 40, 3, pixels_b.data()};
    vx::ImageConfig      edit = request("make it blue");
    edit.ref_images           = &ref_a;
    edit.ref_image_count      = 1;
    const std::vector<uint8_t> edited = generate(engine, edit);
    ASSERT_FALSE(edited.empty());
    EXPECT_EQ(generate(engine, edit), edited);
    EXPECT_NE(edited, generate(engine, request("make it blue")));
    edit.ref_images = &ref_b;
    EXPECT_NE(generate(engine, edit), edited);
    // An RGBA reference reaches the image encoder as its colours.
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < pixels_a.size(); i += 3) {
        rgba.insert(rgba.end(), {pixels_a[i], pixels_a[i + 1], pixels_a[i + 2], 255});
    }
    vx::Image ref_rgba{48, 40, 4, rgba.data()};
    edit.ref_images = &ref_rgba;
    EXPECT_EQ(generate(engine, edit), edited);

    VeltrixGGML diffusers;
    ASSERT_TRUE(init(diffusers, "tiny-llada-image-diffusers.safetensors"));
    EXPECT_EQ(generate(diffusers, config), first);
}

} // namespace
