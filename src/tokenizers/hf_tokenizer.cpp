#include "tokenizers/hf_tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/log.h"
#include "core/text/regex_wrapper.h"
#include "core/util.h"

using json = nlohmann::json;

namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

[[noreturn]] void tokenizer_fail(const std::string& message) {
    throw std::runtime_error("tokenizer.json: " + message);
}

void tokenizer_require(bool condition, const std::string& message) {
    if (!condition) {
        tokenizer_fail(message);
    }
}

int32_t tokenizer_id(const json& value) {
    tokenizer_require(value.is_number_integer(), "token ID must be an integer");
    if (value.is_number_unsigned()) {
        tokenizer_require(value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()),
                          "token ID outside int32 range");
    } else {
        const int64_t id = value.get<int64_t>();
        tokenizer_require(id >= 0 && id <= std::numeric_limits<int32_t>::max(), "token ID outside int32 range");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

bool fail_with(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// Decodes the UTF-8 character at `pos` and moves past it.
bool tokenizer_next(const std::string& text, size_t& pos, int32_t& code_point, std::string* error) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    if (length <= 0) {
        return fail_with(error, "invalid UTF-8 input");
    }
    pos += static_cast<size_t>(length);
    return true;
}

void append_utf8(std::string& out, int32_t code_point) {
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(code_point, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// Length of the well-formed UTF-8 sequence at i, or of the maximal ill-formed
// subpart there (negated), following the Unicode advice on U+FFFD substitution.
long utf8_sequence(const std::string& bytes, size_t i) {
    const auto b   = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low    = lead == 0xE0 ? 0xA0 : 0x80;
        high   = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low    = lead == 0xF0 ? 0x90 : 0x80;
        high   = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    size_t k = 1;
    if (i + k >= bytes.size() || b(i + k) < low || b(i + k) > high) {
        return -1;
    }
    for (++k; k < length; ++k) {
        if (i + k >= bytes.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) {
            return -static_cast<long>(k);
        }
    }
    return static_cast<long>(length);
}

const char* kReplacementChar = "\xEF\xBF\xBD"; // U+FFFD

// Valid UTF-8 from arbitrary bytes: well-formed sequences are kept; in strict
// mode any ill-formed sequence makes every byte one U+FFFD, otherwise each
// maximal ill-formed subpart becomes one.
std::string tokenizer_lossy_utf8(const std::string& bytes, bool strict) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const long n = utf8_sequence(bytes, i);
        if (n > 0) {
            out.append(bytes, i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
            continue;
        }
        if (strict) {
            out.clear();
            for (size_t k = 0; k < bytes.size(); ++k) {
                out += kReplacementChar;
            }
            return out;
        }
        out += kReplacementChar;
        i += static_cast<size_t>(-n);
    }
    return out;
}

const char* kByteLevelPattern = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

struct HFTokenizer::Impl {
    struct Merge {
        uint64_t rank;
        int32_t id;
    };

    struct Pattern {
        std::string literal_;
        std::shared_ptr<vx::Regex> regex_;

        explicit Pattern(const json& description) {
            tokenizer_require(description.is_object() && description.size() == 1, "invalid String/Regex pattern");
            const auto entry = description.begin();
            if (entry.key() == "String") {
                literal_ = entry.value().get<std::string>();
                return;
            }
            tokenizer_require(entry.key() == "Regex", "unsupported pattern");
            regex_ = std::make_shared<vx::Regex>();
            std::string reason;
            if (!regex_->compile(entry.value().get<std::string>(), &reason)) {
                tokenizer_fail("invalid regex: " + reason);
            }
        }

        bool matches(const std::string& text, Spans& spans, std::string* error) const {
            spans.clear();
            if (regex_) {
                std::string reason;
                if (!regex_->find_matches(text, spans, &reason)) {
                    return fail_with(error, "regex search failed: " + reason);
                }
                return true;
            }
            if (literal_.empty()) {
                // Every character boundary, the start and the end included.
                spans.emplace_back(0, 0);
                for (size_t pos = 0; pos < text.size();) {
                    int32_t code_point;
                    if (!tokenizer_next(text, pos, code_point, error)) {
                        spans.clear();
                        return false;
                    }
                    spans.emplace_back(pos, pos);
                }
                return true;
            }
            for (size_t pos = text.find(literal_); pos != std::string::npos;
                 pos       = text.find(literal_, pos + literal_.size())) {
                spans.emplace_back(pos, pos + literal_.size());
            }
            return true;
        }

        bool split(const std::string& text, const std::string& behavior, bool invert, std::vector<std::string>& parts,
                   std::string* error) const {
            parts.clear();
            Spans spans;
            if (!matches(text, spans, error)) {
                return false;
            }
            struct Segment {
                size_t start, end;
                bool delimiter;
            };
            std::vector<Segment> segments;
            size_t last = 0;
            for (const auto& [start, end] : spans) {
                if (start > last) {
                    segments.push_back({last, start, invert});
                }
                segments.push_back({start, end, !invert});
                last = end;
            }
            if (last < text.size()) {
                segments.push_back({last, text.size(), invert});
            }
            const bool reversed = behavior == "MergedWithNext";
            if (reversed) {
                std::reverse(segments.begin(), segments.end());
            }
            std::vector<Segment> result;
            bool previous_delimiter = false;
            for (size_t i = 0; i < segments.size(); ++i) {
                const Segment& segment = segments[i];
                bool merge             = false;
                bool keep              = true;
                if (behavior == "Removed") {
                    keep = !segment.delimiter;
                } else if (behavior == "Contiguous") {
                    merge = i > 0 && segment.delimiter == previous_delimiter;
                } else if (behavior == "MergedWithPrevious" || behavior == "MergedWithNext") {
                    merge = segment.delimiter && i > 0 && !previous_delimiter;
                }
                previous_delimiter = segment.delimiter;
                if (!keep) {
                    continue;
                }
                if (merge && !result.empty()) {
                    result.back().start = std::min(result.back().start, segment.start);
                    result.back().end   = std::max(result.back().end, segment.end);
                } else {
                    result.push_back(segment);
                }
            }
            if (reversed) {
                std::reverse(result.begin(), result.end());
            }
            for (const Segment& segment : result) {
                if (segment.end > segment.start) {
                    parts.push_back(text.substr(segment.start, segment.end - segment.start));
                }
            }
            return true;
        }

        bool replace(const std::string& text, const std::string& replacement, std::string& result,
                     std::string* error) const {
            Spans spans;
            if (!matches(text, spans, error)) {
                return false;
            }
            result = replace_spans(text, spans, replacement);
            return true;
        }
    };

    struct Step {
        std::string type_;
        std::string content_;
        std::string behavior_;
        std::shared_ptr<Pattern> pattern_;
        bool invert_           = false;
        bool add_prefix_space_ = false;
    };

    struct Trie {
        struct Node {
            std::unordered_map<uint8_t, uint32_t> children;
            int32_t id = -1;
        };
        std::vector<Node> nodes{1};

        void add(const std::string& key, int32_t id) {
            uint32_t node = 0;
            for (unsigned char byte : key) {
                const auto child = nodes[node].children.find(byte);
                if (child != nodes[node].children.end()) {
                    node = child->second;
                } else {
                    const auto next = static_cast<uint32_t>(nodes.size());
                    nodes[node].children.emplace(byte, next);
                    nodes.emplace_back();
                    node = next;
                }
            }
            nodes[node].id = id;
        }

        // (end of the longest key starting at `start`, its id), or (start, -1).
        std::pair<size_t, int32_t> match(const std::string& text, size_t start) const {
            std::pair<size_t, int32_t> found{start, -1};
            uint32_t node = 0;
            for (size_t pos = start; pos < text.size(); ++pos) {
                const auto child = nodes[node].children.find(static_cast<uint8_t>(text[pos]));
                if (child == nodes[node].children.end()) {
                    break;
                }
                node = child->second;
                if (nodes[node].id >= 0) {
                    found = {pos + 1, nodes[node].id};
                }
            }
            return found;
        }

        bool empty() const { return nodes.size() == 1; }
    };

    std::unordered_map<std::string, int32_t> vocab_;
    std::unordered_map<std::string, int32_t> added_;
    std::unordered_map<int32_t, std::string> id_to_token_;
    std::unordered_map<uint64_t, Merge> merges_;
    std::unordered_set<int32_t> special_ids_;
    std::vector<std::string> runtime_special_tokens_;
    std::vector<Step> normalizers_;
    std::vector<Step> pre_tokenizers_;
    std::vector<Step> decoders_;
    Trie raw_added_trie_;
    Trie normalized_added_trie_;
    std::string byte_to_unicode_[256];
    std::unordered_map<int32_t, uint8_t> unicode_to_byte_;
    std::string bpe_end_of_word_suffix_;
    int32_t unk_id_      = -1;
    bool fuse_unk_       = false;
    bool byte_fallback_  = false;
    bool ignore_merges_  = false;
    bool has_decoder_    = false;

    Impl() {
        int next = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            const int32_t code   = printable ? b : next++;
            append_utf8(byte_to_unicode_[b], code);
            unicode_to_byte_[code] = static_cast<uint8_t>(b);
        }
    }

    static uint64_t merge_key(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }

    int32_t lookup(const std::string& text) const {
        const auto added = added_.find(text);
        if (added != added_.end()) {
            return added->second;
        }
        const auto vocab = vocab_.find(text);
        return vocab != vocab_.end() ? vocab->second : -1;
    }

    void add_token(const std::string& text, int32_t id, bool added) {
        const auto known = id_to_token_.find(id);
        if (known != id_to_token_.end() && known->second != text) {
            tokenizer_fail("conflicting token ID " + std::to_string(id));
        }
        const int32_t existing = lookup(text);
        if (existing >= 0 && existing != id) {
            tokenizer_fail("conflicting ID for token " + text);
        }
        id_to_token_[id] = text;
        (added ? added_ : vocab_)[text] = id;
    }

    void parse_steps(const json& step, const std::string& section, std::vector<Step>& steps, int depth) {
        tokenizer_require(depth < 32, section + " nesting is too deep");
        if (step.is_null()) {
            return;
        }
        const std::string type = step.at("type").get<std::string>();
        if (type == "Sequence") {
            const char* list = section == "normalizer" ? "normalizers"
                               : section == "pre_tokenizer" ? "pretokenizers"
                                                            : "decoders";
            for (const json& inner : step.at(list).get_ref<const json::array_t&>()) {
                parse_steps(inner, section, steps, depth + 1);
            }
            return;
        }
        Step parsed;
        parsed.type_ = type;
        if (section == "normalizer" && (type == "NFC" || type == "Lowercase")) {
        } else if ((section == "normalizer" || section == "decoder") && type == "Replace") {
            parsed.pattern_ = std::make_shared<Pattern>(step.at("pattern"));
            parsed.content_ = step.at("content").get<std::string>();
        } else if (section == "pre_tokenizer" && type == "Split") {
            parsed.pattern_  = std::make_shared<Pattern>(step.at("pattern"));
            parsed.behavior_ = step.at("behavior").get<std::string>();
            const std::string& b = parsed.behavior_;
            tokenizer_require(b == "Removed" || b == "Isolated" || b == "Contiguous" || b == "MergedWithPrevious" ||
                                  b == "MergedWithNext",
                              "unsupported Split behavior: " + b);
            parsed.invert_ = step.value("invert", false);
        } else if (section == "pre_tokenizer" && type == "ByteLevel") {
            parsed.add_prefix_space_ = step.value("add_prefix_space", true);
            if (step.value("use_regex", true)) {
                parsed.pattern_ = std::make_shared<Pattern>(json{{"Regex", kByteLevelPattern}});
            }
        } else if (section == "decoder" && type == "ByteLevel") {
            parsed.add_prefix_space_ = step.value("add_prefix_space", true);
        } else if (section == "decoder" && (type == "ByteFallback" || type == "Fuse")) {
        } else {
            tokenizer_fail("unsupported " + section + ": " + type);
        }
        steps.push_back(std::move(parsed));
    }

    bool normalize(std::string text, std::string& result, std::string* error) const {
        for (const Step& step : normalizers_) {
            if (step.type_ == "Replace") {
                if (!step.pattern_->replace(text, step.content_, text, error)) {
                    return false;
                }
            } else if (step.type_ == "NFC") {
                utf8proc_uint8_t* out = nullptr;
                const utf8proc_ssize_t n =
                    utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &out,
                                 static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
                if (n < 0) {
                    return fail_with(error, std::string("NFC normalization failed: ") + utf8proc_errmsg(n));
                }
                text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
                std::free(out);
            } else if (step.type_ == "Lowercase") {
                std::string lowered;
                lowered.reserve(text.size());
                for (size_t pos = 0; pos < text.size();) {
                    int32_t code_point;
                    if (!tokenizer_next(text, pos, code_point, error)) {
                        return false;
                    }
                    if (code_point == 0x130) {
                        lowered += "i\xCC\x87";
                    } else {
                        append_utf8(lowered, utf8proc_tolower(code_point));
                    }
                }
                text = std::move(lowered);
            }
        }
        result = std::move(text);
        return true;
    }

    bool pre_tokenize(const std::string& text, std::vector<std::string>& pieces, std::string* error) const {
        pieces.assign(1, text);
        std::vector<std::string> next;
        std::vector<std::string> parts;
        for (const Step& step : pre_tokenizers_) {
            next.clear();
            for (std::string& piece : pieces) {
                if (piece.empty()) {
                    continue;
                }
                if (step.type_ == "Split") {
                    if (!step.pattern_->split(piece, step.behavior_, step.invert_, parts, error)) {
                        return false;
                    }
                    next.insert(next.end(), parts.begin(), parts.end());
                    continue;
                }
                // ByteLevel
                if (step.add_prefix_space_ && piece[0] != ' ') {
                    piece.insert(piece.begin(), ' ');
                }
                if (step.pattern_) {
                    if (!step.pattern_->split(piece, "Isolated", false, parts, error)) {
                        return false;
                    }
                } else {
                    parts.assign(1, piece);
                }
                for (const std::string& part : parts) {
                    std::string mapped;
                    mapped.reserve(part.size() * 2);
                    for (unsigned char byte : part) {
                        mapped += byte_to_unicode_[byte];
                    }
                    next.push_back(std::move(mapped));
                }
            }
            pieces.swap(next);
        }
        return true;
    }

    bool bpe(const std::string& word, std::vector<int32_t>& ids, std::string* error) const {
        ids.clear();
        if (ignore_merges_) {
            const auto whole = vocab_.find(word);
            if (whole != vocab_.end()) {
                ids.push_back(whole->second);
                return true;
            }
        }
        bool unknown_pending = false;
        std::string key;
        for (size_t pos = 0; pos < word.size();) {
            const size_t start = pos;
            int32_t code_point;
            if (!tokenizer_next(word, pos, code_point, error)) {
                ids.clear();
                return false;
            }
            key.assign(word, start, pos - start);
            if (pos == word.size()) {
                key += bpe_end_of_word_suffix_;
            }
            const auto known = vocab_.find(key);
            if (known != vocab_.end()) {
                if (unknown_pending) {
                    ids.push_back(unk_id_);
                }
                ids.push_back(known->second);
                unknown_pending = false;
                continue;
            }
            if (byte_fallback_) {
                std::vector<int32_t> bytes;
                for (unsigned char byte : key) {
                    char name[8];
                    std::snprintf(name, sizeof(name), "<0x%02X>", byte);
                    const auto found = vocab_.find(name);
                    if (found == vocab_.end()) {
                        break;
                    }
                    bytes.push_back(found->second);
                }
                if (bytes.size() == key.size()) {
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                    continue;
                }
            }
            if (unk_id_ >= 0) {
                if (unknown_pending && !fuse_unk_) {
                    ids.push_back(unk_id_);
                }
                unknown_pending = true;
            }
        }
        if (unknown_pending) {
            ids.push_back(unk_id_);
        }
        merge_symbols(ids);
        return true;
    }

    // Merges adjacent symbols by rank (ties: leftmost first) through a heap of
    // candidates; candidates made stale by an earlier merge are recognised by
    // the symbols' versions and skipped.
    void merge_symbols(std::vector<int32_t>& ids) const {
        const size_t n = ids.size();
        if (n < 2) {
            return;
        }
        struct Symbol {
            int32_t id;
            size_t prev, next;
            uint32_t version;
            bool alive;
        };
        struct Candidate {
            uint64_t rank;
            size_t left, right;
            uint32_t left_version, right_version;
            int32_t merged;
            bool operator>(const Candidate& other) const {
                return rank != other.rank ? rank > other.rank : left > other.left;
            }
        };
        std::vector<Symbol> symbols(n);
        for (size_t i = 0; i < n; ++i) {
            symbols[i] = {ids[i], i == 0 ? n : i - 1, i + 1, 0, true};
        }
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
        const auto push = [&](size_t left) {
            if (left >= n || symbols[left].next >= n) {
                return;
            }
            const size_t right = symbols[left].next;
            const auto merge   = merges_.find(merge_key(symbols[left].id, symbols[right].id));
            if (merge == merges_.end()) {
                return;
            }
            heap.push({merge->second.rank, left, right, symbols[left].version, symbols[right].version,
                       merge->second.id});
        };
        for (size_t i = 0; i < n; ++i) {
            push(i);
        }
        while (!heap.empty()) {
            const Candidate c = heap.top();
            heap.pop();
            Symbol& left  = symbols[c.left];
            Symbol& right = symbols[c.right];
            if (!left.alive || !right.alive || left.next != c.right || left.version != c.left_version ||
                right.version != c.right_version) {
                continue;
            }
            left.id = c.merged;
            left.next = right.next;
            ++left.version;
            right.alive = false;
            if (right.next < n) {
                symbols[right.next].prev = c.left;
            }
            push(left.prev);
            push(c.left);
        }
        ids.clear();
        for (const Symbol& symbol : symbols) {
            if (symbol.alive) {
                ids.push_back(symbol.id);
            }
        }
    }

    // ---- encoding ------------------------------------------------------------------------------

    struct EncodeState {
        std::vector<int>& ids;
        const SpecialTokenCallback& callback;
        const Trie& runtime_raw;
        const Trie& runtime_normalized;
        std::string* error;
    };

    bool word_step(const std::string& piece, EncodeState& state) const {
        std::vector<std::string> words;
        if (!pre_tokenize(piece, words, state.error)) {
            return false;
        }
        std::vector<int32_t> word_ids;
        for (std::string& word : words) {
            if (state.callback && state.callback(word, state.ids)) {
                continue;
            }
            if (!bpe(word, word_ids, state.error)) {
                return false;
            }
            state.ids.insert(state.ids.end(), word_ids.begin(), word_ids.end());
        }
        return true;
    }

    // Cuts `text` at the added tokens of `added` and the run-time tokens of
    // `runtime`; the text between matches goes to `segment`.
    bool scan(const std::string& text, const Trie& added, const Trie& runtime, EncodeState& state,
              const std::function<bool(const std::string&)>& segment) const {
        size_t s = 0;
        size_t p = 0;
        while (p < text.size()) {
            const auto added_match   = added.match(text, p);
            const auto runtime_match = runtime.match(text, p);
            const bool runtime_wins  = runtime_match.second >= 0 && runtime_match.first >= added_match.first;
            if (!runtime_wins && added_match.second < 0) {
                ++p;
                continue;
            }
            if (!segment(text.substr(s, p - s))) {
                return false;
            }
            const size_t end = runtime_wins ? runtime_match.first : added_match.first;
            if (!runtime_wins) {
                state.ids.push_back(added_match.second);
            } else {
                std::string token = runtime_special_tokens_[static_cast<size_t>(runtime_match.second)];
                if (!state.callback(token, state.ids)) {
                    if (added_match.second >= 0 && added_match.first == end) {
                        state.ids.push_back(added_match.second);
                    } else if (!segment(text.substr(p, end - p))) {
                        return false;
                    }
                }
            }
            s = p = end;
        }
        return segment(text.substr(s));
    }

    bool segment_step(const std::string& raw, EncodeState& state) const {
        std::string normalized;
        if (!normalize(raw, normalized, state.error)) {
            return false;
        }
        return scan(normalized, normalized_added_trie_, state.runtime_normalized, state,
                    [&](const std::string& piece) { return word_step(piece, state); });
    }

    bool encode(const std::string& text, std::vector<int>& ids, const SpecialTokenCallback& callback,
                std::string* error) const {
        for (size_t pos = 0; pos < text.size();) {
            int32_t code_point;
            if (!tokenizer_next(text, pos, code_point, error)) {
                return false;
            }
        }
        Trie runtime_raw;
        Trie runtime_normalized;
        if (callback) {
            for (size_t i = 0; i < runtime_special_tokens_.size(); ++i) {
                const std::string& token = runtime_special_tokens_[i];
                runtime_raw.add(token, static_cast<int32_t>(i));
                std::string key;
                if (!normalize(token, key, error)) {
                    return false;
                }
                if (!key.empty()) {
                    runtime_normalized.add(key, static_cast<int32_t>(i));
                }
            }
        }
        EncodeState state{ids, callback, runtime_raw, runtime_normalized, error};
        return scan(text, raw_added_trie_, runtime_raw, state,
                    [&](const std::string& raw) { return segment_step(raw, state); });
    }

    // ---- decoding ------------------------------------------------------------------------------

    bool decode(std::vector<std::string>& tokens, std::string* error) const {
        for (const Step& step : decoders_) {
            if (step.type_ == "Replace") {
                for (std::string& token : tokens) {
                    if (!step.pattern_->replace(token, step.content_, token, error)) {
                        return false;
                    }
                }
            } else if (step.type_ == "ByteLevel") {
                std::string bytes;
                for (const std::string& token : tokens) {
                    std::string mapped;
                    bool all_bytes = true;
                    for (size_t pos = 0; pos < token.size();) {
                        int32_t code_point;
                        if (!tokenizer_next(token, pos, code_point, error)) {
                            return false;
                        }
                        const auto byte = unicode_to_byte_.find(code_point);
                        if (byte == unicode_to_byte_.end()) {
                            all_bytes = false;
                        } else {
                            mapped += static_cast<char>(byte->second);
                        }
                    }
                    bytes += all_bytes ? mapped : token;
                }
                tokens.assign(1, tokenizer_lossy_utf8(bytes, false));
            } else if (step.type_ == "Fuse") {
                std::string fused;
                for (const std::string& token : tokens) {
                    fused += token;
                }
                tokens.assign(1, std::move(fused));
            } else if (step.type_ == "ByteFallback") {
                std::vector<std::string> out;
                std::string pending;
                const auto flush = [&] {
                    if (!pending.empty()) {
                        out.push_back(tokenizer_lossy_utf8(pending, true));
                        pending.clear();
                    }
                };
                for (std::string& token : tokens) {
                    const int high = token.size() == 6 ? hex_digit(token[3]) : -1;
                    const int low  = token.size() == 6 ? hex_digit(token[4]) : -1;
                    if (high >= 0 && low >= 0 && token.compare(0, 3, "<0x") == 0 && token[5] == '>') {
                        pending += static_cast<char>(high * 16 + low);
                    } else {
                        flush();
                        out.push_back(std::move(token));
                    }
                }
                flush();
                tokens = std::move(out);
            }
        }
        return true;
    }

    // ---- loading -------------------------------------------------------------------------------

    // The id of a post-processor token given as (text, id); the two must agree.
    int32_t resolve_special(const json& text, const json& id) const {
        const int32_t value = tokenizer_id(id);
        tokenizer_require(lookup(text.get<std::string>()) == value, "postprocessor token/ID does not match vocab");
        return value;
    }

    int32_t resolve_pair(const json& pair) const {
        tokenizer_require(pair.is_array() && pair.size() == 2, "invalid postprocessor special token");
        return resolve_special(pair[0], pair[1]);
    }

    void load(const json& root, HFTokenizer& owner);
};

void HFTokenizer::Impl::load(const json& root, HFTokenizer& owner) {
    tokenizer_require(root.is_object(), "root must be an object");
    tokenizer_require(root.value("version", std::string("1.0")) == "1.0", "unsupported version");
    const auto optional = [&](const json& object, const char* key) -> const json& {
        static const json null_value;
        const auto found = object.find(key);
        return found != object.end() ? *found : null_value;
    };
    tokenizer_require(optional(root, "padding").is_null(),
                      "JSON padding is unsupported; padding is controlled by the text encoder");
    tokenizer_require(optional(root, "truncation").is_null(),
                      "JSON truncation is unsupported; truncation is controlled by the text encoder");

    const json& model = root.at("model");
    tokenizer_require(model.at("type").get<std::string>() == "BPE", "only BPE models are supported");
    const json& dropout = optional(model, "dropout");
    tokenizer_require(dropout.is_null() || dropout.get<double>() == 0.0, "BPE dropout is unsupported");
    const json& prefix = optional(model, "continuing_subword_prefix");
    tokenizer_require(prefix.is_null() || prefix.get<std::string>().empty(),
                      "nonempty continuing_subword_prefix is unsupported");
    const json& suffix = optional(model, "end_of_word_suffix");
    if (!suffix.is_null()) {
        bpe_end_of_word_suffix_ = suffix.get<std::string>();
    }
    fuse_unk_      = model.value("fuse_unk", false);
    byte_fallback_ = model.value("byte_fallback", false);
    ignore_merges_ = model.value("ignore_merges", false);

    const json& vocab = model.at("vocab");
    tokenizer_require(vocab.is_object(), "BPE vocab must be an object");
    vocab_.reserve(vocab.size());
    id_to_token_.reserve(vocab.size());
    for (const auto& [text, value] : vocab.items()) {
        add_token(text, tokenizer_id(value), false);
    }

    const json& unk = optional(model, "unk_token");
    if (!unk.is_null()) {
        owner.unk_token_ = unk.get<std::string>();
        unk_id_          = lookup(owner.unk_token_);
        tokenizer_require(unk_id_ >= 0, "unk_token is absent from vocab");
    }
    owner.unk_token_id_ = unk_id_;

    const json& merges = model.at("merges");
    tokenizer_require(merges.is_array(), "BPE merges must be an array");
    merges_.reserve(merges.size());
    uint64_t rank = 0;
    std::string left, right;
    for (const json& merge : merges) {
        if (merge.is_string()) {
            const std::string& line = merge.get_ref<const std::string&>();
            const size_t blank      = line.find(' ');
            tokenizer_require(blank != std::string::npos && line.find(' ', blank + 1) == std::string::npos,
                              "invalid legacy BPE merge");
            left.assign(line, 0, blank);
            right.assign(line, blank + 1, std::string::npos);
        } else {
            tokenizer_require(merge.is_array() && merge.size() == 2, "BPE merge must contain two tokens");
            left  = merge[0].get<std::string>();
            right = merge[1].get<std::string>();
        }
        const int32_t left_id   = lookup(left);
        const int32_t right_id  = lookup(right);
        const int32_t merged_id = lookup(left + right);
        tokenizer_require(left_id >= 0 && right_id >= 0 && merged_id >= 0,
                          "BPE merge references a missing vocab token");
        merges_[merge_key(left_id, right_id)] = {rank++, merged_id};
    }

    parse_steps(optional(root, "normalizer"), "normalizer", normalizers_, 0);
    parse_steps(optional(root, "pre_tokenizer"), "pre_tokenizer", pre_tokenizers_, 0);
    const json& decoder = optional(root, "decoder");
    has_decoder_        = !decoder.is_null();
    parse_steps(decoder, "decoder", decoders_, 0);

    static const json no_added = json::array();
    const json& added_tokens   = root.contains("added_tokens") ? root.at("added_tokens") : no_added;
    auto next_new_id           = static_cast<int64_t>(vocab_.size());
    for (const json& token : added_tokens) {
        for (const char* flag : {"single_word", "lstrip", "rstrip"}) {
            tokenizer_require(!token.value(flag, false), std::string("added_tokens.") + flag + "=true is unsupported");
        }
        const std::string content = token.at("content").get<std::string>();
        tokenizer_require(!content.empty(), "empty added token is unsupported");
        const int32_t id = tokenizer_id(token.at("id"));
        if (lookup(content) < 0) {
            tokenizer_require(id == next_new_id,
                              "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers");
            ++next_new_id;
        }
        add_token(content, id, true);
        if (token.value("special", false)) {
            owner.special_tokens_.push_back(content);
            special_ids_.insert(id);
        }
        const bool normalized = token.value("normalized", true);
        std::string key       = content;
        if (normalized) {
            std::string reason;
            if (!normalize(content, key, &reason)) {
                tokenizer_fail(reason);
            }
        }
        tokenizer_require(!key.empty(), "added token normalizes to an empty string");
        (normalized ? normalized_added_trie_ : raw_added_trie_).add(key, id);
    }

    int32_t bos = -1;
    int32_t eos = -1;
    const json& post = optional(root, "post_processor");
    if (!post.is_null()) {
        const std::string type = post.at("type").get<std::string>();
        if (type == "RobertaProcessing") {
            bos = resolve_pair(post.at("cls"));
            eos = resolve_pair(post.at("sep"));
        } else if (type == "TemplateProcessing") {
            bool seen_sequence = false;
            for (const json& element : post.at("single")) {
                if (element.is_object() && element.contains("Sequence")) {
                    tokenizer_require(element.at("Sequence").at("id").get<std::string>() == "A" && !seen_sequence,
                                      "single template must contain exactly one sequence A");
                    seen_sequence = true;
                    continue;
                }
                const std::string name = element.at("SpecialToken").at("id").get<std::string>();
                const json& special    = post.at("special_tokens").at(name);
                const json& ids        = special.at("ids");
                const json& tokens     = special.at("tokens");
                tokenizer_require(ids.is_array() && tokens.is_array() && ids.size() == 1 && tokens.size() == 1,
                                  "multi-ID template special tokens are unsupported");
                int32_t& slot = seen_sequence ? eos : bos;
                tokenizer_require(slot < 0, "single template supports at most one prefix and one suffix token");
                slot = resolve_special(tokens[0], ids[0]);
            }
            tokenizer_require(seen_sequence, "single template has no sequence A");
        } else if (type != "ByteLevel") {
            tokenizer_fail("unsupported post_processor: " + type);
        }
    }

    owner.bos_token_id_ = bos;
    owner.eos_token_id_ = eos;
    owner.add_bos_      = bos >= 0;
    owner.add_eos_      = eos >= 0;
    owner.bos_token_    = owner.decode_token(bos);
    owner.eos_token_    = owner.decode_token(eos);
    owner.pad_token_id_ = 0;
    owner.pad_token_    = owner.decode_token(0);
    owner.pad_left_     = false;
}

HFTokenizer::HFTokenizer(const std::string& path) : impl_(std::make_unique<Impl>()) {
    std::ifstream file(path, std::ios::binary);
    tokenizer_require(file.is_open(), "cannot open " + path);
    try {
        json root;
        file >> root;
        impl_->load(root, *this);
    } catch (const json::exception& e) {
        tokenizer_fail(e.what());
    }
}

HFTokenizer::~HFTokenizer() = default;

std::string HFTokenizer::decode_token(int id) const {
    const auto found = impl_->id_to_token_.find(id);
    return found != impl_->id_to_token_.end() ? found->second : std::string();
}

void HFTokenizer::add_special_token(const std::string& text) {
    Tokenizer::add_special_token(text);
    if (!text.empty()) {
        impl_->runtime_special_tokens_.push_back(text);
    }
}

bool HFTokenizer::encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback on_special,
                         std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    std::vector<int> collected;
    std::string reason;
    if (!impl_->encode(text, collected, on_special, &reason)) {
        if (error != nullptr) {
            *error = "tokenizer.json: " + reason;
        } else {
            LOG_ERROR("tokenizer.json: %s", reason.c_str());
        }
        return false;
    }
    std::string listed = "[";
    for (int id : collected) {
        const auto token = impl_->id_to_token_.find(id);
        listed += "\"";
        listed += token != impl_->id_to_token_.end() ? token->second : "<id:" + std::to_string(id) + ">";
        listed += "\", ";
    }
    listed += "]";
    LOG_VERBOSE("split prompt \"%s\" to %zu tokens %s", escape_newlines(text).c_str(), collected.size(),
                escape_newlines(listed).c_str());
    ids = std::move(collected);
    return true;
}

