/*
 * Checks the built-in tokenizers against fixed token ids, so a change in vocabulary order, merge
 * order or pre-splitting shows up as a different number. Most tests go through small helpers that
 * turn text into ids, pre-split pieces or per-token texts and compare whole lists. The tokenizers
 * sit in function-local statics shared by the tests, so a test that altered one would affect those
 * after it. The last test runs the five shared tokenizers over the same malformed inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

using Ids    = std::vector<int>;
using Floats = std::vector<float>;
using Texts  = std::vector<std::string>;

// Built once: the large vocabularies take a while to load.
CLIPTokenizer& clip() {
    // The first call constructs the object and later calls return the same one, so a test that
    // needs other constructor arguments has to make its own instance.
    static CLIPTokenizer t;
    return t;
}
Qwen2Tokenizer& qwen2() {
    static Qwen2Tokenizer t;
    return t;
}
SenseNovaU1Tokenizer& sensenova() {
    static SenseNovaU1Tokenizer t;
    return t;
}
MistralTokenizer& mistral() {
    static MistralTokenizer t;
    return t;
}
GemmaTokenizer& gemma() {
    static GemmaTokenizer t;
    return t;
}

// A failed encode is recorded as a test failure but does not stop the test; the caller still gets
// whatever is in ids. No start, end or padding ids are added on this path.
Ids encode(Tokenizer& t, const std::string& text) {
    Ids ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, {}, &error)) << error;
    return ids;
}

// Runs the pre-split alone, with no merging or vocabulary lookup. It takes a BPETokenizer because
// token_split is called on that type.
Texts pieces(const BPETokenizer& t, const std::string& text) {
    Texts out;
    EXPECT_TRUE(t.token_split(text, out));
    return out;
}

// Looks up each id separately, so the stored symbol is returned: a leading blank still appears as
// its mapped character instead of a real blank.
Texts token_texts(const Tokenizer& t, const Ids& ids) {
    Texts out;
    for (int id : ids) {
        out.push_back(t.decode_token(id));
    }
    return out;
}

Ids repeat(int id, size_t count) { return Ids(count, id); }

Ids join(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- CLIP ---------------------------------------------------------------------------------------

TEST(CLIPTokenizer, PublishedIds) {
    EXPECT_EQ(encode(clip(), "hello"), Ids({3306}));
    // Case and white space do not matter; the two words keep their own ids.
    EXPECT_EQ(encode(clip(), " \t Hello\n\nWORLD  "), join(Ids({3306}), encode(clip(), "world")));
    EXPECT_EQ(encode(clip(), "a photo of a cat"), Ids({320, 1125, 539, 320, 2368}));
}

TEST(CLIPTokenizer, NormalisationAndPreSplit) {
    // White space runs shrink to one blank and vanish at both ends. Only ASCII letters are
    // lower-cased, which is why the capital U with umlaut stays as it is.
    EXPECT_EQ(clip().normalize("  Hello,\tWORLD \r\n\v\f Ünïcode  "), "hello, world Ünïcode");
    EXPECT_EQ(clip().normalize(" \t\n "), "");
    const struct {
        std::string text;
        Texts pieces;
    } cases[] = {
        {"it's we'll", {"it", "'s", "we", "'ll"}},
        {"IT'S WE'LL", {"IT", "'S", "WE", "'LL"}},
        {"in 2024!!!", {"in", "2", "0", "2", "4", "!!!"}},
        {"a   b", {"a", "b"}},
    };
    // The split does not lower-case, so pieces keep their written case, while contractions are
    // recognised in either case. Digits are split one by one, but a punctuation run stays whole.
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(clip(), c.text), c.pieces) << c.text;
    }
}

TEST(CLIPTokenizer, SpecialTokensAndVocabularyLayout) {
    const Ids cat = encode(clip(), "cat");
    EXPECT_EQ(encode(clip(), "<|startoftext|>cat<|ENDOFTEXT|>"), join(join(Ids({49406}), cat), Ids({49407})));
    // Ids 0 to 255 are the byte characters, 256 to 511 the same characters with the end-of-word
    // suffix, and merge results start at 512. The two markers close the vocabulary, so 49408 is
    // the first id out of range.
    EXPECT_EQ(clip().decode_token(0), "!");
    EXPECT_EQ(clip().decode_token(256), "!</w>");
    EXPECT_EQ(clip().decode_token(512), "in");      // the first merge
    EXPECT_EQ(clip().decode_token(49406), "<|startoftext|>");
    EXPECT_EQ(clip().decode_token(49407), "<|endoftext|>");
    EXPECT_THROW(clip().decode_token(49408), std::out_of_range);
}

TEST(CLIPTokenizer, PaddingAndDecoding) {
    Ids ids;
    ASSERT_TRUE(clip().tokenize("Hello World", ids, {}, true, 77, 0, false));
    ASSERT_EQ(ids.size(), 77u);
    // Four ids are used: start, two words, end. The remaining 77 - 4 = 73 places repeat 49407, so
    // here the padding cannot be told from the end marker by id.
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 4), join(join(Ids({49406, 3306}), encode(clip(), "world")), {49407}));
    EXPECT_EQ(Ids(ids.begin() + 4, ids.end()), repeat(49407, 73));

    CLIPTokenizer zero_pad(0);
    ASSERT_TRUE(zero_pad.tokenize("hello", ids, {}, true, 8, 0, false));
    EXPECT_EQ(ids, Ids({49406, 3306, 49407, 0, 0, 0, 0, 0}));

    std::string text;
    // Id 0 is also the ordinary symbol "!", yet the five padding zeros must not decode to
    // exclamation marks.
    ASSERT_TRUE(zero_pad.decode(ids, text));
    EXPECT_EQ(text, "hello");
    ASSERT_TRUE(clip().decode(encode(clip(), "Hello World"), text));
    EXPECT_EQ(text, "hello world");
}

// ---- Qwen2 and SenseNova U1 ---------------------------------------------------------------------

TEST(Qwen2Tokenizer, ChatMarkersAndPieces) {
    EXPECT_EQ(encode(qwen2(), "<|im_start|>user\n"), Ids({151644, 872, 198}));
    EXPECT_EQ(encode(qwen2(), "<|endoftext|><|im_end|><|tms_token|>"), Ids({151643, 151645, 151673}));
    const struct {
        std::string text;
        Texts pieces;
    } cases[] = {
        {"one   two", {"one", "  ", " two"}},
        {"It's 42", {"It", "'s", " ", "4", "2"}},
        {"a ?!.\n\nb", {"a", " ?!.\n\n", "b"}},
        {"x\n  \ny", {"x", "\n  \n", "y"}},
    };
    // A white space run leaves its last blank to a following word, but digits do not take one.
    // Punctuation takes a blank before it and the line feeds after it.
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(qwen2(), c.text), c.pieces) << c.text;
    }
    // A blank is the byte character U+0120; the vocabulary starts with the byte table.
    EXPECT_EQ(token_texts(qwen2(), encode(qwen2(), "hello world")), Texts({"hello", "\xC4\xA0world"}));
    EXPECT_EQ(qwen2().decode_token(0), "!");
    EXPECT_EQ(qwen2().decode_token(256), "\xC4\xA0\xC4\xA0"); // the first merge
}

TEST(Qwen2Tokenizer, SenseNovaSpecialTokens) {
    const std::string text = "<IMG_CONTEXT><img></img><think>";
    EXPECT_EQ(encode(sensenova(), text), Ids({151669, 151670, 151671, 151667}));
    // The same ids carry different texts in the two tokenizers, so ids from one must not be
    // decoded with the other.
    EXPECT_EQ(encode(qwen2(), "<|boi_token|><|bor_token|><|eor_token|>"), Ids({151669, 151670, 151671}));
    // Each list's own tokens are ordinary text for the other.
    for (const auto& [tokenizer, text] : {std::make_pair<Tokenizer*, std::string>(&qwen2(), "<img>"),
                                          std::make_pair<Tokenizer*, std::string>(&sensenova(), "<|tms_token|>")}) {
        const Ids ids = encode(*tokenizer, text);
        EXPECT_GT(ids.size(), 1u) << text;
        for (int id : ids) {
            // Special tokens start at 151643, so smaller ids show that the text went through
            // ordinary merging.
            EXPECT_LT(id, 151643) << text;
        }
    }
}

TEST(Qwen2Tokenizer, PaddingAddsNoMarkers) {
    for (Tokenizer* t : {static_cast<Tokenizer*>(&qwen2()), static_cast<Tokenizer*>(&sensenova())}) {
        Ids ids = {5, 6, 7};
        Floats mask;
        t->pad_tokens(ids, nullptr, &mask, 6, 0, false);
        EXPECT_EQ(ids, Ids({5, 6, 7, 151643, 151643, 151643}));
        EXPECT_EQ(mask, Floats({1, 1, 1, 0, 0, 0}));
    }
}

// ---- Mistral ------------------------------------------------------------------------------------

TEST(MistralTokenizer, SpecialTokens) {
    EXPECT_EQ(encode(mistral(), "[INST]"), Ids({3}));
    EXPECT_EQ(encode(mistral(), "<SPECIAL_500>[IMG_BREAK]</s>"), Ids({500, 12, 2}));
    EXPECT_EQ(encode(mistral(), "<SPECIAL_999>"), Ids({999}));
    const Ids nineteen = encode(mistral(), "<SPECIAL_19>"); // the numbered texts start at 20
    EXPECT_GT(nineteen.size(), 1u);
    for (int id : nineteen) {
        // Ids below 1000 belong to special tokens, so ordinary text must stay at 1000 or above.
        EXPECT_GE(id, 1000);
    }
    for (int id : {3, 10, 11, 19, 20, 999}) {
        EXPECT_EQ(encode(mistral(), mistral().decode_token(id)), Ids({id})) << id;
    }
}

TEST(MistralTokenizer, CaseAwarePreSplit) {
    const struct {
        std::string text;
        Texts pieces;
    } cases[] = {
        {"helloWorld", {"hello", "World"}},
        {"HELLO there", {"HELLO", " there"}},
        {"see http://x.y", {"see", " http", "://", "x", ".y"}},
        {"2024", {"2", "0", "2", "4"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces(mistral(), c.text), c.pieces) << c.text;
    }
    EXPECT_EQ(token_texts(mistral(), encode(mistral(), "hello world")), Texts({"hello", "\xC4\xA0world"}));
}

TEST(MistralTokenizer, BosInFrontAndPaddingWithEleven) {
    Ids ids = {500, 600};
    mistral().pad_tokens(ids, nullptr, nullptr, 6, 0, false);
    // The start id counts towards the length: 1 + 2 ids + 3 padding ids = 6.
    EXPECT_EQ(ids, Ids({1, 500, 600, 11, 11, 11}));
    ids = {500, 600, 700, 800, 900};
    // With the start id there are six ids, so the limit of 4 drops 800 and 900 from the end.
    mistral().pad_tokens(ids, nullptr, nullptr, 4, 4, false);
    EXPECT_EQ(ids, Ids({1, 500, 600, 700})); // truncation writes no EOS
}

// ---- Gemma --------------------------------------------------------------------------------------

TEST(GemmaTokenizer, BlanksAndMerges) {
    const Ids ids = encode(gemma(), "hello world");
    EXPECT_EQ(token_texts(gemma(), ids), Texts({"hello", "\xE2\x96\x81world"}));
    Ids padded = ids;
    // Zero lengths ask for neither padding nor truncation, yet the start id 2 is still put in
    // front.
    gemma().pad_tokens(padded, nullptr, nullptr, 0, 0, false);
    EXPECT_EQ(padded, join(Ids({2}), ids));
    // Only the blank is replaced; the tab stays. The expected literal is split because "b" would
    // otherwise be read as another hex digit of the escape.
    EXPECT_EQ(gemma().normalize("a b\tc"), "a\xE2\x96\x81" "b\tc");
}

// Forty line feeds exceed the longest single token, so they become 31 + 9: 106 + 31 = 137 and 106
// + 9 = 115. Three tabs give 255968 + 2 = 255970.
TEST(GemmaTokenizer, LineFeedAndTabRuns) {
    // "\n" is id 107, runs of n line feeds 106 + n up to 31; tabs from 255968.
    EXPECT_EQ(encode(gemma(), std::string(40, '\n')), Ids({137, 115}));
    EXPECT_EQ(encode(gemma(), "\n"), Ids({107}));
    EXPECT_EQ(encode(gemma(), std::string(3, '\t')), Ids({255970}));
    EXPECT_EQ(encode(gemma(), "<start_of_turn>user\n"), join(join(Ids({105}), encode(gemma(), "user")), {107}));
    EXPECT_EQ(encode(gemma(), "<start_of_image><end_of_image><unused6241>"), Ids({255999, 256000, 262143}));
    EXPECT_EQ(encode(gemma(), "<image_soft_token>"), Ids({0})); // listed, but without a vocabulary entry
}

TEST(GemmaTokenizer, ByteFallback) {
    // U+10FFFD (F4 8F BF BD) has no vocabulary entry: one "<0xHH>" token per byte, ids 238 + byte.
    EXPECT_EQ(encode(gemma(), "\xF4\x8F\xBF\xBD"), Ids({238 + 0xF4, 238 + 0x8F, 238 + 0xBF, 238 + 0xBD}));
    // A byte token decodes to its written name, not to the byte itself: 0x41 does not come back as
    // "A".
    EXPECT_EQ(gemma().decode_token(238 + 0x41), "<0x41>");
}

// Symbols of the merge list holding a quote, a backslash or a line feed are
// written as escapes; they merge like the characters they stand for.
TEST(GemmaTokenizer, EscapedMergeSymbolsMerge) {
    EXPECT_EQ(token_texts(gemma(), encode(gemma(), "a \"b\"")).at(1), "\xE2\x96\x81\"");
    EXPECT_EQ(token_texts(gemma(), encode(gemma(), "\",")), Texts({"\","}));
    EXPECT_EQ(token_texts(gemma(), encode(gemma(), "\\\\")), Texts({"\\\\"}));
}

TEST(GemmaTokenizer, LeftPadding) {
    Ids ids(10, 500);
    Floats mask;
    gemma().pad_tokens(ids, nullptr, &mask, 1024, 0, false);
    ASSERT_EQ(ids.size(), 1024u);
    // Ten ids plus the start id make 11, leaving 1024 - 11 = 1013 padding zeros. They go in front,
    // so the start id sits directly before the text, and the mask counts it as a real token.
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 1013), repeat(0, 1013));
    EXPECT_EQ(Ids(ids.begin() + 1013, ids.end()), join(Ids({2}), repeat(500, 10)));
    EXPECT_EQ(Floats(mask.begin(), mask.begin() + 1013), Floats(1013, 0.0f));
    EXPECT_EQ(Floats(mask.begin() + 1013, mask.end()), Floats(11, 1.0f));
}

// ---- every built-in tokenizer -------------------------------------------------------------------

TEST(BuiltinTokenizers, InvalidUtf8IsRefusedWithAReason) {
    // In order: a two-byte character cut short, a byte that never occurs in UTF-8, an encoded
    // surrogate, an overlong form after a marker, and a lone continuation byte.
    const std::string texts[] = {"caf\xC3", "\xFF hello", "a \xED\xA0\x80 b", "<|im_start|>\xC0\xAF", "\n\n\x80"};
    const struct {
        Tokenizer* tokenizer;
        const char* reason;
    } cases[] = {
        {&clip(), "regex input is not valid UTF-8"},    {&qwen2(), "regex input is not valid UTF-8"},
        {&sensenova(), "regex input is not valid UTF-8"}, {&mistral(), "regex input is not valid UTF-8"},
        {&gemma(), "prompt is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        for (const std::string& text : texts) {
            // The ids start out filled so that the check below proves a refused text clears them
            // instead of leaving old results behind.
            Ids ids = {1, 2};
            std::string error;
            EXPECT_FALSE(c.tokenizer->encode(text, ids, {}, &error));
            EXPECT_TRUE(ids.empty());
            EXPECT_EQ(error, c.reason);
            EXPECT_FALSE(c.tokenizer->tokenize(text, ids, {}, true, 77, 0, false, &error));
        }
    }
}

} // namespace
