/*
 * Decodes a base64 character map into a double-array trie and a block of replacement strings, then
 * rewrites text with them. The constructor does the parsing and checking and throws on a bad map,
 * so normalize() has no error of its own to report. normalize() cuts the text into grapheme
 * clusters and asks transform() for a replacement, first for a short cluster as a whole, then for
 * its characters one by one. units_ and replacements_ are filled only during construction; the
 * later steps just read them and append to the caller's string.
 */
#include "tokenizers/precompiled_charsmap.h"

#include <cstring>
#include <stdexcept>

#include <utf8proc.h>

namespace {

// The standard base64 alphabet with '=' padding; blanks are not accepted.
bool decode_base64(const std::string& text, std::string& out) {
    // Empty text passes this test and decodes to nothing; the constructor then refuses it as
    // truncated.
    if (text.size() % 4 != 0) {
        return false;
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Only the last group may hold padding. An '=' elsewhere, as in "A=A=", goes through
        // value(), gives -1 and fails the decoding.
        const int pad   = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t group  = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int v = k >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + k]);
            if (v < 0) {
                return false;
            }
            // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and a zero for the padding,
            // so the group is 0x4D6100 and the two bytes written are "Ma".
            group = group << 6 | static_cast<uint32_t>(v);
        }
        out += static_cast<char>(group >> 16);
        if (pad < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (pad < 1) out += static_cast<char>(group & 0xFF);
    }
    return true;
}

// The fields of one darts-clone unit.
bool unit_has_leaf(uint32_t unit) { return (unit >> 8 & 1) != 0; }
// The top bit marks a leaf and is masked off here; the other 31 bits are a byte offset into the
// replacements.
uint32_t unit_value(uint32_t unit) { return unit & 0x7FFFFFFFu; }
// The top bit stays in the label, so a leaf can never compare equal to a text byte, which is at
// most 0xFF.
uint32_t unit_label(uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
// Bit 9 moved down by 6 is a shift of 8, otherwise the shift is 0. With 3 in the upper 22 bits the
// offset is 3, or 768 when bit 9 is set.
uint32_t unit_offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// A NUL is an ordinary one-byte character here, so the terminators between the replacements pass.
bool valid_utf8(const std::string& text) {
    for (size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t code_point = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos,
                                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
        if (n <= 0) {
            return false;
        }
        pos += static_cast<size_t>(n);
    }
    return true;
}

// Whether `at` starts a character of the UTF-8 text (or is its end).
bool starts_character(const std::string& text, size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx. In C3 A9, position 0 starts a character and
    // position 1 does not. The end is tested first so that no byte past it is read; the caller
    // must rule out larger positions.
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

} // namespace

PrecompiledCharsMap::PrecompiledCharsMap(const std::string& base64) {
    std::string blob;
    if (!decode_base64(base64, blob)) {
        throw std::runtime_error("the precompiled character map is not base64");
    }
    if (blob.size() < 4) {
        throw std::runtime_error("the precompiled character map is truncated");
    }
    // The step through unsigned char stops bytes from 0x80 up from being sign-extended into the
    // higher bits of the number.
    const auto byte     = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(blob[i])); };
    const uint32_t size = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    // Zero is refused because transform() reads units_[0] without a test. The subtraction cannot
    // wrap, as the blob has at least 4 bytes here.
    if (size % 4 != 0 || size == 0 || size > blob.size() - 4) {
        throw std::runtime_error("the precompiled character map's trie does not fit in it");
    }
    units_.resize(size / 4);
    for (size_t i = 0; i < units_.size(); ++i) {
        const size_t at = 4 + i * 4;
        units_[i]       = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
    }
    // With a trie size of 8 there are two units, and the replacements start at byte 12 of the
    // blob.
    replacements_ = blob.substr(4 + size);
    if (!valid_utf8(replacements_)) {
        throw std::runtime_error("the precompiled character map's replacements are not UTF-8");
    }
    check_leaves();
}

