// The shared transformer embedders: parameters by constructor arguments, and
// forward passes against the torch re-implementation of
// tests/fixtures/mmdit/generate.py (timestep embedding with a narrower output
// and with an odd frequency width, patch embedding padded and unpadded in the
// 2-D and 3-D forms, the perceptron and its square form).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/common/block_dit_embedders.h"
#include "model/diffusion/sd3/mmdit_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::mmdit_ref;
using vx_test::near;

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Lists the parameters a block created, by full name. ggml_n_dims leaves out trailing extents of
// 1, so a bias stored as {16, 1, 1, 1} is reported as {16}.
Shapes shapes(const BlockParams& p) {
    Shapes out;
    for (const auto& [name, t] : p.tensors) {
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

TEST(TimestepEmbedder, ParametersAndTorchOutputs) {
    struct Case {
        const char* what;
        int64_t hidden;
        int32_t freq;
        // The constructor argument, which may be 0 or negative; out_width below is the width it
        // must resolve to.
        int64_t out;
        const char* prefix;
        // Left empty to skip the shape comparison.
        Shapes want;
        const char* ref;
        int64_t out_width;
    };
    // The last two cases share a prefix on purpose. Weights are generated from their full names,
    // so equal names and shapes give equal weights, and both must reproduce the same reference.
    const Case cases[] = {
        {"narrower output", 16, 256, 12, "te12",
         {{"te12.mlp.0.weight", {256, 16}}, {"te12.mlp.0.bias", {16}}, {"te12.mlp.2.weight", {16, 12}},
          {"te12.mlp.2.bias", {12}}},
         "te.out12", 12},
        {"odd frequency width, output 0 means hidden", 16, 7, 0, "te_odd",
         {{"te_odd.mlp.0.weight", {7, 16}}, {"te_odd.mlp.0.bias", {16}}, {"te_odd.mlp.2.weight", {16, 16}},
          {"te_odd.mlp.2.bias", {16}}},
         "te.odd", 16},
        {"negative output means hidden", 16, 7, -5, "te_odd", {}, "te.odd", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimestepEmbedder te(c.hidden, c.freq, c.out);
        BlockParams p;
        // The checkpoint stores F16: both layers keep F32 weights anyway.
        for (const char* layer : {".mlp.0.weight", ".mlp.2.weight"}) {
            const std::string name = std::string(c.prefix) + layer;
            // Character 5 of the layer name is its index digit. In the first case ".mlp.0.weight"
            // gives {256, 16}, frequency width to hidden, and ".mlp.2.weight" gives {16, 12},
            // hidden to output.
            p.add(name, GGML_TYPE_F16, {layer[5] == '0' ? c.freq : c.hidden, layer[5] == '0' ? c.hidden : c.out_width});
        }
        // Comes after the F16 entries are added, so that the F32 check below is made against a
        // checkpoint of another type.
        p.init(te, c.prefix);
        if (!c.want.empty()) {
            EXPECT_EQ(shapes(p), c.want);
        }
        for (const auto& [name, t] : p.tensors) {
            EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
            // Scaled by the inputs per output: for {256, 16} that is 4096 / 16 = 256, so values
            // lie within ±1/16.
            p.set(name, vx_test::mmdit_param_values(name, t));
        }
        HelperGraph g;
        ggml_tensor* t   = g.f32({0.0f, 1.5f, 250.25f, 999.0f}, 4);
        ggml_tensor* out = te.forward(&g.rc, t);
        // The width is asserted first because the comparison below sees only a flat list of
        // values.
        ASSERT_EQ(out->ne[0], c.out_width);
        ASSERT_EQ(out->ne[1], 4);
        EXPECT_TRUE(near(g.run(out), mmdit_ref(c.ref), 1e-4, 1e-4));
    }
}

TEST(PatchEmbed, FormsPaddingAndTorchOutputs) {
    // 2-D, padded and flattened: [W 5, H 3, C 3, N 2] pads to 6 x 4: 3 x 2 patches.
    {
        // The last argument selects the 3-D form; false keeps a 2-D convolution, and patch_t is
        // then 1.
        PatchEmbed pe(64, 2, 3, 8, true, true, true, false);
        EXPECT_FALSE(pe.is_3d);
        EXPECT_EQ(pe.patch_t, 1);
        EXPECT_EQ(pe.patch_h, 2);
        EXPECT_EQ(pe.patch_w, 2);
        EXPECT_NE(dynamic_cast<Conv2d*>(pe.blocks["proj"].get()), nullptr);
        BlockParams p;
        p.init(pe, "pe");
        EXPECT_EQ(shapes(p), (Shapes{{"pe.proj.weight", {2, 2, 3, 8}}, {"pe.proj.bias", {8}}}));
        for (const auto& [name, t] : p.tensors) {
            p.set(name, vx_test::mmdit_param_values(name, t));
        }
        const std::vector<float> x = fixture_values("pe.x", 5 * 3 * 3 * 2, -1.0, 1.0);
        HelperGraph g;
        ggml_tensor* out = pe.forward(&g.rc, g.f32(x, 5, 3, 3, 2));
        // Tokens are {embedding 8, patches 3 * 2 = 6, batch 2}.
        ASSERT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{8, 6, 2, 1}));
        EXPECT_TRUE(near(g.run(out), mmdit_ref("pe.padded"), 1e-4, 1e-4));

        // Without padding and flattening the convolution drops the partial patches.
        pe.dynamic_img_pad = false;
        // Both switches are changed on the block already initialised, so the same weights serve
        // the second pass and only the handling of the input differs. A new graph is built for it.
        pe.flatten         = false;
        HelperGraph g2;
        out = pe.forward(&g2.rc, g2.f32(x, 5, 3, 3, 2));
        // 5 / 2 and 3 / 2 round down to 2 x 1 patches. Unflattened, the result keeps the
        // convolution's order of width, height, channels, batch.
        ASSERT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{2, 1, 8, 2}));
        EXPECT_TRUE(near(g2.run(out), mmdit_ref("pe.unpadded"), 1e-4, 1e-4));
    }
    // 3-D without bias: [W 4, H 5, T 3, C 2 · N 2] pads to 4 x 6 x 4: 2 x 3 x 2 patches.
    {
        PatchEmbed pe(0, std::tuple<int, int, int>{2, 2, 2}, 2, 8, false, true, true);
        EXPECT_TRUE(pe.is_3d);
        EXPECT_NE(dynamic_cast<Conv3d*>(pe.blocks["proj"].get()), nullptr);
        BlockParams p;
        p.init(pe, "pe3");
        // ggml tensors have four extents, so a 3-D kernel folds its channels into the last one: 2
        // inputs * 8 outputs = 16. The exact map also proves that no bias was created.
        EXPECT_EQ(shapes(p), (Shapes{{"pe3.proj.weight", {2, 2, 2, 16}}}));
        for (const auto& [name, t] : p.tensors) {
            p.set(name, vx_test::mmdit_param_values(name, t));
        }
        HelperGraph g;
        // The last extent, 4, folds 2 channels and a batch of 2 in the same way.
        ggml_tensor* out = pe.forward(&g.rc, g.f32(fixture_values("pe3.x", 4 * 5 * 3 * 4, -1.0, 1.0), 4, 5, 3, 4));
        // 2 * 3 * 2 = 12 patches for each of the 2 batch entries.
        ASSERT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{8, 12, 2, 1}));
        EXPECT_TRUE(near(g.run(out), mmdit_ref("pe3.tokens"), 1e-4, 1e-4));
    }
    // The square form with use_3d is the 3-D form with a cubic patch.
    PatchEmbed cube(0, 3, 2, 8, true, true, true, true);
    // Only the construction is checked here; this block is given no parameters and is not run.
    EXPECT_TRUE(cube.is_3d);
    EXPECT_EQ(cube.patch_t, 3);
    EXPECT_NE(dynamic_cast<Conv3d*>(cube.blocks["proj"].get()), nullptr);
}

