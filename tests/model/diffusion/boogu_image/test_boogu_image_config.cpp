// Boogu Image sizes: detection from the catalogue's shapes, the block counts,
// the widths the blocks derive, and the checkpoints refused at construction.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/boogu_image/boogu_image_fixture.h"
#include "support/capture.h"

namespace {

using BooguImage::BooguImageConfig;
using boogu_test::kPrefix;
using boogu_test::parameter_shapes;

// Checks how a Boogu Image network's sizes are read from tensor names and shapes alone, without
// any weight data. Most tests fill a map with entry() records and either call the detection
// functions directly or construct a runner, which runs detection and refuses unsupported head
// widths by throwing. Sizes that the catalogue does not reveal fall back to defaults, so many rows
// hold just the few tensors that matter to them. Another test skips detection and looks at the
// parameter shapes of the default configuration.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    return TensorStorage(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
}

// Each row lists a partial catalogue and the full configuration expected from it. For the second
// row, 64 patch inputs / (2 * 2) = 16 channels, the embedder's output gives width 3072, 3072 / 96
// = 32 heads, 768 / 96 = 8 key/value heads, and 96 / 3 = 32 for each rotary axis.
TEST(BooguImageConfig, DetectsTheSizesFromTheCatalogue) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        // Expected values in the order the rows give them: channels in and out, width, caption
        // width, single-stream, double-stream and refiner counts, heads, key/value heads, head
        // width, rotary width.
        int64_t in, out, hidden, cap, single, dbl, refiners, heads, kv, head, rope;
        std::vector<int32_t> axes;
    };
    // The head counts are derived only when a norm_q weight reveals the head width. Without one
    // they stay at 28 and 7 even when another width is found, as in the row with width 2048.
    // Single-stream layers and refiners have a floor of one, while double-stream layers may be
    // zero. In the last row the refiner kinds reach indices 0, 3 and 1, so the count is 3 + 1 = 4.
    const Case cases[] = {
        {"no tensors under the prefix: one refiner of each kind, no double-stream, one single-stream layer",
         {{"other.single_stream_layers.5.attn.norm_q.weight", {96}}, {"other.x_embedder.weight", {64, 512}}},
         16, 16, 3360, 4096, 1, 0, 1, 28, 7, 120, 120, {40, 40, 40}},
        {"head width 96 from the single-stream layer, 768-wide keys",
         {{p + "x_embedder.weight", {64, 3072}},
          {p + "single_stream_layers.0.attn.norm_q.weight", {96}},
          {p + "single_stream_layers.0.attn.to_k.weight", {3072, 768}}},
         16, 16, 3072, 4096, 1, 0, 1, 32, 8, 96, 96, {32, 32, 32}},
        {"head width 96 from the double-stream layer alone",
         {{p + "x_embedder.weight", {64, 3072}},
          {p + "double_stream_layers.0.img_self_attn.norm_q.weight", {96}},
          {p + "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight", {3072, 768}}},
         16, 16, 3072, 4096, 1, 1, 1, 32, 8, 96, 96, {32, 32, 32}},
        {"keys without a head width keep the head defaults",
         {{p + "single_stream_layers.0.attn.to_k.weight", {3360, 240}}},
         16, 16, 3360, 4096, 1, 0, 1, 28, 7, 120, 120, {40, 40, 40}},
        {"the caption embedder gives the width and the caption width; the output layer the channels",
         {{p + "time_caption_embed.caption_embedder.1.weight", {2560, 2048}},
          {p + "norm_out.linear_2.weight", {2048, 128}}},
         16, 32, 2048, 2560, 1, 0, 1, 28, 7, 120, 120, {40, 40, 40}},
        {"a 1-D x_embedder.weight is no marker",
         {{p + "x_embedder.weight", {64}}},
         16, 16, 3360, 4096, 1, 0, 1, 28, 7, 120, 120, {40, 40, 40}},
        {"block counts: the largest index, refiners the largest of the three kinds",
         {{p + "single_stream_layers.12.attn.to_q.weight", {4, 4}},
          {p + "single_stream_layers.3.attn.to_q.weight", {4, 4}},
          {p + "double_stream_layers.1.img_norm1.norm.weight", {4}},
          {p + "noise_refiner.0.norm2.weight", {4}},
          {p + "ref_image_refiner.3.norm2.weight", {4}},
          {p + "context_refiner.1.norm2.weight", {4}}},
         16, 16, 3360, 4096, 13, 2, 4, 28, 7, 120, 120, {40, 40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        for (const auto& [name, ne] : c.entries) {
            m[name] = entry(name, ne);
        }
        const BooguImageConfig got = BooguImageConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(got.in_channels, c.in);
        EXPECT_EQ(got.out_channels, c.out);
        EXPECT_EQ(got.hidden_size, c.hidden);
        EXPECT_EQ(got.cap_feat_dim, c.cap);
        EXPECT_EQ(got.num_layers, c.single);
        EXPECT_EQ(got.num_double_stream_layers, c.dbl);
        EXPECT_EQ(got.num_refiner_layers, c.refiners);
        EXPECT_EQ(got.num_heads, c.heads);
        EXPECT_EQ(got.num_kv_heads, c.kv);
        EXPECT_EQ(got.head_dim, c.head);
        EXPECT_EQ(got.rope_dim, c.rope);
        EXPECT_EQ(got.axes_dim, c.axes);
        // Modulation input is capped at 1024. Every row here is wider than that, so the cap
        // applies each time; a width of 240 would stay 240.
        EXPECT_EQ(got.adaln_embed_dim, std::min<int64_t>(c.hidden, 1024));
    }
    {
        // The stored extent is half the real one: 32 * 2 = 64 inputs, and 64 / 4 = 16 channels.
        // Read without the doubling, the same shape would give 8.
        SCOPED_TRACE("a packed 4-bit x_embedder stores two inputs a value");
        TensorStorageMap m;
        m[p + "x_embedder.weight"]                 = entry(p + "x_embedder.weight", {32, 3360});
        // Set on the entry already in the map, since entry() takes only a name and a shape.
        m[p + "x_embedder.weight"].w4_convrot_kind = 1;
        EXPECT_EQ(BooguImageConfig::detect_from_weights(m, kPrefix).in_channels, 16);
    }
}

// The count is the largest index plus one, not the number of distinct blocks: indices 2 and 7 give
// 8. A catalogue with no match gives 0, and the minimum of one seen in the detection test is
// applied outside this function.
TEST(BooguImageConfig, CountBlocksReadsTheNumberAfterThePattern) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int64_t count;
    };
    const Case cases[] = {
        {"an empty catalogue", {}, 0},
        {"index 12", {p + "single_stream_layers.12.attn.to_q.weight"}, 13},
        {"the largest of several", {p + "single_stream_layers.2.x", p + "single_stream_layers.7.y"}, 8},
        {"no number counts as block 0", {p + "single_stream_layers.x.weight"}, 1},
        {"the pattern inside a longer name counts", {p + "extra_single_stream_layers.4.w"}, 5},
        {"names outside the prefix are skipped", {"first_stage_model.single_stream_layers.9.w"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        for (const std::string& name : c.names) {
            m[name] = entry(name, {4});
        }
        // The pattern ends in a dot so that the block index follows it directly.
        EXPECT_EQ(BooguImageConfig::count_blocks(m, kPrefix, "single_stream_layers."), c.count);
    }
}

// The feed-forward width is 4·D rounded up to a multiple of 256 (no 2/3
// factor), and every modulation reads min(D, 1024) values.
TEST(BooguImageConfig, TheDefaultNetworkHasTheReleasedWidths) {
    // Shapes of a default configuration, built without a catalogue. Keys are looked up with at(),
    // which throws if a parameter is missing, while count() serves for those that must be absent.
    const auto shapes = parameter_shapes(BooguImageConfig{});
    const std::string p = kPrefix + ".";
    // 4 * 3360 = 13440 lies between 52 * 256 = 13312 and 53 * 256 = 13568, so it rounds up to
    // 13568. Index 31 exists and 32 does not, which fixes the number of single-stream layers at
    // 32.
    EXPECT_EQ(shapes.at(p + "single_stream_layers.31.feed_forward.linear_1.weight"),
              (std::vector<int64_t>{3360, 13568}));
    EXPECT_EQ(shapes.at(p + "double_stream_layers.7.img_feed_forward.linear_2.weight"),
              (std::vector<int64_t>{13568, 3360}));
    // Four modulation vectors of the full width come from the 1024 capped inputs. The context
    // refiner has no such layer: its norm1 holds a plain weight, as checked below.
    EXPECT_EQ(shapes.at(p + "noise_refiner.1.norm1.linear.weight"), (std::vector<int64_t>{1024, 4 * 3360}));
    // Keys are narrower than the hidden size because 7 key/value heads of 120 serve the 28 query
    // heads: 7 * 120 = 840.
    EXPECT_EQ(shapes.at(p + "single_stream_layers.0.attn.to_k.weight"), (std::vector<int64_t>{3360, 7 * 120}));
    // 64 outputs are one 2 x 2 patch of 16 channels.
    EXPECT_EQ(shapes.at(p + "norm_out.linear_2.weight"), (std::vector<int64_t>{3360, 64}));
    EXPECT_EQ(shapes.at(p + "image_index_embedding"), (std::vector<int64_t>{3360, 5}));
    EXPECT_EQ(shapes.at(p + "context_refiner.0.norm1.weight"), (std::vector<int64_t>{3360}));
    EXPECT_EQ(shapes.count(p + "context_refiner.0.norm1.linear.weight"), 0u);
    EXPECT_EQ(shapes.count(p + "single_stream_layers.32.norm2.weight"), 0u);
}

// The head width is divided among three rotary axes, so it must be a multiple of 3. The check
// happens in the runner's constructor, and three tensors are enough to reach it.
TEST(BooguImageConfig, RefusesHeadWidthsTheRotaryAxesCannotShare) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        int64_t head;
        int64_t hidden;
        const char* message; // null: builds
    };
    const Case cases[] = {
        {"100 is neither 120 nor divisible by 3", 100, 200,
         "Boogu Image: unsupported model: head width 100 is neither 120 nor divisible by 3"},
        {"64 is not divisible by 3", 64, 128,
         "Boogu Image: unsupported model: head width 64 is neither 120 nor divisible by 3"},
        {"96 splits into three axes of 32", 96, 192, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        const std::string norm = p + "single_stream_layers.0.attn.norm_q.weight";
        const std::string emb  = p + "x_embedder.weight";
        const std::string keys = p + "single_stream_layers.0.attn.to_k.weight";
        // These three entries make a consistent network of two heads over one key/value head: for
        // 96, the width is 192 and the keys are 96 wide.
        m[norm]                = entry(norm, {c.head});
        m[emb]                 = entry(emb, {64, c.hidden});
        m[keys]                = entry(keys, {c.hidden, c.head});
        try {
            BooguImage::BooguImageRunner runner(vx_test::helper_backend(), m, kPrefix, VERSION_BOOGU_IMAGE,
                                           std::make_shared<vx_test::TestResidencyManager>());
            // Reached only when construction succeeded, which is right only for a row without a
            // message.
            EXPECT_EQ(c.message, nullptr) << "built";
        } catch (const std::runtime_error& e) {
            // Checked first, so that an unexpected refusal reports its text instead of comparing
            // it with a null string.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The runner receives only the tensors made from the small configuration, so the logged sizes show
// that detection recovers it: width 240 with heads of 120 gives 2 heads.
TEST(BooguImageConfig, ConstructionLogsTheDetectedSizesOnce) {
    // Opened before the runner is built, because the line is logged during construction.
    vx_test::LogCapture log;
    BooguImage::BooguImageRunner runner(vx_test::helper_backend(), boogu_test::catalogue(boogu_test::small_config()),
                                   kPrefix, VERSION_BOOGU_IMAGE, std::make_shared<vx_test::TestResidencyManager>());
    EXPECT_EQ(log.count("boogu_image: layers=1, double_stream_layers=1, refiner_layers=1, hidden=240, heads=2, "
                        "kv_heads=1, head_dim=120, in_channels=16, out_channels=16"),
              1u);
}

} // namespace
