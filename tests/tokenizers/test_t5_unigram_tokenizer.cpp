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

TEST(MetaspacePreTokenizer, MarksAndSplitsWords) {
    using Prepend = MetaspacePreTokenizer::Prepend;
    using Words   = std::vector<std::string>;
    const MetaspacePreTokenizer marked("\u2581");
    const MetaspacePreTokenizer whole("\u2581", Prepend::always, false);
    const MetaspacePreTokenizer first("\u2581", Prepend::first);
    const MetaspacePreTokenizer plain("_", Prepend::never);
    struct Case {
        const MetaspacePreTokenizer* pre;
        std::string text;
        bool first_run;
        Words words;
    };
    const Case cases[] = {
        {&marked, "a b", true, {"\u2581a", "\u2581b"}},
        {&marked, " a", true, {"\u2581a"}}, // a leading blank is the marker
        {&marked, "a ", true, {"\u2581a", "\u2581"}},
        {&marked, "a  b", true, {"\u2581a", "\u2581", "\u2581b"}},
        {&marked, "\u2581a", true, {"\u2581a"}},
        {&marked, "", true, {}},
        {&whole, "a  b", true, {"\u2581a\u2581\u2581b"}},
        {&first, "a b", true, {"\u2581a", "\u2581b"}},
        {&first, "a b", false, {"a", "\u2581b"}},
        {&plain, "a b", true, {"a", "_b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pre->tokenize(c.text, c.first_run), c.words) << "'" << c.text << "'";
    }
}

TEST(T5UniGramTokenizer, SegmentsByHighestScore) {
    T5UniGramTokenizer tokenizer(false, unigram_description(2));
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"", {}},
        {"ab", {6}},              // tie with "▁a" + "b": the longest last piece wins
        {"a b", {4, 9}},          //
        {"a  b", {4, 3, 9}},      // no normalizer here: the second blank is a word of its own
        {"a ", {4, 3}},           //
        {" a", {4}},              // a leading blank is the word marker
        {"cc", {3, 7, 7}},        // two single pieces beat the weaker "cc"
        {"\u00e9", {3, 10}},      // two-byte character as one piece
        {"yz", {3, 2}},           // a run of unknown characters is one <unk>
        {"yxz", {3, 2, 12, 2}},   //
        {"y z", {3, 2, 3, 2}},    // unknown runs do not cross words
        {"\xC3", {3, 2}},         // truncated character: its length is cut at the word's end
        {"\xE2\x82", {3, 2}},     //
        {"a<extra_id_0>", {4, 13}}, // without added tokens, sentinels are ordinary pieces
        {"<empty_token>", {3, 2}},  // empty pieces match nothing
        {"x <pad> y", {15, 3, 0, 3, 2}}, // text beside a special token pre-tokenized separately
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
    EXPECT_EQ(log.count("split prompt"), 1u); // "  " is two blank words
    encode_unigram(tokenizer, "a\nb</s>");
    EXPECT_EQ(log.count("split prompt \"a\\nb</s>\" to tokens [\"\u2581a\", \"\\n\", \"b\", \"</s>\", ]"), 1u);
}

TEST(T5UniGramTokenizer, Umt5MarkersAndCallback) {
    T5UniGramTokenizer tokenizer(true, unigram_description(3, true));
    // Here <unk> is 3, the id of "▁" too, so "▁" and the unknown run after it are one <unk>.
    EXPECT_EQ(encode_unigram(tokenizer, "a<s>b<unk>yz"), (Ids{4, 9, 3, 3}));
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

// A description laid out as the published UMT5 one: the markers <pad> 0,
// </s> 1, <s> 2 and <unk> 3, also listed as added tokens; byte pieces that
// are ordinary pieces (no byte fallback); two empty pieces; the sentinels
// last. Its normalizer is the embedded T5 description's (character map,
// blank runs to one), its pre-tokenizer the newer Metaspace form.
std::string umt5_shaped_description() {
    const nlohmann::json t5 = nlohmann::json::parse(load_t5_tokenizer_json());
    const nlohmann::json vocab = nlohmann::json::array({
        {"<pad>", 0.0}, {"</s>", 0.0}, {"<s>", 0.0}, {"<unk>", 0.0}, {"\u2581", -2.0}, {"\u2581hello", -1.0},
        {"\u2581world", -1.0}, {",", -1.5}, {"<0x09>", -5.0}, {"<0x41>", -5.0}, {"", -20.0}, {"", -20.0},
        {"<extra_id_1>", 0.0}, {"<extra_id_0>", 0.0},
    });
    nlohmann::json added = nlohmann::json::array();
    for (const auto& [id, text] : std::vector<std::pair<int, const char*>>{
             {0, "<pad>"}, {1, "</s>"}, {2, "<s>"}, {3, "<unk>"}, {12, "<extra_id_1>"}, {13, "<extra_id_0>"}}) {
        added.push_back({{"id", id}, {"content", text}, {"special", true}, {"normalized", false}});
    }
    const nlohmann::json doc = {
        {"added_tokens", added},
        {"normalizer", t5.at("normalizer")},
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"byte_fallback", false}, {"vocab", vocab}}},
    };
    return doc.dump();
}

