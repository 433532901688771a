// The server executable with the tiny SD 1.x checkpoint: what one request may
// cost. Prompts beyond the length and tag bounds, and requests whose images
// (inputs, preprocessing targets, generated, hires and detailer sizes) exceed
// the pixel budget, fail before anything is conditioned; SIGTERM ends the
// process within seconds whatever stage the running job is in.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "job_execution.h"
#include "media_io.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::post_job;
using model_process_test::wait_for_job;
using server_test::call;
using server_test::Running;

namespace {

const auto* const kBoundsCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// A base64 PNG of one colour.
std::string png_b64(int width, int height) {
    const std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3, 90);
    return base64_encode(
        encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), width, height, 3, nullptr, 100));
}

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

json small_job(json fields) {
    json body = {{"prompt", "a lighthouse"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 1}}}};
    body.update(fields);
    return body;
}

struct Case {
    const char* id;
    json body;
    const char* message; // part of the job's error; null: the job completes
};

// Posts each case and checks its end: completed, or failed with the message
// before anything was conditioned (the job never left the "waiting" stage).
void expect_cases(const Running& server, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(post_job(server.port, c.id, c.body), c.id);
        const json job = wait_for_job(server.port, c.id);
        if (c.message == nullptr) {
            EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
            continue;
        }
        EXPECT_EQ(job["status"], "failed") << job.dump().substr(0, 2000);
        EXPECT_NE(job["error"].value("message", "").find(c.message), std::string::npos) << job["error"].dump();
        EXPECT_EQ(job["progress"]["stage"], "waiting") << job["progress"].dump();
    }
}

} // namespace

TEST(ServerRequestBounds, PromptsBeyondTheirLengthOrTagBoundFailBeforeConditioning) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string tag = "<lora:tiny:1>";
    // The defaults: 8192 bytes and 32 tags in each prompt text.
    const std::vector<Case> cases = {
        {"at-the-bounds", small_job({{"prompt", repeated(tag, 32) + std::string(8192 - 32 * tag.size(), 'a')}}),
         nullptr},
        {"tags", small_job({{"prompt", repeated(tag, 200)}}), "prompt holds 200 <lora:...> and <image:...> tags"},
        {"image-markers", small_job({{"prompt", repeated("<image:p>", 33)}}), "limit of 32"},
        {"long-negative", small_job({{"negative_prompt", std::string(8193, 'a')}}),
         "negative_prompt is 8193 bytes long, more than the server's limit of 8192"},
        {"long-detailer-prompt", small_job({{"ad_prompt", std::string(100000, 'a')}}), "ad_prompt is 100000 bytes"},
    };
    expect_cases(server, cases);
    // Lower bounds from the command line.
    Running lowered(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}},
                    {"--max-prompt-length", "20", "--max-prompt-tags", "0"});
    ASSERT_TRUE(lowered.ready) << lowered.process->err();
    expect_cases(lowered, {{"short", small_job({{"prompt", std::string(20, 'a')}}), nullptr},
                           {"one-byte-over", small_job({{"prompt", std::string(21, 'a')}}), "limit of 20"},
                           {"one-tag", small_job({{"prompt", tag}}), "holds 1 <lora:...>"}});
}

TEST(ServerRequestBounds, ThePixelBudgetCountsEverySizeTheRequestMakes) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    // A budget of 2^20 pixels.
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}}, {"--max-request-mpixels", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string tiny = png_b64(8, 8);
    const char* over      = "more than its budget of 1048576";
    const std::vector<Case> cases = {
        // 64 x 64 generated, an 8 x 8 reference stretched to 512 x 512.
        {"preprocess-within",
         small_job({{"ref_images", {tiny}}, {"image_preprocess", "target=ref,width=512,height=512,mode=stretch"}}),
         nullptr},
        // 400 bytes of request asking for 4 x 2^20 pixels.
        {"preprocess-over",
         small_job({{"ref_images", {tiny}}, {"image_preprocess", "target=ref,width=2048,height=2048,mode=stretch"}}),
         over},
        // The rule applies to each of the two references.
        {"preprocess-per-image",
         small_job({{"ref_images", {tiny, tiny}}, {"image_preprocess", "target=ref,width=768,height=768"}}), over},
        // A mask brought to the generation size counts again.
        {"init-to-generation-size", small_job({{"width", 512}, {"height", 512}, {"init_image", png_b64(512, 512)},
                                               {"mask_image", png_b64(512, 512)}}),
         over},
        {"hires-target", small_job({{"hires", {{"enabled", true}, {"target_width", 1024}, {"target_height", 1024}}}}),
         over},
        {"hires-scale", small_job({{"width", 512}, {"height", 512}, {"hires", {{"enabled", true}, {"scale", 2}}}}),
         over},
        {"batch", small_job({{"width", 512}, {"height", 512}, {"batch_count", 5}}), over},
    };
    expect_cases(server, cases);
}

