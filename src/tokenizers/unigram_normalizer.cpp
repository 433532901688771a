/*
 * Reads a JSON normalizer description into a flat list of steps and applies them to text in order.
 * `parse` walks the description recursively and checks it as it goes, so an unsupported or
 * malformed step throws during construction rather than while a prompt is encoded. `normalize`
 * feeds each step's result to the next and leaves the steps unchanged. The two blank helpers serve
 * the Strip step and work on whole UTF-8 code points.
 */
#include "tokenizers/unigram_normalizer.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/text/regex_wrapper.h"
#include "tokenizers/precompiled_charsmap.h"
#include "tokenizers/tokenizer.h"

// Covers the code points with the Unicode White_Space property, so the no-break space U+00A0
// counts but the zero-width space U+200B does not. Negative values give false.
bool is_unicode_whitespace(int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Byte length of the blank code point at `pos`, or 0.
size_t whitespace_at(const std::string& text, size_t pos) {
    utf8proc_int32_t code_point = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos,
                                                static_cast<utf8proc_ssize_t>(text.size() - pos), &code_point);
    // `n` is negative for invalid UTF-8 and 0 at the end of the text; both give 0, so stripping
    // stops at a malformed byte.
    return n > 0 && is_unicode_whitespace(code_point) ? static_cast<size_t>(n) : 0;
}

// Start of the blank code point that ends at `end`, or `end` when none does.
size_t whitespace_before(const std::string& text, size_t end) {
    size_t start = end;
    // Steps back over continuation bytes (10xxxxxx), at most three since a UTF-8 sequence has at
    // most four bytes. The decrement after the loop then reaches the lead byte: for U+3000 (E3 80
    // 80) ending at 3, `start` goes 3, 2, 1 and finally 0.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && end - start < 3) {
        --start;
    }
    if (start > 0) {
        --start;
    }
    // The decoded length must cover exactly [start, end); stray continuation bytes or a sequence
    // that ends elsewhere do not count as a blank.
    return whitespace_at(text, start) == end - start && end > start ? start : end;
}

} // namespace

UnigramNormalizer::UnigramNormalizer() = default;
UnigramNormalizer::UnigramNormalizer(UnigramNormalizer&&) noexcept            = default;
UnigramNormalizer& UnigramNormalizer::operator=(UnigramNormalizer&&) noexcept = default;
UnigramNormalizer::~UnigramNormalizer()                                       = default;

UnigramNormalizer::UnigramNormalizer(const nlohmann::json& description) { parse(description, 0); }

// Adds the steps of one description node to `steps_`. A Sequence adds nothing itself but recurses
// in list order, so nested sequences flatten into the order in which they run. A null node adds no
// step, and a normalizer without steps returns its text unchanged.
void UnigramNormalizer::parse(const nlohmann::json& step, int depth) {
    if (step.is_null()) {
        return;
    }
    // Bounds the recursion, so a deeply nested description ends in an error instead of exhausting
    // the stack; depths 0 to 31 are accepted.
    if (depth >= 32) {
        throw std::runtime_error("normalizer nesting is too deep");
    }
    const auto type = step.find("type");
    if (!step.is_object() || type == step.end() || !type->is_string()) {
        throw std::runtime_error("a normalizer step has no type");
    }
    const std::string kind = type->get<std::string>();
    const auto text        = [&](const char* key) {
        const auto it = step.find(key);
        if (it == step.end() || !it->is_string()) {
            throw std::runtime_error("normalizer " + kind + ": \"" + key + "\" must be a string");
        }
        return it->get<std::string>();
    };
    // A missing or non-boolean flag counts as false, unlike `text`, which throws; a Strip with
    // neither flag leaves the text alone.
    const auto flag = [&](const char* key) {
        const auto it = step.find(key);
        return it != step.end() && it->is_boolean() && it->get<bool>();
    };
    if (kind == "Sequence") {
        const auto list = step.find("normalizers");
        if (list == step.end() || !list->is_array()) {
            throw std::runtime_error("normalizer Sequence: \"normalizers\" must be a list");
        }
        for (const auto& inner : *list) {
            parse(inner, depth + 1);
        }
        return;
    }
    Step parsed{};
    if (kind == "Precompiled") {
        parsed.kind     = Step::precompiled;
        parsed.charsmap = std::make_shared<PrecompiledCharsMap>(text("precompiled_charsmap"));
    } else if (kind == "Replace") {
        parsed.kind       = Step::replace;
        parsed.content    = text("content");
        const auto pattern = step.find("pattern");
        // The pattern must have exactly one member, because `begin()` below takes its key as the
        // kind and its value as the source.
        if (pattern == step.end() || !pattern->is_object() || pattern->size() != 1 ||
            !pattern->begin().value().is_string()) {
            throw std::runtime_error("normalizer Replace: \"pattern\" must be a String or Regex pattern");
        }
        const std::string source = pattern->begin().value().get<std::string>();
        if (pattern->begin().key() == "String") {
            parsed.literal = source;
        } else if (pattern->begin().key() == "Regex") {
            parsed.regex = std::make_shared<vx::Regex>();
            std::string reason;
            // Compiled once here, so a bad expression is refused at load and `normalize` only
            // searches. A non-null `regex` is also what tells a regex step from a literal one.
            if (!parsed.regex->compile(source, &reason)) {
                throw std::runtime_error("normalizer Replace: invalid regex: " + reason);
            }
        } else {
            throw std::runtime_error("normalizer Replace: unsupported pattern " + pattern->begin().key());
        }
    } else if (kind == "Strip") {
        parsed.kind        = Step::strip;
        parsed.strip_left  = flag("strip_left");
        parsed.strip_right = flag("strip_right");
    } else {
        throw std::runtime_error("unsupported normalizer: " + kind);
    }
    steps_.push_back(std::move(parsed));
}

std::string UnigramNormalizer::normalize(std::string text) const {
    for (const Step& step : steps_) {
        switch (step.kind) {
        case Step::precompiled:
            text = step.charsmap->normalize(text);
            break;
        case Step::replace: {
            std::vector<std::pair<size_t, size_t>> spans;
            if (step.regex) {
                if (!step.regex->find_matches(text, spans)) {
                    spans.clear(); // text the search cannot read stays as it is
                }
            } else if (!step.literal.empty()) {
                // Each search resumes after the previous match in the unmodified text, so
                // replacements are not scanned again: replacing two blanks by one turns four
                // blanks into two, not one.
                for (size_t pos = text.find(step.literal); pos != std::string::npos;
                     pos       = text.find(step.literal, pos + step.literal.size())) {
                    spans.emplace_back(pos, pos + step.literal.size());
                }
            }
            if (!spans.empty()) {
                text = replace_spans(text, spans, step.content);
            }
            break;
        }
        case Step::strip: {
            size_t start = 0;
            size_t end   = text.size();
            if (step.strip_left) {
                for (size_t n; start < end && (n = whitespace_at(text, start)) > 0;) {
                    start += n;
                }
            }
            if (step.strip_right) {
                // The right end never passes `start`, so text made only of blanks, already used up
                // by the left strip, becomes empty.
                for (size_t s; end > start && (s = whitespace_before(text, end)) < end;) {
                    end = s;
                }
            }
            text = text.substr(start, end - start);
            break;
        }
        }
    }
    return text;
}
