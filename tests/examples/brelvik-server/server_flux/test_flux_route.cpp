// The tiny Flux set of scripts/make_tiny_models.py behind the image route of
// a server started in this process (its T5 tokenizer is the set's own, handed
// over through the test-only network override, which a separate server
// process could not see): a generation comes back as a 64 x 64 PNG.
#include <gtest/gtest.h>

#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;

namespace {

class FluxFiles : public vx_test::TinyModelFiles {
public:
    FluxFiles() : TinyModelFiles("flux-set") {}
    void SetUp() override {
        if (write("--vae-channels 128 flux")) {
            folder = dir();
        }
    }
    std::string folder;
};

const FluxFiles& kFiles = *static_cast<FluxFiles*>(::testing::AddGlobalTestEnvironment(new FluxFiles()));

} // namespace

TEST(ServerFluxRoute, TheTinyFluxModelGeneratesAPng) {
    if (kFiles.folder.empty()) {
        GTEST_SKIP() << "the tiny Flux files could not be written";
    }
    const std::string& set = kFiles.folder;
    vx_test::ScopedNetworkOverride tokenizer(
        "flux", vx::NetworkOverride{{}, vx_test::read_file(set + "/tiny-t5-tokenizer.json")});
    route_test::RouteServer rs([&](VxServer& s) {
        s.set_brelvik_defaults();
        s.ctx_params.diffusion_model_path = set + "/tiny-flux.safetensors";
        s.ctx_params.t5xxl_path           = set + "/tiny-t5.safetensors";
        s.ctx_params.vae_path             = set + "/tiny-flux-vae.safetensors";
        s.ctx_params.n_threads            = 2;
    });
    const json body = {{"prompt", "a lighthouse at dusk"},
                       {"width", 64},
                       {"height", 64},
                       {"seed", 7},
                       {"sample_params", {{"sample_steps", 2}}}};
    auto res = rs.post(body.dump(), "flux-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("flux-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(model_process_test::pil_summary(vx_test::temp_dir(), job["result"]["images"][0]["b64_json"]),
              "PNG 64 64 RGB True\n");
}
