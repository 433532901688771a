#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util.h"
#include "support/capture.h"
#include "tokenizers/bpe_tokenizer.h"

namespace {

using Ids   = std::vector<int>;
using Texts = std::vector<std::string>;

const std::string kPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const std::string G        = "\xC4\xA0"; // U+0120, the byte-level form of a blank

std::u32string u32(const std::string& text) { return utf8_to_utf32(text); }

struct Options {
    std::string pattern   = kPattern;
    bool byte_level       = true;
    bool byte_fallback    = false;
    std::string suffix    = "";
    Texts merges          = {};     // "first second" lines, rank = position
    Texts extra_vocab     = {};     // symbols after the merge results
    Texts specials        = {};
    bool normalize_first  = false;
    bool lower_case       = false;  // normalize lower-cases ASCII
    bool with_byte_tokens = false;  // "<0x00>".."<0xFF>" in the vocabulary
};

// A synthetic vocabulary: with byte-level input the 256 byte characters, then
// every merge result, then the extra symbols and the special tokens; the UNK
// id is 7777.
class SyntheticBPE : public BPETokenizer {
public:
    explicit SyntheticBPE(const Options& o) : BPETokenizer(o.pattern), lower_case_(o.lower_case) {
        byte_level_             = o.byte_level;
        byte_fallback_          = o.byte_fallback;
        end_of_word_suffix_     = o.suffix;
        normalize_before_split_ = o.normalize_first;
        unk_token_id_           = 7777;
        std::vector<std::u32string> vocab;
        if (o.byte_level) {
            load_byte_table();
            for (const auto& entry : bytes_to_unicode()) {
                vocab.push_back(entry.second);
            }
        }
        std::vector<std::u32string> lines;
        for (const auto& merge : o.merges) {
            lines.push_back(u32(merge));
            const size_t blank = merge.find(' ');
            vocab.push_back(u32(merge.substr(0, blank) + merge.substr(blank + 1)));
        }
        load_merges(lines);
        for (const auto& symbol : o.extra_vocab) {
            vocab.push_back(u32(symbol));
        }
        if (o.with_byte_tokens) {
            for (int b = 0; b < 256; ++b) {
                char name[8];
                std::snprintf(name, sizeof(name), "<0x%02X>", b);
                vocab.push_back(u32(name));
            }
        }
        for (const auto& special : o.specials) {
            add_special_token(special);
        }
        load_vocab(vocab);
    }

    std::string normalize(const std::string& text) const override { return lower_case_ ? to_lower(text) : text; }

    // The symbol texts of encoded ids ("<unk>" for the UNK id).
    Texts texts(const Ids& ids) const {
        Texts out;
        for (int id : ids) {
            out.push_back(id == unk_token_id_ ? "<unk>" : decode_token(id));
        }
        return out;
    }

    Texts encode_texts(const std::string& text, SpecialTokenCallback callback = {}) {
        Ids ids;
        std::string error;
        EXPECT_TRUE(encode(text, ids, callback, &error)) << error;
        return texts(ids);
    }

    using BPETokenizer::add_vocab_entry;
    using BPETokenizer::vocab_id;
    using BPETokenizer::load_vocab_json;

private:
    bool lower_case_;
};

Texts bpe_texts(const SyntheticBPE& tok, const std::string& word) {
    Texts out;
    for (const auto& symbol : tok.bpe(u32(word))) {
        out.push_back(utf32_to_utf8(symbol));
    }
    return out;
}

// Merging done the slow way, on strings: the lowest-ranked adjacent pair
// merges everywhere, left to right, until no pair has a rank.
std::vector<std::u32string> reference_bpe(const std::u32string& word, const std::map<SymbolPair, int>& ranks,
                                          const std::u32string& suffix) {
    std::vector<std::u32string> symbols;
    for (size_t i = 0; i < word.size(); ++i) {
        symbols.push_back(std::u32string(1, word[i]) + (i + 1 == word.size() ? suffix : U""));
    }
    for (;;) {
        const SymbolPair* best = nullptr;
        int best_rank          = INT_MAX;
        std::set<SymbolPair> pairs = get_pairs(symbols);
        for (const auto& pair : pairs) {
            const auto found = ranks.find(pair);
            if (found != ranks.end() && found->second < best_rank) {
                best      = &pair;
                best_rank = found->second;
            }
        }
        if (best == nullptr) {
            return symbols;
        }
        std::vector<std::u32string> merged;
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && symbols[i] == best->first && symbols[i + 1] == best->second) {
                merged.push_back(best->first + best->second);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols = std::move(merged);
    }
}

} // namespace

