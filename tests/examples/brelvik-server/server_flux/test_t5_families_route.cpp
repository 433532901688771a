// The families whose text goes through the T5 tokenizer, run with the
// build's own T5 tokenizer description (no description handed over by the
// test): tiny Flux, SD3 with a T5 encoder, PixArt, Chroma, Anima and MiniT2I
// models behind the image route of a server started in this process each
// answer a prompt of hard text (a tab, full-width letters, an emoji) with a
// PNG. Their T5 encoders hold the full 32128-row table the released
// tokenizer's ids index. Only widths that released models fix go through the
// test-only override (which a separate server process could not see).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/diffusion/flux/flux_config.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_anima.h"
#include "support/tiny_models.h"
#include "support/tiny_qwen_image.h"

using json = nlohmann::json;

namespace {

std::string g_set;
const auto* const kSet = ::testing::AddGlobalTestEnvironment(new model_process_test::TinySetFiles(
    "t5-families-set", "--clip-layers 12 --vae-channels 128 flux chroma t5-released sd3 pixart minit2i anima", &g_set));

struct Family {
    const char* name;
    std::function<void(VXContextParams&, const std::string&)> files;
    int size;        // the picture's sides
    bool t5_encoder; // the T5 encoder runs (Anima's transformer reads the ids)
};

TEST(ServerT5Families, EachGeneratesWithTheBuiltInT5Tokenizer) {
    if (g_set.empty()) {
        GTEST_SKIP() << "the tiny model files could not be written";
    }
    const Family families[] = {
        {"Flux",
         [](VXContextParams& p, const std::string& d) {
             p.diffusion_model_path = d + "/tiny-flux.safetensors";
             p.t5xxl_path           = d + "/tiny-t5-released.safetensors";
             p.vae_path             = d + "/tiny-flux-vae.safetensors";
         },
         64, true},
        {"Chroma",
         [](VXContextParams& p, const std::string& d) {
             p.diffusion_model_path = d + "/tiny-chroma.safetensors";
             p.t5xxl_path           = d + "/tiny-t5-released.safetensors";
             p.vae_path             = d + "/tiny-flux-vae.safetensors";
         },
         64, true},
        {"SD3 with T5",
         [](VXContextParams& p, const std::string& d) {
             p.model_path = d + "/tiny-sd3.safetensors";
             p.t5xxl_path = d + "/tiny-t5-released-4096.safetensors";
         },
         64, true},
        {"PixArt", [](VXContextParams& p, const std::string& d) { p.model_path = d + "/tiny-pixart.safetensors"; },
         64, true},
        {"MiniT2I",
         [](VXContextParams& p, const std::string& d) {
             p.diffusion_model_path = d + "/tiny-minit2i.safetensors";
             p.t5xxl_path           = d + "/tiny-t5-released.safetensors";
         },
         512, true},
        {"Anima",
         [](VXContextParams& p, const std::string& d) {
             p.diffusion_model_path = d + "/tiny-anima.safetensors";
             p.llm_path             = d + "/tiny-qwen3.safetensors";
             p.vae_path             = d + "/tiny-wan-vae.safetensors";
         },
         64, false},
    };
    // The widths released models fix: Chroma's approximator, Anima's
    // transformer and its autoencoder. No tokenizer description among them.
    vx_test::ScopedNetworkOverride approximator("flux", {Flux::FluxFixedWidths{32}, ""});
    vx_test::ScopedNetworkOverride anima("anima", {vx_test::tiny_anima_widths(), ""});
    vx_test::ScopedNetworkOverride anima_vae("wan_vae", {vx_test::tiny_wan_autoencoder(VERSION_ANIMA), ""});

    const json request = {{"prompt", "a lighthouse at dusk,\tＦＵＬＬ-ｗｉｄｔｈ 🐱  café"},
                          {"width", 64},
                          {"height", 64},
                          {"seed", 7},
                          {"sample_params", {{"sample_steps", 2}}}};
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        route_test::RouteServer rs([&](VxServer& s) {
            s.set_brelvik_defaults();
            family.files(s.ctx_params, g_set);
            s.ctx_params.n_threads = 2;
        });
        const vx_test::LogCapture log; // after the server, which sets its own log output
        auto res = rs.post(request.dump(), "t5-family");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 202) << res->body;
        const json job = rs.wait("t5-family");
        ASSERT_EQ(job["status"], "completed") << job.dump();
        ASSERT_EQ(job["result"]["images"].size(), 1u);
        const std::string size = std::to_string(family.size);
        EXPECT_EQ(model_process_test::pil_summary(vx_test::temp_dir(), job["result"]["images"][0]["b64_json"]),
                  "PNG " + size + " " + size + " RGB True\n");
        EXPECT_EQ(log.count("t5 compute buffer size") > 0, family.t5_encoder);
    }
}

} // namespace
