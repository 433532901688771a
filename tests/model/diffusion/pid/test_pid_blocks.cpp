// The pixel-token embedder against the torch re-implementation of
// tests/fixtures/iris/generate.py: per-pixel projection plus positions, then
// the pixels regrouped patch by patch in row-major order.

#include <gtest/gtest.h>

#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pid/pid.h"
#include "model/diffusion/pid/pid_tables.h"
#include "support/fixture_values.h"

namespace {

TEST(PidBlocks, PixelTokensFollowPatchesThenPixelsInRowMajorOrder) {
    Pid::PixelTokenEmbedder embedder(3, 4);
    vx_test::BlockParams p;
    p.init(embedder, "pix");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    vx_test::HelperGraph g(vx_test::helper_backend());
    ggml_tensor* image     = g.f32(vx_test::fixture_values("pix.image", 6 * 4 * 3, -1.0, 1.0), 6, 4, 3, 1);
    ggml_tensor* positions = g.f32(Pid::make_pixel_abs_pos(4, 6, 4), 4, 24, 1);
    ggml_tensor* tokens    = embedder.forward(&g.rc, image, 2, positions);
    EXPECT_EQ(vx_test::extents(tokens), (std::vector<int64_t>{4, 4, 6, 1}));
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/iris/refs.bin");
    EXPECT_TRUE(vx_test::near(g.run(tokens), vx_test::reference_array(arrays, "pixel_tokens"), 1e-5));
}

} // namespace
