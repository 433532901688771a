// The packed token sequence of one ZoduRuv-U3 evaluation: prompt context,
// then reference or keyframe material, then the generated audio, then the
// generated video. build_layout gives every token a (time, height, width)
// rotary position, the modulation column that conditions it and the segment
// it comes from. Host only; the token counts assume the patch (1, 2, 2).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"

namespace MiniMaxH3 {

enum SegmentKind : int32_t {
    kSegmentContext        = 0,
    kSegmentConditionVideo = 1,
    kSegmentConditionAudio = 2,
    kSegmentGeneratedAudio = 3,
    kSegmentGeneratedVideo = 4,
};

// Tokens [start, end) taken from one source; source_index points into the
// condition videos (kind 1) or audios (kind 2), -1 otherwise.
struct SequenceSegment {
    int64_t start        = 0;
    int64_t end          = 0;
    int32_t kind         = 0;
    int32_t source_index = -1;
};

// Reference item kinds: 0 image, 1 video, 2 audio clip, 3 video with its audio.
struct LayoutReferenceBlock {
    int32_t kind        = 0;
    int32_t video_index = -1;
    int32_t audio_index = -1;
};

// Latent extents of a condition video.
struct LayoutVideoShape {
    int64_t frames = 0;
    int64_t height = 0;
    int64_t width  = 0;
};

struct LayoutInputs {
    int64_t context_tokens = 0;
    int64_t frames         = 0;  // generated video latent
    int64_t height         = 0;
    int64_t width          = 0;
    int64_t audio_length   = 0;  // generated audio latent frames
    std::vector<LayoutVideoShape> condition_videos;
    std::vector<int64_t> condition_audio_lengths;
    std::vector<int> context_modality_ids;       // empty: text for every token
    std::vector<int> condition_end_frame_flags;  // empty: every keyframe first
    std::vector<LayoutReferenceBlock> reference_blocks;
    // 1-t, 1-r, 1-sigma_t, 1-sigma_r.
    float raw_time = 0.f, raw_endpoint = 0.f, model_time = 0.f, model_endpoint = 0.f;
};

struct PackedSequenceLayout {
    std::vector<float> positions;  // three per token: time, height, width
    std::vector<TokenModulationSpan> modulation_spans;  // index 3·pair + modality
    std::vector<SequenceSegment> segments;
    TokenModulationSpan video_span;  // index = its time pair
    TokenModulationSpan audio_span;  // all zero without audio
    std::vector<float> times;        // first value of each distinct time pair
    std::vector<float> endpoints;    // second value
};

// Rotary positions of one spatial axis of `side` latent cells (two cells a
// token), centred so both axes of a latent share one step.
std::vector<float> axis_positions(int64_t side, int64_t other_side);

// Time of each of `frames` latent frames after the first, relative to it.
std::vector<float> frame_offsets(int64_t frames);

// Time extent of a latent of `frames` frames.
float frame_extent(int64_t frames);

// False with `error` set when the inputs do not describe a valid sequence.
bool build_layout(const LayoutInputs& in, PackedSequenceLayout* out, std::string* error);

}  // namespace MiniMaxH3
