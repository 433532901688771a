// Detection of the ZoduRuv-U3 configuration from stored tensor shapes: the
// output head bank, the sizes, the block count and the low-rank ranks, and
// the load of a checkpoint whose block indices have a gap.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"
#include "model/diffusion/minimax_h3/minimax_h3_config.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"

namespace {

using MiniMaxH3::Config;

// Builds catalogues of tensor names and shapes, without data, and checks the configuration that
// detection derives from them or the error it throws. Catalogue puts the common prefix before each
// name, and detection_error turns a refusal into a string so that good and bad cases fit one
// table. The last test goes further: it writes a real file, detects from the loaded catalogue,
// builds the network from the result and tries to load it.
const std::string kConfigPrefix = "model.diffusion_model";

struct Catalogue {
    TensorStorageMap map;
    // Returns the stored entry so that a caller can set further fields on it, as the packed 4-bit
    // case does. Adding a name twice replaces the earlier entry.
    TensorStorage& add(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F16) {
        return map[kConfigPrefix + "." + name] = vx_test::storage(kConfigPrefix + "." + name, type, ne);
    }
};

// An empty string means that detection succeeded. Only std::runtime_error is turned into text;
// another exception type would escape and fail the test.
std::string detection_error(const TensorStorageMap& map) {
    try {
        Config::detect_from_weights(map, kConfigPrefix);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(MiniMaxH3Config, OutputHeadBankMatchesTheCheckpointKind) {
    const std::string six = "RoroRuv-A3-Vedid requires a checkpoint with its six-step PDD heads included";
    struct Case {
        const char* what;
        bool audio;
        int64_t heads_out; // extent 1 of the video head; 0: absent
        int64_t steps;     // when it loads
        std::string error;
    };
    // An audio input marks a video checkpoint, which must have one head; without it the checkpoint
    // counts as an image one and must have six. One head is 24 x 2 x 2 = 96 outputs, so 576 is six
    // heads, 288 three, and 100 no whole number. A missing head passes as one head for video but
    // is refused for image. The steps of the failing rows are not read.
    const std::vector<Case> cases = {
        {"video, one head", true, 96, 1, ""},
        {"video, head bank", true, 576, 0, "unsupported ZoduRuv-U3 output head bank"},
        {"video, no head stored", true, 0, 1, ""},
        {"image, head bank", false, 576, 6, ""},
        {"image, one head", false, 96, 0, six},
        {"image, no head stored", false, 0, 0, six},
        {"image, not a multiple of the head", false, 100, 0, "invalid ZoduRuv-U3 output head shape"},
        {"video, three heads", true, 288, 0, "unsupported ZoduRuv-U3 output head bank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Catalogue cat;
        cat.add("video_patch_proj.weight", {96, 64}); // 24 channels of 2 x 2 patches
        if (c.audio) {
            cat.add("audio_patch_proj.weight", {32, 64});
        }
        if (c.heads_out > 0) {
            cat.add("final_layer.video_out.weight", {64, c.heads_out});
        }
        EXPECT_EQ(detection_error(cat.map), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(Config::detect_from_weights(cat.map, kConfigPrefix).pdd_num_inference_steps, c.steps);
        }
    }
}

TEST(MiniMaxH3Config, SizesComeFromTheMarkerTensors) {
    Catalogue cat;
    // 48 stored values of two 4-bit numbers each are 96 inputs, and 96 / (2 x 2) gives 24
    // channels. Read as it stands, 48 would give 12.
    cat.add("video_patch_proj.weight", {48, 320}).w4_convrot_kind = 1; // packed 4-bit: width 96
    cat.add("audio_patch_proj.weight", {16, 320});
    cat.add("final_layer.video_out.weight", {320, 96});
    cat.add("condition_proj.weight", {100, 320});
    cat.add("time_embedder.proj_in.weight", {64, 128});
    cat.add("time_embedder.proj_out.weight", {128, 96});
    cat.add("rope.inv_freq", {8}, GGML_TYPE_F32);
    cat.add("blocks.0.attn.q_norm.weight", {32}, GGML_TYPE_F32);
    cat.add("blocks.0.attn.q_proj.down.weight", {320, 256});
    cat.add("blocks.0.attn.q_proj.up.weight", {256, 6144});
    cat.add("blocks.0.attn.k_proj.weight", {320, 6144});
    cat.add("blocks.0.mlp.fc1.down.weight", {320, 40});
    // The up matrix puts out both halves of the gated activation, so the feed-forward width is
    // 1400 / 2 = 700, which is also the input width of fc2.down below.
    cat.add("blocks.0.mlp.fc1.up.weight", {40, 1400});
    cat.add("blocks.1.attn.out_proj.down.weight", {6144, 12});
    cat.add("blocks.1.mlp.fc2.down.weight", {700, 9});
    // A single norm is enough for block 2 to count as a layer; its ranks stay 0, meaning dense
    // projections.
    cat.add("blocks.2.norm1.weight", {320}, GGML_TYPE_F32);
    cat.add("token_refiner.blocks.0.norm1.weight", {320}, GGML_TYPE_F32);

    Config c = Config::detect_from_weights(cat.map, kConfigPrefix);
    EXPECT_EQ(c.video_latent_channels, 24);
    EXPECT_EQ(c.hidden, 320);
    EXPECT_EQ(c.audio_latent_channels, 16);
    EXPECT_EQ(c.pdd_num_inference_steps, 1);
    EXPECT_EQ(c.text_dim, 100);
    EXPECT_EQ(c.time_freq_dim, 64);
    EXPECT_EQ(c.time_hidden_dim, 128);
    EXPECT_EQ(c.time_embed_dim, 96);
    EXPECT_EQ(c.adaln_curve, 0);
    EXPECT_EQ(c.rope_freqs, 8);
    EXPECT_EQ(c.head_dim, 32);
    EXPECT_EQ(c.heads, 192); // 6144 / 32 from the query's "up" matrix
    EXPECT_EQ(c.ffn, 700);
    EXPECT_EQ(c.layers, 3);
    EXPECT_EQ(c.refiner_layers, 1);
    EXPECT_FALSE(c.two_time);
    ASSERT_EQ(c.low_rank.size(), 3u);
    // The zeros matter as much as the ranks: k_proj is stored dense in block 0, and blocks 1 and 2
    // store no query at all.
    const std::vector<int64_t> ranks = {c.low_rank[0].q_rank,   c.low_rank[0].k_rank,   c.low_rank[0].fc1_rank,
                                        c.low_rank[1].out_rank, c.low_rank[1].fc2_rank, c.low_rank[1].q_rank,
                                        c.low_rank[2].q_rank};
    EXPECT_EQ(ranks, (std::vector<int64_t>{256, 0, 40, 12, 9, 0, 0}));

    // A learned time table replaces the time embedder's sizes; a second time embedder sets two_time.
    cat.add("adaln_t_table", {48, 7}, GGML_TYPE_F32);
    cat.add("endpoint_time_embedder.proj_in.weight", {64, 128});
    c = Config::detect_from_weights(cat.map, kConfigPrefix);
    EXPECT_EQ(c.time_embed_dim, 48);
    EXPECT_EQ(c.adaln_curve, 7);
    // time_embedder.proj_in is still in the catalogue with 64 and 128, yet neither size is used
    // once the table exists.
    EXPECT_EQ(c.time_freq_dim, 256);
    EXPECT_EQ(c.time_hidden_dim, 5376);
    EXPECT_TRUE(c.two_time);

    // The head count: a packed projection first, then the query's "up", then a dense query.
    struct Heads {
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        int64_t heads;
    };
    // Head size is 32 throughout. The packed 384 is split by three first, 384 / (3 x 32) = 4, and
    // wins over the 6144 / 32 = 192 of the up matrix beside it. Three slices of 128 add up to the
    // same 384. In the third case 256 / 32 = 8 wins over 64 / 32 = 2. With no projection stored
    // the default of 56 remains.
    const std::vector<Heads> head_cases = {
        {{{"qkv_proj.weight", {320, 384}}, {"q_proj.up.weight", {8, 6144}}}, 4},
        // the fused projection stored as query, key and value slices (diffusers files)
        {{{"qkv_proj.weight", {320, 128}}, {"qkv_proj.weight.1", {320, 128}}, {"qkv_proj.weight.2", {320, 128}}}, 4},
        {{{"q_proj.up.weight", {8, 256}}, {"q_proj.weight", {320, 64}}}, 8},
        {{{"q_proj.weight", {320, 64}}}, 2},
        {{}, 56},
    };
    for (const Heads& h : head_cases) {
        Catalogue one;
        // Needed for detection to get as far as the heads: with neither an audio input nor an
        // output head, the catalogue would be refused as an image checkpoint without its six
        // heads.
        one.add("audio_patch_proj.weight", {16, 320});
        one.add("blocks.0.attn.q_norm.weight", {32}, GGML_TYPE_F32);
        for (const auto& [name, ne] : h.tensors) {
            one.add("blocks.0.attn." + name, ne);
        }
        EXPECT_EQ(Config::detect_from_weights(one.map, kConfigPrefix).heads, h.heads) << h.heads;
    }

    // Nothing but an audio input: every other field keeps its default.
    Catalogue bare;
    bare.add("audio_patch_proj.weight", {8, 10});
    c = Config::detect_from_weights(bare.map, kConfigPrefix);
    // The audio projection's 10 is not taken as the hidden size, which stays at its default.
    EXPECT_EQ(c.hidden, 5376);
    EXPECT_EQ(c.video_latent_channels, 24);
    EXPECT_EQ(c.heads, 56);
    EXPECT_EQ(c.head_dim, 128);
    EXPECT_EQ(c.ffn, 14336);
    EXPECT_EQ(c.layers, 0);
}

TEST(MiniMaxH3Config, BlocksAreCountedByDistinctIndex) {
    Catalogue cat;
    for (const char* name : {"blocks.0.norm1.weight", "blocks.1.norm1.weight", "blocks.5.norm1.weight",
                             "blocks.5.norm2.weight", "blocks.05.attn.q_norm.weight", "blocks.extra",
                             "token_refiner.blocks.2.norm1.weight"}) {
        cat.add(name, {4}, GGML_TYPE_F32);
    }
    // The indices are 0, 1 and 5. The second tensor of block 5 and the spelling "05" add nothing,
    // and the refiner's block 2 is left out because its name does not start with this prefix.
    EXPECT_EQ(Config::count_blocks(cat.map, kConfigPrefix + ".blocks."), 3);
    EXPECT_EQ(Config::count_blocks(cat.map, kConfigPrefix + ".token_refiner.blocks."), 1);
    cat.add("blocks.x.norm1.weight", {4}, GGML_TYPE_F32); // no digits: index 0
    cat.add("blocks.9x.norm1.weight", {4}, GGML_TYPE_F32); // leading digits: index 9
    // Index 0 is already present, so only 9 is new: 0, 1, 5 and 9.
    EXPECT_EQ(Config::count_blocks(cat.map, kConfigPrefix + ".blocks."), 4);
    EXPECT_EQ(Config::count_blocks(cat.map, "other."), 0);
}

// A checkpoint whose blocks carry the indices 0 and 7: two blocks are
// detected, ranks are read for blocks 0 and 1, and the network of two blocks
// fails to load because block 1 is not stored.
TEST(MiniMaxH3Config, BlockIndexGapCountsTwoBlocksAndFailsTheLoad) {
    Config small;
    small.hidden         = 16;
    small.heads          = 2;
    small.head_dim       = 8;
    small.ffn            = 8;
    small.time_embed_dim = 8;
    // This block only supplies names and shapes for the file. Its prefix "x" puts "x." before each
    // name, which substr(2) removes again below.
    MiniMaxH3::TransformerBlock shape_source(small, {});
    vx_test::BlockParams shapes;
    shapes.init(shape_source, "x");

    std::vector<loading_test::StoredTensor> stored;
    auto store = [&](const std::string& name, std::vector<int64_t> ne) {
        loading_test::StoredTensor s;
        s.name  = kConfigPrefix + "." + name;
        s.dtype = "F32";
        int64_t count = 1;
        // safetensors lists the slowest extent first and ggml the fastest, so the shape is
        // reversed: {4, 16} is stored as [16, 4]. The element count does not depend on the order.
        for (auto it = ne.rbegin(); it != ne.rend(); ++it) {
            s.shape.push_back(*it);
            count *= *it;
        }
        s.bytes = loading_test::raw(std::vector<float>(static_cast<size_t>(count), 0.5f));
        stored.push_back(std::move(s));
    };
    // These three give detection what the blocks do not: the audio input makes it a video
    // checkpoint, which may lack an output head, the video input gives the hidden size 16 and the
    // time projection the embedding size 8.
    store("audio_patch_proj.weight", {4, 16});
    store("video_patch_proj.weight", {8, 16});
    store("time_embedder.proj_out.weight", {4, 8});
    for (const char* block : {"blocks.0.", "blocks.7."}) {
        for (const auto& [name, t] : shapes.tensors) {
            store(block + name.substr(2), vx_test::extents(t));
        }
    }
    store("blocks.7.attn.q_proj.down.weight", {16, 5}); // never looked at
    const std::string path =
        loading_test::write_safetensors(vx_test::temp_dir() + "/minimax_h3_gap.safetensors", stored);

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    const Config c = Config::detect_from_weights(loader.tensor_storage_map, kConfigPrefix);
    EXPECT_EQ(c.layers, 2);
    ASSERT_EQ(c.low_rank.size(), 2u);
    // The rank of 5 is stored under index 7, while ranks are looked up at positions 0 and 1, so
    // block 1 seems dense.
    EXPECT_EQ(c.low_rank[1].q_rank, 0);
    EXPECT_EQ(std::vector<int64_t>({c.hidden, c.heads, c.head_dim, c.ffn, c.time_embed_dim}),
              std::vector<int64_t>({16, 2, 8, 8, 8}));

    GGMLBlock root;
    for (int64_t j = 0; j < c.layers; ++j) {
        // The child's name contains the dot itself, so the parameters come out as "blocks.0..."
        // and "blocks.1..." under the prefix, as the loader expects them.
        root.blocks["blocks." + std::to_string(j)] =
            std::make_shared<MiniMaxH3::TransformerBlock>(c, c.low_rank[static_cast<size_t>(j)]);
    }
    vx_test::BlockParams p;
    p.init(root, kConfigPrefix);
    vx_test::LogCapture log;
    // The capture starts just before this call, so the counts below come from the load alone. It
    // reports the missing block 1 by name and has no message about block 0, whose tensors are in
    // the file.
    EXPECT_FALSE(loader.load_tensors(p.tensors));
    EXPECT_EQ(log.count("tensor '" + kConfigPrefix + ".blocks.1.norm1.weight' not in model file"), 1u);
    EXPECT_EQ(log.count("tensor '" + kConfigPrefix + ".blocks.0."), 0u);
}

} // namespace
