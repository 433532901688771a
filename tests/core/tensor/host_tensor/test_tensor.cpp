/*
 * Checks the basic behaviour of vx::Tensor: shapes and element counts, index arithmetic,
 * construction, random filling, copying and moving, and the exact error messages. Elements lie in
 * one flat vector in which the first dimension varies fastest, and the expected values throughout
 * depend on that order. A shape without dimensions holds no elements here, instead of the single
 * one a scalar would have. The random tests share a SequenceRNG, which hands out a predictable
 * series and logs how many values each call asked for.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor.h"

namespace {

using vx::Tensor;
using vx_test::expect_tensor_error;
using vx_test::PoolScope;
using vx_test::SequenceRNG;

TEST(HostTensor, ShapesWithoutDimensionsOrWithZeroExtentsHoldNothing) {
    Tensor<float> none;
    EXPECT_EQ(none.dim(), 0);
    EXPECT_EQ(none.numel(), 0);
    EXPECT_TRUE(none.empty());

    Tensor<float> scalarless(vx::TensorShape{});
    EXPECT_EQ(scalarless.dim(), 0);
    EXPECT_TRUE(scalarless.empty());
    // The product over no extents would be 1, so this case has to be treated apart from the
    // general rule.
    EXPECT_EQ(vx::tensor_numel({}), 0);
    EXPECT_EQ(vx::tensor_shape_to_string({}), "[]");

    Tensor<float> zero({0, 3});
    // An extent of zero empties the tensor but keeps its dimensions, so dim() and empty() answer
    // different questions.
    EXPECT_EQ(zero.dim(), 2);
    EXPECT_EQ(zero.numel(), 0);
    EXPECT_EQ(vx::tensor_shape_to_string(zero.shape()), "[0, 3]");

    Tensor<int> zeros({2, 3});
    // A tensor built from a shape alone starts out with zeros.
    EXPECT_EQ(zeros.values(), std::vector<int>(6, 0));
    EXPECT_EQ(vx::tensor_numel({2, 3, 4}), 24);
}

// The element types behind the public tensor handles work the same way.
TEST(HostTensor, OtherElementTypes) {
    Tensor<int64_t> ids({2, 2}, std::vector<int64_t>{1, 2, 3, 4});
    // The flat data 1, 2, 3, 4 holds the columns (1, 2) and (3, 4). Swapping the axes makes the
    // rows the new columns, which gives 1, 3, 2, 4.
    EXPECT_EQ(ids.permute({1, 0}).values(), (std::vector<int64_t>{1, 3, 2, 4}));
    auto halves = Tensor<double>::full({3}, 0.5);
    halves.unsqueeze_(1);
    EXPECT_EQ(halves.shape(), (vx::TensorShape{3, 1}));
    Tensor<unsigned char> mask({2});
    mask.fill_(7);
    EXPECT_EQ(mask.reshape({1, 2}).values(), (std::vector<unsigned char>{7, 7}));
}

// Each entry pairs a call with the full text of its error. Several calls break more than one rule
// at once, so the table also fixes the order in which the rules are tested.
TEST(HostTensor, ErrorMessages) {
    auto rng = std::make_shared<SequenceRNG>();
    Tensor<float> t34({3, 4});
    // Two to the power 40. The product of two such extents is already 2 to the power 80, far
    // beyond int64_t, so the count must be tested while it is multiplied up.
    const int64_t big = int64_t(1) << 40;
    vx_test::expect_tensor_errors({
        {[] { Tensor<float> t({2, -1}); }, "Tensor shape must be non-negative, got shape=[2, -1]"},
        {[] { vx::tensor_numel({3, -2}); }, "Tensor shape must be non-negative, got shape=[3, -2]"},
        {[] { Tensor<float>::full({-1}, 1.0f); }, "Tensor shape must be non-negative, got shape=[-1]"},
        // The extent test comes before the element count test.
        {[] { Tensor<int> t({-1, 2}, std::vector<int>(3)); }, "Tensor shape must be non-negative, got shape=[-1, 2]"},
        {[] { Tensor<float> t({2, 3}, std::vector<float>(5)); },
         "Tensor data size does not match shape: data.size()=5, shape=[2, 3], numel=6"},
        {[] { Tensor<float> t({}, std::vector<float>{1.0f}); },
         "Tensor data size does not match shape: data.size()=1, shape=[], numel=0"},
        {[&] { t34.offset_of({3, 0}); }, "Tensor index out of range: shape=[3, 4]"},
        {[&] { t34.offset_of({0, -1}); }, "Tensor index out of range: shape=[3, 4]"},
        {[&] { t34.offset_of({1}); }, "Tensor index rank mismatch: coord_rank=1, shape=[3, 4]"},
        {[] { vx::tensor_unravel_index(0, {3, 0}); }, "Tensor unravel_index requires positive shape: shape=[3, 0]"},
        {[] { vx::tensor_check_same_shape(Tensor<float>({2, 3}), Tensor<float>({3, 2})); },
         "Tensor shapes must match: lhs_shape=[2, 3], rhs_shape=[3, 2]"},
        {[] { vx::tensor_check_same_shape(Tensor<float>({6}), Tensor<float>({6, 1})); },
         "Tensor shapes must match: lhs_shape=[6], rhs_shape=[6, 1]"},
        // The generator is tested before the shape.
        {[] { Tensor<float>::randn({-1}, nullptr); }, "Tensor randn requires a valid RNG"},
        {[&] { vx::randn_like(t34, nullptr); }, "Tensor randn requires a valid RNG"},
        {[&] { Tensor<float>::randn({4, -2}, rng); }, "Tensor shape must be non-negative, got shape=[4, -2]"},
        {[&] { Tensor<float> t({big, big, 2}); },
         "Tensor shape element count overflows: shape=[1099511627776, 1099511627776, 2]"},
    });
    // The call with a valid generator and a negative extent must fail before any number is drawn,
    // or later draws from that generator would shift.
    EXPECT_TRUE(rng->requests.empty());
}

TEST(HostTensor, OffsetsAndUnravelling) {
    Tensor<float> t({3, 4});
    // The offset is 1 + 2 * 3 = 7, as one step along the second dimension skips a full run of 3
    // elements.
    EXPECT_EQ(t.offset_of({1, 2}), 7);
    EXPECT_EQ(t.offset_of({2, 3}), 11);
    // The way back: 7 % 3 = 1 gives the first coordinate, and 7 / 3 = 2 the second.
    EXPECT_EQ(vx::tensor_unravel_index(7, {3, 4}), (std::vector<int64_t>{1, 2}));
    // An index equal to the element count is not refused. It wraps round: 12 % 3 = 0, then 4 % 4 =
    // 0.
    EXPECT_EQ(vx::tensor_unravel_index(12, {3, 4}), (std::vector<int64_t>{0, 0}));
    // Peeling off one extent at a time: 23 % 2 = 1 leaves 11, 11 % 3 = 2 leaves 3, and 3 is the
    // last coordinate.
    EXPECT_EQ(vx::tensor_unravel_index(23, {2, 3, 4}), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(vx::tensor_unravel_index(5, {}).empty());
    EXPECT_EQ(Tensor<float>().offset_of({}), 0);
    // Every flat index round-trips.
    Tensor<int> u({2, 3, 5});
    for (int64_t i = 0; i < u.numel(); ++i) {
        EXPECT_EQ(u.offset_of(vx::tensor_unravel_index(i, u.shape())), i);
    }
}

TEST(HostTensor, FillAndConstructors) {
    auto full = Tensor<float>::full({2, 2}, 1.5f);
    EXPECT_EQ(full.shape(), (vx::TensorShape{2, 2}));
    EXPECT_EQ(full.values(), std::vector<float>(4, 1.5f));

    auto empty = Tensor<int>::from_vector({});
    // An empty vector gives one dimension of extent 0, unlike a default tensor, which has no
    // dimensions.
    EXPECT_EQ(empty.shape(), (vx::TensorShape{0}));
    auto three = Tensor<int>::from_vector({4, 5, 6});
    EXPECT_EQ(three.shape(), (vx::TensorShape{3}));
    EXPECT_EQ(three.values(), (std::vector<int>{4, 5, 6}));

    std::vector<float> data = {1, 2, 3, 4, 5, 6};
    // The buffer address must be noted before the move, since data no longer owns it afterwards.
    const float* storage    = data.data();
    Tensor<float> taken({3, 2}, std::move(data));
    EXPECT_EQ(taken.values().data(), storage) << "the element vector is taken over, not copied";

    // Filled in parallel, also with one of the tensor's own elements as the value.
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    // Eight threads cannot share 300001 elements evenly, so uneven parts are covered as well. The
    // indices stay below 2 to the power 24 and are therefore exact as floats.
    Tensor<float> big({300001});
    for (int64_t i = 0; i < big.numel(); ++i) {
        big.values()[i] = static_cast<float>(i);
    }
    // Element 250000 is overwritten by this same fill, so the value must hold while other parts
    // are being written.
    big.fill_(big.values()[250000]);
    EXPECT_EQ(big.values(), std::vector<float>(300001, 250000.0f));
    // Filling a tensor that has no elements must simply do nothing.
    Tensor<float>().fill_(3.0f);
}

TEST(HostTensor, RandnDrawsOnceInFlatOrder) {
    auto rng = std::make_shared<SequenceRNG>();
    rng->manual_seed(10);
    // The same generator through its base type, while rng keeps access to the request log.
    std::shared_ptr<RNG> base = rng;
    auto t = Tensor<float>::randn({2, 3}, base);
    EXPECT_EQ(t.shape(), (vx::TensorShape{2, 3}));
    // The series starts at the seed and grows by 0.25 per value, so each element's flat position
    // can be read from its value.
    EXPECT_EQ(t.values(), (std::vector<float>{10.0f, 10.25f, 10.5f, 10.75f, 11.0f, 11.25f}));

    auto like = vx::randn_like(Tensor<float>({2}), base);
    // The series goes on where the six values before it stopped, at 11.5. A reseeded or repeated
    // draw would show up here.
    EXPECT_EQ(like.values(), (std::vector<float>{11.5f, 11.75f}));
    auto like2 = Tensor<float>::randn_like(Tensor<float>({1, 1}), base);
    EXPECT_EQ(like2.values(), (std::vector<float>{12.0f}));

    auto none = Tensor<float>::randn({}, base);
    EXPECT_EQ(none.dim(), 0);
    EXPECT_TRUE(none.empty());
    // One request per tensor, for the full element count. The empty tensor still makes its
    // request, for 0 values.
    EXPECT_EQ(rng->requests, (std::vector<uint32_t>{6, 2, 1, 0}));
}

TEST(HostTensor, RandnWithShortGeneratorReportsDataSize) {
    class ShortRNG : public SequenceRNG {
    public:
        // Hands back one value too few. The test for zero keeps the unsigned subtraction from
        // wrapping round to a huge count.
        std::vector<float> randn(uint32_t n) override { return SequenceRNG::randn(n > 0 ? n - 1 : 0); }
    };
    std::shared_ptr<RNG> rng = std::make_shared<ShortRNG>();
    // Asked for 4 values the generator returns 3, and the ordinary size check of the constructor
    // reports it.
    expect_tensor_error([&] { Tensor<float>::randn({2, 2}, rng); },
                        "Tensor data size does not match shape: data.size()=3, shape=[2, 2], numel=4");
}

TEST(HostTensor, ValueSemantics) {
    Tensor<float> a({2}, {1.0f, 2.0f});
    Tensor<float> b = a;
    // Writing to the copy must not reach the source, so the two own separate elements.
    b.values()[0]   = 9.0f;
    EXPECT_EQ(a.values()[0], 1.0f);

    Tensor<float>& alias = a;
    // Self-assignment through a reference must keep both the elements and the shape.
    a                    = alias;
    EXPECT_EQ(a.values(), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(a.shape(), (vx::TensorShape{2}));

    Tensor<float> c(std::move(a));
    EXPECT_EQ(c.values(), (std::vector<float>{1.0f, 2.0f}));
    // A moved-from tensor goes back to having no dimensions. If it kept its shape {2}, the shape
    // would promise elements that have moved away.
    EXPECT_EQ(a.dim(), 0);
    EXPECT_EQ(a.numel(), 0);

    Tensor<float> d({5});
    // The target had another shape and size, and takes on both from the source.
    d = std::move(c);
    EXPECT_EQ(d.shape(), (vx::TensorShape{2}));
    EXPECT_EQ(c.dim(), 0);
    EXPECT_EQ(c.numel(), 0);
}

} // namespace
