// The video blocks of the UNet: the AnimateDiff motion module, the SVD video
// residual block and spatial-video transformer, and their learned mix, against
// torch re-implementations (tests/fixtures/unet_block/generate.py).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/sd/animatediff.h"
#include "model/diffusion/sd/unet_video.h"
#include "model/diffusion/unet_block/unet_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::extents;
using vx_test::fill_fixture_params;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;
using vx_test::unet_ref;

// x of the fixture: [W, H, C, N] filled from `name`.
ggml_tensor* fixture_input(HelperGraph& g, const std::string& name, std::vector<int64_t> ne) {
    // `ne` must hold exactly four extents, because their product sets how many values are drawn.
    // [3, 2, 32, 4] takes 3 * 2 * 32 * 4 = 768. The name selects the values, so two cases that
    // pass the same name get the same input.
    return g.f32(fixture_values(name, ne[0] * ne[1] * ne[2] * ne[3], -2, 2), ne[0], ne[1], ne[2], ne[3]);
}

TEST(MotionModuleForward, MatchesTorch) {
    struct Case {
        const char* what;
        int64_t     frames;
        bool        flash;
        double      tol;
    };
    // 32 channels, 4 heads, 8 groups, a positional table of 6 rows.
    const Case cases[] = {
        {"4 frames: the first 4 rows of the positional table", 4, false, 2e-3},
        {"6 frames: the table as stored", 6, false, 2e-3},
        {"4 frames, flash attention", 4, true, 3e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The block is built anew for each case. Its table has 6 rows, so 6 is the largest frame
        // count the cases can use.
        AnimateDiff::MotionModule block(32, 4, 8, 6);
        BlockParams               p;
        p.init(block, "motion");
        // The fill walks the tensors registered by `init`, so it has to come after it. The prefix
        // "motion" is part of the tensor names and therefore of the weight values; another prefix
        // would no longer match the stored outputs.
        fill_fixture_params(p);

        HelperGraph g;
        // Set before `forward`, which builds the attention nodes; changing it afterwards would
        // leave the graph as it was.
        g.rc.flash_attn_enabled = c.flash;
        // The name carries the frame count but not the attention kind. Both 4-frame cases read
        // "motion.x4" and compare with "motion.f4", so flash attention is held to the same torch
        // output as the plain form, with a slightly wider tolerance.
        ggml_tensor* x = fixture_input(g, "motion.x" + std::to_string(c.frames), {3, 2, 32, c.frames});
        ggml_tensor* y = block.forward(&g.rc, x, c.frames);
        EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 2, 32, c.frames}));
        EXPECT_TRUE(near(g.run(y), unet_ref("motion.f" + std::to_string(c.frames)), c.tol, c.tol));
        // Proves which path ran. The two forms agree numerically, so a flag that was ignored would
        // still pass the comparison above.
        EXPECT_EQ(g.count_ops(GGML_OP_FLASH_ATTN_EXT), c.flash ? 2 : 0);
    }
}

TEST(VideoResBlockForward, TwoClipsMatchTorch) {
    // 32 -> 64 channels, embedding width 12, two clips of 3 frames over 3 x 2 pixels.
    VideoResBlock block(32, 12, 64);
    BlockParams   p;
    p.init(block, "vres");
    fill_fixture_params(p);

    HelperGraph  g;
    ggml_tensor* x   = fixture_input(g, "vres.x", {3, 2, 32, 6});
    // One embedding of width 12 per frame, over the whole batch of 2 * 3 = 6 frames.
    ggml_tensor* emb = g.f32(fixture_values("vres.emb", 12 * 6, -2, 2), 12, 6);
    // The 3 is the length of one clip, not the batch of 6, so the block has to split the batch
    // into two clips. Treating the six frames as one sequence would mix the clips and miss the
    // reference.
    ggml_tensor* y   = block.forward(&g.rc, x, emb, 3);
    EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 2, 64, 6}));
    EXPECT_TRUE(near(g.run(y), unet_ref("vres.y"), 1e-4, 1e-4));
}

TEST(SpatialVideoTransformerForward, MatchesTorchInBothForms) {
    struct Case {
        const char* what;
        const char* prefix;
        int64_t     depth;
        bool        use_linear;
    };
    // 32 channels as 2 heads of 16, 4 frames of 3 x 2 pixels, a context of 5 x 24 per frame.
    const Case cases[] = {
        {"linear projections, depth 1", "svt_lin", 1, true},
        {"1x1 convolutions, depth 2", "svt_conv", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `depth` is passed in two places, so both block counts grow together from case to case.
        SpatialVideoTransformer block(32, 2, 16, c.depth, 24, c.use_linear, c.depth, 10000);
        BlockParams             p;
        p.init(block, c.prefix);
        fill_fixture_params(p);

        HelperGraph  g;
        // Both forms read the same "svt.x" and "svt.context", while their weights differ through
        // the prefix. Each therefore has its own reference array, named after the prefix.
        ggml_tensor* x       = fixture_input(g, "svt.x", {3, 2, 32, 4});
        ggml_tensor* context = g.f32(fixture_values("svt.context", 24 * 5 * 4, -2, 2), 24, 5, 4);
        ggml_tensor* y       = block.forward(&g.rc, x, context, 4);
        EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 2, 32, 4}));
        EXPECT_TRUE(near(g.run(y), unet_ref(std::string(c.prefix) + ".y"), 2e-3, 2e-3));
    }
}

TEST(AlphaBlender, MixFactorZeroAverages) {
    AlphaBlender blender;
    BlockParams  p;
    p.init(blender, "mix");
    // `at` throws if the blender did not register its factor under this name, so a renamed
    // parameter stops the test here.
    vx_test::set_values(p.tensors.at("mix.mix_factor"), {0.0f});

    HelperGraph  g;
    ggml_tensor* s = g.f32({1.0f, 2.0f, -4.0f}, 3);
    ggml_tensor* m = g.f32({3.0f, 2.0f, 0.0f}, 3);
    // A factor of 0 gives both inputs the weight one half: (1 + 3) / 2 = 2, (2 + 2) / 2 = 2 and
    // (-4 + 0) / 2 = -2.
    EXPECT_TRUE(near(g.run(blender.blend(&g.rc, s, m)), {2.0f, 2.0f, -2.0f}, 1e-6, 0));
}

TEST(VideoBlocksDeathTest, FrameCountMustBeTheBatch) {
    // The threadsafe style starts the test binary again for the dying statement instead of
    // continuing in a forked copy, which matters once a process may hold backend threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A batch of 4 with a frame count of 2 would divide evenly, yet it is refused: this module
    // takes a single clip. Weights stay unfilled because the check fires while the graph is being
    // built. The expected text is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(
        {
            AnimateDiff::MotionModule block(32, 4, 8, 6);
            BlockParams               p;
            p.init(block, "motion");
            HelperGraph g;
            block.forward(&g.rc, g.f32(std::vector<float>(3 * 2 * 32 * 4), 3, 2, 32, 4), 2);
        },
        "x->ne\\[3\\] == num_frames");
    EXPECT_DEATH(
        {
            SpatialVideoTransformer block(32, 2, 16, 1, 24, true);
            BlockParams             p;
            p.init(block, "svt");
            HelperGraph g;
            block.forward(&g.rc, g.f32(std::vector<float>(3 * 2 * 32 * 4), 3, 2, 32, 4),
                          g.f32(std::vector<float>(24 * 5 * 4), 24, 5, 4), 2);
        },
        "n == timesteps");
}

} // namespace
