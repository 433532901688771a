/*
 * Checks the text progress bar, the callback that replaces it, the built-in progress record and
 * the preview settings. The reporters turn step, total and time into a rate and an estimate, and
 * print_progress_line lays the result out on one line. They keep state between calls, so a run
 * starts with step 0 before later steps are reported. Callback, record and preview settings are
 * global and are cleared before the locals they point to disappear.
 */
#include <gtest/gtest.h>

#include "core/callbacks.h"
#include "support/capture.h"

using vx_test::StdoutCapture;

namespace {

// Builds the expected 50-column bar: bar(2, '=', '>') is two fills, the head and 47 spaces. A full
// bar has no room for a head, so 50 skips it.
std::string bar(int filled, char fill, char head) {
    std::string b(filled, fill);
    if (filled != 50) {
        b += head;
    }
    b.resize(50, ' ');
    return b;
}

// Runs a whole text-bar run of `steps` steps with a constant step time and
// returns what was printed.
std::string run_bar(int steps, float seconds) {
    StdoutCapture out;
    // Step 0 begins a new run, so an estimate decided in an earlier run does not carry over.
    pretty_progress(0, steps, 0.0f);
    for (int i = 1; i <= steps; ++i) {
        pretty_progress(i, steps, seconds);
    }
    return out.text();
}

} // namespace

TEST(Progress, LineGoldenStrings) {
    struct Case {
        int step, steps;
        std::string rate;
        char fill;
        bool arrow;
        std::string estimate;
        std::string expected;
    };
    // The fill is 50 * step / steps rounded down, so 3 of 7 gives 21, and it is held between 0 and
    // 50 for steps out of range. The line break appears only when step equals steps: 0/0 has one,
    // 15/10 does not. The rate is right-aligned in 10 columns.
    const Case cases[] = {
        {1, 20, "2.00it/s", '=', true, "",
         "\r  |" + bar(2, '=', '>') + "|  1/20 -   2.00it/s\33[K"},
        {20, 20, "1.00s/it", '=', true, "",
         "\r  |" + bar(50, '=', '>') + "| 20/20 -   1.00s/it\33[K\n"},
        {3, 7, "5.00s/it", '=', true, "00:20",
         "\r  |" + bar(21, '=', '>') + "| 3/7 -   5.00s/it - ETA 00:20\33[K"},
        {0, 0, "0.00s/it", '=', true, "",
         "\r  |" + bar(0, '=', '>') + "| 0/0 -   0.00s/it\33[K\n"},
        {5, 10, "1.00GB/s", '#', false, "",
         "\r  |" + bar(25, '#', '#') + "|  5/10 -   1.00GB/s\33[K"},
        {15, 10, "x", '=', true, "", "\r  |" + bar(50, '=', '>') + "| 15/10 -          x\33[K"},
        {-3, 10, "x", '=', true, "", "\r  |" + bar(0, '=', '>') + "| -3/10 -          x\33[K"},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        print_progress_line(c.step, c.steps, c.rate, c.fill, c.arrow, c.estimate);
        EXPECT_EQ(out.text(), c.expected) << c.step << "/" << c.steps;
    }
    // Zero steps: the head character then 49 spaces.
    EXPECT_EQ(bar(0, '=', '>'), ">" + std::string(49, ' '));
}

TEST(Progress, RateTexts) {
    struct Case {
        float seconds;
        // Below one second per step the rate is inverted, so 0.5 becomes 2.00it/s. Exactly 1.0
        // stays in seconds, and 0 is shown as it is instead of being divided by.
        const char* rate;
    } cases[] = {{0.5f, "2.00it/s"}, {1.0f, "1.00s/it"}, {0.0f, "0.00s/it"}, {2.5f, "2.50s/it"}};
    for (const auto& c : cases) {
        StdoutCapture out;
        pretty_progress(0, 4, 0.0f);
        pretty_progress(4, 4, c.seconds);
        EXPECT_NE(out.text().find(c.rate), std::string::npos) << c.seconds << ": " << out.text();
    }
}

TEST(Progress, EstimateDecidedOnFirstStep) {
    // 20 steps of 0.5 s project 10 s: no estimate for the whole run.
    EXPECT_EQ(run_bar(20, 0.5f).find("ETA"), std::string::npos);
    // 20 steps of 1 s project 20 s: estimates on every step but the last.
    const std::string text = run_bar(20, 1.0f);
    // 19 steps of 1 s remain after the first, hence 00:19.
    EXPECT_NE(text.find(" 1/20 -   1.00s/it - ETA 00:19"), std::string::npos) << text;
    EXPECT_NE(text.find("19/20 -   1.00s/it - ETA 00:01"), std::string::npos) << text;
    EXPECT_NE(text.find("20/20 -   1.00s/it\33[K\n"), std::string::npos) << text;
}

