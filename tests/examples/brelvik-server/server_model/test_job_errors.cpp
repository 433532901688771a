// The server executable with the tiny SD 1.x checkpoint: every request it
// refuses after accepting it ends as a failed job whose error names the
// cause (the general message first, then the reason), and whose code tells
// a refused request from a fault of the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

namespace job_errors_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

const auto* const kJobErrorsCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

json small(json body) {
    json request = {{"prompt", "a lighthouse"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 2}}}};
    request.update(body, true);
    return request;
}

TEST(ServerJobErrors, EachRefusalNamesItsCauseAndItsCodeTellsWhoseFaultItIs) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny.safetensors");
    std::ofstream(dir + "/broken.safetensors") << "these bytes are no model file";
    server_test::Running server(dir, json{{"server", {{"models-root-path", dir}}},
                                          {"default-model", "tiny"},
                                          {"models", {{{"name", "tiny"}, {"model", "tiny.safetensors"}},
                                                      {{"name", "broken"}, {"model", "broken.safetensors"}},
                                                      {{"name", "no-encoder"},
                                                       {"model", "tiny.safetensors"},
                                                       {"t5xxl", "te/t5.safetensors"}}}}});
    ASSERT_TRUE(server.ready) << server.process->err();

    const std::string invalid = "invalid generation parameters: ";
    const std::string sizes   = "must be an integer from 1 to 4096, not ";
    const struct {
        const char* name;
        json body;
        std::string begins; // the general message with the start of the cause
        std::string names;  // what the cause must name
        const char* code;
    } cases[] = {
        {"sampler", small({{"sample_params", {{"sample_method", "DPM++ 2M Karras"}}}}), invalid + "sample.method: ",
         "invalid parameter value 'DPM++ 2M Karras'; expected one of: auto, euler, euler_a,", "invalid_request"},
        // Each count and size names its own key and range.
        {"steps-0", small({{"sample_params", {{"sample_steps", 0}}}}), invalid + "server requests require ",
         "sample_params.sample_steps in [1, 100], not 0", "invalid_request"},
        {"steps-neg", small({{"sample_params", {{"sample_steps", -3}}}}), invalid + "server requests require ",
         "sample_params.sample_steps in [1, 100], not -3", "invalid_request"},
        {"batch", small({{"batch_count", 20}}), invalid + "server requests require ", "batch_count in [1, 8], not 20",
         "invalid_request"},
        {"width-5000", small({{"width", 5000}}), invalid + "width ", sizes + "5000", "invalid_request"},
        {"width-neg", small({{"width", -64}}), invalid + "width ", sizes + "-64", "invalid_request"},
        {"height-0", small({{"height", 0}}), invalid + "height ", sizes + "0", "invalid_request"},
        {"height-half", small({{"height", 64.5}}), invalid + "height ", sizes + "64.5", "invalid_request"},
        {"hires", small({{"hires", {{"enabled", true}, {"upscaler", "sharpest"}}}}), invalid + "hires upscaler ",
         "'sharpest'", "invalid_request"},
        {"width-text", small({{"width", "128"}}), invalid + "width ", sizes + "a string", "invalid_request"},
        // Values of the wrong type inside lists name their key and type, not
        // the JSON library's internals.
        {"lora-multiplier", small({{"lora", json::array({{{"path", "x"}, {"multiplier", "0.5"}}})}}),
         invalid + "invalid lora: ", "entry 0: \"multiplier\" must be a number, not a string", "invalid_request"},
        {"sigma-text", small({{"sample_params", {{"sample_steps", 2}, {"custom_sigmas", {"1", 0}}}}}),
         invalid + "custom_sigmas: ", "expected an array of numbers, not an array holding a string", "invalid_request"},
        {"slg-text", small({{"sample_params", {{"guidance", {{"slg", {{"layers", {"7"}}}}}}}}}),
         invalid + "layers: ", "expected an array of integers, not an array holding a string", "invalid_request"},
        {"lora", small({{"lora", json::array({{{"multiplier", 0.5}}})}}), invalid + "invalid lora: ",
         "entry 0 has no \"path\"", "invalid_request"},
        // Refused by the pipeline, after the request passed every check.
        {"pipeline", small({{"prompt", "a lighthouse like <image:tower>"}}),
         "generate_vx_image failed: generation failed; see log for details: ",
         "Inline prompt images require a compatible LLM and vision weights", "invalid_request"},
        // A model that does not load is the server's fault.
        {"broken-model", small({{"model-name", "broken"}}),
         "error switching to model 'broken': new_vx_ctx failed: context creation failed; see log for details: ",
         "broken.safetensors", "generation_failed"},
        // A text encoder file that is not there (a relative path, joined to
        // the models root like the entry's other files): the model is not
        // loaded, and the error names the key and the path tried.
        {"missing-encoder", small({{"model-name", "no-encoder"}}),
         "error switching to model 'no-encoder': Not loaded files:\n",
         "t5xxl: " + dir + "/te/t5.safetensors (No such file or directory)", "generation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = model_process_test::post_job(server.port, c.name, c.body);
        ASSERT_EQ(id, c.name);
        const json job = model_process_test::wait_for_job(server.port, id, 120);
        ASSERT_EQ(job["status"], "failed") << job.dump();
        const std::string message = job["error"]["message"];
        EXPECT_EQ(message.rfind(c.begins, 0), 0u) << message;
        EXPECT_NE(message.find(c.names, c.begins.size()), std::string::npos) << message;
        EXPECT_EQ(job["error"]["code"], c.code) << message;
        for (const char* internal : {"json.exception", "type_error", "apply_constrain", "height, width"}) {
            EXPECT_EQ(message.find(internal), std::string::npos) << message;
        }
    }

    // The server goes on generating after all of them.
    const std::string id = model_process_test::post_job(server.port, "fine", small({{"model-name", "tiny"}}));
    EXPECT_EQ(model_process_test::wait_for_job(server.port, id)["status"], "completed");
}

// The model the server starts with is not loaded when one of its files
// cannot be opened, and its first job names the file: it never runs
// without its text encoder.
TEST(ServerJobErrors, AStartModelWhoseTextEncoderIsMissingIsNotLoadedAndItsFirstJobSaysWhy) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny.safetensors");
    server_test::Running server(
        dir, json{{"server", {{"models-root-path", dir}}},
                  {"models", {{{"name", "tiny"}, {"model", "tiny.safetensors"}, {"t5xxl", "te/t5.safetensors"}}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string file = "t5xxl: " + dir + "/te/t5.safetensors (No such file or directory)";
    // The log line shows the line break escaped.
    EXPECT_NE(server.process->err().find("Not loaded files:\\n" + file), std::string::npos) << server.process->err();
    const std::string id = model_process_test::post_job(server.port, "first", small(json::object()));
    const json job       = model_process_test::wait_for_job(server.port, id, 120);
    ASSERT_EQ(job["status"], "failed") << job.dump();
    EXPECT_EQ(job["error"]["message"], "Not loaded files:\n" + file);
    EXPECT_EQ(job["error"]["code"], "generation_failed");
}

} // namespace job_errors_test
