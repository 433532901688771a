/*
 * Splits a prompt into text and image parts, loads the images, and carries image positions through
 * text processing. PromptInputTemplate joins the parts into one string with a private-use
 * character in place of each image; after that string has been processed, expand finds the
 * characters again and puts the image parts back. It copies those parts as they are at that
 * moment, so images must be resolved before expand for the result to carry them.
 */
#include "core/text/prompt_input.h"

#include <set>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "core/util.h"

namespace vx {

namespace {

const std::string kMarkerOpen = "<image:";
constexpr size_t kMaxImageSources = 32;
constexpr char32_t kFirstMarker   = 0xF0000; // supplementary private use area B
constexpr char32_t kLastMarker    = 0xFFFFD;
// U+F0000 is F3 B0 80 80 in UTF-8, so each marker is four bytes long and a scan can skip bytes
// other than this one.
constexpr unsigned char kMarkerLead = 0xF3;  // lead byte of U+C0000 to U+FFFFF

PromptPart text_part(std::string text, float weight) {
    PromptPart part;
    part.text   = std::move(text);
    part.weight = weight;
    return part;
}

} // namespace

std::vector<PromptPart> parse_prompt_input(const std::string& prompt) {
    std::vector<PromptPart> parts;
    std::string buffer;
    size_t p = 0;
    for (;;) {
        const size_t open = prompt.find(kMarkerOpen, p);
        if (open == std::string::npos) {
            buffer.append(prompt, p, std::string::npos);
            break;
        }
        // An odd run of backslashes escapes the marker: the last one is dropped and "<image:"
        // stays as text. After an even run the marker is live and the backslashes are all kept.
        // The run cannot reach back past p, since the byte before p is ':' or '>'.
        size_t backslashes = 0;
        while (backslashes < open && prompt[open - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 1) {
            buffer.append(prompt, p, open - 1 - p);
            buffer += kMarkerOpen;
            p = open + kMarkerOpen.size();
            continue;
        }
        const size_t source = open + kMarkerOpen.size();
        const size_t close  = prompt.find('>', source);
        if (close == std::string::npos || close == source) {
            throw std::invalid_argument("Invalid <image:...> prompt marker at byte " + std::to_string(open));
        }
        buffer.append(prompt, p, open - p);
        if (!buffer.empty()) {
            parts.push_back(text_part(std::move(buffer), 1.0f));
            // A moved-from string has an unspecified value, so it is cleared before text is
            // gathered again.
            buffer.clear();
        }
        PromptPart image;
        image.kind = 1;
        image.text = prompt.substr(source, close - source);
        parts.push_back(std::move(image));
        p = close + 1;
    }
    // An empty prompt still yields one empty text part, so the result is never empty.
    if (!buffer.empty() || parts.empty()) {
        parts.push_back(text_part(std::move(buffer), 1.0f));
    }
    return parts;
}

bool prompt_has_images(const std::vector<PromptPart>& parts) {
    for (const auto& part : parts) {
        if (part.kind == 1) {
            return true;
        }
    }
    return false;
}

std::string prompt_input_text(const std::vector<PromptPart>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (part.kind == 0) {
            text += part.text;
        }
    }
    return text;
}

// Fills in the image of every image part, or returns false at the first failure, when earlier
// parts may already have theirs. A prompt without images succeeds even with no loader.
bool resolve_prompt_images(std::vector<PromptPart>& parts, const PromptImageLoader& loader) {
    std::set<std::string> sources;
    for (const auto& part : parts) {
        // Only distinct sources count, and they are counted before loading starts, so a prompt
        // over the limit loads nothing.
        if (part.kind == 1 && sources.insert(part.text).second && sources.size() > kMaxImageSources) {
            LOG_ERROR("A prompt supports at most %zu unique image sources", kMaxImageSources);
            return false;
        }
    }
    std::map<std::string, std::shared_ptr<Tensor<float>>> loaded;
    for (auto& part : parts) {
        if (part.kind != 1) {
            continue;
        }
        if (!loader) {
            return false;
        }
        // Parts that name the same source share one tensor, and the loader runs once for it.
        auto found = loaded.find(part.text);
        if (found == loaded.end()) {
            Tensor<float> image = loader(part.text);
            if (image.empty()) {
                return false;
            }
            found = loaded.emplace(part.text, std::make_shared<Tensor<float>>(std::move(image))).first;
        }
        part.image = found->second;
    }
    return true;
}

// Keeps the pointer rather than a copy, so the parts must outlive the template and keep their
// order, because the markers map to indices. Null parts make expand pass its text straight
// through.
PromptInputTemplate::PromptInputTemplate(const std::vector<PromptPart>* parts_in) : parts(parts_in) {
    if (parts == nullptr) {
        return;
    }
    // Every 4-byte sequence with the markers' lead byte that the prompt
    // already holds, anywhere in its bytes: such a character cannot be a marker.
    std::set<std::string> taken;
    for (const auto& part : *parts) {
        for (size_t i = 0; i + 4 <= part.text.size(); ++i) {
            if (static_cast<unsigned char>(part.text[i]) == kMarkerLead) {
                taken.insert(part.text.substr(i, 4));
            }
        }
    }
    char32_t next = kFirstMarker;
    for (size_t index = 0; index < parts->size(); ++index) {
        const PromptPart& part = (*parts)[index];
        if (part.kind != 1) {
            text += part.text;
            continue;
        }
        std::string marker;
        // Skips characters the prompt already uses, so that expand cannot mistake the user's own
        // text for an image. next never goes back, which gives each image its own marker.
        do {
            if (next > kLastMarker) {
                throw std::invalid_argument("Too many prompt image markers");
            }
            marker = utf32_to_utf8(std::u32string(1, next++));
        } while (taken.count(marker) != 0);
        markers[marker] = index;
        text += marker;
    }
}

// Text between markers takes the given weight, while image parts are copied unchanged. A marker
// that processing removed drops its image, and one that it repeated inserts the image again.
std::vector<PromptPart> PromptInputTemplate::expand(const std::string& processed, float weight) const {
    std::vector<PromptPart> out;
    if (parts == nullptr) {
        if (!processed.empty()) {
            out.push_back(text_part(processed, weight));
        }
        return out;
    }
    size_t o = 0;
    for (size_t i = 0; i < processed.size(); ++i) {
        if (static_cast<unsigned char>(processed[i]) != kMarkerLead) {
            continue;
        }
        const auto found = markers.find(processed.substr(i, 4));
        if (found == markers.end()) {
            continue;
        }
        if (i > o) {
            out.push_back(text_part(processed.substr(o, i - o), weight));
        }
        out.push_back((*parts)[found->second]);
        o = i + found->first.size();
        // The loop's ++i then lands on o, the first byte after the marker.
        i = o - 1;
    }
    if (o < processed.size()) {
        out.push_back(text_part(processed.substr(o), weight));
    }
    return out;
}

} // namespace vx
