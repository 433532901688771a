// Prompts that name images inline: "<image:SOURCE>" stands for an image the
// host application resolves; a backslash right before the marker keeps it as
// text. A prompt splits into text and image parts; a template string stands
// one private-use character in for each image so that text-only processing
// can run over the prompt and be expanded back into parts.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"

namespace vx {

struct PromptPart {
    int kind = 0;                        // 0 text, 1 image
    std::string text;                    // the text, or the image source
    std::shared_ptr<Tensor<float>> image; // set by resolve_prompt_images; shared by parts of one source
    float weight = 1.0f;
};

// Loads the image of one source; an empty tensor means it could not.
using PromptImageLoader = std::function<Tensor<float>(const std::string& source)>;

// Text and image parts in prompt order; an empty prompt gives one empty text
// part. Throws std::invalid_argument for a marker without ">" or with an
// empty source.
std::vector<PromptPart> parse_prompt_input(const std::string& prompt);
bool prompt_has_images(const std::vector<PromptPart>& parts);
// The texts of the text parts, joined.
std::string prompt_input_text(const std::vector<PromptPart>& parts);
// Loads every distinct source once (at most 32 per prompt) and attaches the
// images; false when there are too many sources, no loader, or a load fails.
bool resolve_prompt_images(std::vector<PromptPart>& parts, const PromptImageLoader& loader);

class PromptInputTemplate {
public:
    // `parts` (may be null) must outlive the template. Throws
    // std::invalid_argument when the private-use characters run out.
    explicit PromptInputTemplate(const std::vector<PromptPart>* parts);

    // Parts of a processed template string: text between markers becomes text
    // parts with `weight`, each marker a copy of the image part it stands for.
    std::vector<PromptPart> expand(const std::string& processed, float weight) const;

    const std::vector<PromptPart>* parts = nullptr;
    std::map<std::string, size_t> markers; // marker character (UTF-8) -> index of its image part
    std::string text;                      // text parts verbatim, one marker per image part
};

} // namespace vx
