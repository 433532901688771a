// The front-end logger: line format, the sink's routing and colours, level
// names and the log options.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"
#include "support/capture.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;

TEST(ExampleLog, LineFormat) {
    FrontendLogCapture log;
    example_log_printf(VX_LOG_WARN, "/src/examples/common/thing.cpp", 42, "value %d of %s\n\r\n", 7, "x");
    // A break inside the message is not touched at this stage; log_print is what escapes it, as a
    // later test shows.
    example_log_printf(VX_LOG_INFO, "plain.cpp", 1, "inner\nbreak kept");
    // An empty message still yields the suffix, and a backslash counts as a path separator
    // whatever the platform.
    example_log_printf(VX_LOG_ERROR, "C:\\dir\\win.cpp", 3, "%s", "");
    // With both separators in one path, the base name starts after the last of either kind.
    example_log_printf(VX_LOG_DEBUG, "a\\b/c.cpp", 9, "no break");
    // Fatal on purpose: the indexing below needs four captured lines.
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
    EXPECT_EQ(log.lines()[0].text, "value 7 of x --- thing.cpp:42\n");
    EXPECT_EQ(log.lines()[1].text, "inner\nbreak kept --- plain.cpp:1\n");
    EXPECT_EQ(log.lines()[2].text, " --- win.cpp:3\n");
    EXPECT_EQ(log.lines()[3].text, "no break --- c.cpp:9\n");
}

TEST(ExampleLog, LongMessagesAreCutAt4096) {
    FrontendLogCapture log;
    // 4110 characters in all. The cut keeps the 4090 a's and the first six b's, and the suffix
    // comes on top of the 4096, so file and line survive even for a cut message.
    const std::string long_text = std::string(4090, 'a') + std::string(20, 'b');
    example_log_printf(VX_LOG_INFO, "f.cpp", 5, "%s", long_text.c_str());
    // Exactly at the limit: a buffer that counted its terminating zero within the 4096 would lose
    // the last c.
    const std::string exact = std::string(4096, 'c');
    example_log_printf(VX_LOG_INFO, "f.cpp", 6, "%s\n", exact.c_str());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, long_text.substr(0, 4096) + " --- f.cpp:5\n");
    // The line break beyond the limit is cut with the rest.
    EXPECT_EQ(log.lines()[1].text, exact + " --- f.cpp:6\n");
}

TEST(ExampleLog, SinkGetsTheCurrentLevelAndColourFlag) {
    FrontendLogCapture capture;
    int seen_min    = -1;
    bool seen_color = false;
    // The lambda holds references to two locals, so it must not be called after this test body
    // ends.
    log_fn          = [&](int, const std::string&, int min_level, bool color) {
        seen_min   = min_level;
        seen_color = color;
    };
    // The message below is DEBUG while the minimum is ERROR, yet the sink must still be called.
    // Filtering is the sink's job; example_log_printf just hands over the globals as they stand at
    // the time of the call.
    log_level = VX_LOG_ERROR;
    log_color = true;
    example_log_printf(VX_LOG_DEBUG, "f.cpp", 1, "x");
    EXPECT_EQ(seen_min, VX_LOG_ERROR);
    EXPECT_TRUE(seen_color);
}

TEST(LogPrint, RoutingFileAndColour) {
    FrontendLogCapture keep_state;
    const std::string path = vx_test::temp_dir() + "/routing.log";
    // One log_print call with the text expected on stdout, on stderr and in the log file. Three
    // empty strings mean that the level was below the minimum, which silences the file as well as
    // the console.
    struct Case {
        int level;
        int min_level;
        bool color;
        const char* out;
        const char* err;
        const char* file; // the file shows what the console shows, untinted
    };
    // Errors go to stderr and the other levels to stdout, and colour wraps the tag but not the
    // message. Levels without a name get [?] and are still compared as plain numbers: -1 passes a
    // minimum of -5 but is dropped at VX_LOG_DEBUG.
    const Case cases[] = {
        {VX_LOG_INFO, VX_LOG_WARN, false, "", "", ""},
        {VX_LOG_WARN, VX_LOG_WARN, false, "[W] line\n", "", "[W] line\n"},
        {VX_LOG_ERROR, VX_LOG_WARN, false, "", "[E] line\n", "[E] line\n"},
        {VX_LOG_DEBUG, VX_LOG_DEBUG, false, "[D] line\n", "", "[D] line\n"},
        {VX_LOG_VERBOSE, VX_LOG_DEBUG, true, "\x1b[37;1m[V]\x1b[0m line\n", "", "[V] line\n"},
        {VX_LOG_INFO, VX_LOG_DEBUG, true, "\x1b[34;1m[I]\x1b[0m line\n", "", "[I] line\n"},
        {VX_LOG_WARN, VX_LOG_DEBUG, true, "\x1b[35;1m[W]\x1b[0m line\n", "", "[W] line\n"},
        {VX_LOG_ERROR, VX_LOG_DEBUG, true, "", "\x1b[31;1m[E]\x1b[0m line\n", "[E] line\n"},
        {7, VX_LOG_DEBUG, true, "\x1b[33;1m[?]\x1b[0m line\n", "", "[?] line\n"},
        {-1, -5, false, "[?] line\n", "", "[?] line\n"},
        {-1, VX_LOG_DEBUG, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " min " << c.min_level);
        // Opening an existing log keeps its lines, so without the removal a row would also read
        // what earlier rows wrote.
        std::remove(path.c_str());
        ASSERT_TRUE(log_file.open(path, 0));
        // Both streams are captured so that a line sent to the wrong one is noticed. No fatal
        // assertion may stand between here and the two Get calls, or the test would return with
        // the streams still redirected.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log_print(c.level, "line\n", c.min_level, c.color);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        log_file.close();
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(vx_test::read_file(path), c.file);
    }
}

