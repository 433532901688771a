// The Qwen-Image transformer at width 128 with 2 blocks against the torch
// re-implementation of tests/fixtures/qwen_image/generate.py: the timestep-0
// modulation chosen per token by the modulation index, the frame (layered)
// form with its integer timestep condition, reference tokens that never reach
// the output, and a latent of odd sides padded for the patches and cropped
// back; and the parameters and graph cuts the network is made of.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/qwen_image/qwen_image_fixture.h"

namespace {

using qwen_image_test::kPrefix;
using qwen_image_test::small_config;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Two checks of one network: its numbers and its structure. The first test builds the transformer
// from a small configuration, fills the parameters through `seed`, runs `forward` on a helper
// graph and compares the result with arrays stored in refs.bin, which `reference` reads on its
// first call and keeps in a static. The rotary table comes from those arrays too, so the position
// code plays no part in the comparison. The second test looks at parameter names and extents, then
// builds a graph without running it and collects the tensors marked as cuts.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/qwen_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Asks for the values by tensor name, extents and dimension count, so the weights are not tied to
// the order in which the map is walked. It needs `init` first, which creates the tensors it fills.
void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// The product of the extents: {8, 6, 4, 1} gives 192 values, and an empty list gives 1.
int64_t count_of(const std::vector<int64_t>& ne) {
    int64_t n = 1;
    for (int64_t e : ne) {
        n *= e;
    }
    return n;
}

TEST(QwenImageModel, MatchesTorch) {
    struct Case {
        const char* name;
        bool zero_cond_t;
        bool layered;
        std::vector<int64_t> x;   // ggml extents
        std::vector<int64_t> ref; // empty: no reference
    };
    // The three latents come to 12 tokens by different routes with 2 x 2 patches: 8 x 6 is 4 * 3,
    // two frames of 6 x 4 are 3 * 2 * 2, and 7 x 5 rounds up to 4 * 3. In the layered case axis 2
    // holds the frames and axis 3 the channels.
    const Case cases[] = {
        {"zero_cond", true, false, {8, 6, 4, 1}, {4, 4, 4, 1}},
        {"layered", false, true, {6, 4, 2, 4}, {4, 4, 4, 1}},
        {"odd", false, false, {7, 5, 4, 1}, {}},
    };
    const int64_t lt = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QwenImage::QwenImageModel model(small_config(2, c.zero_cond_t, c.layered));
        BlockParams p;
        p.init(model, kPrefix);
        seed(p);
        EXPECT_EQ(p.tensors.count(kPrefix + ".time_text_embed.addition_t_embedding.weight"), c.layered ? 1u : 0u);

        HelperGraph g(vx_test::helper_backend(), 8192);
        const std::string case_name = c.name;
        ggml_tensor* x = g.f32(fixture_values("qwen." + case_name + ".x", count_of(c.x), -1.0, 1.0), c.x[0], c.x[1],
                               c.x[2], c.x[3]);
        ggml_tensor* t   = g.f32({3.5f}, 1);
        ggml_tensor* cap = g.f32(fixture_values("qwen.context", 32 * lt, -1.0, 1.0), 32, lt, 1);
        std::vector<ggml_tensor*> refs;
        int64_t ref_tokens = 0;
        if (!c.ref.empty()) {
            refs.push_back(g.f32(fixture_values("qwen." + case_name + ".ref", count_of(c.ref), -1.0, 1.0), c.ref[0],
                                 c.ref[1], c.ref[2], c.ref[3]));
            // Evaluated from left to right: 4 / 2 = 2, times 4 = 8, / 2 = 4 tokens. Reference
            // sides in the cases are even, so nothing is rounded here.
            ref_tokens = c.ref[0] / 2 * c.ref[1] / 2;
        }
        // Rounds odd sides up, as the padding does. Axis 2 multiplies the count only in the
        // layered form; otherwise it is the channel axis.
        const int64_t img_tokens = (c.x[0] + 1) / 2 * ((c.x[1] + 1) / 2) * (c.layered ? c.x[2] : 1);
        const std::vector<float>& table = reference(case_name + ".pe");
        // The table holds a 2 x 2 block for each of 16 pairs per token. For zero_cond that is 64 *
        // (5 + 12 + 4) = 1344 values; a mismatch stops here, before a tensor of these extents is
        // made from it.
        ASSERT_EQ(static_cast<int64_t>(table.size()), 2 * 2 * 16 * (lt + img_tokens + ref_tokens));
        ggml_tensor* pe = g.f32(table, 2, 2, 16, lt + img_tokens + ref_tokens);
        ggml_tensor* cond = c.layered ? g.typed<int32_t>(GGML_TYPE_I32, {1}, 1) : nullptr;
        ggml_tensor* index = nullptr;
        // The index covers latent tokens first and reference tokens after them, without entries
        // for the text: 12 zeros and 4 ones here.
        if (c.zero_cond_t) {
            std::vector<float> zeros_then_ones(static_cast<size_t>(img_tokens), 0.0f);
            zeros_then_ones.insert(zeros_then_ones.end(), static_cast<size_t>(ref_tokens), 1.0f);
            index = g.f32(zeros_then_ones, img_tokens + ref_tokens, 1);
        }

        ggml_tensor* y = model.forward(&g.rc, x, t, cond, cap, pe, refs, index);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(vx_test::extents(y), c.x); // no reference token in the output
        EXPECT_TRUE(near(g.run(y), reference(case_name + ".y"), 1e-4));
    }
}

