#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.h"
#include "tokenizers/tokenizer.h"

namespace {

using Ids    = std::vector<int>;
using Floats = std::vector<float>;
using Texts  = std::vector<std::string>;

// Markers as a test sets them; encode gives one id per byte (100 + byte) and
// fails on "!".
class ToyTokenizer : public Tokenizer {
public:
    ToyTokenizer(bool bos, bool eos, bool left, int bos_id = 1, int eos_id = 2, int pad_id = 3) {
        add_bos_      = bos;
        add_eos_      = eos;
        pad_left_     = left;
        bos_token_id_ = bos_id;
        eos_token_id_ = eos_id;
        pad_token_id_ = pad_id;
        unk_token_id_ = 0;
    }
    void set_suffix(const std::string& suffix) { end_of_word_suffix_ = suffix; }

    std::string decode_token(int id) const override {
        const auto found = words.find(id);
        if (found == words.end()) {
            throw std::out_of_range("no token " + std::to_string(id));
        }
        return found->second;
    }
    bool encode(const std::string& text, Ids& ids, SpecialTokenCallback, std::string* error) override {
        ids.clear();
        if (text == "!") {
            ids = {9, 9};
            if (error != nullptr) {
                *error = "no";
            }
            return false;
        }
        for (unsigned char c : text) {
            ids.push_back(100 + c);
        }
        return true;
    }

    std::map<int, std::string> words;
};

Ids iota(int first, int count) {
    Ids ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(first + i);
    }
    return ids;
}

Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Ids repeat(int id, int count) { return Ids(static_cast<size_t>(count), id); }

} // namespace

