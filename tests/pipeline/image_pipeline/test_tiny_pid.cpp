// Restoring an image with the tiny PiD set of scripts/make_tiny_models.py (the
// pixel-space transformer, a Gemma 2-shaped text encoder with its tokenizer
// description and the 16-channel KL autoencoder, each its own file), its
// widths given through the test-only network override: the sampler works on
// the 64 x 64 image itself, the reference image reaches the network as the
// autoencoder's latent, four steps give an image that is the same on a rerun
// and follows the reference; a context without the tokenizer description does
// not load.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/pid/pid_runner.h"
#include "pipeline/image_pipeline/tiny_z_image_fixture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_pid.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using tiny_z_image_test::generate;
using tiny_z_image_test::request;

const tiny_z_image_test::TinySetFiles& kPidFiles = tiny_z_image_test::add_set("tiny-pid", "pid");

#define REQUIRE_PID_FILES()                                                                  \
    if (kPidFiles.dir_path.empty()) {                                                        \
        GTEST_SKIP() << "the tiny PiD set could not be written (/usr/bin/python3, numpy)"; \
    }

struct TinyPid {
    vx_test::ScopedNetworkOverride sizes{"PiD", vx::NetworkOverride{vx_test::tiny_pid_widths(), ""}};
    std::string diffusion = kPidFiles.dir_path + "/tiny-pid.safetensors";
    std::string llm       = kPidFiles.dir_path + "/tiny-gemma2.safetensors";
    std::string vae       = kPidFiles.dir_path + "/tiny-flux-vae.safetensors";
    std::string tokenizer = kPidFiles.dir_path + "/tiny-gemma2-tokenizer.json";
    VeltrixGGML engine;

    vx::ContextConfig context(bool with_tokenizer) const {
        vx::ContextConfig c;
        c.diffusion_model_path = diffusion.c_str();
        c.llm_path             = llm.c_str();
        c.vae_path             = vae.c_str();
        c.tokenizer            = with_tokenizer ? tokenizer.c_str() : nullptr;
        c.n_threads            = vx_test::kComputeThreads;
        c.rng_type             = VX_RNG_CPU;
        return c;
    }
    bool init() {
        vx_test::LogCapture log;
        const bool          ok = engine.init(context(true));
        EXPECT_EQ(log.count("unknown tensor"), 0u); // every tensor of the files has its place
        return ok;
    }
};

// A 64 x 64 picture: a gradient with a bright square.
std::vector<uint8_t> picture(int shift) {
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            for (int c = 0; c < 3; c++) {
                const bool square = x >= 16 + shift && x < 40 + shift && y >= 20 && y < 44;
                pixels[(y * 64 + x) * 3 + c] = static_cast<uint8_t>(square ? 230 : (x * 3 + y * 2 + c * 40) % 200);
            }
        }
    }
    return pixels;
}

TEST(TinyPid, RestoresAReferenceImageDeterministically) {
    REQUIRE_PID_FILES();
    TinyPid model;
    ASSERT_TRUE(model.init());
    ASSERT_EQ(EngineInternals::runners(model.engine).version, VERSION_PID);
    auto runner = std::dynamic_pointer_cast<Pid::PiDRunner>(EngineInternals::runners(model.engine).diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.lq_latent_channels, 16);
    EXPECT_EQ(runner->config.patch_depth, 2);

    std::vector<uint8_t> pixels_a = picture(0), pixels_b = picture(12);
    vx::Image       ref_a{64, 64, 3, pixels_a.data()}, ref_b{64, 64, 3, pixels_b.data()};
    vx::ImageConfig config = request("a sharp photo");
    config.ref_images      = &ref_a;
    config.ref_image_count = 1;
    const std::vector<uint8_t> first = generate(model.engine, config);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(std::vector<uint8_t>(first.size(), first[0]), first);
    EXPECT_EQ(generate(model.engine, config), first);
    config.ref_images = &ref_b;
    EXPECT_NE(generate(model.engine, config), first);

    // Without a reference image the request fails before sampling.
    vx_test::LogCapture log;
    image_pipeline_test::Outcome out;
    const vx::ImageConfig bare = request("a sharp photo");
    out.ok =
        vx::pipeline::generate_image(vx::test::generation(&model.engine), &bare, &out.images, &out.count, &out.infos);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(log.count("PiD requires a reference image"), 1u);
}

TEST(TinyPid, WithoutTheTokenizerDescriptionTheModelDoesNotLoad) {
    REQUIRE_PID_FILES();
    TinyPid model;
    vx_test::LogCapture log;
    EXPECT_FALSE(model.engine.init(model.context(false)));
    EXPECT_EQ(log.count("PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set the "
                        "tokenizer context option"),
              1u);
}

} // namespace
