// The image route on the tiny Krea2 set of scripts/make_tiny_models.py. The
// set's autoencoder takes its narrow width from a test's network override,
// which only a server in this process sees: image jobs through img_gen come
// back as 64 x 64 PNGs that PIL reads, and another prompt gives another
// image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/brelvik-server/server_routes/route_server.h"
#include "examples/common/frontend_media/media_test_support.h"
#include "media_io.h"
#include "model/vae/wan/wan_vae_blocks.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/network_override.h"
#include "support/tiny_models.h"

namespace {

using json = nlohmann::json;
using route_test::RouteServer;

// dir_path stays empty when the set cannot be written, and the test takes that as its sign to
// skip.
class Krea2Files : public vx_test::TinyModelFiles {
public:
    std::string dir_path;
    Krea2Files() : TinyModelFiles("tiny-krea2-route") {}
    void SetUp() override {
        if (write("krea2")) {
            dir_path = dir();
        }
    }
};

// GoogleTest owns the environment and returns the pointer it was given, so the cast restores the
// real type. Registration happens during static initialisation, but SetUp() fills dir_path only
// when the tests run, so read it inside a test.
const Krea2Files& kKrea2Files = *static_cast<Krea2Files*>(::testing::AddGlobalTestEnvironment(new Krea2Files));

TEST(TinyKrea2Route, ImageJobsComeBackAsPngsThatFollowThePrompt) {
    if (kKrea2Files.dir_path.empty()) {
        GTEST_SKIP() << "the tiny Krea2 set could not be written (/usr/bin/python3, numpy)";
    }
    // These sizes must agree with the weights in tiny-wan-vae.safetensors.
    WAN::WanVAEConfig vae;
    vae.encoder_dim = 8;
    vae.decoder_dim = 8;
    vae.res_blocks  = 1;
    // Declared before the server, so it is destroyed after it and covers the server's whole life.
    vx_test::ScopedNetworkOverride narrow("wan_vae", {vae, ""});

    // The requests carry nothing but a prompt; size, seed, steps and sampler come from these
    // defaults.
    RouteServer rs([&](VxServer& s) {
        s.ctx_params.diffusion_model_path = kKrea2Files.dir_path + "/tiny-krea2.safetensors";
        s.ctx_params.llm_path             = kKrea2Files.dir_path + "/tiny-qwen3-36.safetensors";
        s.ctx_params.vae_path             = kKrea2Files.dir_path + "/tiny-wan-vae.safetensors";
        s.ctx_params.n_threads            = vx_test::kComputeThreads;
        VXGenerationParams& g             = s.gen_params;
        g.width                           = 64;
        g.height                          = 64;
        // One fixed seed for both jobs leaves the prompt as the only difference between them.
        g.seed                            = 42;
        g.sample_params.sample_steps      = 4;
        g.sample_params.sample_method     = "euler";
    });
    const std::string dir = vx_test::temp_dir();
    std::vector<std::string> files;
    for (const char* prompt : {"a lighthouse at dusk", "a bowl of ripe cherries"}) {
        // The number of files so far gives krea2-0 and krea2-1, which also name the PNGs.
        const std::string id = "krea2-" + std::to_string(files.size());
        auto res = rs.post(json({{"prompt", prompt}}).dump(), id.c_str());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 202) << res->body;
        const json done = rs.wait(id);
        // The document can hold a whole image in base64, so the failure text is cut.
        ASSERT_EQ(done["status"], "completed") << done.dump().substr(0, 2000);
        const json& images = done["result"]["images"];
        ASSERT_EQ(images.size(), 1u);
        files.push_back(dir + "/" + id + ".png");
        ASSERT_TRUE(write_binary_file_bytes(files.back(), decode_base64_bytes(images[0]["b64_json"])));
    }
    const std::vector<json> read = media_test::run_script("pil_read.py", files);
    // Fatal, because both entries are indexed below.
    ASSERT_EQ(read.size(), 2u);
    for (const json& image : read) {
        EXPECT_EQ(image["format"], "PNG");
        EXPECT_EQ(image["mode"], "RGB");
        EXPECT_EQ(image["size"], json({64, 64}));
    }
    // Compares decoded pixels, so a difference in file metadata alone would not pass.
    EXPECT_NE(read[0]["pixels"], read[1]["pixels"]);
}

} // namespace
