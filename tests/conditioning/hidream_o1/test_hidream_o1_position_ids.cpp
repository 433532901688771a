// Positions of HiDream O1 sequences: chat text, the block to generate at its
// fixed offset, reference blocks after it, vision images inside the chat.
#include <gtest/gtest.h>

#include <vector>

#include "conditioning/hidream_o1/hidream_o1_position_ids.h"

namespace {

using HiDreamO1::build_position_ids;
using HiDreamO1::try_build_position_ids;
using Ids = std::vector<int32_t>;

constexpr int32_t VS  = HiDreamO1::VISION_START_TOKEN_ID;
constexpr int32_t IMG = HiDreamO1::IMAGE_TOKEN_ID;

// The four sections of a result.
struct Axes {
    Ids t, h, w, zero;
};

Axes axes(const Ids& out) {
    const size_t n = out.size() / 4;
    return {Ids(out.begin(), out.begin() + n), Ids(out.begin() + n, out.begin() + 2 * n),
            Ids(out.begin() + 2 * n, out.begin() + 3 * n), Ids(out.begin() + 3 * n, out.end())};
}

TEST(HiDreamO1PositionIds, BlockToGenerateSitsAtTheOffsetAndReferencesFollowIt) {
    // Five chat tokens, then a 2 x 2 block to generate.
    const Ids one = {1, 2, 3, 4, 5, VS, IMG, IMG, IMG};
    const Axes a  = axes(build_position_ids(one, {{1, 2, 2}}, {1}));
    EXPECT_EQ(a.t, (Ids{0, 1, 2, 3, 4, 4096, 4096, 4096, 4096}));
    EXPECT_EQ(a.h, (Ids{0, 1, 2, 3, 4, 4096, 4096, 4097, 4097}));
    EXPECT_EQ(a.w, (Ids{0, 1, 2, 3, 4, 4096, 4097, 4096, 4097}));
    EXPECT_EQ(a.zero, Ids(9, 0));

    // The same plus a 2 x 2 reference block: base 4097, one past the largest temporal position.
    Ids two = one;
    two.insert(two.end(), {VS, IMG, IMG, IMG});
    const Axes b = axes(build_position_ids(two, {{1, 2, 2}, {1, 2, 2}}, {1, 1}));
    EXPECT_EQ(Ids(b.t.begin() + 9, b.t.end()), (Ids{4097, 4097, 4097, 4097}));
    EXPECT_EQ(Ids(b.h.begin() + 9, b.h.end()), (Ids{4097, 4097, 4098, 4098}));
    EXPECT_EQ(Ids(b.w.begin() + 9, b.w.end()), (Ids{4097, 4098, 4097, 4098}));
    EXPECT_EQ(Ids(b.t.begin(), b.t.begin() + 9), a.t);
    EXPECT_EQ(b.zero, Ids(13, 0));
}

TEST(HiDreamO1PositionIds, VisionImageFollowsItsTextAndTheTextResumesAfterItsFrames) {
    // Four chat tokens ending in the start marker, a 1 x 2 x 3 vision image, two more tokens.
    const Ids ids = {1, 2, 3, VS, IMG, IMG, IMG, IMG, IMG, IMG, 7, 8};
    const Axes a  = axes(build_position_ids(ids, {{1, 2, 3}}, {0}));
    EXPECT_EQ(a.t, (Ids{0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 5, 6}));
    EXPECT_EQ(a.h, (Ids{0, 1, 2, 3, 4, 4, 4, 5, 5, 5, 5, 6}));
    EXPECT_EQ(a.w, (Ids{0, 1, 2, 3, 4, 5, 6, 4, 5, 6, 5, 6}));
}

TEST(HiDreamO1PositionIds, SequenceWithoutImageIdsCountsUpAndNeverUsesTheOffset) {
    // A 32 x 32 image: its block is only its start id.
    const Ids ids = {1, 2, VS};
    const Axes a  = axes(build_position_ids(ids, {{1, 1, 1}}, {1}));
    EXPECT_EQ(a.t, (Ids{0, 1, 2}));
    EXPECT_EQ(a.h, (Ids{0, 1, 2}));
    EXPECT_EQ(a.w, (Ids{0, 1, 2}));
}

TEST(HiDreamO1PositionIds, BlocksThatDoNotFitTheSequenceAreRefused) {
    // An image id in the text with only the generated block's grid listed.
    EXPECT_FALSE(try_build_position_ids({1, IMG, 2, VS, IMG, IMG, IMG}, {{1, 2, 2}}, {1}).has_value());
    // A grid larger than the block behind it.
    EXPECT_FALSE(try_build_position_ids({1, VS, IMG}, {{1, 2, 2}}, {1}).has_value());
    // A 1 x 1 block to generate (no image ids) before a reference block.
    EXPECT_FALSE(try_build_position_ids({1, VS, VS, IMG, IMG, IMG}, {{1, 1, 1}, {1, 2, 2}}, {1, 1}).has_value());
}

} // namespace