bool HFTokenizer::decode(const std::vector<int>& ids, std::string& text, std::string* error) const {
    text.clear();
    if (error != nullptr) {
        error->clear();
    }
    std::vector<std::string> tokens;
    for (int id : ids) {
        if (impl_->special_ids_.count(id) != 0) {
            continue;
        }
        const auto found = impl_->id_to_token_.find(id);
        if (found != impl_->id_to_token_.end()) {
            tokens.push_back(found->second);
        }
    }
    std::string reason;
    if (!impl_->decode(tokens, &reason)) {
        if (error != nullptr) {
            *error = "tokenizer.json: " + reason;
        } else {
            LOG_ERROR("tokenizer.json: %s", reason.c_str());
        }
        return false;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0 && !impl_->has_decoder_) {
            text += ' ';
        }
        text += tokens[i];
    }
    return true;
}

void HFTokenizer::set_padding(int pad_id, bool pad_left) {
    pad_token_id_ = pad_id;
    pad_token_    = decode_token(pad_id);
    pad_left_     = pad_left;
}

void HFTokenizer::validate_vocab_size(int64_t rows) const {
    tokenizer_require(rows > 0, "text encoder has no token embedding rows");
    for (const auto& entry : impl_->id_to_token_) {
        tokenizer_require(entry.first < rows, "token ID " + std::to_string(entry.first) +
                                                  " exceeds text encoder vocabulary (" + std::to_string(rows) + ")");
    }
    tokenizer_require(pad_token_id_ >= 0 && pad_token_id_ < rows, "padding ID exceeds text encoder vocabulary");
}

int HFTokenizer::token_to_id(const std::string& text) const { return impl_->lookup(text); }
