// Z-Image size detection on metadata-only catalogues of real and small
// checkpoint shapes: widths, channels, head counts from the query norm and the
// fused projection (or its stored parts), block counts from the names, packed 4-bit widths, names
// outside the prefix, and the summary line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/z_image/z_image_config.h"
#include "support/capture.h"

namespace {

using ZImage::ZImageConfig;

// Feeds catalogues of tensor names, types and extents, without any weight data, to the Z-Image
// size detection and checks every detected size, the settings that stay fixed and the logged
// summary. Each case lists entries that catalogue_of turns into a map under the prefix, and the
// result is compared with the case's Want. Sizes for which a catalogue has no evidence are
// expected to keep their defaults, so a case needs only the tensors it is about.
const std::string kConfigPrefix = "model.diffusion_model";

// Extents are in ggml order, input width first. A nonzero w4 marks packed 4-bit storage.
struct Entry {
    std::string local; // under the prefix; names starting with "/" are taken as they are
    std::vector<int64_t> ne;
    int32_t w4 = 0;
};

TensorStorageMap catalogue_of(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        // The slash is only a marker and is removed, leaving a name outside the prefix. A name
        // listed twice keeps its last entry.
        const std::string name = e.local[0] == '/' ? e.local.substr(1) : kConfigPrefix + "." + e.local;
        // Packed entries are stored as I8 with half the real input width in ne[0]; the kind set
        // below is what tells them from ordinary 8-bit data.
        TensorStorage ts       = vx_test::storage(name, e.w4 != 0 ? GGML_TYPE_I8 : GGML_TYPE_F16, e.ne);
        ts.w4_convrot_kind     = e.w4;
        map[name]              = ts;
    }
    return map;
}

// The released checkpoint's shapes; `qkv_rows` of its first main block.
std::vector<Entry> full_size(int64_t qkv_rows) {
    std::vector<Entry> entries = {
        {"x_embedder.weight", {64, 3840}},
        {"cap_embedder.0.weight", {2560}},
        {"cap_embedder.1.weight", {2560, 3840}},
        {"final_layer.linear.weight", {3840, 64}},
        {"layers.0.attention.q_norm.weight", {128}},
        {"layers.0.attention.qkv.weight", {3840, qkv_rows}},
        {"layers.0.feed_forward.w1.weight", {3840, 10240}},
        {"context_refiner.1.attention.out.weight", {3840, 3840}},
        {"noise_refiner.0.adaLN_modulation.0.weight", {256, 15360}},
    };
    // With blocks 0, 3, 17 and 29 present, the expected 30 is the highest number plus one, not the
    // number of blocks found. Block 3 comes last here and in string order, so keeping the last
    // number read would give 4.
    for (int i : {17, 29, 3}) {
        entries.push_back({"layers." + std::to_string(i) + ".ffn_norm2.weight", {3840}});
    }
    return entries;
}

