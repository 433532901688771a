/*
 * Runs vx::Regex on short texts and checks the spans, flags and error strings it hands back. A
 * pattern is compiled into the object first, then find_matches fills a vector of half-open byte
 * ranges, or contains_match sets a bool; both return false when the search could not be done.
 * Spans and error strings are often preset to junk, so the checks also show that old output gets
 * replaced. The later tests cover what a failed compile or a move leaves behind, limits on costly
 * patterns, and one compiled object searched from several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/text/regex_wrapper.h"

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

// Spans count bytes, not characters, and the end is exclusive, so the length given to substr is e
// - b.
std::vector<std::string> pieces(const std::string& text, const Spans& spans) {
    std::vector<std::string> out;
    for (auto [b, e] : spans) {
        out.push_back(text.substr(b, e - b));
    }
    return out;
}

} // namespace

TEST(Regex, Gpt2PreTokenizerSpans) {
    vx::Regex regex;
    std::string error;
    ASSERT_TRUE(regex.compile(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
                              &error))
        << error;
    // The two spaces before "ok" split: \s+(?!\S) backs off to one space, and the other joins "
    // ok". Likewise "\n " gives up its space to the next word, while the closing pair stays whole
    // because nothing follows it.
    const std::string text = "Hello world's 123  ok!!\n h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C  ";
    Spans spans;
    ASSERT_TRUE(regex.find_matches(text, spans, &error)) << error;
    EXPECT_EQ(pieces(text, spans),
              (std::vector<std::string>{"Hello", " world", "'s", " 123", " ", " ok", "!!", "\n", " h\xC3\xA9llo",
                                        " \xE4\xB8\x96\xE7\x95\x8C", "  "}));
    EXPECT_EQ(error, "");
}

TEST(Regex, EmptyMatches) {
    vx::Regex empty;
    ASSERT_TRUE(empty.compile(""));
    Spans spans;
    ASSERT_TRUE(empty.find_matches("a\xC3\xA9z", spans));
    // An empty pattern matches once before each character and once at the end. The two-byte
    // character covers 1 to 3, so offset 2, inside it, must not appear.
    EXPECT_EQ(spans, (Spans{{0, 0}, {1, 1}, {3, 3}, {4, 4}}));
    ASSERT_TRUE(empty.find_matches("", spans));
    EXPECT_EQ(spans, (Spans{{0, 0}}));

    vx::Regex star;
    ASSERT_TRUE(star.compile("a*"));
    ASSERT_TRUE(star.find_matches("baab", spans));
    // The empty match right after "aa" touches it and is skipped.
    EXPECT_EQ(spans, (Spans{{0, 0}, {1, 3}, {4, 4}}));
    ASSERT_TRUE(star.find_matches("aa", spans));
    // The empty match at 2, the end of the text, touches {0, 2} and is dropped as well.
    EXPECT_EQ(spans, (Spans{{0, 2}}));

    vx::Regex letter;
    ASSERT_TRUE(letter.compile("a"));
    // The leftover span must be gone afterwards: a search without matches succeeds and empties the
    // vector.
    spans = {{9, 9}};
    ASSERT_TRUE(letter.find_matches("", spans));
    EXPECT_TRUE(spans.empty());
}

TEST(Regex, Utf8Validation) {
    const char* invalid[] = {
        "\xC0\x80",         // overlong two-byte lead
        "\xC0",             // lead that never starts a valid sequence
        "a\xE2\x82",        // three-byte sequence cut off
        "\xED\xA0\x80",     // surrogate U+D800
        "\xE0\x80\xAF",     // overlong three-byte
        "\xF0\x80\x80\xAF", // overlong four-byte
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80", // lead above F4
        "\x80",             // stray continuation
        "\xE2\x28\xA1",     // bad continuation
    };
    vx::Regex regex;
    ASSERT_TRUE(regex.compile("."));
    // Each sequence is tried as a pattern and as input, since the two checks report different
    // messages.
    for (const char* bytes : invalid) {
        std::string error = "stale";
        vx::Regex other;
        EXPECT_FALSE(other.compile(bytes, &error)) << testing::PrintToString(bytes);
        EXPECT_EQ(error, "regex pattern is not valid UTF-8");
        Spans spans = {{1, 2}};
        // "." would match the valid "ok " in front, so the empty result shows that bad bytes later
        // in the text reject the whole search and no partial spans come back.
        EXPECT_FALSE(regex.find_matches(std::string("ok ") + bytes, spans, &error));
        EXPECT_EQ(error, "regex input is not valid UTF-8");
        EXPECT_TRUE(spans.empty());
    }
    // The largest valid forms of each length pass.
    const std::string valid = "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF";
    Spans spans;
    ASSERT_TRUE(regex.find_matches(valid, spans));
    // The characters are U+007F, U+07FF, U+FFFF, U+10FFFF and U+D7FF, the last one just below the
    // surrogates. Their lengths of 1, 2, 3, 4 and 3 bytes give these offsets.
    EXPECT_EQ(spans, (Spans{{0, 1}, {1, 3}, {3, 6}, {6, 10}, {10, 13}}));
}

TEST(Regex, FailuresKeepTheEarlierPattern) {
    vx::Regex regex;
    Spans spans = {{1, 1}};
    std::string error;
    EXPECT_FALSE(regex.find_matches("abc", spans, &error));
    EXPECT_EQ(error, "regex has not been compiled");
    EXPECT_TRUE(spans.empty());
    EXPECT_FALSE(regex.find_matches("abc", spans)); // no error text wanted

    ASSERT_TRUE(regex.compile("b+"));
    EXPECT_FALSE(regex.compile("(b", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find("parenthesis"), std::string::npos) << error;
    // "b+" still answers after the failed compile of "(b", and a successful search resets the
    // error text to empty.
    ASSERT_TRUE(regex.find_matches("abbcb", spans, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(spans, (Spans{{1, 3}, {4, 5}}));

    // A move takes the pattern along and leaves the source as if it had never been compiled.
    vx::Regex moved(std::move(regex));
    EXPECT_FALSE(regex.find_matches("b", spans, &error));
    EXPECT_EQ(error, "regex has not been compiled");
    ASSERT_TRUE(moved.find_matches("b", spans));
    EXPECT_EQ(spans, (Spans{{0, 1}}));
    vx::Regex assigned;
    ASSERT_TRUE(assigned.compile("x"));
    assigned = std::move(moved);
    ASSERT_TRUE(assigned.find_matches("xb", spans));
    // The "x" at 0 is not matched, so the assignment replaced the earlier pattern with "b+".
    EXPECT_EQ(spans, (Spans{{1, 2}}));
}

// Patterns come from outside files: one that backtracks without bound fails
// its search within a bounded budget, and one nested too deeply fails to
// compile, instead of hanging or overflowing the stack.
TEST(Regex, RunawayPatternsAreBounded) {
    vx::Regex nested;
    std::string error;
    // Without a "b" in the text, each way of sharing a run of a's among the nested repeats can be
    // tried, which grows exponentially with the run.
    ASSERT_TRUE(nested.compile("(?:a+)+(?:a+)+b", &error)) << error;
    Spans spans = {{1, 1}};
    EXPECT_FALSE(nested.find_matches(std::string(1000, 'a'), spans, &error));
    EXPECT_NE(error.find("retry-limit"), std::string::npos) << error;
    EXPECT_TRUE(spans.empty());
    ASSERT_TRUE(nested.find_matches("xaab", spans, &error)) << error;
    // Each group needs at least one "a", so "aab" is the shortest match. The search that hit the
    // limit did not spoil the object.
    EXPECT_EQ(spans, (Spans{{1, 4}}));
    bool found = true;
    EXPECT_FALSE(nested.contains_match(std::string(1000, 'a'), found, &error));
    EXPECT_NE(error.find("retry-limit"), std::string::npos) << error;
    EXPECT_FALSE(found);
    ASSERT_TRUE(nested.contains_match("xaab", found, &error)) << error;
    EXPECT_TRUE(found);
    // The return value says whether the search ran and found holds the answer, so a plain miss
    // returns true.
    ASSERT_TRUE(nested.contains_match("xaa", found, &error)) << error;
    EXPECT_FALSE(found);

    // A long text with an ordinary pattern stays within the budget.
    vx::Regex words;
    ASSERT_TRUE(words.compile(R"( ?\p{L}+|\s+(?!\S)|\s+)"));
    std::string text;
    for (int i = 0; i < 20000; i++) {
        text += "word ";
    }
    text += std::string(5000, ' ') + "end";
    ASSERT_TRUE(words.find_matches(text, spans, &error)) << error;
    EXPECT_EQ(spans.size(), 20002u); // "word", 19999 " word", the spaces, " end"

    vx::Regex deep;
    EXPECT_FALSE(deep.compile(std::string(20000, '(') + "a" + std::string(20000, ')'), &error));
    EXPECT_FALSE(error.empty());
}

TEST(Regex, SharedPatternAcrossThreads) {
    vx::Regex regex;
    ASSERT_TRUE(regex.compile(R"(\p{L}+)"));
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "w\xC3\xB6rd ";
    }
    std::vector<size_t> counts(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < counts.size(); ++t) {
        // t is captured by value because the loop changes it. The rest is shared by reference;
        // each thread writes its own slot of counts, which was sized beforehand, so no lock is
        // needed.
        threads.emplace_back([&, t] {
            // Compiling elsewhere at the same time is serialised.
            vx::Regex local;
            local.compile("[0-9]+");
            Spans spans;
            for (int i = 0; i < 20; ++i) {
                regex.find_matches(text, spans);
            }
            counts[t] = spans.size();
        });
    }
    for (auto& th : threads) {
        // Joining comes before counts is read and before the objects the threads refer to go out
        // of scope.
        th.join();
    }
    EXPECT_EQ(counts, std::vector<size_t>(4, 500));
}