TEST(QwenImageModel, ParametersAndGraphCutsFollowTheBlocks) {
    QwenImage::QwenImageModel model(small_config(2));
    BlockParams p;
    p.init(model, kPrefix);
    // Extents are in ggml order, so a linear weight reads {inputs, outputs}. 16 is 4 channels
    // times a 2 x 2 patch, 768 is 6 * 128 for the modulation, 512 is 4 * 128 and 256 is 2 * 128.
    const std::map<std::string, std::vector<int64_t>> shapes = {
        {".time_text_embed.timestep_embedder.linear_1.weight", {256, 128, 1, 1}},
        {".txt_norm.weight", {32, 1, 1, 1}},
        {".img_in.weight", {16, 128, 1, 1}},
        {".transformer_blocks.1.img_mod.1.weight", {128, 768, 1, 1}},
        {".transformer_blocks.1.txt_mlp.net.0.proj.weight", {128, 512, 1, 1}},
        {".transformer_blocks.1.txt_mlp.net.2.weight", {512, 128, 1, 1}},
        {".transformer_blocks.0.attn.norm_added_k.weight", {32, 1, 1, 1}},
        {".transformer_blocks.0.attn.to_add_out.bias", {128, 1, 1, 1}},
        {".norm_out.linear.weight", {128, 256, 1, 1}},
        {".proj_out.weight", {128, 16, 1, 1}},
    };
    for (const auto& [name, ne] : shapes) {
        ggml_tensor* t = p.at(kPrefix + name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(vx_test::extents(t), ne) << name;
    }
    for (const auto& [name, t] : p.tensors) { // the five layer norms have no parameters
        EXPECT_EQ(name.find("_norm1"), std::string::npos) << name;
        EXPECT_EQ(name.find("norm_out.norm"), std::string::npos) << name;
    }

    // The input tensors get no values because the graph is only built and never computed.
    HelperGraph g(vx_test::helper_backend(), 8192);
    ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 4, 4, 1);
    ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
    ggml_tensor* cap = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, 3, 1);
    // 3 text tokens plus the 4 patches of a 4 x 4 latent.
    ggml_tensor* pe  = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 16, 3 + 4);
    ggml_cgraph* gf  = ggml_new_graph_custom(g.ctx(), 8192, false);
    // Expanding walks back from the output, so only tensors the output depends on become nodes and
    // can be found below.
    ggml_build_forward_expand(gf, model.forward(&g.rc, x, t, nullptr, cap, pe));
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
            cuts.push_back(ggml_graph_node(gf, i)->name);
        }
    }
    // The last block's text stream leads nowhere, so its cut is not in the graph.
    std::vector<std::string> want;
    for (const auto& [group, name] : std::vector<std::pair<std::string, std::string>>{
             {"qwen_image.prelude", "img"},
             {"qwen_image.prelude", "txt"},
             {"qwen_image.transformer_blocks.0", "img"},
             {"qwen_image.transformer_blocks.0", "txt"},
             {"qwen_image.transformer_blocks.1", "img"}}) {
        want.push_back(vx::ggml_graph_cut::make_graph_cut_name(group, name));
    }
    // Sorted on both sides because the node order follows the graph walk. A missing, extra or
    // repeated cut still makes the lists differ.
    std::sort(cuts.begin(), cuts.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cuts, want);
}

} // namespace
