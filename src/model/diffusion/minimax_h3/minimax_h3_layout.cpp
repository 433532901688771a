/*
 * Lays out one packed sequence by walking its parts in order with two cursors: n, the next token
 * index, and tau, the rotary time at which the next part starts. The push helpers append positions
 * alone, so build_layout must add a segment and a modulation span of the same token count after
 * each push; otherwise positions, spans and segments drift apart. Distinct time pairs are
 * registered before any token is placed, because the spans refer to them by index.
 */
#include "model/diffusion/minimax_h3/minimax_h3_layout.h"

#include <algorithm>
#include <cmath>

namespace MiniMaxH3 {

namespace {

// Frame increments repeat every five latent frames: one short step, then four long.
constexpr float kFrameSteps[5] = {1.f, 4.f, 4.f, 4.f, 4.f};
// Scales the steps to rotary time: the first three frames lie at 0, 1.667 and 8.333, and a full
// cycle of five spans 17 · 5/3 = 28.33.
constexpr float kFrameUnit     = 5.f / 3.f;

// Returns the column of a (time, endpoint) pair, appending it if it is new. Comparison is exact,
// so pairs with identical values share one column and the modulation table has no duplicates.
int64_t pair_index(PackedSequenceLayout* out, float time, float endpoint) {
    for (size_t i = 0; i < out->times.size(); ++i) {
        if (out->times[i] == time && out->endpoints[i] == endpoint) {
            return static_cast<int64_t>(i);
        }
    }
    out->times.push_back(time);
    out->endpoints.push_back(endpoint);
    return static_cast<int64_t>(out->times.size()) - 1;
}

void push_position(PackedSequenceLayout* out, float t, float h, float w) {
    out->positions.push_back(t);
    out->positions.push_back(h);
    out->positions.push_back(w);
}

// Tokens of a video latent, width fastest, frames from `start`; returns the token count.
int64_t push_video(PackedSequenceLayout* out, const LayoutVideoShape& v, float start, bool frozen_time) {
    const std::vector<float> hs = axis_positions(v.height, v.width);
    const std::vector<float> ws = axis_positions(v.width, v.height);
    const std::vector<float> offsets = frame_offsets(v.frames);
    for (int64_t f = 0; f < v.frames; ++f) {
        // Frozen time gives all frames of a keyframe latent the same start time.
        const float t = frozen_time ? start : start + offsets[static_cast<size_t>(f)];
        for (float h : hs) {
            for (float w : ws) {
                push_position(out, t, h, w);
            }
        }
    }
    // Each token covers two by two cells, so 2 frames of 4 x 6 cells make 2 · 2 · 3 = 12 tokens.
    return v.frames * static_cast<int64_t>(hs.size() * ws.size());
}

// Two stereo rows of `length` frames at the left and right picture edges.
void push_audio(PackedSequenceLayout* out, int64_t length, float start, const std::vector<float>& widths) {
    // Appends 2 · length tokens, the whole left row before the right one. Both rows run through
    // the same times and differ in width position alone. The widths must not be empty, which the
    // callers check beforehand.
    for (int side = 0; side < 2; ++side) {
        const float w = side == 0 ? widths.front() : widths.back();
        for (int64_t i = 0; i < length; ++i) {
            push_position(out, start + static_cast<float>(i), 0.f, w);
        }
    }
}

// Returns false so that a check can report and leave in one statement; a null error pointer drops
// the text.
bool fail(std::string* error, const std::string& what) {
    if (error != nullptr) {
        *error = what;
    }
    return false;
}

}  // namespace

std::vector<float> axis_positions(int64_t side, int64_t other_side) {
    std::vector<float> out;
    const int64_t n = side / 2;
    if (n <= 0 || other_side <= 0) {
        return out;
    }
    // The share s stretches the longer axis and shrinks the shorter, keeping the step 32 · s / n
    // equal on both. For sides 16 and 4, s is 2 and 0.5: the long axis runs from -16 in steps of
    // 8, the short one holds 8 and 16. A square with side 8 gives 0, 8, 16, 24.
    const float s = static_cast<float>(side) / std::sqrt(static_cast<float>(side * other_side));
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        out.push_back(32.f * ((1.f - s) / 2.f + static_cast<float>(i) * s / static_cast<float>(n)));
    }
    return out;
}

