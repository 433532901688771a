// The packed audio-video sequence: spatial position lists, frame times, the
// time cursor of the reference and keyframe paths, the time pairs and the
// refusals of malformed inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/minimax_h3/minimax_h3_layout.h"

namespace {

using namespace MiniMaxH3;

// Absolute tolerance for time coordinates; the spatial checks use 1e-3 instead, because their
// expected values are written with only three or four decimals.
constexpr float kTol = 1e-4f;

// A 4x4 latent of five frames behind four context tokens. Two by two latent cells make one token,
// so the video takes 2 * 2 * 5 = 20 tokens. Each endpoint equals its time, and tests add
// conditions, audio or modality ids on top.
LayoutInputs base_inputs() {
    LayoutInputs in;
    in.context_tokens = 4;
    in.frames         = 5;
    in.height         = 4;
    in.width          = 4;
    in.raw_time = in.raw_endpoint = 0.3f;
    in.model_time = in.model_endpoint = 0.2f;
    return in;
}

// Builds a layout that is expected to succeed and checks the rules that hold whatever the inputs:
// segments follow one another from token 0 with no gap, overlap or empty segment, and the
// modulation spans end at the same token as the segments. Tests that expect success go through
// here, so they get these checks as well as their own.
PackedSequenceLayout layout_of(const LayoutInputs& in) {
    PackedSequenceLayout out;
    std::string error;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the checks below still run on whatever the layout holds.
    EXPECT_TRUE(build_layout(in, &out, &error)) << error;
    // Segments and spans tile the sequence; three coordinates a token.
    int64_t end = 0;
    for (const SequenceSegment& s : out.segments) {
        EXPECT_EQ(s.start, end);
        EXPECT_GT(s.end, s.start);
        end = s.end;
    }
    int64_t span_end = 0;
    for (const TokenModulationSpan& s : out.modulation_spans) {
        EXPECT_EQ(s.start, span_end);
        span_end = s.end;
    }
    EXPECT_EQ(span_end, end);
    EXPECT_EQ(static_cast<int64_t>(out.positions.size()), 3 * end);
    return out;
}

// Positions are stored as flat triples, one per token, with time first and width last. Token 12,
// for example, has its time at element 36 and its width at element 38. The index is not range
// checked.
float time_of(const PackedSequenceLayout& l, int64_t token) { return l.positions[static_cast<size_t>(3 * token)]; }
float width_of(const PackedSequenceLayout& l, int64_t token) { return l.positions[static_cast<size_t>(3 * token + 2)]; }

// An axis of `side` cells gives side / 2 positions. The expected numbers fit a span of 32 * side /
// sqrt(side * other) centred on 16: for 64 against 32 the span is 45.25, so the list starts at 16
// - 22.627 = -6.627 and steps by 45.25 / 32 = 1.4142. Both axes of a picture therefore share one
// step, and a square one runs from 0 in steps of 2.
TEST(MiniMaxH3Layout, SpatialListsAndFrameTimes) {
    struct Case {
        int64_t side, other;
        size_t count;
        float first, last;
    };
    const Case cases[] = {
        {64, 32, 32, -6.627f, 37.213f},  // width of a 64x32 latent
        {32, 64, 16, 4.686f, 25.899f},   // its height
        {32, 32, 16, 0.f, 30.f},
        {1, 32, 0, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        const std::vector<float> p = axis_positions(c.side, c.other);
        ASSERT_EQ(p.size(), c.count) << c.side << "x" << c.other;
        // A side of one cell is less than a token and gives an empty list, so front(), back() and
        // p[1] must not be reached.
        if (c.count == 0) continue;
        EXPECT_NEAR(p.front(), c.first, 1e-3f) << c.side;
        EXPECT_NEAR(p.back(), c.last, 1e-3f) << c.side;
        const float step = (c.side == c.other) ? 2.f : 1.4142f;
        EXPECT_NEAR(p[1] - p[0], step, 1e-3f) << c.side;
    }
    const std::vector<float> f = frame_offsets(7);
    // The gaps are 5/3, then four of 20/3, then 5/3 again: the pattern repeats every five frames,
    // and one period adds up to 85/3.
    const std::vector<float> expect = {0.f, 5.f / 3, 25.f / 3, 15.f, 65.f / 3, 85.f / 3, 30.f};
    ASSERT_EQ(f.size(), expect.size());
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], expect[i], kTol) << i;
    // The extent of n frames is the offset at which frame n would start, here the sixth entry of
    // the list above.
    EXPECT_NEAR(frame_extent(5), 85.f / 3, kTol);
}