void PrecompiledCharsMap::check_leaves() const {
    // Every unit with a leaf below it (the root aside, which no lookup reads),
    // its replacement read as transform() reads it: it must start where a
    // character does, or a valid text would come out with a piece of a
    // character. Unused units are zero; the leaves themselves have the top
    // bit set and no leaf below.
    for (size_t node = 1; node < units_.size(); ++node) {
        const uint32_t unit = units_[node];
        if ((unit & 0x80000000u) != 0 || !unit_has_leaf(unit)) {
            continue;
        }
        const size_t leaf = node ^ unit_offset(unit);
        if (leaf >= units_.size()) {
            // transform() gives up at such an index too, so this unit can produce no replacement.
            continue;
        }
        const size_t start = unit_value(units_[leaf]);
        // An offset equal to the size is allowed: it reads as an empty replacement.
        if (start > replacements_.size()) {
            throw std::runtime_error("the precompiled character map has a replacement past its end");
        }
        if (!starts_character(replacements_, start)) {
            throw std::runtime_error(
                "the precompiled character map has a replacement that starts inside a character (byte " +
                std::to_string(start) + ")");
        }
    }
}

// Each byte is XORed into the position to reach a child, and the child's offset is XORed in to
// reach its own children. The walk stops at the first leaf, so with the keys "a" and "ab" the text
// "ab" yields the replacement of "a". The caller then counts all `size` bytes as replaced.
bool PrecompiledCharsMap::transform(const char* bytes, size_t size, std::string& out) const {
    size_t node = unit_offset(units_[0]);
    // A NUL ends the walk because label 0 is the place of a node's leaf, not of a key byte.
    for (size_t i = 0; i < size && bytes[i] != '\0'; ++i) {
        const auto label = static_cast<unsigned char>(bytes[i]);
        node ^= label;
        if (node >= units_.size()) {
            return false;
        }
        const uint32_t unit = units_[node];
        // A different label means that the slot belongs to another node or is unused, so no key
        // continues with this byte.
        if (unit_label(unit) != label) {
            return false;
        }
        node ^= unit_offset(unit);
        if (node >= units_.size()) {
            return false;
        }
        if (unit_has_leaf(unit)) {
            const size_t start = unit_value(units_[node]);
            if (start > replacements_.size()) {
                return false;
            }
            // The last string may lack its terminator and then runs to the end of the block. An
            // empty replacement still returns true, which is how a character is dropped instead of
            // kept.
            const void* nul = std::memchr(replacements_.data() + start, '\0', replacements_.size() - start);
            const size_t end =
                nul == nullptr ? replacements_.size() : static_cast<size_t>(static_cast<const char*>(nul) - replacements_.data());
            out.append(replacements_, start, end - start);
            return true;
        }
    }
    return false;
}

std::string PrecompiledCharsMap::normalize(const std::string& text) const {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    // Characters as (start, length); a byte that starts no valid character
    // is one character of its own, with a cluster boundary on both sides.
    struct Char {
        size_t start, length;
        utf8proc_int32_t code_point;
    };
    std::vector<Char> chars;
    chars.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t code_point = -1;
        const utf8proc_ssize_t n =
            utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
        const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
        // The code point -1 marks an invalid byte for the loops below.
        chars.push_back({pos, length, n > 0 ? code_point : -1});
        pos += length;
    }

    std::string out;
    out.reserve(text.size());
    const auto emit_cluster = [&](size_t first, size_t last) { // chars [first, last)
        const size_t start = chars[first].start;
        const size_t bytes = chars[last - 1].start + chars[last - 1].length - start;
        // "e" with a combining acute accent has 1 + 2 = 3 bytes and is tried whole; two 4-byte
        // emoji with a 3-byte joiner have 11 and go straight to the single characters.
        if (bytes < 6 && transform(text.data() + start, bytes, out)) {
            return;
        }
        for (size_t c = first; c < last; ++c) {
            // A failed transform() has appended nothing, so copying the character afterwards
            // cannot double it.
            if (chars[c].code_point < 0 || !transform(text.data() + chars[c].start, chars[c].length, out)) {
                out.append(text, chars[c].start, chars[c].length);
            }
        }
    };
    utf8proc_int32_t state = 0;
    size_t cluster         = 0;
    // Each round decides whether a cluster ends between c - 1 and c. The round at chars.size()
    // emits the last cluster; empty text runs no round.
    for (size_t c = 1; c <= chars.size(); ++c) {
        bool boundary = c == chars.size() || chars[c].code_point < 0 || chars[c - 1].code_point < 0;
        if (!boundary) {
            boundary = utf8proc_grapheme_break_stateful(chars[c - 1].code_point, chars[c].code_point, &state);
        } else {
            // The break state carries context from pair to pair, so it must not survive an invalid
            // byte.
            state = 0;
        }
        if (boundary) {
            emit_cluster(cluster, c);
            cluster = c;
        }
    }
    return out;
}