std::vector<float> frame_offsets(int64_t frames) {
    std::vector<float> out;
    float t = 0.f;
    for (int64_t f = 0; f < frames; ++f) {
        out.push_back(t);
        t += kFrameSteps[f % 5] * kFrameUnit;
    }
    return out;
}

// Equals the offset the frame after the last would have: 8.333 for two frames, whose own offsets
// are 0 and 1.667.
float frame_extent(int64_t frames) {
    float t = 0.f;
    for (int64_t f = 0; f < frames; ++f) {
        t += kFrameSteps[f % 5] * kFrameUnit;
    }
    return t;
}

// The output is cleared first and filled as the checks proceed, so after a false return it may
// hold a partial sequence.
bool build_layout(const LayoutInputs& in, PackedSequenceLayout* out, std::string* error) {
    *out = PackedSequenceLayout{};
    const int64_t n_ctx = in.context_tokens;
    if (n_ctx <= 0) {
        return fail(error, "the prompt context is empty");
    }
    if (!in.context_modality_ids.empty() && static_cast<int64_t>(in.context_modality_ids.size()) < n_ctx) {
        return fail(error, "fewer context modality ids than context tokens");
    }
    // The flags are read for keyframes alone, and keyframes are placed only when there are no
    // reference blocks.
    if (in.reference_blocks.empty() && !in.condition_end_frame_flags.empty() &&
        in.condition_end_frame_flags.size() < in.condition_videos.size()) {
        return fail(error, "fewer end-frame flags than keyframes");
    }
    const LayoutVideoShape generated{in.frames, in.height, in.width};
    const std::vector<float> gen_widths = axis_positions(in.width, in.height);
    if (in.frames <= 0 || gen_widths.empty() || in.height < 2) {
        return fail(error, "the generated video latent is smaller than one token");
    }

    const int64_t i_raw   = pair_index(out, in.raw_time, in.raw_endpoint);
    const int64_t i_model = pair_index(out, in.model_time, in.model_endpoint);
    // Reference pictures are conditioned as almost clean: a raw time of 0.3 is lifted to 0.999,
    // while a later one is kept. Reference audio below uses at least 1.0.
    const float ref_time  = std::max(in.raw_time, 0.999f);
    const int64_t i_ref   = pair_index(out, ref_time, ref_time);
    const float clean     = std::max(in.model_time, 1.0f);
    const int64_t i_clean = pair_index(out, clean, clean);

    // Context: positions (i, 0, 0), one span per run of equal modality.
    for (int64_t i = 0; i < n_ctx; ++i) {
        push_position(out, static_cast<float>(i), 0.f, 0.f);
    }
    out->segments.push_back({0, n_ctx, kSegmentContext, -1});
    for (int64_t i = 0; i < n_ctx;) {
        const int id = in.context_modality_ids.empty() ? 1 : in.context_modality_ids[static_cast<size_t>(i)];
        if (id < 0 || id > 2) {
            return fail(error, "context modality id " + std::to_string(id) + " is not 0, 1 or 2");
        }
        int64_t j = i + 1;
        // Ids 1, 1, 0, 1 give the spans [0, 2), [2, 3) and [3, 4). Without ids the whole context
        // becomes one text span.
        while (j < n_ctx && !in.context_modality_ids.empty() && in.context_modality_ids[static_cast<size_t>(j)] == id) {
            ++j;
        }
        if (in.context_modality_ids.empty()) {
            j = n_ctx;
        }
        out->modulation_spans.push_back({i, j, 3 * i_raw + id});
        i = j;
    }
    int64_t n = n_ctx;
    float tau = static_cast<float>(n_ctx);

    const int32_t n_videos = static_cast<int32_t>(in.condition_videos.size());
    const int32_t n_audios = static_cast<int32_t>(in.condition_audio_lengths.size());
    for (size_t b = 0; b < in.reference_blocks.size(); ++b) {
        const LayoutReferenceBlock& block = in.reference_blocks[b];
        const std::string which = "reference item " + std::to_string(b);
        if (block.kind < 0 || block.kind > 3) {
            return fail(error, which + " has unknown kind " + std::to_string(block.kind));
        }
        if (block.video_index >= n_videos) {
            return fail(error, which + " names video " + std::to_string(block.video_index) + " of " + std::to_string(n_videos));
        }
        if (block.audio_index >= n_audios) {
            return fail(error, which + " names audio " + std::to_string(block.audio_index) + " of " + std::to_string(n_audios));
        }
        // A negative index means no video. That is allowed for an audio clip, which then takes its
        // edge positions from the generated picture.
        const LayoutVideoShape* video = block.video_index >= 0 ? &in.condition_videos[static_cast<size_t>(block.video_index)] : nullptr;
        const float tau_b = tau;
        if (block.kind == 2 || block.kind == 3) {
            if (block.audio_index < 0) {
                return fail(error, which + " has no audio");
            }
            const int64_t L = in.condition_audio_lengths[static_cast<size_t>(block.audio_index)];
            const std::vector<float> widths = video != nullptr ? axis_positions(video->width, video->height) : gen_widths;
            if (widths.empty() || L <= 0) {
                return fail(error, which + " has an empty audio clip or picture");
            }
            push_audio(out, L, tau_b, widths);
            out->segments.push_back({n, n + 2 * L, kSegmentConditionAudio, block.audio_index});
            out->modulation_spans.push_back({n, n + 2 * L, 3 * i_clean + 2});
            n += 2 * L;
            tau = tau_b + static_cast<float>(L);
            // An audio clip ends here; kind 3 goes on to place its video from the same tau_b.
            if (block.kind == 2) {
                continue;
            }
        }
        if (video == nullptr) {
            return fail(error, which + " has no video");
        }
        const int64_t count = push_video(out, *video, tau_b, false);
        out->segments.push_back({n, n + count, kSegmentConditionVideo, block.video_index});
        out->modulation_spans.push_back({n, n + count, 3 * i_ref});
        n += count;
        // An image takes one unit of time, a video its frame extent. For kind 3 the longer part
        // counts: 10 audio frames beside 2 video frames advance tau by 10, not 8.333.
        tau = std::max(tau, tau_b + (block.kind == 0 ? 1.f : frame_extent(video->frames)));
    }
    if (in.reference_blocks.empty()) {
        // Keyframes leave tau alone, so a first keyframe shares its time with the first generated
        // frame. An end keyframe sits one frame unit before the end of the extent: for two frames,
        // 6.667 after the start.
        const float end_time = static_cast<float>(n_ctx) + frame_extent(in.frames) - kFrameUnit;
        for (int32_t i = 0; i < n_videos; ++i) {
            const bool at_end = !in.condition_end_frame_flags.empty() && in.condition_end_frame_flags[static_cast<size_t>(i)] != 0;
            const int64_t count = push_video(out, in.condition_videos[static_cast<size_t>(i)], at_end ? end_time : static_cast<float>(n_ctx), true);
            out->segments.push_back({n, n + count, kSegmentConditionVideo, i});
            out->modulation_spans.push_back({n, n + count, 3 * i_ref});
            n += count;
        }
    }

    if (in.audio_length > 0) {
        const int64_t L = in.audio_length;
        // tau is not advanced afterwards: generated audio and video start at the same time and
        // differ in token index.
        push_audio(out, L, tau, gen_widths);
        out->audio_span = {n, n + 2 * L, i_model};
        out->segments.push_back({n, n + 2 * L, kSegmentGeneratedAudio, -1});
        out->modulation_spans.push_back({n, n + 2 * L, 3 * i_model + 2});
        n += 2 * L;
    }

    const int64_t count = push_video(out, generated, tau, false);
    out->video_span = {n, n + count, i_raw};
    out->segments.push_back({n, n + count, kSegmentGeneratedVideo, -1});
    out->modulation_spans.push_back({n, n + count, 3 * i_raw});
    return true;
}

}  // namespace MiniMaxH3
