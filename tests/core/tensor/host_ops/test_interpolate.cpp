// Interpolation: torch and numpy references, the contributor lists, the
// reduction windows and the argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/host_ops/fixtures.h"
#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/interpolate.h"

namespace ops = vx::ops;
using ops::InterpolateMode;
using vx::Tensor;
using vx_test::expect_tensor_errors;
using vx_test::iota;

namespace {

using Entries = std::vector<std::pair<int64_t, double>>;

// Order and repeated indices count: two taps on the same sample must appear as two entries. The
// size assertion leaves only this helper, which is enough to keep the loop from reading past the
// shorter list.
void expect_entries(const ops::InterpolateContributors& actual, const Entries& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(actual[k].first, expected[k].first) << "entry " << k;
        EXPECT_NEAR(actual[k].second, expected[k].second, 1e-12) << "entry " << k;
    }
}

// Fixes align_corners to false, the fourth argument of interpolate, so the tests vary only mode
// and antialias. A test of align_corners has to call ops::interpolate directly.
Tensor<float> resize(const Tensor<float>& t, vx::TensorShape shape, InterpolateMode mode, bool antialias = false) {
    return ops::interpolate(t, std::move(shape), mode, false, antialias);
}

} // namespace

// torch F.interpolate (align_corners False) for nearest, nearest-exact,
// bilinear and bicubic, adaptive pooling for the reductions, antialiased
// bilinear away from the edges, and a numpy transcription for Lanczos and the
// antialiased filters over whole images.
TEST(Interpolate, MatchesReferences) {
    // A case takes three lines: a header of "mode antialias | input shape | output shape", then
    // the input values, then the expected values.
    const std::vector<std::string> lines = vx_test::fixture_lines("interpolate_cases.txt");
    // The remainder check makes lines[i + 1] and lines[i + 2] valid in the loop, and the second
    // check keeps an empty file from passing with no case run.
    ASSERT_EQ(lines.size() % 3, 0u);
    ASSERT_GT(lines.size(), 0u);
    for (size_t i = 0; i < lines.size(); i += 3) {
        SCOPED_TRACE(lines[i]);
        const std::vector<std::string> f = vx_test::split_fields(lines[i]);
        ASSERT_EQ(f.size(), 3u);
        // The mode is stored as a number and cast straight to the enum, so renumbering
        // InterpolateMode silently changes which mode a case runs.
        const std::vector<int64_t> head = vx_test::parse_ints(f[0]);
        const Tensor<float> input       = vx_test::fixture_tensor(f[1], lines[i + 1]);
        const Tensor<float> expected    = vx_test::fixture_tensor(f[2], lines[i + 2]);
        const Tensor<float> result =
            resize(input, expected.shape(), static_cast<InterpolateMode>(head[0]), head[1] != 0);
        ASSERT_EQ(result.shape(), expected.shape());
        int compared = 0;
        for (int64_t k = 0; k < expected.numel(); ++k) {
            // NaN in the expected values marks an element with no reference, such as the edges of
            // the antialiased cases, and is skipped.
            if (std::isnan(expected.values()[k])) {
                continue;
            }
            ++compared;
            EXPECT_NEAR(result.values()[k], expected.values()[k], 1e-5) << "element " << k;
        }
        // A case whose expected values are all NaN would otherwise pass without comparing
        // anything.
        EXPECT_GT(compared, 0);
    }
}

TEST(Interpolate, ContributorLists) {
    // Output 0 is centred at 0.5 * 2 / 4 - 0.5 = -0.25, between samples -1 and 0 with weights 0.25
    // and 0.75. Output 1 is centred at 0.25, which gives 0.75 and 0.25.
    const auto up = ops::make_interpolate_contributors(2, 4, InterpolateMode::Bilinear, false);
    ASSERT_EQ(up.size(), 4u);
    expect_entries(up[0], {{0, 0.25}, {0, 0.75}}); // the left neighbour clamps to the edge
    expect_entries(up[1], {{0, 0.75}, {1, 0.25}});

    // Antialiasing stretches the kernel by the scale of 2. Output 0 is centred at 0.5 and reaches
    // samples -1 to 2 with raw weights 0.25, 0.75, 0.75 and 0.25, which are halved to sum to 1.
    // Sample -1 clamps to 0 and keeps its own entry.
    const auto down_aa = ops::make_interpolate_contributors(4, 2, InterpolateMode::Bilinear, true);
    expect_entries(down_aa[0], {{0, 0.125}, {0, 0.375}, {1, 0.375}, {2, 0.125}});
    // Without antialiasing the kernel keeps its width, so the same centre of 0.5 sees only samples
    // 0 and 1, half each.
    const auto down = ops::make_interpolate_contributors(4, 2, InterpolateMode::Bilinear, false);
    expect_entries(down[0], {{0, 0.5}, {1, 0.5}});

    // Downscaling by 3 puts every centre on a sample: a single tap of weight 1.
    expect_entries(ops::make_interpolate_contributors(9, 3, InterpolateMode::Bilinear, false)[1], {{4, 1.0}});
    // Lanczos weights always sum to 1; bicubic without antialias sums to 1 by itself.
    for (InterpolateMode mode : {InterpolateMode::Lanczos, InterpolateMode::Bicubic}) {
        for (const auto& list : ops::make_interpolate_contributors(7, 19, mode, false)) {
            double sum = 0;
            for (const auto& entry : list) {
                sum += entry.second;
            }
            EXPECT_NEAR(sum, 1.0, 1e-12);
        }
    }
    // An output size of 0 is no error here and gives an empty list, whereas interpolate refuses
    // such a shape.
    EXPECT_TRUE(ops::make_interpolate_contributors(4, 0, InterpolateMode::Bicubic, true).empty());
    vx_test::expect_tensor_error([] { ops::make_interpolate_contributors(4, 2, InterpolateMode::Average, false); },
                                 "Unsupported 2D filter interpolate mode: mode=4");
}

