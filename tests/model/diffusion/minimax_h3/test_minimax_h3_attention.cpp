// The ZoduRuv-U3 attention: which projections a block's ranks give, the
// token-chunked projection under the back-end's largest buffer, the
// attention over head groups under the budget, and batches whose entries
// match their runs alone.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_attention.h"
#include "support/fixture_values.h"

namespace {

using MiniMaxH3::Attention;
using MiniMaxH3::LowRankShape;

// ggml_n_dims drops trailing extents of 1, so a norm's weight is listed as {8} and a matrix as
// {in, out}.
std::map<std::string, std::vector<int64_t>> weight_shapes(Attention& attn) {
    vx_test::BlockParams p;
    p.init(attn, "attn");
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto& [name, t] : p.tensors) {
        out[name] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    return out;
}

TEST(MiniMaxH3Attention, RanksChooseDenseOrLowRankProjections) {
    using Shapes = std::map<std::string, std::vector<int64_t>>;
    // Both norms have the head size of 8, not the 16 of all heads together, and they are present
    // whichever projections are chosen.
    const Shapes norms = {{"attn.q_norm.weight", {8}}, {"attn.k_norm.weight", {8}}};
    struct Case {
        const char* what;
        LowRankShape shape;
        Shapes weights; // besides the norms
    };
    // A low-rank projection is a pair of matrices through the rank: down {32, 64}, then up {64,
    // 16}. A rank on the query or the value splits the packed matrix, whose 48 outputs are 3 x 2
    // heads x 8, and the projections without a rank become dense ones of 16. A rank on the output
    // alone leaves it packed.
    const std::vector<Case> cases = {
        {"all dense: one packed projection", {}, {{"attn.qkv_proj.weight", {32, 48}}, {"attn.out_proj.weight", {16, 32}}}},
        {"low-rank query alone",
         {64, 0, 0, 0, 0, 0},
         {{"attn.q_proj.down.weight", {32, 64}},
          {"attn.q_proj.up.weight", {64, 16}},
          {"attn.k_proj.weight", {32, 16}},
          {"attn.v_proj.weight", {32, 16}},
          {"attn.out_proj.weight", {16, 32}}}},
        {"low-rank value and output",
         {0, 0, 3, 4, 0, 0},
         {{"attn.q_proj.weight", {32, 16}},
          {"attn.k_proj.weight", {32, 16}},
          {"attn.v_proj.down.weight", {32, 3}},
          {"attn.v_proj.up.weight", {3, 16}},
          {"attn.out_proj.down.weight", {16, 4}},
          {"attn.out_proj.up.weight", {4, 32}}}},
        {"low-rank output alone keeps the packed projection",
         {0, 0, 0, 4, 0, 0},
         {{"attn.qkv_proj.weight", {32, 48}},
          {"attn.out_proj.down.weight", {16, 4}},
          {"attn.out_proj.up.weight", {4, 32}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attention attn(32, 2, 8, 1e-5f, c.shape);
        Shapes expected = c.weights;
        expected.insert(norms.begin(), norms.end());
        // The maps are compared whole, so a surplus weight fails just as a missing one does.
        EXPECT_EQ(weight_shapes(attn), expected);
    }
}

// Gives every weight of `attn` the fan-in values of its name.
void seed(Attention& attn, vx_test::BlockParams& p) {
    // The prefix is part of the names that seed the values. The host check further down relies on
    // this when it rebuilds the weight from "attn.qkv_proj.weight".
    p.init(attn, "attn");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// `count` rotations (cos, -sin, sin, cos) of angles seeded by `name`: the
// data of a rotary table [2, 2, pairs, tokens].
std::vector<float> rotations(const std::string& name, int64_t count) {
    // Each angle adds four floats, the rows of one 2 x 2 matrix. For 2 pairs and 16 tokens, 32
    // angles give 128 floats.
    std::vector<float> table;
    for (float a : vx_test::fixture_values(name, count, -3.0, 3.0)) {
        table.insert(table.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return table;
}

// q, k, v of 2500 tokens in segments of 1500 and 1000; the callback doubles
// the second segment. Each [D, H, N] made contiguous and stacked along extent 3.
struct Projection {
    std::vector<float> qkv;
    // Matrix products in the graph, which tell how many pieces the projection was cut into.
    int mul_mats = 0;
};

Projection project(Attention& attn, ggml_backend_t context_backend, size_t max_buffer) {
    vx_test::HelperGraph g(context_backend, 8192);
    // Set before project_qkv builds its nodes, because the cutting shows in the graph itself. The
    // unlimited runs pass 0.
    g.rc.max_buffer_size_override = max_buffer;
    ggml_tensor* a = g.f32(vx_test::fixture_values("h3.seg0", 16 * 1500, -1.0, 1.0), 16, 1500);
    ggml_tensor* b = g.f32(vx_test::fixture_values("h3.seg1", 16 * 1000, -1.0, 1.0), 16, 1000);
    // The factor is the segment index plus one, so segment 0 stays as it is and segment 1 is
    // doubled. A callback given the wrong index would change the values.
    Attention::QKV qkv = attn.project_qkv(&g.rc, {a, b}, [&](ggml_tensor* x, size_t i) {
        return ggml_scale(g.ctx(), x, static_cast<float>(i + 1));
    });
    // The segments come back joined along the tokens: 1500 + 1000 = 2500.
    EXPECT_EQ(vx_test::extents(qkv.q), (std::vector<int64_t>{8, 2, 2500, 1}));
    ggml_tensor* all = ggml_concat(g.ctx(), ggml_concat(g.ctx(), ggml_cont(g.ctx(), qkv.q), ggml_cont(g.ctx(), qkv.k), 3),
                                   ggml_cont(g.ctx(), qkv.v), 3);
    Projection out;
    out.qkv      = g.run(all);
    out.mul_mats = g.count_ops(GGML_OP_MUL_MAT);
    return out;
}

TEST(MiniMaxH3Attention, ProjectionChunksUnderTheLargestBufferGiveTheSameValues) {
    for (const LowRankShape& shape : {LowRankShape{}, LowRankShape{4, 0, 0, 0, 0, 0}}) {
        const bool packed = shape.q_rank == 0;
        SCOPED_TRACE(packed ? "packed" : "separate");
        Attention attn(16, 2, 8, 1e-5f, shape);
        vx_test::BlockParams p;
        seed(attn, p);
        // Packed needs one product per piece. With a rank on the query alone there are four: query
        // down, query up, key and value.
        const int per_chunk = packed ? 1 : 4; // matrices per projected piece
        // 1000 packed rows of 3·2·8 floats per buffer: chunks of 1000, 500 and 1000 tokens.
        const size_t max_buffer = 1000 * 48 * sizeof(float);
        const Projection whole   = project(attn, vx_test::helper_backend(), 0);
        const Projection chunked = project(attn, vx_test::helper_backend(), max_buffer);
        // Without a limit each of the two segments is one piece, giving 2 products when packed and
        // 8 when separate.
        EXPECT_EQ(whole.mul_mats, 2 * per_chunk);
        // The 1500 tokens are cut into 1000 and 500 and the second segment fits whole, so there
        // are three pieces: 3 products, or 12 when separate. Chunks don't span segments.
        EXPECT_EQ(chunked.mul_mats, 3 * per_chunk);
        // A tolerance of 0: each token is projected independently, so cutting between tokens must
        // not alter a value.
        EXPECT_TRUE(vx_test::near(chunked.qkv, whole.qkv, 0.0));
        // Without a back-end in the context no limit is looked at.
        EXPECT_EQ(project(attn, nullptr, max_buffer).mul_mats, 2 * per_chunk);

        if (packed) {
            // Layout: token 1700 (segment 1, doubled) holds q, k, v of W·2x, each head's 8 values together.
            std::vector<float> x = vx_test::fixture_values("h3.seg1", 16 * 1000, -1.0, 1.0);
            // Token 1700 of the joined sequence is token 1700 - 1500 = 200 of the second segment.
            std::vector<float> x1(x.begin() + 200 * 16, x.begin() + 201 * 16);
            for (float& v : x1) {
                v *= 2.0f;
            }
            const std::vector<float> w = vx_test::fan_in_values("attn.qkv_proj.weight",
                                                                p.at("attn.qkv_proj.weight")->ne, 2);
            const std::vector<float> y = vx_test::host_linear(x1, w, nullptr, 16, 48);
            for (int part = 0; part < 3; ++part) {
                // Each part fills 2500 x 16 = 40000 floats, and the token starts 1700 x 16 = 27200
                // floats into it. The key of this token is therefore at 67200.
                const size_t at = static_cast<size_t>(part) * 2500 * 16 + 1700 * 16;
                EXPECT_TRUE(vx_test::near(std::vector<float>(whole.qkv.begin() + at, whole.qkv.begin() + at + 16),
                                          std::vector<float>(y.begin() + part * 16, y.begin() + part * 16 + 16), 1e-5))
                    << part;
            }
        }
    }
}

TEST(MiniMaxH3Attention, HeadGroupsUnderTheBudgetMatchOneAttention) {
    constexpr int64_t D = 8, H = 56, N = 16, P = 2;
    Attention attn(32, H, D, 1e-5f, LowRankShape{});
    vx_test::BlockParams p;
    seed(attn, p);
    const std::vector<float> rope = rotations("h3.group.angles", P * N);
    // 8 x 16 x 4 = 512 bytes. The budgets below are fractions of 1073741824 bytes, so a budget of
    // 1 is one GiB.
    const double head_bytes = D * N * sizeof(float); // one head's query data
    struct Run {
        std::vector<float> y;
        std::vector<int64_t> groups; // heads per softmax, in order
    };
    auto run = [&](float budget) {
        // The budget is a member of the shared attention, so every run sets it again before
        // building its graph.
        attn.chunk_budget = budget;
        vx_test::HelperGraph g(vx_test::helper_backend(), 8192);
        auto in = [&](const char* name) {
            return g.f32(vx_test::fixture_values(name, D * H * N, -1.0, 1.0), D, H, N, 1);
        };
        ggml_tensor* y = attn.attend(&g.rc, {in("h3.q"), in("h3.k"), in("h3.v")}, g.f32(rope, 2, 2, P, N));
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{H * D, N, 1, 1}));
        Run r;
        r.y = g.run(y);
        // Each group of heads has its own softmax with the heads on extent 2. Reading them in node
        // order gives the sizes of the groups.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            ggml_tensor* node = ggml_graph_node(g.graph(), i);
            if (node->op == GGML_OP_SOFT_MAX) {
                r.groups.push_back(node->ne[2]);
            }
        }
        return r;
    };
    // A budget of 0 turns the grouping off, and this single pass over all 56 heads is the
    // reference for the cases below.
    const Run one = run(0.0f);
    EXPECT_EQ(one.groups, (std::vector<int64_t>{H}));
    struct Case {
        const char* what;
        float budget;
        std::vector<int64_t> groups;
    };
    // Room for 20.5 heads is rounded down to 20, and 56 heads split into 20, 20 and 16. The half
    // head keeps rounding to float from tipping the count to 19. A budget below one head still
    // takes one head at a time, giving 56 groups. All heads need 56 x 512 = 28672 bytes, far below
    // 2 GiB.
    const std::vector<Case> cases = {
        {"room for 20.5 heads", static_cast<float>(20.5 * head_bytes / 1073741824.0), {20, 20, 16}},
        {"room for less than one head", 1e-12f, std::vector<int64_t>(H, 1)},
        {"room for every head", 2.0f, {H}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Run r = run(c.budget);
        EXPECT_EQ(r.groups, c.groups);
        // The groups must also be put back in head order, or the values would not match the single
        // pass.
        EXPECT_TRUE(vx_test::near(r.y, one.y, 1e-6));
    }
}

TEST(MiniMaxH3Attention, EachBatchEntryMatchesItsOwnRun) {
    constexpr int64_t DIM = 16, D = 8, H = 2, N = 6, P = 2;
    Attention attn(DIM, H, D, 1e-5f, LowRankShape{});
    vx_test::BlockParams p;
    seed(attn, p);
    const std::vector<float> rope = rotations("h3.batch.angles", P * N);
    // Four entries of 16 x 6 = 96 floats each, one after another.
    const std::vector<float> x = vx_test::fixture_values("h3.batch.x", DIM * N * 4, -1.0, 1.0);
    // The attention of x [DIM, N, a, b] with or without the rotary table.
    auto run = [&](const std::vector<float>& values, int64_t a, int64_t b, bool rotary) {
        vx_test::HelperGraph g(vx_test::helper_backend(), 8192);
        ggml_tensor* in = g.f32(values, DIM, N, a, b);
        // A null table leaves the queries and keys unrotated.
        ggml_tensor* y  = attn.attend(&g.rc, attn.project_qkv(&g.rc, {in}), rotary ? g.f32(rope, 2, 2, P, N) : nullptr);
        // The two batch extents are folded into one, so 2 x 2 comes back as 4 entries.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{H * D, N, a * b, 1}));
        return g.run(y);
    };
    for (const bool rotary : {false, true}) {
        std::vector<float> alone;
        // Runs each entry as a batch of one and strings the results together in entry order.
        for (int entry = 0; entry < 4; ++entry) {
            const auto first = x.begin() + entry * DIM * N;
            const std::vector<float> y = run(std::vector<float>(first, first + DIM * N), 1, 1, rotary);
            alone.insert(alone.end(), y.begin(), y.end());
        }
        // 2 x 1 and 1 x 2 hold the same two entries on different extents and must give the same
        // answer. 2 x 2 also checks the order when both extents are folded.
        for (const auto& [a, b] : {std::pair<int64_t, int64_t>{2, 1}, {1, 2}, {2, 2}}) {
            SCOPED_TRACE(std::string(rotary ? "rotary, " : "") + "batch extents " + std::to_string(a) + " x " +
                         std::to_string(b));
            std::vector<float> part(x.begin(), x.begin() + DIM * N * a * b);
            // The batch used the first a x b entries, so the expected values are the same number
            // of single results from the front.
            std::vector<float> want(alone.begin(), alone.begin() + H * D * N * a * b);
            EXPECT_TRUE(vx_test::near(run(part, a, b, rotary), want, 1e-5));
        }
    }
}

} // namespace
