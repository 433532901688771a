/*
 * Checks the last error text that vx::api::error stores per thread, and how an ErrorCapture on the
 * stack adds the logged cause to it. An operation opens a capture, logs while it lives, then
 * passes it to error, which appends the first error line. The weight type tests at the end cover
 * names, mapping to ggml types and validation with its log output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/api_error.h"
#include "core/log.h"
#include "support/capture.h"

TEST(LastError, KeyAndMessage) {
    // The status passed in comes back unchanged, so a caller can record the text and return in one
    // statement.
    EXPECT_EQ(vx::api::error(VX_STATUS_INVALID_ARGUMENT, nullptr, "mode is required"), VX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vx_get_last_error(), "mode is required");
    EXPECT_EQ(vx::api::error(VX_STATUS_INVALID_ARGUMENT, "preview.mode", "unknown preview mode"),
              VX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(vx_get_last_error(), "preview.mode: unknown preview mode");
    vx::api::clear_error();
    EXPECT_STREQ(vx_get_last_error(), "");
}

TEST(LastError, LongMessageIsCut) {
    const std::string message(600, 'm');
    vx::api::error(VX_STATUS_FAILED, nullptr, message.c_str());
    EXPECT_EQ(std::string(vx_get_last_error()), message.substr(0, 511));
    vx::api::error(VX_STATUS_FAILED, "key", message.c_str());
    // The cut applies to the finished text: "key: " takes 5 of the 511 characters, leaving 506 of
    // the message.
    EXPECT_EQ(std::string(vx_get_last_error()), ("key: " + message).substr(0, 511));
}

TEST(LastError, EachThreadHasItsOwn) {
    std::string seen[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([t, &seen] {
            for (int i = 0; i < 2000; ++i) {
                const std::string mine = "thread " + std::to_string(t) + " failure " + std::to_string(i);
                vx::api::error(VX_STATUS_FAILED, nullptr, mine.c_str());
                // A store shared between threads would sooner or later return the other thread's
                // text here.
                if (mine != vx_get_last_error()) {
                    seen[t] = "clobbered";
                    return;
                }
            }
            seen[t] = vx_get_last_error();
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // The slots are read after the joins, so no lock is needed; 1999 is the last index of the
    // loop.
    EXPECT_EQ(seen[0], "thread 0 failure 1999");
    EXPECT_EQ(seen[1], "thread 1 failure 1999");
}

// The reason an operation gives after its own failure text: the first error
// line logged while its capture lived, whether or not a log callback is set.
TEST(LastError, AFailureCarriesTheFirstErrorLoggedDuringIt) {
    vx_set_log_callback(nullptr, nullptr);
    {
        vx::log::ErrorCapture capture;
        LOG_WARN("a warning is no cause");
        // The first error wins over the later consequence, and its line break is dropped before it
        // is appended after a colon.
        LOG_ERROR("weights of %s do not fit\n", "unet");
        LOG_ERROR("a consequence");
        vx::api::error(VX_STATUS_FAILED, nullptr, "generation failed; see log for details", capture);
        EXPECT_STREQ(vx_get_last_error(), "generation failed; see log for details: weights of unet do not fit");
        EXPECT_FALSE(capture.refused());
    }
    {
        // Nothing logged: the text alone; a refusal is told from a failure.
        vx::log::ErrorCapture capture;
        vx::api::error(VX_STATUS_INIT_FAILED, "model_path", "could not load upscaler", capture);
        EXPECT_STREQ(vx_get_last_error(), "model_path: could not load upscaler");
        // Only LOG_REFUSAL sets the refused flag; the LOG_ERROR lines in the block above left it
        // false.
        LOG_REFUSAL("PiD requires a reference image");
        EXPECT_TRUE(capture.refused());
    }
    {
        // An inner operation keeps its own cause and hands it on to an outer
        // one that has none; another thread's lines are not this call's.
        vx::log::ErrorCapture outer;
        // Joined at once, so the line is certainly logged while outer is alive and its absence
        // from the cause means something.
        std::thread([] { LOG_ERROR("another thread"); }).join();
        {
            vx::log::ErrorCapture inner;
            LOG_REFUSAL("inner cause");
            EXPECT_EQ(inner.cause(), "inner cause");
        }
        // The inner capture has ended and passed its cause on, so outer already has one and this
        // line does not replace it.
        LOG_ERROR("later");
        EXPECT_EQ(outer.cause(), "inner cause");
        EXPECT_TRUE(outer.refused());
    }
    LOG_ERROR("outside any capture");
}

TEST(WeightTypes, Names) {
    struct Case {
        int value;
        const char* name;
    } cases[] = {{0, "f32"}, {1, "f16"}, {8, "q8_0"}, {30, "bf16"}, {43, "f8_e4m3"},
                 {44, "f8_e5m2"}, {45, "NONE"}, {46, "NONE"}, {-1, "NONE"}, {1000, "NONE"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(vx_type_name((vx_type_t)c.value), c.name) << c.value;
    }
}

TEST(WeightTypes, MappingAndValidation) {
    EXPECT_EQ(vx_type_to_ggml_type(VX_TYPE_Q4_K), GGML_TYPE_Q4_K);
    EXPECT_EQ(vx_type_to_ggml_type(VX_TYPE_F8_E4M3), GGML_TYPE_F8_E4M3);
    // Values outside the range on either side collapse to 45 instead of being passed through to
    // ggml.
    EXPECT_EQ((int)vx_type_to_ggml_type((vx_type_t)-1), 45);
    EXPECT_EQ((int)vx_type_to_ggml_type((vx_type_t)46), 45);

    vx_test::LogCapture capture;
    EXPECT_TRUE(validate_tensor_types(VX_TYPE_F32, nullptr));
    EXPECT_TRUE(validate_tensor_types(VX_TYPE_COUNT, "ignored"));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(validate_tensor_types((vx_type_t)46, nullptr));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, VX_LOG_ERROR);
    // rfind with position 0 is a prefix test. What follows the separator is left out of the
    // comparison, so moving the log statement does not break it.
    EXPECT_EQ(lines[0].text.rfind("weight type NONE is not supported by this ggml build --- ", 0), 0u) << lines[0].text;
}
