// The chat templates of the LLM-conditioned model versions: per version the
// text handed to the text encoder around the user's prompt, where the blocks
// of reference images and presentation items stand in it, and the numbers
// that travel with the text (template start index, emphasis range, target
// and maximum token lengths, minimum result rows, quote splitting, suffix).
// Composition is pure text; image encoding happens in a hook called once per
// written vision block.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "registry/vx_version.h"

struct MiniMaxH3PresentationItem;

namespace LLMPrompt {

inline constexpr int kUnboundLength = 100000000;

// How the id count of `count_piece` is taken (the piece encoded alone).
enum class CountMode {
    none,             // no count: the fixed numbers hold
    encoded,          // the tokenizer's encode
    encoded_non_pad,  // the tokenizer's encode, ids equal to the Qwen padding id left out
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
    const std::vector<MiniMaxH3PresentationItem>* items = nullptr; // ZoduRuv-U3 presentation items
};

// A template piece in front of the prompt and the number of ids the model's
// own tokenizer encodes it to; the version's fixed start index rests on it.
struct FixedStart {
    const char* piece;
    int ids;
};
// The pieces behind a version's fixed start indices (none for the versions
// that count them per call or start at 0).
std::vector<FixedStart> fixed_start_pieces(VXVersion version);

// Whether the version has a template here (the versions this conditioner serves).
bool has_template(VXVersion version);

// Composes the recipe of `version`; false when the version has no template or
// the hook refused a block. A null hook accepts every block.
bool compose(VXVersion version, const ComposeInputs& inputs, const VisionBlockHook& hook, Recipe& out);

// The time text of a ZoduRuv-U3 video frame pair starting at frame j of F:
// the mean of both frames' timestamps (k · 0.5 past the given ones), one decimal.
std::string video_pair_time(const std::vector<float>& timestamps, size_t j, size_t frames);

// Template pieces shared with the encoding code.
extern const char* const kVisionStart;
extern const char* const kImagePad;
extern const char* const kVisionEnd;
extern const char* const kPiDInstruction;

} // namespace LLMPrompt
