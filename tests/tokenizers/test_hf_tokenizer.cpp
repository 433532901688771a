/*
 * Tests HFTokenizer from the outside: small JSON descriptions are built in memory, written to
 * temporary files and loaded. Most tests start from base() or description(), change a few members,
 * and compare ids, words, decoded text or error messages with literal values. Token ids follow
 * list order, so an expected id is the token's position in the vocabulary list. The last test
 * compares BPE with a simple reference implementation on random words.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/capture.h"
#include "tokenizers/hf_tokenizer.h"

namespace {

using json  = nlohmann::json;
using Ids   = std::vector<int>;
using Texts = std::vector<std::string>;

// Writes a description into the test's folder; every call gets its own file.
std::string write_description(const std::string& text) {
    // The counter lives as long as the process, so a later description cannot overwrite the file
    // of an earlier one.
    static int counter = 0;
    const std::string path = vx_test::temp_dir() + "/tokenizer" + std::to_string(counter++) + ".json";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before its path is returned. Binary mode keeps line feeds and malformed
    // bytes as they are.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::unique_ptr<HFTokenizer> load(const json& description) {
    return std::make_unique<HFTokenizer>(write_description(description.dump()));
}

// The message a description is refused with, or "loaded".
std::string load_error(const std::string& text) {
    // Only std::exception is turned into text. Anything else thrown by the constructor leaves this
    // function and fails the calling test.
    try {
        HFTokenizer tokenizer(write_description(text));
        return "loaded";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Tokens numbered in list order; merges as [left, right] pairs.
json description(const Texts& vocab, const std::vector<std::pair<std::string, std::string>>& merges = {}) {
    json d;
    d["model"]["type"]   = "BPE";
    // Vocabulary and merges are created explicitly, so empty arguments still give {} and [] and
    // not missing members.
    d["model"]["vocab"]  = json::object();
    d["model"]["merges"] = json::array();
    for (size_t i = 0; i < vocab.size(); ++i) {
        d["model"]["vocab"][vocab[i]] = i;
    }
    for (const auto& [left, right] : merges) {
        d["model"]["merges"].push_back({left, right});
    }
    return d;
}

// A small description every refusal case starts from: a, b, c, ab, abc.
json base() { return description({"a", "b", "c", "ab", "abc"}, {{"a", "b"}, {"ab", "c"}}); }

Ids encode(HFTokenizer& t, const std::string& text, SpecialTokenCallback callback = {}) {
    Ids ids;
    std::string error;
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns ids. After a failure the caller still compares whatever ids came back.
    EXPECT_TRUE(t.encode(text, ids, std::move(callback), &error)) << error;
    return ids;
}

// The words BPE would see: a callback that takes every word reveals them.
Texts words(HFTokenizer& t, const std::string& text) {
    Texts seen;
    Ids ids;
    // The callback returns true without adding ids, which claims the word and keeps it from BPE.
    // That is why ids must be empty afterwards. Words arrive already normalised, split and
    // byte-mapped.
    EXPECT_TRUE(t.encode(text, ids, [&](std::string& word, Ids&) {
        seen.push_back(word);
        return true;
    }));
    EXPECT_TRUE(ids.empty());
    return seen;
}

std::string decode(const HFTokenizer& t, const Ids& ids) {
    std::string text;
    std::string error;
    EXPECT_TRUE(t.decode(ids, text, &error)) << error;
    return text;
}

json pattern_string(const std::string& literal) { return {{"String", literal}}; }

// Depth 0 is the bare Lowercase step and each further level wraps it in one Sequence, so depth 2
// gives Sequence[Sequence[Lowercase]]. The tests place the limit exactly: 31 loads and 32 is
// refused.
json nested_normalizer(int depth) {
    json step = {{"type", "Lowercase"}};
    for (int i = 0; i < depth; ++i) {
        // json::array forces a list of one element; plain braces around a single json value may be
        // taken as a copy of that value.
        step = {{"type", "Sequence"}, {"normalizers", json::array({step})}};
    }
    return step;
}

// ---- loading ------------------------------------------------------------------------------------

TEST(HFTokenizerLoad, RefusedDescriptions) {
    using Edit = std::function<void(json&)>;
    const auto added = [](json token) {
        // The token is captured by value because the edit runs later, in the loop over the cases,
        // when the parameter of the outer lambda is gone.
        return [token](json& d) { d["added_tokens"] = json::array({token}); };
    };
    const auto post = [](json processor) { return [processor](json& d) { d["post_processor"] = processor; }; };
    const auto special = [](const std::string& name) { return json{{"SpecialToken", {{"id", name}, {"type_id", 0}}}}; };
    const json seq_a   = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
    // "a" and "b" carry the ids they have in base(), so they are valid markers. "ab" has two ids
    // and serves only the multi-ID case.
    const json specials = {{"a", {{"id", "a"}, {"ids", {0}}, {"tokens", {"a"}}}},
                           {"b", {{"id", "b"}, {"ids", {1}}, {"tokens", {"b"}}}},
                           {"ab", {{"id", "ab"}, {"ids", {0, 1}}, {"tokens", {"a", "b"}}}}};
    const auto templ = [&](json single) {
        return json{{"type", "TemplateProcessing"}, {"single", single}, {"special_tokens", specials}};
    };
    // Each edit spoils base() in one respect. Its vocabulary uses ids 0 to 4, so a new added token
    // must have id 5: id 6 leaves a gap, and "a" with id 5 contradicts its id 0. 2147483648 is one
    // above the int32 maximum. The legacy merge " b" does have its one space, so it passes the
    // format check and fails on the missing empty token.
    const struct {
        Edit edit;
        std::string message;
    } cases[] = {
        {[](json& d) { d["version"] = "2.0"; }, "unsupported version"},
        {[](json& d) { d["padding"] = json::object(); }, "JSON padding is unsupported; padding is controlled by the text encoder"},
        {[](json& d) { d["truncation"] = json::object(); },
         "JSON truncation is unsupported; truncation is controlled by the text encoder"},
        {[](json& d) { d["model"]["type"] = "WordPiece"; }, "only BPE models are supported"},
        {[](json& d) { d["model"]["dropout"] = 0.1; }, "BPE dropout is unsupported"},
        {[](json& d) { d["model"]["continuing_subword_prefix"] = "##"; }, "nonempty continuing_subword_prefix is unsupported"},
        {[](json& d) { d["model"]["vocab"] = json::array(); }, "BPE vocab must be an object"},
        {[](json& d) { d["model"]["vocab"]["d"] = 1.5; }, "token ID must be an integer"},
        {[](json& d) { d["model"]["vocab"]["d"] = "5"; }, "token ID must be an integer"},
        {[](json& d) { d["model"]["vocab"]["d"] = -1; }, "token ID outside int32 range"},
        {[](json& d) { d["model"]["vocab"]["d"] = 2147483648LL; }, "token ID outside int32 range"},
        {[](json& d) { d["model"]["vocab"]["d"] = 18446744073709551615ULL; }, "token ID outside int32 range"},
        {[](json& d) { d["model"]["vocab"]["d"] = 0; }, "conflicting token ID 0"},
        {[](json& d) { d["model"]["unk_token"] = "<unk>"; }, "unk_token is absent from vocab"},
        {[](json& d) { d["model"]["merges"] = json::object(); }, "BPE merges must be an array"},
        {[](json& d) { d["model"]["merges"] = {"a b c"}; }, "invalid legacy BPE merge"},
        {[](json& d) { d["model"]["merges"] = {"ab"}; }, "invalid legacy BPE merge"},
        {[](json& d) { d["model"]["merges"] = {" b"}; }, "BPE merge references a missing vocab token"},
        {[](json& d) { d["model"]["merges"] = json::array({json::array({"a", "b", "c"})}); }, "BPE merge must contain two tokens"},
        {[](json& d) { d["model"]["merges"] = {7}; }, "BPE merge must contain two tokens"},
        {[](json& d) { d["model"]["merges"] = json::array({json::array({"b", "a"})}); }, "BPE merge references a missing vocab token"},
        {[](json& d) { d["normalizer"] = {{"type", "NFKC"}}; }, "unsupported normalizer: NFKC"},
        {[](json& d) { d["pre_tokenizer"] = {{"type", "Metaspace"}}; }, "unsupported pre_tokenizer: Metaspace"},
        {[](json& d) { d["pre_tokenizer"] = {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "b"}}; },
         "unsupported pre_tokenizer: Replace"},
        {[](json& d) { d["decoder"] = {{"type", "Sequence"}, {"decoders", {{{"type", "Fuse"}}, {{"type", "Strip"}}}}}; },
         "unsupported decoder: Strip"},
        {[](json& d) { d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Merged"}}; },
         "unsupported Split behavior: Merged"},
        {[](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "a"}, {"Regex", "a"}}}, {"content", ""}}; },
         "invalid String/Regex pattern"},
        {[](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Glob", "a*"}}}, {"content", ""}}; },
         "unsupported pattern"},
        {[](json& d) { d["normalizer"] = nested_normalizer(32); }, "normalizer nesting is too deep"},
        {added({{"id", 5}, {"content", "x"}, {"lstrip", true}}), "added_tokens.lstrip=true is unsupported"},
        {added({{"id", 5}, {"content", "x"}, {"rstrip", true}}), "added_tokens.rstrip=true is unsupported"},
        {added({{"id", 5}, {"content", "x"}, {"single_word", true}}), "added_tokens.single_word=true is unsupported"},
        {added({{"id", 5}, {"content", ""}}), "empty added token is unsupported"},
        {added({{"id", 6}, {"content", "x"}}), "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers"},
        {added({{"id", 5}, {"content", "a"}}), "conflicting ID for token a"},
        {[](json& d) {
             // The replacement deletes every "x", so the added token "xx" becomes empty after
             // normalisation and could not be searched for.
             d["normalizer"]   = {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", ""}};
             d["added_tokens"] = {{{"id", 5}, {"content", "xx"}}};
         },
         "added token normalizes to an empty string"},
        {post({{"type", "BertProcessing"}}), "unsupported post_processor: BertProcessing"},
        {post({{"type", "RobertaProcessing"}, {"cls", "a"}, {"sep", {"b", 1}}}), "invalid postprocessor special token"},
        {post({{"type", "RobertaProcessing"}, {"cls", {"a", 1}}, {"sep", {"b", 1}}}),
         "postprocessor token/ID does not match vocab"},
        {post(templ({special("a"), seq_a, seq_a})), "single template must contain exactly one sequence A"},
        {post(templ({{{"Sequence", {{"id", "B"}, {"type_id", 0}}}}})), "single template must contain exactly one sequence A"},
        {post(templ({special("a")})), "single template has no sequence A"},
        {post(templ({special("a"), special("b"), seq_a})), "single template supports at most one prefix and one suffix token"},
        {post(templ({seq_a, special("ab")})), "multi-ID template special tokens are unsupported"},
    };
    for (const auto& c : cases) {
        // A fresh description for each case keeps one edit from hiding behind an earlier one.
        json d = base();
        c.edit(d);
        EXPECT_EQ(load_error(d.dump()), "tokenizer.json: " + c.message) << d.dump();
    }

    // Only the 16 characters of the common prefix are compared, as the wording after it is not
    // fixed by this test.
    EXPECT_EQ(load_error("").substr(0, 16), "tokenizer.json: ");
    try {
        // The handler below accepts std::runtime_error only; another exception type would escape
        // and fail the test.
        HFTokenizer missing("/nonexistent/tokenizer.json");
        ADD_FAILURE() << "a missing file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tokenizer.json: cannot open /nonexistent/tokenizer.json");
    }
}

TEST(HFTokenizerLoad, MalformedJsonIsAMessageNotACrash) {
    const std::string valid = base().dump();
    // The inputs cover broken syntax, brackets nested 200000 and 100000 deep, numbers too large
    // for their type, invalid UTF-8, a lone surrogate, and valid JSON whose members are missing or
    // have the wrong type. Deep nesting matters because a recursive parser or destructor could
    // exhaust the stack.
    const std::string malformed[] = {
        "{",
        "[]",
        "\"model\"",
        valid.substr(0, valid.size() / 2),
        std::string(200000, '[') + std::string(200000, ']'),
        "{\"model\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 1e999}, \"merges\": []}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 123456789012345678901234567890}, \"merges\": []}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\xff\": 0}, \"merges\": []}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"\\ud800\": 0}, \"merges\": []}}",
        "{\"model\": \"BPE\"}",
        "{\"model\": {\"type\": 7, \"vocab\": {}, \"merges\": []}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {}}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0}, \"merges\": [[\"a\", 0]]}}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}, \"added_tokens\": [{\"id\": 0}]}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}, \"normalizer\": [1]}",
        "{\"model\": {\"type\": \"BPE\", \"vocab\": {}, \"merges\": []}, \"added_tokens\": 5}",
    };
    for (const std::string& text : malformed) {
        const std::string message = load_error(text);
        // If a text were accepted, load_error would give "loaded", which differs from the prefix,
        // so wrong acceptance fails here as well.
        EXPECT_EQ(message.substr(0, 16), "tokenizer.json: ") << text.substr(0, 100) << " -> " << message;
    }
}

TEST(HFTokenizerLoad, AcceptedVariantsAndMarkers) {
    // Loads: no version, dropout 0 or null, steps nested down to depth 31, an
    // added token already in the vocabulary (does not advance the id counter).
    for (const auto& edit : std::vector<std::function<void(json&)>>{
             [](json& d) { d["model"]["dropout"] = 0.0; },
             [](json& d) { d["model"]["dropout"] = nullptr; },
             [](json& d) { d["normalizer"] = nested_normalizer(31); },
             [](json& d) { d["added_tokens"] = {{{"id", 0}, {"content", "a"}}, {{"id", 5}, {"content", "x"}}}; },
         }) {
        json d = base();
        edit(d);
        EXPECT_EQ(load_error(d.dump()), "loaded") << d.dump();
    }

    // Markers from the post-processor, seen through pad_tokens.
    const struct {
        // A null or ByteLevel processor adds no markers. With RobertaProcessing, {4} becomes cls
        // 0, then 4, then sep 1, and one padding 0 fills the length of 4. In the templates "<s>"
        // and "</s>" are only labels: the marker's id comes from "ids", and "tokens" names the
        // matching vocabulary entry.
        json post;
        Ids padded; // of the ids {4}, padded to 4
    } markers[] = {
        {nullptr, {4, 0, 0, 0}},
        {{{"type", "ByteLevel"}}, {4, 0, 0, 0}},
        {{{"type", "RobertaProcessing"}, {"cls", {"a", 0}}, {"sep", {"b", 1}}}, {0, 4, 1, 0}},
        {{{"type", "TemplateProcessing"},
          {"single", {{{"SpecialToken", {{"id", "<s>"}}}}, {{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "</s>"}}}}}},
          {"special_tokens", {{"<s>", {{"ids", {1}}, {"tokens", {"b"}}}}, {"</s>", {{"ids", {2}}, {"tokens", {"c"}}}}}}},
         {1, 4, 2, 0}},
        {{{"type", "TemplateProcessing"},
          {"single", {{{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "</s>"}}}}}},
          {"special_tokens", {{"</s>", {{"ids", {2}}, {"tokens", {"c"}}}}}}},
         {4, 2, 0, 0}},
    };
    for (const auto& m : markers) {
        json d              = base();
        d["post_processor"] = m.post;
        auto t              = load(d);
        // Padding id 0 is in effect because set_padding is not called on this tokenizer.
        Ids ids             = {4};
        t->pad_tokens(ids, nullptr, nullptr, 4, 0, false);
        EXPECT_EQ(ids, m.padded) << m.post.dump();
    }
}

TEST(HFTokenizerLoad, VocabularySizeAndPadding) {
    json d            = base();
    // Id 5 directly follows the five vocabulary entries, which makes 5 the highest id and six the
    // smallest sufficient number of rows.
    d["added_tokens"] = {{{"id", 5}, {"content", "<pad>"}, {"special", true}}};
    auto t            = load(d);
    EXPECT_EQ(t->token_to_id("<pad>"), 5);
    EXPECT_EQ(t->token_to_id("abc"), 4);
    EXPECT_EQ(t->token_to_id("zz"), -1);
    // With true the padding goes in front: {0} padded to 3 becomes {5, 5, 0}. No post-processor is
    // set, so no markers appear.
    t->set_padding(5, true);
    Ids ids = {0};
    t->pad_tokens(ids, nullptr, nullptr, 3, 0, false);
    EXPECT_EQ(ids, Ids({5, 5, 0}));
    EXPECT_NO_THROW(t->validate_vocab_size(6));
    // With 5 rows the padding id 0 is valid, so the message must come from token 5. With 6 rows
    // all tokens fit and only the padding id is wrong, once just past the end and once negative.
    const struct {
        int64_t rows;
        int pad;
        std::string message;
    } cases[] = {
        {0, 0, "text encoder has no token embedding rows"},
        {5, 0, "token ID 5 exceeds text encoder vocabulary (5)"},
        {6, 6, "padding ID exceeds text encoder vocabulary"},
        {6, -1, "padding ID exceeds text encoder vocabulary"},
    };
    for (const auto& c : cases) {
        // The padding id stays in the tokenizer, so it is set again before every check.
        t->set_padding(c.pad, false);
        try {
            t->validate_vocab_size(c.rows);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "tokenizer.json: " + c.message);
        }
    }
}

// ---- encoding -----------------------------------------------------------------------------------

TEST(HFTokenizerEncode, NoStepsRunsBpeOnTheWholeTextAndDecodeJoinsWithSpaces) {
    auto t = load(base());
    // The first merge turns a b c a b into ab c ab, the second gives abc ab, hence 4 and 3.
    EXPECT_EQ(encode(*t, "abcab"), Ids({4, 3}));
    EXPECT_EQ(encode(*t, ""), Ids());
    EXPECT_EQ(decode(*t, {4, 3, 0}), "abc ab a");
}

TEST(HFTokenizerEncode, SplitBehaviours) {
    // Returns a tokenizer whose only step before BPE is one Split, so the words seen by the
    // callback are exactly the pieces of that split.
    const auto split = [](json pattern, const std::string& behavior, bool invert) {
        json d             = base();
        d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", pattern}, {"behavior", behavior}, {"invert", invert}};
        return load(d);
    };
    const json blank = pattern_string(" ");
    // A match with nothing before it stands alone under MergedWithPrevious, so " a  b " starts
    // with the word " ". Contiguous joins neighbouring matches where Isolated keeps two blanks
    // apart. Invert swaps matches and gaps: "ab c" with Removed leaves only " ". An empty pattern
    // splits between characters, not bytes, so "é" stays whole.
    const struct {
        json pattern;
        std::string behavior;
        bool invert;
        std::string text;
        Texts words;
    } cases[] = {
        {blank, "MergedWithPrevious", false, "a b c", {"a ", "b ", "c"}},
        {blank, "MergedWithNext", false, "a b c", {"a", " b", " c"}},
        {blank, "Isolated", false, "a b c", {"a", " ", "b", " ", "c"}},
        {blank, "Removed", false, "a b c", {"a", "b", "c"}},
        {blank, "Contiguous", false, "a  b c", {"a", "  ", "b", " ", "c"}},
        {blank, "Isolated", false, "a  b", {"a", " ", " ", "b"}},
        {blank, "MergedWithPrevious", false, " a  b ", {" ", "a ", " ", "b "}},
        {blank, "Removed", true, "ab c", {" "}},
        {blank, "MergedWithPrevious", true, "a b", {"a", " b"}},
        {pattern_string(""), "Isolated", false, "aé b", {"a", "é", " ", "b"}},
        {{{"Regex", "\\p{N}+"}}, "Isolated", false, "ab12c3", {"ab", "12", "c", "3"}},
        {{{"Regex", "\\s+"}}, "Removed", false, " a \t b\n", {"a", "b"}},
    };
    for (const auto& c : cases) {
        auto t = split(c.pattern, c.behavior, c.invert);
        EXPECT_EQ(words(*t, c.text), c.words) << c.behavior << " invert " << c.invert << " '" << c.text << "'";
    }
    // Words are merged only within themselves.
    auto t = split(blank, "Removed", false);
    EXPECT_EQ(encode(*t, "ab abc a"), Ids({3, 4, 0}));
}

TEST(HFTokenizerEncode, ByteLevelPrefixSpace) {
    // The byte-level step writes each byte as a printable character: a blank becomes C4 A0, a line
    // feed C4 8A, and the two bytes of "é" become two characters. The prefix blank is added only
    // if the text does not start with one, so "hello" and " hello" give the same word. Without the
    // regex the whole text is one word.
    const struct {
        bool add_prefix_space;
        bool use_regex;
        std::string text;
        // The expected text before "42" is a separate literal because a hex escape takes all hex
        // digits that follow it.
        Texts words;
    } cases[] = {
        {true, true, "hello", {"\xC4\xA0hello"}},
        {true, true, " hello", {"\xC4\xA0hello"}},
        {true, true, "hi  you's 42!", {"\xC4\xA0hi", "\xC4\xA0", "\xC4\xA0you", "'s", "\xC4\xA0" "42", "!"}},
        {false, true, "hello world", {"hello", "\xC4\xA0world"}},
        {true, false, "hello world", {"\xC4\xA0hello\xC4\xA0world"}},
        {false, false, "\n\xC3\xA9", {"\xC4\x8A\xC3\x83\xC2\xA9"}},
    };
    for (const auto& c : cases) {
        json d             = base();
        d["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", c.add_prefix_space}, {"use_regex", c.use_regex}};
        auto t             = load(d);
        EXPECT_EQ(words(*t, c.text), c.words) << c.text;
    }
}

// Lower-cases; "RAW" is found in the raw text, "NORM" (key "norm") in the
// normalised text, and "no" is a shorter added token inside "norm".
std::unique_ptr<HFTokenizer> added_token_tokenizer() {
    // Ids 0 to 8 are the single characters and the added tokens continue with 9 to 12. The
    // vocabulary has no capitals, so upper-case text gives ids only through the normaliser or an
    // added token.
    json d            = description({"r", "a", "w", "n", "o", "m", "<", ">", "x"});
    d["normalizer"]   = {{"type", "Lowercase"}};
    d["added_tokens"] = {
        {{"id", 9}, {"content", "RAW"}, {"normalized", false}, {"special", true}},
        {{"id", 10}, {"content", "NORM"}, {"special", true}},
        {{"id", 11}, {"content", "no"}, {"normalized", false}},
        {{"id", 12}, {"content", "<x>"}, {"normalized", false}},
    };
    return load(d);
}

TEST(HFTokenizerEncode, AddedTokenTries) {
    auto t = added_token_tokenizer();
    EXPECT_EQ(encode(*t, "RAW"), Ids({9}));
    // Lower-case "raw" does not match, because the search in the raw text respects case; the word
    // falls to BPE as three characters.
    EXPECT_EQ(encode(*t, "raw"), Ids({0, 1, 2}));
    EXPECT_EQ(encode(*t, "NORM"), Ids({10}));
    EXPECT_EQ(encode(*t, "norm"), Ids({11, 0, 5})); // the raw "no" is cut out first
    // The raw search for "no" misses "No". After lower-casing the text is "norm", which matches
    // the key of token 10.
    EXPECT_EQ(encode(*t, "NoRM"), Ids({10}));
    EXPECT_EQ(encode(*t, "xRAWNORMx"), Ids({8, 9, 10, 8}));
    // Special added tokens vanish from decoded text; the others stay.
    EXPECT_EQ(decode(*t, {9, 8, 11, 10}), "x no");
}

TEST(HFTokenizerEncode, RunTimeSpecialTokens) {
    auto t = added_token_tokenizer();
    t->add_special_token("<X>");
    t->add_special_token("<x>");
    // An empty token is registered too, and the results below must be the same as without it.
    t->add_special_token("");
    Texts asked;
    // Returning true makes the callback's ids final, here 100 for "<X>". Returning false hands the
    // text back to the tokenizer. Every non-empty text offered is recorded, so the tests can check
    // what was asked and in which order.
    const auto taking = [&](std::string& text, Ids& ids) {
        if (!text.empty()) { // the empty text around a match is a word too
            asked.push_back(text);
        }
        if (text == "<X>") {
            ids.push_back(100);
            return true;
        }
        return false;
    };
    // Without a callback the run-time tokens are ordinary text.
    EXPECT_EQ(encode(*t, "<X>"), Ids({6, 8, 7}));
    // Raw match: the callback's ids stand.
    EXPECT_EQ(encode(*t, "x<X>x", taking), Ids({8, 100, 8}));
    // Declined, with an added token of the same length: its id is used.
    asked.clear();
    EXPECT_EQ(encode(*t, "<x>", taking), Ids({12}));
    EXPECT_EQ(asked, Texts({"<x>"}));
    // Found only after normalisation: the callback receives the text as
    // registered; declined, the normalised range is one word (the added
    // token "NORM" inside it is not looked for again).
    asked.clear();
    t->add_special_token("<NoRm>");
    // The raw text differs in case from "<NoRm>", so the match comes only after lower-casing. Both
    // offers are declined and BPE runs on "<norm>", giving one id for each of its six characters.
    EXPECT_EQ(encode(*t, "<NORM>", taking), Ids({6, 3, 4, 0, 5, 7}));
    EXPECT_EQ(asked, Texts({"<NoRm>", "<norm>"}));
}

TEST(HFTokenizerEncode, UnknownCharactersAndByteFallback) {
    const struct {
        bool fuse_unk;
        bool byte_fallback;
        bool with_unk;
        std::string text;
        Ids ids;
    } cases[] = {
        {false, false, true, "a??b?", {0, 2, 2, 1, 2}},
        {true, false, true, "a??b?", {0, 2, 1, 2}},
        {false, false, false, "a??b?", {0, 1}},
        // "é" has both byte tokens, "€" (E2 82 AC) lacks 0x82.
        {false, true, true, "\xC3\xA9", {3, 4}},
        // A pending unknown is not flushed before byte tokens: it follows them.
        {false, true, true, "?\xC3\xA9?", {3, 4, 2, 2}},
        {true, true, true, "\xE2\x82\xAC\xE2\x82\xAC", {2}},
    };
    for (const auto& c : cases) {
        json d = description({"a", "b", "<unk>", "<0xC3>", "<0xA9>", "<0xE2>", "<0xAC>"});
        if (c.with_unk) {
            d["model"]["unk_token"] = "<unk>";
        }
        d["model"]["fuse_unk"]      = c.fuse_unk;
        d["model"]["byte_fallback"] = c.byte_fallback;
        auto t                      = load(d);
        EXPECT_EQ(encode(*t, c.text), c.ids) << c.text << " fuse " << c.fuse_unk << " fallback " << c.byte_fallback;
    }
}

TEST(HFTokenizerEncode, MergeOptions) {
    // Ranks decide the order: "bc" merges before "ab" although it comes later.
    json ranked = description({"a", "b", "c", "ab", "bc", "abc"}, {{"b", "c"}, {"a", "b"}});
    // The merge of b and c has rank 0 and leaves a bc. No merge joins these two, so the token
    // "abc" is not reached although it exists.
    EXPECT_EQ(encode(*load(ranked), "abc"), Ids({0, 4}));
    // With ignore_merges a word that is a whole token is taken as it is.
    ranked["model"]["ignore_merges"] = true;
    EXPECT_EQ(encode(*load(ranked), "abc"), Ids({5}));
    // "abcabc" is not a token itself, so the merges still apply to it.
    EXPECT_EQ(encode(*load(ranked), "abcabc"), Ids({0, 4, 0, 4}));
    // The end-of-word suffix marks the last character of every word.
    json suffixed = description({"a", "b", "b</w>", "ab</w>", "ab"}, {{"a", "b</w>"}});
    suffixed["model"]["end_of_word_suffix"] = "</w>";
    suffixed["pre_tokenizer"] = {{"type", "Split"}, {"pattern", pattern_string(" ")}, {"behavior", "Removed"}};
    // "ab" starts as a and b</w>, which merge into id 3. "ba" starts as b and a</w>; the latter is
    // not in the vocabulary and no unk_token is set, so only id 1 remains.
    EXPECT_EQ(encode(*load(suffixed), "ab ba"), Ids({3, 1}));
    // Legacy merge strings cut at their one space.
    json legacy = base();
    // The order is reversed against base(), yet the result is the same: "ab c" cannot apply until
    // "a b" has produced "ab".
    legacy["model"]["merges"] = {"ab c", "a b"};
    EXPECT_EQ(encode(*load(legacy), "abc"), Ids({4}));
}

TEST(HFTokenizerEncode, Normalisers) {
    // "e" and the combining accent have their own ids 3 and 4, so a missing composition would show
    // as {3, 4} instead of {2}.
    json d          = description({"i", "\xCC\x87", "\xC3\xA9", "e", "\xCC\x81", "_", "x"});
    const json replace = {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", "_"}};
    // The steps run in list order: compose, lower-case, then replace each run of white space by a
    // single "_". Three blanks of different kinds in a row therefore give one id 5.
    d["normalizer"]    = {{"type", "Sequence"},
                          {"normalizers", json::array({{{"type", "NFC"}}, {{"type", "Lowercase"}}, replace})}};
    auto t = load(d);
    EXPECT_EQ(encode(*t, "e\xCC\x81"), Ids({2}));          // composed
    EXPECT_EQ(encode(*t, "\xC3\x89"), Ids({2}));           // É lowered
    EXPECT_EQ(encode(*t, "\xC4\xB0"), Ids({0, 1}));        // İ becomes i + combining dot
    EXPECT_EQ(encode(*t, "x \t\nX"), Ids({6, 5, 6}));
}

TEST(HFTokenizerEncode, FailuresReturnFalseWithAReason) {
    json d             = base();
    // The nested repeats can divide a run of "a" in a huge number of ways. With 1000 of them and
    // no "b", the search runs into the regex engine's limit, which must be reported as a failed
    // encode.
    d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(?:a+)+(?:a+)+b"}}}, {"behavior", "Isolated"}};
    auto t             = load(d);
    const struct {
        std::string text;
        std::string prefix;
    } cases[] = {
        {"ab\xFF", "tokenizer.json: invalid UTF-8 input"},
        {"a\xED\xA0\x80", "tokenizer.json: invalid UTF-8 input"},
        {"\xC0\xAF", "tokenizer.json: invalid UTF-8 input"},
        {std::string(1000, 'a'), "tokenizer.json: regex search failed: "},
    };
    for (const auto& c : cases) {
        // The ids start non-empty to show that a failed call clears what the caller passed in.
        // "ab\xFF" also shows that the valid start of a text leaves no ids behind.
        Ids ids = {1, 2};
        std::string error;
        EXPECT_FALSE(t->encode(c.text, ids, {}, &error));
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << error;
    }
    // Without an error text the reason is logged.
    vx_test::LogCapture log;
    Ids ids;
    // This call passes no error string, so the message must appear in the captured log, and
    // exactly once.
    EXPECT_FALSE(t->tokenize("\xFF", ids, {}, true, 4, 0, false));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(log.count("tokenizer.json: invalid UTF-8 input"), 1u);
}

// ---- decoding -----------------------------------------------------------------------------------

TEST(HFTokenizerDecode, DecoderSteps) {
    // Tokens: byte-level text, byte tokens, "▁" words.
    json d = description({"\xC4\xA0hi", "h\xE2\x82\xAC", "<0xE2>", "<0x96>", "<0x81>", "\xE2\x96\x81" "a", "b", "<0x41>",
                          "\xC3\xA2", "\xC4\xB8", "A", "\xC3\xB0", "\xC4\xA2"});
    const json byte_level = {{"type", "ByteLevel"}};
    // The order matters: "▁" is replaced before byte tokens are joined, so a "▁" assembled from
    // the tokens E2, 96 and 81 stays as it is.
    const json sentencepiece = {{"type", "Sequence"},
                                {"decoders",
                                 {{{"type", "Replace"}, {"pattern", pattern_string("\xE2\x96\x81")}, {"content", " "}},
                                  {{"type", "ByteFallback"}},
                                  {{"type", "Fuse"}}}}};
    // The two decoders treat bad bytes differently. ByteLevel turns E2 96 into one replacement
    // character and keeps the "A" after it. ByteFallback gives one replacement for each byte token
    // of an invalid run, so E2 96 41 becomes three, even though 41 alone is valid. The unknown id
    // 99 is skipped, and with a decoder no blanks are put between tokens.
    const struct {
        json decoder;
        Ids ids;
        std::string text;
    } cases[] = {
        {byte_level, {0, 0}, " hi hi"},
        // A token that is not all byte characters keeps its own text.
        {byte_level, {1, 0}, "h\xE2\x82\xAC hi"},
        // Maximal ill-formed subparts: E2 96 then "A"; F0 alone, then 80.
        {byte_level, {8, 9, 10}, "\xEF\xBF\xBD" "A"},
        {byte_level, {11, 12}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {sentencepiece, {2, 3, 4}, "\xE2\x96\x81"},
        {sentencepiece, {5, 2, 6}, " a\xEF\xBF\xBD" "b"},
        {sentencepiece, {2, 3, 7}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {sentencepiece, {6, 99, 5}, "b a"},
    };
    for (const auto& c : cases) {
        json described       = d;
        described["decoder"] = c.decoder;
        EXPECT_EQ(decode(*load(described), c.ids), c.text) << c.decoder.dump();
    }
}

// ---- BPE against a plain reference --------------------------------------------------------------

TEST(HFTokenizerEncode, HeapBpeEqualsNaiveBpeOnRandomWords) {
    // The fixed seed yields the same vocabulary, merges and words on every run, so a mismatch can
    // be reproduced.
    std::mt19937 rng(1234);
    const Texts alphabet = {"a", "b", "c", "d", "\xC3\xA9"};
    Texts vocab          = alphabet;
    std::map<std::string, int> ids;
    for (size_t i = 0; i < vocab.size(); ++i) {
        ids[vocab[i]] = static_cast<int>(i);
    }
    // Random merges of existing tokens; some pairs repeat (the last rank counts)
    // and some tokens can be made in more than one way.
    std::map<std::pair<int, int>, std::pair<int, int>> merges; // (left, right) -> (rank, merged)
    std::vector<std::pair<std::string, std::string>> merge_list;
    for (int rank = 0; rank < 300; ++rank) {
        const std::string left  = vocab[rng() % vocab.size()];
        const std::string right = vocab[rng() % vocab.size()];
        // Limits tokens to 12 bytes. A skipped pair uses up no rank, since ranks come from the
        // length of merge_list and not from the loop counter.
        if (left.size() + right.size() > 12) {
            continue;
        }
        const std::string joined = left + right;
        // A joined text that already exists keeps its id, so "ab" + "c" and "a" + "bc" can both
        // lead to the same token.
        if (ids.count(joined) == 0) {
            ids[joined] = static_cast<int>(vocab.size());
            vocab.push_back(joined);
        }
        // The rank is read before the pair is appended and so equals its index in merge_list.
        // Assignment overwrites the entry of a repeated pair, which makes the last rank count.
        merges[{ids[left], ids[right]}] = {static_cast<int>(merge_list.size()), ids[joined]};
        merge_list.emplace_back(left, right);
    }
    auto t = load(description(vocab, merge_list));

    // Plain BPE as the reference: scan all neighbouring pairs, merge the one with the lowest rank,
    // and start again until no pair can merge. Every round removes one symbol, so the loop ends.
    const auto naive = [&](const std::string& word) {
        Ids symbols;
        for (size_t i = 0; i < word.size();) {
            // A lead byte of C0 or above is taken as the start of a two-byte character, which is
            // enough because "é" is the only non-ASCII character in the alphabet.
            const size_t n = static_cast<unsigned char>(word[i]) >= 0xC0 ? 2 : 1;
            symbols.push_back(ids.at(word.substr(i, n)));
            i += n;
        }
        for (;;) {
            int best_rank = -1;
            size_t best   = 0;
            for (size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto found = merges.find({symbols[i], symbols[i + 1]});
                // The strict comparison keeps the leftmost of several pairs with equal rank. In
                // "aaa" with a merge for a and a, the first two are joined.
                if (found != merges.end() && (best_rank < 0 || found->second.first < best_rank)) {
                    best_rank = found->second.first;
                    best      = i;
                }
            }
            if (best_rank < 0) {
                return symbols;
            }
            // The merged symbol replaces the left one before the right one is erased, as the
            // lookup needs both ids.
            symbols[best] = merges.at({symbols[best], symbols[best + 1]}).second;
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
    };
    for (int w = 0; w < 1000; ++w) {
        std::string word;
        const size_t length = 1 + rng() % 24;
        for (size_t i = 0; i < length; ++i) {
            // Every third word uses only "a" and "b", which produces long repeats and many equal
            // ranks, where the order of merges is most easily wrong.
            word += alphabet[rng() % (w % 3 == 0 ? 2 : alphabet.size())];
        }
        ASSERT_EQ(encode(*t, word), naive(word)) << word;
    }
}

} // namespace
