// Position ids of image grids, their joining per batch item, the centred Mage
// Flow grids and the vision encoder's patch order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "model/common/rope.h"

namespace {

using Ids = std::vector<std::vector<float>>;

// The axes are fixed at 1 for rows and 2 for columns, the places where the grid generators put
// them in an id. The extents are small whole numbers, so exact float comparison is fine.
void expect_region(const Rope::SpatialRegion& r, size_t begin, size_t count, float height, float width) {
    EXPECT_EQ(r.begin, begin);
    EXPECT_EQ(r.count, count);
    EXPECT_EQ(r.height, height);
    EXPECT_EQ(r.width, width);
    EXPECT_EQ(r.y_axis, 1);
    EXPECT_EQ(r.x_axis, 2);
}

// Arguments of gen_flux_img_ids in call order, followed by the expected result. first_ids may be
// shorter than the grid; the test compares only as many ids as are listed.
struct GridCase {
    std::string name;
    int h, w, p, bs, axes, index, h_offset, w_offset;
    int rows, cols; // token grid
    Ids first_ids;  // the leading ids of batch item 0
};

// With patch size 2 an odd extent rounds up: 5 x 7 becomes 3 x 4 tokens, and a height of 1 still
// gives one row. Offsets are added to the token's row and column, not to the pixel position, so
// offset 10 with three rows gives 10, 11, 12.
const std::vector<GridCase> kGrids = {
    {"5x7_p2_rounds_to_3x4", 5, 7, 2, 1, 3, 0, 0, 0, 3, 4, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 1, 0}}},
    {"4x4_p2", 4, 4, 2, 1, 3, 0, 0, 0, 2, 2, {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}}},
    {"h1_p2_one_row", 1, 6, 2, 1, 3, 0, 0, 0, 1, 3, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}},
    {"h0_no_tokens", 0, 6, 2, 1, 3, 0, 0, 0, 0, 3, {}},
    {"2x3_raster_order", 2, 3, 1, 1, 3, 0, 0, 0, 2, 3,
     {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 0}, {0, 1, 1}, {0, 1, 2}}},
    {"row_offset_10_one_row", 1, 2, 1, 1, 3, 0, 10, 0, 1, 2, {{0, 10, 0}, {0, 10, 1}}},
    {"row_offset_10_three_rows", 3, 1, 1, 1, 3, 2, 10, 5, 3, 1, {{2, 10, 5}, {2, 11, 5}, {2, 12, 5}}},
    {"four_axes_last_is_0", 2, 2, 1, 1, 4, 1, 0, 3, 2, 2, {{1, 0, 3, 0}, {1, 0, 4, 0}, {1, 1, 3, 0}, {1, 1, 4, 0}}},
    {"bs2_repeats_the_grid", 2, 2, 1, 2, 3, 0, 0, 0, 2, 2,
     {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}}},
};

TEST(RopeFluxImgIds, Grids) {
    for (const GridCase& c : kGrids) {
        SCOPED_TRACE(c.name);
        Rope::PositionLayout layout;
        // A nonzero start shows that the region begins where the earlier tokens end; with 0, a
        // generator that ignored token_count would pass as well.
        layout.token_count = 7;
        const Ids ids = Rope::gen_flux_img_ids(c.h, c.w, c.p, c.bs, c.axes, c.index, c.h_offset, c.w_offset, &layout);
        const size_t n = static_cast<size_t>(c.rows * c.cols);
        // This must be an ASSERT: for a grid without tokens n is 0, and the loop that takes i % n
        // is skipped only because ids is known to be empty.
        ASSERT_EQ(ids.size(), n * c.bs);
        for (size_t i = 0; i < c.first_ids.size(); ++i) {
            EXPECT_EQ(ids[i], c.first_ids[i]) << "token " << i;
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(ids[i], ids[i % n]) << "token " << i << " differs from its batch item 0 copy";
        }
        // The region counts one batch item's tokens; the layout is optional.
        ASSERT_EQ(layout.regions.size(), 1u);
        expect_region(layout.regions[0], 7, n, static_cast<float>(c.rows), static_cast<float>(c.cols));
        // token_count grows by one item's tokens whatever the batch size. In the bs2 case it goes
        // from 7 to 11 although 8 ids are returned.
        EXPECT_EQ(layout.token_count, 7 + n);
        EXPECT_EQ(Rope::gen_flux_img_ids(c.h, c.w, c.p, c.bs, c.axes, c.index, c.h_offset, c.w_offset), ids);
    }
}

