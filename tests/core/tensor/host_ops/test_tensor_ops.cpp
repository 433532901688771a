// Host tensor operations: slicing, joining, splitting, pooling and the
// element-wise round, exp and clamp, against numpy references and by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/host_ops/fixtures.h"
#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor_ops.h"

namespace ops = vx::ops;
using vx::Tensor;
using vx_test::expect_tensor_errors;
using vx_test::iota;

namespace {

// The label also picks the tolerance: "exp" allows the few units in the last place of
// EXPECT_FLOAT_EQ, and other labels need equality. NaN never equals NaN, so expected data must not
// contain it.
void expect_same(const Tensor<float>& actual, const Tensor<float>& expected, const std::string& what) {
    ASSERT_EQ(actual.shape(), expected.shape()) << what;
    for (int64_t i = 0; i < expected.numel(); ++i) {
        const float a = actual.values()[i];
        const float e = expected.values()[i];
        if (what == "exp") {
            EXPECT_FLOAT_EQ(a, e) << what << " element " << i;
        } else {
            EXPECT_EQ(a, e) << what << " element " << i;
        }
    }
}

} // namespace

TEST(TensorOps, MatchesNumpyReferences) {
    // A case takes four lines: a header of "op arguments | shape a | shape b | result shape", then
    // the values of a, of b and of the result. An operand without values has "-" on its line.
    const std::vector<std::string> lines = vx_test::fixture_lines("ops_cases.txt");
    // This makes lines[i + 3] valid in the loop; the next check rejects an empty file, which would
    // otherwise pass without running a case.
    ASSERT_EQ(lines.size() % 4, 0u);
    ASSERT_GT(lines.size(), 0u);
    for (size_t i = 0; i < lines.size(); i += 4) {
        const std::vector<std::string> f = vx_test::split_fields(lines[i]);
        ASSERT_EQ(f.size(), 4u) << lines[i];
        SCOPED_TRACE(lines[i]);
        std::stringstream head(f[0]);
        std::string op;
        head >> op;
        // The operation name has to be cut off first, because parse_ints stops at the first word
        // that is not a number and would return nothing.
        const std::vector<int64_t> args = vx_test::parse_ints(f[0].substr(op.size()));
        const Tensor<float> a           = vx_test::fixture_tensor(f[1], lines[i + 1]);
        const Tensor<float> expected    = vx_test::fixture_tensor(f[3], lines[i + 3]);
        Tensor<float> result;
        if (op == "slice") {
            // The arguments are dimension, start and end.
            result = ops::slice(a, static_cast<size_t>(args[0]), args[1], args[2]);
            // Writing the slice back into a zero tensor restores exactly that range.
            Tensor<float> dst(a.shape());
            ops::slice_assign(&dst, static_cast<size_t>(args[0]), args[1], args[2], result);
            // Reads back only the range just written;
            // SliceAssignWritesOnlyTheRangeAndRefusesBadSources checks the elements around it.
            expect_same(ops::slice(dst, static_cast<size_t>(args[0]), args[1], args[2]), expected, "slice_assign");
        } else if (op == "concat") {
            // The only operation here that uses the second operand, so f[2] and its value line are
            // not parsed for the others.
            result = ops::concat(a, vx_test::fixture_tensor(f[2], lines[i + 2]), static_cast<size_t>(args[0]));
        } else if (op == "chunk") {
            // The arguments are the number of chunks, the dimension and the index of the part that
            // the expected values describe.
            std::vector<Tensor<float>> parts = ops::chunk(a, args[0], static_cast<size_t>(args[1]));
            ASSERT_EQ(parts.size(), static_cast<size_t>(args[0]));
            result = parts[static_cast<size_t>(args[2])];
        } else if (op == "max_pool_2d") {
            // The six arguments are pairs of kernel size, stride and padding, in that order.
            result = ops::max_pool_2d(a, {args[0], args[1]}, {args[2], args[3]}, {args[4], args[5]});
        } else if (op == "round") {
            result = ops::round(a);
        } else if (op == "exp") {
            result = ops::exp(a);
        } else if (op == "clamp") {
            // The bounds are fixed here and not read from the header, so the expected values in
            // the fixture must use the same two numbers.
            result = ops::clamp(a, -0.25f, 0.75f);
        } else {
            // FAIL leaves the whole test, so a misspelt operation stops the run instead of
            // comparing an empty result.
            FAIL() << "unknown op " << op;
        }
        expect_same(result, expected, op);
    }
}

