// The server with the tiny Lens set as its default model, run in this process
// (the transformer's text-layer width is replaced for the set, which a
// separate process cannot see) with the library's own image generation: a
// request through the image route comes back as a 64 x 64 PNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/diffusion/lens/lens.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

// A test environment registered below supplies the folder name held here, and an empty name makes
// the test skip. Otherwise the test narrows the text width, copies the set into a temporary
// folder, writes a config naming the copies and starts a server from it. It then posts one job,
// waits for it under the same id and checks the PNG in the result.
std::string g_lens_set;
// GoogleTest takes ownership of the environment, so nothing here may delete it; the constant
// exists so that the registration runs during static initialization.
const auto* const kLensSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("lens-set", "--vae-channels 128 lens", &g_lens_set));

} // namespace

TEST(ServerInProcess, TheLensDefaultModelGeneratesAPng) {
    if (g_lens_set.empty()) {
        GTEST_SKIP() << "the tiny Lens files could not be written";
    }
    Lens::LensConfig width;
    width.text_hidden_size = 32;
    // Declared ahead of the server because locals are destroyed in reverse order: the override
    // stays in force until the server is gone.
    vx_test::ScopedNetworkOverride text_width("lens", {width, ""});

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-lens.safetensors", "tiny-gpt-oss.safetensors", "tiny-flux2-vae.safetensors",
                             "tiny-gpt-oss-tokenizer.json"}) {
        fs::copy_file(g_lens_set + "/" + name, dir + "/" + name);
    }
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "lens"},
                         {"models", json::array({{{"name", "lens"},
                                                  {"diffusion-model", "tiny-lens.safetensors"},
                                                  {"llm", "tiny-gpt-oss.safetensors"},
                                                  {"vae", "tiny-flux2-vae.safetensors"},
                                                  {"tokenizer", dir + "/tiny-gpt-oss-tokenizer.json"}}})}};
    const std::string config_path = dir + "/config.json";
    // The temporary stream closes at the end of this statement, so the whole config is written
    // before the server parses it.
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
    auto res = rs.post(request.dump(), "lens-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("lens-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    // The job is a const json, where operator[] must not be given a missing key or index, so
    // status and count are asserted before the first image is read.
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}
