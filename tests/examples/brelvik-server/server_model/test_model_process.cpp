// The server executable with the tiny SD 1.x checkpoint as its model: a
// generation end to end, idle release, shutdown with jobs in the queue, and
// the control routes answering while a job generates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"
#include "support/tiny_upscalers.h"

using json = nlohmann::json;
using model_process_test::pil_summary;
using model_process_test::post_job;
using model_process_test::wait_for_job;
using server_test::call;
using server_test::free_port;
using server_test::Running;
using server_test::ServerProcess;
namespace fs = std::filesystem;

namespace {

const auto* const kCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);
const auto* const kUpscalers  = ::testing::AddGlobalTestEnvironment(new vx_test::TinyUpscalerFiles);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The "parameters" text PIL reads from a base64 PNG.
std::string png_parameters(const std::string& dir, const std::string& b64) {
    return model_process_test::pil_text(dir, b64, "im.info.get('parameters', '')");
}

} // namespace

TEST(ServerProcessIdle, TheModelIsFreedAfterTheIdleMinutes) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    // The server's idle clock runs at 100 ms a second here, so its minute is
    // 6 s of the test's time.
    constexpr int kSecondMs = 100;
    ASSERT_EQ(setenv("VX_SERVER_IDLE_SECOND_MS", std::to_string(kSecondMs).c_str(), 1), 0);
    // A configured model is loaded before listening; one idle minute later
    // (the 61st quiet second) it is freed. The clock starts with the process,
    // so the minute is counted from its start.
    const auto started = std::chrono::steady_clock::now();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"free-after", 1}}}},
                   {"--log-level", "info"});
    unsetenv("VX_SERVER_IDLE_SECOND_MS");
    ASSERT_TRUE(server.ready) << server.process->err();
    while (!contains(server.process->out(), "idle timeout: free resources") &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
        // Job routes answer all along, and asking them is no activity.
        EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status").status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(kSecondMs * 2));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(contains(server.process->out(), "idle timeout: free resources")) << server.process->out();
    EXPECT_GE(waited, std::chrono::milliseconds(59 * kSecondMs));
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(30), 0);
}

TEST(ServerProcessEndToEnd, AGeneratedImageComesBackAsAPng) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny.safetensors");
    Running server(dir, json{{"server", {{"models-root-path", dir}}},
                             {"models", {{{"name", "tiny"}, {"model", "tiny.safetensors"}}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    // At its own log level (warnings) it has loaded the model without a word
    // about settings nobody gave, and says where it listens.
    EXPECT_EQ(server.process->out(), "[I] listening on http://127.0.0.1:" + std::to_string(server.port) + "\n");
    EXPECT_EQ(server.process->err(), "");
    const std::string id = post_job(
        server.port, "e2e-1",
        json{{"prompt", "a lighthouse"}, {"width", 64}, {"height", 128}, {"seed", 7}, {"sample_params", {{"sample_steps", 2}}}});
    ASSERT_EQ(id, "e2e-1");

    json job;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
        job = call(server.port, "GET", "/veltrix/v1/jobs/" + id).json();
        const json firm = call(server.port, "GET", "/brelvik/v1/status/" + id).json();
        EXPECT_EQ(firm.value("id", ""), id);
        if (job["status"] != "queued" && job["status"] != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(job["status"], "completed") << job.dump();
    ASSERT_EQ(job["result"]["images"].size(), 1u);
    EXPECT_EQ(job["result"]["output_format"], "png");

    EXPECT_EQ(pil_summary(dir, job["result"]["images"][0]["b64_json"]), "PNG 64 128 RGB True\n");

    EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/status/" + id).json()["state"], "done");
}

TEST(ServerProcessEndToEnd, ALoraThatCannotBeLoadedIsAWarningNotAnAppliedLora) {
    if (vx_test::TinySd1Files::path.empty() || vx_test::TinySd1Files::lora_path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::create_directories(dir + "/loras");
    fs::copy_file(vx_test::TinySd1Files::lora_path, dir + "/loras/good.safetensors");
    std::ofstream(dir + "/loras/broken.safetensors") << "not a tensor file";
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}},
                   {"--lora-model-dir", dir + "/loras"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string id =
        post_job(server.port, "lora-1",
                 json{{"prompt", "a lighthouse"},
                      {"width", 64},
                      {"height", 64},
                      {"sample_params", {{"sample_steps", 1}}},
                      {"lora", {{{"path", "good.safetensors"}}, {{"path", "broken.safetensors"}}}}});
    ASSERT_EQ(id, "lora-1");
    const json job = wait_for_job(server.port, id);
    ASSERT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
    const json info = job["result"]["images"][0]["generation_info"];
    // Only the LoRA that was applied is listed; the other is named in a warning.
    ASSERT_TRUE(info["loras"].is_array()) << info.dump();
    ASSERT_EQ(info["loras"].size(), 1u) << info.dump();
    EXPECT_TRUE(contains(info["loras"][0].value("path", ""), "good.safetensors")) << info.dump();
    ASSERT_TRUE(info["warnings"].is_array()) << info.dump();
    ASSERT_EQ(info["warnings"].size(), 1u) << info.dump();
    // The file is named as the client names it, within the LoRA folder, and
    // the job's own warnings say it too.
    const std::string warning = "LoRA 'broken.safetensors' could not be loaded and was not applied";
    EXPECT_EQ(info["warnings"][0], warning) << info.dump();
    EXPECT_EQ(info["loras"][0].value("path", ""), "good.safetensors") << info.dump();
    ASSERT_TRUE(job.contains("warnings")) << job.dump().substr(0, 2000);
    EXPECT_EQ(job["warnings"], json::array({warning}));
    // No server path in what the client reads.
    EXPECT_FALSE(contains(job.dump(), dir)) << info.dump();
    const std::string parameters = png_parameters(dir, job["result"]["images"][0]["b64_json"]);
    EXPECT_TRUE(contains(parameters, "broken.safetensors")) << parameters;
    EXPECT_FALSE(contains(parameters, dir)) << parameters;
}

TEST(ServerProcessEndToEnd, SigtermCancelsTheQueueInsteadOfGeneratingIt) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    // The worker names each job it takes in a debug line.
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}}, {"--log-level", "debug"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const json body = {{"prompt", "x"}, {"width", 512}, {"height", 512}, {"sample_params", {{"sample_steps", 100}}}};
    for (int i = 0; i < 4; ++i) {
        post_job(server.port, "long-" + std::to_string(i), body);
    }
    for (int i = 0; i < 1200; ++i) {
        if (call(server.port, "GET", "/veltrix/v1/jobs/long-0").json().value("status", "") == "generating") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(300), 0);
    const std::string out = server.process->out();
    EXPECT_TRUE(contains(out, "job_id = long-0")) << out;
    for (int i = 1; i < 4; ++i) {
        EXPECT_FALSE(contains(out, "job_id = long-" + std::to_string(i))) << "job " << i << " was started";
    }
}

TEST(ServerProcessEndToEnd, AFreedModelIsLoadedAgainByTheNextJob) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    EXPECT_EQ(call(server.port, "GET", "/brelvik/v1/free-resources").status, 200);
    post_job(server.port, "after-free",
             json{{"prompt", "x"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 1}}}});
    const json job = wait_for_job(server.port, "after-free");
    EXPECT_EQ(job["status"], "completed") << job.dump();
}

