// Rotary value tables: frequencies per axis, value orders, batch blocks, and
// the two building steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/common/rope.h"

namespace {

using Rope::EmbedNDLayout;
using Ids = std::vector<std::vector<float>>;

// The values of a table with the given angles (rows x columns) in `layout`.
std::vector<float> table_of(const std::vector<std::vector<float>>& angles, EmbedNDLayout layout) {
    // A case without rows gives 0 columns and an empty table, as the cases with batch size 0 or
    // too few tokens expect.
    const size_t rows = angles.size(), cols = rows ? angles[0].size() : 0;
    std::vector<float> out(4 * rows * cols);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t k = 0; k < cols; ++k) {
            const float c = std::cos(angles[r][k]), s = std::sin(angles[r][k]);
            const size_t cell = r * cols + k;
            // Any layout other than SplitCosSin takes the matrix branch, which is what the case
            // with the unknown layout value 7 relies on.
            if (layout == EmbedNDLayout::SplitCosSin) {
                out[2 * cell] = out[2 * cell + 1] = c;
                // The sine plane starts after rows x cols doubled cosines. With 2 rows and 3
                // columns, cell 0 has its cosine at entries 0 and 1 and its sine at 12 and 13.
                out[2 * (rows * cols + cell)] = out[2 * (rows * cols + cell) + 1] = s;
            } else {
                out[4 * cell]     = c;
                out[4 * cell + 1] = -s;
                out[4 * cell + 2] = s;
                out[4 * cell + 3] = c;
            }
        }
    }
    return out;
}

// Arguments of embed_nd and the expected result. The angles are written per row of the finished
// table, not per input id, so they also state which ids each batch item uses.
struct TableCase {
    std::string name;
    Ids ids;
    int bs;
    float theta;
    std::vector<int> axes_dim;
    EmbedNDLayout layout;
    std::vector<Rope::Frequency> frequencies;
    std::vector<std::vector<float>> angles; // per table row and column
};

// Exponents are spread evenly from 0 to (dim - 2) / dim, so width 5 with two columns ends at 3/5
// and not at 2/5. It is defined before kCases because variables in one file are initialised in
// order and the list reads it.
const float k10000_06 = 1.0f / std::pow(10000.0f, 0.6f);

