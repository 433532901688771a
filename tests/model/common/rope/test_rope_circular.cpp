// Wrap-around of rotary tables: which cells change and to what, periodicity
// over the image extent, broken records, and the runner's flags.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/rope.h"
#include "model/common/rope_circular.h"
#include "model/diffusion/model.h"

namespace {

using Rope::EmbedNDLayout;
// Cosines and sines stay within -1 to 1, so no recomputed cell can equal 9. One comparison
// therefore tells a replaced cell from one left alone.
constexpr float kMarker    = 9.0f; // table values the adjustment must leave alone
constexpr float kTwoPi     = 6.2831855f;
// NaN marks a column that must keep its values. Zero cannot play this part because it is a real
// result: a column that rounds to 0 turns gets frequency 0. NaN compares unequal even to itself,
// so readers of this value have to test it with std::isnan.
constexpr float kUnchanged = std::numeric_limits<float>::quiet_NaN();

// `text` zero-id tokens, then an h x w grid (index 0, one token per cell),
// repeated for bs items; the given columns; every cosine and sine kMarker.
Rope::Embedding marked_embedding(int text, int h, int w, int bs, std::vector<Rope::Frequency> freqs,
                                 EmbedNDLayout layout) {
    Rope::Embedding e;
    e.batch_size            = bs;
    e.layout                = layout;
    // The text count has to be in place before gen_flux_img_ids runs, because the generator starts
    // its region at the current token_count and then adds the grid's tokens to it. With text 2 and
    // a 1 x 64 grid the region begins at 2 and token_count ends at 66.
    e.positions.token_count = static_cast<size_t>(text);
    const auto text_ids     = std::vector<std::vector<float>>(static_cast<size_t>(text * bs), std::vector<float>(3));
    // Both inputs already hold bs copies. concat_ids interleaves them per batch item, so the
    // sequence reads text, grid, text, grid and not all the text first.
    e.ids         = Rope::concat_ids(text_ids, Rope::gen_flux_img_ids(h, w, 1, bs, 3, 0, 0, 0, &e.positions), bs);
    e.frequencies = std::move(freqs);
    e.values.assign(e.ids.size() * e.frequencies.size() * 4, kMarker);
    // The split layout stores no negated sine, so a table filled with kMarker is already
    // consistent there. The matrix layout needs its second entry negated, or the checks in cell()
    // would fail on untouched cells.
    if (layout != EmbedNDLayout::SplitCosSin) {
        for (size_t i = 1; i < e.values.size(); i += 4) {
            e.values[i] = -kMarker; // cos, -sin, sin, cos of a cell whose cosine and sine are kMarker
        }
    }
    return e;
}

// (cos, sin) of token t, column k.
std::pair<float, float> cell(const std::vector<float>& values, const Rope::Embedding& e, size_t t, size_t k) {
    const size_t cols = e.frequencies.size(), at = t * cols + k;
    // The split layout keeps every cosine, stored twice, ahead of every sine, also stored twice.
    // With 2 tokens and 1 column, token 1 has its cosine at entries 2 and 3; sin_at is 2 + 1 = 3,
    // so its sine is at entries 6 and 7.
    if (e.layout == EmbedNDLayout::SplitCosSin) {
        const size_t sin_at = e.ids.size() * cols + at;
        EXPECT_EQ(values[2 * at], values[2 * at + 1]) << "token " << t << " column " << k;
        EXPECT_EQ(values[2 * sin_at], values[2 * sin_at + 1]) << "token " << t << " column " << k;
        return {values[2 * at], values[2 * sin_at]};
    }
    // The four entries are cos, -sin, sin, cos. Checking the redundant ones here means a caller
    // that compares only the returned pair still covers the whole cell.
    EXPECT_EQ(values[4 * at], values[4 * at + 3]) << "token " << t << " column " << k;
    EXPECT_EQ(values[4 * at + 1], -values[4 * at + 2]) << "token " << t << " column " << k;
    return {values[4 * at], values[4 * at + 2]};
}

// One table and the result expected from wrapping it. freqs and adjusted run in parallel, one
// entry per column, and the grid's h comes before its w.
struct AdjustCase {
    std::string name;
    bool circular_x, circular_y;
    int text, h, w, bs;
    EmbedNDLayout layout;
    std::vector<Rope::Frequency> freqs;
    std::vector<float> adjusted; // per column: the wrapped frequency, or kUnchanged
};

// The expected frequency is the nearest one that makes a whole number of turns over the region's
// extent: round(extent x f / 2π) x 2π / extent. For the batch case 5 x 1.3 / 2π = 1.03 gives 1
// turn, and for the split case's row axis 3 x 2 / 2π = 0.95 also gives 1. Columns on axis 0, or on
// an axis whose flag is off, stay unchanged.
const std::vector<AdjustCase> kAdjustCases = {
    // 64 x 1 / 2π = 10.19: 10 turns. 64 x 0.01 / 2π rounds to 0 turns: angle 0.
    {"x_width64", true, false, 2, 1, 64, 1, EmbedNDLayout::RotationMatrix,
     {{2, 1.0f}, {2, 0.01f}, {1, 1.0f}, {0, 1.0f}}, {10 * kTwoPi / 64, 0.0f, kUnchanged, kUnchanged}},
    // 32 x 0.5 / 2π = 2.546: 3 turns.
    {"x_width32_three_turns", true, false, 0, 2, 32, 1, EmbedNDLayout::RotationMatrix, {{2, 0.5f}},
     {3 * kTwoPi / 32}},
    {"y_only_uses_the_height", false, true, 1, 8, 4, 1, EmbedNDLayout::RotationMatrix, {{1, 1.0f}, {2, 1.0f}},
     {kTwoPi / 8, kUnchanged}},
    {"both_axes", true, true, 1, 8, 16, 1, EmbedNDLayout::RotationMatrix, {{1, 1.0f}, {2, 1.0f}, {0, 1.0f}},
     {kTwoPi / 8, 3 * kTwoPi / 16, kUnchanged}},
    {"both_items_of_a_batch", true, false, 3, 2, 5, 2, EmbedNDLayout::RotationMatrix, {{2, 1.3f}, {1, 1.0f}},
     {kTwoPi / 5, kUnchanged}},
    {"split_layout_both_copies", true, true, 2, 3, 7, 2, EmbedNDLayout::SplitCosSin, {{2, 1.0f}, {1, 2.0f}},
     {kTwoPi / 7, kTwoPi / 3}},
    {"empty_region", true, true, 2, 0, 7, 1, EmbedNDLayout::RotationMatrix, {{2, 1.0f}}, {kUnchanged}},
};

TEST(RopeCircular, AdjustedCells) {
    for (const AdjustCase& c : kAdjustCases) {
        SCOPED_TRACE(c.name);
        const Rope::Embedding e = marked_embedding(c.text, c.h, c.w, c.bs, c.freqs, c.layout);
        const std::vector<float> values = Rope::apply_circular(e, c.circular_x, c.circular_y);
        ASSERT_EQ(values.size(), e.values.size());
        const size_t pos_len = e.ids.size() / c.bs;
        for (size_t t = 0; t < e.ids.size(); ++t) {
            // The remainder gives the position inside a batch item, so the text of the second item
            // is recognised as text too. In the empty_region case pos_len equals the text count
            // and no token qualifies as image.
            const bool image = t % pos_len >= static_cast<size_t>(c.text);
            for (size_t k = 0; k < c.freqs.size(); ++k) {
                const auto [cs, sn] = cell(values, e, t, k);
                if (!image || std::isnan(c.adjusted[k])) {
                    EXPECT_EQ(cs, kMarker) << "token " << t << " column " << k;
                    EXPECT_EQ(sn, kMarker) << "token " << t << " column " << k;
                    continue;
                }
                // The id on the column's own axis is multiplied by the wrapped frequency. A column
                // with frequency 0 must come out as cosine 1 and sine 0, which still differs from
                // kMarker and so proves the cell was rewritten.
                const float angle = e.ids[t][c.freqs[k].axis] * c.adjusted[k];
                EXPECT_NEAR(cs, std::cos(angle), 1e-5f) << "token " << t << " column " << k;
                EXPECT_NEAR(sn, std::sin(angle), 1e-5f) << "token " << t << " column " << k;
            }
        }
    }
}

TEST(RopeCircular, WidthSixtyFourColumnThree) {
    const Rope::Embedding e = marked_embedding(0, 1, 64, 1, {{2, 1.0f}}, EmbedNDLayout::RotationMatrix);
    const std::vector<float> values = Rope::apply_circular(e, true, false);
    // 10 turns over 64 columns: 0.98175 per column, 2.94524 at column 3.
    EXPECT_NEAR(std::atan2(values[4 * 3 + 2], values[4 * 3]), 2.94524f, 1e-5f);
}

TEST(RopeCircular, FlagsOffOrNoRegionsLeaveTheValues) {
    // This record has three values but no ids or frequencies, so it could not pass the size check.
    // Getting the values back shows that with both flags off the record is not examined at all.
    Rope::Embedding broken;
    broken.values = {1, 2, 3};
    EXPECT_EQ(Rope::apply_circular(broken, false, false), (std::vector<float>{1, 2, 3}));

    // Text only: checked, nothing to adjust.
    Rope::Embedding text = marked_embedding(4, 0, 0, 2, {{1, 1.0f}, {2, 1.0f}}, EmbedNDLayout::RotationMatrix);
    // Even a 0 x 0 grid leaves a region with count 0 in the layout, so the list is cleared to
    // reach the case with no regions. The rest stays consistent: 8 ids in 2 items match the
    // token_count of 4.
    text.positions.regions.clear();
    EXPECT_EQ(Rope::apply_circular(text, true, true), text.values);
}

TEST(RopeCircularDeathTest, BrokenRecords) {
    // The threadsafe style runs the test binary again for the dying child instead of only forking,
    // so threads already running in this process cannot leave the child stuck.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GGML_NO_BACKTRACE", "1", 1); // no debugger attached to each dying child
    // The intact record has 2 text and 6 image tokens per item, 16 ids in all, one column and 64
    // values. Its region begins at 2 and counts 6. Each copy below departs from it in one field.
    const Rope::Embedding good = marked_embedding(2, 2, 3, 2, {{2, 1.0f}}, EmbedNDLayout::RotationMatrix);
    // The key is the condition text that must occur in the dying process's error output. Rewording
    // a condition in apply_circular therefore means changing its key here.
    std::map<std::string, Rope::Embedding> broken;
    broken["embedding.batch_size > 0"] = good;
    // A zero batch size has to be caught before the remainder by batch_size is taken, since an
    // integer remainder by zero is undefined.
    broken["embedding.batch_size > 0"].batch_size = 0;
    broken["embedding.ids.size() % embedding.batch_size == 0"] = good;
    broken["embedding.ids.size() % embedding.batch_size == 0"].batch_size = 3;
    broken["embedding.positions.token_count == pos_len"] = good;
    broken["embedding.positions.token_count == pos_len"].positions.token_count = 7;
    broken["embedding.values.size() == embedding.ids.size() * half_dim * 4"] = good;
    // A second column raises the required size to 16 x 2 x 4 = 128, while the table still holds 64
    // values.
    broken["embedding.values.size() == embedding.ids.size() * half_dim * 4"].frequencies.push_back(
        {1, 1.0f});
    broken["region.begin <= pos_len && region.count <= pos_len - region.begin"] = good;
    // Moved to 3, the region would need 6 tokens where only 8 - 3 = 5 remain. begin itself is
    // still within pos_len, so it is the second half of the condition that fails.
    broken["region.begin <= pos_len && region.count <= pos_len - region.begin"].positions.regions[0].begin = 3;
    for (const auto& [condition, e] : broken) {
        // One flag has to be on, because with both off apply_circular returns before these checks.
        EXPECT_DEATH(Rope::apply_circular(e, true, false), testing::HasSubstr(condition));
    }
}

// Tokens whose wrapped-axis positions differ by exactly the region's extent
// get the same cosines and sines in every column once wrapped, and not before.
TEST(RopeCircular, WrappedAxesArePeriodic) {
    constexpr int kText = 3, kRows = 12, kCols = 40, kHeight = 6, kWidth = 20;
    for (EmbedNDLayout layout : {EmbedNDLayout::RotationMatrix, EmbedNDLayout::SplitCosSin}) {
        Rope::Embedding e;
        e.batch_size            = 1;
        e.layout                = layout;
        e.positions.token_count = kText;
        e.ids = Rope::concat_ids(std::vector<std::vector<float>>(kText, std::vector<float>(3)),
                                 Rope::gen_flux_img_ids(kRows, kCols, 1, 1, 3, 0, 0, 0, &e.positions), 1);
        // Only the extents shrink; the region still counts all 480 tokens. Ids therefore run past
        // the extent, which lets a token be compared with its partner one period away.
        e.positions.regions[0].height = kHeight; // the grid holds two periods on each axis
        e.positions.regions[0].width  = kWidth;
        e.values = Rope::embed_nd(e.ids, 1, 10000.0f, {16, 56, 56}, layout, &e.frequencies);
        const std::vector<float> wrapped = Rope::apply_circular(e, true, true);

        // Index of a grid cell in the sequence: the text comes first, then the grid in raster
        // order.
        auto token = [](int r, int c) { return static_cast<size_t>(kText + r * kCols + c); };
        size_t unwrapped_differences = 0;
        for (int r = 0; r < kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c) {
                // The partners lie one period to the right, one period down, and both. Axis 0 is
                // zero for every token here, so its columns agree without any wrapping.
                for (size_t other : {token(r, c + kWidth), token(r + kHeight, c), token(r + kHeight, c + kWidth)}) {
                    for (size_t k = 0; k < e.frequencies.size(); ++k) {
                        const auto a = cell(wrapped, e, token(r, c), k), b = cell(wrapped, e, other, k);
                        ASSERT_NEAR(a.first, b.first, 2e-5f) << "row " << r << " col " << c << " column " << k;
                        ASSERT_NEAR(a.second, b.second, 2e-5f) << "row " << r << " col " << c << " column " << k;
                        // The same pairs are compared in the original table, so that equality
                        // after wrapping cannot come from a table that was periodic, or constant,
                        // to begin with. There are 6 x 20 x 3 x 64 = 23040 comparisons, of which
                        // more than 1000 must differ.
                        const auto u = cell(e.values, e, token(r, c), k), v = cell(e.values, e, other, k);
                        unwrapped_differences += std::fabs(u.first - v.first) > 1e-3f;
                    }
                }
            }
        }
        EXPECT_GT(unwrapped_differences, 1000u);
    }
}