TEST(RopeFluxImgIds, LargeOffsetsStayExact) {
    // A float holds every whole number up to 2^24 exactly, so 65535 and 65536 must stay distinct
    // and equality needs no tolerance.
    const Ids ids = Rope::gen_flux_img_ids(3, 2, 1, 1, 3, 0, 4097, 65535);
    EXPECT_EQ(ids, (Ids{{0, 4097, 65535}, {0, 4097, 65536}, {0, 4098, 65535}, {0, 4098, 65536}, {0, 4099, 65535},
                        {0, 4099, 65536}}));
}

TEST(RopeFluxImgIds, RegionsFollowEachOther) {
    Rope::PositionLayout layout;
    layout.token_count = 77;
    Rope::gen_flux_img_ids(128, 128, 2, 1, 3, 0, 0, 0, &layout);
    // The second grid starts where the first ended, 77 + 4096 = 4173, and ends at 4173 + 1024 =
    // 5197. Its column offset of 64 moves the ids but must not enter the recorded 32 x 32 extent.
    Rope::gen_flux_img_ids(64, 64, 2, 1, 3, 1, 0, 64, &layout);
    ASSERT_EQ(layout.regions.size(), 2u);
    expect_region(layout.regions[0], 77, 4096, 64, 64);
    expect_region(layout.regions[1], 4173, 1024, 32, 32);
    EXPECT_EQ(layout.token_count, 5197u);
}

TEST(RopeConcatIds, JoinsPerBatchItem) {
    // With batch size 2, a supplies two ids per item and b one. The rows differ in length on
    // purpose, which makes their origin visible in the result: ids are joined as they are, without
    // padding.
    const Ids a = {{0}, {1}, {2}, {3}}, b = {{10, 1}, {11, 1}};
    EXPECT_EQ(Rope::concat_ids(a, b, 2), (Ids{{0}, {1}, {10, 1}, {2}, {3}, {11, 1}}));
    EXPECT_EQ(Rope::concat_ids(a, b, 1), (Ids{{0}, {1}, {2}, {3}, {10, 1}, {11, 1}}));
    EXPECT_EQ(Rope::concat_ids({}, b, 2), b);
}

TEST(RopeMageFlow, CentredStep) {
    Rope::Embedding embedding;
    embedding.positions.token_count = 4;
    // The results below show the last two arguments at work: 2 is the batch size, giving 12 ids
    // for a 6-token grid, and 3 is the length of each id. Calling the object also records the grid
    // in the embedding passed here.
    const Rope::MageFlowImageIds step(embedding, 2, 3);
    const Ids ids = step(3, 2, 1);
    // Height 3 gives rows -2, -1, 0 and width 2 gives columns -1, 0; the leading 1 is the index
    // argument. An odd extent puts its extra row on the negative side.
    const Ids item = {{1, -2, -1}, {1, -2, 0}, {1, -1, -1}, {1, -1, 0}, {1, 0, -1}, {1, 0, 0}};
    ASSERT_EQ(ids.size(), 12u);
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 6), item);
    EXPECT_EQ(Ids(ids.begin() + 6, ids.end()), item);
    // The region is checked before the loop below, since further calls of step record further
    // grids in the same embedding.
    ASSERT_EQ(embedding.positions.regions.size(), 1u);
    expect_region(embedding.positions.regions[0], 4, 6, 3, 2);
    EXPECT_EQ(embedding.positions.token_count, 10u);

    // Rows -ceil(h/2) ... floor(h/2) - 1.
    for (auto [h, first, last] : {std::tuple{4, -2.0f, 1.0f}, std::tuple{5, -3.0f, 1.0f}}) {
        const Ids column = step(h, 1, 0);
        EXPECT_EQ(column.front()[1], first) << "h " << h;
        // Index h - 1 is the last row of the first batch item, because a width of 1 gives one
        // token per row.
        EXPECT_EQ(column[static_cast<size_t>(h) - 1][1], last) << "h " << h;
    }
}