TEST(Progress, EstimateHoursFormat) {
    {
        // remaining = 3599
        StdoutCapture out;
        pretty_progress(0, 3600, 0.0f);
        // 3599 seconds remain, the last value without an hours field; one step more leaves 3600
        // and prints 1:00:00.
        pretty_progress(1, 3600, 1.0f);
        EXPECT_NE(out.text().find("ETA 59:59"), std::string::npos) << out.text();
    }
    {
        StdoutCapture out;
        pretty_progress(0, 3601, 0.0f);
        pretty_progress(1, 3601, 1.0f);
        EXPECT_NE(out.text().find("ETA 1:00:00"), std::string::npos) << out.text();
    }
}

TEST(Progress, BytesRate) {
    StdoutCapture out;
    // Step 0 prints nothing for the byte reporter, which the last check confirms.
    pretty_bytes_progress(0, 4, 0, 0.0f);
    // 1024 MiB in one second reaches the GB unit; 1 MiB in two seconds below stays at 0.50MB/s.
    pretty_bytes_progress(2, 4, 1024ull * 1048576ull, 1.0f);
    pretty_bytes_progress(3, 4, 1048576ull, 2.0f);
    // A time of zero must give a rate of 0.00 and not a division by zero.
    pretty_bytes_progress(4, 4, 1048576ull, 0.0f);
    const std::string text = out.text();
    EXPECT_NE(text.find("|" + bar(25, '#', '#') + "| 2/4 -   1.00GB/s"), std::string::npos) << text;
    EXPECT_NE(text.find("| 3/4 -   0.50MB/s"), std::string::npos) << text;
    EXPECT_NE(text.find("| 4/4 -   0.00MB/s\33[K\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0/4"), std::string::npos);
}

TEST(Progress, CallbackForwardsEveryStepAndBuiltinRecordUpdates) {
    struct Seen {
        std::vector<std::tuple<int, int, float>> calls;
    } seen;
    vx_progress_t record;
    // The record receives step and total from both reporters, alongside the callback.
    vx_set_builtin_progress(&record);
    vx_set_progress_callback(
        [](int step, int steps, float time, void* data) {
            static_cast<Seen*>(data)->calls.emplace_back(step, steps, time);
        },
        &seen);
    StdoutCapture out;
    pretty_progress(0, 3, 0.0f);
    pretty_progress(1, 3, 0.25f);
    EXPECT_EQ(record.step, 1);
    EXPECT_EQ(record.steps, 3);
    pretty_bytes_progress(2, 8, 100, 1.0f);
    EXPECT_EQ(record.step, 2);
    EXPECT_EQ(record.steps, 8);
    // Both registrations point at locals. They are cleared before the ASSERT below, which could
    // leave the test early.
    vx_set_progress_callback(nullptr, nullptr);
    vx_set_builtin_progress(nullptr);
    // With a callback installed the bar is not printed at all.
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(seen.calls.size(), 3u);
    EXPECT_EQ(seen.calls[0], std::make_tuple(0, 3, 0.0f));
    EXPECT_EQ(seen.calls[1], std::make_tuple(1, 3, 0.25f));
    // The byte reporter hands the time per step to the callback.
    EXPECT_FLOAT_EQ(std::get<2>(seen.calls[2]), 1.0f / (2.0f + 0.000001f));
}

TEST(Progress, PreviewPasses) {
    vx_set_preview_callback_impl(nullptr, VX_PREVIEW_NONE, 1, true, false, nullptr);
    // Without a callback a pass is not recorded, so both count and id stay 0.
    vx_begin_preview_pass(7);
    EXPECT_EQ(vx_get_preview_info().count, 0);
    EXPECT_EQ(vx_get_preview_info().id, 0);

    int tag = 0;
    auto cb = [](int, int, const vx_tensor_t* const*, bool, void*) {};
    // The arguments after the interval are the denoised flag, the noisy flag and the user data, as
    // the getters below show.
    vx_set_preview_callback_impl(cb, VX_PREVIEW_TAE, 3, false, true, &tag);
    EXPECT_EQ(vx_get_preview_mode(), VX_PREVIEW_TAE);
    EXPECT_EQ(vx_get_preview_interval(), 3);
    EXPECT_FALSE(vx_should_preview_denoised());
    EXPECT_TRUE(vx_should_preview_noisy());
    EXPECT_EQ(vx_get_preview_callback_data(), &tag);
    vx_begin_preview_pass(4);
    vx_begin_preview_pass(9);
    // Two passes were begun, and the id is that of the latest one, not a sum or the first.
    EXPECT_EQ(vx_get_preview_info().count, 2);
    EXPECT_EQ(vx_get_preview_info().id, 9);
    // Installing again starts a new count.
    vx_set_preview_callback_impl(cb, VX_PREVIEW_PROJ, 1, true, false, nullptr);
    EXPECT_EQ(vx_get_preview_info().count, 0);
    // Removes the callback so that later tests start without previews.
    vx_set_preview_callback_impl(nullptr, VX_PREVIEW_NONE, 1, true, false, nullptr);
}
