// The server with the tiny LLaDA-Image set as its default model, run in this
// process (the connectors' widths are replaced for the set, which a separate
// process cannot see) with the library's own image generation: a text request
// and an edit of its result through the image route come back as 64 x 64 PNGs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_routes/route_server.h"
#include "model/te/llada_image_connectors.h"
#include "support/capture.h"
#include "support/network_override.h"
#include "support/tiny_llada_image.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
namespace fs = std::filesystem;

namespace {

// The folder name stored here links the environment that prepares the set to the test that copies
// it. One server, configured from a file, handles two jobs in sequence: the first makes an image
// from text, and the second sends that image back as a reference with a new prompt. The second job
// therefore depends on the first having completed, which is why the checks between them are fatal
// ones.
std::string g_llada_image_set;
const auto* const kLladaImageSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("llada-image-set", "--vae-channels 128 llada_image", &g_llada_image_set));

} // namespace

TEST(ServerInProcess, TheLLaDAImageDefaultModelGeneratesAndEdits) {
    if (g_llada_image_set.empty()) {
        GTEST_SKIP() << "the tiny LLaDA-Image files could not be written";
    }
    // Holds the replaced widths for its own lifetime, so it has to be created before the server
    // and stay alive through both jobs.
    vx_test::TinyLLaDAConnectors widths;

    const std::string dir = vx_test::temp_dir();
    for (const char* name : {"tiny-llada-image.safetensors", "tiny-llada2.safetensors",
                             "tiny-llada-connectors.safetensors", "tiny-flux2-vae.safetensors",
                             "tiny-llada2-tokenizer.json"}) {
        fs::copy_file(g_llada_image_set + "/" + name, dir + "/" + name);
    }
    // The diffusion, text and autoencoder files are bare names that rely on models-root-path,
    // while the connectors and the tokenizer are given with their full paths.
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 2}}},
                         {"default-model", "llada"},
                         {"models", json::array({{{"name", "llada"},
                                                  {"diffusion-model", "tiny-llada-image.safetensors"},
                                                  {"llm", "tiny-llada2.safetensors"},
                                                  {"embeddings-connectors", dir + "/tiny-llada-connectors.safetensors"},
                                                  {"vae", "tiny-flux2-vae.safetensors"},
                                                  {"tokenizer", dir + "/tiny-llada2-tokenizer.json"}}})}};
    const std::string config_path = dir + "/config.json";
    std::ofstream(config_path) << config.dump();

    route_test::RouteServer rs([&](VxServer& srv) {
        // A failed ASSERT returns from this lambda only, not from the test; it also skips the path
        // step, which needs the parsed config.
        ASSERT_TRUE(srv.parse_config(config_path.c_str()));
        srv.fix_relative_paths();
    });
    // Left non-const because the edit reuses it with two keys changed.
    json request = {{"prompt", "a lighthouse"},
                    {"width", 64},
                    {"height", 64},
                    {"seed", 7},
                    {"sample_params", {{"sample_steps", 3}}}};
    auto res = rs.post(request.dump(), "llada-1");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json job = rs.wait("llada-1");
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    const std::string first = job["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, first), "PNG 64 64 RGB True\n");

    request["prompt"]     = "make it blue";
    // The base64 text from the first result goes back unchanged. Size, seed 7 and the 3 steps stay
    // as they were, so the two requests differ only in prompt and reference.
    request["ref_images"] = json::array({first});
    // A new id keeps the wait below from picking up the finished first job.
    res                   = rs.post(request.dump(), "llada-2");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 202) << res->body;
    const json edit = rs.wait("llada-2");
    ASSERT_EQ(edit["status"], "completed") << edit.dump();
    ASSERT_EQ(edit["result"]["images"].size(), 1u);
    const std::string edited = edit["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, edited), "PNG 64 64 RGB True\n");
    // Compares the whole encoded files, so an edit that merely returned its reference would fail
    // here.
    EXPECT_NE(edited, first);
}
