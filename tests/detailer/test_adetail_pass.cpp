// The detailing pass with its generation call replaced by one that paints the
// canvas a solid colour: which masks are redrawn with which seeds and
// prompts, where the paint lands, what stays untouched, and how failures of
// the generation come back.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/result.h"
#include "core/api_error.h"
#include "detailer/adetail_pass.h"
#include "detailer/adetailer_handle.h"
#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_models.h"

namespace {

using vx::detailer::resolve_prompt;

// What the pass asked of one generation.
struct Call {
    // The seed this mask was given: the pass's base seed plus the mask's index.
    int64_t     seed = 0;
    std::string prompt, negative_prompt;
    int32_t     width = 0, height = 0, steps = 0;
    float       strength = 0.0f;
    // Channel counts are recorded without the pixels: three for the picture and one for the mask
    // are what the pass should send.
    uint32_t    init_channels = 0, mask_channels = 0;
};

struct Painter {
    std::vector<Call> calls;
    uint8_t           colour[3] = {10, 200, 30};
    vx_status_t       status    = VX_STATUS_OK;
    bool              no_image  = false;
    VeltrixGGML*      cancel    = nullptr; // cancelled while each generation runs
};
// The signature of paint has no room for a Painter, so it finds the current test's one here. SetUp
// sets the pointer and TearDown clears it.
Painter* painter = nullptr;

// Records the call first, so refused generations are counted too, then raises the cancel flag if
// asked, then fails or paints according to the Painter.
vx_status_t paint(vx_ctx_t*, const vx::ImageConfig& config, vx::ImageGenerationResult** out, const vx_opt*) {
    Call call;
    call.seed            = config.seed;
    // The prompts are copied into strings, with null read as empty, so the record does not depend
    // on how long the pass keeps its buffers.
    call.prompt          = config.prompt != nullptr ? config.prompt : "";
    call.negative_prompt = config.negative_prompt != nullptr ? config.negative_prompt : "";
    call.width = config.width, call.height = config.height, call.steps = config.sample.steps;
    call.strength      = config.strength;
    call.init_channels = config.init_image.channels;
    call.mask_channels = config.mask_image.channels;
    painter->calls.push_back(call);
    // The flag goes up while the generation is running, yet the image is still delivered. The pass
    // therefore meets the cancellation after this call has succeeded.
    if (painter->cancel != nullptr) {
        painter->cancel->set_cancel_flag(VX_CANCEL_ALL);
    }
    if (painter->status != VX_STATUS_OK) {
        // Besides returning the status this leaves the text that vx_get_last_error gives later,
        // which lets the tests see that the pass keeps it.
        return vx::api::error(painter->status, nullptr, "painter refused");
    }
    auto* images = static_cast<vx::Image*>(std::calloc(1, sizeof(vx::Image)));
    const size_t n = static_cast<size_t>(config.width) * config.height;
    images[0]      = {static_cast<uint32_t>(config.width), static_cast<uint32_t>(config.height), 3,
                      static_cast<uint8_t*>(std::malloc(n * 3))};
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(images[0].data + i * 3, painter->colour, 3);
    }
    // Reports success with a zeroed result. The pass has to notice the missing image itself, as
    // the status will not tell it. The buffers made above are not handed on in this branch, so
    // they are freed here.
    if (painter->no_image) {
        std::free(images[0].data);
        images[0].data = nullptr;
        std::free(images);
        *out = static_cast<vx::ImageGenerationResult*>(std::calloc(1, sizeof(vx::ImageGenerationResult)));
        return VX_STATUS_OK;
    }
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a status.
    EXPECT_TRUE(vx::make_image_generation_result(images, 1, {nlohmann::json::object()}, out));
    return VX_STATUS_OK;
}

