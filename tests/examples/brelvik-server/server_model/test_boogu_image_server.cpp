// The server executable with the tiny Boogu Image set as its default model: a
// text request and an edit of its result through the image route come back
// as 64 x 64 PNGs, the edit another picture.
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

// Empty until the environment registered below has run, and still empty if the set could not be
// written, which is what the test's skip relies on.
std::string g_boogu_image_set;
// GoogleTest owns and deletes the environment. The constant exists so that the registration runs
// during static initialization, before the tests start.
const auto* const kBooguImageSet = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("boogu-image-set", "boogu-image", &g_boogu_image_set));

} // namespace

TEST(ServerProcessEndToEnd, TheBooguImageDefaultModelGeneratesAndEdits) {
    if (g_boogu_image_set.empty()) {
        GTEST_SKIP() << "the tiny Boogu Image files could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    const json model      = {{"name", "boogu"},
                             {"diffusion-model", "tiny-boogu-image.safetensors"},
                             {"llm", "tiny-qwen3.safetensors"},
                             {"vae", "tiny-flux-vae.safetensors"}};
    // The entry's file names are relative to the models root, which is the set's own folder; the
    // scratch folder stays separate from the shared model files.
    Running server(dir, json{{"server", {{"models-root-path", g_boogu_image_set}, {"threads", 2}}},
                             {"default-model", "boogu"},
                             {"models", json::array({model})}});
    ASSERT_TRUE(server.ready) << server.process->err();

    json request = {{"prompt", "a lighthouse"},
                    {"width", 64},
                    {"height", 64},
                    {"seed", 7},
                    {"sample_params", {{"sample_steps", 3}}}};
    ASSERT_EQ(post_job(server.port, "boogu-1", request), "boogu-1");
    const json job = wait_for_job(server.port, "boogu-1");
    // The job is a const json, where indexing an absent key or element is undefined, so the status
    // and the image count are asserted before the image is read.
    ASSERT_EQ(job["status"], "completed") << job.dump() << server.process->err();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    const std::string first = job["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, first), "PNG 64 64 RGB True\n");

    // The seed, sides and step count stay as they were, so only the prompt and the reference can
    // change the picture.
    request["prompt"]     = "make it blue";
    request["ref_images"] = json::array({first});
    ASSERT_EQ(post_job(server.port, "boogu-2", request), "boogu-2");
    const json edit = wait_for_job(server.port, "boogu-2");
    ASSERT_EQ(edit["status"], "completed") << edit.dump() << server.process->err();
    ASSERT_EQ(edit["result"]["images"].size(), 1u);
    const std::string edited = edit["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, edited), "PNG 64 64 RGB True\n");
    // Equal bytes encode to equal base64, so comparing the texts compares the files without
    // decoding them.
    EXPECT_NE(edited, first);
}
