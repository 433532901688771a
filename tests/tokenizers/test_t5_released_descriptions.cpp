// The unigram tokenizer on the published T5 descriptions against the
// publishers' packages (tests/fixtures/t5_unigram/generate.py): over a corpus
// of hard prompts the ids agree with the tokenizers package on the same
// description, or with sentencepiece on the shared spiece.model where the two
// references disagree. The embedded description is google/flan-t5-small's
// (checked by its sha256); google-t5/t5-small's, the older conversion with a
// WhitespaceSplit before its Metaspace, comes from the hub cache.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash_sha256.h"
#include "support/hub_files.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using Ids = std::vector<int>;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

nlohmann::json reference_cases() {
    return nlohmann::json::parse(read_text(VX_TEST_FIXTURES_DIR "/t5_unigram/ids.json"));
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string show(const Ids& ids) {
    std::string out;
    for (const int id : ids) {
        out += (out.empty() ? "" : " ") + std::to_string(id);
    }
    return "[" + out + "]";
}

// Every case's ids agree with `reference` or, where that and sentencepiece
// disagree, with sentencepiece.
void expect_publishers_ids(T5UniGramTokenizer& tokenizer, const char* reference) {
    const nlohmann::json cases = reference_cases();
    ASSERT_GE(cases.size(), 150u);
    size_t agree = 0;
    for (const auto& c : cases) {
        const std::string text = c["text"].get<std::string>();
        const Ids expected     = c[reference].get<Ids>();
        const Ids spm          = c["spm"].get<Ids>();
        Ids ids;
        ASSERT_TRUE(tokenizer.encode(text, ids, {}));
        if (ids == expected || ids == spm) {
            ++agree;
        } else {
            ADD_FAILURE() << "'" << nlohmann::json(text).dump() << "': " << show(ids) << ", " << reference << " "
                          << show(expected) << ", sentencepiece " << show(spm);
        }
    }
    EXPECT_EQ(agree, cases.size());
}

TEST(T5ReleasedDescriptions, TheEmbeddedOneIsThePinnedFlanT5File) {
    const std::string text = load_t5_tokenizer_json();
    EXPECT_EQ(text.size(), 2424064u);
    EXPECT_EQ(hex(hash_sha256::digest(text.data(), text.size())), vx_test::hub::kFlanT5SmallTokenizer.sha256);
}

TEST(T5ReleasedDescriptions, EmbeddedAgreesWithThePublishers) {
    T5UniGramTokenizer tokenizer(false);
    expect_publishers_ids(tokenizer, "flan");
}

// Bytes that are not UTF-8 (a prompt is arbitrary bytes) pass through the
// character map and the word marking as characters of their own: they come
// out as <unk> among the ids of the text around them.
TEST(T5ReleasedDescriptions, BytesThatAreNotUtf8BecomeUnknown) {
    T5UniGramTokenizer tokenizer(false);
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"\xff", {3, 2}},
        {"a\xc3", {3, 9, 2}},
        {"\x80\x80 cat", {3, 2, 1712}},
        {"cat \xe2\x82", {1712, 3, 2}},
    };
    for (const auto& [text, expected] : cases) {
        Ids ids;
        ASSERT_TRUE(tokenizer.encode(text, ids, {}));
        EXPECT_EQ(ids, expected) << hex(text);
    }
}

TEST(T5ReleasedDescriptions, T5SmallAgreesWithThePublishers) {
    VX_REQUIRE_HUB_FILE(path, vx_test::hub::kT5SmallTokenizer);
    T5UniGramTokenizer tokenizer(false, read_text(path));
    expect_publishers_ids(tokenizer, "t5_small");
}

} // namespace
