// The positional tables of the pixel-space transformers, against values
// worked out by hand from their definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/common/rope_circular.h"
#include "model/diffusion/pid/pid_tables.h"

namespace {

// The four entries of the rotation by `a`.
std::vector<float> rotation(double a) {
    return {static_cast<float>(std::cos(a)), static_cast<float>(-std::sin(a)), static_cast<float>(std::sin(a)),
            static_cast<float>(std::cos(a))};
}

void expect_pair(const std::vector<float>& table, size_t row_floats, size_t row, size_t pair, double angle) {
    const std::vector<float> want = rotation(angle);
    for (size_t e = 0; e < 4; e++) {
        EXPECT_NEAR(table[row * row_floats + pair * 4 + e], want[e], 1e-6) << "row " << row << " pair " << pair;
    }
}

TEST(PidTables, Rope1dRowsTurnByPositionTimesFrequency) {
    const std::vector<float> t = Pid::make_rope_1d(3, 4, 10000.0f);
    ASSERT_EQ(t.size(), 3u * 8);
    const std::vector<float> row0 = {1, 0, 0, 1, 1, 0, 0, 1};
    EXPECT_EQ(std::vector<float>(t.begin(), t.begin() + 8), row0);
    for (size_t pos = 0; pos < 3; pos++) {
        expect_pair(t, 8, pos, 0, static_cast<double>(pos));
        expect_pair(t, 8, pos, 1, static_cast<double>(pos) / 100.0);
    }
    // A single position is position 0; a single pair turns at frequency 1.
    EXPECT_EQ(Pid::make_rope_1d(1, 2, 10000.0f), (std::vector<float>{1, 0, 0, 1}));
    const std::vector<float> one_pair = Pid::make_rope_1d(2, 2, 10000.0f);
    expect_pair(one_pair, 4, 1, 0, 1.0);
}

TEST(PidTables, ImageRopeAlternatesColumnAndRowPairs) {
    const std::vector<float> t = Iris::image_rope(2, 2, 8);
    ASSERT_EQ(t.size(), 4u * 16);
    // Row 2 is grid cell (row 1, column 0): the column pairs 0 and 2 stay
    // still, the row pairs turn by 16 and 16 / 100.
    expect_pair(t, 16, 2, 0, 0.0);
    expect_pair(t, 16, 2, 1, 16.0);
    expect_pair(t, 16, 2, 2, 0.0);
    expect_pair(t, 16, 2, 3, 16.0 / 100.0);
    // Cell (0, 1): the column pairs turn instead.
    expect_pair(t, 16, 1, 0, 16.0);
    expect_pair(t, 16, 1, 1, 0.0);
    expect_pair(t, 16, 1, 2, 16.0 / 100.0);

    // The longer side spans 0 .. 16: on a 3 x 5 grid the step is 4.
    const std::vector<float> wide = Iris::image_rope(3, 5, 4);
    ASSERT_EQ(wide.size(), 15u * 8);
    expect_pair(wide, 8, 2 * 5 + 4, 0, 16.0);
    expect_pair(wide, 8, 2 * 5 + 4, 1, 8.0);

    // Heads of 128 give rows as long as the 1-D table's, so the two join.
    EXPECT_EQ(Iris::image_rope(1, 1, 128).size(), Pid::make_rope_1d(1, 128, 10000.0f).size());
    EXPECT_TRUE(Iris::image_rope(0, 2, 8).empty());
    EXPECT_TRUE(Iris::image_rope(2, 2, 3).empty());
}

TEST(PidTables, PixelPositionsAreColumnThenRowSinusoids) {
    const std::vector<float> t = Pid::make_pixel_abs_pos(1, 2, 4);
    ASSERT_EQ(t.size(), 8u);
    const std::vector<float> want = {0, 1, 0, 1, static_cast<float>(std::sin(1.0)), static_cast<float>(std::cos(1.0)),
                                     0, 1};
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_NEAR(t[i], want[i], 1e-6) << i;
    }
    // Pixel (row 1, column 0) of a 2 x 1 image: column 0, row 1; with dim 8
    // the second frequency of each half is 1/100.
    const std::vector<float> r = Pid::make_pixel_abs_pos(2, 1, 8);
    ASSERT_EQ(r.size(), 16u);
    const std::vector<float> pixel1 = {0, 0, 1, 1,
                                       static_cast<float>(std::sin(1.0)), static_cast<float>(std::sin(0.01)),
                                       static_cast<float>(std::cos(1.0)), static_cast<float>(std::cos(0.01))};
    for (size_t i = 0; i < 8; i++) {
        EXPECT_NEAR(r[8 + i], pixel1[i], 1e-6) << i;
    }
}