TEST(ServerProcessEndToEnd, ControlRoutesAnswerAtOnceWhileAJobGenerates) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"threads", 1}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    post_job(server.port, "long",
             json{{"prompt", "x"}, {"width", 256}, {"height", 256}, {"sample_params", {{"sample_steps", 100}}}});
    // Sampling has begun: the generation holds the context.
    json job;
    for (int i = 0; i < 1200; ++i) {
        job = call(server.port, "GET", "/veltrix/v1/jobs/long").json();
        if (job["status"] == "generating" && job["progress"]["stage"] != "waiting") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(job["status"], "generating") << job.dump();

    auto quick = [&](const std::string& path) {
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(3, 0);
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Result res = client.Get(path);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500)) << path;
        EXPECT_TRUE(res && res->status == 200) << path;
        return res ? json::parse(res->body, nullptr, false) : json();
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(quick("/brelvik/v1/prepare"), json({{"result", "OK"}}));
    }
    // What the loaded model can do is known without waiting for it.
    EXPECT_EQ(quick("/veltrix/v1/capabilities")["supported_modes"], json({"img_gen"}));
    EXPECT_EQ(quick("/brelvik/v1/free-resources"), json({{"result", "OK"}}));
    EXPECT_EQ(quick("/brelvik/v1/status").value("generation", ""), "long");
    // The answers came while the generation still ran.
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/long").json()["status"], "generating");

    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(60), 0);
}

TEST(ServerProcessEndToEnd, TheHiresFixRunsAnUpscalerModelFromTheUpscalerFolder) {
    VX_REQUIRE_TINY_SD1();
    VX_REQUIRE_TINY_UPSCALERS();
    const std::string dir = vx_test::temp_dir();
    fs::create_directories(dir + "/upscalers");
    fs::copy_file(vx_test::TinyUpscalerFiles::esrgan_path, dir + "/upscalers/tiny-esrgan.safetensors");
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}},
                   {"--hires-upscalers-dir", dir + "/upscalers", "--log-level", "info"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // The folder's file is listed with the scale its tensors tell.
    const json capabilities = call(server.port, "GET", "/veltrix/v1/capabilities").json();
    EXPECT_EQ(capabilities["upscale"], true);
    EXPECT_EQ(capabilities["upscalers"].back(),
              json({{"name", "tiny-esrgan"}, {"model", true}, {"image_upscale", true}}));

    // 64 x 64, enlarged x4 by the network and brought to the hires target of 128 x 128.
    const json body = {{"prompt", "a lighthouse"},
                       {"width", 64},
                       {"height", 64},
                       {"seed", 11},
                       {"sample_params", {{"sample_steps", 1}}},
                       {"hires", {{"enabled", true}, {"upscaler", "tiny-esrgan"}, {"scale", 2}, {"steps", 1}}}};
    const json first = wait_for_job(server.port, post_job(server.port, "hires-1", body));
    ASSERT_EQ(first["status"], "completed") << first.dump() << server.process->out();
    ASSERT_EQ(first["result"]["images"].size(), 1u);
    const std::string png = first["result"]["images"][0]["b64_json"];
    EXPECT_EQ(pil_summary(dir, png), "PNG 128 128 RGB True\n");
    // The upscaler is named within its folder, not by the server's path.
    const json hires = first["result"]["images"][0]["generation_info"]["hires"];
    EXPECT_EQ(hires.value("model_path", ""), "tiny-esrgan.safetensors") << hires.dump();
    EXPECT_FALSE(contains(first.dump(), dir)) << first["result"]["images"][0]["generation_info"].dump();
    EXPECT_FALSE(contains(png_parameters(dir, png), dir));
    EXPECT_TRUE(contains(server.process->out(), "Upscaler architecture: esrgan")) << server.process->out();

    const json again = wait_for_job(server.port, post_job(server.port, "hires-2", body));
    ASSERT_EQ(again["status"], "completed") << again.dump();
    EXPECT_TRUE(again["result"]["images"][0]["b64_json"] == png) << "the rerun differs";

    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(60), 0);
}