TEST(TensorOps, SliceBoundsResolveNegativesOnceAndNeverClamp) {
    const Tensor<float> t = iota({3, 4});
    struct Case {
        int64_t start, end, want_start, want_end;
    };
    // Dimension 1 has size 4, so -1 becomes 3 and -4 becomes 0. A bound equal to the size is
    // valid, which makes {4, 4} an empty range at the end.
    for (const Case& c : std::vector<Case>{{2, 2, 2, 2}, {0, -1, 0, 3}, {-2, 4, 2, 4}, {-4, -4, 0, 0}, {4, 4, 4, 4}}) {
        EXPECT_EQ(ops::resolve_slice_bounds(t, 1, c.start, c.end), std::make_pair(c.want_start, c.want_end));
    }
    // Equal bounds give a tensor with extent 0 in that dimension and the other extents unchanged,
    // not an error.
    const Tensor<float> empty_range = ops::slice(t, 1, 2, 2);
    EXPECT_EQ(empty_range.shape(), (vx::TensorShape{3, 0}));
    EXPECT_TRUE(empty_range.empty());

    // The size is added once and the result reported as it stands: -5 + 4 = -1 is refused, neither
    // wrapped again nor raised to 0. A default tensor has rank 0, so even dimension 0 is out of
    // range for it.
    expect_tensor_errors({
        {[&] { ops::slice(t, 1, -5, 4); }, "Tensor slice bounds out of range: dim=1, start=-1, end=4, input_shape=[3, 4]"},
        {[&] { ops::slice(t, 0, 0, 4); }, "Tensor slice bounds out of range: dim=0, start=0, end=4, input_shape=[3, 4]"},
        {[&] { ops::slice(t, 0, 2, 1); }, "Tensor slice bounds out of range: dim=0, start=2, end=1, input_shape=[3, 4]"},
        {[&] { ops::slice(t, 2, 0, 1); }, "Tensor slice dimension out of range: dim=2, rank=2, input_shape=[3, 4]"},
        {[&] { ops::slice(Tensor<float>(), 0, 0, 0); }, "Tensor slice dimension out of range: dim=0, rank=0, input_shape=[]"},
    });
}

TEST(TensorOps, SliceAssignWritesOnlyTheRangeAndRefusesBadSources) {
    Tensor<float> dst = Tensor<float>::full({2, 3, 2}, -1.0f);
    // Dimension 0 varies fastest, so rows of two values are written at rows 1 and 2 of both
    // planes, taking the source in flat order. The fill of -1 makes a write to row 0 visible.
    ops::slice_assign(&dst, 1, 1, 3, iota({2, 2, 2}, 10.0f));
    const std::vector<float> want = {-1, -1, 10, 11, 12, 13, -1, -1, 14, 15, 16, 17};
    EXPECT_EQ(dst.values(), want);

    // A copy taken before the failing calls, to show afterwards that a refused assignment changes
    // nothing.
    const Tensor<float> before = dst;
    // In the out-of-range case the source has exactly the four rows asked for, so only the range
    // can cause the error.
    expect_tensor_errors({
        {[&] { ops::slice_assign<float>(nullptr, 0, 0, 1, iota({1})); }, "Tensor slice_assign requires non-null dst"},
        {[&] { ops::slice_assign(&dst, 1, 0, 4, iota({2, 4, 2})); },
         "Tensor slice bounds out of range: dim=1, start=0, end=4, input_shape=[2, 3, 2]"},
        {[&] { ops::slice_assign(&dst, 1, 0, 2, iota({2, 2})); },
         "Tensor slice_assign requires matching rank: dst_shape=[2, 3, 2], src_shape=[2, 2]"},
        {[&] { ops::slice_assign(&dst, 1, 0, 2, iota({2, 3, 2})); },
         "Tensor slice_assign requires matching source shape: dst_shape=[2, 3, 2], src_shape=[2, 3, 2], "
         "expected_src_shape=[2, 2, 2]"},
    });
    EXPECT_EQ(dst.values(), before.values());

    // A tensor assigned onto its whole self stays as it was.
    ops::slice_assign(&dst, 0, 0, 2, dst);
    // The range 0 to 2 is all of dimension 0, so source and destination were the same elements of
    // the same tensor.
    EXPECT_EQ(dst.values(), before.values());
}

