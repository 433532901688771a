// The LLaDA-Image connector networks: the full-size parameter trees on a
// metadata-only catalogue, the SigVQ position-embedding taps, and the three
// networks at small widths against torch (tests/fixtures/llada_connectors/generate.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/llada_image_connectors.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/resident_runner.h"

namespace {

using namespace LLaDAImageTE;

// The archive is read once, on the first call, into a function-local static. Later calls look
// names up in the same arrays, so the tests can keep the returned references while they ask for
// further names.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llada_connectors/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// ggml stores four extents per tensor, and ggml_n_dims drops only the trailing ones of size 1. A
// bias of {6144, 1, 1, 1} compares as {6144}, while a 1 x 1 convolution of {1, 1, 1536, 2048}
// keeps its leading ones.
std::vector<int64_t> extents_of(ggml_tensor* t) {
    std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
    return ne;
}

// Runner weights holding the fan-in values of their names.
template <typename Runner>
struct Seeded {
    vx_test::ResidentRunner<Runner> r;
    explicit Seeded(const std::string& prefix) {
        // The runner is built on the holder's own manager, and with an empty catalogue, so no
        // tensor type or shape comes from a file. Any network override must already be in scope
        // here, because this is where the network is constructed.
        r.adopt(std::make_unique<Runner>(vx_test::helper_backend(), TensorStorageMap{}, prefix, r.manager),
                vx_test::helper_backend());
        for (const auto& [name, t] : r.tensors) {
            // The values are computed from the tensor's name and shape, so the prefix given to the
            // constructor takes part in them. Another prefix would give other weights and no
            // longer match the stored references.
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
};

TEST(LLaDAImageConnectors, FullSizeParameterTrees) {
    TensorStorageMap catalogue;
    // Extents are in ggml order, input width first. The 6144 rows are 3 x 2048: query, key and
    // value projections in one matrix.
    const int64_t    in_proj[2] = {2048, 6144};
    const std::string in_proj_name = "queryformer.query_blocks.0.cross_attn.in_proj_weight";
    // This is the catalogue's single entry, stored as F16. The case table below expects F16 for
    // this matrix and F32 for the other linear weights, which shows that the stored type reaches
    // the parameter.
    catalogue[in_proj_name]        = TensorStorage(in_proj_name, GGML_TYPE_F16, in_proj, 2, 0);
    auto manager = std::make_shared<vx_test::TestResidencyManager>();

    std::map<std::string, ggml_tensor*> qf, tp, sv;
    QueryFormerRunner    q(vx_test::helper_backend(), catalogue, "queryformer", manager);
    TextProjectionRunner t(vx_test::helper_backend(), catalogue, "text_projection", manager);
    SigVQRunner          s(vx_test::helper_backend(), catalogue, "sigvq", manager);
    q.get_param_tensors(qf);
    t.get_param_tensors(tp);
    s.get_param_tensors(sv);
    EXPECT_EQ(q.get_desc(), "llada_image_queryformer");
    EXPECT_EQ(t.get_desc(), "llada_image_text_projection");
    EXPECT_EQ(s.get_desc(), "llada_image_sigvq");

    // Every block of each tree: its parameter count pins the layer counts.
    EXPECT_EQ(qf.size(), 1u + 2 + 2 + 4);
    // Six layers of 12 tensors plus the projector's weight and bias make 74. One layer more or
    // less would move the total by 12.
    EXPECT_EQ(tp.size(), 6u * 12 + 2);
    // Forty blocks of 12 tensors and 11 tensors outside the blocks make 491. The case table also
    // names block 39, the last of them.
    EXPECT_EQ(sv.size(), 2u + 1 + 40 * 12 + 2 + 1 + 1 + 4);

    struct Case {
        std::map<std::string, ggml_tensor*>* tree;
        std::string                          name;
        std::vector<int64_t>                 ne;
        ggml_type                            type;
    };
    // A linear weight reads {inputs, outputs}, so fc1 with {2048, 8192} widens and fc2 narrows
    // again. An embedding reads {width, entries}: the position table's 16384 entries are a 128 x
    // 128 grid, and the qkv matrix has 3 x 1536 = 4608 rows.
    const std::vector<Case> cases = {
        {&qf, "queryformer.meta_queries", {2048, 256}, GGML_TYPE_F32},
        {&qf, in_proj_name, {2048, 6144}, GGML_TYPE_F16},
        {&qf, "queryformer.query_blocks.0.cross_attn.in_proj_bias", {6144}, GGML_TYPE_F32},
        {&qf, "queryformer.query_blocks.0.cross_attn.out_proj.weight", {2048, 2048}, GGML_TYPE_F32},
        {&qf, "queryformer.query_blocks.0.mlp.fc1.weight", {2048, 8192}, GGML_TYPE_F32},
        {&qf, "queryformer.query_blocks.0.mlp.fc2.bias", {2048}, GGML_TYPE_F32},
        {&tp, "text_projection.layers.5.self_attn.q_proj.weight", {2048, 2048}, GGML_TYPE_F32},
        {&tp, "text_projection.layers.5.mlp.fc1.weight", {2048, 8960}, GGML_TYPE_F32},
        {&tp, "text_projection.layers.0.mlp.fc2.weight", {8960, 2048}, GGML_TYPE_F32},
        {&tp, "text_projection.projector.weight", {2048, 2560}, GGML_TYPE_F32},
        {&tp, "text_projection.projector.bias", {2560}, GGML_TYPE_F32},
        {&sv, "sigvq.visual.patch_embed.proj.weight", {16, 16, 3, 1536}, GGML_TYPE_F16},
        {&sv, "sigvq.visual.embeddings.position_embedding.weight", {1536, 16384}, GGML_TYPE_F32},
        {&sv, "sigvq.visual.blocks.39.norm1.weight", {1536}, GGML_TYPE_F32},
        {&sv, "sigvq.visual.blocks.39.attn.qkv.weight", {1536, 4608}, GGML_TYPE_F32},
        {&sv, "sigvq.visual.blocks.0.attn.proj.weight", {1536, 1536}, GGML_TYPE_F32},
        {&sv, "sigvq.visual.blocks.0.mlp.fc1.weight", {1536, 6144}, GGML_TYPE_F32},
        {&sv, "sigvq.vqmodel.quant_conv.weight", {1, 1, 1536, 2048}, GGML_TYPE_F16},
        {&sv, "sigvq.vqmodel.quantize.embedding.weight", {2048, 16384}, GGML_TYPE_F32},
        {&sv, "sigvq.prior_token_embedding.weight", {4096, 16384}, GGML_TYPE_F32},
        {&sv, "sigvq.prior_projector.net.0.proj.weight", {4096, 4096}, GGML_TYPE_F32},
        {&sv, "sigvq.prior_projector.net.2.bias", {4096}, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        // The assertion ends the test on a missing name, since the at() call that follows would
        // throw.
        ASSERT_TRUE(c.tree->count(c.name)) << c.name;
        ggml_tensor* t = c.tree->at(c.name);
        EXPECT_EQ(extents_of(t), c.ne) << c.name;
        EXPECT_EQ(t->type, c.type) << c.name;
    }
    // Norms without learned parameters register none.
    EXPECT_FALSE(qf.count("queryformer.query_blocks.0.norm_q.weight"));
    EXPECT_FALSE(tp.count("text_projection.layers.0.layer_norm1.weight"));
    EXPECT_FALSE(tp.count("text_projection.layers.0.self_attn.q_norm.weight"));
}

// Each output position blends four stored entries. An index is row * 128 + column; corners 0 and 1
// lie on the upper row, 2 and 3 on the lower one, with the left column first in each pair. Output
// i of n samples the stored grid at (i + 0.5) * 128 / n - 0.5.
TEST(LLaDAImageConnectors, PositionEmbeddingTaps) {
    auto        manager = std::make_shared<vx_test::TestResidencyManager>();
    SigVQRunner r(vx_test::helper_backend(), TensorStorageMap{}, "sigvq", manager);

    // The stored grid itself: corner 0 of every entry, weight 1.
    r.build_pos_embed_taps(128, 128);
    ASSERT_EQ(r.tap_index[0].size(), 16384u);
    for (int32_t e = 0; e < 16384; ++e) {
        ASSERT_EQ(r.tap_index[0][e], e);
        ASSERT_EQ(r.tap_weight[0][e], 1.0f);
        // Bilinear weights are not negative, so a zero sum means that each of the other three
        // corners contributes nothing. Their indices are left unchecked because they have no
        // effect here.
        ASSERT_EQ(r.tap_weight[1][e] + r.tap_weight[2][e] + r.tap_weight[3][e], 0.0f);
    }

    // A 32 x 32 grid: the first entry sits between rows and columns 1 and 2.
    r.build_pos_embed_taps(32, 32);
    ASSERT_EQ(r.tap_index[0].size(), 1024u);
    // Entry 0 samples at 0.5 * 4 - 0.5 = 1.5 on both axes. Rows 1 and 2 with columns 1 and 2 give
    // 1 * 128 + 1 = 129, 130, 2 * 128 + 1 = 257 and 258, each weighted 0.5 * 0.5.
    const int32_t index[4] = {129, 130, 257, 258};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.tap_index[k][0], index[k]) << k;
        EXPECT_EQ(r.tap_weight[k][0], 0.25f) << k;
    }
    // The last entry: y = x = 125.5.
    EXPECT_EQ(r.tap_index[0][1023], 125 * 128 + 125);
    EXPECT_EQ(r.tap_index[3][1023], 126 * 128 + 126);

    // One column of three rows: columns 63 and 64 at 0.5 in every row.
    r.build_pos_embed_taps(3, 1);
    // The arguments are rows, then columns. A single column samples at 0.5 * 128 - 0.5 = 63.5, and
    // the remainder by 128 takes the column out of an index.
    ASSERT_EQ(r.tap_index[0].size(), 3u);
    for (int e = 0; e < 3; ++e) {
        EXPECT_EQ(r.tap_index[0][e] % 128, 63);
        EXPECT_EQ(r.tap_index[1][e] % 128, 64);
        // Adding the upper and lower corner of one column cancels the row weights, which sum to 1,
        // and leaves the column weight alone.
        EXPECT_EQ(r.tap_weight[0][e] + r.tap_weight[2][e], 0.5f);
        EXPECT_EQ(r.tap_weight[1][e] + r.tap_weight[3][e], 0.5f);
    }
    // Row 0 of three: y = 128/6 - 0.5, between rows 20 and 21.
    EXPECT_EQ(r.tap_index[0][0], 20 * 128 + 63);
    EXPECT_EQ(r.tap_index[2][0], 21 * 128 + 63);
    // The position is 20.8333, so the lower row gets 0.8333. Times the column weight of 0.5,
    // corner 2 weighs about 0.4167.
    const float wy = static_cast<float>(128.0 / 6.0 - 0.5 - 20.0);
    EXPECT_FLOAT_EQ(r.tap_weight[2][0], wy * 0.5f);

    // A rebuild replaces the tables.
    r.build_pos_embed_taps(2, 2);
    // The previous call left three entries per corner. Exactly four now shows that the tables are
    // not appended to.
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(r.tap_index[k].size(), 4u);
        EXPECT_EQ(r.tap_weight[k].size(), 4u);
    }
}

QueryFormerConfig small_query_former() {
    QueryFormerConfig c;
    c.num_queries = 8, c.hidden_size = 128, c.num_heads = 4, c.intermediate_size = 256;
    return c;
}

// The output width of 160 differs from the hidden 128, so a result that skipped the projector
// would have the wrong shape.
TextProjectionConfig small_text_projection() {
    TextProjectionConfig c;
    c.hidden_size = 128, c.intermediate_size = 192, c.num_layers = 2, c.num_heads = 4, c.out_dim = 160;
    return c;
}

// The codebook's 64 entries and the prior width of 48 are repeated as literal loop bounds and
// strides in the nearest-row search of the torch comparison. A change here has to be made there
// and in the stored references too.
SigVQConfig small_sigvq() {
    SigVQConfig c;
    c.image_size = 128, c.hidden_size = 96, c.intermediate_size = 192, c.num_layers = 2, c.num_heads = 4;
    c.codebook_size = 64, c.codebook_dim = 32, c.prior_dim = 48;
    return c;
}

TEST(LLaDAImageConnectors, SmallNetworksMatchTorch) {
    // The overrides are keyed by the names that get_desc returns and must outlive the construction
    // of the runners, so they are declared before them.
    vx_test::ScopedNetworkOverride qo("llada_image_queryformer", {small_query_former(), ""});
    vx_test::ScopedNetworkOverride to("llada_image_text_projection", {small_text_projection(), ""});
    vx_test::ScopedNetworkOverride so("llada_image_sigvq", {small_sigvq(), ""});

    Seeded<QueryFormerRunner> qf("queryformer");
    // A 2-D input gives a 2-D result, a trailing batch of 1 a 3-D one.
    const vx::Tensor<float> tokens({128, 7}, vx_test::fixture_values("qf.tokens", 128 * 7, -1.0, 1.0));
    const vx::Tensor<float> q = qf.r.runner->compute(vx_test::kComputeThreads, tokens);
    // Seven tokens go in and eight come out: the output length is num_queries, not the length of
    // the input.
    ASSERT_EQ(q.shape(), (vx::TensorShape{128, 8}));
    EXPECT_TRUE(vx_test::near(q.values(), ref("qf.y"), 1e-4));
    const vx::Tensor<float> q3 =
        qf.r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({128, 7, 1}, tokens.values()));
    EXPECT_EQ(q3.shape(), (vx::TensorShape{128, 8, 1}));

