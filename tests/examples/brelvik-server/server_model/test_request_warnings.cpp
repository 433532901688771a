// The server executable with the tiny SD 1.x checkpoint behind an entry with
// size bounds (64 to 512, as the demo of scripts/serve.sh has them): a size
// the bounds scale or the model rounds is named in the job's warnings with
// both sizes, a size that cannot be scaled is refused naming its key and the
// bounds, and a "hires" that is no object is named instead of passed over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

namespace request_warnings_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

const auto* const kWarningsCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

const std::string kBounds = " to fit the bounds of model 'tiny-sd1' (width 64 to 512, height 64 to 512)";
const std::string kRounded = ", the nearest size this model generates";

TEST(RequestWarnings, SizesTheBoundsOrTheModelChangeAreNamedAndOthersRefused) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny-sd1.safetensors");
    const json side = {{"min", 64}, {"max", 512}, {"default", 256}};
    server_test::Running server(dir, json{{"server", {{"models-root-path", dir}}},
                                          {"models",
                                           {{{"name", "tiny-sd1"},
                                             {"model", "tiny-sd1.safetensors"},
                                             {"steps", 1},
                                             {"constrains", {{"width", side}, {"height", side}}}}}}});
    ASSERT_TRUE(server.ready) << server.process->err();

    const struct {
        const char* id;
        json body;
        std::vector<std::string> warnings;
        const char* image; // as PIL reads it
    } made[] = {
        {"wide", {{"width", 1024}, {"height", 128}},
         {"the size width 1024 x height 128 was changed to 512 x 64" + kBounds},
         "PNG 512 64 RGB True"},
        // The absent side is the entry's default.
        {"tall", {{"height", 1024}}, {"the size width 256 x height 1024 was changed to 128 x 512" + kBounds},
         "PNG 128 512 RGB True"},
        {"small", {{"width", 32}, {"height", 48}},
         {"the size width 32 x height 48 was changed to 42 x 64" + kBounds,
          "the size width 42 x height 64 was generated as 64 x 64" + kRounded},
         "PNG 64 64 RGB True"},
        {"odd", {{"width", 100}, {"height", 64}},
         {"the size width 100 x height 64 was generated as 128 x 64" + kRounded},
         "PNG 128 64 RGB True"},
        {"hires-true", {{"width", 64}, {"height", 64}, {"hires", true}},
         {"\"hires\" holds true where an object is expected (a hires pass is asked for with \"hires\": "
          "{\"enabled\": true, ...}); it was ignored"},
         "PNG 64 64 RGB True"},
    };
    for (const auto& c : made) {
        SCOPED_TRACE(c.id);
        json body = c.body;
        body["prompt"] = "a lighthouse";
        const std::string id = model_process_test::post_job(server.port, c.id, body);
        const json job       = model_process_test::wait_for_job(server.port, id);
        ASSERT_EQ(job.value("status", ""), "completed") << job.dump().substr(0, 2000);
        EXPECT_EQ(job.value("warnings", json()), json(c.warnings));
        const json& images = job["result"]["images"];
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(model_process_test::pil_summary(dir, images[0]["b64_json"]), std::string(c.image) + "\n");
    }

    const std::string scaled = " (this model scales sizes to fit 64 to 512)";
    const struct {
        const char* id;
        json body;
        std::string error;
    } refused[] = {
        {"width-neg", {{"width", -64}}, "width must be a positive integer, not -64" + scaled},
        {"height-0", {{"width", 128}, {"height", 0}}, "height must be a positive integer, not 0" + scaled},
        {"width-text", {{"width", "128"}}, "width must be a positive integer, not a string" + scaled},
        {"height-half", {{"height", 100.5}}, "height must be a positive integer, not 100.5" + scaled},
        {"width-huge", {{"width", 3000000000u}}, "width must be a positive integer, not 3000000000" + scaled},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.id);
        const std::string id = model_process_test::post_job(server.port, c.id, c.body);
        const json job       = model_process_test::wait_for_job(server.port, id);
        ASSERT_EQ(job.value("status", ""), "failed") << job.dump().substr(0, 2000);
        EXPECT_EQ(job["error"]["message"], "invalid generation parameters: " + c.error);
        EXPECT_EQ(job["error"]["code"], "invalid_request");
    }
}

} // namespace request_warnings_test
