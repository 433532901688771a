// The video upsampling blocks against the torch and numpy references of
// tests/fixtures/video_upsampling_blocks/generate.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/upscaler/video_upsampling_blocks.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// Small ggml graphs run single upsampling blocks, and their output is compared with stored
// reference arrays, which are read from disk once and then shared by all tests. Each case declares
// a block, fills its parameters if it has any, calls forward to add nodes to a Graph, checks the
// extents and only then runs the graph. Blocks that merely move elements must match exactly, while
// normalisation and blur are allowed a small tolerance.
const std::vector<float>& blocks_ref(const std::string& name) {
    static const auto arrays =
        vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/video_upsampling_blocks/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Constructing one sets the helper back-end's thread count, so tests can run the graph without
// further set-up.
struct Graph : vx_test::HelperGraph {
    Graph() : vx_test::HelperGraph(nullptr, 4096) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

} // namespace

// With 64 channels in 32 groups, each group's mean and variance cover 2 channels over all frames,
// 5 * 4 * 3 * 2 = 120 values.
TEST(VideoUpsamplingBlocks, GroupNormStatisticsSpanAllFrames) {
    const int64_t C = 64, T = 3, H = 4, W = 5;
    // Each frame shifted by its index: per-frame statistics would remove the shift.
    std::vector<float> x = vx_test::fixture_values("gn.x", C * T * H * W, -2.0, 2.0);
    // Frames lie inside channels in memory, so i / 20 counts planes and the remainder by 3 is the
    // frame. Element 45 is in plane 2 and gains 2; element 60 starts the next channel at frame 0
    // and gains nothing.
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += static_cast<float>((i / (W * H)) % T);
    }
    LTXVUpsampler::VideoGroupNorm norm(32, C, 1e-5f);
    vx_test::BlockParams          params;
    // init must come before set, which fills the tensors by the names formed with this prefix.
    params.init(norm, "gn");
    params.set("gn.weight", vx_test::fixture_values("gn.weight", C, -1.0, 1.0));
    params.set("gn.bias", vx_test::fixture_values("gn.bias", C, -1.0, 1.0));
    Graph        g;
    ggml_tensor* y = norm.forward(&g.rc, g.f32(x, W, H, T, C));
    ASSERT_EQ(vx_test::extents(y), (Shape{W, H, T, C}));
    EXPECT_TRUE(vx_test::near(g.run(y), blocks_ref("gn"), 1e-4));
}

namespace {

// Each element holds its own position, so an output value tells which input element landed there.
// The largest input here has 720 elements, far below the 2^24 up to which a float holds every
// integer exactly.
std::vector<float> index_map(int64_t count) {
    std::vector<float> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        v[static_cast<size_t>(i)] = static_cast<float>(i);
    }
    return v;
}

} // namespace

TEST(VideoUpsamplingBlocks, ShufflesMoveEveryElementWhereNumpyPutsIt) {
    for (const int r : {2, 3}) {
        SCOPED_TRACE(r);
        const int64_t                 W = 5, H = 4, C = 2, N = 2;
        LTXVUpsampler::PixelShuffleND shuffle(r);
        Graph                         g;
        // The shuffle trades r * r channels for r times the width and height: at r = 3, 18
        // channels of 5x4 become 2 channels of 15x12.
        ggml_tensor* x = g.f32(index_map(W * H * C * r * r * N), W, H, C * r * r, N);
        ggml_tensor* y = shuffle.forward(&g.rc, x);
        ASSERT_EQ(vx_test::extents(y), (Shape{W * r, H * r, C, N}));
        EXPECT_EQ(g.run(y), blocks_ref("shuffle.r" + std::to_string(r)));
    }
    const int64_t                         W = 3, H = 2, T = 3, C = 4;
    LTXVUpsampler::TemporalPixelShuffleND shuffle(2);
    Graph                                 g;
    // Here the third axis is time and the fourth channels, with no batch axis. Only time grows: 8
    // channels over 3 frames become 4 channels over 6 frames.
    ggml_tensor* x = g.f32(index_map(W * H * T * C * 2), W, H, T, C * 2);
    ggml_tensor* y = shuffle.forward(&g.rc, x);
    ASSERT_EQ(vx_test::extents(y), (Shape{W, H, T * 2, C}));
    EXPECT_EQ(g.run(y), blocks_ref("tshuffle"));
}

TEST(VideoUpsamplingBlocks, BlurDownsamplesWithTheBinomialKernel) {
    const int64_t            W = 9, H = 6, C = 3, N = 2;
    const std::vector<float> x = vx_test::fixture_values("blur.x", W * H * C * N, -1.0, 1.0, 1.0 / 1024);
    // Output sizes round up: width 9 at stride 2 gives 5, and at stride 3 gives 3. Both stride 2
    // rows are compared with the same reference, so the two ways of computing the blur must agree.
    const struct {
        int     stride;
        bool    direct; // the direct depthwise kernel in place of unfold and product
        int64_t out_w, out_h;
    } cases[] = {{2, false, 5, 3}, {2, true, 5, 3}, {3, false, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.stride << (c.direct ? " direct" : ""));
        LTXVUpsampler::BlurDownsample blur(C, c.stride);
        vx_test::BlockParams          params;
        params.init(blur, "up.blur_down");
        EXPECT_TRUE(params.tensors.empty()); // the kernel is no checkpoint weight
        Graph g;
        // Set before forward, which chooses the operations while it builds the graph; a later
        // change would not affect the nodes already made.
        g.rc.conv2d_direct_enabled = c.direct;
        ggml_tensor* y             = blur.forward(&g.rc, g.f32(x, W, H, C, N));
        ASSERT_EQ(vx_test::extents(y), (Shape{c.out_w, c.out_h, C, N}));
        EXPECT_TRUE(vx_test::near(g.run(y), blocks_ref("blur.s" + std::to_string(c.stride)), 1e-5));
    }
    // Stride 1 is the identity: no node is added.
    LTXVUpsampler::BlurDownsample identity(C, 1);
    Graph                         g;
    ggml_tensor*                  in = g.f32(x, W, H, C, N);
    // This compares tensor pointers, not values, so the graph need not run.
    EXPECT_EQ(identity.forward(&g.rc, in), in);
}