TEST(T5UniGramTokenizer, Umt5ShapedDescription) {
    T5UniGramTokenizer tokenizer(true, umt5_shaped_description());
    const std::vector<std::pair<std::string, Ids>> cases = {
        {"", {}},
        {"hello world", {5, 6}},
        {"\uff48\uff45\uff4c\uff4c\uff4f\uff0c\uff57\uff4f\uff52\uff4c\uff44", {5, 7, 3}}, // full-width folded
        {"hello\tworld", {5, 6}},                 // a tab is a blank
        {"hello  \u3000world", {5, 6}},           // a run of blanks is one
        {"hello<s>world", {5, 2, 6}},             // <s> is an added token here
        {"\tA", {4, 3}},                          // no byte fallback: "A" is unknown
        {"x<extra_id_0>", {4, 3, 13}},            // sentinels are added tokens
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(encode_unigram(tokenizer, text), expected) << "'" << text << "'";
    }
    EXPECT_EQ(tokenizer.decode_token(10), "");
    EXPECT_EQ(tokenizer.decode_token(9), "<0x41>");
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

// A hand-made character map: a three-unit trie whose one key "a" maps to
// the replacement "é" (the replacement strings are "\xC3\xA9\0").
TEST(T5UniGramTokenizer, CharsMapLeadsTo) {
    const std::string description =
        R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "x", "add_prefix_space": true},)"
        R"( "normalizer": {"type": "Precompiled", "precompiled_charsmap": "DAAAAACAAQBhDQAAAAAAgMOpAA=="},)"
        R"( "model": {"unk_id": 0, "vocab": [["a", -1.0]]}})";
    T5UniGramTokenizer tokenizer(false, description);
    EXPECT_EQ(tokenizer.normalize("bab"), "b\u00e9b");
}

// A long run of unknown characters is one <unk> with all its bytes, however
// long the run and wherever known pieces break it.
TEST(T5UniGramTokenizer, LongUnknownRuns) {
    T5UniGramTokenizer tokenizer(false, unigram_description(2));
    const std::string run(1 << 21, 'y');
    const std::string word = "\u2581a" + run + "x" + run + "\u00e9";
    const auto pieces      = tokenizer.EncodeOptimized(word);
    ASSERT_EQ(pieces.size(), 5u);
    const std::vector<std::pair<std::string, int>> expected = {
        {"\u2581a", 4}, {run, 2}, {"x", 12}, {run, 2}, {"\u00e9", 10}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pieces[i].second, expected[i].second) << i;
        EXPECT_TRUE(pieces[i].first == expected[i].first) << i << ": " << pieces[i].first.size() << " bytes";
    }
}

