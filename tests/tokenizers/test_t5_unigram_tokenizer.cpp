#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/capture.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

using Ids = std::vector<int>;

// A small unigram vocabulary: scores chosen so that "▁ab" ties with
// "▁a" + "b", "cc" loses to "c" + "c", and two empty pieces share one key.
std::string unigram_description(int unk_id, bool umt5_specials = false) {
    nlohmann::json vocab = nlohmann::json::array({
        {"<pad>", 0.0},   {"</s>", 0.0},  {"<unk>", 0.0}, {"\u2581", -2.0}, {"\u2581a", -1.0},
        {"b", -1.5},      {"\u2581ab", -2.5}, {"c", -1.0},   {"cc", -3.0},    {"\u2581b", -1.0},
        {"\u00e9", -1.0}, {"", -4.0},     {"x", -0.5},    {"<extra_id_0>", 0.0}, {"", -4.0},
        {"\u2581x", -1.0},
    });
    if (umt5_specials) {
        vocab.push_back({"<s>", 0.0});
    }
    nlohmann::json doc = {
        {"model", {{"type", "Unigram"}, {"unk_id", unk_id}, {"vocab", vocab}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
    };
    return doc.dump();
}

Ids encode_unigram(T5UniGramTokenizer& tokenizer, const std::string& text, SpecialTokenCallback on_special = {}) {
    Ids ids{42};
    std::string error = "stale";
    EXPECT_TRUE(tokenizer.encode(text, ids, std::move(on_special), &error));
    EXPECT_EQ(error, "");
    return ids;
}

TEST(MetaspacePreTokenizer, MarksWordsAndDropsTrailingBlank) {
    const MetaspacePreTokenizer marked("\u2581", true);
    const MetaspacePreTokenizer plain("_", false);
    const std::vector<std::tuple<const MetaspacePreTokenizer*, std::string, std::string>> cases = {
        {&marked, "a b", "\u2581a\u2581b"},
        {&marked, " a", "\u2581\u2581a"},
        {&marked, "a ", "\u2581a"},
        {&marked, "", "\u2581"},
        {&marked, "a  b", "\u2581a\u2581\u2581b"},
        {&plain, "a b", "a_b"},
        {&plain, "", ""},
    };
    for (const auto& [pre, text, expected] : cases) {
        EXPECT_EQ(pre->tokenize(text), expected) << "'" << text << "'";
    }
}

TEST(T5UniGramTokenizer, SegmentsByHighestScore) {
    T5UniGramTokenizer tokenizer(false, unigram_description(2));
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"", {}},
        {"ab", {6}},              // tie with "▁a" + "b": the longest last piece wins
        {"a b", {4, 9}},          //
        {"a  b", {4, 9}},         // blank runs normalised to one
        {"a ", {4}},              // trailing blank disappears
        {" a", {3, 4}},           //
        {"cc", {3, 7, 7}},        // two single pieces beat the weaker "cc"
        {"\u00e9", {3, 10}},      // two-byte character as one piece
        {"yz", {3, 2, 2}},        // one unknown per character, not merged
        {"\xC3", {3, 2}},         // truncated character: its length is cut at the word's end
        {"\xE2\x82", {3, 2}},     //
        {"a<extra_id_0>", {4, 13}}, // sentinels are ordinary pieces
        {"<empty_token>", {3, 11}}, // duplicate keys: the smaller id is stored
        {"x <pad> y", {15, 0, 3, 3, 2}}, // text beside a special token pre-tokenized separately
        {"</s><unk><pad>", {1, 2, 0}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(encode_unigram(tokenizer, text), expected) << "'" << text << "'";
    }
}

TEST(T5UniGramTokenizer, LogsTheSplit) {
    T5UniGramTokenizer tokenizer(false, unigram_description(2));
    vx_test::LogCapture log;
    encode_unigram(tokenizer, "");
    encode_unigram(tokenizer, "  ");
    EXPECT_EQ(log.count("split prompt"), 1u); // "  " normalises to one blank, which is not empty
    encode_unigram(tokenizer, "a\nb</s>");
    EXPECT_EQ(log.count("split prompt \"a\\nb</s>\" to tokens [\"\u2581a\", \"\\n\", \"b\", \"</s>\", ]"), 1u);
}

TEST(T5UniGramTokenizer, Umt5MarkersAndCallback) {
    T5UniGramTokenizer tokenizer(true, unigram_description(3, true));
    EXPECT_EQ(encode_unigram(tokenizer, "a<s>b<unk>yz"), (Ids{4, 9, 3, 3, 3, 3}));
    std::vector<std::string> seen;
    auto take_s = [&](std::string& text, Ids& ids) {
        seen.push_back(text);
        if (text != "<s>") {
            return false;
        }
        ids.push_back(99);
        return true;
    };
    EXPECT_EQ(encode_unigram(tokenizer, "a<s>b</s>", take_s), (Ids{4, 99, 9, 1}));
    EXPECT_EQ(seen, (std::vector<std::string>{"<s>", "</s>"}));

    // The closing EOS comes from padding, never from encode.
    Ids ids = encode_unigram(tokenizer, "a");
    tokenizer.pad_tokens(ids, nullptr, nullptr, 4, 0, false);
    EXPECT_EQ(ids, (Ids{4, 1, 0, 0}));
}

TEST(T5UniGramTokenizer, DecodeToken) {
    T5UniGramTokenizer tokenizer(false, unigram_description(2));
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, ""}, {16, ""}, {11, ""}, {14, ""}, {4, "\u2581a"}, {13, "<extra_id_0>"}};
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(tokenizer.decode_token(id), expected) << id;
    }
    std::string text;
    ASSERT_TRUE(tokenizer.decode({4, 9, 1, 0}, text));
    EXPECT_EQ(text, "\u2581a\u2581b");
}

