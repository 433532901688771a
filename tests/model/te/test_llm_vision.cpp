// The LLM vision tower: parameter names and shapes of both layouts, the
// learned position grid's side, and 2-block towers of both layouts (windowed
// attention and its reordering in layout 0; split patch embedding, position
// rows and deep-stack taps in layout 1) against the torch re-implementation
// of tests/fixtures/te/generate.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/common/rope.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/llm_fixture.h"
#include "model/te/llm_vision.h"

namespace {

using LLM::LLMVisionArch;
using LLM::LLMVisionConfig;
using LLM::VisionModel;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;

// Builds small vision towers and checks their parameter names, the side of the position grid and
// the numbers they produce. Each test adapts the config made here, and the architecture decides
// between the two layouts. The numeric test declares and fills the weights, feeds patches, a
// rotary table and the inputs special to the layout through forward_outputs, joins the returned
// tensors for a single run, then cuts them apart again to compare each with its stored array. The
// prefix names weights, inputs and references alike.
LLMVisionConfig small_config(LLMVisionArch arch) {
    LLMVisionConfig c;
    c.arch                  = arch;
    c.num_layers            = 2;
    c.hidden_size           = 32;
    c.intermediate_size     = 48;
    c.num_heads             = 2;
    c.out_hidden_size       = 24;
    c.patch_size            = 4;
    // In pixels: 16 / 4 = 4 patches a side, and merging 2 x 2 patches leaves 2 tokens a side.
    c.window_size           = 16; // 2 x 2 merged tokens
    // Block 1 attends over the whole image and block 0 stays within its windows, so two blocks
    // cover both kinds.
    c.full_attention_blocks = {1};
    if (arch == LLMVisionArch::QWEN3_VL) {
        c.split_patch_embed       = true;
        // 16 rows make a table for a 4 x 4 grid.
        c.num_position_embeddings = 16;
        // A tap on each block adds two outputs to the main one, which is why the split case of
        // MatchesTorchInBothLayouts expects 3.
        c.deepstack_layers        = {0, 1};
    }
    return c;
}

// Turns every declared tensor into a string of type and extents, so one map comparison finds
// missing, extra and misshapen parameters together.
std::map<std::string, std::string> described(const BlockParams& p) {
    std::map<std::string, std::string> out;
    for (const auto& [name, t] : p.tensors) {
        out[name] = vx_test::param_desc(t);
    }
    return out;
}

TEST(LLMVisionTower, ParameterNamesOfBothLayouts) {
    LLMVisionConfig c0 = small_config(LLMVisionArch::QWEN2_5_VL);
    c0.num_layers      = 1;
    LLMVisionConfig c1 = small_config(LLMVisionArch::QWEN3_VL);
    c1.num_layers      = 1;
    // Only block 0 is left after the cut to one layer, so the tap on block 1 has to go too.
    c1.deepstack_layers = {0};
    struct Case {
        const char*                        what;
        bool                               separate_qkv;
        LLMVisionConfig                    config;
        std::map<std::string, std::string> want;
    };
    // Extents are listed fastest first. The fused projection maps 32 to 3 * 32 = 96. The unsplit
    // patch kernel is 4 x 4 over 2 frames with 3 * 32 = 96 channel pairs, while the split one has
    // two kernels of 4 x 4 x 3 x 32. A merger takes 4 patches of 32, hence 128; the main merger's
    // norm is 32 wide, but a tap's norm is 128 wide.
    const Case cases[] = {
        {"layout 0: fused projection, 3-D patch embedding without bias", false, c0,
         {{"t.visual.patch_embed.proj.weight", "f16 4 4 2 96"},
          {"t.visual.blocks.0.norm1.weight", "f32 32"},
          {"t.visual.blocks.0.norm2.weight", "f32 32"},
          {"t.visual.blocks.0.attn.qkv.weight", "f32 32 96"},
          {"t.visual.blocks.0.attn.qkv.bias", "f32 96"},
          {"t.visual.blocks.0.attn.proj.weight", "f32 32 32"},
          {"t.visual.blocks.0.attn.proj.bias", "f32 32"},
          {"t.visual.blocks.0.mlp.gate_proj.weight", "f32 32 48"},
          {"t.visual.blocks.0.mlp.gate_proj.bias", "f32 48"},
          {"t.visual.blocks.0.mlp.up_proj.weight", "f32 32 48"},
          {"t.visual.blocks.0.mlp.up_proj.bias", "f32 48"},
          {"t.visual.blocks.0.mlp.down_proj.weight", "f32 48 32"},
          {"t.visual.blocks.0.mlp.down_proj.bias", "f32 32"},
          {"t.visual.merger.ln_q.weight", "f32 32"},
          {"t.visual.merger.mlp.0.weight", "f32 128 128"},
          {"t.visual.merger.mlp.0.bias", "f32 128"},
          {"t.visual.merger.mlp.2.weight", "f32 128 24"},
          {"t.visual.merger.mlp.2.bias", "f32 24"}}},
        {"layout 1: separate projections, split embedding with its own bias, position table, one tap", true, c1,
         {{"t.visual.patch_embed.proj.0.weight", "f16 4 4 3 32"},
          {"t.visual.patch_embed.proj.1.weight", "f16 4 4 3 32"},
          {"t.visual.patch_embed.bias", "f32 32"},
          {"t.visual.pos_embed.weight", "f32 32 16"},
          {"t.visual.blocks.0.norm1.weight", "f32 32"},
          {"t.visual.blocks.0.norm1.bias", "f32 32"},
          {"t.visual.blocks.0.norm2.weight", "f32 32"},
          {"t.visual.blocks.0.norm2.bias", "f32 32"},
          {"t.visual.blocks.0.attn.q_proj.weight", "f32 32 32"},
          {"t.visual.blocks.0.attn.q_proj.bias", "f32 32"},
          {"t.visual.blocks.0.attn.k_proj.weight", "f32 32 32"},
          {"t.visual.blocks.0.attn.k_proj.bias", "f32 32"},
          {"t.visual.blocks.0.attn.v_proj.weight", "f32 32 32"},
          {"t.visual.blocks.0.attn.v_proj.bias", "f32 32"},
          {"t.visual.blocks.0.attn.proj.weight", "f32 32 32"},
          {"t.visual.blocks.0.attn.proj.bias", "f32 32"},
          {"t.visual.blocks.0.mlp.linear_fc1.weight", "f32 32 48"},
          {"t.visual.blocks.0.mlp.linear_fc1.bias", "f32 48"},
          {"t.visual.blocks.0.mlp.linear_fc2.weight", "f32 48 32"},
          {"t.visual.blocks.0.mlp.linear_fc2.bias", "f32 32"},
          {"t.visual.merger.norm.weight", "f32 32"},
          {"t.visual.merger.norm.bias", "f32 32"},
          {"t.visual.merger.linear_fc1.weight", "f32 128 128"},
          {"t.visual.merger.linear_fc1.bias", "f32 128"},
          {"t.visual.merger.linear_fc2.weight", "f32 128 24"},
          {"t.visual.merger.linear_fc2.bias", "f32 24"},
          {"t.visual.deepstack_merger_list.0.norm.weight", "f32 128"},
          {"t.visual.deepstack_merger_list.0.norm.bias", "f32 128"},
          {"t.visual.deepstack_merger_list.0.linear_fc1.weight", "f32 128 128"},
          {"t.visual.deepstack_merger_list.0.linear_fc1.bias", "f32 128"},
          {"t.visual.deepstack_merger_list.0.linear_fc2.weight", "f32 128 24"},
          {"t.visual.deepstack_merger_list.0.linear_fc2.bias", "f32 24"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        VisionModel tower(c.separate_qkv, c.config, 1e-6f);
        p.init(tower, "t.visual");
        // The whole map must be equal, so a parameter added to the tower needs a line in the table
        // above.
        EXPECT_EQ(described(p), c.want);
    }
    // The layer-norm layout's single 3-D embedding carries its bias on "proj".
    LLMVisionConfig c1_single   = c1;
    c1_single.split_patch_embed = false;
    BlockParams p;
    VisionModel tower(true, c1_single, 1e-6f);
    p.init(tower, "t.visual");
    EXPECT_EQ(p.tensors.count("t.visual.patch_embed.proj.bias"), 1u);
    EXPECT_EQ(p.tensors.count("t.visual.patch_embed.bias"), 0u);
}

TEST(LLMVisionTower, PositionGridSide) {
    struct Case {
        int32_t rows, side;
        bool    table;
    };
    // The side is the whole part of the square root of the row count: 48 * 48 = 2304 gives 48, and
    // 2400 still gives 48 because 49 * 49 = 2401. With 0 rows there is no grid and no table.
    for (const Case& c : {Case{0, 0, false}, Case{2304, 48, true}, Case{2400, 48, true}, Case{1, 1, true}}) {
        LLMVisionConfig config         = small_config(LLMVisionArch::QWEN3_VL);
        config.num_position_embeddings = c.rows;
        VisionModel tower(true, config, 1e-6f);
        // Checked without a call to init, so the constructor itself must set the side and register
        // the table.
        EXPECT_EQ(tower.num_grid_per_side, c.side) << c.rows;
        EXPECT_EQ(tower.blocks.count("pos_embed"), c.table ? 1u : 0u) << c.rows;
    }
}

const std::vector<float>& tower_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/te/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(LLMVisionTower, MatchesTorchInBothLayouts) {
    // 4 x 6 patches make 24, and merging 2 x 2 of them leaves 2 x 3 = 6 tokens.
    constexpr int grid_h = 4, grid_w = 6, n = grid_h * grid_w, tokens = n / 4;
    // Layout 0 windows of 2 x 2 merged tokens over the 2 x 3 merged grid.
    const std::vector<int32_t> window_index   = {0, 1, 3, 4, 2, 5};
    // Undoes window_index: token 2 stands at place 4 in window order, so entry 2 here is 4. The
    // two lists must change together.
    const std::vector<int32_t> window_inverse = {0, 1, 4, 2, 3, 5};
    const std::vector<int32_t> identity       = {0, 1, 2, 3, 4, 5};
    // Everything starts hidden, and the loop opens each patch's own window. Every row keeps at
    // least 8 open keys; a row of -infinity alone would turn the soft-max into NaN.
    std::vector<float>         mask(n * n, -std::numeric_limits<float>::infinity());
    for (int q = 0; q < n; ++q) {
        // Patches are counted in window order, 4 per merged token: the full window of 4 tokens is
        // patches 0 to 15, the narrow one of 2 tokens is patches 16 to 23.
        const int start = q < 16 ? 0 : 16, end = q < 16 ? 16 : n;
        for (int k = start; k < end; ++k) {
            mask[q * n + k] = 0.0f;
        }
    }
    struct Case {
        const char*   what;
        const char*   prefix;
        LLMVisionArch arch;
        bool          split;
        size_t        outputs;
    };
    const Case cases[] = {
        {"layout 0: windowed block, full block, window reordering", "v0", LLMVisionArch::QWEN2_5_VL, false, 1},
        {"layout 1: split embedding, position rows and two deep-stack taps", "v1", LLMVisionArch::QWEN3_VL, true, 3},
        {"layout 1: biased 3-D embedding, no taps", "v2", LLMVisionArch::QWEN3_VL, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool      windows  = c.arch == LLMVisionArch::QWEN2_5_VL;
        LLMVisionConfig config   = small_config(c.arch);
        // small_config splits the embedding for every QWEN3_VL tower, so the third case has to
        // switch it off here.
        config.split_patch_embed = c.split;
        // One expected output means no taps. The list must be empty before the tower is built from
        // the config.
        if (c.outputs == 1) {
            config.deepstack_layers.clear();
        }
        const std::string     prefix  = c.prefix;
        BlockParams           p;
        // The windowed layout uses the fused projection, the other one separate projections.
        VisionModel           tower(!windows, config, 1e-6f);
        p.init(tower, prefix);
        vx_test::fill_llm_params(p);

        HelperGraph  g;
        // Each patch is one row of 3 channels * 2 frames * 4 * 4 pixels = 96 values.
        ggml_tensor* pixels = g.f32(fixture_values(prefix + ".pixels", 96 * n, -1.0, 1.0, 1.0 / 1024), 96, n);
        // The two axes get 8 dims each, which together fill a head of 32 / 2 = 16. The windowed
        // layout passes the inverse order; the other passes the identity, as its tokens are not
        // reordered.
        const std::vector<float> pe =
            Rope::gen_qwen2vl_pe(grid_h, grid_w, 2, windows ? window_inverse : identity, 10000, {8, 8});
        // Each patch has 8 rotations, one per pair of head dims, each stored as a 2 x 2 matrix.
        ggml_tensor* pe_t = g.f32(pe, 2, 2, 8, n);
        std::vector<ggml_tensor*> outs;
        if (windows) {
            // The windowed layout needs both orders and the mask, and has no position rows. The
            // other branch passes null for these three and supplies the rows instead.
            outs = tower.forward_outputs(&g.rc, pixels, pe_t, g.typed(GGML_TYPE_I32, window_index, tokens),
                                         g.typed(GGML_TYPE_I32, window_inverse, tokens), g.f32(mask, n, n), nullptr);
        } else {
            // One position row per patch, 24 in all, handed over ready-made and not looked up in
            // the tower's 16-row table.
            ggml_tensor* pos = g.f32(fixture_values(prefix + ".pos_embeds", 32 * n, -0.5, 0.5), 32, n);
            outs             = tower.forward_outputs(&g.rc, pixels, pe_t, nullptr, nullptr, nullptr, pos);
        }
        // Has to stop the test on a mismatch, because outs[0] is read next and the count sets the
        // stride used below.
        ASSERT_EQ(outs.size(), c.outputs);
        ggml_tensor* joined = outs[0];
        for (size_t i = 1; i < outs.size(); ++i) {
            // Joined along the width, so one run computes all outputs. Three of them give 72
            // values per token.
            joined = ggml_concat(g.ctx(), joined, outs[i], 0);
        }
        const std::vector<float> y = g.run(joined);
        for (size_t i = 0; i < outs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vx_test::extents(outs[i]), (std::vector<int64_t>{24, tokens, 1, 1}));
            std::vector<float> part;
            for (int t = 0; t < tokens; ++t) {
                // With three outputs, output 2 of token 1 starts at 1 * 72 + 2 * 24 = 120 and ends
                // at 143.
                const auto row = y.begin() + t * 24 * outs.size() + i * 24;
                part.insert(part.end(), row, row + 24);
            }
            EXPECT_TRUE(vx_test::near(part, tower_ref(prefix + ".out" + std::to_string(i)), 1e-4));
        }
    }
}

} // namespace