TEST(Interpolate, NearestRules) {
    const Tensor<float> two({2, 1}, {10, 20});
    // NearestExact samples at pixel centres: (x + 0.5) * 2 / 3 is 0.33, 1 and 1.67, so the indices
    // are 0, 1, 1. Nearest uses x * 2 / 3, so they are 0, 0, 1.
    EXPECT_EQ(resize(two, {3, 1}, InterpolateMode::NearestExact).values(), (std::vector<float>{10, 20, 20}));
    EXPECT_EQ(resize(two, {3, 1}, InterpolateMode::Nearest).values(), (std::vector<float>{10, 10, 20}));

    // Nothing shrinks: Max follows the nearest rule, in every dimension.
    const Tensor<float> t = iota({8, 1, 2});
    const Tensor<float> grown = resize(t, {16, 1, 3}, InterpolateMode::Max);
    for (int64_t z = 0; z < 3; ++z) {
        for (int64_t x = 0; x < 16; ++x) {
            EXPECT_EQ(grown.values()[z * 16 + x], t.values()[(z * 2 / 3) * 8 + x / 2]);
        }
    }
}

TEST(Interpolate, ReductionWindows) {
    const Tensor<float> three({3}, {1, 2, 6});
    // Window i runs from floor(i * 3 / 2) to ceil((i + 1) * 3 / 2), so the windows are [0, 2) and
    // [1, 3). They share the middle element: (1 + 2) / 2 = 1.5 and (2 + 6) / 2 = 4.
    EXPECT_EQ(resize(three, {2}, InterpolateMode::Average).values(), (std::vector<float>{1.5f, 4.0f}));

    // Block maxima of a mask brought down to latent size.
    Tensor<float> mask({64, 64, 1, 1});
    for (int64_t y = 0; y < 64; ++y) {
        for (int64_t x = 0; x < 64; ++x) {
            mask.values()[y * 64 + x] = static_cast<float>((x * 37 + y * 11) % 97);
        }
    }
    // 64 divides evenly by 8, so the windows are disjoint 8 by 8 blocks and the plain loops below
    // can recompute them.
    const Tensor<float> pooled = resize(mask, {8, 8, 1, 1}, InterpolateMode::Max);
    const Tensor<float> lowest = resize(mask, {8, 8, 1, 1}, InterpolateMode::Min);
    for (int64_t by = 0; by < 8; ++by) {
        for (int64_t bx = 0; bx < 8; ++bx) {
            // The mask holds whole numbers from 0 to 96, so both starting values lie outside it
            // and the first element replaces them.
            float hi = -1, lo = 1000;
            for (int64_t y = by * 8; y < by * 8 + 8; ++y) {
                for (int64_t x = bx * 8; x < bx * 8 + 8; ++x) {
                    hi = std::max(hi, mask.values()[y * 64 + x]);
                    lo = std::min(lo, mask.values()[y * 64 + x]);
                }
            }
            EXPECT_EQ(pooled.values()[by * 8 + bx], hi);
            EXPECT_EQ(lowest.values()[by * 8 + bx], lo);
        }
    }

    // Windows apply in every dimension once one shrinks: dimension 0 grows
    // 2 -> 3 (windows [0,1), [0,2), [1,2)) while dimension 1 shrinks 4 -> 2.
    const Tensor<float> t({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
    // Dimension 0 varies fastest, so the input rows are 1 2, 3 4, 5 6 and 7 8. The middle output
    // column covers both input columns: (1 + 2 + 3 + 4) / 4 = 2.5.
    EXPECT_EQ(resize(t, {3, 2}, InterpolateMode::Average).values(),
              (std::vector<float>{2, 2.5f, 3, 6, 6.5f, 7}));

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The windows are {NaN, -1} and {NaN, NaN}. NaN never wins a comparison, so the first gives -1
    // in both modes, while the second keeps the starting value of the search: lowest for Max, max
    // for Min.
    const Tensor<float> with_nan({4}, {nan, -1, nan, nan});
    EXPECT_EQ(resize(with_nan, {2}, InterpolateMode::Max).values(),
              (std::vector<float>{-1, std::numeric_limits<float>::lowest()}));
    EXPECT_EQ(resize(with_nan, {2}, InterpolateMode::Min).values(),
              (std::vector<float>{-1, std::numeric_limits<float>::max()}));
}

TEST(Interpolate, SameShapeCopiesAndArgumentChecks) {
    const Tensor<float> t = iota({4, 3, 2}, 0.5f);
    // An unchanged shape must return the input values bit for bit, even in a mode that would
    // otherwise filter.
    EXPECT_EQ(resize(t, {4, 3, 2}, InterpolateMode::Lanczos, true).values(), t.values());

    // The first and third cases ask for the input's own shape, so the mode and align_corners
    // checks must run before the shortcut that copies. In the case from [0, 3] to [0, 5] both
    // shapes are empty and the output is the one reported, so it is checked first.
    expect_tensor_errors({
        {[&] { resize(t, {4, 3, 2}, static_cast<InterpolateMode>(8)); }, "Unsupported interpolate mode: mode=8"},
        {[&] { resize(t, {8, 3, 2}, InterpolateMode::Average, true); },
         "Tensor interpolate antialias requires a 2D filter mode: mode=4"},
        {[&] { ops::interpolate(t, {4, 3, 2}, InterpolateMode::Bilinear, true, false); },
         "align_corners is not supported for tensor interpolate: input_shape=[4, 3, 2], output_shape=[4, 3, 2]"},
        {[&] { resize(t, {4, 3}, InterpolateMode::Nearest); },
         "Tensor interpolate requires matching rank: input_dim=3, output_dim=2, input_shape=[4, 3, 2], "
         "output_shape=[4, 3]"},
        {[&] { resize(Tensor<float>({0, 3}), {0, 5}, InterpolateMode::Nearest); },
         "Tensor interpolate output shape must be positive: input_shape=[0, 3], output_shape=[0, 5]"},
        {[&] { resize(Tensor<float>({2, 0}), {3, 5}, InterpolateMode::Nearest); },
         "Tensor interpolate input shape must be positive: input_shape=[2, 0], output_shape=[3, 5]"},
        {[&] { resize(t, {4, 3, 3}, InterpolateMode::Bilinear); },
         "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[4, 3, 2], "
         "output_shape=[4, 3, 3]"},
        {[&] { resize(iota({4}), {2}, InterpolateMode::Bicubic); },
         "2D filter interpolate requires rank >= 2: input_shape=[4], output_shape=[2]"},
        // Called directly, the filter refuses what it cannot read instead of indexing past it.
        {[&] { ops::interpolate_2d_filter(Tensor<float>({0, 3}), {2, 3}, InterpolateMode::Bilinear, false); },
         "Tensor interpolate input shape must be positive: input_shape=[0, 3], output_shape=[2, 3]"},
        {[&] { ops::interpolate_2d_filter(t, {4, 3}, InterpolateMode::Bilinear, false); },
         "2D filter interpolate only supports resizing dimensions 0 and 1: input_shape=[4, 3, 2], "
         "output_shape=[4, 3]"},
    });
}

TEST(Interpolate, FilterRowsSplitOverThreadsGiveTheSameBits) {
    // Varying tap counts per column (bilinear downscale by 2.5 without antialias
    // yields lists of one and two taps) and several planes.
    const Tensor<float> t = iota({80, 60, 3, 2}, -1.0f, 0.0137f);
    const std::vector<std::pair<InterpolateMode, bool>> modes = {
        {InterpolateMode::Bilinear, false}, {InterpolateMode::Bicubic, true}, {InterpolateMode::Lanczos, true}};
    // These results are computed before the pool below is installed, so they serve as the
    // reference.
    std::vector<Tensor<float>> inline_results;
    for (const auto& [mode, aa] : modes) {
        // Width shrinks from 80 to 32 while height grows from 60 to 150, so one call exercises
        // both directions.
        inline_results.push_back(resize(t, {32, 150, 3, 2}, mode, aa));
    }
    vx::ParallelExecutor pool(8);
    // Declared after the pool so that it is destroyed first: the previous executor is restored
    // before the pool goes away.
    vx_test::PoolScope scope(&pool);
    for (size_t i = 0; i < modes.size(); ++i) {
        // The comparison is exact on purpose. Splitting rows over threads must not change the
        // order in which a pixel's taps are summed, since float addition depends on it.
        EXPECT_EQ(resize(t, {32, 150, 3, 2}, modes[i].first, modes[i].second).values(), inline_results[i].values());
    }
}
