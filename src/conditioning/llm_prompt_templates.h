// The chat templates of the LLM conditioner: the text handed to the text
// encoder around the user's prompt, where the blocks of reference images and
// presentation items stand in it, and the numbers that travel with the text
// (template start index, emphasis range, target and maximum token lengths,
// minimum result rows, quote splitting, suffix). Each family composes its
// own template (src/conditioning/<family>/) with the writer and the chat
// pieces shared here. Composition is pure text; image encoding happens in a
// hook called once per written vision block.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct PresentationItem;

namespace LLMPrompt {

inline constexpr int kUnboundLength = 100000000;

// How the id count of `count_piece` is taken (the piece encoded alone).
enum class CountMode {
    none,             // no count: the fixed numbers hold
    encoded,          // the tokenizer's encode
    encoded_non_pad,  // the tokenizer's encode, ids equal to its architecture's padding id (llm_pad_id) left out
    tokenized,        // the conditioner's tokenize without emphasis, padding, cap, suffix or images
};

// What one conditioning call hands to encode_prompt.
struct Recipe {
    std::string text;                      // the composed text
    std::pair<int, int> emphasis_range{};  // character offsets in `text`; (0, 0): nowhere
    int start_index    = 0;                // leading positions cut from the result
    int target_length  = 0;                // pad up to this many ids (0: no padding)
    int max_length     = kUnboundLength;   // cut to this many ids, the suffix kept
    int min_rows       = 0;                // zero rows appended up to this many after the cut
    bool split_quotes  = false;
    std::string suffix;                    // tokenized after the body, never cut

    // With a count mode, c = the id count of count_piece, then: the start
    // index becomes c when count_to_start, and a non-zero extra gives the
    // maximum (target) length c + extra.
    std::string count_piece;
    CountMode count_mode      = CountMode::none;
    bool count_to_start       = false;
    int max_length_past_count = 0;
    int target_past_count     = 0;
};

// One vision block of the composed text.
struct VisionSlot {
    enum Kind {
        reference_image, // index: the reference image (0-based)
        item_image,      // index: the presentation item
        item_video,      // index: the presentation item; frame: the first frame of the pair
    };
    Kind kind  = reference_image;
    int index  = 0;
    int frame  = 0;
};

// Called right after a vision block is written: `text` is the composed text
// so far and `pad_pos` the offset of the block's "<|image_pad|>". False ends
// the composition.
using VisionBlockHook = std::function<bool(const std::string& text, size_t pad_pos, const VisionSlot& slot)>;

struct ComposeInputs {
    std::string prompt;                                            // P
    bool vision             = false;                               // the LLM runner's vision is on
    size_t ref_images       = 0;                                   // reference images of the request
    const std::vector<PresentationItem>* items = nullptr; // the request's presentation items
};

// A template piece in front of the prompt and the number of ids the model's
// own tokenizer encodes it to; a fixed start index rests on it.
struct FixedStart {
    const char* piece;
    int ids;
};

// Appends pieces to the recipe text and remembers where the prompt went.
struct Writer {
    Recipe& r;
    const VisionBlockHook& hook;

    Writer& operator<<(const std::string& piece);
    // The prompt; the default emphasis range is its place in the text.
    void prompt(const std::string& p);
    // One vision block whose image pad the hook gets to see; false when the
    // hook refused it.
    bool block(const std::string& before_pad, const std::string& after_pad, const VisionSlot& slot);
    // "<|vision_start|><|image_pad|><|vision_end|>" for reference image `image`.
    bool plain_block(int image);
    // The plain block behind "<label><image + 1>: ".
    bool labelled_block(const char* label, int image);
};

// A family's template: writes the text around inputs.prompt and sets the
// recipe's numbers (w.r); false when a vision block was refused.
using ComposeHook = bool (*)(const ComposeInputs& inputs, Writer& w);

// The recipe of a template; false when there is no template (null) or the
// hook refused a block. A null block hook accepts every block.
bool compose(ComposeHook compose, const ComposeInputs& inputs, const VisionBlockHook& hook, Recipe& out);

// Compositions several families' templates share. The user turn: the
// opener, the prompt, then `closer`.
void user_turn(const ComposeInputs& inputs, Writer& w, const char* closer);
// The caption turn, or with reference images and vision the edit turn with
// one "<label>n: " block per image; then the prompt and the assistant's
// opener. The start index is the turn's id count; false when a block was refused.
bool caption_or_edit_turn(const ComposeInputs& inputs, Writer& w, const char* label);

// Chat pieces several families' templates share.
extern const char* const kVisionStart;
extern const char* const kImagePad;
extern const char* const kVisionEnd;
extern const char* const kUserOpener;          // "<|im_start|>user\n"
extern const char* const kAssistantCloser;     // the user turn's end and the assistant's opener
extern const char* const kEmptyThinkingCloser; // ... with an empty thinking block
extern const char* const kOpenThinkingCloser;  // ... with an open thinking block
extern const char* const kTurnEnd;             // "<|im_end|>\n"
extern const char* const kSystemOpener;        // "<|im_start|>system\n"
extern const char* const kSystemToUser;        // the system turn's end and the user's opener
// The system turns asking for a caption of the image, and for an edit of the
// input image, each followed by the user's opener, with the ids the Qwen
// vocabularies encode them to.
extern const char* const kCaptionSystem;
extern const char* const kEditSystem;
extern const FixedStart kCaptionStart;
extern const FixedStart kEditStart;

} // namespace LLMPrompt
