// The positional tables of the pixel-space transformers, against values
// worked out by hand from their definitions.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/diffusion/pid_tables.h"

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

} // namespace