// Installs the painter for one test.
class PaintedPass : public ::testing::Test {
protected:
    void SetUp() override {
        painter = &paint_;
        // The original call is saved before the first ASSERT. GoogleTest runs TearDown even when
        // SetUp fails fatally, so saved_ must already hold the right value by then.
        saved_  = vx::detailer::detail::inpaint_call;
        vx::detailer::detail::inpaint_call = paint;
        dir_ = vx_test::temp_dir();
        ASSERT_TRUE(vx_test::write_tiny_models(dir_, "yolov8-square"));
        handle_.detector = std::make_unique<vx::detailer::ADetailerGGML>(vx_test::kComputeThreads, "", "");
        ASSERT_TRUE(handle_.detector->load_from_file(dir_ + "/tiny-yolov8-square.safetensors"));
        // The canvas size of the configuration; with no inpaint_width or inpaint_height argument
        // each generation is asked for 64 x 64.
        config_.width = config_.height = 64;
        config_.prompt          = "image prompt";
        config_.negative_prompt = "blurry";
        config_.seed            = 41;
    }
    void TearDown() override {
        // The hook is global, so without this later tests in the same process would call paint
        // with a null painter.
        vx::detailer::detail::inpaint_call = saved_;
        painter                            = nullptr;
    }

    // A 128 x 128 black image of `channels` channels with white squares on
    // the blocks at (64, 32) and (0, 96); the fourth channel holds 77.
    std::vector<uint8_t> squares(uint32_t channels, bool draw = true) const {
        // With draw false the squares are left out, while a fourth channel is still filled with
        // 77.
        std::vector<uint8_t> px(128 * 128 * channels, 0);
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                // Both squares are 32 pixels wide with exclusive upper bounds: x 64 to 95 with y
                // 32 to 63, and x 0 to 31 with y 96 to 127. They do not overlap, so left-to-right
                // order is unambiguous.
                const bool in = draw && ((x >= 64 && x < 96 && y >= 32 && y < 64) || (x < 32 && y >= 96));
                for (uint32_t c = 0; c < channels; ++c) {
                    px[(y * 128 + x) * channels + c] = c == 3 ? 77 : (in ? 255 : 0);
                }
            }
        }
        return px;
    }

    struct Run {
        bool                 ok = false;
        // Preset to a failure, so a test can tell a status the pass wrote from one it left alone.
        vx_status_t          status = VX_STATUS_FAILED;
        std::vector<uint8_t> pixels;
        int64_t              width = 0, height = 0, channels = 0;
        nlohmann::json       info;
        std::string          log;
    };

    // Runs one pass over a 128 x 128 image and copies out all it returned. The pixels are taken by
    // value: the image views this buffer during the pass, and the caller's own copy stays
    // available for comparison.
    Run run(std::vector<uint8_t> pixels, uint32_t channels, const char* args = "input_size=128,sort_by=left_to_right",
            const char* prompt = nullptr) {
        vx::ADetailConfig detail;
        detail.prompt     = prompt;
        detail.extra_args = args;
        vx::Image image{128, 128, channels, pixels.data()};
        vx_result* result = nullptr;
        Run        r;
        vx_test::LogCapture log;
        r.ok = vx::detailer::run_adetail(&handle_, &ctx_, image, detail, config_, &result, r.status);
        for (const vx_test::LogLine& line : log.lines()) {
            // Drops the part of a log line from " --- " on. Without that mark find returns npos
            // and substr keeps the whole line.
            r.log += line.text.substr(0, line.text.find(" --- ")) + "\n";
        }
        // When no result comes back, pixels stays empty and channels 0, so tests check ok before
        // looking at pixels.
        if (result != nullptr) {
            EXPECT_EQ(vx_result_get_image_count(result), 1u);
            vx_tensor_t* t = vx_result_get_image(result, 0);
            // Dimension 0 is the channels, then width, then height, which matches interleaved
            // pixels stored row by row.
            r.channels = vx_tensor_dim(t, 0), r.width = vx_tensor_dim(t, 1), r.height = vx_tensor_dim(t, 2);
            const auto* data = static_cast<const uint8_t*>(vx_tensor_data(t));
            // Pixels and info are copied here because the tensor and the text belong to the
            // result, which is freed just below.
            r.pixels.assign(data, data + r.width * r.height * r.channels);
            r.info = nlohmann::json::parse(vx_result_get_generation_info(result, 0));
            vx_result_free(result);
        }
        return r;
    }

    std::vector<uint8_t> pixel(const Run& r, int x, int y) const {
        // The row length is fixed at 128, but the pixel size comes from the result, since a grey
        // input comes back with three channels.
        const auto* p = r.pixels.data() + (y * 128 + x) * r.channels;
        return std::vector<uint8_t>(p, p + r.channels);
    }

    Painter         paint_;
    vx_adetailer    handle_;
    vx_ctx_t        ctx_; // never used: the painter stands in for the generation
    vx::ImageConfig config_;
    std::string     dir_;
    vx::detailer::InpaintCall saved_ = nullptr;
};

