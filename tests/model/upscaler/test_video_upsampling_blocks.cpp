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

const std::vector<float>& blocks_ref(const std::string& name) {
    static const auto arrays =
        vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/video_upsampling_blocks/refs.bin");
    return vx_test::reference_array(arrays, name);
}

struct Graph : vx_test::HelperGraph {
    Graph() : vx_test::HelperGraph(nullptr, 4096) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

} // namespace

TEST(VideoUpsamplingBlocks, GroupNormStatisticsSpanAllFrames) {
    const int64_t C = 64, T = 3, H = 4, W = 5;
    // Each frame shifted by its index: per-frame statistics would remove the shift.
    std::vector<float> x = vx_test::fixture_values("gn.x", C * T * H * W, -2.0, 2.0);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += static_cast<float>((i / (W * H)) % T);
    }
    LTXVUpsampler::VideoGroupNorm norm(32, C, 1e-5f);
    vx_test::BlockParams          params;
    params.init(norm, "gn");
    params.set("gn.weight", vx_test::fixture_values("gn.weight", C, -1.0, 1.0));
    params.set("gn.bias", vx_test::fixture_values("gn.bias", C, -1.0, 1.0));
    Graph        g;
    ggml_tensor* y = norm.forward(&g.rc, g.f32(x, W, H, T, C));
    ASSERT_EQ(vx_test::extents(y), (Shape{W, H, T, C}));
    EXPECT_TRUE(vx_test::near(g.run(y), blocks_ref("gn"), 1e-4));
}
