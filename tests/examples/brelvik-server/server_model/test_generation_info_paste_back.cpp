// The server executable with the tiny SD 1.x checkpoint and its LoRA: the
// generation info of a job's image, posted back as the request of a new job,
// makes the same PNG (seed, size, steps, sampler, scheduler, guidance and
// LoRAs as the info names them) without a warning, also for the second image
// of a batch with a random seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

namespace paste_back_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

const auto* const kPasteBackCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

TEST(GenerationInfoPasteBack, TheInfoPostedBackMakesTheSamePng) {
    VX_REQUIRE_TINY_SD1();
    if (vx_test::TinySd1Files::lora_path.empty()) {
        GTEST_SKIP() << "the tiny LoRA could not be written";
    }
    const std::string dir = vx_test::temp_dir();
    fs::create_directories(dir + "/loras");
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/tiny-sd1.safetensors");
    fs::copy_file(vx_test::TinySd1Files::lora_path, dir + "/loras/tiny-sd1-lora.safetensors");
    server_test::Running server(dir, json{{"server", {{"models-root-path", dir}, {"lora-model-dir", dir + "/loras"}}},
                                          {"models", {{{"name", "tiny-sd1"}, {"model", "tiny-sd1.safetensors"}}}}});
    ASSERT_TRUE(server.ready) << server.process->err();

    const json first = {{"prompt", "a lighthouse at dusk"},
                        {"negative_prompt", "fog"},
                        {"width", 128},
                        {"height", 64},
                        {"seed", -1},
                        {"batch_count", 2},
                        {"sample_params",
                         {{"sample_steps", 2},
                          {"sample_method", "euler"},
                          {"scheduler", "karras"},
                          {"guidance", {{"txt_cfg", 5.5}}}}},
                        {"lora", {{{"path", "tiny-sd1-lora.safetensors"}, {"multiplier", 0.5}}}}};
    const std::string id = model_process_test::post_job(server.port, "first", first);
    const json job       = model_process_test::wait_for_job(server.port, id);
    ASSERT_EQ(job.value("status", ""), "completed") << job.dump().substr(0, 2000);
    const json& images = job["result"]["images"];
    ASSERT_EQ(images.size(), 2u);
    // The LoRA ran: the info names it as a request names it.
    EXPECT_EQ(images[1]["generation_info"]["loras"][0]["path"], "tiny-sd1-lora.safetensors");

    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        const json& info = images[i]["generation_info"];
        ASSERT_TRUE(info["seed"].is_string()) << info.dump();
        const std::string again = model_process_test::post_job(server.port, "again-" + std::to_string(i), info);
        const json copy         = model_process_test::wait_for_job(server.port, again);
        ASSERT_EQ(copy.value("status", ""), "completed") << copy.dump().substr(0, 2000);
        EXPECT_FALSE(copy.contains("warnings")) << copy["warnings"].dump();
        ASSERT_EQ(copy["result"]["images"].size(), 1u);
        const json& made = copy["result"]["images"][0];
        EXPECT_EQ(made["generation_info"], info);
        // The same PNG bytes: pixels and metadata.
        EXPECT_TRUE(made["b64_json"] == images[i]["b64_json"]);
    }
    // The two images differ: the second is not the first posted twice.
    EXPECT_NE(images[0]["b64_json"], images[1]["b64_json"]);
}

} // namespace paste_back_test
