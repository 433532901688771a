// The LTX timestep embedder: F32 weights whatever the file stores, and the
// output against torch.

#include <gtest/gtest.h>

#include "model/common/block.h"
#include "model/common/common_block/common_block_fixture.h"

namespace {

using vx_test::BlockParams;
using vx_test::common_ref;

// Only types and extents are read here, so init and get_param_tensors are called directly and no
// storage is allocated.
TEST(TimestepEmbedder, WeightsAreF32WhateverTheFileStores) {
    LTXAV::TimestepEmbedder te(128, 256);
    BlockParams            p;
    p.add("emb.linear_1.weight", GGML_TYPE_F16, {256, 128});
    p.add("emb.linear_2.weight", GGML_TYPE_Q8_0, {128, 128});
    te.init(p.ctx(), p.catalogue, "emb");
    te.get_param_tensors(p.tensors, "emb");
    EXPECT_EQ(te.frequency_embedding_size, 256);
    // The catalogue lists just the two weights; the biases are created without an entry, which
    // makes four parameters.
    ASSERT_EQ(p.tensors.size(), 4u);
    for (const auto& [name, t] : p.tensors) {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
    }
    // ne[0] is the input width: the first layer maps 256 frequency features to 128, the second 128
    // to 128.
    EXPECT_EQ(p.at("emb.linear_1.weight")->ne[0], 256);
    EXPECT_EQ(p.at("emb.linear_1.weight")->ne[1], 128);
    EXPECT_EQ(p.at("emb.linear_2.weight")->ne[0], 128);
}

TEST(TimestepEmbedder, MatchesTorch) {
    LTXAV::TimestepEmbedder te(16, 64);
    BlockParams            p;
    p.init(te, "te");
    // Prefix and tag are equal, so parameter names and array names coincide.
    vx_test::fill_from_refs(p, "te", "te");
    vx_test::HelperGraph g(vx_test::helper_backend());
    // Four timesteps give four rows of width 16.
    ggml_tensor*         y = te.forward(&g.rc, g.f32(common_ref("te.t"), 4));
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{16, 4, 1, 1}));
    // Sines of large arguments in single precision.
    EXPECT_TRUE(vx_test::near(g.run(y), common_ref("te.y"), 1e-4));
}

} // namespace