TEST(BytesToUnicode, PublishedTableOrder) {
    const auto table = BPETokenizer::bytes_to_unicode();
    ASSERT_EQ(table.size(), 256u);
    std::set<int> bytes;
    std::set<std::u32string> characters;
    for (const auto& [byte, character] : table) {
        bytes.insert(byte);
        characters.insert(character);
        EXPECT_EQ(character.size(), 1u);
    }
    EXPECT_EQ(bytes.size(), 256u);
    EXPECT_EQ(characters.size(), 256u);
    EXPECT_EQ(table[0], std::make_pair(33, std::u32string(1, U'!')));
    EXPECT_EQ(table[93], std::make_pair(126, std::u32string(1, U'~')));
    EXPECT_EQ(table[94], std::make_pair(161, std::u32string(1, 0xA1)));
    EXPECT_EQ(table[105], std::make_pair(172, std::u32string(1, 0xAC)));
    EXPECT_EQ(table[106], std::make_pair(174, std::u32string(1, 0xAE)));
    EXPECT_EQ(table[188], std::make_pair(0, std::u32string(1, 0x100)));
    EXPECT_EQ(table[188 + 32], std::make_pair(32, std::u32string(1, 0x120))); // the blank
    EXPECT_EQ(table[188 + 33], std::make_pair(127, std::u32string(1, 0x121)));
    EXPECT_EQ(table[255], std::make_pair(173, std::u32string(1, 0x143)));
}

TEST(SplitUtf32, DelimiterTerminatedLines) {
    using Lines = std::vector<std::u32string>;
    EXPECT_EQ(BPETokenizer::split_utf32("ab c\nd\xC3\xA9 e\n", U'\n'), (Lines{U"ab c", U"d\u00e9 e"}));
    EXPECT_EQ(BPETokenizer::split_utf32("ab c\nd e", U'\n'), (Lines{U"ab c"}));
    EXPECT_EQ(BPETokenizer::split_utf32("\n\n", U'\n'), (Lines{U"", U""}));
    EXPECT_TRUE(BPETokenizer::split_utf32("", U'\n').empty());
    EXPECT_THROW(BPETokenizer::split_utf32("a\xC3\n", U'\n'), std::range_error);
}

TEST(GetPairs, AdjacentPairsOnce) {
    const std::set<SymbolPair> pairs = get_pairs({U"a", U"b", U"a", U"b", U"c"});
    EXPECT_EQ(pairs, (std::set<SymbolPair>{{U"a", U"b"}, {U"b", U"a"}, {U"b", U"c"}}));
    EXPECT_TRUE(get_pairs({U"a"}).empty());
}

