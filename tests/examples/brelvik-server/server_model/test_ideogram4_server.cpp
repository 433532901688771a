// The tiny Ideogram 4 set (with its unconditional transformer file) served
// through the image route: its widths come through the test-only network
// override, which a separate server process cannot see, so the server runs in
// this process with the library's own image generation; the job's image comes
// back as a PNG that PIL decodes.
#include <gtest/gtest.h>

#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "examples/common/frontend_params/frontend_test_util.h"
#include "model/diffusion/ideogram4/ideogram4.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_ideogram4.h"
#include "support/tiny_models.h"

namespace {

using json = nlohmann::json;
using route_test::RouteServer;

std::string g_ideogram4_set;
const auto* const kIdeogram4Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("ideogram4-set", "--vae-channels 128 ideogram4", &g_ideogram4_set));

TEST(Ideogram4Server, AnImageJobComesBackAsAPng) {
    const std::string& files = g_ideogram4_set;
    if (files.empty()) {
        GTEST_SKIP() << "the tiny Ideogram 4 set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths("ideogram4", vx::NetworkOverride{vx_test::tiny_ideogram4_widths(), ""});
    fe_test::FrontendLogCapture log;
    RouteServer rs([&](VxServer& s) {
        s.ctx_params.diffusion_model_path        = files + "/tiny-ideogram4.safetensors";
        s.ctx_params.uncond_diffusion_model_path = files + "/tiny-ideogram4-uncond.safetensors";
        s.ctx_params.llm_path                    = files + "/tiny-qwen3-vl.safetensors";
        s.ctx_params.vae_path                    = files + "/tiny-flux2-vae.safetensors";
        s.ctx_params.n_threads                   = vx_test::kComputeThreads;
        s.gen_params.width                       = 64;
        s.gen_params.height                      = 64;
    });
    auto res = rs.post(R"J({"prompt": "a lighthouse at dusk", "seed": 7, "sample_params": {"sample_steps": 3}})J",
                       "ideogram4-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json done = rs.wait("ideogram4-1");
    ASSERT_EQ(done["status"], "completed") << done.dump().substr(0, 2000) << "\n"
                                           << testing::PrintToString(log.messages());
    ASSERT_EQ(done["result"]["images"].size(), 1u);
    EXPECT_EQ(done["result"]["output_format"], "png");
    const std::string dir = vx_test::temp_dir();
    EXPECT_EQ(model_process_test::pil_summary(dir, done["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}

} // namespace
