#include "core/text/prompt_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr float kRoundFactor  = 1.1f;
constexpr float kSquareFactor = 1.0f / kRoundFactor; // 0.90909088, bits 0x3F68BA2E
constexpr size_t kMaxRunBytes = 1024;
constexpr float kBreakWeight  = -1.0f;

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_plain_byte(char c) {
    return c != '\\' && c != '(' && c != ')' && c != '[' && c != ']' && c != ':' && c != 'B';
}

// The pieces of a prompt while brackets are open.
//
// Each closing bracket multiplies the weights of all pieces from its opening
// position to the end. To keep that cheap, neighbouring pieces are joined as
// soon as they have equal weights and no open bracket lies between them: from
// then on every bracket covers both or neither, so they stay equal and the
// final merge would have joined them anyway. Weights are still multiplied one
// factor at a time in bracket order, exactly as if every piece were kept.
class PieceList {
public:
    void append(const char* text, size_t length, float weight) {
        token_lengths_.push_back(length);
        if (!pieces_.empty() && pieces_.back().weight == weight && !is_boundary(pieces_.size())) {
            pieces_.back().text.append(text, length);
            return;
        }
        pieces_.push_back({std::string(text, length), weight});
    }

    void open(bool round) { push(round ? round_ : square_, pieces_.size()); }
    bool has_open(bool round) const { return (round ? round_ : square_).open(); }

    // Closes the innermost bracket of that kind and multiplies what it encloses.
    void close(bool round, float factor) {
        MarkStack& stack = round ? round_ : square_;
        Mark& top        = stack.marks.back();
        const size_t p   = top.position;
        if (--top.count == 0) {
            stack.marks.pop_back();
        }
        multiply_from(p, factor);
    }

    // Brackets left open apply up to the end: round ones first, each from the
    // outermost inwards, then square ones.
    void close_all() {
        close_all_of(round_, kRoundFactor);
        close_all_of(square_, kSquareFactor);
    }

    PromptPieces finish() {
        PromptPieces result;
        size_t token = 0;
        for (Piece& piece : pieces_) {
            if (std::isnan(piece.weight)) {
                // A NaN weight never equals another, so each token that went
                // into this piece stays a piece of its own.
                size_t offset = 0;
                while (offset < piece.text.size()) {
                    const size_t length = token_lengths_[token++];
                    result.emplace_back(piece.text.substr(offset, length), piece.weight);
                    offset += length;
                }
                continue;
            }
            for (size_t covered = 0; covered < piece.text.size(); ++token) {
                covered += token_lengths_[token];
            }
            if (!result.empty() && result.back().second == piece.weight) {
                result.back().first += piece.text;
            } else {
                result.emplace_back(std::move(piece.text), piece.weight);
            }
        }
        if (result.empty()) {
            result.emplace_back(std::string(), 1.0f);
        }
        return result;
    }

private:
    struct Piece {
        std::string text;
        float weight;
    };
    // Open brackets of one kind at one position, counted.
    struct Mark {
        size_t position;
        size_t count;
    };
    struct MarkStack {
        std::vector<Mark> marks; // positions ascending
        size_t base = 0;         // marks below base were already applied (close_all)
        bool open() const { return marks.size() > base; }
    };

    static void push(MarkStack& stack, size_t position) {
        if (stack.open() && stack.marks.back().position == position) {
            ++stack.marks.back().count;
        } else {
            stack.marks.push_back({position, 1});
        }
    }

    bool is_boundary(size_t position) const {
        return (round_.open() && round_.marks.back().position == position) ||
               (square_.open() && square_.marks.back().position == position);
    }

    void close_all_of(MarkStack& stack, float factor) {
        while (stack.open()) {
            Mark& bottom   = stack.marks[stack.base];
            const size_t p = bottom.position;
            if (--bottom.count == 0) {
                ++stack.base;
            }
            multiply_from(p, factor);
        }
    }

    void multiply_from(size_t p, float factor) {
        for (size_t i = p; i < pieces_.size(); ++i) {
            pieces_[i].weight *= factor;
        }
        compact_from(p > 0 ? p - 1 : 0);
    }

