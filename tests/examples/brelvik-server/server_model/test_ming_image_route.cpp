// The tiny Ming-Image set of scripts/make_tiny_models.py through the image
// route of a server started in this process (the test-only network override
// gives the text encoder's and the autoencoder's small widths, which a
// separate server process would not see), generating with the library: the
// job completes with a 64 x 64 PNG that PIL reads.
#include <gtest/gtest.h>

#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/te/ming_image_te_fixture.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;

namespace {

std::string g_ming_image_set;
const auto* const kMingImageSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("ming-image-route", "ming-image", &g_ming_image_set));

TEST(ServerInProcessEndToEnd, TheMingImageSetGeneratesAPngThroughTheImageRoute) {
    if (g_ming_image_set.empty()) {
        GTEST_SKIP() << "the tiny Ming-Image files could not be written";
    }
    MingImageTE::MingImageTEConfig text = ming_image_test::small_text_config();
    text.caption_dim                    = 32;
    text.diffusion_dim                  = 256;
    vx_test::ScopedNetworkOverride text_widths("ming_image_text", {text, ""});
    WAN::WanVAEConfig autoencoder = WAN::WanVAEConfig::for_version(VERSION_MING_IMAGE, false);
    autoencoder.encoder_dim       = 8;
    autoencoder.decoder_dim       = 8;
    vx_test::ScopedNetworkOverride vae_widths("wan_vae", {autoencoder, ""});

    const std::string dir = g_ming_image_set;
    route_test::RouteServer rs([&](VxServer& server) {
        server.ctx_params.diffusion_model_path = dir + "/tiny-ming-image.safetensors";
        server.ctx_params.llm_path             = dir + "/tiny-ling.safetensors";
        server.ctx_params.vae_path             = dir + "/tiny-wan-vae-rgba.safetensors";
        server.ctx_params.tokenizer            = dir + "/tiny-ling-tokenizer.json";
        server.ctx_params.n_threads            = vx_test::kComputeThreads;
    });
    const json request = {{"prompt", "a lighthouse"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 2}}}};
    auto res = rs.post(request.dump(), "ming-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("ming-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(vx_test::temp_dir(), job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGBA True\n");
}

} // namespace