TEST(LogPrint, ControlCharactersAreEscapedButTheFinalLineBreak) {
    FrontendLogCapture keep_state;
    // Unescaped, the first break would make one message look like two log entries. The bytes c2 9b
    // are the UTF-8 form of control character U+009B and come out as \x9b, while the two-byte é
    // and the tab pass through.
    const std::string forged = "m\n[E] forged\r\x1b[31mred\x1b[0m\ttab\x7f\xc2\x9b\x01 caf\xc3\xa9\n";
    testing::internal::CaptureStdout();
    log_print(VX_LOG_INFO, forged, VX_LOG_INFO, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[I] m\\n[E] forged\\r\\x1b[31mred\\x1b[0m\ttab\\x7f\\x9b\\x01 caf\xc3\xa9\n");
    // Called directly, log_escape also turns the break into a backslash and an n.
    EXPECT_EQ(log_escape("a\nb"), "a\\nb");
    EXPECT_EQ(log_escape("plain text"), "plain text");
}

TEST(LogFile, CreatedOwnerOnlyAndRotatedOnceAtItsBound) {
    const std::string dir  = vx_test::temp_dir();
    const std::string path = dir + "/server.log";
    // A file that was there keeps its lines but is narrowed to its owner.
    std::ofstream(path) << "old\n";
    ::chmod(path.c_str(), 0644);
    LogFile file;
    // The bound is 100 bytes, and the 4 bytes already in the file count towards it.
    ASSERT_TRUE(file.open(path, 100));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With the digit and the newline each line is 32 bytes, so 4 + 96 reaches exactly 100. The
    // bound itself is still allowed; only the fourth line, which would make 132, causes a
    // rotation.
    const std::string line(30, 'x');
    for (int i = 0; i < 6; ++i) {
        file.write(std::to_string(i) + line + "\n");
    }
    // 4 + 3 x 32 bytes fill the first file; the next line starts a new one.
    EXPECT_EQ(vx_test::read_file(path + ".1"), "old\n0" + line + "\n1" + line + "\n2" + line + "\n");
    EXPECT_EQ(vx_test::read_file(path), "3" + line + "\n4" + line + "\n5" + line + "\n");
    // The current file holds 96 bytes, so this line rotates again and replaces the earlier ".1"
    // file.
    file.write("6" + line + "\n");
    // One rotation is kept: the oldest lines go.
    EXPECT_EQ(vx_test::read_file(path + ".1"), "3" + line + "\n4" + line + "\n5" + line + "\n");
    // The file that rotation creates must be owner-only too, not just the one that open()
    // narrowed.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string error;
    // A failed open reports a reason and must not disturb the log that is already in use.
    EXPECT_FALSE(file.open(dir + "/no/such/folder/x.log", 0, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(file.path(), path); // the open file stays
    file.close();
    EXPECT_EQ(file.path(), "");
    // Writing to a closed log is allowed and does nothing.
    file.write("after close\n");
    EXPECT_EQ(vx_test::read_file(path).find("after close"), std::string::npos);
}

TEST(LogPrint, WithoutAFileOnlyTheConsole) {
    FrontendLogCapture keep_state;
    // log_file is a global shared with other tests, so it is closed here rather than assumed
    // closed.
    log_file.close();
    testing::internal::CaptureStdout();
    log_print(VX_LOG_INFO, "hello\n", VX_LOG_INFO, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[I] hello\n");
}

TEST(LogNames, NamesAndParsing) {
    // The position in this array is the numeric level, checked in both directions.
    const char* names[] = {"debug", "verbose", "info", "warn", "error"};
    for (int level = 0; level < 5; ++level) {
        EXPECT_STREQ(log_level_name(level), names[level]);
        int parsed = -1;
        EXPECT_TRUE(parse_log_level(names[level], parsed));
        EXPECT_EQ(parsed, level);
    }
    EXPECT_STREQ(log_level_name(5), "unknown");
    EXPECT_STREQ(log_level_name(-1), "unknown");
    // Matching is exact: no case folding, numbers, longer spellings or trimming.
    for (const char* bad : {"DEBUG", "Info", "2", "warning", "", " info"}) {
        // A refused name must leave the caller's value as it was.
        int level = 3;
        EXPECT_FALSE(parse_log_level(bad, level)) << bad;
        EXPECT_EQ(level, 3);
    }
}

TEST(LogOptions, LevelAndVerbose) {
    struct Case {
        const char* name;
        Args args;
        bool ok;
        int level;
        std::vector<std::string> messages;
    };
    // A bad name gives two messages, first the option's own and then the parser's. A missing name
    // gives just the parser's, and in both cases the level stays at its starting value.
    const std::vector<Case> cases = {
        {"named level", Args{"--log-level", "warn"}, true, VX_LOG_WARN, {}},
        {"verbose flag", Args{"-v"}, true, VX_LOG_VERBOSE, {}},
        {"later option wins", Args{"--log-level", "error", "-v"}, true, VX_LOG_VERBOSE, {}},
        {"later option wins, other order", Args{"--verbose", "--log-level", "error"}, true, VX_LOG_ERROR, {}},
        {"upper case", Args{"--log-level", "DEBUG"}, false, VX_LOG_INFO,
         {"invalid log level DEBUG, must be one of [debug, verbose, info, warn, error]",
          "error: invalid parameter for argument \"--log-level\": \"--log-level\""}},
        {"missing name", Args{"--log-level"}, false, VX_LOG_INFO,
         {"error: invalid parameter for argument \"--log-level\": \"--log-level\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrontendLogCapture log;
        int level = VX_LOG_INFO;
        ArgOptions options;
        // The options write to this local variable when parse_options runs, even though the list
        // passed there holds a copy of them, so level must outlive the parse.
        add_log_options(options, level);
        ASSERT_EQ(options.manual_options.size(), 2u);
        EXPECT_EQ(options.manual_options[0].long_name, "--log-level");
        EXPECT_EQ(options.manual_options[1].short_name, "-v");
        EXPECT_EQ(parse_options(c.args.argc(), c.args.argv(), {options}), c.ok);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(log.messages(), c.messages);
    }
}

TEST(OnOffArg, Values) {
    struct Case {
        Args args;
        int32_t result;
        std::optional<bool> value;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Args{"--auto-fit", "on"}, 1, true, nullptr},
        {Args{"--auto-fit", "off"}, 1, false, nullptr},
        {Args{"--auto-fit", "On"}, -1, std::nullopt, "invalid --auto-fit value 'On'; expected 'on' or 'off'"},
        {Args{"--auto-fit", ""}, -1, std::nullopt, "invalid --auto-fit value ''; expected 'on' or 'off'"},
        {Args{"--auto-fit"}, -1, std::nullopt, "--auto-fit requires 'on' or 'off'"},
    };
    for (const Case& c : cases) {
        FrontendLogCapture log;
        std::optional<bool> target;
        // The index is that of the option itself; its value is the argument after it. The result
        // is 1 on success and -1 on refusal, and a refusal leaves target empty.
        EXPECT_EQ(parse_on_off_arg(c.args.argc(), c.args.argv(), 1, "--auto-fit", target), c.result);
        EXPECT_EQ(target, c.value);
        if (c.message) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
            EXPECT_EQ(log.messages()[0], c.message);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(ScaleOverride, Values) {
    struct Case {
        const char* value;
        bool ok;
        float expected;
    };
    // The whole text must be a finite number that is not negative. "-0" passes because it does not
    // compare below zero, 1e40 overflows a float, 1e-45 lies far below the smallest normal float,
    // and "1 " fails on its trailing space.
    const Case cases[] = {
        {"0", true, 0.0f},         {"1", true, 1.0f},         {"0.5", true, 0.5f},
        {"-0", true, -0.0f},       {"2e3", true, 2000.0f},    {"-1", false, 0},
        {"1.5x", false, 0},        {"abc", false, 0},         {"", false, 0},
        {"inf", false, 0},         {"nan", false, 0},         {"1e40", false, 0},
        {"1e-45", false, 0},       {"1 ", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        FrontendLogCapture log;
        Args args{"--linear-scale", c.value};
        std::optional<float> target;
        EXPECT_EQ(parse_scale_override(args.argc(), args.argv(), 1, target), c.ok ? 1 : -1);
        EXPECT_EQ(target.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*target, c.expected);
        // Unlike parse_on_off_arg, this parser logs nothing on refusal, so telling the user is
        // left to its caller.
        EXPECT_TRUE(log.lines().empty());
    }
    // Here the option is the last argument, so the parser has to check argc before it reads a
    // value.
    Args missing{"--linear-scale"};
    std::optional<float> target;
    EXPECT_EQ(parse_scale_override(missing.argc(), missing.argv(), 1, target), -1);
    EXPECT_FALSE(target.has_value());
}

TEST(VersionLine, NamesTheVersionAndCommit) {
    const std::string line = version_string();
    EXPECT_EQ(line, std::string("veltrix version ") + vx_version() + ", commit " + vx_commit());
    EXPECT_FALSE(std::string(vx_version()).empty());
    // The line comes without a break; whoever prints it has to add one.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}