TEST(TensorOps, ConcatAndChunkErrorsAndEmptyExtents) {
    const Tensor<float> a = iota({2, 3});
    // Each case breaks one rule. In the third, extents 2 and 3 differ in dimension 0 while joining
    // along dimension 1; in the last, 2 is not a multiple of 4.
    expect_tensor_errors({
        {[&] { ops::concat(a, iota({2, 3, 1}), 0); },
         "Tensor concat requires same rank: lhs_dim=2, rhs_dim=3, lhs_shape=[2, 3], rhs_shape=[2, 3, 1]"},
        {[&] { ops::concat(a, a, 2); }, "Tensor concat dimension out of range: dim=2, rank=2, lhs_shape=[2, 3]"},
        {[&] { ops::concat(a, iota({3, 3}), 1); },
         "Tensor concat requires matching non-concat dimensions: dim=1, lhs_shape=[2, 3], rhs_shape=[3, 3]"},
        {[&] { ops::chunk(a, 0, 0); }, "Tensor chunk requires chunks > 0: chunks=0, tensor_shape=[2, 3]"},
        {[&] { ops::chunk(a, 2, 5); }, "Tensor chunk dimension out of range: dim=5, rank=2, tensor_shape=[2, 3]"},
        {[&] { ops::chunk(a, 4, 0); },
         "Tensor chunk requires the dimension size to be divisible by chunks: dim=0, dim_size=2, chunks=4, "
         "tensor_shape=[2, 3]"},
    });
    // Size 0 is divisible by 4, so this is accepted, but the result is a list with no parts rather
    // than four empty tensors. Callers cannot count on getting as many parts as they asked for.
    EXPECT_TRUE(ops::chunk(Tensor<float>({3, 0, 2}), 4, 1).empty());
    // Joining an empty part keeps the other's values.
    const Tensor<float> joined = ops::concat(Tensor<float>({2, 0}), a, 1);
    EXPECT_EQ(joined.shape(), a.shape());
    EXPECT_EQ(joined.values(), a.values());
}