TEST_F(PaintedPass, RedrawsEachSquareWithItsSeedAndPrompt) {
    const std::vector<uint8_t> input = squares(3);
    // Sorted left to right, the square at x = 0 is mask 0 and gets "left" with seed 41. The one at
    // x = 64 is mask 1 and gets the second segment with seed 42.
    const Run r = run(input, 3, "input_size=128, sort_by=left_to_right, steps=7", "left [SEP] [PROMPT], right");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, VX_STATUS_OK);
    ASSERT_EQ(paint_.calls.size(), 2u);
    EXPECT_EQ(paint_.calls[0].seed, 41);
    EXPECT_EQ(paint_.calls[1].seed, 42);
    EXPECT_EQ(paint_.calls[0].prompt, "left");
    EXPECT_EQ(paint_.calls[1].prompt, "image prompt, right");
    for (const Call& c : paint_.calls) {
        EXPECT_EQ(c.negative_prompt, "blurry");
        EXPECT_EQ(c.width, 64);
        EXPECT_EQ(c.height, 64);
        EXPECT_EQ(c.steps, 7);
        EXPECT_FLOAT_EQ(c.strength, 0.75f); // the configuration's
        EXPECT_EQ(c.init_channels, 3u);
        EXPECT_EQ(c.mask_channels, 1u);
    }
    EXPECT_NE(r.log.find("ADetailer applied 2 mask(s)"), std::string::npos);
    ASSERT_EQ(r.channels, 3);
    // Inside each square the paint replaces the pixels; far from both nothing changes.
    EXPECT_EQ(pixel(r, 80, 48), (std::vector<uint8_t>{10, 200, 30}));
    EXPECT_EQ(pixel(r, 16, 112), (std::vector<uint8_t>{10, 200, 30}));
    EXPECT_EQ(pixel(r, 120, 120), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(pixel(r, 5, 5), (std::vector<uint8_t>{0, 0, 0}));
    // Every changed pixel lies within the blurred masks' reach (box grown by
    // 1 / 2 for dilation, then 10 pixels of blur).
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // For the square at (64, 32): 64 - 1 - 10 = 53 on the left and 96 + 2 + 10 = 108,
            // exclusive, on the right; 21 and 76 follow the same way for y. The other square
            // touches the left and bottom borders, so it needs just 32 + 12 = 44 and 96 - 11 = 85.
            const bool near = (x >= 53 && x < 108 && y >= 21 && y < 76) || (x < 44 && y >= 85);
            if (!near) {
                ASSERT_EQ(pixel(r, x, y)[0], input[(y * 128 + x) * 3]) << x << "," << y;
            }
        }
    }
    // The info holds the base seed as a string, and the detail prompt as it was given, before
    // splitting and substitution.
    EXPECT_EQ(r.info.at("inpaint_params").at("seed"), "41");
    EXPECT_EQ(r.info.at("adetailer").at("prompt"), "left [SEP] [PROMPT], right");
}

