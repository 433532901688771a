// The generation metadata of images from the server executable, read back by
// PIL: a prompt beyond ASCII arrives whole (an iTXt chunk, which holds UTF-8)
// where an ASCII one stays in tEXt, and the parameters text shows numbers as
// they were sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "examples/common/frontend_media/media_test_support.h"
#include "common.h"
#include "job_execution.h"
#include "media_io.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace metadata_readback {
namespace {

// Two images are generated by one server process from the checkpoint this environment provides,
// one for each kind of prompt. Each PNG is saved to disk, then a single script run reads them all
// back, and its hex output is decoded and searched for the prompt and the numbers. Files, script
// results and cases share one index, so their order must stay the same.
const auto* const kMetadataCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// Turns each pair of hex digits into one byte: "636166" becomes "caf", and "c3" becomes the single
// byte 0xC3, so UTF-8 survives. An odd last digit is dropped, empty input gives an empty string,
// and a pair that does not start like a number makes std::stoi throw.
std::string from_hex(const std::string& hex) {
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace
} // namespace metadata_readback

TEST(MetadataReadback, PilReadsThePromptAndTheNumbersAsSent) {
    VX_REQUIRE_TINY_SD1();
    if (!media_test::have_python()) {
        GTEST_SKIP() << "no " << media_test::kPython;
    }
    const std::string dir = vx_test::temp_dir();
    server_test::Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}}}});
    ASSERT_TRUE(server.ready) << server.process->err();

    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The cast keeps the value modulo 256, so the pattern wraps: index 36 gives 252 and index
        // 37 gives 3.
        pixels[i] = static_cast<uint8_t>(i * 7);
    }
    const std::string init =
        base64_encode(encode_image_to_vector(EncodedImageFormat::PNG, pixels.data(), 64, 64, 3));
    const std::string utf8_prompt = "caf\xc3\xa9 \xe2\x98\x95 \xe6\x9d\xb1\xe4\xba\xac";
    struct Case {
        std::string prompt;
        const char* chunk;
    };
    const Case cases[] = {{utf8_prompt, "iTXt"}, {"a plain lighthouse", "tEXt"}};
    std::vector<std::string> files;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string id = "meta-" + std::to_string(k);
        model_process_test::post_job(server.port, id,
                                     json{{"prompt", cases[k].prompt},
                                          {"width", 64},
                                          {"height", 64},
                                          {"seed", 11},
                                          {"init_image", init},
                                          {"strength", 0.9},
                                          {"sample_params", {{"sample_steps", 2}, {"guidance", {{"txt_cfg", 4.3}}}}}});
        const json job = model_process_test::wait_for_job(server.port, id);
        // The dump is cut to 2000 characters because a job can carry a whole base64 image.
        ASSERT_EQ(job.value("status", ""), "completed") << job.dump().substr(0, 2000);
        const std::string path = dir + "/" + id + ".png";
        const std::vector<uint8_t> png = decode_base64_bytes(job["result"]["images"][0]["b64_json"]);
        // Binary mode keeps the PNG bytes untranslated, and the temporary stream is closed before
        // the script opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
        files.push_back(path);
    }
    const std::vector<json> read = media_test::run_script("pil_read.py", files);
    // Fatal, since the loop below indexes the results by case number.
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].chunk);
        EXPECT_EQ(read[k].value("parameters_chunk", ""), cases[k].chunk);
        const std::string text = metadata_readback::from_hex(read[k].value("parameters", ""));
        // The rendering starts with the prompt and names the values as sent;
        // the document after it carries them the same way.
        EXPECT_EQ(text.rfind(cases[k].prompt + "\n", 0), 0u) << text;
        // The comma and space after the number are part of the check: a value widened from float,
        // such as 4.30000019, would not match.
        EXPECT_TRUE(metadata_readback::contains(text, "CFG scale: 4.3, ")) << text;
        EXPECT_TRUE(metadata_readback::contains(text, "Denoising strength: 0.9, ")) << text;
        EXPECT_TRUE(metadata_readback::contains(text, "\"strength\":0.9,")) << text;
        EXPECT_TRUE(metadata_readback::contains(text, "\"txt_cfg\":4.3")) << text;
        // 0.9 has no exact binary form; passed through a float it becomes about 0.89999998, which
        // this would catch.
        EXPECT_FALSE(metadata_readback::contains(text, "0.8999")) << text;
    }
}