// Each axis gives dim / 2 columns, rounded down, so widths 0 and 1 give none and width 3 gives
// one. Rows per item are the token count divided by the batch size, also rounded down: 5 tokens
// with batch size 2 make blocks of 2 and the fifth id is not used, while 3 tokens with batch size
// 4 make blocks of 0. The frequencies are listed even when the table is empty.
const std::vector<TableCase> kCases = {
    {"dim2_one_token", {{0.7f}}, 1, 10000.0f, {2}, EmbedNDLayout::RotationMatrix, {{0, 1.0f}}, {{0.7f}}},
    {"dim2_split", {{0.7f}}, 1, 10000.0f, {2}, EmbedNDLayout::SplitCosSin, {{0, 1.0f}}, {{0.7f}}},
    {"dim4_theta10000", {{3.0f}}, 1, 10000.0f, {4}, EmbedNDLayout::RotationMatrix,
     {{0, 1.0f}, {0, 0.01f}}, {{3.0f, 0.03f}}},
    {"zero_dim_axis_adds_no_columns", {{9.0f, 2.0f}}, 1, 10000.0f, {0, 2}, EmbedNDLayout::RotationMatrix,
     {{1, 1.0f}}, {{2.0f}}},
    {"dim1_axis_adds_no_columns", {{9.0f, 2.0f}}, 1, 10000.0f, {1, 3}, EmbedNDLayout::RotationMatrix,
     {{1, 1.0f}}, {{2.0f}}},
    {"odd_dim5_exponents_0_and_0.6", {{2.0f}}, 1, 10000.0f, {5}, EmbedNDLayout::RotationMatrix,
     {{0, 1.0f}, {0, k10000_06}}, {{2.0f, 2.0f * k10000_06}}},
    {"two_axes_columns_in_axis_order", {{1.0f, 5.0f}, {2.0f, 7.0f}}, 1, 100.0f, {2, 4},
     EmbedNDLayout::SplitCosSin, {{0, 1.0f}, {1, 1.0f}, {1, 0.1f}},
     {{1.0f, 5.0f, 5.0f * 0.1f}, {2.0f, 7.0f, 7.0f * 0.1f}}},
    {"unknown_layout_is_rotation_matrix", {{0.7f}}, 1, 10000.0f, {2}, static_cast<EmbedNDLayout>(7),
     {{0, 1.0f}}, {{0.7f}}},
    // Every batch item takes the first item's rows.
    {"bs2_rows_of_first_item", {{3.0f}, {5.0f}}, 2, 10000.0f, {2}, EmbedNDLayout::RotationMatrix,
     {{0, 1.0f}}, {{3.0f}, {3.0f}}},
    {"bs2_split_rows_of_first_item", {{3.0f}, {4.0f}, {5.0f}, {6.0f}}, 2, 10000.0f, {2},
     EmbedNDLayout::SplitCosSin, {{0, 1.0f}}, {{3.0f}, {4.0f}, {3.0f}, {4.0f}}},
    {"five_tokens_bs2_drop_the_partial_block", {{0.0f}, {1.0f}, {2.0f}, {3.0f}, {4.0f}}, 2, 10000.0f, {2},
     EmbedNDLayout::RotationMatrix, {{0, 1.0f}}, {{0.0f}, {1.0f}, {0.0f}, {1.0f}}},
    {"fewer_tokens_than_bs_empty_table", {{0.0f}, {1.0f}, {2.0f}}, 4, 10000.0f, {4},
     EmbedNDLayout::RotationMatrix, {{0, 1.0f}, {0, 0.01f}}, {}},
    {"batch_size_0_empty_table", {{0.0f}}, 0, 10000.0f, {2}, EmbedNDLayout::RotationMatrix, {{0, 1.0f}}, {}},
};

TEST(RopeEmbedND, Cases) {
    for (const TableCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A list that held entries before keeps only the new ones.
        std::vector<Rope::Frequency> frequencies = {{5, 42.0f}, {6, 43.0f}, {7, 44.0f}, {8, 45.0f}};
        const std::vector<float> values = Rope::embed_nd(c.ids, c.bs, c.theta, c.axes_dim, c.layout, &frequencies);

        ASSERT_EQ(frequencies.size(), c.frequencies.size());
        for (size_t k = 0; k < frequencies.size(); ++k) {
            EXPECT_EQ(frequencies[k].axis, c.frequencies[k].axis) << "column " << k;
            // Compared within a few units in the last place, because a literal such as 0.01f need
            // not equal the computed power bit for bit.
            EXPECT_FLOAT_EQ(frequencies[k].value, c.frequencies[k].value) << "column " << k;
        }
        const std::vector<float> expected = table_of(c.angles, c.layout);
        ASSERT_EQ(values.size(), expected.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // The tolerance is a few float steps near 1. It absorbs the rounding between an angle
            // written as 0.03f and the product 3 x 0.01.
            EXPECT_NEAR(values[i], expected[i], 2e-7f) << "entry " << i;
        }
        // Without a frequency list the values are the same.
        EXPECT_EQ(Rope::embed_nd(c.ids, c.bs, c.theta, c.axes_dim, c.layout), values);
    }
}

TEST(RopeEmbedND, ValueOrdersOfOneRowPerLayout) {
    // The frequency of a 2-wide axis is exactly 1, so the angle is p itself and the values can be
    // compared exactly.
    const float p = 1.25f, c = std::cos(p), s = std::sin(p);
    EXPECT_EQ(Rope::embed_nd({{p}}, 1, 10000.0f, {2}, EmbedNDLayout::RotationMatrix),
              (std::vector<float>{c, -s, s, c}));
    EXPECT_EQ(Rope::embed_nd({{p}}, 1, 10000.0f, {2}, EmbedNDLayout::SplitCosSin), (std::vector<float>{c, c, s, s}));
}

