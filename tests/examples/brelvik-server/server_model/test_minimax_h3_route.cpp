// The tiny sets of the two ZoduRuv-U3 image versions of
// scripts/make_tiny_models.py through the image route of a server started in
// this process (the test-only network overrides give the narrow widths the
// files were written with, which a separate server process would not see),
// generating with the library: each version's job completes with a 64 x 64
// RGB PNG that PIL reads, the same bytes on a second job.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conditioning/llm_conditioner.h"
#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/vae/minimax_h3/minimax_h3_vae_config.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;

namespace {

std::string g_minimax_h3_set;
const auto* const kMinimaxH3Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("minimax-h3-route", "minimax-h3-image", &g_minimax_h3_set));

MiniMaxH3VAE::MiniMaxH3VAEConfig narrow_autoencoder() {
    MiniMaxH3VAE::MiniMaxH3VAEConfig c;
    c.encoder_channels = 32;
    return c;
}

TEST(ServerInProcessEndToEnd, TheZoduRuvImageSetsGeneratePngsThroughTheImageRoute) {
    if (g_minimax_h3_set.empty()) {
        GTEST_SKIP() << "the tiny ZoduRuv-U3 image files could not be written";
    }
    vx_test::ScopedNetworkOverride image_vae("minimax_h3_image_vae", {narrow_autoencoder(), ""});
    vx_test::ScopedNetworkOverride frame_vae("p_h3_image_vae", {narrow_autoencoder(), ""});
    vx_test::ScopedNetworkOverride text(kZoduRuvEncoderOverrideKey, {ZoduRuvEncoderShape{32}, ""});

    for (const char* name : {"tiny-rororuv-a3-vedid", "tiny-r-e3-ravav"}) {
        SCOPED_TRACE(name);
        const std::string dir = g_minimax_h3_set;
        route_test::RouteServer rs([&](VxServer& server) {
            server.ctx_params.diffusion_model_path = dir + "/" + name + ".safetensors";
            server.ctx_params.llm_path             = dir + "/tiny-qwen3-vl-50.safetensors";
            server.ctx_params.vae_path             = dir + "/" + name + "-vae.safetensors";
            server.ctx_params.n_threads            = vx_test::kComputeThreads;
        });
        const json request = {{"prompt", "a lighthouse"},
                              {"negative_prompt", "blurry"},
                              {"width", 64},
                              {"height", 64},
                              {"seed", 7},
                              {"sample_params", {{"sample_steps", 2}}}};
        std::vector<std::string> pngs;
        for (const char* id : {"h3-1", "h3-2"}) {
            auto res = rs.post(request.dump(), id);
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 202) << res->body;
            const json job = rs.wait(id);
            ASSERT_EQ(job["status"], "completed") << job.dump();
            ASSERT_EQ(job["result"]["images"].size(), 1u);
            EXPECT_EQ(job["result"]["output_format"], "png");
            pngs.push_back(job["result"]["images"][0]["b64_json"]);
        }
        EXPECT_EQ(pil_summary(vx_test::temp_dir(), pngs[0]), "PNG 64 64 RGB True\n");
        EXPECT_EQ(pngs[1], pngs[0]);
    }
}

} // namespace