// The least a concrete runner needs: the overrides return fixed or empty results, and the test
// uses only the inherited flags and finish_rope_pe.
class TableRunner : public DiffusionModelRunner {
public:
    explicit TableRunner(ggml_backend_t backend) : DiffusionModelRunner(backend, "model.diffusion_model", nullptr) {}
    std::string get_desc() override { return "table"; }
    vx::Tensor<float> compute(int, const DiffusionParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string) override {}
};

TEST(RopeCircular, RunnerFinishesWithItsFlags) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    {
        // The runner lives in an inner scope so that it is destroyed before the backend it was
        // built on is freed.
        TableRunner runner(backend);
        const Rope::Embedding e = marked_embedding(1, 2, 4, 1, {{1, 1.0f}, {2, 1.0f}}, EmbedNDLayout::RotationMatrix);
        // No flag has been set yet, so this also fixes the default: a new runner does not wrap.
        EXPECT_EQ(runner.finish_rope_pe(e), e.values);
        // On this 2 x 4 grid the row column rounds to 0 turns (2 / 2π = 0.32) and the column axis
        // to 1 (4 / 2π = 0.64). Both replace kMarker, so the three flag pairs give three different
        // tables. The pair with both flags on comes last because the check after the loop relies
        // on it.
        for (auto [x, y] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
            runner.circular_x = x;
            runner.circular_y = y;
            EXPECT_EQ(runner.finish_rope_pe(e), Rope::apply_circular(e, x, y)) << x << y;
        }
        EXPECT_TRUE(runner.circular_x && runner.circular_y);
    }
    ggml_backend_free(backend);
}

} // namespace
