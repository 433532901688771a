// The Iris-3B network at a small configuration against the torch
// re-implementation of tests/fixtures/iris/generate.py (through the runner,
// which builds the tables and the text mask), and the trunk without
// two-stream blocks.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/diffusion/iris/iris_fixture.h"
#include "model/diffusion/pid/pid_tables.h"

namespace {

using iris_test::input;
using iris_test::padding_mask;
using iris_test::reference;
using iris_test::SeededIris;
using iris_test::small_config;

// Two routes lead through the network here. The first test wraps its tensors in a DiffusionParams
// by address, so they must stay alive until compute returns, and leaves all preparation to the
// runner. The second creates the model itself, seeds its parameters, and assembles the mask and
// positional tables by hand before calling forward. Both feed a 12 by 8 image of 3 channels and 5
// text tokens of width 48.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* text,
                          const vx::Tensor<float>* y) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = text;
    p.y         = y;
    return p;
}

TEST(IrisModel, MatchesTorch) {
    SeededIris model(small_config());
    const vx::Tensor<float> x    = input("iris.x", {12, 8, 3, 1});
    const vx::Tensor<float> t({1}, {0.63f});
    const vx::Tensor<float> text = input("iris.text", {48, 5, 1});
    const vx::Tensor<float> y    = padding_mask();
    const vx::Tensor<float> out  = model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &text, &y));
    ASSERT_EQ(out.shape(), x.shape());
    EXPECT_TRUE(vx_test::near(out.values(), reference("y"), 1e-5));

    // Flash attention (half-precision keys and values, the text mask included).
    model.runner->set_flash_attention_enabled(true);
    const vx::Tensor<float> flash = model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &text, &y));
    ASSERT_EQ(flash.shape(), x.shape());
    // The same reference serves both attention paths; the tolerance is a thousand times wider
    // because half-precision keys and values round more coarsely.
    EXPECT_TRUE(vx_test::near(flash.values(), reference("y"), 1e-2));
}

TEST(IrisModel, WithoutTwoStreamBlocksTheTextModulationHasNoEffect) {
    // Such a checkpoint has no "_x" weights for detection to read: the
    // network is built directly.
    Iris::IrisConfig c = small_config();
    c.dual_depth       = 0;
    Iris::IrisModel model(c);
    vx_test::BlockParams p;
    p.init(model, iris_test::kPrefix);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    // With no two-stream blocks, block 0 is already single-stream: it owns one modulation set and
    // no text counterpart.
    EXPECT_EQ(p.tensors.count(iris_test::kPrefix + ".blocks.0.adaln.bias"), 1u);
    EXPECT_EQ(p.tensors.count(iris_test::kPrefix + ".blocks.0.adaln_txt.bias"), 0u);

    // Each call builds a fresh graph over the model's current parameters, so values changed with
    // p.set between calls take effect on the next run.
    auto run = [&] {
        vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* x    = g.f32(input("iris.x", {12, 8, 3, 1}).values(), 12, 8, 3, 1);
        ggml_tensor* t    = g.f32({0.63f}, 1);
        ggml_tensor* text = g.f32(input("iris.text", {48, 5, 1}).values(), 48, 5, 1);
        ggml_tensor* mask = g.f32(Iris::IrisRunner::text_mask(padding_mask()).values(), 5, 5);
        // Rows are the outermost dimension, so appending vectors appends rows: 5 for the text,
        // then 2 x 3 = 6 for the grid. Each row holds 2 x 2 x 8 = 32 floats.
        std::vector<float> joint = Pid::make_rope_1d(5, 16, 10000.0f);
        const std::vector<float> grid = Iris::image_rope(2, 3, 16);
        joint.insert(joint.end(), grid.begin(), grid.end());
        ggml_tensor* joint_in  = g.f32(joint, 2, 2, 8, 5 + 6);
        ggml_tensor* pixel_in  = g.f32(Iris::image_rope(2, 3, 16), 2, 2, 8, 6);
        ggml_tensor* positions = g.f32(Pid::make_pixel_abs_pos(8, 12, 8), 8, 96, 1);
        ggml_tensor* out = model.forward(&g.rc, x, t, text, mask, joint_in, pixel_in, positions);
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{12, 8, 3, 1}));
        return g.run(out);
    };
    const std::vector<float> before = run();
    for (const char* part : {".weight", ".bias"}) {
        const std::string name = iris_test::kPrefix + ".modulation_cores.adaln_txt" + part;
        p.set(name, vx_test::fixture_values(std::string("other") + part, ggml_nelements(p.at(name)), -3.0, 3.0));
    }
    // The comparison is exact on purpose: a tolerance could hide a small leak from the text
    // modulation.
    EXPECT_EQ(run(), before);
    // The image modulation does reach the result.
    const std::string img = iris_test::kPrefix + ".modulation_cores.adaln_img.bias";
    // This is the control for the equality above, which would also hold if replaced parameters
    // never reached the graph.
    p.set(img, vx_test::fixture_values("other", ggml_nelements(p.at(img)), -3.0, 3.0));
    EXPECT_NE(run(), before);
}

} // namespace
