// The server with the tiny HiDream O1 set as its default model, run in this
// process (the set's widths come through the network override, which a
// separate process cannot see) with the library's own image generation: a
// request through the image route comes back as a 64 x 64 PNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/tiny_hidream_o1.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

std::string g_hidream_o1_set;
const auto* const kHidreamO1Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("hidream-o1-set", "hidream-o1", &g_hidream_o1_set));

} // namespace

TEST(ServerInProcess, TheHiDreamO1DefaultModelGeneratesAPng) {
    if (g_hidream_o1_set.empty()) {
        GTEST_SKIP() << "the tiny HiDream O1 file could not be written";
    }
    vx_test::TinyHiDreamO1Widths widths;

    const std::string dir = vx_test::temp_dir();
    fs::copy_file(g_hidream_o1_set + "/tiny-hidream-o1.safetensors", dir + "/tiny-hidream-o1.safetensors");
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "hidream-o1"},
                         {"models", json::array({{{"name", "hidream-o1"}, {"model", "tiny-hidream-o1.safetensors"}}})}};
    const std::string config_path = dir + "/config.json";
    std::ofstream(config_path) << config.dump();

    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(config_path.c_str()));
        s.fix_relative_paths();
    });
    const json request = {{"prompt", "a lighthouse"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 3}}}};
    auto res = rs.post(request.dump(), "hidream-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("hidream-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}