// Without reference blocks the condition videos act as keyframes. They take tokens between the
// context and the generated video but do not move the time cursor, so the video still starts at
// time 4, right after the four context tokens.
TEST(MiniMaxH3Layout, KeyframesSitAtFirstAndLastFrame) {
    LayoutInputs in = base_inputs();
    in.condition_videos          = {{1, 4, 4}, {1, 4, 4}};
    // One flag per condition video: 0 places it at the first frame, 1 at the end of the generated
    // video.
    in.condition_end_frame_flags = {0, 1};
    const PackedSequenceLayout l = layout_of(in);
    ASSERT_EQ(l.segments.size(), 4u);
    const SequenceSegment& first = l.segments[1];
    const SequenceSegment& last  = l.segments[2];
    EXPECT_EQ(first.kind, kSegmentConditionVideo);
    EXPECT_EQ(last.source_index, 1);
    EXPECT_EQ(first.end - first.start, 4);
    for (int64_t k = first.start; k < first.end; ++k) EXPECT_FLOAT_EQ(time_of(l, k), 4.f);
    // The end keyframe lies 5/3 before the end of the video: 85/3 - 5/3 = 80/3. That is later than
    // the start of the last latent frame, which is at 65/3.
    for (int64_t k = last.start; k < last.end; ++k) EXPECT_NEAR(time_of(l, k), 4.f + 80.f / 3, kTol);
    // The generated video starts with the first keyframe: frames 4, 4+5/3, ...
    EXPECT_EQ(l.video_span.start, 12);
    EXPECT_EQ(l.video_span.end, 12 + 5 * 4);
    EXPECT_FLOAT_EQ(time_of(l, 12), 4.f);
    EXPECT_NEAR(time_of(l, 12 + 4), 4.f + 5.f / 3, kTol);
    EXPECT_NEAR(time_of(l, 12 + 4 * 4), 4.f + 65.f / 3, kTol);
}

TEST(MiniMaxH3Layout, ReferenceItemsAdvanceTheTimeCursor) {
    // image (+1), video of 3 frames (+S(3) = 15), audio clip of 3 (+3), then a
    // video with its audio at one start time.
    LayoutInputs in = base_inputs();
    in.condition_videos        = {{1, 4, 4}, {3, 4, 4}, {2, 4, 8}};
    in.condition_audio_lengths = {3, 2};
    // Each block holds a kind, a condition video index and an audio clip index, with -1 for none.
    // Kinds 0 to 3 are image, video, audio alone, and video with audio. An image moves the cursor
    // by 1, not by the 5/3 extent of a one-frame video.
    in.reference_blocks        = {{0, 0, -1}, {1, 1, -1}, {2, -1, 0}, {3, 2, 1}};
    in.audio_length            = 2;
    const PackedSequenceLayout l = layout_of(in);
    ASSERT_EQ(l.segments.size(), 8u);
    const struct {
        int32_t kind, source;
        int64_t tokens;
        float start_time;
    } expect[] = {
        {kSegmentContext, -1, 4, 0.f},
        {kSegmentConditionVideo, 0, 4, 4.f},
        {kSegmentConditionVideo, 1, 12, 5.f},
        {kSegmentConditionAudio, 0, 6, 20.f},
        {kSegmentConditionAudio, 1, 4, 23.f},
        {kSegmentConditionVideo, 2, 16, 23.f},
        {kSegmentGeneratedAudio, -1, 4, 23.f + 25.f / 3},
        {kSegmentGeneratedVideo, -1, 20, 23.f + 25.f / 3},
    };
    // In the paired item the clip comes before its video in the sequence although both start at
    // 23. Generated audio and video then share the start 23 + 25/3, because the two-frame video
    // extends further than its two-frame clip.
    for (size_t i = 0; i < l.segments.size(); ++i) {
        const SequenceSegment& s = l.segments[i];
        EXPECT_EQ(s.kind, expect[i].kind) << i;
        EXPECT_EQ(s.source_index, expect[i].source) << i;
        EXPECT_EQ(s.end - s.start, expect[i].tokens) << i;
        EXPECT_NEAR(time_of(l, s.start), expect[i].start_time, kTol) << i;
    }
    // The clip of the kind-3 item sits at the edges of its own 8-wide picture,
    // the generated audio at those of the generated 4-wide one.
    const std::vector<float> own = axis_positions(8, 4), gen = axis_positions(4, 4);
    EXPECT_FLOAT_EQ(width_of(l, l.segments[4].start), own.front());
    EXPECT_FLOAT_EQ(width_of(l, l.segments[4].end - 1), own.back());
    const SequenceSegment& audio = l.segments[6];
    EXPECT_EQ(l.audio_span.start, audio.start);
    EXPECT_EQ(l.audio_span.end, audio.end);
    // Audio has two tokens per frame, stored row by row: tokens 0 and 1 are frames 0 and 1 at the
    // left edge, tokens 2 and 3 the same frames at the right edge. That is why both token 1 and
    // token 3 are one time unit after the start.
    EXPECT_FLOAT_EQ(width_of(l, audio.start), gen.front());
    EXPECT_FLOAT_EQ(width_of(l, audio.start + 2), gen.back());
    EXPECT_NEAR(time_of(l, audio.start + 1), 23.f + 25.f / 3 + 1.f, kTol);
    EXPECT_NEAR(time_of(l, audio.start + 3), 23.f + 25.f / 3 + 1.f, kTol);
}

