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

Ids repeated(int id, int count) { return Ids(static_cast<size_t>(count), id); }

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
        {"10 ids padded", 10, 77, 77, true, cat({{B}, iota(0, 10), {E}, repeated(E, 65)})},
        {"75 ids fill one window", 75, 77, 77, true, cat({{B}, iota(0, 75), {E}})},
        {"76 ids chunked", 76, 77, 77, true, cat({{B}, iota(0, 75), {E}, {B}, {75}, {E}, repeated(E, 74)})},
        {"200 ids chunked", 200, 77, 77, true,
         cat({{B}, iota(0, 75), {E}, {B}, iota(75, 75), {E}, {B}, iota(150, 50), {E}, repeated(E, 25)})},
        {"200 ids truncated", 200, 77, 77, false, cat({{B}, iota(0, 75), {E}})},
        {"max 0 never cuts", 200, 77, 0, false, cat({{B}, iota(0, 200), {E}})},
        {"max 0 pads", 3, 77, 0, true, cat({{B}, iota(0, 3), {E}, repeated(E, 72)})},
        {"no ids, one window", 0, 77, 77, true, cat({{B}, {E}, repeated(E, 75)})},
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
    struct Case {
        const char* what;
        bool markers, left;
        size_t target, max;
        bool chunks;
        Ids ids;
        Floats weights, mask;
    };
    // Tokenizer markers: BOS 1, EOS 2, PAD 3; the input is ids {7, 8, 9, 10}
    // cut to `n` with weights 0.5, 2, 3, 4.
    const std::pair<size_t, Case> cases[] = {
        // Markers and padding weigh 1; padding is masked.
        {2, {"right padding", true, false, 6, 0, false, {1, 7, 8, 2, 3, 3}, {1, 0.5f, 2, 1, 1, 1}, {1, 1, 1, 1, 0, 0}}},
        // The Gemma shape: padding in front, no markers.
        {2, {"left padding", false, true, 5, 0, false, {3, 3, 3, 7, 8}, {1, 1, 1, 0.5f, 2}, {0, 0, 0, 1, 1}}},
        // Each window is padded in front of its own markers.
        {3,
         {"left-padded chunks", true, true, 4, 4, true, {1, 7, 8, 2, 3, 1, 9, 2}, {1, 0.5f, 2, 1, 1, 1, 3, 1},
          {1, 1, 1, 1, 0, 1, 1, 1}}},
        // Without EOS truncation keeps the first max_length entries as they are.
        {4, {"truncation without EOS", false, false, 8, 3, false, {7, 8, 9}, {0.5f, 2, 3}, {1, 1, 1}}},
        // With EOS the last kept entry becomes EOS.
        {4, {"truncation with EOS", true, false, 8, 3, false, {1, 7, 2}, {1, 0.5f, 1}, {1, 1, 1}}},
    };
    for (const auto& [n, c] : cases) {
        ToyTokenizer tok(c.markers, c.markers, c.left);
        Ids ids = Ids{7, 8, 9, 10};
        Floats weights{0.5f, 2, 3, 4};
        ids.resize(n);
        weights.resize(n);
        Floats mask;
        tok.pad_tokens(ids, &weights, &mask, c.target, c.max, c.chunks);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(weights, c.weights) << c.what;
        EXPECT_EQ(mask, c.mask) << c.what;
    }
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
