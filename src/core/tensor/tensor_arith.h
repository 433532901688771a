// Element-wise arithmetic of host tensors: the four operators with
// broadcasting, their compound forms, scalar forms, scalar minus tensor,
// comparison with a scalar into a byte mask, and masked filling.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/tensor/tensor_loops.h"

namespace vx {

namespace tensor_detail {

// Grain handed to parallel_for by the flat loops, counted in elements and not in bytes. Those
// loops write only index i of the range they are given, so separate ranges never write the same
// element. The broadcasting paths do not use it.
constexpr int64_t kFlatGrain = 65536;

// The operators are stateless types, so the loops take them as a template argument. The result is
// converted back to T: for unsigned char, 200 + 100 is computed as the int 300 and stored as 44.
struct Add {
    template <typename T>
    T operator()(T a, T b) const { return a + b; }
};
struct Sub {
    template <typename T>
    T operator()(T a, T b) const { return a - b; }
};
struct Mul {
    template <typename T>
    T operator()(T a, T b) const { return a * b; }
};
// For integer T the quotient is cut toward zero, so 7 / 2 gives 3 and -7 / 2 gives -3, and the
// caller must rule out a zero divisor. Floating-point T follows the usual rules for infinity and
// NaN.
struct Div {
    template <typename T>
    T operator()(T a, T b) const { return a / b; }
};

// Names int for arithmetic S and fails substitution for anything else. The scalar overloads use it
// as a defaulted template parameter, so they drop out when the operand is a tensor.
template <typename S>
using EnableIfScalar = std::enable_if_t<std::is_arithmetic_v<S>, int>;

// lhs[i] = op(lhs[i], rhs[i]) over two tensors of one shape.
template <typename Op, typename T>
void apply_same_shape(Tensor<T>& lhs, const Tensor<T>& rhs) {
    // Raw pointers are fetched once and captured by value. lhs and rhs may be the same tensor,
    // since each step reads index i before writing that index and touches no other.
    T* a       = lhs.values().data();
    const T* b = rhs.values().data();
    parallel_for(0, lhs.numel(), kFlatGrain, [a, b](int64_t begin, int64_t end) {
        const Op op;
        for (int64_t i = begin; i < end; ++i) {
            a[i] = op(a[i], b[i]);
        }
    });
}

// Updates lhs in place and returns it, so the result always has lhs's shape. Equal shapes take the
// flat loop; otherwise offsets are worked out per element.
template <typename Op, typename T>
Tensor<T>& compound(Tensor<T>& lhs, const Tensor<T>& rhs) {
    if (lhs.shape() == rhs.shape()) {
        apply_same_shape<Op>(lhs, rhs);
        return lhs;
    }
    tensor_broadcast_shape(lhs.shape(), rhs.shape());
    const std::vector<int64_t> lhs_strides = tensor_contiguous_strides(lhs.shape());
    const std::vector<int64_t> rhs_strides = tensor_contiguous_strides(rhs.shape());
    T* a       = lhs.values().data();
    const T* b = rhs.values().data();
    // The walk covers lhs's own shape, and ia serves as both source and destination offset. The
    // running index is ignored because lhs itself is the output.
    tensor_for_each_broadcast_offset(lhs.shape(), lhs.shape(), lhs_strides, rhs.shape(), rhs_strides,
                                     [a, b](int64_t, int64_t ia, int64_t ib) { a[ia] = Op()(a[ia], b[ib]); });
    return lhs;
}

// lhs is a by-value parameter, so for equal shapes its storage is overwritten and returned as the
// result. In a + b + c the temporary from a + b is reused this way.
template <typename Op, typename T>
Tensor<T> binary(Tensor<T> lhs, const Tensor<T>& rhs) {
    if (lhs.shape() == rhs.shape()) {
        apply_same_shape<Op>(lhs, rhs);
        return lhs;
    }
    // With differing shapes the result may be larger than either operand, so it gets storage of
    // its own. Shapes {2, 1} and {1, 3} give {2, 3}: six outputs computed from two and three
    // inputs.
    Tensor<T> result(tensor_broadcast_shape(lhs.shape(), rhs.shape()));
    const std::vector<int64_t> lhs_strides = tensor_contiguous_strides(lhs.shape());
    const std::vector<int64_t> rhs_strides = tensor_contiguous_strides(rhs.shape());
    T* out     = result.values().data();
    const T* a = lhs.values().data();
    const T* b = rhs.values().data();
    // Each call passes the output index and the matching offsets into lhs and rhs. An operand's
    // offset stays put along an axis where its extent of 1 is being repeated.
    tensor_for_each_broadcast_offset(result.shape(), lhs.shape(), lhs_strides, rhs.shape(), rhs_strides,
                                     [out, a, b](int64_t i, int64_t ia, int64_t ib) { out[i] = Op()(a[ia], b[ib]); });
    return result;
}

template <typename Op, typename T, typename S>
Tensor<T>& compound_scalar(Tensor<T>& tensor, S scalar) {
    // The scalar is converted to T once, before the loop, so the arithmetic is done in the
    // tensor's type. An int tensor holding 3 and multiplied by 2.5 becomes 6, because the factor
    // is cut to 2.
    const T s = static_cast<T>(scalar);
    T* a      = tensor.values().data();
    parallel_for(0, tensor.numel(), kFlatGrain, [a, s](int64_t begin, int64_t end) {
        const Op op;
        for (int64_t i = begin; i < end; ++i) {
            a[i] = op(a[i], s);
        }
    });
    return tensor;
}

} // namespace tensor_detail

// A named left operand is copied into lhs and stays unchanged, while a temporary can be moved in.
// The std::move passes that copy on to binary instead of making a second one.
template <typename T>
Tensor<T> operator+(Tensor<T> lhs, const Tensor<T>& rhs) {
    return tensor_detail::binary<tensor_detail::Add>(std::move(lhs), rhs);
}
template <typename T>
Tensor<T> operator-(Tensor<T> lhs, const Tensor<T>& rhs) {
    return tensor_detail::binary<tensor_detail::Sub>(std::move(lhs), rhs);
}
template <typename T>
Tensor<T> operator*(Tensor<T> lhs, const Tensor<T>& rhs) {
    return tensor_detail::binary<tensor_detail::Mul>(std::move(lhs), rhs);
}
template <typename T>
Tensor<T> operator/(Tensor<T> lhs, const Tensor<T>& rhs) {
    return tensor_detail::binary<tensor_detail::Div>(std::move(lhs), rhs);
}

// The left operand is a reference to an existing tensor, which is changed and returned, so calls
// can be chained.
template <typename T>
Tensor<T>& operator+=(Tensor<T>& lhs, const Tensor<T>& rhs) {
    return tensor_detail::compound<tensor_detail::Add>(lhs, rhs);
}
template <typename T>
Tensor<T>& operator-=(Tensor<T>& lhs, const Tensor<T>& rhs) {
    return tensor_detail::compound<tensor_detail::Sub>(lhs, rhs);
}
template <typename T>
Tensor<T>& operator*=(Tensor<T>& lhs, const Tensor<T>& rhs) {
    return tensor_detail::compound<tensor_detail::Mul>(lhs, rhs);
}
template <typename T>
Tensor<T>& operator/=(Tensor<T>& lhs, const Tensor<T>& rhs) {
    return tensor_detail::compound<tensor_detail::Div>(lhs, rhs);
}

// The scalar arrives by value, so an element of the same tensor can be the operand: it is read
// before the loop starts to overwrite elements.
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<T>& operator+=(Tensor<T>& tensor, S scalar) {
    return tensor_detail::compound_scalar<tensor_detail::Add>(tensor, scalar);
}
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<T>& operator-=(Tensor<T>& tensor, S scalar) {
    return tensor_detail::compound_scalar<tensor_detail::Sub>(tensor, scalar);
}
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<T>& operator*=(Tensor<T>& tensor, S scalar) {
    return tensor_detail::compound_scalar<tensor_detail::Mul>(tensor, scalar);
}
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<T>& operator/=(Tensor<T>& tensor, S scalar) {
    return tensor_detail::compound_scalar<tensor_detail::Div>(tensor, scalar);
}

// scalar - tensor, as a new tensor.
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<T> operator-(S scalar, const Tensor<T>& tensor) {
    // Works on a copy, leaving the operand intact. The loop is written out here because
    // compound_scalar puts the tensor on the left, and subtraction depends on the order: 1 - 0.25
    // must give 0.75, not -0.75.
    Tensor<T> result = tensor;
    const T s        = static_cast<T>(scalar);
    T* a             = result.values().data();
    parallel_for(0, result.numel(), tensor_detail::kFlatGrain, [a, s](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            a[i] = s - a[i];
        }
    });
    return result;
}