// Equal time pairs are stored once, so the number of pairs drops by one whenever two coincide. A
// modulation index combines pair and modality as 3 * pair + modality, with 0 for video, 1 for text
// and 2 for audio.
TEST(MiniMaxH3Layout, TimePairsAndModulationColumns) {
    struct Case {
        const char* name;
        float raw, model;
        size_t pairs;
    };
    const Case cases[] = {
        {"distinct", 0.3f, 0.2f, 4},
        {"equal shifts", 0.3f, 0.3f, 3},   // model pair is the raw pair
        {"nearly clean", 0.9995f, 0.2f, 3},  // reference pair is the raw pair
    };
    for (const Case& c : cases) {
        LayoutInputs in = base_inputs();
        in.raw_time = in.raw_endpoint = c.raw;
        in.model_time = in.model_endpoint = c.model;
        in.audio_length = 1;
        in.condition_videos = {{1, 4, 4}};
        in.context_modality_ids = {1, 1, 0, 2};
        const PackedSequenceLayout l = layout_of(in);
        EXPECT_EQ(l.times.size(), c.pairs) << c.name;
        EXPECT_FLOAT_EQ(l.times[0], c.raw) << c.name;
        // The audio span holds the bare pair number, not the combined index of the modulation
        // spans. It is looked up rather than fixed because it becomes 0 when the model time equals
        // the raw time.
        const int64_t model_pair = l.audio_span.index;
        EXPECT_FLOAT_EQ(l.times[static_cast<size_t>(model_pair)], c.model) << c.name;
        ASSERT_EQ(l.modulation_spans.size(), 6u) << c.name;
        // Context runs: text, video, audio of the raw pair.
        EXPECT_EQ(l.modulation_spans[0].end, 2);
        EXPECT_EQ(l.modulation_spans[0].index, 1);
        EXPECT_EQ(l.modulation_spans[1].index, 0);
        EXPECT_EQ(l.modulation_spans[2].index, 2);
        // Span 3 is the condition video; dividing by 3 drops the modality and leaves its pair.
        // References use time 0.999, or the raw time once that is larger, as with 0.9995.
        const float ref = l.times[static_cast<size_t>(l.modulation_spans[3].index / 3)];
        EXPECT_FLOAT_EQ(ref, c.raw > 0.999f ? c.raw : 0.999f) << c.name;
        EXPECT_EQ(l.modulation_spans[4].index, 3 * model_pair + 2) << c.name;
        EXPECT_EQ(l.modulation_spans[5].index, 0) << c.name;
        EXPECT_EQ(l.video_span.index, 0) << c.name;
    }
}

// Each case starts from fresh valid inputs and breaks one thing, so a refusal can be traced to
// that edit. A refusal must return false and also leave a message in `error`.
TEST(MiniMaxH3Layout, RefusesInputsThatNameMissingMaterial) {
    struct Case {
        const char* name;
        // A plain function pointer is enough since the lambdas below capture nothing.
        void (*edit)(LayoutInputs&);
    };
    const Case cases[] = {
        {"empty context", [](LayoutInputs& in) { in.context_tokens = 0; }},
        {"short modality ids", [](LayoutInputs& in) { in.context_modality_ids = {1, 1}; }},
        {"modality id 3", [](LayoutInputs& in) { in.context_modality_ids = {1, 1, 3, 1}; }},
        {"short end flags", [](LayoutInputs& in) { in.condition_videos = {{1, 4, 4}, {1, 4, 4}}; in.condition_end_frame_flags = {1}; }},
        {"video index past the list", [](LayoutInputs& in) { in.reference_blocks = {{0, 0, -1}}; }},
        {"audio index past the list", [](LayoutInputs& in) { in.reference_blocks = {{2, -1, 0}}; }},
        {"audio item without audio", [](LayoutInputs& in) { in.condition_audio_lengths = {2}; in.reference_blocks = {{2, -1, -1}}; }},
        {"image item without video", [](LayoutInputs& in) { in.condition_videos = {{1, 4, 4}}; in.reference_blocks = {{0, -1, -1}}; }},
        {"unknown kind", [](LayoutInputs& in) { in.condition_videos = {{1, 4, 4}}; in.reference_blocks = {{4, 0, -1}}; }},
        {"video narrower than a token", [](LayoutInputs& in) { in.width = 1; }},
    };
    for (const Case& c : cases) {
        LayoutInputs in = base_inputs();
        c.edit(in);
        PackedSequenceLayout out;
        std::string error;
        EXPECT_FALSE(build_layout(in, &out, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
