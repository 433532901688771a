// Command-line option tables: parsing, help layout and the small parsers that
// function options are made of.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "frontend_test_util.h"

using fe_test::Args;
using fe_test::FrontendLogCapture;

namespace {

// A record with one field per row kind, and its table.
struct Record {
    std::string model;
    // Each kind of value row has one plain and one optional target. The optional ones let a check
    // tell "not given" apart from a value that happens to equal the default.
    std::optional<std::string> backend;
    std::string joined;
    std::string glued;
    // Starts at 1, not 0, so a check can see that an absent or failed option left it untouched.
    int32_t repeats = 1;
    std::optional<int32_t> threads;
    float plain_scale = 0.0f;
    std::optional<float> scale;
    bool flag = false;
    std::optional<bool> off_flag;
    std::vector<std::string> pairs;

    // Builds a table whose rows point into this record. The record must therefore outlive the
    // table and stay at its address. Each value row gives its target in one of two pointer places,
    // plain or optional, and null in the other.
    ArgOptions get_options() {
        ArgOptions options;
        // The fourth value decides what a repeated option does: 0 lets the last value replace the
        // earlier one, ',' and ';' join the values with that character, and 300, which is no
        // single character, appends with nothing in between.
        options.string_options = {
            {"-m", "--model", "model path", 0, &model, nullptr},
            {"", "--backend", "backend", ',', nullptr, &backend},
            {"", "--joined", "joined", ';', &joined, nullptr},
            {"", "--glued", "glued", 300, &glued, nullptr},
        };
        options.int_options   = {{"", "--repeats", "", &repeats, nullptr}, {"-t", "--threads", "", nullptr, &threads}};
        options.float_options = {{"", "--plain-scale", "", &plain_scale, nullptr}, {"", "--scale", "", nullptr, &scale}};
        // The bool in a row is what gets stored when the flag appears, so --no-thing writes false
        // into an optional that was empty before.
        options.bool_options  = {{"", "--flag", "", true, &flag, nullptr}, {"", "--no-thing", "", false, nullptr, &off_flag}};
        // The lambda captures this pointer by value; a reference to the local would dangle once
        // get_options() returns.
        Record* self          = this;
        options.manual_options = {
            // Takes two values.
            {"", "--pair", "", ManualFunction::make_function([self](int argc, const char* const* argv, int index) {
                 // Both values must exist. For {prog, -t, 2, --pair, a} argc is 5 and index is 3,
                 // so 3 + 2 >= 5 and the row fails before it reads past the last argument.
                 if (index + 2 >= argc) return -1;
                 self->pairs.push_back(std::string(argv[index + 1]) + "|" + argv[index + 2]);
                 // Counts the values only, not the option name, so parsing goes on at index + 3.
                 return 2;
             })},
            {"", "--fail", "", ManualFunction::make_function([](int, const char* const*, int) { return -1; })},
            // Stops the parse on purpose, as "--help" does.
            {"-h", "--stop", "", [](int32_t, const char* const*, int32_t, bool& ok) -> int32_t {
                 // Tells this -1 apart from a failure: the parse still ends and returns false, but
                 // no invalid parameter is logged. The row is written without make_function
                 // because its lambda needs the fourth parameter.
                 ok = true;
                 return -1;
             }},
        };
        return options;
    }
};

} // namespace

