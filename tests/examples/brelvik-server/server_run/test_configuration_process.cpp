// The configuration file as the server executable reads it: misspelt keys
// reported at start and in the reload answer, the reason a model entry does
// not load in its job's error, a file that does not parse refused with the
// parser's line and column, and the configured entries with their sizes in
// the capabilities document.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"

namespace configuration_process_test {

using json = nlohmann::json;
using namespace server_test;

// The job document once the job has left the queue (within 60 s).
json finished_job(int port, const std::string& id) {
    json job;
    for (int i = 0; i < 600; ++i) {
        job = call(port, "GET", "/veltrix/v1/jobs/" + id).json();
        if (job.value("status", "") != "queued" && job.value("status", "") != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return job;
}

TEST(ServerConfiguration, MisspeltKeysAreReportedAtStartAndOnReloadAndExplainAModelThatDoesNotLoad) {
    const std::string dir = vx_test::temp_dir();
    const json config     = {
        {"server", {{"models-root-path", dir}, {"listen-prot", 1}}},
        {"defualt-model", "fine"},
        {"models",
         {{{"name", "fine"}, {"model", "m.safetensors"}, {"constrains", {{"widht", 512}}}},
          {{"name", "typo-entry"}, {"modle", "m.safetensors"}, {"constraints", {{"width", {{"min", 64}}}}}}}}};
    const std::vector<std::string> reports = {
        R"(unknown configuration key "defualt-model" was ignored; did you mean "default-model"?)",
        R"(unknown configuration key "listen-prot" in "server" was ignored; did you mean "listen-port"?)",
        R"(unknown request key "widht" in the "constrains" of model entry "fine" was ignored; did you mean "width"?)",
        R"(unknown configuration key "constraints" in model entry "typo-entry" was ignored; did you mean "constrains"?)",
        R"(unknown configuration key "modle" in model entry "typo-entry" was ignored; did you mean "model"?)",
    };
    Running server(dir, config);
    ASSERT_TRUE(server.ready) << server.process->err();
    // At start, at the server's own log level (warnings).
    const std::string started = server.process->out();
    for (const std::string& report : reports) {
        EXPECT_NE(started.find(server.config_path + ": " + report), std::string::npos) << report << "\n" << started;
    }

    const Reply reloaded = call(server.port, "GET", "/brelvik/v1/reload");
    ASSERT_EQ(reloaded.status, 200) << reloaded.body;
    EXPECT_EQ(reloaded.json(), (json{{"result", "Context dropped, config reloaded"}, {"warnings", reports}}));
    ASSERT_TRUE(server.process->wait_ready(server.port)) << server.process->err();

    // The entry names no model file: its job says so, and names the keys
    // that were ignored.
    const Reply posted = call(server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "typo"}},
                              json{{"model-name", "typo-entry"}, {"prompt", "x"}}.dump());
    ASSERT_EQ(posted.status, 202) << posted.body;
    const json job = finished_job(server.port, "typo");
    ASSERT_EQ(job.value("status", ""), "failed") << job.dump();
    EXPECT_EQ(job["error"]["message"],
              "error switching to model 'typo-entry': new_vx_ctx failed: no model file is configured (\"model\" or "
              "\"diffusion-model\") (" +
                  reports[3] + "; " + reports[4] + ")");

    // A file that does not parse: refused with the parser's place of the fault.
    std::ofstream(server.config_path) << "{\n  \"server\": {\n    \"listen-port\" 1234\n  }\n}\n";
    const Reply refused = call(server.port, "GET", "/brelvik/v1/reload");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json().value("error", ""), "invalid configuration");
    const std::string message = refused.json().value("message", "");
    EXPECT_EQ(message.rfind("the configuration file " + server.config_path + " could not be applied: ", 0), 0u)
        << message;
    EXPECT_NE(message.find("parse error at line 3, column "), std::string::npos) << message;
    EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status").status, 200);
}

TEST(ServerConfiguration, CapabilitiesListTheConfiguredModelsWithTheirSizes) {
    const std::string dir = vx_test::temp_dir();
    const json config     = {
        {"server", {{"models-root-path", dir}, {"height", 384}}},
        {"default-model", "bounded"},
        {"models",
         {{{"name", "bounded"},
           {"tag", "photo"},
           {"model", "a.safetensors"},
           {"constrains",
            {{"width", {{"min", 256}, {"max", 1024}, {"default", 512}}}, {"height", {{"min", 256}, {"max", 768}}}}}},
          {{"name", "sized"}, {"model", "b.safetensors"}, {"width", 320}},
          {{"name", "fixed"}, {"model", "c.safetensors"}, {"constrains", {{"width", 640}, {"height", {768, 512}}}}},
          {{"model", "unnamed.safetensors"}}}}};
    Running server(dir, config, {"--width", "448"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const json capabilities = call(server.port, "GET", "/veltrix/v1/capabilities").json();
    EXPECT_EQ(capabilities["default_model"], "bounded");
    // Without a constraint a side is free within the server's limits; its
    // default is the entry's setting (the command line over the file), else
    // the library's 512.
    EXPECT_EQ(capabilities["models"], json::parse(R"([
        {"name": "bounded", "tag": "photo",
         "width": {"min": 256, "max": 1024, "default": 512}, "height": {"min": 256, "max": 768, "default": 384}},
        {"name": "sized",
         "width": {"min": 64, "max": 4096, "default": 448}, "height": {"min": 64, "max": 4096, "default": 384}},
        {"name": "fixed",
         "width": {"min": 640, "max": 640, "default": 640}, "height": {"choices": [768, 512], "default": 768}}
    ])")) << capabilities["models"].dump();
}

} // namespace configuration_process_test