TEST(ZImageConfig, DetectedFromNamesAndShapes) {
    // Filled by position, so the order of these fields must match every initialiser below.
    struct Want {
        int64_t hidden, in, out, layers, refiners, head_dim, heads, kv_heads, cap;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        Want want;
    };
    // These agree with each other: 3840 / 128 = 30 heads.
    const Want defaults{3840, 16, 16, 30, 2, 128, 30, 30, 2560};
    // Channels are the embedder width divided by the 2 * 2 patch: 64 gives 16, and 16 gives 4 in
    // the small network. Key/value heads follow from rows = head_dim * (heads + 2 * kv_heads):
    // 7680 / 128 = 60, less 30 heads, halved, is 15. For 3840 rows this leaves 0, which is raised
    // to 1. The small network has 512 / 32 = 16, less 8, halved: 4.
    const Case cases[] = {
        {"empty catalogue: the defaults", {}, defaults},
        {"names outside the prefix are not read",
         {{"/cond_stage_model.layers.40.attention.qkv.weight", {3840, 7680}},
          {"/x_embedder.weight", {64, 256}}},
         defaults},
        {"the released shapes", full_size(11520), defaults},
        {"a fused projection of 7680 rows: 15 key/value heads", full_size(7680),
         {3840, 16, 16, 30, 2, 128, 30, 15, 2560}},
        {"a fused projection of 3840 rows: at least one key/value head", full_size(3840),
         {3840, 16, 16, 30, 2, 128, 30, 1, 2560}},
        {"a projection stored in three parts counts the rows of all of them",
         [] {
             // The first part alone would give one key/value head; together the parts have 3840 +
             // 1920 + 1920 = 7680 rows, hence 15.
             std::vector<Entry> e = full_size(3840);
             e.push_back({"layers.0.attention.qkv.weight.1", {3840, 1920}});
             e.push_back({"layers.0.attention.qkv.weight.2", {3840, 1920}});
             return e;
         }(),
         {3840, 16, 16, 30, 2, 128, 30, 15, 2560}},
        {"a small network",
         {{"x_embedder.weight", {16, 256}},
          {"cap_embedder.1.weight", {96, 256}},
          {"final_layer.linear.weight", {256, 32}},
          {"layers.0.attention.q_norm.weight", {32}},
          {"layers.0.attention.qkv.weight", {256, 512}},
          {"layers.1.attention.out.weight", {256, 256}},
          {"noise_refiner.0.attention.out.weight", {256, 256}}},
         {256, 4, 8, 2, 1, 32, 8, 4, 96}},
        {"a head width without a fused projection keeps 30 key/value heads",
         {{"x_embedder.weight", {64, 1024}}, {"layers.0.attention.q_norm.weight", {64}}},
         {1024, 16, 16, 1, 2, 64, 16, 30, 2560}},
        {"packed 4-bit widths count two values per stored element",
         {{"x_embedder.weight", {32, 3840}, 1}, {"cap_embedder.1.weight", {1280, 3840}, 2}},
         defaults},
        {"control blocks raise the counts; the larger refiner decides",
         {{"control_layers.5.attention.out.weight", {3840, 3840}},
          {"context_refiner.0.ffn_norm1.weight", {3840}},
          {"control_noise_refiner.3.ffn_norm1.weight", {3840}}},
         {3840, 16, 16, 6, 4, 128, 30, 30, 2560}},
        {"a block number without digits is not counted",
         {{"layers.x.attention.out.weight", {3840, 3840}}, {"layers.", {4}}},
         defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must exist before the detection runs to catch its summary line; a new one per case keeps
        // the counts apart.
        vx_test::LogCapture log;
        const ZImageConfig got = ZImageConfig::detect_from_weights(catalogue_of(c.entries), kConfigPrefix);
        EXPECT_EQ(got.hidden_size, c.want.hidden);
        EXPECT_EQ(got.in_channels, c.want.in);
        EXPECT_EQ(got.out_channels, c.want.out);
        EXPECT_EQ(got.num_layers, c.want.layers);
        // Main and control blocks share one count per kind: control_layers.5 alone gives 6 layers,
        // and refiner blocks 0 and 3 give the larger of 1 and 4.
        EXPECT_EQ(got.num_refiner_layers, c.want.refiners);
        EXPECT_EQ(got.head_dim, c.want.head_dim);
        EXPECT_EQ(got.num_heads, c.want.heads);
        EXPECT_EQ(got.num_kv_heads, c.want.kv_heads);
        EXPECT_EQ(got.cap_feat_dim, c.want.cap);
        // never read from the weights
        EXPECT_EQ(got.patch_size, 2);
        EXPECT_EQ(got.multiple_of, 256);
        EXPECT_FLOAT_EQ(got.ffn_dim_multiplier, 2.6666667f);
        EXPECT_FLOAT_EQ(got.norm_eps, 1e-5f);
        EXPECT_TRUE(got.qk_norm);
        EXPECT_EQ(got.rope_theta, 256);
        EXPECT_EQ(got.axes_dims, (std::vector<int32_t>{32, 48, 48}));
        // The sum 32 + 48 + 48 stays 128 even where the detected head width is 32 or 64.
        EXPECT_EQ(got.axes_dim_sum, 128);
        // Built from the expected sizes, not the detected ones, so the log is checked
        // independently. Head width and caption width are not part of it.
        const std::string line =
            "z_image: num_layers = " + std::to_string(c.want.layers) + ", num_refiner_layers = " +
            std::to_string(c.want.refiners) + ", hidden_size = " + std::to_string(c.want.hidden) +
            ", num_heads = " + std::to_string(c.want.heads) + ", num_kv_heads = " + std::to_string(c.want.kv_heads) +
            ", in_channels = " + std::to_string(c.want.in) + ", out_channels = " + std::to_string(c.want.out);
        EXPECT_EQ(log.count(line), 1u);
    }
}

} // namespace
