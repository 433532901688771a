// The sine of the resampled activation kernel, written once for every
// instruction-set file: plain loops the compiler runs on the vector registers
// of the file's target. No fused multiply-adds (the including file turns
// contraction off), so every target gives the same bits. Internal linkage:
// each instruction set gets its own copy. Include it inside a source file's
// instruction-set section.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vx_cpu {
namespace {

// Arguments up to this size take the vector sine below; larger ones (and
// non-finite ones) the library's.
constexpr double kSineLimit = 1e6;

// Reduced by π/2 in F64 (π/2 in two parts, the first exact in its product
// with any quadrant count below 2^20) and evaluated by the F64 minimax
// polynomials of sine and cosine on [-π/4, π/4]. Written without branches,
// calls or floating-point comparisons so that the loop runs on vector registers.
inline void sine_loop(const float* x, float* out, int64_t n) {
    constexpr double kTwoOverPi = 6.36619772367581382433e-01;
    constexpr double kPio2Hi    = 1.57079632673412561417e+00;
    constexpr double kPio2Lo    = 6.07710050650619224932e-11;
    constexpr double kRound     = 6755399441055744.0; // 1.5·2^52: adding and subtracting rounds to an integer
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    for (int64_t i = 0; i < n; ++i) {
        const double t = x[i];
        // Rounded by the addition, the quadrant count q sits in the low bits
        // of `shifted`: bit 0 picks the cosine, bit 1 the sign.
        const double shifted = t * kTwoOverPi + kRound;
        const double q       = shifted - kRound;
        const double r       = (t - q * kPio2Hi) - q * kPio2Lo; // in [-π/4, π/4]
        const double r2      = r * r;
        const double sn = r + r * r2 * (S1 + r2 * (S2 + r2 * (S3 + r2 * (S4 + r2 * (S5 + r2 * S6)))));
        const double cs =
            1.0 - 0.5 * r2 + r2 * r2 * (C1 + r2 * (C2 + r2 * (C3 + r2 * (C4 + r2 * (C5 + r2 * C6)))));
        uint64_t quadrant, sb, cb;
        std::memcpy(&quadrant, &shifted, sizeof(double));
        std::memcpy(&sb, &sn, sizeof(double));
        std::memcpy(&cb, &cs, sizeof(double));
        const uint64_t pick = uint64_t(0) - (quadrant & 1);
        const uint64_t bits = ((cb & pick) | (sb & ~pick)) ^ ((quadrant & 2) << 62);
        double         v;
        std::memcpy(&v, &bits, sizeof(double));
        out[i] = static_cast<float>(v);
    }
    for (int64_t i = 0; i < n; ++i) {
        if (!(std::fabs(double(x[i])) <= kSineLimit)) {
            out[i] = std::sin(x[i]);
        }
    }
}

} // namespace
} // namespace vx_cpu
