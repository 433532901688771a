// The server with the tiny Iris-3B set as its default model, run in this
// process (the text side is replaced for the set, which a separate process
// cannot see) with the library's own image generation: a request through the
// image route comes back as a 64 x 64 PNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/diffusion/iris/iris.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

std::string g_iris_set;
// Only the address of g_iris_set is passed here; the test reads the string later, once gtest has
// set up its environments.
const auto* const kIrisSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("iris-set", "iris", &g_iris_set));

} // namespace

TEST(ServerInProcess, TheIrisDefaultModelGeneratesAPng) {
    if (g_iris_set.empty()) {
        GTEST_SKIP() << "the tiny Iris-3B files could not be written";
    }
    // Just these two text fields are changed; the others keep the defaults of IrisConfig.
    Iris::IrisConfig text_side;
    text_side.text_dim   = 32;
    text_side.text_heads = 2;
    // Declared before the server object, so it is destroyed after it: the override stays in force
    // for the whole life of the server, including the job that generates the image.
    vx_test::ScopedNetworkOverride tiny_text("Iris-3B", {text_side, ""});

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-iris.safetensors", "tiny-qwen3-vl.safetensors"}) {
        fs::copy_file(g_iris_set + "/" + name, dir + "/" + name);
    }
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "iris"},
                         {"models", json::array({{{"name", "iris"},
                                                  {"diffusion-model", "tiny-iris.safetensors"},
                                                  {"llm", "tiny-qwen3-vl.safetensors"}}})}};
    const std::string config_path = dir + "/config.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before parse_config opens it.
    std::ofstream(config_path) << config.dump();

    // A failed ASSERT_TRUE in here returns from the lambda alone, not from the test body. It also
    // skips fix_relative_paths, which has to come after parsing because the paths it works on come
    // from the configuration.
    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(config_path.c_str()));
        s.fix_relative_paths();
    });
    const json request = {{"prompt", "a lighthouse"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 3}}}};
    auto res = rs.post(request.dump(), "iris-1");
    // The result holds no response if the HTTP exchange itself failed, so this check must precede
    // the dereference.
    ASSERT_TRUE(res);
    // 202 means the job was accepted, not finished; the image is available only from the job that
    // wait returns.
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("iris-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}
