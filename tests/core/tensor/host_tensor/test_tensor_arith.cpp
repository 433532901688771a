/*
 * Checks elementwise arithmetic on float tensors: broadcasting between two tensors, compound
 * assignment, scalar operands, comparison and masked fill. Broadcasting lines dimensions up from
 * the first one, treats missing trailing dimensions as extent 1 and repeats extents of 1. Expected
 * values come from a fixture file, from a slow reference that looks up each coordinate, or from
 * small tables written out by hand. A compound operation may repeat its right operand but must not
 * grow the left one, and a refused operation has to leave its operands as they were. Larger
 * tensors run under a PoolScope to cover the parallel path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor.h"

namespace {

using vx::Tensor;
using vx::TensorShape;
using vx_test::iota;
using vx_test::PoolScope;

// Element at the broadcast position of `out_coord` in t (dimensions aligned at 0).
float broadcast_at(const Tensor<float>& t, const std::vector<int64_t>& out_coord) {
    std::vector<int64_t> coord(t.shape().size());
    for (size_t d = 0; d < coord.size(); ++d) {
        // Only the dimensions t has are looked at, so out_coord may be longer. An extent of 1 has
        // index 0 alone, which is read for the whole output dimension. For shape {300, 1, 3},
        // output position (7, 42, 2) reads (7, 0, 2).
        coord[d] = t.shape()[d] == 1 ? 0 : out_coord[d];
    }
    return t.values()[t.offset_of(coord)];
}

// One case of the fixture file: the operator, the two operands and the expected result, with the
// element vectors in flat order.
struct FixtureCase {
    char op;
    TensorShape lhs_shape, rhs_shape, out_shape;
    std::vector<float> lhs, rhs, out;
};

// Turns a line of numbers separated by blanks into floats. A lone dash stands for an operand
// without elements, and reading stops at the first token that is not a number.
std::vector<float> parse_values(const std::string& line) {
    std::vector<float> values;
    if (line == "-") {
        return values;
    }
    std::istringstream in(line);
    double v;
    while (in >> v) {
        values.push_back(static_cast<float>(v));
    }
    return values;
}

// Reads groups of four lines: a header, the left values, the right values and the result. A header
// holds the operator and three shapes parted by two bars, so "+ 2 3 | 2 1 | 2 3" adds {2, 1} to
// {2, 3}. An incomplete group at the end is dropped. A file that cannot be opened gives no cases,
// which the caller has to test for.
std::vector<FixtureCase> load_broadcast_cases() {
    std::ifstream file(std::string(VX_TEST_FIXTURES_DIR) + "/host_tensor/broadcast_cases.txt");
    std::vector<FixtureCase> cases;
    std::string header, a, b, r;
    while (std::getline(file, header) && std::getline(file, a) && std::getline(file, b) && std::getline(file, r)) {
        FixtureCase c;
        std::istringstream in(header);
        in >> c.op;
        // Moving on at a bar picks the next shape to fill. No extents between two bars leave that
        // shape without dimensions.
        TensorShape* shapes[] = {&c.lhs_shape, &c.rhs_shape, &c.out_shape};
        int which             = 0;
        std::string token;
        while (in >> token) {
            if (token == "|") {
                ++which;
            } else {
                shapes[which]->push_back(std::stoll(token));
            }
        }
        c.lhs = parse_values(a);
        c.rhs = parse_values(b);
        c.out = parse_values(r);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Maps the operator character to the form that returns a new tensor. Characters other than the
// first three mean division.
Tensor<float> apply(char op, const Tensor<float>& a, const Tensor<float>& b) {
    switch (op) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    default: return a / b;
    }
}

// The compound counterpart of apply, with the same fallback to division. It changes a, so callers
// that still need the old values pass a copy.
void apply_in_place(char op, Tensor<float>& a, const Tensor<float>& b) {
    switch (op) {
    case '+': a += b; break;
    case '-': a -= b; break;
    case '*': a *= b; break;
    default: a /= b; break;
    }
}

// Results of float32 arithmetic are exact, so numpy's values must match bit for bit.
TEST(TensorArith, RandomBroadcastPairsMatchNumpy) {
    const auto cases = load_broadcast_cases();
    // Without this floor a missing or shortened fixture file would leave the loop with little or
    // nothing to do and the test would still pass.
    ASSERT_GE(cases.size(), 40u);
    for (size_t i = 0; i < cases.size(); ++i) {
        const FixtureCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << vx::tensor_shape_to_string(c.lhs_shape) << " " << c.op
                                        << " " << vx::tensor_shape_to_string(c.rhs_shape));
        Tensor<float> a(c.lhs_shape, c.lhs);
        Tensor<float> b(c.rhs_shape, c.rhs);
        EXPECT_EQ(vx::tensor_broadcast_shape(a.shape(), b.shape()), c.out_shape);
        Tensor<float> r = apply(c.op, a, b);
        EXPECT_EQ(r.shape(), c.out_shape);
        EXPECT_EQ(r.values(), c.out);

        // The compound form works when the right operand can be read as the
        // left one: it may repeat into it, never make it grow.
        bool fits = c.lhs.empty() || !c.rhs.empty();
        for (size_t d = 0; d < std::max(c.lhs_shape.size(), c.rhs_shape.size()); ++d) {
            // Dimensions past the end of a shape count as 1. With left [4, 1] and right [4, 3], d
            // = 1 gives x = 3 and y = 1, so the result would have to grow and fits turns false.
            const int64_t x = d < c.rhs_shape.size() ? c.rhs_shape[d] : 1;
            const int64_t y = d < c.lhs_shape.size() ? c.lhs_shape[d] : 1;
            fits = fits && (x == 1 || x == y);
        }
        Tensor<float> in_place = a;
        if (fits) {
            apply_in_place(c.op, in_place, b);
            EXPECT_EQ(in_place.values(), c.out);
        } else {
            // Holds back what the failing call may print. The capture has to be ended again before
            // another one can start, so its text is fetched and thrown away.
            testing::internal::CaptureStderr();
            EXPECT_THROW(apply_in_place(c.op, in_place, b), std::invalid_argument);
            testing::internal::GetCapturedStderr();
            // The refusal must come before the first write, or part of the tensor would already be
            // changed.
            EXPECT_EQ(in_place.values(), a.values());
        }
    }
}

// Large enough to be cut into several parts on the pool; checked against a
// plain coordinate-by-coordinate reference.
TEST(TensorArith, BroadcastOnPoolMatchesReference) {
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    struct Case {
        TensorShape lhs, rhs;
    };
    // The second pair stretches both sides, giving {301, 70, 3}. The third has a right operand
    // with fewer dimensions, which lines up with the first extent, 5.
    for (const Case& c : {Case{{300, 70, 3}, {300, 1, 3}}, Case{{1, 70, 3}, {301, 1, 1}}, Case{{5, 7, 11, 13}, {5}},
                          Case{{2, 40000}, {2, 1}}}) {
        const Tensor<float> a = iota(c.lhs, -3.0f, 0.5f);
        // The right values start at 1 and grow, so the division never meets a zero.
        const Tensor<float> b = iota(c.rhs, 1.0f, 0.25f);
        const Tensor<float> sum = a + b;
        const Tensor<float> quo = a / b;
        const TensorShape out   = vx::tensor_broadcast_shape(c.lhs, c.rhs);
        ASSERT_EQ(sum.shape(), out);
        // Mismatches are counted and checked once, so a broken loop gives one failure and not tens
        // of thousands.
        int64_t wrong = 0;
        for (int64_t i = 0; i < sum.numel(); ++i) {
            const auto coord = vx::tensor_unravel_index(i, out);
            const float x = broadcast_at(a, coord), y = broadcast_at(b, coord);
            wrong += sum.values()[i] != x + y || quo.values()[i] != x / y;
        }
        EXPECT_EQ(wrong, 0) << vx::tensor_shape_to_string(c.lhs) << " op " << vx::tensor_shape_to_string(c.rhs);

        // Only pairs whose result has the left shape can be done in place. The {1, 70, 3} case is
        // left out, as its first extent would have to grow to 301.
        if (out == c.lhs) {
            Tensor<float> acc = a;
            acc -= b;
            for (int64_t i = 0; i < acc.numel(); ++i) {
                const auto coord = vx::tensor_unravel_index(i, out);
                wrong += acc.values()[i] != broadcast_at(a, coord) - broadcast_at(b, coord);
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(TensorArith, BroadcastShapesAndValues) {
    Tensor<float> col({3, 1}, {1, 2, 3});
    Tensor<float> row({1, 4}, {10, 20, 30, 40});
    Tensor<float> grid = col + row;
    EXPECT_EQ(grid.shape(), (TensorShape{3, 4}));
    // Element (i, j) lies at i + 3 * j, so the first three values are the whole column plus 10,
    // followed by the column plus 20.
    EXPECT_EQ(grid.values(), (std::vector<float>{11, 12, 13, 21, 22, 23, 31, 32, 33, 41, 42, 43}));

    Tensor<float> vec({4}, {1, 2, 3, 4});
    // {4} meets {4, 2} at the first dimension. Lining up from the last one would set 4 against 2
    // and fail.
    Tensor<float> wide = vec + Tensor<float>::full({4, 2}, 10.0f);
    EXPECT_EQ(wide.shape(), (TensorShape{4, 2}));
    EXPECT_EQ(wide.values(), (std::vector<float>{11, 12, 13, 14, 11, 12, 13, 14}));

    // An extent of 1 fits itself to 0 as well, which leaves nothing to compute.
    EXPECT_EQ((Tensor<float>({0}) + Tensor<float>({1})).shape(), (TensorShape{0}));
    Tensor<float> none = Tensor<float>() + Tensor<float>();
    EXPECT_EQ(none.dim(), 0);

    Tensor<float> a = iota({4, 3});
    a += Tensor<float>({4, 1}, {100, 200, 300, 400});
    // The four values on the right repeat for each of the three columns: element 5 is 5 + 200 =
    // 205.
    EXPECT_EQ(a.values(), (std::vector<float>{100, 201, 302, 403, 104, 205, 306, 407, 108, 209, 310, 411}));

    Tensor<float> self = iota({5}, 1.0f);
    // Both operands are the same tensor, so each element must be read before it is written.
    self -= self;
    EXPECT_EQ(self.values(), std::vector<float>(5, 0.0f));

    // A temporary left operand of the same shape carries the result.
    Tensor<float> left  = iota({8});
    const float* before = left.values().data();
    Tensor<float> moved = std::move(left) * iota({8});
    // The result sits in the buffer of the left operand, so no new one was allocated for it. The
    // address was noted before the move.
    EXPECT_EQ(moved.values().data(), before);
    // Element 3 is 3 * 3, so reusing the buffer did not disturb the values still to be read.
    EXPECT_EQ(moved.values()[3], 9.0f);
}

TEST(TensorArith, ErrorsLeaveOperandsUnchanged) {
    Tensor<float> a41 = iota({4, 1});
    Tensor<float> b43 = iota({4, 3});
    vx_test::expect_tensor_errors({
        {[] { (void)(Tensor<float>({2}) + Tensor<float>({3})); },
         "Tensor shapes are not broadcastable: lhs_shape=[2], rhs_shape=[3]"},
        {[] { (void)(Tensor<float>({0}) * Tensor<float>({5})); },
         "Tensor shapes are not broadcastable: lhs_shape=[0], rhs_shape=[5]"},
        {[] { (void)(Tensor<float>() + Tensor<float>({3})); }, "Tensor broadcast requires non-empty inputs and matching strides"},
        {[] {
             Tensor<float> t({3});
             // The shapes pair up, 3 with 1 and a missing extent with 0, but the right operand has
             // no elements. That is reported before the question whether the destination would
             // have to change its shape.
             t -= Tensor<float>({1, 0});
         },
         "Tensor broadcast requires non-empty inputs and matching strides"},
        {[&] { a41 += b43; }, "Tensor broadcast cannot expand the destination: input_shape=[4, 3], output_shape=[4, 1]"},
        {[&] { a41 /= Tensor<float>({4, 1, 2}); },
         "Tensor broadcast cannot expand the destination: input_shape=[4, 1, 2], output_shape=[4, 1]"},
        {[&] { b43 -= Tensor<float>({3, 3}); }, "Tensor shapes are not broadcastable: lhs_shape=[4, 3], rhs_shape=[3, 3]"},
        {[&] { b43.masked_fill_(Tensor<unsigned char>({2}), 1.0f); },
         "Tensor shapes are not broadcastable: lhs_shape=[4, 3], rhs_shape=[2]"},
        {[&] { b43.masked_fill_(Tensor<unsigned char>({4, 3, 2}), 1.0f); },
         "Tensor broadcast cannot expand the destination: input_shape=[4, 3, 2], output_shape=[4, 3]"},
        {[] { vx::tensor_broadcast_shape({2, 3, 4}, {2, 1, 5}); },
         "Tensor shapes are not broadcastable: lhs_shape=[2, 3, 4], rhs_shape=[2, 1, 5]"},
        {[] { vx::tensor_for_each_broadcast_offset({2}, {2}, {1, 1}, {2}, {1}, [](int64_t, int64_t, int64_t) {}); },
         "Tensor broadcast requires non-empty inputs and matching strides"},
        {[] { vx::tensor_for_each_broadcast_offset({0}, {2}, {}, {2}, {1}, [](int64_t, int64_t, int64_t) {}); },
         "Tensor broadcast requires non-empty inputs and matching strides"},
        {[] { vx::tensor_for_each_broadcast_offset({2, -1}, {2}, {1}, {2}, {1}, [](int64_t, int64_t, int64_t) {}); },
         "Tensor shape must be non-negative, got shape=[2, -1]"},
    });
    // Compared with freshly built tensors, since the failed calls above worked on these very
    // operands.
    EXPECT_EQ(a41.values(), iota({4, 1}).values());
    EXPECT_EQ(b43.values(), iota({4, 3}).values());

    // Only the length rule applies when the output holds nothing.
    int calls = 0;
    // The output extent 0 means there are no offsets to visit, so an input without dimensions is
    // accepted although it holds nothing.
    vx::tensor_for_each_broadcast_offset({0, 2}, {}, {}, {1}, {1}, [&](int64_t, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);

    testing::internal::CaptureStderr();
    // A grain of 0 is refused and, as with parallel_for, nothing is printed.
    EXPECT_THROW(vx::tensor_for_each(10, [](int64_t) {}, 0), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TensorArith, ScalarForms) {
    const float inf = std::numeric_limits<float>::infinity();
    Tensor<float> t({4}, {1, -2, 0, 4});
    t += 1.0f;
    t -= 0.5f;
    t *= 2.0f;
    t /= 4.0f;
    // The first element goes 1, 2, 1.5, 3, 0.75. All steps are exact in binary, so plain equality
    // is fair.
    EXPECT_EQ(t.values(), (std::vector<float>{0.75f, -0.75f, 0.25f, 2.25f}));

    Tensor<float> z({3}, {1, -1, 0});
    // Division by zero is not an error: it follows the floating-point rules and gives infinity
    // with the sign of the element, or NaN for 0 / 0.
    z /= 0.0f;
    EXPECT_EQ(z.values()[0], inf);
    EXPECT_EQ(z.values()[1], -inf);
    EXPECT_TRUE(std::isnan(z.values()[2]));

    // A double scalar becomes the nearest float before the loop.
    std::vector<float> xs = {3.0f, 7.0f, 1e7f, 0.3f, 123.456f};
    Tensor<float> d({5}, xs);
    // Multiplying in double and rounding afterwards could differ in the last bit from the float
    // product expected below.
    d *= 0.1;
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(d.values()[i], xs[i] * 0.1f) << xs[i];
    }

    // Division is a true division, not a multiplication by the reciprocal.
    Tensor<float> q = Tensor<float>::full({1}, 3.0f);
    q /= 10.0f;
    EXPECT_EQ(q.values()[0], 3.0f / 10.0f);

    const Tensor<float> src({3}, {1, 2, 3});
    // With the scalar on the left the order matters: 1 - 2 is -1. The source is const and keeps
    // its values.
    Tensor<float> neg = 1.0f - src;
    EXPECT_EQ(neg.values(), (std::vector<float>{0, -1, -2}));
    EXPECT_EQ(src.values(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(neg.shape(), src.shape());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    Tensor<unsigned char> below = Tensor<float>({2, 2}, {1, 2, nan, -1}) < 1.5f;
    EXPECT_EQ(below.shape(), (TensorShape{2, 2}));
    // The mask holds 1 where the comparison is true and 0 elsewhere. Comparing with NaN is false
    // on either side, so such elements come out as 0.
    EXPECT_EQ(below.values(), (std::vector<unsigned char>{1, 0, 0, 1}));
    EXPECT_EQ((iota({3}) < nan).values(), (std::vector<unsigned char>{0, 0, 0}));
}

TEST(TensorArith, ScalarFormsOnPool) {
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    Tensor<float> t = iota({200000});
    t *= 2.0f;
    t -= 1.0f;
    Tensor<unsigned char> mask = t < 1000.0f;
    Tensor<float> r            = 0.0f - t;
    int64_t wrong              = 0;
    for (int64_t i = 0; i < t.numel(); ++i) {
        // The largest value is 2 * 199999 - 1 = 399997, which a float holds exactly, so the closed
        // form must match the result of the two separate steps.
        const float v = 2.0f * static_cast<float>(i) - 1.0f;
        wrong += t.values()[i] != v || r.values()[i] != -v || mask.values()[i] != (v < 1000.0f);
    }
    EXPECT_EQ(wrong, 0);
}

TEST(TensorArith, MaskedFill) {
    Tensor<float> t = iota({3, 4});
    t.masked_fill_(Tensor<unsigned char>({1, 4}, std::vector<unsigned char>{0, 1, 0, 1}), -1.0f);
    // The mask has extent 1 along the first dimension and so picks whole columns. Columns 1 and 3
    // of a {3, 4} tensor are the flat ranges 3 to 5 and 9 to 11.
    EXPECT_EQ(t.values(), (std::vector<float>{0, 1, 2, -1, -1, -1, 6, 7, 8, -1, -1, -1}));

    Tensor<float> same = iota({2, 2});
    // Any nonzero mask byte selects its element, so 7 works like 1.
    same.masked_fill_(Tensor<unsigned char>({2, 2}, std::vector<unsigned char>{1, 0, 0, 7}), 9.0f);
    EXPECT_EQ(same.values(), (std::vector<float>{9, 1, 2, 9}));

    // Nothing to fill: the mask is not even looked at.
    Tensor<float> empty({0, 3});
    // A {5, 7} mask would not fit {0, 3}, so the check for an empty tensor has to come before the
    // shape check.
    empty.masked_fill_(Tensor<unsigned char>({5, 7}), 1.0f);
    Tensor<float>().masked_fill_(Tensor<unsigned char>(), 1.0f);

    // On the pool, with one of the tensor's own elements as the value.
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    Tensor<float> big = iota({1000, 100});
    Tensor<unsigned char> rows({1, 100});
    // The bytes not set here stay 0 from construction, so only indices divisible by 3 are filled.
    for (int i = 0; i < 100; i += 3) {
        rows.values()[i] = 1;
    }
    // The value 30005 sits in row 30, which is itself filled, so it has to stay the same while the
    // parts are at work.
    big.masked_fill_(rows, big.values()[30 * 1000 + 5]);
    int64_t wrong = 0;
    for (int64_t i = 0; i < big.numel(); ++i) {
        // The first extent is 1000, so dividing the flat index by it gives the second coordinate,
        // which is the one the mask selects on.
        const int64_t row = i / 1000;
        wrong += big.values()[i] != (row % 3 == 0 ? 30005.0f : static_cast<float>(i));
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