// Each case parses into a fresh record, must succeed without a log line, and then lets its own
// check look at the fields.
TEST(ParseOptions, ValuesReachTheirTargets) {
    struct Case {
        const char* name;
        Args args;
        std::function<void(const Record&)> check;
    };
    // The vector copies the cases out of the initializer list, and with them each Args. This works
    // because the copy constructor of Args points its argv at the new texts; copied pointers would
    // refer to strings that are already destroyed.
    const std::vector<Case> cases = {
        {"program path only", Args{},
         [](const Record& r) {
             EXPECT_EQ(r.model, "");
             EXPECT_FALSE(r.backend.has_value());
             EXPECT_EQ(r.repeats, 1);
             EXPECT_FALSE(r.threads.has_value());
             EXPECT_FALSE(r.flag);
         }},
        {"short and long names", Args{"-m", "a.gguf", "-t", "3", "--flag"},
         [](const Record& r) {
             EXPECT_EQ(r.model, "a.gguf");
             EXPECT_EQ(r.threads, 3);
             EXPECT_TRUE(r.flag);
         }},
        {"replace keeps the last", Args{"--model", "a", "--model", "b"}, [](const Record& r) { EXPECT_EQ(r.model, "b"); }},
        {"comma separator joins", Args{"--backend", "a", "--backend", "b"},
         [](const Record& r) { EXPECT_EQ(r.backend, std::optional<std::string>("a,b")); }},
        {"empty first value leaves no separator", Args{"--backend", "", "--backend", "b"},
         [](const Record& r) { EXPECT_EQ(r.backend, std::optional<std::string>("b")); }},
        {"semicolon separator on a plain text", Args{"--joined", "x", "--joined", "y", "--joined", "z"},
         [](const Record& r) { EXPECT_EQ(r.joined, "x;y;z"); }},
        {"separator outside 1..255 appends directly", Args{"--glued", "ab", "--glued", "cd"},
         [](const Record& r) { EXPECT_EQ(r.glued, "abcd"); }},
        {"value beginning with a dash is a value", Args{"--model", "-t"}, [](const Record& r) { EXPECT_EQ(r.model, "-t"); }},
        {"int takes the leading number", Args{"--threads", "4ab", "--repeats", " -2"},
         [](const Record& r) {
             // Leading blanks are skipped and the number ends at the first character that cannot
             // belong to it, so "4ab" gives 4 and " -2" gives -2.
             EXPECT_EQ(r.threads, 4);
             EXPECT_EQ(r.repeats, -2);
         }},
        {"floats", Args{"--scale", "1.5x", "--plain-scale", "-0.25"},
         [](const Record& r) {
             // 1.5 and -0.25 are exact in binary, so comparing floats with == is reliable here.
             EXPECT_EQ(r.scale, 1.5f);
             EXPECT_EQ(r.plain_scale, -0.25f);
         }},
        {"flag storing false sets the optional", Args{"--no-thing"},
         [](const Record& r) { EXPECT_EQ(r.off_flag, std::optional<bool>(false)); }},
        {"flag consumes nothing after it", Args{"--flag", "--model", "p"},
         [](const Record& r) {
             EXPECT_TRUE(r.flag);
             EXPECT_EQ(r.model, "p");
         }},
        {"function consumes what it reports", Args{"--pair", "a", "b", "--pair", "--model", "c", "--flag"},
         [](const Record& r) {
             // The second --pair takes "--model" as its first value, so no model option is seen
             // and model stays empty. After two values the parser is back in step and reads --flag
             // as an option.
             EXPECT_EQ(r.pairs, (std::vector<std::string>{"a|b", "--model|c"}));
             EXPECT_EQ(r.model, "");
             EXPECT_TRUE(r.flag);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the parse, so that its log lines land in the list; the end of each
        // pass restores the logger.
        FrontendLogCapture log;
        Record record;
        EXPECT_TRUE(parse_options(c.args.argc(), c.args.argv(), {record.get_options()}));
        EXPECT_TRUE(log.lines().empty());
        c.check(record);
    }
}

// Each case begins with "-t 2", so a good option comes before the bad one. That shows a failure
// does not roll back what was stored.
TEST(ParseOptions, FailuresLogOneErrorAndKeepEarlierValues) {
    struct Case {
        const char* name;
        Args args;
        const char* message;
    };
    // A value row without its value is reported with an empty text, while a function row that
    // returns -1 is reported with its own name in the value place. Names are compared as a whole:
    // "--model=a", "--Model" and "--mod" are all unknown.
    const std::vector<Case> cases = {
        {"missing text value", Args{"-t", "2", "--model"}, "error: invalid parameter for argument \"--model\": \"\""},
        {"missing int value", Args{"-t", "2", "--threads"}, "error: invalid parameter for argument \"--threads\": \"\""},
        {"missing float value", Args{"-t", "2", "--scale"}, "error: invalid parameter for argument \"--scale\": \"\""},
        {"failing function", Args{"-t", "2", "--fail", "x"}, "error: invalid parameter for argument \"--fail\": \"--fail\""},
        {"function short of values", Args{"-t", "2", "--pair", "a"},
         "error: invalid parameter for argument \"--pair\": \"--pair\""},
        {"name joined to value", Args{"-t", "2", "--model=a"}, "error: unknown argument: --model=a"},
        {"empty argument", Args{"-t", "2", ""}, "error: unknown argument: "},
        {"names are case-sensitive", Args{"-t", "2", "--Model", "a"}, "error: unknown argument: --Model"},
        {"no abbreviation", Args{"-t", "2", "--mod", "a"}, "error: unknown argument: --mod"},
        {"a missing value after a good function still reports", Args{"-t", "2", "--pair", "a", "b", "--model"},
         "error: invalid parameter for argument \"--model\": \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrontendLogCapture log;
        Record record;
        EXPECT_FALSE(parse_options(c.args.argc(), c.args.argv(), {record.get_options()}));
        // A fatal check, since the lines below read entry 0 and must not run on an empty list.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
        // messages() cuts off the location suffix, so the expected texts do not depend on where
        // the logging call stands.
        EXPECT_EQ(log.messages()[0], c.message);
        EXPECT_EQ(record.threads, 2); // stored before the failure
    }
}

// A false result alone does not prove an error: -h ends the parse with false and logs nothing. The
// model before it is kept, and --flag after it is not applied.
TEST(ParseOptions, AFunctionThatStopsOnPurposeIsNoInvalidParameter) {
    FrontendLogCapture log;
    Record record;
    Args args{"--model", "a", "-h", "--flag"};
    EXPECT_FALSE(parse_options(args.argc(), args.argv(), {record.get_options()}));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(record.model, "a");
    EXPECT_FALSE(record.flag);
}

// Options take effect one by one as they are met, so a failed parse leaves a partly filled record:
// model is stored before --bogus, and --flag behind it is not reached.
TEST(ParseOptions, StopsAtTheFirstFailure) {
    FrontendLogCapture log;
    Record record;
    Args args{"--model", "a", "--bogus", "--flag"};
    EXPECT_FALSE(parse_options(args.argc(), args.argv(), {record.get_options()}));
    EXPECT_EQ(record.model, "a");
    EXPECT_FALSE(record.flag);
}

// A missing number is a logged failure, but a number that does not convert leaves parse_options as
// an exception, so a caller has to be ready for both.
TEST(ParseOptions, NumbersThatDoNotConvertLeaveAsExceptions) {
    FrontendLogCapture log;
    Record record;
    Args not_a_number{"--threads", "a1"};
    EXPECT_THROW(parse_options(not_a_number.argc(), not_a_number.argv(), {record.get_options()}), std::invalid_argument);
    // Larger than 2147483647, the greatest 32-bit int.
    Args too_big{"--repeats", "99999999999"};
    EXPECT_THROW(parse_options(too_big.argc(), too_big.argv(), {record.get_options()}), std::out_of_range);
    // A double could hold 1e60, but a float ends near 3.4e38, so the value must be refused for the
    // type it is stored in.
    Args float_too_big{"--scale", "1e60"};
    EXPECT_THROW(parse_options(float_too_big.argc(), float_too_big.argv(), {record.get_options()}), std::out_of_range);
    // All three parses share one record, so these checks also show that a throwing conversion
    // assigned nothing to repeats or threads.
    EXPECT_EQ(record.repeats, 1);
    EXPECT_FALSE(record.threads.has_value());
    EXPECT_TRUE(log.lines().empty());
}

// The first table that knows a name takes it: both records offer --model, and only the first one
// is written. Within one table, the kind of row decides.
TEST(ParseOptions, EarlierTableAndEarlierKindWin) {
    FrontendLogCapture log;
    Record first, second;
    std::string shadow;
    bool shadow_flag = false;
    ArgOptions kinds;
    // A flag row and a text row of one name: the text row is searched first.
    kinds.bool_options   = {{"", "--same", "", true, &shadow_flag, nullptr}};
    // If the flag row won, "v" would be left over as an unknown argument and the parse would fail.
    kinds.string_options = {{"", "--same", "", 0, &shadow, nullptr}};
    Args args{"--model", "m", "--same", "v"};
    EXPECT_TRUE(parse_options(args.argc(), args.argv(), {first.get_options(), second.get_options(), kinds}));
    EXPECT_EQ(first.model, "m");
    EXPECT_EQ(second.model, "");
    EXPECT_EQ(shadow, "v");
    EXPECT_FALSE(shadow_flag);
}

// Copying a table copies the pointers and the captured record pointer, not the record, so both
// tables write to the same place.
TEST(ParseOptions, CopiedTablesWriteToTheSameRecord) {
    Record record;
    ArgOptions original = record.get_options();
    ArgOptions copy     = original;
    // Empties the source first, so the copy has to work without anything the original held.
    original            = ArgOptions{};
    Args args{"--pair", "a", "b", "-m", "x"};
    EXPECT_TRUE(parse_options(args.argc(), args.argv(), {copy}));
    EXPECT_EQ(record.model, "x");
    EXPECT_EQ(record.pairs, std::vector<std::string>{"a|b"});
}

// The width limits the text of a line and does not count the indent; the indent goes in front of
// each line except the first.
TEST(WrapText, Cases) {
    struct Case {
        const char* text;
        size_t width;
        size_t indent;
        const char* expected;
    };
    // Runs of blanks and tabs shrink to one space, and a given line break stays, even for an empty
    // line, which still gets its indent. A word longer than the width starts on a new line and is
    // cut there: at width 4, "ab abcdefg" becomes "ab", "abcd", "efg".
    const Case cases[] = {
        {"abcdefghij", 4, 2, "abcd\n  efgh\n  ij"},
        {"one two three", 7, 1, "one two\n three"},
        {"  lots   of\t space  ", 80, 3, "lots of space"},
        {"first\nsecond", 80, 4, "first\n    second"},
        {"aa\n\nbb", 80, 2, "aa\n  \n  bb"},
        {"ab abcdefg", 4, 0, "ab\nabcd\nefg"},
        {"exact fit", 9, 5, "exact fit"},
        {"abcd ef", 4, 1, "abcd\n ef"},
        {"", 10, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ArgOptions::wrap_text(c.text, c.width, c.indent), c.expected);
    }
}

TEST(ArgOptionsPrint, TwoColumnLayout) {
    std::string s;
    int32_t i = 0;
    float f   = 0;
    bool b    = false;
    ArgOptions table;
    table.string_options = {{"-m", "--model", "path to the model", 0, &s, nullptr}};
    table.int_options    = {{"", "--steps", "number of steps", &i, nullptr}};
    // Without a description the line is still padded to column 26, so the expected text ends in
    // blanks.
    table.float_options  = {{"", "--cfg", "", &f, nullptr}};
    // The words up to "only" are exactly 94 characters, so this also checks that a completely full
    // line is not broken too early.
    table.bool_options   = {{"", "--flag", "a fairly long description that has to be wrapped onto a second line "
                                         "because the column is only so wide when the names are short enough",
                             true, &b, nullptr}};
    // A null function is enough because the table is printed and never parsed.
    table.manual_options = {{"-x", "", "manual", nullptr}};
    testing::internal::CaptureStdout();
    table.print();
    const std::string out = testing::internal::GetCapturedStdout();
    // Longest left column: "-m, --model <string>" (20); descriptions at column 26, 94 wide.
    const std::string expected =
        "  -m, --model <string>    path to the model\n"
        "  --steps <int>           number of steps\n"
        "  --cfg <float>           \n"
        "  --flag                  a fairly long description that has to be wrapped onto a second line because the column is only\n"
        "                          so wide when the names are short enough\n"
        "  -x                      manual\n";
    EXPECT_EQ(out, expected);
}
