// The Wan image-embedding projection: the optional positional table, the
// output against torch for embeddings shorter than, as long as and longer
// than the table, and embeddings that do not fit.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "model/common/block.h"
#include "model/common/common_block/common_block_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::common_ref;
using vx_test::HelperGraph;

constexpr int64_t IN = 16, OUT = 12, POS = 6;

TEST(MLPProj, PositionalTableOnlyWithPositionalTokens) {
    for (int64_t pos : {int64_t{0}, POS}) {
        SCOPED_TRACE(pos);
        WAN::MLPProj proj(IN, OUT, pos);
        BlockParams  p;
        p.init(proj, "img_emb");
        std::set<std::string> names;
        for (const auto& [name, t] : p.tensors) {
            EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
            names.insert(name);
        }
        std::set<std::string> want = {"img_emb.proj.0.weight", "img_emb.proj.0.bias", "img_emb.proj.1.weight",
                                      "img_emb.proj.1.bias",   "img_emb.proj.3.weight", "img_emb.proj.3.bias",
                                      "img_emb.proj.4.weight", "img_emb.proj.4.bias"};
        if (pos > 0) {
            want.insert("img_emb.emb_pos");
            EXPECT_EQ(vx_test::extents(p.at("img_emb.emb_pos")), (std::vector<int64_t>{IN, POS, 1, 1}));
        }
        EXPECT_EQ(names, want);
        EXPECT_EQ(vx_test::extents(p.at("img_emb.proj.3.weight")), (std::vector<int64_t>{IN, OUT, 1, 1}));
    }
}

// A request's image embedding may hold fewer or more tokens than the table:
// the table covers the rows both have, every embedding row is kept.
TEST(MLPProj, MatchesTorchForEveryTokenCount) {
    for (bool table : {true, false}) {
        for (int64_t tokens : {4, 6, 9}) {
            SCOPED_TRACE(std::string(table ? "with" : "without") + " table, tokens " + std::to_string(tokens));
            WAN::MLPProj proj(IN, OUT, table ? POS : 0);
            BlockParams  p;
            p.init(proj, "img_emb");
            vx_test::fill_from_refs(p, "img_emb", "mlp");
            HelperGraph  g(vx_test::helper_backend());
            const auto   x = "mlp.x" + std::to_string(tokens);
            ggml_tensor* y = proj.forward(&g.rc, g.f32(common_ref(x), IN, tokens, 2));
            EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{OUT, tokens, 2, 1}));
            const auto want = std::string(table ? "mlp.pos.y" : "mlp.plain.y") + std::to_string(tokens);
            EXPECT_TRUE(vx_test::near(g.run(y), common_ref(want), 3e-3));
        }
    }
}

TEST(MLPProj, EmbeddingOfAnotherWidthIsRefused) {
    WAN::MLPProj proj(IN, OUT, POS);
    BlockParams  p;
    p.init(proj, "img_emb");
    HelperGraph g(vx_test::helper_backend());
    std::vector<float> x(static_cast<size_t>(12 * POS), 0.5f);
    EXPECT_THROW(proj.forward(&g.rc, g.f32(x, 12, POS)), std::runtime_error);
}

} // namespace
