// The server executable with the tiny Flux.3 Image Klein set as its default
// model: a text request through the image route comes back as a 64 x 64 PNG,
// and a request with that image as its reference comes back as another one.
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

// Starts empty and is filled through the pointer handed to the environment below; a value that is
// still empty when the test runs means the tiny files were not written.
std::string g_flux3_set;
// Registered while the program's static objects are initialised, so that gtest sets it up before
// the first test runs. gtest takes ownership of the environment and deletes it, so this pointer
// must not be deleted here.
const auto* const kFlux3Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("flux3-set", "--vae-channels 128 flux3", &g_flux3_set));

} // namespace

TEST(ServerProcessEndToEnd, TheFlux3DefaultModelGeneratesFromTextAndAReferenceImage) {
    if (g_flux3_set.empty()) {
        GTEST_SKIP() << "the tiny Flux.3 files could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    // The file names are relative: the models root in the server entry below is the set's own
    // directory, so nothing has to be copied into `dir`.
    const json model      = {{"name", "flux3"},
                             {"diffusion-model", "tiny-flux3.safetensors"},
                             {"llm", "tiny-qwen3-36.safetensors"},
                             {"vae", "tiny-flux2-vae.safetensors"}};
    Running server(dir, json{{"server", {{"models-root-path", g_flux3_set}, {"threads", 2}}},
                             {"default-model", "flux3"},
                             {"models", json::array({model})}});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Not const, since the second job sends this same object with one key added.
    json request = {{"prompt", "a lighthouse"},
                    {"width", 64},
                    {"height", 64},
                    {"seed", 7},
                    {"sample_params", {{"sample_steps", 2}}}};
    ASSERT_EQ(post_job(server.port, "flux3-1", request), "flux3-1");
    const json job = wait_for_job(server.port, "flux3-1");
    ASSERT_EQ(job["status"], "completed") << job.dump() << server.process->err();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");
    const std::string first = job["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, first), "PNG 64 64 RGB True\n");

    // Prompt, size, seed and steps stay as they were, so the reference is the only input that
    // differs between the two jobs. With another seed, the inequality at the end would prove
    // nothing about the reference.
    request["ref_images"] = json::array({first});
    ASSERT_EQ(post_job(server.port, "flux3-2", request), "flux3-2");
    const json edit = wait_for_job(server.port, "flux3-2");
    ASSERT_EQ(edit["status"], "completed") << edit.dump() << server.process->err();
    ASSERT_EQ(edit["result"]["images"].size(), 1u);
    const std::string edited = edit["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, edited), "PNG 64 64 RGB True\n");
    EXPECT_NE(edited, first); // the reference reached the transformer
}