TEST(Mlp, ParametersAndTorchOutputs) {
    struct Case {
        const char* what;
        // Either may be -1, which stands for the input width of 6.
        int64_t hidden, out;
        bool bias;
        const char* prefix;
        Shapes want;
        const char* ref;
    };
    // The first two cases use different prefixes, hence different weights, so each has its own
    // reference although the input is the same.
    const Case cases[] = {
        {"6 -> 10 -> 5", 10, 5, true, "mlp",
         {{"mlp.fc1.weight", {6, 10}}, {"mlp.fc1.bias", {10}}, {"mlp.fc2.weight", {10, 5}}, {"mlp.fc2.bias", {5}}},
         "mlp.out"},
        {"-1 means the input width", -1, -1, true, "mlp_sq",
         {{"mlp_sq.fc1.weight", {6, 6}}, {"mlp_sq.fc1.bias", {6}}, {"mlp_sq.fc2.weight", {6, 6}},
          {"mlp_sq.fc2.bias", {6}}},
         "mlp.square"},
        {"without bias", 10, 5, false, "nb", {{"nb.fc1.weight", {6, 10}}, {"nb.fc2.weight", {10, 5}}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mlp mlp(6, c.hidden, c.out, c.bias);
        BlockParams p;
        p.init(mlp, c.prefix);
        EXPECT_EQ(shapes(p), c.want);
        for (const auto& [name, t] : p.tensors) {
            EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
        }
        // The case without bias has no reference and ends after the shape and type checks.
        if (c.ref == nullptr) {
            continue;
        }
        for (const auto& [name, t] : p.tensors) {
            p.set(name, vx_test::mmdit_param_values(name, t));
        }
        HelperGraph g;
        // The layers act on the innermost extent, 6, and leave the 4 x 2 outer extents alone, so
        // the first case yields 5 * 4 * 2 = 40 values.
        ggml_tensor* out = mlp.forward(&g.rc, g.f32(fixture_values("mlp.x", 6 * 4 * 2, -1.0, 1.0), 6, 4, 2));
        EXPECT_TRUE(near(g.run(out), mmdit_ref(c.ref), 1e-4, 1e-4));
    }
}

} // namespace