// A description that gives no usable tokenizer refuses construction with a
// load error (never an escaping JSON error), so a model needing it fails to
// load instead of encoding every prompt to nothing. Numbers are range-checked
// before they are converted.
TEST(T5UniGramTokenizer, UnusableDescriptionRefused) {
    const std::string pre   = R"("pre_tokenizer": {"type": "Metaspace", "replacement": "x", "add_prefix_space": true})";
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
        {R"({"pre_tokenizer": {"type": "Metaspace", "add_prefix_space": true}, "model": {)" + vocab + "}}", malformed},
        {R"({"pre_tokenizer": {"type": "Metaspace", "replacement": 1, "add_prefix_space": true}, "model": {)" + vocab +
             "}}",
         malformed},
        {R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "x", "add_prefix_space": 1}, "model": {)" + vocab +
             "}}",
         malformed},
        {R"({"pre_tokenizer": {"replacement": "x", "add_prefix_space": true}, "model": {)" + vocab + "}}", malformed},
        // Steps this tokenizer does not run are refused by name.
        {R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": {)" + vocab + "}}",
         malformed + " (unsupported pre_tokenizer: ByteLevel)"},
        {R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}]}, "model": {)" +
             vocab + "}}",
         malformed + " (pre_tokenizer Sequence without a Metaspace step)"},
        {"{" + pre + R"(, "normalizer": {"type": "Lowercase"}, "model": {)" + vocab + "}}",
         malformed + " (unsupported normalizer: Lowercase)"},
        {"{" + pre + R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "CAAAAA=="}, "model": {)" + vocab +
             "}}",
         malformed + " (the precompiled character map's trie does not fit in it)"},
        {"{" + pre + R"(, "model": {"unk_id": 1e30, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": 2.0, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": -1, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": 2147483648, )" + vocab + "}}", malformed},
        {"{" + pre + R"(, "model": {"unk_id": "2", )" + vocab + "}}", malformed},
        // Unknown text would encode to an id that no piece has.
        {"{" + pre + R"(, "model": {"unk_id": 1, )" + vocab + "}}",
         malformed + " (unk_id 1 is outside the vocabulary, whose ids are 0 to 0)"},
        {"{" + pre + R"(, "model": {"unk_id": 2147483647, )" + vocab + "}}",
         malformed + " (unk_id 2147483647 is outside the vocabulary, whose ids are 0 to 0)"},
        // The map of CharsMapLeadsTo with the replacement of "a" starting one
        // byte into "é", and one starting past the replacements' end.
        {"{" + pre + R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "DAAAAACAAQBhDQAAAQAAgMOpAA=="}, "model": {)" +
             vocab + "}}",
         malformed + " (the precompiled character map has a replacement that starts inside a character (byte 1))"},
        {"{" + pre + R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "DAAAAACAAQBhDQAABAAAgMOpAA=="}, "model": {)" +
             vocab + "}}",
         malformed + " (the precompiled character map has a replacement past its end)"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT([&] { T5UniGramTokenizer(false, c.text); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(c.message)))
            << c.text;
    }
    EXPECT_NO_THROW(T5UniGramTokenizer(false, "{" + pre + R"(, "model": {)" + vocab + "}}"));
    EXPECT_NO_THROW(T5UniGramTokenizer(false, "{" + pre + R"(, "model": {"unk_id": 0, )" + vocab + "}}"));
    for (const bool umt5 : {false, true}) {
        const std::string built_in = umt5 ? load_umt5_tokenizer_json() : load_t5_tokenizer_json();
        if (built_in.empty()) {
            // Where the description is published and how a build is given it.
            EXPECT_THAT([&] { T5UniGramTokenizer{umt5}; },
                        testing::ThrowsMessage<std::runtime_error>(testing::AllOf(
                            testing::HasSubstr("google/umt5-xxl"), testing::HasSubstr("https://huggingface.co/"),
                            testing::HasSubstr("the \"tokenizer\" option"),
                            testing::HasSubstr("-DVX_UMT5_TOKENIZER_JSON="))));
        } else {
            T5UniGramTokenizer tokenizer(umt5);
            EXPECT_EQ(tokenizer.status(), 0);
        }
    }
}

} // namespace
