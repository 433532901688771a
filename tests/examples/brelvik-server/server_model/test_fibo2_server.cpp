// The tiny Fibo 2.0 set as the server's default model: the conditioner takes
// the set's small Qwen3-VL only through the test-only size override, which a
// separate server process cannot see, so the server object runs in this
// process (its configuration file, job worker and image routes on a free
// port, the library's own generation call); a job through the image route
// comes back as a PNG that PIL reads, and the same request again gives the
// same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "async_jobs.h"
#include "conditioning/fibo2/fibo2_conditioner.h"
#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "routes_veltrix.h"
#include "runtime.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
using model_process_test::post_job;
using model_process_test::wait_for_job;
namespace fs = std::filesystem;

namespace {

std::string g_fibo2_set;
const auto* const kFibo2Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("fibo2-set", "--vae-channels 128 fibo2", &g_fibo2_set));

// A server object read from `config` with its job worker and the image
// routes listening on 127.0.0.1 at a free port.
class InProcessServer {
public:
    explicit InProcessServer(const std::string& config) : server(1, argv_, config.c_str()) {
        register_veltrix_api_endpoints(server.http_server, &server.runtime);
        port      = server.http_server.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server.http_server.listen_after_bind(); });
        server.http_server.wait_until_ready();
    }
    ~InProcessServer() {
        server.http_server.stop();
        if (listener_.joinable()) {
            listener_.join();
        }
    }
    InProcessServer(const InProcessServer&)            = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

private:
    char  program_[16] = "brelvik-server";
    char* argv_[2]     = {program_, nullptr};

public:
    VxServer server;
    int      port = -1;

private:
    std::thread listener_;
};

} // namespace

TEST(ServerInProcess, TheFibo2DefaultModelGeneratesAPng) {
    if (g_fibo2_set.empty()) {
        GTEST_SKIP() << "the tiny Fibo 2.0 files could not be written";
    }
    vx_test::ScopedNetworkOverride encoder(Fibo2Conditioner::kOverrideKey, {Fibo2EncoderShape{36, 32}, ""});
    const std::string dir = vx_test::temp_dir();
    const json model      = {{"name", "fibo2"},
                             {"diffusion-model", g_fibo2_set + "/tiny-fibo2.safetensors"},
                             {"llm", g_fibo2_set + "/tiny-qwen3-vl.safetensors"},
                             {"vae", g_fibo2_set + "/tiny-flux2-vae.safetensors"}};
    const std::string config = dir + "/config.json";
    std::ofstream(config) << json{{"server", {{"models-root-path", dir}, {"threads", 2}}},
                                  {"default-model", "fibo2"},
                                  {"models", json::array({model})}}
                                 .dump();
    InProcessServer s(config);
    ASSERT_GT(s.port, 0);

    const json request = {{"prompt", "a lighthouse at dusk"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 3}}}};
    std::string images[2];
    for (int i = 0; i < 2; i++) {
        const std::string id = post_job(s.port, "fibo2-" + std::to_string(i), request);
        ASSERT_FALSE(id.empty());
        const json job = wait_for_job(s.port, id);
        ASSERT_EQ(job["status"], "completed") << job.dump();
        ASSERT_EQ(job["result"]["images"].size(), 1u);
        EXPECT_EQ(job["result"]["output_format"], "png");
        images[i] = job["result"]["images"][0]["b64_json"];
    }
    EXPECT_EQ(pil_summary(dir, images[0]), "PNG 64 64 RGB True\n");
    EXPECT_EQ(images[1], images[0]);
}