    // Joins equal neighbours in [q, end) that no open bracket separates, and
    // moves the open positions behind q along.
    void compact_from(size_t q) {
        const size_t n = pieces_.size();
        if (n - q < 2) {
            return;
        }
        // Open positions above q, ascending, from both stacks (tops of stacks).
        boundary_.clear();
        collect_above(round_, q);
        collect_above(square_, q);
        std::sort(boundary_.begin(), boundary_.end());
        boundary_.erase(std::unique(boundary_.begin(), boundary_.end()), boundary_.end());
        moved_.assign(boundary_.size(), 0);

        size_t out = q;
        size_t b   = 0;
        for (size_t i = q + 1; i < n; ++i) {
            const bool separated = b < boundary_.size() && boundary_[b] == i;
            if (!separated && pieces_[i].weight == pieces_[out].weight) {
                pieces_[out].text += pieces_[i].text;
                continue;
            }
            ++out;
            if (out != i) {
                pieces_[out] = std::move(pieces_[i]);
            }
            if (separated) {
                moved_[b++] = out;
            }
        }
        pieces_.resize(out + 1);
        for (; b < boundary_.size(); ++b) { // positions at the old end
            moved_[b] = out + 1;
        }
        remap_above(round_, q);
        remap_above(square_, q);
    }

    void collect_above(const MarkStack& stack, size_t q) {
        for (size_t k = stack.marks.size(); k > stack.base && stack.marks[k - 1].position > q; --k) {
            boundary_.push_back(stack.marks[k - 1].position);
        }
    }

    void remap_above(MarkStack& stack, size_t q) {
        for (size_t k = stack.marks.size(); k > stack.base && stack.marks[k - 1].position > q; --k) {
            Mark& mark = stack.marks[k - 1];
            const auto it = std::lower_bound(boundary_.begin(), boundary_.end(), mark.position);
            mark.position = moved_[static_cast<size_t>(it - boundary_.begin())];
        }
    }

    std::vector<Piece> pieces_;
    std::vector<size_t> token_lengths_; // length of every appended token, in order
    MarkStack round_;
    MarkStack square_;
    std::vector<size_t> boundary_;
    std::vector<size_t> moved_;
};

// An explicit weight after the ':' at `colon`: an optional sign, digits and
// dots, then ')'. On success sets the value and the position after the ')'.
bool read_weight(const std::string& text, size_t colon, float& value, size_t& after) {
    const size_t start = colon + 1;
    size_t j           = start;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
        ++j;
    }
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) {
        ++j;
    }
    if (j >= text.size() || text[j] != ')' || j == start) {
        return false;
    }
    const std::string number = text.substr(start, j - start);
    char* end                = nullptr;
    const float parsed       = std::strtof(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    after = j + 1;
    return true;
}

} // namespace

PromptPieces parse_prompt_attention(const std::string& text) {
    PieceList list;
    const size_t n = text.size();
    size_t pos     = 0;
    while (pos < n) {
        const char c = text[pos];
        const char* at = text.data() + pos;
        switch (c) {
        case ':': {
            float weight = 0.0f;
            size_t after = 0;
            if (read_weight(text, pos, weight, after)) {
                if (list.has_open(true)) {
                    list.close(true, weight);
                }
                pos = after;
            } else {
                list.append(at, 1, 1.0f);
                ++pos;
            }
            break;
        }
        case '(':
            list.open(true);
            ++pos;
            break;
        case '[':
            list.open(false);
            ++pos;
            break;
        case ')':
        case ']': {
            const bool round = c == ')';
            if (list.has_open(round)) {
                list.close(round, round ? kRoundFactor : kSquareFactor);
            } else {
                list.append(at, 1, 1.0f);
            }
            ++pos;
            break;
        }
        case '\\': {
            const char next = pos + 1 < n ? text[pos + 1] : '\0';
            if (next == '(') {
                list.append("(", 1, 1.0f);
                pos += 2;
            } else if (pos + 1 < n && (next == ')' || next == '[' || next == ']' || next == '\\')) {
                list.append(at, 2, 1.0f);
                pos += 2;
            } else {
                list.append(at, 1, 1.0f);
                ++pos;
            }
            break;
        }
        case 'B':
            if (text.compare(pos, 5, "BREAK") == 0 && (pos + 5 == n || !is_word_byte(text[pos + 5]))) {
                list.append("BREAK", 5, kBreakWeight);
                pos += 5;
            } else {
                list.append(at, 1, 1.0f);
                ++pos;
            }
            break;
        default: {
            size_t end         = pos + 1;
            const size_t limit = n - pos > kMaxRunBytes ? pos + kMaxRunBytes : n;
            while (end < limit && is_plain_byte(text[end])) {
                ++end;
            }
            list.append(at, end - pos, 1.0f);
            pos = end;
            break;
        }
        }
    }
    list.close_all();
    return list.finish();
}

