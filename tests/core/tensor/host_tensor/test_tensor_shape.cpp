/*
 * Checks the operations that change a tensor's shape. Reshape, squeeze and unsqueeze only relabel
 * the flat elements, so their order must stay the same, while permute moves elements to new
 * offsets. The forms ending in an underscore edit the tensor itself, and reshape and permute
 * return a new one. Refused edits must leave shape and contents alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor.h"

namespace {

using vx::Tensor;
using vx::TensorShape;
using vx_test::iota;
using vx_test::PoolScope;

TEST(TensorShapeOps, ReshapeKeepsFlatOrder) {
    Tensor<float> t = iota({2, 3});
    const float* storage = t.values().data();
    // The list ends with the starting shape, which the later check after the copying form depends
    // on.
    for (const TensorShape& shape : {TensorShape{3, 2}, TensorShape{6}, TensorShape{1, 6, 1}, TensorShape{2, 3}}) {
        t.reshape_(shape);
        EXPECT_EQ(t.shape(), shape);
    }
    // The same address after four reshapes shows that the elements were never moved to another
    // buffer.
    EXPECT_EQ(t.values().data(), storage);
    EXPECT_EQ(t.values(), iota({6}).values());

    Tensor<float> copy = t.reshape({6});
    EXPECT_EQ(copy.shape(), (TensorShape{6}));
    EXPECT_EQ(t.shape(), (TensorShape{2, 3}));

    Tensor<float> empty({0, 3});
    // The shapes {0, 3}, {}, {0} and {5, 0} all hold 0 elements, so an empty tensor may change
    // freely between them.
    empty.reshape_({});
    EXPECT_EQ(empty.dim(), 0);
    empty.reshape_({0});
    EXPECT_EQ(empty.shape(), (TensorShape{0}));
    Tensor<float>().reshape_({5, 0});
}

TEST(TensorShapeOps, SqueezeAndUnsqueeze) {
    Tensor<float> t = iota({1, 3});
    t.squeeze_(0);
    EXPECT_EQ(t.shape(), (TensorShape{3}));
    t.unsqueeze_(0);
    EXPECT_EQ(t.shape(), (TensorShape{1, 3}));
    // A position equal to the number of dimensions is allowed and appends at the end.
    t.unsqueeze_(2);
    EXPECT_EQ(t.shape(), (TensorShape{1, 3, 1}));
    // Goes from {1, 3, 1} to {1, 3}, {3} and {3, 1}. The last dimension is removed first, because
    // after squeeze_(0) there would be no dimension 2 left.
    t.squeeze_(2).squeeze_(0).unsqueeze_(1);
    EXPECT_EQ(t.shape(), (TensorShape{3, 1}));
    EXPECT_EQ(t.values(), iota({3}).values());
}

TEST(TensorShapeOps, ErrorsLeaveTensorUnchanged) {
    Tensor<float> t23 = iota({2, 3});
    Tensor<float> t13 = iota({1, 3});
    Tensor<float> t3  = iota({3});
    Tensor<float> one = iota({1});
    Tensor<float> none;
    // The reshape to {-2, -3} has a product of 6, just like the tensor, so it is caught only
    // because signs are tested as well as the count. Permute refuses repeated axes, axes out of
    // range and a list of the wrong length.
    vx_test::expect_tensor_errors({
        {[&] { t23.reshape_({4}); },
         "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[4] (numel=4)"},
        {[&] { t23.reshape_({}); },
         "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[] (numel=0)"},
        {[&] { (void)t23.reshape({6, 2}); },
         "Tensor reshape changes element count: from shape=[2, 3] (numel=6) to shape=[6, 2] (numel=12)"},
        {[&] { t23.reshape_({-2, -3}); }, "Tensor shape must be non-negative, got shape=[-2, -3]"},
        {[&] { t13.squeeze_(1); }, "Tensor squeeze requires dimension size 1: dim=1, shape=[1, 3]"},
        {[&] { t13.squeeze_(2); }, "Tensor squeeze dimension out of range: dim=2, shape=[1, 3]"},
        {[&] { t3.unsqueeze_(2); }, "Tensor unsqueeze dimension out of range: dim=2, shape=[3]"},
        // A shape without dimensions holds nothing, so these edits are refused.
        {[&] { one.squeeze_(0); }, "Tensor squeeze dimension out of range: dim=0, shape=[1]"},
        {[&] { none.unsqueeze_(0); }, "Tensor unsqueeze dimension out of range: dim=0, shape=[]"},
        {[&] { (void)t23.permute({0, 0}); }, "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3]"},
        {[&] { (void)t23.permute({2, 0}); }, "Tensor permute dimensions must be a valid permutation: tensor_shape=[2, 3]"},
        {[&] { (void)t23.permute({0}); },
         "Tensor permute requires one dimension index per axis: tensor_shape=[2, 3], dims_size=1"},
    });
    // Failed edits must not leave a half-changed shape behind.
    EXPECT_EQ(t23.shape(), (TensorShape{2, 3}));
    EXPECT_EQ(t13.shape(), (TensorShape{1, 3}));
    EXPECT_EQ(t3.shape(), (TensorShape{3}));
    EXPECT_EQ(one.shape(), (TensorShape{1}));
    EXPECT_EQ(none.dim(), 0);
}

TEST(TensorShapeOps, Permute) {
    const Tensor<float> t = iota({2, 3});
    Tensor<float> p = t.permute({1, 0});
    EXPECT_EQ(p.shape(), (TensorShape{3, 2}));
    // Dimension k of the result is dimension dims[k] of the source, so element (1, 0) is source
    // element (0, 1), at offset 0 + 1 * 2 = 2.
    EXPECT_EQ(p.values(), (std::vector<float>{0, 2, 4, 1, 3, 5}));
    Tensor<float> same = t.permute({0, 1});
    EXPECT_EQ(same.shape(), t.shape());
    EXPECT_EQ(same.values(), t.values());

    Tensor<float> none = Tensor<float>().permute({});
    EXPECT_EQ(none.dim(), 0);
    EXPECT_TRUE(none.empty());
    // Extents are swapped even when there are no elements to move.
    EXPECT_EQ(Tensor<float>({0, 4}).permute({1, 0}).shape(), (TensorShape{4, 0}));
}

// Large enough to be split over the pool; each element checked by coordinates.
TEST(TensorShapeOps, PermuteOnPoolMatchesCoordinates) {
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    // The 153439 values count up from 0 and are exact as floats, so no two are equal and a
    // misplaced element cannot go unnoticed.
    const Tensor<float> t = iota({37, 29, 11, 13});
    const std::vector<size_t> dims = {2, 0, 3, 1};
    Tensor<float> p = t.permute(dims);
    ASSERT_EQ(p.shape(), (TensorShape{11, 37, 13, 29}));
    int64_t wrong = 0;
    for (int64_t i = 0; i < p.numel(); ++i) {
        const auto c = vx::tensor_unravel_index(i, p.shape());
        std::vector<int64_t> src(4);
        for (size_t k = 0; k < 4; ++k) {
            // Result axis k came from source axis dims[k], so its coordinate goes back there. For
            // k = 0 the first result coordinate becomes the third source coordinate.
            src[dims[k]] = c[k];
        }
        wrong += p.values()[i] != t.values()[t.offset_of(src)];
    }
    EXPECT_EQ(wrong, 0);
    // Undoing the permutation restores the tensor.
    EXPECT_EQ(p.permute({1, 3, 0, 2}).values(), t.values());
}

} // namespace
