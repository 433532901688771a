// The rotary table of text + a 32 x 32 grid + a reference grid against a
// float32 numpy re-implementation (tests/fixtures/rope/generate.py), in both
// value orders, without and with each wrapped axis: every value within 1 ulp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/rope.h"
#include "model/common/rope_circular.h"

namespace {

using Rope::EmbedNDLayout;

// The static is filled on the first call, so the file is read once, while a test runs and not
// during program start-up. The returned reference stays valid until the program ends.
const std::map<std::string, std::vector<float>>& refs() {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/rope/refs.bin");
    return arrays;
}

const std::vector<float>& reference(const std::string& name) {
    return vx_test::reference_array(refs(), name);
}

// Distance in units in the last place (0 for equal values and for ±0).
int64_t ulps(float a, float b) {
    // Float bits are sign and magnitude, so negative values are mapped to minus their magnitude to
    // get integers in numeric order. Neighbouring floats then differ by 1: 1.0 is 0x3f800000 and
    // the next float up is 0x3f800001. Both zeros map to 0. The result is 64 bits wide because the
    // distance between values of opposite sign can exceed an int32_t.
    auto ordered = [](float f) {
        int32_t i;
        // Copying the bytes is the defined way to read a float's bits; a pointer cast would break
        // the aliasing rules.
        std::memcpy(&i, &f, sizeof i);
        return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
    };
    return std::llabs(ordered(a) - ordered(b));
}

// The generators' sequence: 5 text tokens, a 64 x 64 latent in 2 x 2 patches
// (index 0), an 11 x 13 reference (6 x 7 tokens, index 1, column offset 32).
Rope::Embedding reference_embedding(EmbedNDLayout layout) {
    Rope::Embedding e;
    e.batch_size            = 1;
    e.layout                = layout;
    // Set before the grids are generated, since the first region begins here at 5 and the second
    // at 5 + 1024 = 1029. The grids must be generated in the order in which they are joined, or
    // the regions would point at the wrong tokens.
    e.positions.token_count = 5;
    e.ids = std::vector<std::vector<float>>(5, std::vector<float>(3, 0.0f));
    e.ids = Rope::concat_ids(e.ids, Rope::gen_flux_img_ids(64, 64, 2, 1, 3, 0, 0, 0, &e.positions), 1);
    e.ids = Rope::concat_ids(e.ids, Rope::gen_flux_img_ids(11, 13, 2, 1, 3, 1, 0, 32, &e.positions), 1);
    // The widths 4, 9 and 8 give 2 + 4 + 4 = 10 columns. The 9 covers an odd width, whose last
    // dimension adds no column.
    e.values = Rope::embed_nd(e.ids, 1, 10000.0f, {4, 9, 8}, layout, &e.frequencies);
    return e;
}

TEST(RopeReference, IdsRegionsAndFrequencies) {
    const Rope::Embedding e = reference_embedding(EmbedNDLayout::RotationMatrix);
    const std::vector<float>& ids = reference("ids");
    ASSERT_EQ(e.ids.size() * 3, ids.size());
    EXPECT_EQ(e.ids.size(), 5u + 32 * 32 + 6 * 7);
    for (size_t t = 0; t < e.ids.size(); ++t) {
        // The fixture stores the ids flat, three floats per token.
        ASSERT_EQ(e.ids[t], (std::vector<float>{ids[3 * t], ids[3 * t + 1], ids[3 * t + 2]})) << "token " << t;
    }
    EXPECT_EQ(e.positions.token_count, e.ids.size());
    const std::vector<float>& regions = reference("regions");
    ASSERT_EQ(e.positions.regions.size() * 4, regions.size());
    for (size_t i = 0; i < e.positions.regions.size(); ++i) {
        const Rope::SpatialRegion& r = e.positions.regions[i];
        // Each region takes four consecutive floats in the fixture: begin, count, height, width.
        EXPECT_EQ((std::vector<float>{static_cast<float>(r.begin), static_cast<float>(r.count), r.height, r.width}),
                  std::vector<float>(regions.begin() + 4 * i, regions.begin() + 4 * i + 4));
    }
    const std::vector<float>& freqs = reference("freqs");
    ASSERT_EQ(e.frequencies.size(), freqs.size());
    for (size_t k = 0; k < freqs.size(); ++k) {
        // Frequencies get no tolerance. A deviation here would be multiplied by ids of up to 38
        // and spread through the table, so it is reported at its source.
        EXPECT_EQ(ulps(e.frequencies[k].value, freqs[k]), 0) << "column " << k;
    }
}

TEST(RopeReference, TablesWithinOneUlp) {
    struct Wrap {
        bool x, y;
    };
    for (EmbedNDLayout layout : {EmbedNDLayout::RotationMatrix, EmbedNDLayout::SplitCosSin}) {
        for (Wrap wrap : {Wrap{false, false}, Wrap{true, false}, Wrap{false, true}, Wrap{true, true}}) {
            SCOPED_TRACE(testing::Message() << "split " << (layout == EmbedNDLayout::SplitCosSin) << " circular_x "
                                            << wrap.x << " circular_y " << wrap.y);
            const Rope::Embedding e = reference_embedding(layout);
            // With both flags off this returns the plain table, so the unwrapped case runs through
            // the same code as the other three.
            const std::vector<float> values = Rope::apply_circular(e, wrap.x, wrap.y);
            const size_t n = e.ids.size(), cols = e.frequencies.size();
            ASSERT_EQ(values.size(), 4 * n * cols);
            ASSERT_EQ(reference("x.cos").size(), n * cols);

            // x.* wraps only the column axis, y.* only the row axis.
            for (size_t t = 0; t < n; ++t) {
                for (size_t k = 0; k < cols; ++k) {
                    const size_t axis = e.frequencies[k].axis;
                    // Two reference tables cover all four flag pairs, because a column depends on
                    // its own axis alone. A wrapped column comes from the table that wraps its
                    // axis and an unwrapped one from the other table. With both flags off, rows
                    // (axis 1) are read from x and columns (axis 2) from y; with both on it is the
                    // reverse. Axis 0 is never wrapped, so either table would do.
                    const bool from_y = axis == 1 ? wrap.y : axis == 2 ? !wrap.x : false;
                    const std::string table = from_y ? "y" : "x";
                    const size_t at = t * cols + k;
                    const float c = reference(table + ".cos")[at], s = reference(table + ".sin")[at];
                    std::vector<std::pair<float, float>> got; // (value, expected)
                    if (layout == EmbedNDLayout::SplitCosSin) {
                        const size_t sin_at = n * cols + at;
                        got = {{values[2 * at], c}, {values[2 * at + 1], c}, {values[2 * sin_at], s},
                               {values[2 * sin_at + 1], s}};
                    } else {
                        got = {{values[4 * at], c}, {values[4 * at + 1], -s}, {values[4 * at + 2], s},
                               {values[4 * at + 3], c}};
                    }
                    for (const auto& [v, expected] : got) {
                        // A fatal assertion ends the test at the first bad value, which keeps one
                        // systematic error from printing a message for each of the 1071 x 10
                        // cells.
                        ASSERT_LE(ulps(v, expected), 1)
                            << "token " << t << " column " << k << ": " << v << " vs " << expected;
                    }
                }
            }
        }
    }
}

} // namespace
