// PiD restoring a reference picture in pixel space on the tiny set with the
// version's defaults (flow prediction with shift 1.5, the discrete schedule,
// the consistency sampler re-noising every step from the generation's
// stream), classifier-free guidance, the padded Gemma 2 hidden states, and the
// reference latent sampled by the autoencoder before the generators are seeded
// again, against the torch generation of tests/fixtures/whole_generation/pid.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_pid.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kPidSet = vx_test::add_generation_set("whole-pid", "pid");

TEST(WholeGenerationPid, RestoredPixelsFollowTheTorchGeneration) {
    const std::string& dir = kPidSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny PiD set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ModelFiles files{"", dir + "/tiny-pid.safetensors", "", dir + "/tiny-flux-vae.safetensors"};
    files.llm                   = dir + "/tiny-gemma2.safetensors";
    const std::string tokenizer = dir + "/tiny-gemma2-tokenizer.json";
    vx::ContextConfig context   = vx_test::tiny_context(files);
    context.tokenizer           = tokenizer.c_str();
    vx_test::ScopedNetworkOverride transformer{"PiD", {vx_test::tiny_pid_widths(), ""}};

    // The reference picture: a gradient with a bright square.
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            for (int c = 0; c < 3; c++) {
                const bool square            = x >= 16 && x < 40 && y >= 20 && y < 44;
                pixels[(y * 64 + x) * 3 + c] = static_cast<uint8_t>(square ? 230 : (x * 3 + y * 2 + c * 40) % 200);
            }
        }
    }
    vx::Image reference{64, 64, 3, pixels.data()};

    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, context));
    ASSERT_EQ(engine.version, VERSION_PID);
    vx::ImageConfig request = vx_test::tiny_request<vx::ImageConfig>("a red apple", 43, 4.0f);
    request.ref_images      = &reference;
    request.ref_image_count = 1;
    vx_test::expect_generation_matches(engine, request, "pid");
}

} // namespace