TEST(BPE, MergesInRankOrder) {
    struct Case {
        Texts merges;
        std::string word;
        Texts symbols;
    };
    const Case cases[] = {
        {{"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a b", "b c"}, "abc", {"ab", "c"}},
        {{"a b", "b c", "ab c"}, "abc", {"abc"}},
        {{"b c", "a bc"}, "abc", {"abc"}},
        // Every occurrence of the winning pair merges, left to right, without overlap.
        {{"a a"}, "aaaa", {"aa", "aa"}},
        {{"a a"}, "aaa", {"aa", "a"}},
        // A pair made by a merge waits until every occurrence of that merge is done,
        // even when it ranks lower.
        {{"aa a", "a a"}, "aaaa", {"aa", "aa"}},
        {{"aa a", "a a"}, "aaa", {"aaa"}},
        {{"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
        {{"x y"}, "abc", {"a", "b", "c"}},
        {{"a b"}, "a", {"a"}},
        // A line without a blank pairs the whole line with itself.
        {{"q"}, "qq", {"qq"}},
    };
    for (const auto& c : cases) {
        Options o;
        o.byte_level  = false;
        o.merges      = c.merges;
        o.extra_vocab = {"a", "b", "c"};
        SyntheticBPE tok(o);
        EXPECT_EQ(bpe_texts(tok, c.word), c.symbols) << c.word << " with " << c.merges[0];
        EXPECT_EQ(tok.encode_texts(c.word), c.symbols) << c.word;
    }
}

// Random merge tables over a three-letter alphabet (with and without an
// end-of-word suffix, in the order they were made or shuffled), checked on
// every word of up to seven letters.
TEST(BPE, AgreesWithMergingOnStrings) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        const std::u32string suffix = round % 2 ? U"</w>" : U"";
        std::vector<std::u32string> symbols = {U"a", U"b", U"c"};
        if (!suffix.empty()) {
            symbols.insert(symbols.end(), {U"a</w>", U"b</w>", U"c</w>"});
        }
        std::map<SymbolPair, int> ranks;
        Options o;
        o.byte_level = false;
        o.suffix     = utf32_to_utf8(suffix);
        for (int k = 0; k < 30; ++k) {
            const std::u32string first  = symbols[rng() % symbols.size()];
            const std::u32string second = symbols[rng() % symbols.size()];
            if (!suffix.empty() && first.size() >= suffix.size() &&
                first.compare(first.size() - suffix.size(), suffix.size(), suffix) == 0) {
                continue; // nothing follows the end of a word
            }
            ranks[{first, second}] = static_cast<int>(o.merges.size());
            o.merges.push_back(utf32_to_utf8(first) + " " + utf32_to_utf8(second));
            symbols.push_back(first + second);
        }
        if (round >= 10) {
            std::shuffle(o.merges.begin(), o.merges.end(), rng);
            ranks.clear();
            for (size_t k = 0; k < o.merges.size(); ++k) {
                const std::u32string line = u32(o.merges[k]);
                const size_t blank        = line.find(U' ');
                ranks[{line.substr(0, blank), line.substr(blank + 1)}] = static_cast<int>(k);
            }
        }
        SyntheticBPE tok(o);
        std::vector<std::u32string> words = {U""};
        for (size_t begin = 0; begin < words.size(); ++begin) {
            if (words[begin].size() < 7) {
                for (char32_t c : std::u32string(U"abc")) {
                    words.push_back(words[begin] + c);
                }
            }
        }
        for (size_t w = 1; w < words.size(); ++w) {
            ASSERT_EQ(tok.bpe(words[w]), reference_bpe(words[w], ranks, suffix))
                << utf32_to_utf8(words[w]) << " in round " << round;
        }
    }
}

TEST(BPE, RepeatedMergeKeepsItsLastRank) {
    Options o;
    o.byte_level = false;
    o.merges     = {"a b", "b c", "a b"}; // "a b" now ranks after "b c"
    SyntheticBPE tok(o);
    EXPECT_EQ(bpe_texts(tok, "abc"), (Texts{"a", "bc"}));
}

TEST(BPE, EndOfWordSuffix) {
    Options o;
    o.byte_level = false;
    o.suffix     = "</w>";
    o.merges     = {"o w</w>", "l o", "l ow</w>", "o w"};
    SyntheticBPE tok(o);
    EXPECT_EQ(bpe_texts(tok, "a"), Texts{"a</w>"});
    EXPECT_EQ(bpe_texts(tok, "low"), Texts{"low</w>"});
    // "o w</w>" applies at the end of a word only; inside it "o w" ranks last.
    EXPECT_EQ(bpe_texts(tok, "lowx"), (Texts{"lo", "w", "x</w>"}));
    EXPECT_EQ(bpe_texts(tok, "owx"), (Texts{"ow", "x</w>"}));
    EXPECT_EQ(bpe_texts(tok, "xyz"), (Texts{"x", "y", "z</w>"}));
}

TEST(BPE, ByteLevelPiecesAndVocabulary) {
    Options o;
    o.merges = {G + " h", "e l", "el l", G + "h ell", G + "hell o", "1 2"};
    SyntheticBPE tok(o);
    // Blanks join the following word; digits, punctuation and line feeds are
    // their own pieces.
    EXPECT_EQ(tok.encode_texts("hi hello 12!\n"),
              (Texts{"h", "i", G + "hello", G, "12", "!", "\xC4\x8A"}));
    // A two-byte character becomes two byte symbols.
    EXPECT_EQ(tok.encode_texts("\xC3\xA9"), (Texts{"\xC3\x83", "\xC2\xA9"}));
    // Only blanks, under a pattern that keeps them.
    EXPECT_EQ(tok.encode_texts("   "), (Texts{G, G, G}));
}

