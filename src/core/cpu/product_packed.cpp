// The choice between the packed product and OpenBLAS (product_packed.h).

#include "core/cpu/product_packed.h"

#include <cblas.h>

namespace vx_cpu {

void matrix_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                    float* c, int64_t ldc, bool accumulate) {
    if (packed_product_available()) {
        packed_product_nn(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), accumulate ? 1.0f : 0.0f,
                c, static_cast<int>(ldc));
}

} // namespace vx_cpu
