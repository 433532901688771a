// The images of an image request are bounded before it is queued: too many in
// a list, or more pixels than the server's budget (as their headers declare),
// answer 400 with a JSON error, queue nothing, and the server goes on serving.
// Images crafted against the decoders fail their job and leave the server
// serving.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::finished_job;
using server_test::free_port;
using server_test::Reply;
using server_test::ServerProcess;

namespace {

std::string b64(const std::vector<uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t group = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                               (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
        for (size_t k = 0; k < 4; ++k) {
            out += k <= bytes.size() - i ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// The signature and header of an RGB PNG of the given size, and nothing else:
// its size is all a header check can read.
std::string png_header_b64(uint32_t width, uint32_t height) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            png.push_back(uint8_t(v >> shift));
        }
    }
    png.insert(png.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return b64(png);
}

json images(size_t count, uint32_t side) {
    return json(std::vector<std::string>(count, png_header_b64(side, side)));
}

std::string fixture_b64(const std::string& name) {
    const std::string text = vx_test::read_file(std::string(VX_TEST_FIXTURES_DIR) + "/frontend_media/" + name);
    return b64(std::vector<uint8_t>(text.begin(), text.end()));
}


} // namespace

TEST(ServerRequestImages, RefusedBeyondTheLimitsWhileTheServerGoesOn) {
    const std::string dir = vx_test::temp_dir();
    const std::string config = dir + "/config.json";
    std::ofstream(config) << "{}";
    const int port = free_port();
    // A budget of 2 x 2^20 pixels.
    ServerProcess process(dir, {"--config", config, "--listen-port", std::to_string(port), "--delay-init",
                                "--max-request-mpixels", "2"});
    ASSERT_TRUE(process.wait_ready(port)) << process.err();

    struct Case {
        const char* id;
        json body;
        int status;
        const char* message; // part of the refusal's message
    };
    const Case cases[] = {
        // Four 8192 x 8192 references.
        {"four-large", {{"prompt", "x"}, {"ref_images", images(4, 8192)}}, 400, "pixels"},
        // 2 x 2^20 pixels in a list and one pixel more in a single image.
        {"one-pixel-over", {{"prompt", "x"}, {"ref_images", images(2, 1024)}, {"mask_image", png_header_b64(1, 1)}},
         400, "pixels"},
        {"frames-over", {{"prompt", "x"}, {"ref_videos", json::array({images(3, 1024)})}}, 400, "pixels"},
        {"too-many-refs", {{"prompt", "x"}, {"ref_images", images(65, 1)}}, 400, "ref_images holds 65 images"},
        {"too-many-prompt-images", {{"prompt", "x"}, {"prompt_images", [] {
              json map = json::object();
              for (int i = 0; i < 65; ++i) map["p" + std::to_string(i)] = png_header_b64(1, 1);
              return map;
          }()}},
         400, "prompt_images holds 65 images"},
        // Exactly the budget, and the most images a list may hold, are queued.
        {"at-the-budget", {{"prompt", "x"}, {"ref_images", images(2, 1024)}}, 202, nullptr},
        {"at-the-count", {{"prompt", "x"}, {"control_frames", images(64, 1)}}, 202, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Reply reply = call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", c.id}}, c.body.dump());
        ASSERT_EQ(reply.status, c.status) << reply.body;
        const json answer = reply.json();
        if (c.message != nullptr) {
            EXPECT_EQ(answer.value("error", ""), "too many input images");
            EXPECT_NE(answer.value("message", "").find(c.message), std::string::npos) << reply.body;
            EXPECT_EQ(call(port, "GET", std::string("/veltrix/v1/jobs/") + c.id).status, 404);
        } else {
            EXPECT_EQ(answer.value("id", ""), c.id);
        }
    }
    EXPECT_TRUE(process.running());
    EXPECT_EQ(call(port, "GET", "/veltrix/v1/jobs/at-the-budget").status, 200);
}

TEST(ServerRequestImages, CraftedImagesFailTheirJobWhileTheServerGoesOn) {
    const std::string dir = vx_test::temp_dir();
    const std::string config = dir + "/config.json";
    std::ofstream(config) << "{}";
    const int port = free_port();
    // No model: a job whose images are read goes on to fail for want of one.
    ServerProcess process(dir, {"--config", config, "--listen-port", std::to_string(port), "--delay-init"});
    ASSERT_TRUE(process.wait_ready(port)) << process.err();

    const char* invalid = "invalid generation parameters";
    struct Case {
        const char* id;
        json body;
        bool image_refused;
    };
    const Case cases[] = {
        {"dht-counts", {{"prompt", "x"}, {"init_image", fixture_b64("hostile_dht_counts.jpg")}}, true},
        {"long-number", {{"prompt", "x"}, {"init_image", fixture_b64("hostile_long_number.ppm")}}, true},
        {"short-pic", {{"prompt", "x"}, {"ref_images", {fixture_b64("hostile_short_pixels.pic")}}}, true},
        {"psd-sides", {{"prompt", "x"}, {"mask_image", fixture_b64("hostile_sides.psd")}}, true},
        {"gif-sides", {{"prompt", "x"}, {"control_image", fixture_b64("hostile_sides.gif")}}, true},
        // A sound image after them is read.
        {"sound", {{"prompt", "x"}, {"init_image", fixture_b64("rgb.png")}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Reply reply = call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", c.id}}, c.body.dump());
        ASSERT_EQ(reply.status, 202) << reply.body;
        const json job = finished_job(port, c.id);
        ASSERT_TRUE(job.is_object()) << "server running: " << process.running() << "\n" << process.err();
        EXPECT_EQ(job["status"], "failed");
        const std::string message = job["error"].value("message", "");
        // A refused image fails the reading, whose message then names the cause.
        EXPECT_EQ(message.rfind(std::string(invalid) + ": ", 0) == 0, c.image_refused) << message;
    }
    EXPECT_TRUE(process.running());
    EXPECT_EQ(call(port, "GET", "/veltrix/v1/jobs/sound").status, 200);
}