// 1 where the element is below the scalar, else 0 (also for NaN).
template <typename T, typename S, tensor_detail::EnableIfScalar<S> = 0>
Tensor<unsigned char> operator<(const Tensor<T>& tensor, S scalar) {
    // The mask has the tensor's shape, so one flat index serves both and the result can go
    // straight to masked_fill_. Each flag is a whole byte, so parallel ranges can write
    // neighbouring flags without sharing a memory location.
    Tensor<unsigned char> mask(tensor.shape());
    const T s          = static_cast<T>(scalar);
    const T* in        = tensor.values().data();
    unsigned char* out = mask.values().data();
    parallel_for(0, tensor.numel(), tensor_detail::kFlatGrain, [in, out, s](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            out[i] = in[i] < s ? 1 : 0;
        }
    });
    return mask;
}

template <typename T>
Tensor<T>& Tensor<T>::masked_fill_(const Tensor<unsigned char>& mask, const T& value) {
    // An empty tensor has nothing to fill and returns before the mask's shape is looked at.
    if (empty()) {
        return *this;
    }
    tensor_broadcast_shape(shape_, mask.shape());
    const std::vector<int64_t> strides      = tensor_contiguous_strides(shape_);
    const std::vector<int64_t> mask_strides = tensor_contiguous_strides(mask.shape());
    const T v                = value; // the value may be one of our own elements
    T* out                   = data_.data();
    const unsigned char* sel = mask.values().data();
    tensor_for_each_broadcast_offset(shape_, shape_, strides, mask.shape(), mask_strides,
                                     [out, sel, v](int64_t, int64_t io, int64_t im) {
                                         // Any non-zero byte selects the element, not just 1.
                                         // Unselected elements are not written.
                                         if (sel[im] != 0) {
                                             out[io] = v;
                                         }
                                     });
    return *this;
}

} // namespace vx