    Seeded<TextProjectionRunner> tp("text_projection");
    const vx::Tensor<float> hidden({128, 6}, vx_test::fixture_values("tp.hidden", 128 * 6, -1.0, 1.0));
    const vx::Tensor<float> y = tp.r.runner->compute(vx_test::kComputeThreads, hidden);
    ASSERT_EQ(y.shape(), (vx::TensorShape{160, 6}));
    EXPECT_TRUE(vx_test::near(y.values(), ref("tp.y"), 1e-4));

    Seeded<SigVQRunner> sv("sigvq");
    // In patches of 16, 84 pixels give 5 columns and 52 give 3 rows, with 4 pixels left over on
    // each axis.
    const vx::Tensor<float> image({84, 52, 3, 1},
                                  vx_test::fixture_values("sv.image", 84 * 52 * 3, -1.0, 1.0, 1.0 / 1024));
    const vx::Tensor<float> e = sv.r.runner->compute(vx_test::kComputeThreads, image);
    ASSERT_EQ(e.shape(), (vx::TensorShape{48, 15, 1})); // 5 x 3 patches, the remainder dropped
    EXPECT_TRUE(vx_test::near(e.values(), ref("sv.y"), 1e-4));
    // The vision tower's tokens, before the code choice hides small differences.
    SigVQRunner&      run      = *sv.r.runner;
    const auto        encode   = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = run.new_graph_custom(16384);
        ggml_tensor* x  = run.make_optional_input(image);
        // Rows come before columns, so the 5 x 3 patch image is passed as (3, 5). The tables have
        // to be built before the loop takes their data pointers, because a rebuild replaces them.
        run.build_pos_embed_taps(3, 5);
        std::vector<ggml_tensor*> index, weight;
        for (int k = 0; k < 4; ++k) {
            index.push_back(ggml_new_tensor_1d(run.compute_ctx, GGML_TYPE_I32, 15));
            // The shape 1 x 15 holds one factor per token, which ggml can broadcast over all the
            // features of that token's position row.
            weight.push_back(ggml_new_tensor_2d(run.compute_ctx, GGML_TYPE_F32, 1, 15));
            run.set_backend_tensor_data(index[k], run.tap_index[k].data());
            run.set_backend_tensor_data(weight[k], run.tap_weight[k].data());
        }
        GGMLRunnerContext ctx = run.get_context(gf);
        ggml_build_forward_expand(gf, run.model.encode(&ctx, x, index, weight));
        return gf;
    };
    // The qualified call runs the base class's compute on the custom graph instead of the runner's
    // own compute, which takes an image and gives the final embedding.
    const auto tower = run.GGMLRunner::compute(encode, vx_test::kComputeThreads, true);
    ASSERT_TRUE(tower.has_value());
    EXPECT_TRUE(vx_test::near(tower->values(), ref("sv.tokens"), 1e-4));

    // The code id of every token: the nearest row of the per-code outputs.
    const std::vector<float>& table = ref("sv.table");
    const std::vector<float>& ids   = ref("sv.ids");
    for (int tok = 0; tok < 15; ++tok) {
        // The search keeps the smallest squared distance; a root would not change the order. With
        // the strict comparison, the lower id wins a tie. Token 2, for example, occupies values 96
        // to 143 of the output.
        int    best = -1;
        double dist = 1e30;
        for (int id = 0; id < 64; ++id) {
            double d = 0;
            for (int f = 0; f < 48; ++f) {
                const double diff = e.values()[tok * 48 + f] - table[id * 48 + f];
                d += diff * diff;
            }
            if (d < dist) {
                dist = d, best = id;
            }
        }
        EXPECT_EQ(best, static_cast<int>(ids[tok])) << "token " << tok;
    }
}

// An unusable input is reported by an empty result, not by an exception. The cases are a width of
// 15 that holds no whole patch, four channels instead of three, tokens 64 wide for a network of
// width 128, and a tensor without data.
TEST(LLaDAImageConnectors, RefusesInputsOfOtherShapes) {
    vx_test::ScopedNetworkOverride so("llada_image_sigvq", {small_sigvq(), ""});
    vx_test::ScopedNetworkOverride qo("llada_image_queryformer", {small_query_former(), ""});
    Seeded<SigVQRunner>       sv("sigvq");
    Seeded<QueryFormerRunner> qf("queryformer");
    EXPECT_TRUE(sv.r.runner->compute(1, vx::Tensor<float>({15, 40, 3, 1})).empty()); // narrower than a patch
    EXPECT_TRUE(sv.r.runner->compute(1, vx::Tensor<float>({32, 32, 4, 1})).empty());
    EXPECT_TRUE(qf.r.runner->compute(1, vx::Tensor<float>({64, 3})).empty());
    EXPECT_TRUE(qf.r.runner->compute(1, vx::Tensor<float>()).empty());
}

} // namespace