TEST(RopeEmbedND, FullWidthTableAndSinePlaneOffset) {
    // A 3 x 5 grid with axis widths 16/56/56: 64 columns, 256 values per token.
    Ids ids;
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 5; ++col) {
            ids.push_back({0.0f, static_cast<float>(r), static_cast<float>(col)});
        }
    }
    std::vector<Rope::Frequency> freqs;
    const std::vector<float> rm = Rope::embed_nd(ids, 1, 10000.0f, {16, 56, 56}, EmbedNDLayout::RotationMatrix, &freqs);
    ASSERT_EQ(freqs.size(), 64u);
    ASSERT_EQ(rm.size(), 15u * 256u);
    // The widths give 8, 28 and 28 columns, so axis 0 owns columns 0 to 7, axis 1 owns 8 to 35 and
    // axis 2 begins at 36. Columns 7, 8 and 36 sit at these borders.
    EXPECT_EQ(freqs[7].axis, 0u);
    EXPECT_EQ(freqs[8].axis, 1u);
    EXPECT_EQ(freqs[36].axis, 2u);
    EXPECT_FLOAT_EQ(freqs[8].value, 1.0f);
    // The exponent step is 2 / 56 for an even width: 28 columns run from 0 to 54 / 56 in 27 equal
    // steps.
    EXPECT_FLOAT_EQ(freqs[9].value, 1.0f / std::pow(10000.0f, 2.0f / 56.0f));

    const std::vector<float> split = Rope::embed_nd(ids, 1, 10000.0f, {16, 56, 56}, EmbedNDLayout::SplitCosSin);
    ASSERT_EQ(split.size(), rm.size());
    // Here that is 1920, half of the 3840 values.
    const size_t plane = 2 * 15 * 64; // the sine plane begins at 2·R·E
    for (size_t r = 0; r < 15; ++r) {
        for (size_t k = 0; k < 64; ++k) {
            const size_t cell = r * 64 + k;
            // Both layouts must hold identical numbers in a different order, so the comparison is
            // exact: matrix entries 0 and 2 of a cell are the cosine and sine that the split table
            // stores twice.
            ASSERT_EQ(split[2 * cell], rm[4 * cell]);
            ASSERT_EQ(split[2 * cell + 1], rm[4 * cell]);
            ASSERT_EQ(split[plane + 2 * cell], rm[4 * cell + 2]);
            ASSERT_EQ(split[plane + 2 * cell + 1], rm[4 * cell + 2]);
        }
    }
}

TEST(RopeSteps, RopeRowsAndTranspose) {
    const auto rows = Rope::rope({0.0f, 2.0f}, {1.0f, 0.5f});
    ASSERT_EQ(rows.size(), 2u);
    // Position 0 gives angle 0 in both columns, hence two identity matrices. The negated sine is
    // -0.0, which compares equal to 0.
    EXPECT_EQ(rows[0], (std::vector<float>{1, -0.0f, 0, 1, 1, -0.0f, 0, 1}));
    const float c2 = std::cos(2.0f), s2 = std::sin(2.0f), c1 = std::cos(1.0f), s1 = std::sin(1.0f);
    // Position 2 with frequencies 1 and 0.5 gives the angles 2 and 1, laid out one matrix after
    // the other.
    EXPECT_EQ(rows[1], (std::vector<float>{c2, -s2, s2, c2, c1, -s1, s1, c1}));

    // Without frequencies there is still one row per position, only empty; without positions there
    // are no rows at all.
    EXPECT_EQ(Rope::rope({1.0f, 2.0f}, {}), (Ids{{}, {}}));
    EXPECT_TRUE(Rope::rope({}, {1.0f}).empty());

    EXPECT_EQ(Rope::transpose({{1, 2, 3}, {4, 5, 6}}), (Ids{{1, 4}, {2, 5}, {3, 6}}));
    // The first row sets the number of columns, so an empty first row gives an empty result even
    // though the second row has values.
    EXPECT_TRUE(Rope::transpose({{}, {1, 2}}).empty());
    EXPECT_TRUE(Rope::transpose({}).empty());
}

} // namespace