// A description that gives no usable tokenizer refuses construction with a
// load error (never an escaping JSON error), so a model needing it fails to
// load instead of encoding every prompt to nothing. Numbers are range-checked
// before they are converted.
TEST(T5UniGramTokenizer, UnusableDescriptionRefused) {
    const std::string pre   = R"("pre_tokenizer": {"replacement": "x", "add_prefix_space": true})";
    const std::string vocab = R"("vocab": [["a", -1.0]])";
    const std::string malformed = "T5 tokenizer: the description is malformed";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "T5 tokenizer: no tokenizer description built in"},
        {"{not json", malformed},
        {"[1, 2]", malformed},
        {"{" + pre + R"(, "model": {}})", malformed},                               // no vocab
        {"{" + pre + R"(, "model": {"vocab": []}})", "T5 tokenizer: the description holds no pieces"},
        {"{" + pre + R"(, "model": {"vocab": [["a", -1.0], ["b", -1]]}})", malformed}, // integer score
        {"{" + pre + R"(, "model": {"vocab": [["a", -1.0, 0]]}})", malformed},       // three elements
        {"{" + pre + R"(, "model": {"vocab": [[1, -1.0]]}})", malformed},            // text not a string
        {"{" + pre + R"(, "model": {"vocab": [["a", -1e300]]}})", malformed},        // score beyond float
        {R"({"model": {)" + vocab + "}}", malformed},                                 // no pre-tokenizer
        {R"({"pre_tokenizer": 5, "model": {)" + vocab + "}}", malformed},
        {R"({"pre_tokenizer": {"add_prefix_space": true}, "model": {)" + vocab + "}}", malformed},
        {R"({"pre_tokenizer": {"replacement": 1, "add_prefix_space": true}, "model": {)" + vocab + "}}", malformed},
        {R"({"pre_tokenizer": {"replacement": "x", "add_prefix_space": 1}, "model": {)" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": 1e30, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": 2.0, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": -1, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": 2147483648, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": "2", )" + vocab + "}}", malformed},
    };
    for (const Case& c : cases) {
        EXPECT_THAT([&] { T5UniGramTokenizer(false, c.text); }, testing::ThrowsMessage<std::runtime_error>(c.message))
            << c.text;
    }
    EXPECT_NO_THROW(T5UniGramTokenizer(false, "{" + pre + R"(, "model": {)" + vocab + "}}"));
    EXPECT_NO_THROW(T5UniGramTokenizer(false, "{" + pre + R"(, "model": {"unk_id": 2147483647, )" + vocab + "}}"));
    for (const bool umt5 : {false, true}) {
        const std::string built_in = umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json();
        if (built_in.empty()) {
            EXPECT_THROW(T5UniGramTokenizer{umt5}, std::runtime_error);
        } else {
            T5UniGramTokenizer tokenizer(umt5);
            EXPECT_EQ(tokenizer.status(), 0);
        }
    }
}

} // namespace
