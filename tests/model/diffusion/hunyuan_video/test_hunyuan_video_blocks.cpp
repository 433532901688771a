// The Hunyuan Video token refiner and glyph mapper: parameter tree at the
// released width, and both blocks against the torch re-implementation of
// tests/fixtures/hunyuan_video/generate.py (padding tokens take part in the
// refiner's mean).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_blocks.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

using Shapes = std::map<std::string, std::vector<int64_t>>;

const std::vector<float>& ref(const std::string& name) {
    // Both tests that compare with torch share this one copy, which is read when the first of them
    // asks for an array.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/hunyuan_video/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Fills each parameter from its own name and shape, so the order of the map does not matter. The
// prefix passed to init is part of what identifies a parameter, so changing "ref" or "map" in the
// tests below would no longer match the stored results.
void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// The parameter shapes of `block` under `prefix`, without storage.
Shapes shapes_of(GGMLBlock& block, const std::string& prefix) {
    // The last field asks ggml not to allocate tensor data, so the context holds descriptions
    // alone. That keeps the full released width cheap to describe, with room for about 1024
    // tensors.
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
    std::map<std::string, ggml_tensor*> tensors;
    block.init(scratch, TensorStorageMap{}, prefix);
    block.get_param_tensors(tensors, prefix);
    Shapes out;
    for (const auto& [name, t] : tensors) {
        // The extents are copied out because the tensors belong to the context and are gone after
        // ggml_free. ggml_n_dims leaves out trailing extents of 1, so a vector is listed with one
        // number.
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    ggml_free(scratch);
    return out;
}

TEST(HunyuanVideoBlocks, ReleasedWidthTree) {
    // The inner width is 16 heads x 128 = 2048, and the factor 4 gives the 8192 of the
    // feed-forward layers. The queries, keys and values share one projection of 3 x 2048 = 6144,
    // and the modulation gives 2 x 2048 = 4096 values.
    HunyuanVideo::TokenRefiner refiner(3584, 16, 128, 2, 4, true);
    const Shapes got = shapes_of(refiner, "txt_in");
    Shapes want      = {
        {"txt_in.input_embedder.weight", {3584, 2048}},
        {"txt_in.input_embedder.bias", {2048}},
        {"txt_in.t_embedder.in_layer.weight", {256, 2048}},
        {"txt_in.t_embedder.in_layer.bias", {2048}},
        {"txt_in.t_embedder.out_layer.weight", {2048, 2048}},
        {"txt_in.t_embedder.out_layer.bias", {2048}},
        {"txt_in.c_embedder.in_layer.weight", {3584, 2048}},
        {"txt_in.c_embedder.in_layer.bias", {2048}},
        {"txt_in.c_embedder.out_layer.weight", {2048, 2048}},
        {"txt_in.c_embedder.out_layer.bias", {2048}},
    };
    for (const char* b : {"txt_in.individual_token_refiner.blocks.0.", "txt_in.individual_token_refiner.blocks.1."}) {
        const std::string p = b;
        want[p + "self_attn.qkv.weight"]      = {2048, 6144};
        want[p + "self_attn.qkv.bias"]        = {6144};
        want[p + "self_attn.proj.weight"]     = {2048, 2048};
        want[p + "self_attn.proj.bias"]       = {2048};
        want[p + "norm1.weight"]              = {2048};
        want[p + "norm1.bias"]                = {2048};
        want[p + "norm2.weight"]              = {2048};
        want[p + "norm2.bias"]                = {2048};
        want[p + "mlp.0.weight"]              = {2048, 8192};
        want[p + "mlp.0.bias"]                = {8192};
        want[p + "mlp.2.weight"]              = {8192, 2048};
        want[p + "mlp.2.bias"]                = {2048};
        want[p + "adaLN_modulation.1.weight"] = {2048, 4096};
        want[p + "adaLN_modulation.1.bias"]   = {4096};
    }
    // Comparing whole maps reports a surplus parameter as well as a missing or misshapen one.
    EXPECT_EQ(got, want);

    // Without the qkv bias the attention projections have none; the rest keep theirs.
    HunyuanVideo::IndividualTokenRefinerBlock plain(2, 16, 4, false);
    const Shapes plain_shapes = shapes_of(plain, "b");
    // The flag governs both attention projections, the output one included, while the feed-forward
    // layers keep their bias.
    EXPECT_EQ(plain_shapes.count("b.self_attn.qkv.bias"), 0u);
    EXPECT_EQ(plain_shapes.count("b.self_attn.proj.bias"), 0u);
    EXPECT_EQ(plain_shapes.count("b.mlp.0.bias"), 1u);

    // The mapper's inner width stays 2048 whatever the model width.
    for (int64_t out : {int64_t{2048}, int64_t{3072}}) {
        // Two output widths are tried, and fc3 is the one layer whose shape may follow them.
        SCOPED_TRACE(out);
        HunyuanVideo::ByT5Mapper mapper(1472, out);
        EXPECT_EQ(shapes_of(mapper, "byt5_in"), (Shapes{{"byt5_in.layernorm.weight", {1472}},
                                                        {"byt5_in.layernorm.bias", {1472}},
                                                        {"byt5_in.fc1.weight", {1472, 2048}},
                                                        {"byt5_in.fc1.bias", {2048}},
                                                        {"byt5_in.fc2.weight", {2048, 2048}},
                                                        {"byt5_in.fc2.bias", {2048}},
                                                        {"byt5_in.fc3.weight", {2048, out}},
                                                        {"byt5_in.fc3.bias", {out}}}));
    }
}

TEST(HunyuanVideoBlocks, TokenRefinerMatchesTorchWithPaddingInTheMean) {
    // The inner width W is 2 heads x 16 = 32, different from the input width 24, so a mix-up of
    // the two shows in the shapes.
    constexpr int64_t IN = 24, L = 5, PAD = 2, N = 2, W = 32;
    HunyuanVideo::TokenRefiner refiner(IN, 2, 16, 2, 4, true);
    BlockParams p;
    p.init(refiner, "ref");
    seed(p);

    const std::vector<float> text = fixture_values("hunyuan.text", IN * L * N, -1.0, 1.0); // [IN, L, N]
    std::vector<float> padded(static_cast<size_t>(IN * (L + PAD) * N), 0.0f);               // [IN, L + PAD, N]
    for (int64_t n = 0; n < N; n++) {
        // Each batch item is copied on its own because padding changes the stride. Item 1 starts
        // at 24 x 5 = 120 in the text but at 24 x 7 = 168 in the padded buffer. The two rows after
        // each item's tokens stay zero.
        std::copy(text.begin() + n * IN * L, text.begin() + (n + 1) * IN * L, padded.begin() + n * IN * (L + PAD));
    }
    std::vector<std::vector<float>> outs;
    for (const auto& [tokens, values, name] :
         {std::tuple<int64_t, const std::vector<float>*, const char*>{L, &text, "refiner.y5"},
          std::tuple<int64_t, const std::vector<float>*, const char*>{L + PAD, &padded, "refiner.y7"}}) {
        SCOPED_TRACE(name);
        HelperGraph g(vx_test::helper_backend());
        // The last argument is null in both runs, so nothing tells the refiner which tokens are
        // padding. The two timesteps differ, one for each batch item, so using one of them for
        // both would show.
        ggml_tensor* y = refiner.forward(&g.rc, g.f32(*values, IN, tokens, N), g.f32({375.0f, 820.0f}, N), nullptr);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, tokens, N, 1}));
        outs.push_back(g.run(y));
        EXPECT_TRUE(near(outs.back(), ref(name), 1e-4));
    }
    // The padding moved the real tokens' outputs.
    double moved = 0.0;
    // The first 32 x 5 = 160 values are the real tokens of batch item 0 in both outputs, so the
    // indices line up. They would not for item 1, which starts at 160 in one output and at 32 x 7
    // = 224 in the other.
    for (int64_t i = 0; i < W * L; i++) {
        moved = std::max(moved, std::fabs(double(outs[0][i]) - double(outs[1][i])));
    }
    // The bound is well above the 1e-4 tolerance used against torch, so rounding alone cannot
    // satisfy it.
    EXPECT_GT(moved, 1e-2);
}

TEST(HunyuanVideoBlocks, GlyphMapperMatchesTorch) {
    // Input and output widths are small and unequal, while the mapper keeps its inner width of
    // 2048. The glyph values are therefore the small part of this test and the weights the large
    // one.
    constexpr int64_t IN = 48, OUT = 32, L = 5;
    HunyuanVideo::ByT5Mapper mapper(IN, OUT);
    BlockParams p;
    p.init(mapper, "map");
    seed(p);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* y = mapper.forward(&g.rc, g.f32(fixture_values("hunyuan.glyph", IN * L, -1.0, 1.0), IN, L, 1));
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{OUT, L, 1, 1}));
    EXPECT_TRUE(near(g.run(y), ref("mapper.y"), 1e-4));
}

} // namespace