TEST(RopeMageFlow, WholeSequence) {
    // Text 3, image 2 x 2, references 1 x 2 and 2 x 1; batch size 2.
    const Rope::Embedding e = Rope::gen_mage_flow_pe(2, 2, {{1, 2}, {2, 1}}, 2, 3, 10000.0f, {2, 4, 4});
    EXPECT_EQ(e.batch_size, 2);
    EXPECT_EQ(e.positions.token_count, 11u);
    ASSERT_EQ(e.positions.regions.size(), 3u);
    expect_region(e.positions.regions[0], 3, 4, 2, 2);
    expect_region(e.positions.regions[1], 7, 2, 1, 2);
    expect_region(e.positions.regions[2], 9, 2, 2, 1);
    // Every grid is centred on its own extent, so a single row or column lands on -1. The 1 x 2
    // reference therefore has row -1 and columns -1 and 0.
    const Ids item = {{0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, -1, -1}, {0, -1, 0}, {0, 0, -1},
                      {0, 0, 0},   {1, -1, -1}, {1, -1, 0}, {2, -1, -1}, {2, 0, -1}};
    ASSERT_EQ(e.ids.size(), 22u);
    EXPECT_EQ(Ids(e.ids.begin(), e.ids.begin() + 11), item);
    EXPECT_EQ(Ids(e.ids.begin() + 11, e.ids.end()), item);
    EXPECT_EQ(e.frequencies.size(), 5u);
    EXPECT_EQ(e.values, Rope::embed_nd(e.ids, 2, 10000.0f, {2, 4, 4}, Rope::EmbedNDLayout::RotationMatrix));
}

TEST(RopeVisionPatches, TokenOrder) {
    struct Case {
        std::string name;
        int grid_h, grid_w, m;
        // Position in the output for each m x m block, with blocks numbered in raster order. In
        // {2, 0, 3, 1} block 1, the top right one, has slot 0, so its ids {0, 2} to {1, 3} come
        // first, while block 0 goes to slot 2 and fills tokens 8 to 11.
        std::vector<int> slots;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"4x4_m2_identity", 4, 4, 2, {0, 1, 2, 3},
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3},
          {2, 0}, {2, 1}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}}},
        {"4x4_m2_window_order", 4, 4, 2, {2, 0, 3, 1},
         {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 2}, {3, 3},
          {0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}}},
        {"2x3_m1_raster", 2, 3, 1, {0, 1, 2, 3, 4, 5}, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
        {"2x4_m2", 2, 4, 2, {0, 1}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Head dimension 8: axes {4, 4}, columns 1 and 0.01 per axis.
        const std::vector<float> table = Rope::gen_qwen2vl_pe(c.grid_h, c.grid_w, c.m, c.slots, 10000, {4, 4});
        // Two axes of width 4 give 2 + 2 = 4 columns, with four values per column.
        ASSERT_EQ(table.size(), c.ids.size() * 4 * 4);
        // embed_nd's table of the expected ids (batch 1, theta 10000, rotation matrices).
        EXPECT_EQ(table, Rope::embed_nd(c.ids, 1, 10000.0f, {4, 4}, Rope::EmbedNDLayout::RotationMatrix));
    }
}

TEST(RopeVisionPatchesDeathTest, SlotOutsideTheGrid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GGML_NO_BACKTRACE", "1", 1); // no debugger attached to each dying child
    // A 2 x 2 grid with m = 2 is a single block, so 0 is its only valid slot. Slot 1 would start
    // writing at token 4 of a table that has 4 tokens, and the assertion has to stop that.
    EXPECT_DEATH(Rope::gen_qwen2vl_pe(2, 2, 2, {1}, 10000, {4, 4}), testing::HasSubstr("i < grid_h * grid_w"));
}

} // namespace