TEST_F(PaintedPass, LargestSeedWrapsAndNegativeSeedsAreDrawn) {
    // Adding the index 1 to this seed would overflow a signed 64-bit integer, which is undefined
    // in C++. The second mask is expected to get 0 instead.
    config_.seed = INT64_MAX;
    ASSERT_TRUE(run(squares(3), 3).ok);
    ASSERT_EQ(paint_.calls.size(), 2u);
    EXPECT_EQ(paint_.calls[0].seed, INT64_MAX);
    EXPECT_EQ(paint_.calls[1].seed, 0);

    // Two passes within the same second draw different base seeds.
    config_.seed = -1;
    // Cleared so that indices 0 and 1 belong to the first of the two runs below and 2 and 3 to the
    // second.
    paint_.calls.clear();
    const Run first  = run(squares(3), 3);
    const Run second = run(squares(3), 3);
    ASSERT_EQ(paint_.calls.size(), 4u);
    EXPECT_GE(paint_.calls[0].seed, 0);
    EXPECT_EQ(paint_.calls[1].seed, paint_.calls[0].seed + 1);
    EXPECT_NE(paint_.calls[0].seed, paint_.calls[2].seed);
    // The seed that was drawn is reported, not the -1 of the configuration, so the result can be
    // repeated.
    EXPECT_EQ(first.info.at("inpaint_params").at("seed"), std::to_string(paint_.calls[0].seed));
    EXPECT_EQ(second.info.at("inpaint_params").at("seed"), std::to_string(paint_.calls[2].seed));
}

TEST_F(PaintedPass, SkippedMaskIsLeftAndNotCounted) {
    // The blanks around [SKIP] are ignored. The first segment belongs to the leftmost square,
    // which must come back white.
    const Run r = run(squares(3), 3, "input_size=128,sort_by=left_to_right", " [SKIP] [SEP] [PROMPT]");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(paint_.calls.size(), 1u);
    EXPECT_EQ(paint_.calls[0].prompt, "image prompt");
    EXPECT_EQ(paint_.calls[0].seed, 42); // the mask's own index
    EXPECT_NE(r.log.find("ADetailer applied 1 mask(s)"), std::string::npos);
    EXPECT_EQ(pixel(r, 16, 112), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(pixel(r, 80, 48), (std::vector<uint8_t>{10, 200, 30}));
}

TEST_F(PaintedPass, AlphaKeptGreyBecomesRgb) {
    const Run rgba = run(squares(4), 4);
    ASSERT_TRUE(rgba.ok);
    ASSERT_EQ(rgba.channels, 4);
    // The paint has three channels, so the fourth must be carried over from the input.
    EXPECT_EQ(pixel(rgba, 80, 48), (std::vector<uint8_t>{10, 200, 30, 77}));
    // Starts at the first alpha byte and steps by pixel, so it covers the alpha inside, outside
    // and along the blurred edges of the squares.
    for (size_t i = 3; i < rgba.pixels.size(); i += 4) {
        ASSERT_EQ(rgba.pixels[i], 77) << i;
    }
    const Run grey = run(squares(1), 1);
    ASSERT_TRUE(grey.ok);
    EXPECT_EQ(grey.channels, 3);
    EXPECT_EQ(pixel(grey, 5, 5), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(pixel(grey, 80, 48), (std::vector<uint8_t>{10, 200, 30}));
}

TEST_F(PaintedPass, NothingFoundLeavesTheImage) {
    std::vector<uint8_t> input = squares(3, false);
    for (size_t i = 0; i < input.size(); ++i) {
        // Values stay at or below 96, and the result must match them byte for byte.
        input[i] = static_cast<uint8_t>(i % 97); // dim texture, no bright block
    }
    const Run r = run(input, 3);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, VX_STATUS_FAILED); // as preset: no generation ran
    EXPECT_TRUE(paint_.calls.empty());
    EXPECT_EQ(r.pixels, input);
    EXPECT_NE(r.log.find("ADetailer applied 0 mask(s)"), std::string::npos);
}

TEST_F(PaintedPass, FailuresAndEntryChecks) {
    paint_.status = VX_STATUS_BUSY;
    Run busy = run(squares(3), 3);
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.status, VX_STATUS_BUSY);
    EXPECT_EQ(paint_.calls.size(), 1u); // the first failure ends the pass
    EXPECT_STREQ(vx_get_last_error(), "painter refused");

    // paint looks at status before no_image, so it has to be OK again for the second case to be
    // reached.
    paint_.status   = VX_STATUS_OK;
    paint_.no_image = true;
    Run empty = run(squares(3), 3);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.status, VX_STATUS_FAILED);
    EXPECT_STREQ(vx_get_last_error(), "inpainting returned no image");

    // 100 lies between 96 and 128, the nearest multiples of 32. The settings are refused with
    // their own message although no_image is still set.
    Run bad = run(squares(3), 3, "input_size=100");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.status, VX_STATUS_INVALID_ARGUMENT);
    EXPECT_NE(bad.log.find("invalid --extra-ad-args parameter range: input_size must be a multiple of 32"),
              std::string::npos);
    EXPECT_STREQ(vx_get_last_error(), "ADetailer failed: input_size must be a multiple of 32");

    // Entry checks: false, status untouched, output slot null.
    std::vector<uint8_t> px = squares(3);
    vx::Image            image{128, 128, 3, px.data()};
    vx::ADetailConfig    detail;
    // A non-null start value that is not dereferenced here; it makes the null check after the
    // first call meaningful.
    vx_result*           out    = reinterpret_cast<vx_result*>(&px);
    vx_status_t          status = VX_STATUS_FAILED;
    // A handle without a detector, which must be refused like a null handle.
    vx_adetailer         empty_handle;
    EXPECT_FALSE(vx::detailer::run_adetail(nullptr, &ctx_, image, detail, config_, &out, status));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(vx::detailer::run_adetail(&handle_, nullptr, image, detail, config_, &out, status));
    EXPECT_FALSE(vx::detailer::run_adetail(&empty_handle, &ctx_, image, detail, config_, &out, status));
    EXPECT_FALSE(vx::detailer::run_adetail(&handle_, &ctx_, vx::Image{128, 128, 3, nullptr}, detail, config_, &out,
                                           status));
    EXPECT_FALSE(vx::detailer::run_adetail(&handle_, &ctx_, image, detail, config_, nullptr, status));
    EXPECT_EQ(status, VX_STATUS_FAILED);
}

