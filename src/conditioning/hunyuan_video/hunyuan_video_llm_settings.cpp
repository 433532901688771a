/*
 * Sets up the shared LLM conditioner for video prompts and prepares a second id sequence for
 * quoted text. The compose callback wraps the prompt in the system template, while the glyph
 * callback gathers the quoted passages and encodes them byte by byte. The two work from the prompt
 * separately and share no state.
 */
#include "conditioning/hunyuan_video/hunyuan_video_llm_settings.h"

#include <string>
#include <utility>

namespace HunyuanVideo {

namespace {

// 484 characters
const char* const kVideoSystem =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n";
// The text and its token count, 98, are kept together: compose writes the piece and uses the count
// as start index, so a change to the text needs a new count.
const LLMPrompt::FixedStart kVideoStart{kVideoSystem, 98};

bool compose_hunyuan_video(const LLMPrompt::ComposeInputs& in, LLMPrompt::Writer& w) {
    w << kVideoStart.piece;
    w.prompt(in.prompt);
    w << LLMPrompt::kAssistantCloser;
    w.r.start_index = kVideoStart.ids;
    return true;
}

// 'Text "<passage>". ' per quoted passage, as bytes plus 3, then the end id 1;
// empty without a passage.
std::vector<int> glyph_ids(const std::string& prompt) {
    const std::vector<std::string> passages = quoted_passages(prompt);
    if (passages.empty()) {
        return {};
    }
    std::string glyph;
    for (const std::string& passage : passages) {
        glyph += "Text \"" + passage + "\". ";
    }
    std::vector<int> ids;
    // The unsigned type keeps UTF-8 bytes above 127 positive: 0xE2 becomes 229. The passage Hi
    // gives 11 bytes of text, hence 12 ids with the end id.
    for (unsigned char byte : glyph) {
        ids.push_back(static_cast<int>(byte) + 3);
    }
    ids.push_back(1);
    return ids;
}

} // namespace

// Makes one pass per delimiter pair, so passages are grouped by quote style and not by their place
// in the prompt. An empty pair of quotes yields an empty passage.
std::vector<std::string> quoted_passages(const std::string& prompt) {
    std::vector<std::string> out;
    const std::pair<const char*, const char*> delimiters[] = {
        {"\"", "\""}, {"\xE2\x80\x98", "\xE2\x80\x99"}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}};
    for (const auto& [open, close] : delimiters) {
        const size_t open_len = std::char_traits<char>::length(open);
        size_t at             = 0;
        while (true) {
            const size_t begin = prompt.find(open, at);
            if (begin == std::string::npos) {
                break;
            }
            // The search starts after the opening mark, since an ASCII quote would otherwise match
            // itself as its own end.
            const size_t end = prompt.find(close, begin + open_len);
            // An opening mark without a closing one ends the pass for this pair; passages already
            // found are kept.
            if (end == std::string::npos) {
                break;
            }
            out.push_back(prompt.substr(begin + open_len, end - begin - open_len));
            at = end + std::char_traits<char>::length(close);
        }
    }
    return out;
}

LLMConditionerSettings llm_conditioner_settings(VXVersion version) {
    LLMConditionerSettings s(version, LLM::LLMArch::QWEN2_5_VL);
    s.compose       = compose_hunyuan_video;
    s.fixed_starts  = {kVideoStart};
    s.output_layers = {26};
    s.glyph_ids     = glyph_ids;
    return s;
}

} // namespace HunyuanVideo
