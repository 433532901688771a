// The server executable with the tiny SenseNova U1.5 set (one file) as its
// default model: generations through the image route, guided by a negative
// prompt, come back as PNGs, with sides rounded up to whole 32-pixel tokens.
#include <gtest/gtest.h>

#include <filesystem>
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
namespace fs = std::filesystem;

namespace {

std::string g_sensenova_u1_set;
const auto* const kSensenovaU1Set = ::testing::AddGlobalTestEnvironment(
    new model_process_test::TinySetFiles("sensenova-u1-set", "sensenova-u1", &g_sensenova_u1_set));

} // namespace

TEST(ServerProcessEndToEnd, TheSenseNovaU1DefaultModelGeneratesPngsOfWholeTokens) {
    if (g_sensenova_u1_set.empty()) {
        GTEST_SKIP() << "the tiny SenseNova U1.5 file could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(g_sensenova_u1_set + "/tiny-sensenova-u1.safetensors", dir + "/tiny-sensenova-u1.safetensors");
    const json model = {{"name", "sensenova-u1"}, {"model", "tiny-sensenova-u1.safetensors"}};
    Running server(dir, json{{"server", {{"models-root-path", dir}, {"threads", 2}}},
                             {"default-model", "sensenova-u1"},
                             {"models", json::array({model})}});
    ASSERT_TRUE(server.ready) << server.process->err();

    struct Case {
        const char* id;
        int width, height;
        const char* summary;
    };
    const Case cases[] = {
        {"snu-1", 64, 64, "PNG 64 64 RGB True\n"},
        {"snu-2", 40, 70, "PNG 64 96 RGB True\n"}, // rounded up to whole tokens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = post_job(server.port, c.id,
                                        json{{"prompt", "a lighthouse"},
                                             {"negative_prompt", "fog"},
                                             {"width", c.width},
                                             {"height", c.height},
                                             {"seed", 7},
                                             {"sample_params", {{"sample_steps", 2}, {"guidance", {{"txt_cfg", 4.0}}}}}});
        ASSERT_EQ(id, c.id);
        const json job = wait_for_job(server.port, id);
        ASSERT_EQ(job["status"], "completed") << job.dump() << server.process->err();
        ASSERT_EQ(job["result"]["images"].size(), 1u);
        EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), c.summary);
    }
}
