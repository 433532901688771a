// The server executable with the tiny MOSS-Image set as its default model: a
// request through the image route comes back as a 64 x 64 PNG.
#include <gtest/gtest.h>

#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
using model_process_test::post_job;
using model_process_test::wait_for_job;
using server_test::call;
using server_test::Running;

namespace {

// Written through the pointer handed to the environment below, which googletest sets up before the
// first test runs. It stays empty when the files could not be produced, and the test takes that as
// its signal to skip.
std::string g_moss_image_set;
const auto* const kMossImageSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("moss-image-set", "--vae-channels 128 moss-image", &g_moss_image_set));

} // namespace

TEST(ServerProcessEndToEnd, TheMOSSImageDefaultModelGeneratesAPng) {
    if (g_moss_image_set.empty()) {
        GTEST_SKIP() << "the tiny MOSS-Image files could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    // The three weight files are bare names, to be found under models-root-path, while the
    // tokenizer carries the full path of the set directory.
    const json model      = {{"name", "moss-image"},
                             {"diffusion-model", "tiny-moss-image.safetensors"},
                             {"llm", "tiny-qwen3-5.safetensors"},
                             {"vae", "tiny-flux2-vae.safetensors"},
                             {"tokenizer", g_moss_image_set + "/tiny-qwen3-5-tokenizer.json"}};
    Running server(dir, json{{"server", {{"models-root-path", g_moss_image_set}, {"threads", 2}}},
                             {"default-model", "moss-image"},
                             {"models", json::array({model})}});
    ASSERT_TRUE(server.ready) << server.process->err();

    const std::string id = post_job(server.port, "moss-1",
                                    json{{"prompt", "a lighthouse"},
                                         {"width", 64},
                                         {"height", 64},
                                         {"seed", 7},
                                         {"sample_params", {{"sample_steps", 3}}}});
    // The reply must echo the id that was sent, since the wait below polls by it.
    ASSERT_EQ(id, "moss-1");
    const json job = wait_for_job(server.port, id);
    // A job can also end as failed, so the status is asserted before anything reads the result;
    // indexing a missing key of a const json is undefined.
    ASSERT_EQ(job["status"], "completed") << job.dump() << server.process->err();
    // Fatal on purpose: the last check indexes image 0, which must exist.
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 64 RGB True\n");
}
