/*
 * Checks how log lines are formatted and delivered to the installed callback. Messages enter
 * through log_printf, vx_log_dispatch or the ggml callback, get a tag and exactly one closing line
 * break, and arrive with their level. The callback is global state, so a test that installs its
 * own by hand removes it again. vx_format is tested apart, for output of varying length.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/capture.h"

using vx_test::LogCapture;

// Without a callback lines go nowhere: not to the standard streams, and not
// to a callback installed later.
TEST(Log, NothingHappensWithoutCallback) {
    vx_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    std::string out;
    {
        vx_test::StdoutCapture stdout_capture;
        log_printf(VX_LOG_ERROR, "/a/b.cpp", 1, "x %d", 3);
        vx_ggml_log_callback(GGML_LOG_LEVEL_WARN, "y\n", nullptr);
        // Read inside the scope, while stdout is still captured; the checks run after the stream
        // has been restored.
        out = stdout_capture.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, "");

    LogCapture later;
    log_printf(VX_LOG_INFO, "/a/c.cpp", 2, "z");
    const auto lines = later.lines();
    // One line and not three: the two earlier messages were dropped, not queued for a later
    // callback.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "z --- c.cpp:2\n");
}

TEST(Log, LineFormatTable) {
    struct Case {
        const char* file;
        int line;
        std::string message;
        std::string expected;
    };
    const std::string long_message(500, 'x');
    // Trailing \r and \n are stripped, inner breaks stay, and the file is cut after its last slash
    // of either kind: "mixed\\dir/unix.cpp" gives unix.cpp. A path ending in a slash leaves an
    // empty name but keeps the line number.
    const Case cases[] = {
        {"/src/dir/B.cpp", 12, "hello\r\n\n", "hello --- B.cpp:12\n"},
        {"C:\\work\\src\\win.cpp", 7, "msg", "msg --- win.cpp:7\n"},
        {"mixed\\dir/unix.cpp", 7, "msg", "msg --- unix.cpp:7\n"},
        {"plain.cpp", 3, "msg\n", "msg --- plain.cpp:3\n"},
        {"dir/", 5, "empty base", "empty base --- :5\n"},
        {"x.cpp", 9, "\n\r\n", " --- x.cpp:9\n"},
        {"x.cpp", 9, "", " --- x.cpp:9\n"},
        {"x.cpp", 10, "inner\nline\n", "inner\nline --- x.cpp:10\n"},
        {"x.cpp", 11, long_message, long_message + " --- x.cpp:11\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture per row, so the count of 1 refers to this row alone.
        LogCapture capture;
        log_printf(VX_LOG_INFO, c.file, c.line, "%s", c.message.c_str());
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << c.file;
        EXPECT_EQ(lines[0].level, VX_LOG_INFO);
        EXPECT_EQ(lines[0].text, c.expected) << c.file;
    }
}

TEST(Log, LevelsPassUnchangedAndUserDataReachesCallback) {
    struct Seen {
        vx_log_level_t level = VX_LOG_DEBUG;
        int calls            = 0;
    } seen;
    vx_set_log_callback(
        [](vx_log_level_t level, const char*, void* data) {
            // A lambda without captures converts to a plain function pointer, so its state has to
            // arrive through the data argument.
            auto* s  = static_cast<Seen*>(data);
            s->level = level;
            s->calls++;
        },
        &seen);
    for (int level = VX_LOG_DEBUG; level <= VX_LOG_ERROR; ++level) {
        log_printf((vx_log_level_t)level, "f.cpp", 1, "m");
        EXPECT_EQ(seen.level, level);
    }
    // The count matters because seen.level starts at VX_LOG_DEBUG, so the first comparison alone
    // would pass without a call.
    EXPECT_EQ(seen.calls, 5);
    // The callback holds a pointer to the local seen, so it must be removed before the test
    // returns.
    vx_set_log_callback(nullptr, nullptr);
}

TEST(Log, GgmlMessagesAndLevelMap) {
    struct Case {
        ggml_log_level in;
        vx_log_level_t out;
    };
    const Case cases[] = {
        {GGML_LOG_LEVEL_NONE, VX_LOG_VERBOSE}, {GGML_LOG_LEVEL_DEBUG, VX_LOG_VERBOSE},
        {GGML_LOG_LEVEL_INFO, VX_LOG_INFO},    {GGML_LOG_LEVEL_WARN, VX_LOG_WARN},
        {GGML_LOG_LEVEL_ERROR, VX_LOG_ERROR},  {GGML_LOG_LEVEL_CONT, VX_LOG_VERBOSE},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // Library messages get a "ggml: " prefix in place of the file and line suffix.
        vx_ggml_log_callback(c.in, "buffer too small\n", nullptr);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.out) << (int)c.in;
        EXPECT_EQ(lines[0].text, "ggml: buffer too small\n");
    }
}

TEST(Log, OnlyTheExactGgmlTagIsSpecial) {
    LogCapture capture;
    // The tag must match as a whole: "ggmlx" goes into the suffix like a file name, while "ggml"
    // becomes the prefix, even for an empty message.
    vx_log_dispatch(VX_LOG_INFO, "ggmlx", "m\n");
    vx_log_dispatch(VX_LOG_INFO, "ggml", "");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "m --- ggmlx\n");
    EXPECT_EQ(lines[1].text, "ggml: \n");
}

TEST(Log, FormatHasNoLengthLimit) {
    EXPECT_EQ(vx_format("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(vx_format("%s", ""), "");
    // 127 characters fill 128 bytes with the terminator, and the next case needs 129, so the pair
    // straddles a likely buffer size.
    const std::string exact(127, 'a');
    EXPECT_EQ(vx_format("%s", exact.c_str()), exact);
    const std::string longer(128, 'b');
    EXPECT_EQ(vx_format("%s", longer.c_str()), longer);
    const std::string big(100000, 'c');
    EXPECT_EQ(vx_format("%s|%d", big.c_str(), 7), big + "|7");
}
