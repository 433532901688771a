// Include first in a source file whose float arithmetic must be evaluated as
// written: products and sums rounded one by one, never contracted into fused
// multiply-adds by the compiler (fused multiply-adds are written out where the
// arithmetic wants them). The kernels' vector and portable paths must agree
// bit for bit.
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