TEST(TensorOps, MaxPoolWindowsClipAndIgnorePaddingAndNaN) {
    const Tensor<float> four({2, 2}, {1, 4, -3, 2});
    // The kernel is larger than the input, yet (2 - 3) / 2 rounded toward zero is 0, and adding 1
    // gives one window per axis. That window is cut at the edge and covers all four values.
    const Tensor<float> clipped = ops::max_pool_2d(four, {3, 3}, {2, 2}, {0, 0});
    EXPECT_EQ(clipped.shape(), (vx::TensorShape{1, 1}));
    EXPECT_EQ(clipped.values()[0], 4.0f);

    // Padding never contributes, so a negative value survives a padded window;
    // kernel 1 with padding 1 leaves windows entirely in the padding, which give 0.
    const Tensor<float> one({1, 1}, {-5});
    // One window covers the lone value and eight padding cells. Treating padding as 0 would give 0
    // instead of -5.
    EXPECT_EQ(ops::max_pool_2d(one, {3, 3}, {1, 1}, {1, 1}).values(), std::vector<float>{-5});
    // Each axis gives (1 + 2 * 1 - 1) / 1 + 1 = 3 positions, and only the centre one, flat index
    // 4, touches the input.
    EXPECT_EQ(ops::max_pool_2d(one, {1, 1}, {1, 1}, {1, 1}).values(), (std::vector<float>{0, 0, 0, 0, -5, 0, 0, 0, 0}));

    const float nan                = std::numeric_limits<float>::quiet_NaN();
    const Tensor<float> nans({2, 2}, {nan, nan, nan, 7});
    const Tensor<float> nan_pooled = ops::max_pool_2d(nans, {1, 1}, {1, 1}, {0, 0});
    // A window that holds input but only NaN gives lowest, unlike a window lying wholly in the
    // padding, which gives 0.
    EXPECT_EQ(nan_pooled.values()[0], std::numeric_limits<float>::lowest());
    EXPECT_EQ(nan_pooled.values()[3], 7.0f);
    // This window covers the whole input, and the single number wins over three NaN values.
    EXPECT_EQ(ops::max_pool_2d(nans, {2, 2}, {1, 1}, {0, 0}).values()[0], 7.0f);

    // When several arguments are bad, the message depends on the order of the checks: for one
    // index the kernel size is tested before the padding. The last case is the plain size failure:
    // (2 - 3) / 1 + 1 = 0 on both axes.
    expect_tensor_errors({
        {[&] { ops::max_pool_2d(iota({4}), {1, 1}, {1, 1}, {0, 0}); },
         "Tensor max_pool_2d requires input_dim >= 2: input_dim=1, input_shape=[4]"},
        {[&] { ops::max_pool_2d(four, {1}, {1, 1}, {0, 0}); },
         "Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2"},
        // Index 0 is checked completely before index 1.
        {[&] { ops::max_pool_2d(four, {1, 0}, {0, 1}, {0, 0}); }, "Tensor max_pool_2d stride must be positive: stride=[0, 1]"},
        {[&] { ops::max_pool_2d(four, {1, 0}, {1, 1}, {0, -1}); },
         "Tensor max_pool_2d kernel_size must be positive: kernel_size=[1, 0]"},
        {[&] { ops::max_pool_2d(four, {1, 1}, {1, 1}, {-1, 0}); },
         "Tensor max_pool_2d padding must be non-negative: padding=[-1, 0]"},
        {[&] { ops::max_pool_2d(four, {3, 3}, {1, 1}, {0, 0}); }, "max_pool_2d results in invalid output dimensions: 0x0"},
    });
}

TEST(TensorOps, ElementwiseEdgesAndThreads) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor<float> t({4}, {-2.0f, nan, 0.5f, 9.0f});
    // Equal bounds are allowed and turn every number into that bound. NaN passes through, in
    // contrast to max_pool_2d, which ignores it.
    const Tensor<float> constant = ops::clamp(t, 1.0f, 1.0f);
    EXPECT_EQ(constant.values()[0], 1.0f);
    EXPECT_TRUE(std::isnan(constant.values()[1]));
    EXPECT_EQ(constant.values()[3], 1.0f);
    vx_test::expect_tensor_error([&] { ops::clamp(t, 2.0f, 1.0f); }, "Tensor clamp requires min_value <= max_value");

    // The pooled loops give exactly what the inline ones give.
    const Tensor<float> big = iota({300001}, -40.0f, 0.00037f);
    // Computed before the pool exists, as the reference. The input runs from -40 to about 71, so
    // it crosses both clamp bounds and exp stays finite in float. Its length of 300001 leaves a
    // remainder of 1 over 8 threads, so equal shares are impossible.
    const Tensor<float> r1 = ops::round(big), e1 = ops::exp(big), c1 = ops::clamp(big, -3.0f, 5.0f);
    vx::ParallelExecutor pool(8);
    // Must come after the pool, so that its destructor restores the old executor while the pool is
    // still alive.
    vx_test::PoolScope scope(&pool);
    EXPECT_EQ(ops::round(big).values(), r1.values());
    // Compared exactly, unlike the numpy case for exp: both runs use the same code, so where the
    // range is split must not affect a single bit.
    EXPECT_EQ(ops::exp(big).values(), e1.values());
    EXPECT_EQ(ops::clamp(big, -3.0f, 5.0f).values(), c1.values());
}
