// The normalizer of a unigram tokenizer.json description, run as the
// tokenizers package runs it: its steps in order, a "Sequence" flattened.
// Steps read: "Precompiled" (the SentencePiece character map), "Replace" (a
// "String" or "Regex" pattern and its content) and "Strip" (blanks at either
// end). Any other step is refused when the description is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vx {
class Regex;
}
class PrecompiledCharsMap;

// Whether a code point has the Unicode White_Space property.
bool is_unicode_whitespace(int32_t code_point);

class UnigramNormalizer {
public:
    UnigramNormalizer();
    // Throws std::runtime_error naming the first step it cannot run; a null
    // description gives no steps.
    explicit UnigramNormalizer(const nlohmann::json& description);
    UnigramNormalizer(UnigramNormalizer&&) noexcept;
    UnigramNormalizer& operator=(UnigramNormalizer&&) noexcept;
    ~UnigramNormalizer();

    std::string normalize(std::string text) const;

private:
    struct Step {
        enum Kind { precompiled, replace, strip } kind;
        std::shared_ptr<PrecompiledCharsMap> charsmap;
        std::shared_ptr<vx::Regex> regex; // a Replace with a Regex pattern
        std::string literal;              // a Replace with a String pattern
        std::string content;
        bool strip_left  = false;
        bool strip_right = false;
    };
    void parse(const nlohmann::json& step, int depth);

    std::vector<Step> steps_;
};
