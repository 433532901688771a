// The LLM runner's vision side: the patch-grid tables (window-mask limit,
// window partition and mask, bilinear corners of the learned positions),
// tiny towers of both layouts encoding images and frame blocks end to end
// against the torch model of tests/fixtures/llm_vision/generate.py, the
// refusal of oversize and misshaped inputs, and prompt preparation (resize
// targets, token layout, reference images, refusals).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/te/llm_runner.h"
#include "support/capture.h"
#include "support/resident_runner.h"
#include "te/llm_fixture.h"

namespace {

using LLM::ImageGrid;
using LLM::LLMArch;
using LLM::LLMRunner;

// ---- tables ------------------------------------------------------------------------------

TEST(LLMVisionTables, WindowMaskLimit) {
    struct Case {
        int64_t h, w;
        bool    fits;
    };
    const Case cases[] = {{1, 8192, true}, {64, 128, true}, {8192, 1, true}, {90, 91, true},
                          {8193, 1, false}, {2, 4097, false}, {0, 5, false}, {5, 0, false},
                          {91, 91, false},  {-1, -8192, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w));
        vx_test::LogCapture log;
        EXPECT_EQ(LLMRunner::check_window_mask_size(c.h, c.w), c.fits);
        EXPECT_EQ(log.count("Qwen2.5-VL images support at most 8192 patches (256 MiB window mask)"),
                  c.fits ? 0u : 1u);
    }
}

// A merged grid of 6 rows and 5 columns in windows of 4: 4 x 4, 4 x 1, 2 x 4
// and 2 x 1 tokens, row-major inside each window.
TEST(LLMVisionTables, WindowPartition) {
    std::vector<int32_t> index, inverse;
    const std::vector<int64_t> sizes = LLMRunner::build_window_index(6, 5, 4, 2, index, inverse);
    EXPECT_EQ(sizes, (std::vector<int64_t>{64, 16, 32, 8}));
    const std::vector<int32_t> want = {0,  1,  2,  3,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17,
                                       18, 4,  9,  14, 19, 20, 21, 22, 23, 25, 26, 27, 28, 24, 29};
    EXPECT_EQ(index, want);
    ASSERT_EQ(inverse.size(), 30u);
    for (int32_t q = 0; q < 30; ++q) {
        EXPECT_EQ(inverse[index[q]], q);
    }
    // One token: one window of the m² patches.
    EXPECT_EQ(LLMRunner::build_window_index(1, 1, 4, 2, index, inverse), (std::vector<int64_t>{4}));
    EXPECT_EQ(index, (std::vector<int32_t>{0}));
    EXPECT_EQ(inverse, (std::vector<int32_t>{0}));
}

TEST(LLMVisionTables, WindowMaskIsBlockDiagonal) {
    const float        inf = -std::numeric_limits<float>::infinity();
    std::vector<float> mask(3, 7.0f); // stale contents are overwritten
    LLMRunner::build_window_mask({4}, 4, mask);
    EXPECT_EQ(mask, std::vector<float>(16, 0.0f));

    LLMRunner::build_window_mask({2, 3, 1}, 6, mask);
    const int window_of[6] = {0, 0, 1, 1, 1, 2};
    ASSERT_EQ(mask.size(), 36u);
    for (int q = 0; q < 6; ++q) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(mask[q * 6 + k], window_of[q] == window_of[k] ? 0.0f : inf) << q << " " << k;
        }
    }
}

// Patch (y, x) of a grid with J merged columns sits at this position.
int64_t merge_block_position(int64_t y, int64_t x, int64_t cols, int64_t m) {
    return ((y / m) * (cols / m) + x / m) * m * m + (y % m) * m + x % m;
}

TEST(LLMVisionTables, LearnedPositionCorners) {
    LLM::PosEmbedIndices idx;
    LLM::PosEmbedWeights w;
    // 64 patch rows over a 48-row table: row 1 reads table rows 0 and 1,
    // the last row reads row 47 alone.
    LLMRunner::build_pos_embed_tables(64, 2, 2, 48, idx, w);
    ASSERT_EQ(idx[0].size(), 128u);
    const int64_t row1 = merge_block_position(1, 0, 2, 2);
    EXPECT_EQ(idx[0][row1], 0);
    EXPECT_EQ(idx[2][row1], 48);
    EXPECT_NEAR(w[2][row1] + w[3][row1], 47.0 / 63.0, 1e-6);
    EXPECT_NEAR(w[0][row1] + w[1][row1], 16.0 / 63.0, 1e-6);
    const int64_t last = merge_block_position(63, 1, 2, 2); // last row, last column
    EXPECT_EQ(idx[0][last], 47 * 48 + 47);
    EXPECT_EQ(idx[3][last], 47 * 48 + 47);
    EXPECT_FLOAT_EQ(w[0][last], 1.0f);
    EXPECT_FLOAT_EQ(w[3][last], 0.0f);
    // Column 1 of 2 reads table column 47 (the corner), weights summing to 1.
    EXPECT_EQ(idx[0][merge_block_position(0, 1, 2, 2)], 47);
    for (size_t i = 0; i < idx[0].size(); ++i) {
        EXPECT_NEAR(w[0][i] + w[1][i] + w[2][i] + w[3][i], 1.0f, 1e-6) << i;
    }

    // A side equal to the table: every patch reads its own cell.
    LLMRunner::build_pos_embed_tables(4, 4, 2, 4, idx, w);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const int64_t at = merge_block_position(y, x, 4, 2);
            EXPECT_EQ(idx[0][at], y * 4 + x);
            EXPECT_FLOAT_EQ(w[0][at], 1.0f);
        }
    }
    // Two patches a side over a 3 x 3 table read its corner cells.
    LLMRunner::build_pos_embed_tables(2, 2, 1, 3, idx, w);
    EXPECT_EQ(idx[0], (std::vector<int32_t>{0, 2, 6, 8}));
}

} // namespace