TEST(PidTables, Rope2dScalesTheBaseWithTheGrid) {
    // Heads of 64: 16 frequencies per axis, the last at exponent 15/16 of the
    // (scaled) base; the scale is (side / 64)^(32/30), so a grid twice the
    // reference doubles the base to the power 16/15 and halves the last
    // frequency, and one half the reference doubles it.
    const double plain_last = std::pow(10000.0, -15.0 / 16.0);
    struct Case {
        int64_t h, w;
        double row_last, col_last;
    };
    const std::vector<Case> cases = {
        {64, 64, plain_last, plain_last},
        {128, 128, plain_last / 2, plain_last / 2},
        {32, 32, plain_last * 2, plain_last * 2},
        {64, 128, plain_last, plain_last / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
        const Rope::Embedding e = Pid::make_rope_2d(c.h, c.w, 64, 10000.0f, 16.0f, 64, 64);
        ASSERT_EQ(e.frequencies.size(), 32u);
        // column frequency then row frequency for each exponent; the first is 1
        EXPECT_EQ(e.frequencies[0].axis, 2u);
        EXPECT_EQ(e.frequencies[1].axis, 1u);
        EXPECT_FLOAT_EQ(e.frequencies[0].value, 1.0f);
        EXPECT_FLOAT_EQ(e.frequencies[1].value, 1.0f);
        EXPECT_NEAR(e.frequencies[30].value / c.col_last, 1.0, 1e-5);
        EXPECT_NEAR(e.frequencies[31].value / c.row_last, 1.0, 1e-5);
        EXPECT_EQ(e.values.size(), static_cast<size_t>(c.h * c.w) * 32 * 4);
    }
    // A 128 x 128 grid with the reference moved to 128 is unscaled again.
    const Rope::Embedding moved = Pid::make_rope_2d(128, 128, 64, 10000.0f, 16.0f, 128, 128);
    EXPECT_NEAR(moved.frequencies[31].value / plain_last, 1.0, 1e-5);
}

TEST(PidTables, Rope2dPositionsSpanTheExtent) {
    // Unscaled, heads of 8: per axis the frequencies 1 and 1/100. On a 3 x 5
    // grid rows sit at 0, 8, 16 and columns at 0, 4, 8, 12, 16.
    const Rope::Embedding e = Pid::make_rope_2d(3, 5, 8, 10000.0f, 16.0f, 0, 0);
    ASSERT_EQ(e.values.size(), 15u * 16);
    ASSERT_EQ(e.ids.size(), 15u);
    const size_t token = 2 * 5 + 1; // row 2, column 1
    EXPECT_EQ(e.ids[token], (std::vector<float>{0, 16, 4}));
    expect_pair(e.values, 16, token, 0, 4.0);
    expect_pair(e.values, 16, token, 1, 16.0);
    expect_pair(e.values, 16, token, 2, 4.0 / 100);
    expect_pair(e.values, 16, token, 3, 16.0 / 100);
    ASSERT_EQ(e.positions.regions.size(), 1u);
    const Rope::SpatialRegion& region = e.positions.regions[0];
    EXPECT_EQ(region.begin, 0u);
    EXPECT_EQ(region.count, 15u);
    EXPECT_FLOAT_EQ(region.height, 24.0f);
    EXPECT_FLOAT_EQ(region.width, 20.0f);
    EXPECT_EQ(region.y_axis, 1);
    EXPECT_EQ(region.x_axis, 2);
    EXPECT_EQ(e.positions.token_count, 15u);
    EXPECT_EQ(e.batch_size, 1);

    // One row: every token at row 0, the row extent 1.
    const Rope::Embedding row = Pid::make_rope_2d(1, 4, 8, 10000.0f, 16.0f, 64, 64);
    ASSERT_EQ(row.ids.size(), 4u);
    for (size_t t = 0; t < 4; t++) {
        EXPECT_EQ(row.ids[t][1], 0.0f) << t;
        expect_pair(row.values, 16, t, 1, 0.0);
    }
    EXPECT_FLOAT_EQ(row.ids[3][2], 16.0f);
    EXPECT_FLOAT_EQ(row.positions.regions[0].height, 1.0f);
    EXPECT_FLOAT_EQ(row.positions.regions[0].width, 64.0f / 3);

    // The record is complete enough for the wrap-around adjustment: a
    // circular column axis puts whole turns across the region's width.
    const std::vector<float> wrapped = Rope::apply_circular(Pid::make_rope_2d(3, 5, 8, 10000.0f, 16.0f, 0, 0), true,
                                                            false);
    ASSERT_EQ(wrapped.size(), e.values.size());
    EXPECT_EQ(std::vector<float>(wrapped.begin() + token * 16 + 4, wrapped.begin() + token * 16 + 8),
              std::vector<float>(e.values.begin() + token * 16 + 4, e.values.begin() + token * 16 + 8));
}

} // namespace
