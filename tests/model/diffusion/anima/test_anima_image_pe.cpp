// The Anima image rotary table: token ids of the image and of reference
// latents placed right of or below each other, the per-axis bases and the
// rows of the table.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml.h"
#include "model/diffusion/anima/anima.h"

namespace {

using Anima::AnimaRunner;

const std::vector<int32_t> kAxes = {44, 42, 42};

TEST(AnimaImagePe, BasesAndRowsOfA128x128Latent) {
    EXPECT_EQ(AnimaRunner::axis_base(10000, 42, 4.0f), 42870.9375f);
    EXPECT_EQ(AnimaRunner::axis_base(10000, 44, 1.0f), 10000.0f);
    EXPECT_EQ(AnimaRunner::axis_base(10000, 2, 4.0f), 10000.0f);

    const Rope::Embedding e = AnimaRunner::gen_anima_image_pe_vec(1, 128, 128, 2, 10000, kAxes, 4.0f, 4.0f, 1.0f, {});
    ASSERT_EQ(e.ids.size(), 4096u);
    ASSERT_EQ(e.values.size(), 4096u * 256u); // [2, 2, 64, 4096]
    ASSERT_EQ(e.frequencies.size(), 64u);
    // Token (row 3, column 5): axis 0 turns with index 0, axis 1 with the row
    // at base 42870.9375, axis 2 with the column.
    const size_t token = 3 * 64 + 5;
    EXPECT_EQ(e.ids[token], (std::vector<float>{0, 3, 5}));
    const float* row = &e.values[token * 256];
    for (int j = 0; j < 22; j++) {
        EXPECT_EQ(row[4 * j], 1.0f) << j;
    }
    for (int j = 0; j < 21; j++) {
        const double inv = std::pow(42870.9375, -2.0 * j / 42.0);
        const float* r1  = row + 88 + 4 * j;
        const float* r2  = row + 172 + 4 * j;
        EXPECT_NEAR(r1[0], std::cos(3 * inv), 1e-5) << j;
        EXPECT_NEAR(r1[2], std::sin(3 * inv), 1e-5) << j;
        EXPECT_NEAR(r1[1], -r1[2], 0.0f) << j;
        EXPECT_NEAR(r2[0], std::cos(5 * inv), 1e-5) << j;
        EXPECT_NEAR(r2[2], std::sin(5 * inv), 1e-5) << j;
    }
}

TEST(AnimaImagePe, ReferencesGoBelowThenToTheRight) {
    ggml_context* g = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_tensor*  a = ggml_new_tensor_4d(g, GGML_TYPE_F32, 64, 64, 16, 1);
    ggml_tensor*  b = ggml_new_tensor_4d(g, GGML_TYPE_F32, 32, 96, 16, 1);
    const Rope::Embedding e =
        AnimaRunner::gen_anima_image_pe_vec(1, 16, 16, 2, 10000, kAxes, 4.0f, 4.0f, 1.0f, {a, b});
    ggml_free(g);
    // 8 x 8 image tokens, 32 x 32 for the first reference, 48 x 16 for the second.
    ASSERT_EQ(e.ids.size(), 64u + 1024u + 768u);
    ASSERT_EQ(e.values.size(), e.ids.size() * 256u);
    for (int r = 0; r < 32; r++) {
        for (int c = 0; c < 32; c++) {
            ASSERT_EQ(e.ids[64 + r * 32 + c], (std::vector<float>{1, float(r), float(c)})) << r << " " << c;
        }
    }
    for (int r = 0; r < 48; r++) {
        for (int c = 0; c < 16; c++) {
            ASSERT_EQ(e.ids[1088 + r * 16 + c], (std::vector<float>{1, float(r), float(64 + c)})) << r << " " << c;
        }
    }
    ASSERT_EQ(e.positions.regions.size(), 3u);
    EXPECT_EQ(e.positions.regions[2].begin, 1088u);
    // A reference's rows carry index 1 on axis 0.
    EXPECT_NEAR(e.values[1088 * 256 + 4], std::cos(1.0 * std::pow(10000.0, -2.0 / 44.0)), 1e-6);
}

} // namespace