TEST(BPE, DroppedTextAndEmptyInput) {
    Options o;
    o.pattern = R"(\p{L}+)"; // blanks are never matched
    SyntheticBPE tok(o);
    Ids ids{1, 2};
    std::string error = "stale";
    ASSERT_TRUE(tok.encode("   ", ids, {}, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(error, "");
    ASSERT_TRUE(tok.encode("", ids, {}, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tok.encode_texts(" ab  c "), (Texts{"a", "b", "c"}));
}

TEST(BPE, SymbolsOutsideTheVocabulary) {
    // Plain code points with byte fallback: a missing character becomes one
    // byte token per UTF-8 byte, a byte token the vocabulary lacks the UNK id.
    Options fallback;
    fallback.pattern          = "";
    fallback.byte_level       = false;
    fallback.byte_fallback    = true;
    fallback.merges           = {"a b"};
    fallback.extra_vocab      = {"a", "b"};
    fallback.with_byte_tokens = true;
    SyntheticBPE with_bytes(fallback);
    EXPECT_EQ(with_bytes.encode_texts("ab\xE2\x82\xAC" "a"), (Texts{"ab", "<0xE2>", "<0x82>", "<0xAC>", "a"}));

    fallback.with_byte_tokens = false;
    SyntheticBPE no_bytes(fallback);
    EXPECT_EQ(no_bytes.encode_texts("a\xC3\xA9"), (Texts{"a", "<unk>", "<unk>"}));

    // Without byte fallback one UNK per missing symbol.
    fallback.byte_fallback = false;
    SyntheticBPE unk(fallback);
    EXPECT_EQ(unk.encode_texts("a\xE2\x82\xAC" "b"), (Texts{"a", "<unk>", "b"}));

    // A merge result missing from the vocabulary is unknown as a whole.
    Options partial;
    partial.byte_level = false;
    partial.merges     = {"x y"};
    SyntheticBPE missing(partial);
    missing.add_vocab_entry(U"x", 500);
    EXPECT_EQ(missing.encode_texts("xyx"), (Texts{"xy", "x"})); // "xy" is in (merge results are)
    Ids ids;
    ASSERT_TRUE(missing.encode("zx", ids, {}));
    EXPECT_EQ(ids, (Ids{7777, 500}));
}

TEST(BPE, SpecialTokensAndTheCallback) {
    Options o;
    o.merges   = {"a b"};
    o.specials = {"<|end|>", "<|img|>", "<|cut"};
    o.extra_vocab = {"<|end|>"};
    SyntheticBPE tok(o);

    Ids ids;
    ASSERT_TRUE(tok.encode("ab<|end|>ab", ids, {}));
    EXPECT_EQ(tok.texts(ids), (Texts{"ab", "<|end|>", "ab"}));
    // A special token without a vocabulary entry encodes as id 0.
    ASSERT_TRUE(tok.encode("<|img|>a", ids, {}));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], 0);

    // The callback sees special tokens and pieces with the ids so far; where it
    // answers true it has supplied the ids itself.
    Texts seen;
    auto callback = [&](std::string& text, std::vector<int>& so_far) {
        seen.push_back(text + "@" + std::to_string(so_far.size()));
        if (text == "<|img|>" || text == " cat") {
            so_far.push_back(-5);
            so_far.push_back(-6);
            return true;
        }
        return false;
    };
    vx_test::LogCapture log;
    ASSERT_TRUE(tok.encode("ab<|img|> cat ab", ids, callback));
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_EQ(Ids(ids.begin() + 1, ids.begin() + 5), (Ids{-5, -6, -5, -6}));
    EXPECT_EQ(tok.texts({ids[0], ids[5], ids[6]}), (Texts{"ab", G, "ab"}));
    // Pieces reach the callback as written, before the byte mapping.
    EXPECT_EQ(seen, (Texts{"ab@0", "<|img|>@1", " cat@3", " ab@5"}));
    // Replaced texts still show in the verbose list.
    EXPECT_EQ(log.count("split prompt \"ab<|img|> cat ab\" to 7 tokens [\"ab\", \"<|img|>\", \" cat\", \"" + G +
                        "\", \"ab\", ]"),
              1u);
}

TEST(BPE, NormalisationBeforeOrAfterTheSplit) {
    Options o;
    o.lower_case  = true;
    o.specials    = {"<X>"};
    o.extra_vocab = {"<X>"};
    auto seen_by  = [](SyntheticBPE& tok, const std::string& text) {
        Texts seen;
        Ids ids;
        EXPECT_TRUE(tok.encode(text, ids, [&](std::string& t, std::vector<int>&) {
            seen.push_back(t);
            return false;
        }));
        return std::make_pair(seen, tok.texts(ids));
    };
    // After the split: the callback sees the piece as written, the ids are of
    // the lower-cased text, and "<X>" is still special.
    SyntheticBPE after(o);
    EXPECT_EQ(seen_by(after, "Ab<X>"), std::make_pair(Texts{"Ab", "<X>"}, Texts{"a", "b", "<X>"}));
    // Before the split the whole text is lower-cased first, so "<X>" no longer matches.
    o.normalize_first = true;
    SyntheticBPE before(o);
    EXPECT_EQ(seen_by(before, "Ab<X>"), std::make_pair(Texts{"ab", "<", "x", ">"}, Texts{"a", "b", "<", "x", ">"}));
}

TEST(BPE, InvalidUtf8IsRefused) {
    struct Case {
        const char* what;
        std::string pattern;
        bool byte_level;
    };
    const Case cases[] = {
        {"byte level with pattern", kPattern, true},
        {"byte level without pattern", "", true},
        {"code points without pattern", "", false},
    };
    const std::string bad[] = {"ok \xFF", "cut \xE2\x82", "\xED\xA0\x80", "<|s|>\xC3"};
    for (const auto& c : cases) {
        Options o;
        o.pattern    = c.pattern;
        o.byte_level = c.byte_level;
        o.specials   = {"<|s|>"};
        SyntheticBPE tok(o);
        for (const auto& text : bad) {
            Ids ids{1};
            std::string error;
            bool ok = true;
            EXPECT_NO_THROW(ok = tok.encode(text, ids, {}, &error)) << c.what;
            EXPECT_FALSE(ok) << c.what;
            EXPECT_TRUE(ids.empty()) << c.what;
            EXPECT_FALSE(error.empty()) << c.what;
            EXPECT_FALSE(tok.tokenize(text, ids, {}, true, 8, 8, true, nullptr)) << c.what;
        }
    }
    // A special token that cuts a character apart is refused too.
    Options o;
    o.specials = {"\xC3"};
    SyntheticBPE cutting(o);
    Ids ids;
    std::string error;
    EXPECT_FALSE(cutting.encode("\xC3\xA9", ids, {}, &error));
    EXPECT_FALSE(error.empty());
}

TEST(BPE, ConstructionAndLookups) {
    try {
        Options o;
        o.pattern = "(unclosed";
        SyntheticBPE tok(o);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("invalid tokenizer regex: ", 0), 0u) << e.what();
    }

    Options o;
    SyntheticBPE tok(o);
    EXPECT_EQ(tok.decode_token(188 + 32), G); // byte-level symbols stay mapped
    EXPECT_THROW(tok.decode_token(100000), std::out_of_range);

    // A JSON vocabulary renumbering "z": encoding takes the new id, both ids
    // decode to it.
    const int old_z = tok.vocab_id(U"z");
    tok.load_vocab_json(R"({"z": 900, "y\u00e9": 901})");
    Ids ids;
    ASSERT_TRUE(tok.encode("zz", ids, {}));
    EXPECT_EQ(ids, (Ids{900, 900}));
    EXPECT_EQ(tok.decode_token(old_z), "z");
    EXPECT_EQ(tok.decode_token(900), "z");
    EXPECT_EQ(tok.decode_token(901), "y\xC3\xA9");

    std::vector<std::string> pieces;
    std::string error;
    ASSERT_TRUE(tok.token_split("it's 42", pieces, &error));
    EXPECT_EQ(pieces, (Texts{"it", "'s", " 42"}));
    EXPECT_FALSE(tok.token_split("\xFF", pieces, &error));
    EXPECT_EQ(error, "regex input is not valid UTF-8");
}

TEST(BPEDeathTest, MalformedBuiltInVocabularyAborts) {
    Options o;
    SyntheticBPE tok(o);
    for (const char* text : {"{not json", "[1]", R"({"a": "x"})", R"({"a": 1.5})", R"({"a": {"b": 1}})",
                             R"({"a": 3000000000})"}) {
        EXPECT_DEATH(tok.load_vocab_json(text), "invalid vocab json str") << text;
    }
}
