// The loops of the resampled activation kernel (its filters and its sine),
// written once for every instruction-set file: plain loops the compiler runs
// on the vector registers of the file's target. No fused multiply-adds (the including file turns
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
// with any quadrant count below 2^20) and evaluated by F64 polynomials of
// sine and cosine on [-π/4, π/4]. Written without branches, calls or
// floating-point comparisons so that the loop runs on vector registers.
inline void sine_loop(const float* x, float* out, int64_t n) {
    constexpr double kTwoOverPi = 6.36619772367581382433e-01;
    constexpr double kPio2Hi    = 1.57079632673412561417e+00;
    constexpr double kPio2Lo    = 6.07710050650619224932e-11;
    constexpr double kRound     = 6755399441055744.0; // 1.5·2^52: adding and subtracting rounds to an integer
    // Minimax polynomials for F32 results: sine error below 2^-37 relative,
    // cosine below 2^-34 absolute on [-π/4, π/4].
    constexpr double S1 = -0x15555554cbac77.0p-55, S2 = 0x111110896efbb2.0p-59, S3 = -0x1a00f9e2cae774.0p-65,
                     S4 = 0x16cd878c3b46a7.0p-71;
    constexpr double C0 = -0x1ffffffd0c5e81.0p-54, C1 = 0x155553e1053a42.0p-57, C2 = -0x16c087e80f1e27.0p-62,
                     C3 = 0x199342e0ee5069.0p-68;
    for (int64_t i = 0; i < n; ++i) {
        const double t = x[i];
        // Rounded by the addition, the quadrant count q sits in the low bits
        // of `shifted`: bit 0 picks the cosine, bit 1 the sign.
        const double shifted = t * kTwoOverPi + kRound;
        const double q       = shifted - kRound;
        const double r       = (t - q * kPio2Hi) - q * kPio2Lo; // in [-π/4, π/4]
        const double z       = r * r;
        const double w       = z * z;
        const double rz      = z * r;
        const double sn      = (r + rz * (S1 + z * S2)) + rz * w * (S3 + z * S4);
        const double cs      = ((1.0 + z * C0) + w * C1) + (w * z) * (C2 + z * C3);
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

// dst[b] = Σ_i w[i]·src[i][b] for b < n, summed in tap order from 0: one
// pass over the row per tap.
inline void fir_loop(const float* const* src, const float* w, int64_t taps, float* dst, int64_t n) {
    for (int64_t b = 0; b < n; ++b) {
        dst[b] = 0.0f;
    }
    for (int64_t i = 0; i < taps; ++i) {
        const float  wi = w[i];
        const float* s  = src[i];
        for (int64_t b = 0; b < n; ++b) {
            dst[b] = dst[b] + wi * s[b];
        }
    }
}

} // namespace
} // namespace vx_cpu
