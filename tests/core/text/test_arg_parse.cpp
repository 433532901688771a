/*
 * Runs tables of texts through the key=value parser and the strict number and boolean parsers. The
 * first reports bad items as log warnings and carries on, so its cases capture the log; the strict
 * ones return false, and their cases also check that the output variable is left alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/text/arg_parse.h"
#include "core/util.h"
#include "support/capture.h"

using Pairs = KeyValueArgs;

TEST(KeyValueArgs, Table) {
    struct Case {
        const char* text;
        Pairs expected;
        size_t warnings;
    };
    // Commas and semicolons both separate items, and the first '=' splits key from value, so
    // "k=a=b" has the value "a=b". Repeated keys stay in order, and blank items are skipped
    // without a warning.
    const Case cases[] = {
        {"a=1, b = two words ;", {{"a", "1"}, {"b", "two words"}}, 0},
        {"a=1,oops,c=3", {{"a", "1"}, {"c", "3"}}, 1},
        {"=5", {{"", "5"}}, 0},
        {"k=", {{"k", ""}}, 0},
        {"k=a=b", {{"k", "a=b"}}, 0},
        {"k=1;k=2", {{"k", "1"}, {"k", "2"}}, 0},
        {",;, ;", {}, 0},
        {"", {}, 0},
        {"  x = 1 ,\ty=2\n", {{"x", "1"}, {"y", "2"}}, 0},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the warnings of one from counting towards the next.
        vx_test::LogCapture capture;
        EXPECT_EQ(parse_key_value_args(c.text, "model arg"), c.expected) << c.text;
        EXPECT_EQ(capture.lines().size(), c.warnings) << c.text;
    }
    EXPECT_TRUE(parse_key_value_args((const char*)nullptr).empty());
}

TEST(KeyValueArgs, MalformedItemWarning) {
    vx_test::LogCapture capture;
    parse_key_value_args(std::string("a=1, oops ,b=2"), "extra sample arg");
    parse_key_value_args("bad", nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, VX_LOG_WARN);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(lines[0].text.rfind("ignoring malformed extra sample arg 'oops' --- ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].text.rfind("ignoring malformed key=value arg 'bad' --- ", 0), 0u) << lines[1].text;
}

TEST(StrictParse, Float) {
    struct Case {
        const char* text;
        bool ok;
        float value;
    } cases[] = {{" 1.5 ", true, 1.5f}, {"2e3", true, 2000.0f}, {"-0.25", true, -0.25f}, {"0x10", true, 16.0f},
                 {"inf", true, INFINITY}, {"1.5x", false, 0}, {"", false, 0},  {"1e99", false, 0},
                 {"abc", false, 0},   {"1 2", false, 0}};
    for (const auto& c : cases) {
        // The 42 must survive a refused text. "1e99" is refused because it overflows a float,
        // though a written "inf" is accepted.
        float v = 42.0f;
        EXPECT_EQ(parse_strict_float(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 42.0f) << c.text;
    }
    // NaN differs from itself, so it can't go through the equality check in the table.
    float v = 0;
    EXPECT_TRUE(parse_strict_float("nan", v));
    EXPECT_TRUE(std::isnan(v));
}

TEST(StrictParse, Int) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"+7", true, 7},     {" -3 ", true, -3},  {"1.0", false, 0}, {"0x10", false, 0},
                 {"", false, 0},      {"99999999999", false, 0}, {"12a", false, 0}, {"2147483647", true, 2147483647}};
    for (const auto& c : cases) {
        int v = 42;
        EXPECT_EQ(parse_strict_int(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 42) << c.text;
    }
}

TEST(StrictParse, Bool) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {{"Yes", true, true}, {" OFF ", true, false}, {"1", true, true},   {"on", true, true},
                 {"FALSE", true, false}, {"no", true, false}, {"y", false, false}, {"2", false, false},
                 {"enabled", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        // Starting from the opposite of the expected value means an accepted text passes only if
        // the parser really writes its result.
        bool v = !c.value;
        const bool before = v;
        EXPECT_EQ(parse_strict_bool(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : before) << c.text;
    }
}
