/*
 * Checks the parser that turns bracketed prompts into weighted pieces, and the splitter that
 * breaks quoted text into characters. A slow regex-based parser serves as the reference: fixed
 * cases compare both parsers with written results, then random prompts compare the two with each
 * other. Weights are compared bit for bit, so the order and rounding of the multiplications count
 * as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/text/prompt_attention.h"

namespace {

// Comparing bits lets two NaNs of the same pattern match and tells 0 from -0, which == on floats
// would not.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

std::string show(const PromptPieces& pieces) {
    std::string out;
    for (const auto& [text, weight] : pieces) {
        char w[32];
        // Nine significant digits are enough to tell any two floats apart, so a mismatch in the
        // last bit shows in the failure message.
        std::snprintf(w, sizeof(w), "%.9g", weight);
        out += "('" + text + "', " + w + ") ";
    }
    return out;
}

// Texts equal and weights equal bit for bit.
bool same(const PromptPieces& a, const PromptPieces& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first || bits(a[i].second) != bits(b[i].second)) {
            return false;
        }
    }
    return true;
}

// A literal transcription of the emphasis rules: one ECMAScript token
// pattern, the BREAK test pattern, and every bracket multiplying the pieces
// it encloses as soon as it closes. Slow, and recursive inside std::regex, so
// it is fed short prompts only.
PromptPieces reference_parse(const std::string& prompt) {
    // Alternatives are tried from left to right, so the escaped brackets must come before the lone
    // backslash. Plain runs stop at 'B' to give BREAK a chance to match there; a 'B' that starts
    // no BREAK is taken alone by the last alternative.
    static const std::regex token(
        R"(\\\(|\\\)|\\\[|\\\]|\\\\|\\|\(|\[|\)|\]|\bBREAK\b|[^\\()\[\]:B]{1,1024}|:|\bB)");
    static const std::regex break_test(R"(\s*\bBREAK\b\s*)");
    const float round_factor  = 1.1f;
    const float square_factor = 1.0f / round_factor;
    PromptPieces res;
    std::vector<int> round, square;
    // A bracket is stored as the number of pieces present when it opened, so everything from that
    // index to the end lies inside it.
    auto multiply = [&res](int from, float factor) {
        for (size_t p = static_cast<size_t>(from); p < res.size(); ++p) {
            res[p].second *= factor;
        }
    };
    std::string remaining = prompt;
    std::smatch m;
    while (std::regex_search(remaining, m, token)) {
        const std::string tok   = m[0];
        const std::string after = m.suffix();
        if (tok == ":") {
            // An explicit weight is a colon, an optional sign, digits and dots, then ')' at once.
            // A space breaks the form: "(cat: 1.5)" keeps its text and gets the plain 1.1.
            size_t j = (!after.empty() && (after[0] == '+' || after[0] == '-')) ? 1 : 0;
            while (j < after.size() && (std::isdigit(static_cast<unsigned char>(after[j])) || after[j] == '.')) {
                ++j;
            }
            if (j < after.size() && after[j] == ')') {
                const std::string number = after.substr(0, j);
                char* end                = nullptr;
                const float v            = std::strtof(number.c_str(), &end);
                // The whole number must be consumed and finite. For "1.2.3" strtof stops after
                // "1.2", so the colon falls through and becomes ordinary text.
                if (!number.empty() && end == number.c_str() + number.size() && std::isfinite(v)) {
                    // The explicit weight replaces the 1.1 of the bracket it closes. With no
                    // bracket open the number and ')' still vanish: "cat:1.5) dog" becomes "cat
                    // dog".
                    if (!round.empty()) {
                        multiply(round.back(), v);
                        round.pop_back();
                    }
                    remaining = after.substr(j + 1);
                    continue;
                }
            }
        }
        if (tok == "(") {
            round.push_back(static_cast<int>(res.size()));
        } else if (tok == "[") {
            square.push_back(static_cast<int>(res.size()));
        } else if (tok == ")" && !round.empty()) {
            multiply(round.back(), round_factor);
            round.pop_back();
        } else if (tok == "]" && !square.empty()) {
            multiply(square.back(), square_factor);
            square.pop_back();
        } else if (tok == "\\(") {
            res.emplace_back("(", 1.0f);
        } else if (std::regex_search(tok, break_test)) {
            // The -1 marks a break, but enclosing brackets still multiply it: "(BREAK)" ends up at
            // -1.1.
            res.emplace_back("BREAK", -1.0f);
        } else {
            // A closing bracket with no partner also lands here and stays as text.
            res.emplace_back(tok, 1.0f);
        }
        // The rest is searched as a new string, whose start counts as a word boundary. That is why
        // "aBREAK b" still yields a BREAK after the "a".
        remaining = after;
    }
    // Brackets left open act as if closed at the end of the prompt, so in "(a [b" the a gets 1.1
    // and the b gets 1.1 times the square factor.
    for (int pos : round) {
        multiply(pos, round_factor);
    }
    for (int pos : square) {
        multiply(pos, square_factor);
    }
    // The result is never empty: "" and "()" both give one empty piece of weight 1.
    if (res.empty()) {
        res.emplace_back("", 1.0f);
    }
    size_t i = 1;
    while (i < res.size()) {
        // After a merge i stays put, so the next piece is compared with the joined one. Weight
        // alone decides, so "(x:-1)BREAK" becomes the single piece "xBREAK".
        if (res[i].second == res[i - 1].second) {
            res[i - 1].first += res[i].first;
            res.erase(res.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    return res;
}

} // namespace

TEST(PromptAttention, SquareFactorIsOneOverTheFloatRoundFactor) {
    auto pieces = parse_prompt_attention("[x]");
    ASSERT_EQ(pieces.size(), 1u);
    // 1.1f lies slightly above 1.1, so dividing 1 by it gives 0x3F68BA2E, while the float nearest
    // to the true quotient is one bit higher, 0x3F68BA2F.
    EXPECT_EQ(bits(pieces[0].second), 0x3F68BA2Eu);
    EXPECT_EQ(bits(parse_prompt_attention("(x)")[0].second), 0x3F8CCCCDu);
}

TEST(PromptAttention, Cases) {
    const float r = 1.1f, s = 1.0f / 1.1f;
    struct Case {
        const char* prompt;
        PromptPieces expected;
    } cases[] = {
        {"a cat", {{"a cat", 1.0f}}},
        {"", {{"", 1.0f}}},
        {"()", {{"", 1.0f}}},
        {"a (cat)", {{"a ", 1.0f}, {"cat", r}}},
        {"((cat)) dog", {{"cat", r * r}, {" dog", 1.0f}}},
        {"[cat]", {{"cat", s}}},
        {"([cat])", {{"cat", s * r}}},
        {"a (cat:1.5) dog", {{"a ", 1.0f}, {"cat", 1.5f}, {" dog", 1.0f}}},
        {"(cat:-0.5)", {{"cat", -0.5f}}},
        {"(cat: 1.5)", {{"cat: 1.5", r}}},
        {"(cat:1.5 x)", {{"cat:1.5 x", r}}},
        {"(cat:1.2.3)", {{"cat:1.2.3", r}}},
        {"(cat:)", {{"cat:", r}}},
        {"cat:1.5) dog", {{"cat dog", 1.0f}}},
        {"a (cat", {{"a ", 1.0f}, {"cat", r}}},
        {"(a [b", {{"a ", r}, {"b", r * s}}},
        {"cat) dog]", {{"cat) dog]", 1.0f}}},
        {"\\(cat\\)", {{"(cat\\)", 1.0f}}},
        {"\\[x\\] \\\\ \\", {{"\\[x\\] \\\\ \\", 1.0f}}},
        {"a BREAK b", {{"a ", 1.0f}, {"BREAK", -1.0f}, {" b", 1.0f}}},
        {"BREAKfast", {{"BREAKfast", 1.0f}}},
        {"(BREAK)", {{"BREAK", -1.0f * r}}},
        {"aBREAK b", {{"a", 1.0f}, {"BREAK", -1.0f}, {" b", 1.0f}}},
        {"BREAK_x BREAK", {{"BREAK_x ", 1.0f}, {"BREAK", -1.0f}}},
        {"Bob (B)", {{"Bob ", 1.0f}, {"B", r}}},
        {"(x:-1)BREAK", {{"xBREAK", -1.0f}}},
    };
    for (const auto& c : cases) {
        const auto got = parse_prompt_attention(c.prompt);
        EXPECT_TRUE(same(got, c.expected)) << "prompt: " << c.prompt << "\n got: " << show(got)
                                           << "\n expected: " << show(c.expected);
        // Holding the reference to the same table gives the random comparison below a footing of
        // its own.
        EXPECT_TRUE(same(got, reference_parse(c.prompt))) << "prompt: " << c.prompt;
    }
}

TEST(PromptAttention, LongRunsComeBackWhole) {
    // 3000 bytes is well past the 1024 a single plain token of the reference pattern can hold, so
    // a parser that works in such chunks has to join them again.
    std::string run(3000, 'x');
    for (size_t i = 0; i < run.size(); i += 7) {
        run[i] = static_cast<char>(0xC3); // bytes of no UTF-8 meaning are text as well
    }
    auto pieces = parse_prompt_attention(run);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].first, run);
    pieces = parse_prompt_attention("(" + run + ") y");
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, run);
    EXPECT_EQ(pieces[0].second, 1.1f);
}

// Pieces that share every bracket are joined early; when their weight becomes
// NaN (infinity times an explicit 0) they must come apart again, since NaN
// never equals NaN in the final merge.
TEST(PromptAttention, NanWeightsKeepTheirTokensApart) {
    const std::string big = "100000000000000000000000000000000000000"; // 1e38, finite
    // The inner weight makes the pieces 1e38, the second overflows them to infinity, and infinity
    // times 0 is NaN. "a", "\)" and "b" then stay separate, which with "x " and " y" makes five
    // pieces.
    const std::string prompt = "x (((a\\)b:" + big + "):" + big + "):0) y";
    const auto got = parse_prompt_attention(prompt);
    const auto ref = reference_parse(prompt);
    EXPECT_TRUE(same(got, ref)) << " got: " << show(got) << "\n expected: " << show(ref);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(std::isnan(got[1].second));
}

TEST(PromptAttention, RandomPromptsMatchTheReference) {
    const char* fragments[] = {"(",  ")",  "[",     "]",     ":",      "\\",  "B",     "BREAK", " ",
                               "a",  "cat", "1.5",  "0",     "-",      "+",   ".",     "_",     "\xC3\xA9",
                               ":1.1)", ":-2)", ":0)", ":3.)", ": 2)", "BREAKx", "\n", "\\(", "xB",
                               ":100000000000000000000000000000000000000)"};
    const size_t count = sizeof(fragments) / sizeof(fragments[0]);
    // A fixed seed with a plain modulo gives the same prompts on every run and with every standard
    // library, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string prompt;
        const int length = static_cast<int>(rng() % 40);
        // Prompts have 0 to 39 fragments. Whole endings such as ":1.1)" are in the list because
        // single characters would seldom line up to form one.
        for (int i = 0; i < length; ++i) {
            prompt += fragments[rng() % count];
        }
        const auto got = parse_prompt_attention(prompt);
        const auto ref = reference_parse(prompt);
        ASSERT_TRUE(same(got, ref)) << "prompt: " << prompt << "\n got: " << show(got)
                                    << "\n expected: " << show(ref);
    }
}

TEST(SplitQuotation, Cases) {
    // Quoted text comes back one UTF-8 character per piece, with each mark a piece of its own; an
    // unclosed quote or the apostrophe in "don't" leaves the text whole. The literals are written
    // in two parts because a hex escape would swallow a following 'a' or 'b' as another digit.
    struct Case {
        const char* text;
        std::vector<const char*> expected;
    } cases[] = {
        {"say \"hi\" now", {"say ", "\"", "h", "i", "\"", " now"}},
        {"don't stop", {"don't stop"}},
        {"'quoted' word", {"'", "q", "u", "o", "t", "e", "d", "'", " word"}},
        {"it's 'x'", {"it's ", "'", "x", "'"}},
        {"abc\"", {"abc\""}},
        {"\"unclosed", {"\"unclosed"}},
        {"\"\xC3\xA9\"", {"\"", "\xC3\xA9", "\""}},
        // A second typographic opening mark cancels the first; it may open itself.
        {"\xE2\x80\x9C" "a \xE2\x80\x9C" "b\xE2\x80\x9D", {"\xE2\x80\x9C" "a ", "\xE2\x80\x9C", "b", "\xE2\x80\x9D"}},
        {"x \xE2\x80\x98y\xE2\x80\x99", {"x ", "\xE2\x80\x98", "y", "\xE2\x80\x99"}},
        // Straight marks do not cancel each other; the first close wins.
        {"\"a\"b\"", {"\"", "a", "\"", "b\""}},
        // A lead byte cut off by the end of the text counts as one byte.
        {"\"\xE2\"", {"\"", "\xE2", "\""}},
    };
    for (const auto& c : cases) {
        // A weight other than 1 shows that the split pieces inherit it and don't fall back to a
        // default.
        const auto got = split_quotation_attention({{c.text, 0.5f}});
        std::vector<std::string> texts;
        for (const auto& [text, weight] : got) {
            texts.push_back(text);
            EXPECT_EQ(weight, 0.5f);
        }
        EXPECT_EQ(texts, std::vector<std::string>(c.expected.begin(), c.expected.end())) << c.text;
    }
}

TEST(SplitQuotation, KeepsWeightsPerPieceAndDropsEmptyPieces) {
    const auto got = split_quotation_attention({{"a ", 1.0f}, {"", 2.0f}, {"'b'", 1.5f}});
    const PromptPieces expected = {{"a ", 1.0f}, {"'", 1.5f}, {"b", 1.5f}, {"'", 1.5f}};
    EXPECT_EQ(got, expected);
}
