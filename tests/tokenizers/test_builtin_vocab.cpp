/*
 * Checks the embedded tokenizer texts, each returned as one string by its loader. The first test
 * pins byte count, line feed count and final character, then looks for NUL bytes and invalid
 * UTF-8, so a text cut short or altered shows up. The second walks the four merge lists line by
 * line and counts malformed lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/util.h"
#include "tokenizers/builtin_vocab.h"

namespace {

struct Text {
    const char* name;
    std::string (*load)();
    size_t bytes;
    size_t line_feeds;
    bool ends_in_line_feed;
};

TEST(BuiltinVocab, SizesAndLineCounts) {
    const Text texts[] = {
        {"clip merges", load_clip_merges, 524619, 48895, true},
        {"qwen2 merges", load_qwen2_merges, 1671839, 151387, true},
        {"mistral merges", load_mistral_merges, 3127364, 269443, true},
        {"mistral vocab", load_mistral_vocab_json, 2734677, 0, false},
        {"gemma merges", load_gemma_merges, 5670963, 514905, false},
        {"gemma vocab", load_gemma_vocab_json, 4829452, 0, false},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.name);
        const std::string text = t.load();
        EXPECT_EQ(text.size(), t.bytes);
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), t.line_feeds);
        // An empty text must stop the test here, because back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back() == '\n', t.ends_in_line_feed);
        EXPECT_EQ(text.find('\0'), std::string::npos);
        EXPECT_TRUE(is_valid_utf8(text));
    }
    EXPECT_EQ(load_clip_merges().compare(0, 14, "#version: 0.2\n"), 0);
    for (auto load : {load_mistral_vocab_json, load_gemma_vocab_json}) {
        const std::string json = load();
        EXPECT_EQ(json.front(), '{');
        EXPECT_EQ(json.back(), '}');
    }
}

// Every merge line holds two symbols separated by exactly one blank.
TEST(BuiltinVocab, MergeLinesHoldTwoSymbols) {
    for (auto load : {load_clip_merges, load_qwen2_merges, load_mistral_merges, load_gemma_merges}) {
        const std::string text = load();
        // rfind with position 0 tests only the start of the text. A version header is not a merge,
        // so the scan begins after its line feed.
        size_t start = text.rfind("#version", 0) == 0 ? text.find('\n') + 1 : 0;
        size_t bad   = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // The last line may lack a line feed, as in the gemma merges.
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            const size_t blank      = line.find(' ');
            // "a b" passes with blank at 1 and size 3. "ab", " b", "a " and "a b c" each count as
            // bad, and so does an empty line. The npos test comes first so that blank + 1 cannot
            // wrap around.
            bad += blank == std::string::npos || blank == 0 || blank + 1 == line.size() ||
                   line.find(' ', blank + 1) != std::string::npos;
            start = end + 1;
        }
        EXPECT_EQ(bad, 0u);
    }
}

} // namespace
