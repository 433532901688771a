// The server executable with the tiny SD 1.x checkpoint and the tiny-model
// script's square detector as its detection model: an image job comes back
// redrawn by the detailer (and as generated without the detection model),
// the same bytes on a second run; arguments the detailer would refuse fail
// the job with their reason, and a pass redraws no more detections than the
// server allows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"
#include "support/tiny_models.h"

using json = nlohmann::json;
using model_process_test::post_job;
using model_process_test::wait_for_job;
using server_test::call;
using server_test::Running;

namespace {

const auto* const kDetailerCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// Size, mode and the pixel bytes (hex) of a base64 PNG, read by PIL.
std::string pil_pixels(const std::string& dir, const std::string& b64) {
    return model_process_test::pil_text(dir, b64,
                                        "'%d %d %s %s\\n' % (im.size[0], im.size[1], im.mode, im.tobytes().hex())");
}

struct Image {
    std::string pixels;
    json        info;
};

Image generate(const Running& server, const std::string& dir, const std::string& id) {
    // The detector keeps only its best block (every score passes), redrawn on
    // a 64 x 64 canvas.
    const json body = {{"prompt", "a lighthouse"}, {"width", 64},          {"height", 64},
                       {"seed", 7},                {"ad_prompt", "a lamp"}, {"sample_params", {{"sample_steps", 2}}},
                       {"extra_ad_args", "input_size=64, confidence=0, mask_k_largest=1, "
                                         "mask_filter_method=confidence, inpaint_width=64, inpaint_height=64"}};
    EXPECT_EQ(post_job(server.port, id, body), id);
    const json job = wait_for_job(server.port, id);
    EXPECT_EQ(job["status"], "completed") << job.dump();
    if (job["status"] != "completed" || job["result"]["images"].size() != 1) {
        return {};
    }
    return {pil_pixels(dir, job["result"]["images"][0]["b64_json"]), job["result"]["images"][0]["generation_info"]};
}

} // namespace

TEST(ServerProcessDetailer, TheDetectionModelRedrawsEveryImage) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    const std::string detector = dir + "/tiny-yolov8-square.safetensors";
    const json        config   = {{"server", {{"model", vx_test::TinySd1Files::path}}}};

    Image plain;
    {
        Running server(dir, config);
        ASSERT_TRUE(server.ready) << server.process->err();
        plain = generate(server, dir, "plain");
    }
    ASSERT_FALSE(plain.pixels.empty());
    EXPECT_FALSE(plain.info.contains("adetailer")) << plain.info.dump();

    Running server(dir, config, {"--ad-model", detector, "--log-level", "info"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const Image detailed = generate(server, dir, "detailed-1");
    const Image again    = generate(server, dir, "detailed-2");
    ASSERT_FALSE(detailed.pixels.empty()) << server.process->out();
    EXPECT_EQ(detailed.pixels.substr(0, 10), "64 64 RGB ");
    EXPECT_NE(detailed.pixels, plain.pixels);
    EXPECT_EQ(again.pixels, detailed.pixels);
    EXPECT_NE(server.process->out().find("ADetailer applied 1 mask(s)"), std::string::npos) << server.process->out();
    EXPECT_NE(detailed.info.dump().find("a lamp"), std::string::npos) << detailed.info.dump();
}

TEST(ServerProcessDetailer, ArgumentsAreBoundedAndDetectionsCapped) {
    if (vx_test::TinySd1Files::path.empty()) {
        GTEST_SKIP() << "the tiny checkpoint could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    ASSERT_TRUE(vx_test::write_tiny_models(dir, "yolov8-square"));
    Running server(dir, {{"server", {{"model", vx_test::TinySd1Files::path}}}},
                   {"--ad-model", dir + "/tiny-yolov8-square.safetensors", "--max-ad-detections", "3", "--log-level",
                    "info"});
    ASSERT_TRUE(server.ready) << server.process->err();
    auto run = [&](const std::string& id, const std::string& args) {
        // Every anchor of a 1024 input scores above 0 and none suppresses
        // another: 21,504 detections unless something bounds them.
        const json body = {{"prompt", "a lighthouse"},
                           {"width", 64},
                           {"height", 64},
                           {"seed", 7},
                           {"sample_params", {{"sample_steps", 1}}},
                           {"extra_ad_args", "confidence=0,nms=1,input_size=1024,steps=1,inpaint_width=64,"
                                             "inpaint_height=64," + args}};
        return wait_for_job(server.port, post_job(server.port, id, body), 120);
    };
    const struct Case {
        const char* id;
        const char* args;
        const char* error;
    } refused[] = {
        {"flood", "max_detections=1000000", "ADetailer max_detections must be between 1 and 1000"},
        {"unknown", "bogus=1", "ADetailer failed: unknown --extra-ad-args key 'bogus'"},
        {"unreadable", "mask_blur=soft", "ADetailer failed: invalid --extra-ad-args value 'mask_blur=soft'"},
        // Refused by the pass itself, after the generation: offsets are
        // bounded by the image's side.
        {"offset", "x_offset=65", "ADetailer failed: x_offset must be between -64 and 64"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.id);
        const json job = run(c.id, c.args);
        EXPECT_EQ(job["status"], "failed") << job.dump();
        EXPECT_EQ(job["error"]["message"], c.error) << job.dump();
    }
    EXPECT_EQ(server.process->out().find("ADetailer detected"), std::string::npos) << "a refused job was detailed";

    const json capped = run("capped", "max_detections=1000");
    ASSERT_EQ(capped["status"], "completed") << capped.dump();
    EXPECT_NE(server.process->out().find("ADetailer detected 3 object(s)"), std::string::npos) << server.process->out();
    EXPECT_NE(server.process->out().find("ADetailer applied 3 mask(s)"), std::string::npos) << server.process->out();
}
