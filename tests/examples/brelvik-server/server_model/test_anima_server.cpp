// The server with the tiny Anima set as its default model, run in this
// process (the set's widths, autoencoder width and T5 tokenizer description
// come through the test-only override, which a separate process cannot see)
// with the library's own image generation: a request through the image route
// comes back as a 64 x 64 PNG, and the same request again gives the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_models.h"
#include "support/tiny_qwen_image.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

std::string g_anima_set;
const auto* const kAnimaSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("anima-set", "anima", &g_anima_set));

} // namespace

TEST(ServerInProcess, TheAnimaDefaultModelGeneratesAPng) {
    if (g_anima_set.empty()) {
        GTEST_SKIP() << "the tiny Anima files could not be written";
    }
    vx_test::ScopedNetworkOverride tiny(
        "anima", {vx_test::tiny_anima_widths(), vx_test::read_file(g_anima_set + "/tiny-t5-tokenizer.json")});
    vx_test::ScopedNetworkOverride tiny_vae("wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_ANIMA), ""});

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-anima.safetensors", "tiny-qwen3.safetensors", "tiny-wan-vae.safetensors"}) {
        fs::copy_file(g_anima_set + "/" + name, dir + "/" + name);
    }
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "anima"},
                         {"models", json::array({{{"name", "anima"},
                                                  {"diffusion-model", "tiny-anima.safetensors"},
                                                  {"llm", "tiny-qwen3.safetensors"},
                                                  {"vae", "tiny-wan-vae.safetensors"}}})}};
    const std::string config_path = dir + "/config.json";
    std::ofstream(config_path) << config.dump();

    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(config_path.c_str()));
        s.fix_relative_paths();
    });
    const json request = {{"prompt", "a lighthouse at dusk"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 3}}}};
    std::string images[2];
    for (int i = 0; i < 2; i++) {
        const std::string id = "anima-" + std::to_string(i);
        auto res             = rs.post(request.dump(), id.c_str());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 202) << res->body;
        const json job = rs.wait(id);
        ASSERT_EQ(job["status"], "completed") << job.dump();
        ASSERT_EQ(job["result"]["images"].size(), 1u);
        EXPECT_EQ(job["result"]["output_format"], "png");
        images[i] = job["result"]["images"][0]["b64_json"];
    }
    EXPECT_EQ(pil_summary(dir, images[0]), "PNG 64 64 RGB True\n");
    EXPECT_EQ(images[1], images[0]);
}
