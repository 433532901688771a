// Reading the Anima block count from checkpoint names, and the parameters the
// network is made of.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/anima/anima_model.h"
#include "support/capture.h"

namespace {

// Checks how the network is sized from a checkpoint and which parameters it then declares. The
// first test feeds lists of bare names to the detection and compares the resulting configuration
// and its log line. The second builds a two-block network without weight data, collects its
// parameters and compares their number, a sample of extents and some names that must not occur.
// Both work under the prefix below, which is joined to the rest of a name by a dot.
const std::string kNet = "model.diffusion_model.net";

TensorStorageMap names(const std::vector<std::string>& list) {
    TensorStorageMap out;
    for (const std::string& name : list) {
        // Every entry gets the same type and extent, so differences between the cases can come
        // only from the names and the prefix.
        out[name] = vx_test::storage(name, GGML_TYPE_F32, {4});
    }
    return out;
}

TEST(AnimaConfig, CountsMainBlocksOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string prefix;
        int64_t layers;
        bool logged;
    };
    // The count is the highest block index plus one, not the number of blocks seen: indices 0 and
    // 40 give 41. Where nothing matches, the default of 28 stays and nothing is logged, which is
    // how the first case, also 28, differs from a default. With an empty prefix the adapter's
    // "blocks.5." matches too and gives 6, whereas under the network's prefix it is passed over.
    const std::vector<Case> cases = {
        {"highest block 27", {kNet + ".blocks.3.self_attn.q_proj.weight", kNet + ".blocks.27.mlp.layer2.weight",
                              kNet + ".blocks.10.mlp.layer1.weight"}, kNet, 28, true},
        {"gaps", {kNet + ".blocks.0.mlp.layer1.weight", kNet + ".blocks.40.mlp.layer1.weight"}, kNet, 41, true},
        {"adapter blocks are not main blocks",
         {kNet + ".llm_adapter.blocks.5.norm_mlp.weight", kNet + ".blocks.1.mlp.layer1.weight"}, kNet, 2, true},
        {"no main block keeps the default", {kNet + ".llm_adapter.blocks.5.norm_mlp.weight"}, kNet, 28, false},
        {"an index that is no number counts as 0", {kNet + ".blocks.x.weight"}, kNet, 1, true},
        {"no dot after the index", {kNet + ".blocks.9"}, kNet, 28, false},
        {"empty prefix matches any blocks.", {"llm_adapter.blocks.5.norm_mlp.weight", "blocks.2.x"}, "", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const Anima::AnimaConfig config = Anima::AnimaConfig::detect_from_weights(names(c.names), c.prefix);
        EXPECT_EQ(config.num_layers, c.layers);
        // The widths are the same in every case, with 16 heads of 128 making up 2048.
        EXPECT_EQ(config.hidden_size, 2048);
        EXPECT_EQ(config.num_heads, 16);
        EXPECT_EQ(config.head_dim, 128);
        const std::string line = "anima: num_layers = " + std::to_string(c.layers) +
                                 ", hidden_size = 2048, num_heads = 16, head_dim = 128";
        EXPECT_EQ(log.count(line), c.logged ? 1u : 0u);
        // Counting the bare tag as well rules out a second, differently worded line.
        EXPECT_EQ(log.count("anima:"), c.logged ? 1u : 0u);
        for (const vx_test::LogLine& l : log.lines()) {
            EXPECT_EQ(l.level, VX_LOG_VERBOSE) << l.text;
        }
    }
}

TEST(AnimaNet, ParametersFollowTheCheckpointNames) {
    Anima::AnimaConfig c;
    c.num_layers          = 2;
    // no_alloc keeps this to tensor headers; the full-width weights are never allocated.
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
    Anima::AnimaNet net(c);
    net.init(scratch, TensorStorageMap{}, kNet);
    std::map<std::string, ggml_tensor*> all;
    net.get_param_tensors(all, kNet);
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const auto& [name, t] : all) {
        // The extra 1 drops the dot after the prefix. Extents are copied because the tensors
        // vanish with the scratch context.
        shapes[name.substr(kNet.size() + 1)] = std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
    }
    ggml_free(scratch);

    // Per main block 20 tensors, per adapter block 19.
    EXPECT_EQ(shapes.size(), 3u + 1u + 2u * 20u + 3u + (1u + 6u * 19u + 3u));
    // Extents are in ggml order, input width first, so {1024, 2048} maps 1024 to 2048. Some follow
    // from others: 6144 is 3 * 2048, 4096 in the final layer is 2 * 2048, and the norms of 128 and
    // 64 are one head wide, the latter being 1024 / 16.
    const std::map<std::string, std::vector<int64_t>> expected = {
        {"x_embedder.proj.1.weight", {68, 2048}},
        {"t_embedder.1.linear_1.weight", {2048, 2048}},
        {"t_embedder.1.linear_2.weight", {2048, 6144}},
        {"t_embedding_norm.weight", {2048}},
        {"blocks.1.adaln_modulation_self_attn.1.weight", {2048, 256}},
        {"blocks.1.adaln_modulation_mlp.2.weight", {256, 6144}},
        {"blocks.1.self_attn.output_proj.weight", {2048, 2048}},
        {"blocks.1.cross_attn.k_proj.weight", {1024, 2048}},
        {"blocks.1.cross_attn.v_proj.weight", {1024, 2048}},
        {"blocks.1.cross_attn.q_norm.weight", {128}},
        {"blocks.1.mlp.layer1.weight", {2048, 8192}},
        {"blocks.1.mlp.layer2.weight", {8192, 2048}},
        {"final_layer.adaln_modulation.2.weight", {256, 4096}},
        {"final_layer.linear.weight", {2048, 64}},
        {"llm_adapter.embed.weight", {1024, 32128}},
        {"llm_adapter.blocks.5.self_attn.o_proj.weight", {1024, 1024}},
        {"llm_adapter.blocks.5.cross_attn.k_norm.weight", {64}},
        {"llm_adapter.blocks.5.norm_cross_attn.weight", {1024}},
        {"llm_adapter.blocks.5.mlp.0.weight", {1024, 4096}},
        {"llm_adapter.blocks.5.mlp.0.bias", {4096}},
        {"llm_adapter.blocks.5.mlp.2.bias", {1024}},
        {"llm_adapter.out_proj.bias", {1024}},
        {"llm_adapter.norm.weight", {1024}},
    };
    for (const auto& [name, ne] : expected) {
        auto it = shapes.find(name);
        // The assertion ends the test on a missing name, so the end iterator is not dereferenced
        // below.
        ASSERT_NE(it, shapes.end()) << name;
        EXPECT_EQ(it->second, ne) << name;
    }
    // Indices 2 and 6 are one past the last main and adapter block. The others guard differences
    // between the two kinds of block: only the adapter's feed-forward layers have biases, and its
    // output projection is o_proj where the main blocks use output_proj.
    for (const char* absent : {"blocks.2.mlp.layer1.weight", "blocks.0.mlp.layer1.bias", "llm_adapter.blocks.6.mlp.0.bias",
                               "final_layer.adaln_modulation.norm.weight", "blocks.0.self_attn.o_proj.weight"}) {
        EXPECT_EQ(shapes.count(absent), 0u) << absent;
    }
}

} // namespace
