// The image route on the tiny Mage Flow set of scripts/make_tiny_models.py:
// the set's networks take their widths from the network override, which only
// this process sees, so the server object runs in-process (its worker, the
// product routes on a free port, the library's own generation call) and a
// client posts a 64 x 64 request over HTTP; the image comes back as a PNG
// that PIL reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_routes/route_server.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_mage_flow.h"
#include "support/tiny_models.h"

using json = nlohmann::json;

namespace {

class MageFlowFiles : public vx_test::TinyModelFiles {
public:
    MageFlowFiles() : TinyModelFiles("mage-flow-route") {}
    void SetUp() override {
        if (write("mage-flow")) {
            folder = dir();
        }
    }
    static std::string folder;
};
std::string MageFlowFiles::folder;

const auto* const kFiles = ::testing::AddGlobalTestEnvironment(new MageFlowFiles);

// What PIL reads from a base64 image: format, width, height and mode.
std::string pil_summary(const std::string& dir, const std::string& b64) {
    const std::string b64_file = dir + "/out.b64";
    std::ofstream(b64_file) << b64;
    const std::string command = "/usr/bin/python3 -c \"import base64, io, sys; from PIL import Image; "
                                "im = Image.open(io.BytesIO(base64.b64decode(open(sys.argv[1]).read()))); im.load(); "
                                "print(im.format, im.size[0], im.size[1], im.mode)\" '" +
                                b64_file + "' > '" + dir + "/pil.txt'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return vx_test::read_file(dir + "/pil.txt");
}

} // namespace

TEST(MageFlowRoute, AnImageRequestComesBackAsAPng) {
    if (MageFlowFiles::folder.empty()) {
        GTEST_SKIP() << "the tiny Mage Flow set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::TinyMageFlowWidths widths;
    route_test::RouteServer server([](VxServer& s) {
        s.ctx_params.diffusion_model_path = MageFlowFiles::folder + "/tiny-mage-flow.safetensors";
        s.ctx_params.llm_path             = MageFlowFiles::folder + "/tiny-qwen3.safetensors";
        s.ctx_params.vae_path             = MageFlowFiles::folder + "/tiny-mage-vae.safetensors";
        s.ctx_params.n_threads            = vx_test::kComputeThreads;
    });
    ASSERT_GT(server.port, 0);

    const json body = {{"prompt", "a lighthouse"},
                       {"width", 64},
                       {"height", 64},
                       {"seed", 7},
                       {"sample_params", {{"sample_steps", 3}}}};
    auto res = server.post(body.dump(), "mage-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = server.wait("mage-1");
    ASSERT_EQ(job.value("status", ""), "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(vx_test::temp_dir(), job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB\n");
}
