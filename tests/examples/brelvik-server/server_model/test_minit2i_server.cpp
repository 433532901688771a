// The server with the tiny MiniT2I set as its default model, run in this
// process (the set's tokenizer is given through the test-only override, which
// a separate process cannot see) with the library's own image generation: a
// request through the image route with an empty negative prompt comes back as
// a PNG of MiniT2I's fixed 512 x 512 size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

std::string g_minit2i_set;
const auto* const kMinit2iSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("minit2i-set", "minit2i", &g_minit2i_set));

} // namespace

TEST(ServerInProcess, TheMiniT2IDefaultModelGeneratesAPng) {
    if (g_minit2i_set.empty()) {
        GTEST_SKIP() << "the tiny MiniT2I files could not be written";
    }
    vx_test::ScopedNetworkOverride tokenizer(
        "MiniT2I", vx::NetworkOverride{{}, vx_test::read_file(g_minit2i_set + "/tiny-t5-tokenizer.json")});

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-minit2i.safetensors", "tiny-t5.safetensors"}) {
        fs::copy_file(g_minit2i_set + "/" + name, dir + "/" + name);
    }
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "minit2i"},
                         {"models", json::array({{{"name", "minit2i"},
                                                  {"diffusion-model", "tiny-minit2i.safetensors"},
                                                  // resolved against the models folder only for some kinds
                                                  {"t5xxl", dir + "/tiny-t5.safetensors"}}})}};
    const std::string config_path = dir + "/config.json";
    std::ofstream(config_path) << config.dump();

    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(config_path.c_str()));
        s.fix_relative_paths();
    });
    const json request = {{"prompt", "a lighthouse"},
                          {"negative_prompt", ""},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 2}}}};
    auto res = rs.post(request.dump(), "minit2i-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("minit2i-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 512 512 RGB True\n");
}
