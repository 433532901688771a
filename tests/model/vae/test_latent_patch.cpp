// Space-to-depth and depth-to-space graphs against torch's pixel_unshuffle
// and pixel_shuffle (tests/fixtures/vae/generate.py), and round trips.
#include <gtest/gtest.h>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/vae/latent_patch.h"

namespace {

// The static array table is read from disk on the first call and lives until the program ends, so
// references to its contents stay valid across tests.
const std::vector<float>& patch_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace

TEST(LatentPatch, MatchesTorchPixelShuffles) {
    {
        vx_test::HelperGraph g;
        // Width and height shrink by p and the channels grow by p * p: 6 / 2 = 3, 4 / 2 = 2 and 3
        // * 4 = 12, with the batch of 2 untouched. Values are only moved, which is why the results
        // are compared exactly.
        ggml_tensor* out = patchify(&g.rc, g.f32(patch_ref("patch.input"), 6, 4, 3, 2), 2);
        EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{3, 2, 12, 2}));
        EXPECT_EQ(g.run(out), patch_ref("patch.unshuffle2"));
    }
    {
        vx_test::HelperGraph g;
        ggml_tensor* out = patchify(&g.rc, g.f32(patch_ref("patch.input3"), 9, 6, 3, 1), 3);
        EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{3, 2, 27, 1}));
        EXPECT_EQ(g.run(out), patch_ref("patch.unshuffle3"));
    }
    {
        vx_test::HelperGraph g;
        ggml_tensor* out = unpatchify(&g.rc, g.f32(patch_ref("patch.input_shuffle"), 5, 3, 8, 1), 2, 2);
        EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{10, 6, 2, 1}));
        EXPECT_EQ(g.run(out), patch_ref("patch.shuffle2"));
    }
}

TEST(LatentPatch, RoundTripsAndIdentity) {
    // Both sides, 12 and 6, divide by each p tried below. The 288 values are distinct whole
    // numbers from -100 to 187, exact in float, so a misplaced element cannot go unnoticed.
    std::vector<float> values(12 * 6 * 2 * 2);
    for (size_t i = 0; i < values.size(); i++) {
        values[i] = (float)i - 100.0f;
    }
    for (int64_t p : {1, 2, 3, 6}) {
        SCOPED_TRACE(p);
        vx_test::HelperGraph g;
        ggml_tensor* x    = g.f32(values, 12, 6, 2, 2);
        ggml_tensor* down = patchify(&g.rc, x, p);
        if (p == 1) {
            // These compare pointers: a patch size of 1 must hand back the input tensor itself.
            EXPECT_EQ(down, x);
            EXPECT_EQ(unpatchify(&g.rc, x, 1, 1), x);
            continue;
        }
        EXPECT_EQ(down->ne[2], 2 * p * p);
        EXPECT_EQ(g.run(unpatchify(&g.rc, down, p, 1)), values);
    }
    // p = 2 on [4, 4, 3, 1]: channel 1 holds the pixels at odd x, even y of channel 0.
    std::vector<float> img(4 * 4 * 3);
    for (size_t i = 0; i < img.size(); i++) {
        img[i] = (float)i;
    }
    vx_test::HelperGraph g;
    const std::vector<float> out = g.run(patchify(&g.rc, g.f32(img, 4, 4, 3, 1), 2));
    ASSERT_EQ(out.size(), 48u);
    // Each output channel holds 2 * 2 values, so channel 1 starts at offset 4. Rows 0 and 2 of the
    // image begin at 0 and 8, and their odd columns give 1, 3 and 9, 11.
    EXPECT_EQ(std::vector<float>(out.begin() + 4, out.begin() + 8), (std::vector<float>{1, 3, 9, 11}));
}
