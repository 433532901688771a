// CPU kernel of the 2-D unfold: columns of F32 and F16 type against a direct
// reading of the image, with strides, dilation, padding, a strided image and
// two images; one-dimensional unfolds stay with the back-end.
#include "kernel_fixture.h"

#include "core/cpu/im2col.h"

using namespace vx_test;

namespace {

// Unfolds a small two-image batch under several strides, paddings and dilations and compares each
// column value with the pixel it should come from. The graph runs once per case; nested loops then
// walk the output in memory order and recompute each source position from the stride, dilation and
// padding. The second test only asks im2col_supports() about a one-dimensional unfold and computes
// nothing.
TEST(Im2colKernel, ColumnsMatchTheImage) {
    struct Case {
        ggml_type type;
        int       s0, s1, p0, p1, d0, d1;
    };
    const int64_t kw = 3, kh = 2, ic = 3, iw = 7, ih = 5, n = 2;
    std::mt19937  rng(9);
    for (const Case& c : {Case{GGML_TYPE_F32, 1, 1, 1, 1, 1, 1}, Case{GGML_TYPE_F16, 2, 1, 1, 0, 1, 2},
                          Case{GGML_TYPE_F16, 1, 2, 2, 1, 2, 1}, Case{GGML_TYPE_F16, 1, 1, 1, 1, 1, 1},
                          Case{GGML_TYPE_F16, 2, 2, 0, 2, 1, 1}, Case{GGML_TYPE_F32, 1, 1, 3, 0, 1, 1}}) {
        SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " stride " + std::to_string(c.s0) + "," +
                     std::to_string(c.s1));
        KernelGraph  g;
        ggml_tensor* kernel = g.tensor(GGML_TYPE_F16, kw, kh, ic, 4);
        ggml_tensor* base   = g.tensor(GGML_TYPE_F32, iw + 2, ih, ic, n); // rows of iw + 2 values
        // The view keeps the strides of base, so two values that belong to no image row lie
        // between its rows. A kernel that took the rows as contiguous would pick them up.
        ggml_tensor* image  = ggml_view_4d(g.ctx(), base, iw, ih, ic, n, base->nb[1], base->nb[2], base->nb[3], 0);
        ggml_tensor* cols   = ggml_im2col(g.ctx(), kernel, image, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, c.type);
        g.finish(cols);
        EXPECT_TRUE(vx_cpu::im2col_supports(nullptr, cols, nullptr));
        // Values exact in F16, so both column types must match exactly.
        std::vector<float> v(ggml_nelements(base));
        for (float& e : v) {
            // The values are multiples of 1/64 up to 15.625 in size; their numerators stay within
            // 1000, which fits the 11 significant bits of F16.
            e = float(int(rng() % 2001) - 1000) / 64.0f;
        }
        KernelGraph::set(base, v);
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);

        std::vector<float> got(ggml_nelements(cols));
        if (c.type == GGML_TYPE_F32) {
            got = KernelGraph::get<float>(cols);
        } else {
            const auto half = KernelGraph::get<ggml_fp16_t>(cols);
            ggml_cpu_fp16_to_fp32(half.data(), got.data(), static_cast<int64_t>(half.size()));
        }
        const int64_t ow = cols->ne[1], oh = cols->ne[2];
        ASSERT_EQ(cols->ne[0], kw * kh * ic);
        int64_t bad = 0, i = 0;
        for (int64_t in = 0; in < n; ++in) {
            for (int64_t y = 0; y < oh; ++y) {
                for (int64_t x = 0; x < ow; ++x) {
                    for (int64_t ch = 0; ch < ic; ++ch) {
                        for (int64_t ky = 0; ky < kh; ++ky) {
                            // i advances with the innermost loop, so the loop order has to stay
                            // that of the output: kernel column, kernel row, channel, then x, y
                            // and image.
                            for (int64_t kx = 0; kx < kw; ++kx, ++i) {
                                // In the second case (stride 2, padding 1, width 7) x = 0, kx = 0
                                // gives sx = -1 and x = 3, kx = 2 gives sx = 7. Both lie outside
                                // the image and must read as 0.
                                const int64_t sx = x * c.s0 + kx * c.d0 - c.p0, sy = y * c.s1 + ky * c.d1 - c.p1;
                                const bool    in_image = sx >= 0 && sx < iw && sy >= 0 && sy < ih;
                                const float   want =
                                    in_image ? v[((in * ic + ch) * ih + sy) * (iw + 2) + sx] : 0.0f;
                                // Mismatches are counted so that a broken case reports one
                                // failure, not one for each element.
                                bad += got[i] != want;
                            }
                        }
                    }
                }
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST(Im2colKernel, LeavesOneDimensionalUnfoldsToTheBackend) {
    KernelGraph  g;
    ggml_tensor* cols = ggml_im2col(g.ctx(), g.tensor(GGML_TYPE_F16, 3, 4), g.tensor(GGML_TYPE_F32, 10, 4, 2), 1, 0,
                                    1, 0, 1, 0, false, GGML_TYPE_F16);
    EXPECT_FALSE(vx_cpu::im2col_supports(nullptr, cols, nullptr));
}

} // namespace