TEST(ServerRequestBounds, TheDetailerInpaintSizeCountsInTheBudget) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}},
                   {"--ad-model", dir + "/tiny-yolov8-square.safetensors", "--max-request-mpixels", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string args = "input_size=64, confidence=0, mask_k_largest=1, mask_filter_method=confidence, ";
    expect_cases(server,
                 {{"inpaint-within", small_job({{"extra_ad_args", args + "inpaint_width=64, inpaint_height=64"}}),
                   nullptr},
                  {"inpaint-over", small_job({{"extra_ad_args", args + "inpaint_width=1024, inpaint_height=1024"}}),
                   "more than its budget of 1048576"},
                  // Up to 32 detections, merged into one mask: one 256 x 256
                  // canvas, not 32.
                  {"merged-masks",
                   small_job({{"extra_ad_args", "input_size=64, confidence=0, mask_mode=merge, inpaint_width=256, "
                                                "inpaint_height=256"}}),
                   nullptr},
                  // A 64 x 64 canvas for each of up to a million detections:
                  // refused by the detailer's own bounds before any budget.
                  {"every-detection",
                   small_job({{"extra_ad_args", "confidence=0, nms=1, max_detections=1000000, input_size=1024, "
                                                "steps=1, inpaint_width=64, inpaint_height=64"}}),
                   "max_detections must be between 1 and 1000"}});
}

TEST(ServerRequestBounds, TheDetailerBudgetCountsOnlyTheDetectionsTheServerRedraws) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}},
                   {"--ad-model", dir + "/tiny-yolov8-square.safetensors", "--max-request-mpixels", "1",
                    "--max-ad-detections", "2"});
    ASSERT_TRUE(server.ready) << server.process->err();
    // A thousand 64 x 64 canvases would be 4 MP; the server redraws two.
    expect_cases(server, {{"capped",
                           small_job({{"extra_ad_args", "input_size=64, max_detections=1000, inpaint_width=64, "
                                                        "inpaint_height=64"}}),
                           nullptr}});
}

TEST(ServerShutdown, SigtermEndsTheProcessWithinSecondsInEveryLongStage) {
    VX_REQUIRE_TINY_SD1();
    struct Stage {
        const char* name;
        json body;
        const char* detail; // progress detail (or stage) the job is in when the signal comes
        std::vector<std::string> options = {};
        const char* in_stage = nullptr; // with it, the detail must come in this stage
    };
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    const std::string detector = dir + "/tiny-yolov8-square.safetensors";
    const std::vector<Stage> stages = {
        // Decoding eight 512 x 512 latents.
        {"autoencoder", small_job({{"width", 512}, {"height", 512}, {"batch_count", 8}}), "vae_decode"},
        // Decoding in 64-pixel tiles.
        {"autoencoder-tiles",
         small_job({{"width", 512},
                    {"height", 512},
                    {"batch_count", 8},
                    {"vae_tiling_params", {{"enabled", true}, {"tile_size_w", 64}, {"tile_size_h", 64}}}}),
         "vae_decode"},
        {"sampling", small_job({{"width", 512}, {"height", 512}, {"sample_params", {{"sample_steps", 100}}}}),
         "sampling"},
        // The detailer's autoencoder: a 512 x 512 canvas for each of eight images.
        {"detailer-autoencoder",
         small_job({{"batch_count", 8},
                    {"extra_ad_args", "input_size=64, confidence=0, mask_k_largest=1, mask_filter_method=confidence, "
                                      "inpaint_width=512, inpaint_height=512"}}),
         "vae_decode",
         {"--ad-model", detector},
         "adetailer"},
        // Conditioning a prompt of thousands of 77-token chunks.
        {"conditioning", small_job({{"prompt", repeated("<lora:tiny:1>", 60000)}}), "positive_prompt",
         {"--max-prompt-length", "1000000", "--max-prompt-tags", "100000"}},
    };
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}}, stage.options);
        ASSERT_TRUE(server.ready) << server.process->err();
        ASSERT_EQ(post_job(server.port, stage.name, stage.body), stage.name);
        json job;
        for (int i = 0; i < 6000; ++i) {
            job = call(server.port, "GET", std::string("/veltrix/v1/jobs/") + stage.name).json();
            const json& progress = job["progress"];
            if (job["status"] != "queued" && job["status"] != "generating") break;
            if (stage.in_stage != nullptr ? progress["stage"] == stage.in_stage && progress["detail"] == stage.detail
                                          : progress["detail"] == stage.detail || progress["stage"] == stage.detail) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(job["status"], "generating") << job.dump().substr(0, 2000);
        const auto signalled = std::chrono::steady_clock::now();
        server.process->signal(SIGTERM);
        EXPECT_EQ(server.process->wait_exit(60), 0);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        EXPECT_LT(took, 10.0) << "in " << job["progress"].dump();
    }
}
