// The Hunyuan Video network forward on a tiny width against the torch
// re-implementation of tests/fixtures/hunyuan_video/generate.py: with and
// without the condition-type embedding (which also decides where the glyph
// tokens go), with the reference timestep halved into the timestep vector, on
// a latent padded to whole patches and sliced back; and the refused shapes.

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_model.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

const std::vector<float>& model_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/hunyuan_video/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 128 in two heads of 64 (16 + 24 + 24 rotated dims), one double and
// one single block, 8 channels in and 4 out, a 24-wide text encoder.
HunyuanVideo::HunyuanVideoConfig tiny_config(bool typed) {
    HunyuanVideo::HunyuanVideoConfig c;
    c.hidden_size             = 128;
    c.num_heads               = 2;
    c.axes_dim                = {16, 24, 24};
    c.axes_dim_sum            = 64;
    c.in_channels             = 8;
    c.out_channels            = 4;
    c.context_in_dim          = 24;
    c.mlp_ratio               = 2.0f;
    c.depth                   = 1;
    c.depth_single_blocks     = 1;
    c.guidance_embed          = true;
    c.use_byt5                = true;
    c.use_time_r              = true;
    c.use_cond_type_embedding = typed;
    return c;
}

TEST(HunyuanVideoModel, MatchesTorch) {
    constexpr int64_t W = 5, H = 3, T = 2, CIN = 8, COUT = 4, CTX = 24, LT = 4, LG = 3;
    for (const char* name : {"model.typed", "model.plain"}) {
        SCOPED_TRACE(name);
        HunyuanVideo::HunyuanVideoModel model(tiny_config(std::string(name) == "model.typed"));
        BlockParams p;
        p.init(model, "hv");
        for (const auto& [param, t] : p.tensors) {
            p.set(param, vx_test::fan_in_values(param, t->ne, ggml_n_dims(t)));
        }
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* y = model.forward(
            &g.rc, g.f32(fixture_values("hv.x", W * H * T * CIN, -1.0, 1.0), W, H, T, CIN), g.f32({620.0f}, 1),
            g.f32(fixture_values("hv.context", CTX * LT, -1.0, 1.0), CTX, LT, 1),
            g.f32(model_ref("model.pe"), 2, 2, 32, LT + LG + 12), g.f32({3.5f}, 1), nullptr,
            g.f32(fixture_values("hv.glyphs", 1472 * LG, -1.0, 1.0), 1472, LG, 1), nullptr, g.f32({0.375f}, 1));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, H, T, COUT}));
        EXPECT_TRUE(near(g.run(y), model_ref(name), 1e-3));
    }
}

// Token (t, h, w) holds its channels as [C, pw, ph, pt] (C fastest); they
// land at (w·pw + i, h·ph + j, t·pt + k, c).
TEST(HunyuanVideoModel, UnpatchifyPlacesEveryPatchCell) {
    struct Case {
        std::array<int32_t, 3> patch; // frames, height, width
        int64_t t_len, h_len, w_len, C;
    };
    const Case cases[] = {
        {{1, 1, 1}, 2, 3, 4, 3}, // a pure layout change
        {{2, 3, 2}, 2, 2, 3, 2},
        {{1, 2, 2}, 3, 2, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.patch[0] << "x" << c.patch[1] << "x" << c.patch[2]);
        HunyuanVideo::HunyuanVideoConfig config = tiny_config(false);
        config.patch_size                  = c.patch;
        HunyuanVideo::HunyuanVideoModel model(config);
        const int64_t pt = c.patch[0], ph = c.patch[1], pw = c.patch[2];
        const int64_t width = c.C * pt * ph * pw, tokens = c.t_len * c.h_len * c.w_len;
        std::vector<float> x(static_cast<size_t>(width * tokens));
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = static_cast<float>(i);
        }
        const int64_t W = c.w_len * pw, H = c.h_len * ph, T = c.t_len * pt;
        std::vector<float> want(x.size());
        for (int64_t t = 0; t < c.t_len; t++)
            for (int64_t h = 0; h < c.h_len; h++)
                for (int64_t w = 0; w < c.w_len; w++)
                    for (int64_t k = 0; k < pt; k++)
                        for (int64_t j = 0; j < ph; j++)
                            for (int64_t i = 0; i < pw; i++)
                                for (int64_t ch = 0; ch < c.C; ch++) {
                                    const int64_t token = (t * c.h_len + h) * c.w_len + w;
                                    const int64_t index = ((k * ph + j) * pw + i) * c.C + ch;
                                    const int64_t out =
                                        ((ch * T + t * pt + k) * H + h * ph + j) * W + w * pw + i;
                                    want[static_cast<size_t>(out)] = x[static_cast<size_t>(token * width + index)];
                                }
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* y = model.unpatchify(&g.rc, g.f32(x, width, tokens, 1), c.t_len, c.h_len, c.w_len);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, H, T, c.C}));
        EXPECT_EQ(g.run(y), want);
    }
}

TEST(HunyuanVideoModel, RefusesShapesItCannotBuild) {
    HunyuanVideo::HunyuanVideoConfig uneven = tiny_config(true);
    uneven.hidden_size                 = 130;
    HunyuanVideo::HunyuanVideoConfig wide_heads = tiny_config(true);
    wide_heads.num_heads                   = 1;
    for (const auto* c : {&uneven, &wide_heads}) {
        EXPECT_THROW(HunyuanVideo::HunyuanVideoModel model(*c), std::runtime_error);
    }
}

} // namespace