// The context's cancellation (which the server sets on a job's cancel and
// on shutdown) ends the pass before the next mask; one left over from an
// earlier generation does not stop it from starting.
TEST_F(PaintedPass, ACancellationEndsThePassBeforeTheNextMask) {
    VeltrixGGML engine;
    // Stands for the leftover flag: the pass still reaches its first generation.
    engine.set_cancel_flag(VX_CANCEL_ALL);
    ctx_.engine   = &engine;
    paint_.cancel = &engine;
    const Run r   = run(squares(3), 3);
    // The engine is a local while ctx_ belongs to the fixture and outlives it, so the pointer is
    // taken back before the engine goes away.
    ctx_.engine   = nullptr;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, VX_STATUS_CANCELLED);
    EXPECT_EQ(paint_.calls.size(), 1u);
    EXPECT_STREQ(vx_get_last_error(), "generation cancelled");
}

TEST(ResolvePrompt, SegmentsAndMarkers) {
    const char* d = "a face [SEP]  [SEP] a hand, [PROMPT]";
    EXPECT_EQ(resolve_prompt(d, "cat", 0), "a face");
    // A blank segment falls back to the image prompt.
    EXPECT_EQ(resolve_prompt(d, "cat", 1), "cat");
    EXPECT_EQ(resolve_prompt(d, "cat", 2), "a hand, cat");
    // Masks beyond the last segment reuse it: there are three segments, so index 5 acts like index
    // 2.
    EXPECT_EQ(resolve_prompt(d, "cat", 5), "a hand, cat");
    EXPECT_EQ(resolve_prompt(nullptr, "cat", 0), "cat");
    // A null image prompt counts as empty, and each marker is replaced, not just the first.
    EXPECT_EQ(resolve_prompt("[PROMPT][PROMPT]", nullptr, 0), "");
    // The inserted prompt is not searched again.
    EXPECT_EQ(resolve_prompt("x [PROMPT] y", "[PROMPT]!", 0), "x [PROMPT]! y");
    // Markers are case-sensitive: "[sep]" is ordinary text, so there is one segment and index 1
    // reuses it.
    EXPECT_EQ(resolve_prompt("lower [sep] case", "p", 1), "lower [sep] case");
}

} // namespace