bool is_break_marker(const std::string& text, float weight) { return weight < 0.0f && text == "BREAK"; }

float piece_token_weight(const std::string& text, float weight) {
    return is_break_marker(text, weight) ? -weight : weight;
}

// ---- quotation splitting -----------------------------------------------------------------

namespace {

struct QuotePair {
    const char* open;
    const char* close;
};

// Straight single, straight double, typographic single, typographic double.
const QuotePair kQuotePairs[] = {
    {"'", "'"},
    {"\"", "\""},
    {"\xE2\x80\x98", "\xE2\x80\x99"},
    {"\xE2\x80\x9C", "\xE2\x80\x9D"},
};

size_t char_length(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length         = 1;
    if (c >= 0xC0 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
    } else if (c >= 0xF0 && c <= 0xF7) {
        length = 4;
    }
    return i + length > text.size() ? 1 : length;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool occurs_at(const std::string& text, size_t i, const char* mark, size_t length) {
    return i + length <= text.size() && std::memcmp(text.data() + i, mark, length) == 0;
}

// A straight single quote between two ASCII letters is an apostrophe.
bool is_apostrophe(const std::string& text, size_t i) {
    return text[i] == '\'' && i > 0 && i + 1 < text.size() && is_ascii_letter(text[i - 1]) &&
           is_ascii_letter(text[i + 1]);
}

// End of the quotation that `pair` opens at i, or 0 when it does not open there.
size_t quotation_end(const std::string& text, size_t i, const QuotePair& pair) {
    const size_t open_length  = std::strlen(pair.open);
    const size_t close_length = std::strlen(pair.close);
    const bool same_marks     = std::strcmp(pair.open, pair.close) == 0;
    const size_t n            = text.size();
    if (!occurs_at(text, i, pair.open, open_length) || i + open_length >= n) {
        return 0;
    }
    if (is_apostrophe(text, i)) {
        return 0;
    }
    size_t j = i + open_length;
    while (j < n) {
        if (!same_marks && occurs_at(text, j, pair.open, open_length)) {
            return 0;
        }
        if (occurs_at(text, j, pair.close, close_length)) {
            if (is_apostrophe(text, j)) {
                ++j;
                continue;
            }
            return j + close_length;
        }
        j += char_length(text, j);
    }
    return 0;
}

} // namespace

PromptPieces split_quotation_attention(const PromptPieces& pieces) {
    PromptPieces result;
    for (const auto& [text, weight] : pieces) {
        const size_t n = text.size();
        size_t i       = 0;
        size_t start   = 0;
        while (i < n) {
            size_t end = 0;
            for (const QuotePair& pair : kQuotePairs) {
                end = quotation_end(text, i, pair);
                if (end != 0) {
                    break;
                }
            }
            if (end == 0) {
                i += char_length(text, i);
                continue;
            }
            if (start < i) {
                result.emplace_back(text.substr(start, i - start), weight);
            }
            for (size_t k = i; k < end;) {
                const size_t length = char_length(text, k);
                result.emplace_back(text.substr(k, length), weight);
                k += length;
            }
            i     = end;
            start = end;
        }
        if (start < n) {
            result.emplace_back(text.substr(start), weight);
        }
    }
    return result;
}
