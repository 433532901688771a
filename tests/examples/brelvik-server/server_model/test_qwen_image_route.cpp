// The tiny Qwen Image sets of scripts/make_tiny_models.py through the image
// route of a server started in this process (the test-only network override
// gives the small widths the files were written with, which a separate
// server process would not see), generating with the library: each version's
// job completes with 64 x 64 PNGs that PIL reads (RGB for Qwen Image, RGBA
// for Layered, its composite and three layers, and for 2.1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/diffusion/qwen_image/qwen_image_config.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;

namespace {

std::string g_qwen_image_set;
// One environment writes all three sets, named in a single space-separated argument, into one
// directory, so a single emptiness check covers every case below.
const auto* const kQwenImageSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("qwen-image-route", "qwen-image qwen-image-layered qwen-image-2-1", &g_qwen_image_set));

TEST(ServerInProcessEndToEnd, TheQwenImageSetsGeneratePngsThroughTheImageRoute) {
    if (g_qwen_image_set.empty()) {
        GTEST_SKIP() << "the tiny Qwen Image files could not be written";
    }
    // These widths have to agree with the written files and with each other: the axes 8 + 12 + 12
    // add up to axes_dim_sum, 32, which is also the head size, and 4 heads of 32 give a width of
    // 128.
    Qwen::QwenImageConfig transformer;
    transformer.in_channels         = 64;
    transformer.out_channels        = 16;
    transformer.attention_head_dim  = 32;
    transformer.num_attention_heads = 4;
    transformer.joint_attention_dim = 32;
    transformer.axes_dim            = {8, 12, 12};
    transformer.axes_dim_sum        = 32;
    // Lives until the test ends, so the same transformer widths serve all three versions.
    vx_test::ScopedNetworkOverride widths("qwen_image", {transformer, ""});

    struct Case {
        VXVersion version;
        const char* diffusion;
        const char* llm;
        const char* vae;
        // Number of images the job must return: 4 for the layered version, 1 for the others.
        size_t images;
        const char* summary;
    };
    const Case cases[] = {
        {VERSION_QWEN_IMAGE, "tiny-qwen-image", "tiny-qwen25vl", "tiny-wan-vae", 1, "PNG 64 64 RGB True\n"},
        {VERSION_QWEN_IMAGE_LAYERED, "tiny-qwen-image-layered", "tiny-qwen25vl", "tiny-wan-vae-rgba", 4,
         "PNG 64 64 RGBA True\n"},
        {VERSION_QWEN_IMAGE_2_1, "tiny-qwen-image-2-1", "tiny-qwen3", "tiny-wan-vae-2-1", 1, "PNG 64 64 RGBA True\n"},
    };
    // Each case gets its own server, which is why the request id can repeat. A failed ASSERT
    // leaves the whole test, so later cases are then not run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diffusion);
        // Starts from the version's own settings and shrinks just the two base widths, so whatever
        // else differs between versions is kept.
        WAN::WanVAEConfig autoencoder = WAN::WanVAEConfig::for_version(c.version, false);
        autoencoder.encoder_dim       = 8;
        autoencoder.decoder_dim       = 8;
        // Declared before the server and therefore destroyed after it: the override outlasts the
        // server that relies on it.
        vx_test::ScopedNetworkOverride vae_widths("wan_vae", {autoencoder, ""});

        const std::string dir = g_qwen_image_set;
        route_test::RouteServer rs([&](VxServer& server) {
            server.ctx_params.diffusion_model_path = dir + "/" + c.diffusion + ".safetensors";
            server.ctx_params.llm_path             = dir + "/" + c.llm + ".safetensors";
            server.ctx_params.vae_path             = dir + "/" + c.vae + ".safetensors";
            server.ctx_params.n_threads            = vx_test::kComputeThreads;
        });
        const json request = {{"prompt", "a lighthouse"},
                              {"width", 64},
                              {"height", 64},
                              {"seed", 7},
                              {"sample_params", {{"sample_steps", 2}}}};
        auto res = rs.post(request.dump(), "qwen-1");
        ASSERT_TRUE(res);
        // 202 only says that the job was accepted; whether generation worked shows in the job's
        // status.
        ASSERT_EQ(res->status, 202) << res->body;
        const json job = rs.wait("qwen-1");
        ASSERT_EQ(job["status"], "completed") << job.dump();
        // Without this count the loop below would pass on an empty list, having checked nothing.
        ASSERT_EQ(job["result"]["images"].size(), c.images);
        EXPECT_EQ(job["result"]["output_format"], "png");
        const std::string scratch = vx_test::temp_dir();
        for (const json& image : job["result"]["images"]) {
            EXPECT_EQ(pil_summary(scratch, image["b64_json"]), c.summary);
        }
    }
}

} // namespace