TEST(SpecialTokens, Split) {
    struct Case {
        std::string text;
        Texts specials;
        Texts pieces;
    };
    const Case cases[] = {
        {"", {"<a>"}, {}},
        {"plain text", {"<a>"}, {"plain text"}},
        {"<a>", {"<a>"}, {"<a>"}},
        {"x<a><a>y", {"<a>"}, {"x", "<a>", "<a>", "y"}},
        // At one position the longer token wins whatever the list order.
        {"x<ab>y", {"<a", "<ab>"}, {"x", "<ab>", "y"}},
        {"x<ab>y", {"<ab>", "<a"}, {"x", "<ab>", "y"}},
        // The earlier position wins over list order.
        {"1<b>2<a>3", {"<a>", "<b>"}, {"1", "<b>", "2", "<a>", "3"}},
        // Equal position and length: the first listed (two spellings of one text).
        {"<a>", {"<a>", "<a>"}, {"<a>"}},
        // Empty entries are ignored; none found leaves the text whole.
        {"abc", {"", "<a>"}, {"abc"}},
        {"aaa", {"aa"}, {"aa", "a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_with_special_tokens(c.text, c.specials), c.pieces) << c.text;
    }
}

TEST(SpecialTokens, ExactMatchOnly) {
    ToyTokenizer tok(false, false, false);
    tok.add_special_token("<x>");
    tok.add_special_token("<x>"); // no duplicate check
    EXPECT_TRUE(tok.is_special_token("<x>"));
    EXPECT_FALSE(tok.is_special_token("<x"));
    EXPECT_FALSE(tok.is_special_token("<x> "));
    EXPECT_FALSE(tok.is_special_token(""));
}

// CLIP's markers: BOS 49406, EOS and PAD 49407, 77-token windows.
TEST(PadTokens, ClipWindows) {
    const int B = 49406, E = 49407;
    struct Case {
        const char* what;
        int n;
        size_t target, max;
        bool chunks;
        Ids expected;
    };
    const Case cases[] = {
        {"10 ids padded", 10, 77, 77, true, cat({{B}, iota(0, 10), {E}, repeat(E, 65)})},
        {"75 ids fill one window", 75, 77, 77, true, cat({{B}, iota(0, 75), {E}})},
        {"76 ids chunked", 76, 77, 77, true, cat({{B}, iota(0, 75), {E}, {B}, {75}, {E}, repeat(E, 74)})},
        {"200 ids chunked", 200, 77, 77, true,
         cat({{B}, iota(0, 75), {E}, {B}, iota(75, 75), {E}, {B}, iota(150, 50), {E}, repeat(E, 25)})},
        {"200 ids truncated", 200, 77, 77, false, cat({{B}, iota(0, 75), {E}})},
        {"max 0 never cuts", 200, 77, 0, false, cat({{B}, iota(0, 200), {E}})},
        {"max 0 pads", 3, 77, 0, true, cat({{B}, iota(0, 3), {E}, repeat(E, 72)})},
        {"no ids, one window", 0, 77, 77, true, cat({{B}, {E}, repeat(E, 75)})},
        {"window no wider than the markers", 5, 2, 4, true, cat({{B}, iota(0, 5), {E}})},
        // max_length below target_length: the run is cut to max_length, EOS last.
        {"short max cuts", 10, 77, 6, false, cat({{B}, iota(0, 4), {E}})},
        {"short max fills with 0", 2, 8, 6, false, {B, 0, 1, E, 0, E}},
    };
    for (const auto& c : cases) {
        ToyTokenizer tok(true, true, false, B, E, E);
        Ids ids = iota(0, c.n);
        Floats mask{42.0f}; // previous content is ignored
        tok.pad_tokens(ids, nullptr, &mask, c.target, c.max, c.chunks);
        EXPECT_EQ(ids, c.expected) << c.what;
        ASSERT_EQ(mask.size(), ids.size()) << c.what;
    }
    // 200 ids with chunking: exactly three windows of 77.
    ToyTokenizer tok(true, true, false, B, E, E);
    Ids ids = iota(0, 200);
    tok.pad_tokens(ids, nullptr, nullptr, 77, 77, true);
    EXPECT_EQ(ids.size(), 231u);
    ids.clear();
    tok.pad_tokens(ids, nullptr, nullptr, 77, 5, true);
    EXPECT_TRUE(ids.empty()); // chunking no ids gives no windows
}

TEST(PadTokens, WeightsAndMaskFollowIds) {
    // Right padding with markers: markers and padding weigh 1, padding is masked.
    ToyTokenizer right(true, true, false);
    Ids ids = {7, 8};
    Floats weights{0.5f, 2.0f};
    Floats mask;
    right.pad_tokens(ids, &weights, &mask, 6, 0, false);
    EXPECT_EQ(ids, (Ids{1, 7, 8, 2, 3, 3}));
    EXPECT_EQ(weights, (Floats{1, 0.5f, 2, 1, 1, 1}));
    EXPECT_EQ(mask, (Floats{1, 1, 1, 1, 0, 0}));

    // Left padding without markers (the Gemma shape).
    ToyTokenizer left(false, false, true);
    ids     = {7, 8};
    weights = {0.5f, 2.0f};
    left.pad_tokens(ids, &weights, &mask, 5, 0, false);
    EXPECT_EQ(ids, (Ids{3, 3, 3, 7, 8}));
    EXPECT_EQ(weights, (Floats{1, 1, 1, 0.5f, 2}));
    EXPECT_EQ(mask, (Floats{0, 0, 0, 1, 1}));

    // Left padding of chunks pads each window in front of its own markers.
    ToyTokenizer left_chunks(true, true, true);
    ids     = {7, 8, 9};
    weights = {0.5f, 2.0f, 3.0f};
    left_chunks.pad_tokens(ids, &weights, &mask, 4, 4, true);
    EXPECT_EQ(ids, (Ids{1, 7, 8, 2, 3, 1, 9, 2}));
    EXPECT_EQ(weights, (Floats{1, 0.5f, 2, 1, 1, 1, 3, 1}));
    EXPECT_EQ(mask, (Floats{1, 1, 1, 1, 0, 1, 1, 1}));

    // Truncation without EOS keeps the first max_length entries as they are.
    ToyTokenizer plain(false, false, false);
    ids     = {7, 8, 9, 10};
    weights = {1.5f, 2.5f, 3.5f, 4.5f};
    plain.pad_tokens(ids, &weights, &mask, 8, 3, false);
    EXPECT_EQ(ids, (Ids{7, 8, 9}));
    EXPECT_EQ(weights, (Floats{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(mask, (Floats{1, 1, 1}));

    // Truncation with EOS makes the last kept entry EOS.
    ToyTokenizer eos(true, true, false);
    ids     = {7, 8, 9, 10};
    weights = {1.5f, 2.5f, 3.5f, 4.5f};
    eos.pad_tokens(ids, &weights, &mask, 8, 3, false);
    EXPECT_EQ(ids, (Ids{1, 7, 2}));
    EXPECT_EQ(weights, (Floats{1, 1.5f, 1}));
    EXPECT_EQ(mask, (Floats{1, 1, 1}));
}

TEST(PadTokens, MismatchedWeightsChangeNothing) {
    ToyTokenizer tok(true, true, false);
    Ids ids = {7, 8};
    Floats weights{1.0f};
    Floats mask{5.0f};
    vx_test::LogCapture log;
    tok.pad_tokens(ids, &weights, &mask, 6, 0, false);
    EXPECT_EQ(ids, (Ids{7, 8}));
    EXPECT_EQ(weights, Floats{1.0f});
    EXPECT_EQ(mask, Floats{5.0f});
    EXPECT_EQ(log.count("tokens size != weights size"), 1u);
}

TEST(Tokenize, PadsOnRequestAndEmptiesOnFailure) {
    ToyTokenizer tok(true, true, false);
    Ids ids;
    std::string error = "stale";
    ASSERT_TRUE(tok.tokenize("ab", ids, {}, true, 5, 0, false, &error));
    EXPECT_EQ(ids, (Ids{1, 197, 198, 2, 3}));
    ASSERT_TRUE(tok.tokenize("ab", ids, {}, false, 5, 0, false, &error));
    EXPECT_EQ(ids, (Ids{197, 198}));

    EXPECT_FALSE(tok.tokenize("!", ids, {}, true, 5, 0, false, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(error, "no");
}

TEST(Decode, DropsMarkersAndTurnsSuffixesIntoBlanks) {
    ToyTokenizer tok(true, true, false, 49406, 49407, 49407);
    tok.set_suffix("</w>");
    tok.words = {{10, "a</w>"}, {11, "photo</w>"}, {12, ",</w>"}, {13, "re"}, {14, "d</w>"}, {0, "<unk>"}};
    std::string text;
    std::string error = "stale";
    ASSERT_TRUE(tok.decode({49406, 10, 11, 49407, 49407}, text, &error));
    EXPECT_EQ(text, "a photo");
    EXPECT_EQ(error, "");
    ASSERT_TRUE(tok.decode({13, 14, 12, 10, 0}, text));
    EXPECT_EQ(text, "red, a <unk>"); // " ," closes up; the UNK id is kept
    EXPECT_THROW(tok.decode({99}, text), std::out_of_range);

    ToyTokenizer bare(false, false, false, 1, 2, 3);
    bare.words = {{10, " Hello"}, {11, " ,"}, {12, "x "}};
    ASSERT_TRUE(bare.decode({10, 11, 12}, text));
    EXPECT_EQ(text, "Hello,x");
}
