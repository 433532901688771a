// A UMT5 family behind the routes of a server started in this process: the
// tiny Wan of scripts/make_tiny_models.py with its tokenizer description
// named by the configuration's "tokenizer" key (a path relative to the models
// root, like the entry's model files) loads and is offered as a video model;
// the same entry without the key is refused, and the job's error says which
// option gives the file. Only the widths go through the test-only override
// (which a separate server process could not see); the tokenizer does not.
#include <gtest/gtest.h>

#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/diffusion/wan/wan.h"
#include "support/network_override.h"
#include "support/tiny_qwen_image.h"
#include "tokenizers/t5_unigram_tokenizer.h"

using json = nlohmann::json;

namespace {

std::string g_wan_set;
const auto* const kWanSet =
    ::testing::AddGlobalTestEnvironment(new model_process_test::TinySetFiles("wan-set", "wan", &g_wan_set));

TEST(ServerUmt5Family, TheTinyWanLoadsWithTheTokenizerFileOfItsEntry) {
    if (g_wan_set.empty()) {
        GTEST_SKIP() << "the tiny Wan files could not be written";
    }
    vx_test::ScopedNetworkOverride widths(
        "wan", {WAN::WanNetworkOverride{vx_test::tiny_wan_transformer(16, 16), 30}, ""});
    vx_test::ScopedNetworkOverride autoencoder("wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_WAN2), ""});

    const json files = {{"diffusion-model", "tiny-wan.safetensors"},
                        {"t5xxl", "tiny-umt5.safetensors"},
                        {"vae", "tiny-wan-vae.safetensors"}};
    json wan = files, untokenized = files;
    wan["name"]         = "wan";
    wan["tokenizer"]    = "tiny-umt5-tokenizer.json";
    untokenized["name"] = "wan-untokenized";
    const json config   = {{"server", {{"models-root-path", g_wan_set}, {"threads", 2}}},
                           {"default-model", "wan"},
                           {"models", json::array({wan, untokenized})}};
    const std::string path = server_test::write_config(vx_test::temp_dir(), config);
    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(path.c_str()));
        s.fix_relative_paths();
    });
    EXPECT_EQ(rs.server.ctx_params.tokenizer, g_wan_set + "/tiny-umt5-tokenizer.json");

    auto res = rs.client().Get("/veltrix/v1/capabilities");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json capabilities = json::parse(res->body);
    EXPECT_EQ(capabilities["supported_modes"], json::array({"vid_gen"})) << res->body.substr(0, 400);
    EXPECT_EQ(capabilities["model"]["name"], "tiny-wan.safetensors");

    if (!load_umt5_tokenizer_json().empty()) {
        return; // the build carries a description: the entry without the key loads too
    }
    auto posted = rs.post(json{{"model-name", "wan-untokenized"}, {"prompt", "a red cube"}}.dump(), "untokenized");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 202) << posted->body;
    const json job = rs.wait("untokenized");
    ASSERT_EQ(job["status"], "failed") << job.dump();
    const std::string message = job["error"]["message"];
    EXPECT_EQ(message.rfind("error switching to model 'wan-untokenized': ", 0), 0u) << message;
    EXPECT_NE(message.find("UMT5 tokenizer: no tokenizer description given or built in"), std::string::npos) << message;
    EXPECT_NE(message.find("give the file with the \"tokenizer\" option"), std::string::npos) << message;
}

} // namespace
