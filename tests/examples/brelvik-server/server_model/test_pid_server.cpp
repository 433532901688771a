// The server with the tiny PiD set as its default model, run in this process
// (the set's widths are given through the test-only override, which a separate
// process cannot see) with the library's own image generation: a request with
// a reference PNG through the image route comes back as a 64 x 64 PNG, and one
// without a reference fails, saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_pid.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

std::string g_pid_set;
const auto* const kPidSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("pid-set", "pid", &g_pid_set));

// A 64 x 64 PNG written by PIL (a gradient with a bright square), base64.
std::string reference_png(const std::string& dir) {
    const std::string out     = dir + "/ref.b64";
    const std::string command = "/usr/bin/python3 -c \"import base64, io, sys; from PIL import Image; "
                                "im = Image.new('RGB', (64, 64)); "
                                "im.putdata([(x * 3, y * 3, 120) if not (16 <= x < 40 and 20 <= y < 44) "
                                "else (230, 230, 230) for y in range(64) for x in range(64)]); "
                                "b = io.BytesIO(); im.save(b, 'PNG'); "
                                "open(sys.argv[1], 'w').write(base64.b64encode(b.getvalue()).decode())\" '" +
                                out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return vx_test::read_file(out);
}

} // namespace

TEST(ServerInProcess, ThePiDDefaultModelRestoresAReferencePng) {
    if (g_pid_set.empty()) {
        GTEST_SKIP() << "the tiny PiD files could not be written";
    }
    vx_test::ScopedNetworkOverride tiny("PiD", {vx_test::tiny_pid_widths(), ""});

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-pid.safetensors", "tiny-gemma2.safetensors", "tiny-flux-vae.safetensors",
                             "tiny-gemma2-tokenizer.json"}) {
        fs::copy_file(g_pid_set + "/" + name, dir + "/" + name);
    }
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "pid"},
                         {"models", json::array({{{"name", "pid"},
                                                  {"diffusion-model", "tiny-pid.safetensors"},
                                                  {"llm", "tiny-gemma2.safetensors"},
                                                  {"vae", "tiny-flux-vae.safetensors"},
                                                  {"tokenizer", dir + "/tiny-gemma2-tokenizer.json"}}})}};
    const std::string config_path = dir + "/config.json";
    std::ofstream(config_path) << config.dump();

    route_test::RouteServer rs([&](VxServer& s) {
        ASSERT_TRUE(s.parse_config(config_path.c_str()));
        s.fix_relative_paths();
    });
    const std::string reference = reference_png(dir);
    ASSERT_FALSE(reference.empty());
    json request = {{"prompt", "a sharp photo"},
                    {"width", 64},
                    {"height", 64},
                    {"seed", 7},
                    {"ref_images", json::array({reference})},
                    {"sample_params", {{"sample_steps", 3}}}};
    auto res = rs.post(request.dump(), "pid-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("pid-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");

    request.erase("ref_images");
    res = rs.post(request.dump(), "pid-2");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json refused = rs.wait("pid-2");
    EXPECT_EQ(refused["status"], "failed");
    // The pipeline's refusal reaches the client as the request's fault.
    EXPECT_EQ(refused["error"]["message"],
              "generate_vx_image failed: generation failed; see log for details: PiD requires a reference image");
    EXPECT_EQ(refused["error"]["code"], "invalid_request");
}
