// Patch packing of latent images and videos against numpy's rearrangement
// (tests/fixtures/dit/generate.py), exact round trips, the copies the 3-D
// helpers leave out, and the assertions on extents that do not fit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/dit.h"

namespace {

using vx_test::HelperGraph;

// The arrays are static, so the file is read on the first call only and the returned reference
// stays valid afterwards.
const std::vector<float>& dit_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/dit/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// 0, 1, 2, ...: the generator's arange in the same memory order.
std::vector<float> counting(int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

struct ImageCase {
    int64_t W, H, C, N;
    int     ph, pw;
};

TEST(PatchPacking, ImagesMatchNumpyAndRoundTrip) {
    // The first case is two 8x6 images of 3 channels in 2x2 patches: 3 * 4 = 12 tokens of 3 * 2 *
    // 2 = 12 values each. The second has patches that are not square, the third patches of a
    // single pixel.
    const ImageCase cases[] = {{8, 6, 3, 2, 2, 2}, {8, 4, 2, 1, 2, 4}, {5, 3, 3, 2, 1, 1}};
    for (const ImageCase& c : cases) {
        for (bool cm : {true, false}) {
            const std::string tag = "image_" + std::to_string(c.H) + "x" + std::to_string(c.W) + "_p" +
                                    std::to_string(c.ph) + "x" + std::to_string(c.pw) + (cm ? ".cm" : ".cl");
            SCOPED_TRACE(tag);
            const auto   input = counting(c.W * c.H * c.C * c.N);
            const int64_t h = c.H / c.ph, w = c.W / c.pw;

            HelperGraph  g;
            // patchify takes the patch width before the height, whereas unpatchify below takes the
            // height first. The 2x4 patch case reveals a mix-up only by its values: a 4x2 patch
            // would also give 4 tokens of 16 values.
            ggml_tensor* tokens = DiT::patchify(&g.rc, g.f32(input, c.W, c.H, c.C, c.N), c.pw, c.ph, cm);
            EXPECT_EQ(vx_test::extents(tokens), (std::vector<int64_t>{c.C * c.ph * c.pw, h * w, c.N, 1}));
            // Packing only moves values, and these small whole numbers are exact in a float, so
            // equality is tested without a tolerance.
            EXPECT_EQ(g.run(tokens), dit_ref(tag));

            // The way back starts from the reference array in a graph of its own, so unpatchify is
            // checked independently of the tokens computed above.
            HelperGraph  back;
            const auto&  packed = dit_ref(tag);
            ggml_tensor* image  = DiT::unpatchify(&back.rc, back.f32(packed, c.C * c.ph * c.pw, h * w, c.N), h, w,
                                                  c.ph, c.pw, cm);
            EXPECT_EQ(vx_test::extents(image), (std::vector<int64_t>{c.W, c.H, c.C, c.N}));
            EXPECT_EQ(back.run(image), input);
        }
    }
}

// This compares the two reference arrays with each other. A single pixel leaves only the channels
// inside a token, so there is no order of pixels and channels to differ; the 1x1 case above ties
// the code to both arrays.
TEST(PatchPacking, OnePixelPatchesGiveTheSameTokensForEitherFlag) {
    EXPECT_EQ(dit_ref("image_3x5_p1x1.cm"), dit_ref("image_3x5_p1x1.cl"));
}

struct VideoCase {
    int64_t W, H, T, C, N;
    int     pt, ph, pw;
    int     copies; // contiguous copies added by patchify_3d
};

TEST(PatchPacking, VideosMatchNumpyAndRoundTrip) {
    // With patches of 2 in every direction four copies are expected. A time patch of 1 leaves two,
    // and 1x1 patches in space leave three.
    const VideoCase cases[] = {
        {4, 6, 4, 3, 2, 2, 2, 2, 4},
        {6, 4, 3, 4, 1, 1, 2, 2, 2}, // time patch of 1: its swaps move nothing
        {2, 2, 4, 2, 2, 2, 1, 1, 3}, // pixel patches in space: the height swap moves nothing
    };
    for (const VideoCase& c : cases) {
        for (bool cm : {true, false}) {
            const std::string tag = "video_" + std::to_string(c.T) + "x" + std::to_string(c.H) + "x" +
                                    std::to_string(c.W) + "_p" + std::to_string(c.pt) + "x" + std::to_string(c.ph) +
                                    "x" + std::to_string(c.pw) + (cm ? ".cm" : ".cl");
            SCOPED_TRACE(tag);
            const auto    input = counting(c.W * c.H * c.T * c.C * c.N);
            const int64_t t_len = c.T / c.pt, h_len = c.H / c.ph, w_len = c.W / c.pw;
            // F is the number of values in a token and L the number of tokens in a video. In the
            // first case F = 3 * 2 * 2 * 2 = 24 and L = 2 * 3 * 2 = 12.
            const int64_t F = c.C * c.pt * c.ph * c.pw, L = t_len * h_len * w_len;

            HelperGraph  g;
            // A ggml tensor has four dimensions, so channels and batch share the last one, 3 * 2 =
            // 6 in the first case, and N is passed separately to split them again.
            ggml_tensor* tokens = DiT::patchify_3d(&g.rc, g.f32(input, c.W, c.H, c.T, c.C * c.N), c.pt, c.ph, c.pw,
                                                   c.N, cm);
            EXPECT_EQ(vx_test::extents(tokens), (std::vector<int64_t>{F, L, c.N, 1}));
            EXPECT_EQ(g.run(tokens), dit_ref(tag));
            // A swap with an extent of 1 leaves the memory order as it is and needs no contiguous
            // copy. An extra copy would not change the values, so only this count notices one.
            EXPECT_EQ(g.count_ops(GGML_OP_CONT), c.copies);

            HelperGraph  back;
            // N is not passed here because the tokens carry it as their third extent; the result
            // joins channels and batch again in the fourth.
            ggml_tensor* video = DiT::unpatchify_3d(&back.rc, back.f32(dit_ref(tag), F, L, c.N), t_len, h_len, w_len,
                                                    c.pt, c.ph, c.pw, cm);
            EXPECT_EQ(vx_test::extents(video), (std::vector<int64_t>{c.W, c.H, c.T, c.C * c.N}));
            EXPECT_EQ(back.run(video), input);
        }
    }
}

// Each EXPECT_DEATH runs its statement in a child process, so an abort there leaves g and the
// tensors usable for the next check. The matched text is the failed condition itself, which tells
// one assertion from another.
TEST(PatchPackingDeathTest, ExtentsThatDoNotFitThePatchStop) {
    using ::testing::HasSubstr;
    setenv("GGML_NO_BACKTRACE", "1", 1); // the dying child need not call a debugger
    HelperGraph  g;
    // A height of 5 holds two patches of 2 rows, and 2 * 2 is not 5; the width of 8 fits.
    ggml_tensor* odd_height = g.f32(counting(8 * 5 * 2), 8, 5, 2, 1);
    EXPECT_DEATH(DiT::patchify(&g.rc, odd_height, 2, 2, true), HasSubstr("h * ph == H && w * pw == W"));
    // Three frames do not divide into time patches of 2. The same tensor serves the channel check
    // below: a time patch of 1 fits, but a fourth extent of 2 cannot be split into N = 3 batches.
    ggml_tensor* odd_time = g.f32(counting(4 * 4 * 3 * 2), 4, 4, 3, 2);
    EXPECT_DEATH(DiT::patchify_3d(&g.rc, odd_time, 2, 2, 2, 1, true),
                 HasSubstr("t_len * pt == T && h_len * ph == H && w_len * pw == W"));
    EXPECT_DEATH(DiT::patchify_3d(&g.rc, odd_time, 1, 2, 2, 3, true), HasSubstr("C * N == x->ne[3]"));
    // Four tokens fit the 2x2 grid, and also the 1x2x2 grid below, but 10 values per token are not
    // a multiple of the 4 pixels in a patch, so no whole number of channels results.
    ggml_tensor* tokens = g.f32(counting(10 * 4), 10, 4, 1);
    EXPECT_DEATH(DiT::unpatchify(&g.rc, tokens, 2, 2, 2, 2, true), HasSubstr("C * ph * pw == x->ne[0]"));
    EXPECT_DEATH(DiT::unpatchify_3d(&g.rc, tokens, 1, 2, 2, 1, 2, 2, false),
                 HasSubstr("C * pt * ph * pw == x->ne[0]"));
}

} // namespace
