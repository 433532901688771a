/*
 * Generates 32-bit words with a Mersenne Twister and turns them into normal values by the
 * Box-Muller transform. Seeding fills the state block and marks it as used up, so the first draw
 * regenerates it; later draws temper one word each until the block runs out. Requests below 16
 * values are computed in double precision, with the second value of each pair kept for later,
 * while larger ones fill the buffer with 24-bit uniforms and transform it in place in blocks of
 * 16. Results for a seed depend on the order in which words are consumed, so that order must not
 * change.
 */
#include "core/cpu/no_contract.h"

#include "runtime/rng_mt19937.h"

#include "core/cpu/isa.h"
#include "core/cpu/kernel_bodies.h"

#if VX_CPU_X86
#include <immintrin.h>
#endif

#include <cmath>
#include <cstring>

namespace {

constexpr int kShift      = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;

// Joins the top bit of cur to the low 31 bits of nxt, and folds in kMatrix when the bit shifted
// out is 1. For cur 0x80000000 and nxt 3, y is 0x80000003 and the result is far ^ 0x40000001 ^
// kMatrix.
inline uint32_t twist(uint32_t cur, uint32_t nxt, uint32_t far) {
    const uint32_t y = (cur & 0x80000000u) | (nxt & 0x7FFFFFFFu);
    return far ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
}

// Works on a copy: the state keeps the untempered word, which the next regeneration reads.
inline uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

inline uint32_t float_bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, 4);
    return u;
}

inline float bits_float(uint32_t u) {
    float x;
    std::memcpy(&x, &u, 4);
    return x;
}

// Natural logarithm of x in (0, 1] by the Cephes single-precision polynomial,
// its multiply-adds fused: the mantissa is taken to [sqrt(1/2), sqrt(2)) and
// the exponent is added back in two parts.
inline float log_unit(float x) {
    // For x = 0.5 the exponent gives e = 0 and m = 0.5; the low branch then makes e = -1 and m =
    // 0, so the result is -0.693359375 + 0.000212194, about -0.693147.
    const uint32_t b = float_bits(x);
    float e          = static_cast<float>(static_cast<int32_t>(b >> 23) - 0x7f) + 1.0f;
    float m          = bits_float((b & 0x807FFFFFu) | 0x3F000000u); // in [0.5, 1)
    const bool low   = m < 0.707106781186547524f;
    const float keep = low ? m : 0.0f;
    m                = m - 1.0f;
    e                = e - (low ? 1.0f : 0.0f);
    // Yields 2m - 1 for a low mantissa and m - 1 otherwise; the decrement of e above balances the
    // doubling.
    m                = m + keep;
    const float z    = m * m;
    float y          = 7.0376836292E-2f;
    y                = std::fma(y, m, -1.1514610310E-1f);
    y                = std::fma(y, m, 1.1676998740E-1f);
    y                = std::fma(y, m, -1.2420140846E-1f);
    y                = std::fma(y, m, 1.4249322787E-1f);
    y                = std::fma(y, m, -1.6668057665E-1f);
    y                = std::fma(y, m, 2.0000714765E-1f);
    y                = std::fma(y, m, -2.4999993993E-1f);
    y                = std::fma(y, m, 3.3333331174E-1f);
    y                = y * m;
    y                = std::fma(y, z, e * -2.12194440e-4f);
    y                = std::fma(-z, 0.5f, y);
    m                = m + y;
    // The large part of ln 2 is added last, after its small correction has joined the small terms,
    // which limits rounding loss.
    return std::fma(e, 0.693359375f, m);
}

// Sine and cosine of x in [0, 2 pi) by the Cephes single-precision
// polynomials on x reduced by multiples of pi/4 (pi/4 split in three parts),
// their multiply-adds fused.
inline void sincos_turn(float x, float* s, float* c) {
    // Truncates to an octant and rounds odd ones up to even. For x = 2 the product is 2.546, so j
    // is 2 and the reduced x is about 0.429, within pi/4 of zero.
    const int32_t j = (static_cast<int32_t>(x * 1.27323954473516f) + 1) & ~1;
    const float y   = static_cast<float>(j);
    // These masks hold either 0 or the sign bit, since bit 2 moved up by 29 is bit 31. At j = 2
    // the sine stays positive and the cosine is negated.
    const uint32_t sign_sin = static_cast<uint32_t>(j & 4) << 29;
    const uint32_t sign_cos = static_cast<uint32_t>(~(j - 2) & 4) << 29;
    // When j is 2 or 6 the reduction is by an odd multiple of pi/2, so sine and cosine swap
    // polynomials.
    const bool sin_poly     = (j & 2) == 0;
    // Subtracted from the largest part to the smallest, which keeps digits that a single rounded
    // pi/4 would lose.
    x = std::fma(y, -0.78515625f, x);
    x = std::fma(y, -2.4187564849853515625e-4f, x);
    x = std::fma(y, -3.77489497744594108e-8f, x);
    const float z = x * x;
    float pc      = 2.443315711809948E-005f;
    pc            = std::fma(pc, z, -1.388731625493765E-003f);
    pc            = std::fma(pc, z, 4.166664568298827E-002f);
    pc            = pc * z;
    pc            = std::fma(pc, z, -(z * 0.5f));
    pc            = pc + 1.0f;
    float ps      = -1.9515295891E-4f;
    ps            = std::fma(ps, z, 8.3321608736E-3f);
    ps            = std::fma(ps, z, -1.6666654611E-1f);
    ps            = ps * z;
    ps            = std::fma(ps, x, x);
    *s = bits_float(float_bits(sin_poly ? ps : pc) ^ sign_sin);
    *c = bits_float(float_bits(sin_poly ? pc : ps) ^ sign_cos);
}

// Element j supplies the radius and element j + 8 the angle; the cosine result replaces the first
// and the sine result the second. Both inputs are read before either is overwritten.
void normal_fill_blocks_portable(float* p, int64_t blocks, float mean, float std) {
    for (int64_t b = 0; b < blocks; ++b, p += 16) {
        for (int j = 0; j < 8; ++j) {
            // Uniforms lie in [0, 1), so this lies in (0, 1] and the logarithm never sees zero.
            const float u1    = 1.0f - p[j];
            const float u2    = p[j + 8];
            const float r     = std::sqrt(log_unit(u1) * -2.0f);
            const float theta = u2 * 6.2831855f;
            float s, c;
            sincos_turn(theta, &s, &c);
            p[j]     = std::fma(c * r, std, mean);
            p[j + 8] = std::fma(s * r, std, mean);
        }
    }
}

#if VX_CPU_X86
__attribute__((target("avx2,fma"))) inline __m256 c8(float v) {
    return _mm256_set1_ps(v);
}

// The same operations eight lanes at a time.
__attribute__((target("avx2,fma"))) void normal_fill_blocks_avx2(float* p, int64_t blocks, float mean, float std) {
    // Must mirror the portable routine operation by operation: fusing, splitting or reordering a
    // step in just one of them can change the last bit of a result.
    const __m256 one       = _mm256_set1_ps(1.0f);
    const __m256i mantissa = _mm256_set1_epi32(static_cast<int32_t>(0x807FFFFFu));
    const __m256i half_exp = _mm256_set1_epi32(0x3F000000);
    const __m256i bias     = _mm256_set1_epi32(0x7f);
    const __m256i i1       = _mm256_set1_epi32(1);
    const __m256i i2       = _mm256_set1_epi32(2);
    const __m256i i4       = _mm256_set1_epi32(4);
    const __m256 mean_v    = _mm256_set1_ps(mean);
    const __m256 std_v     = _mm256_set1_ps(std);
    for (int64_t b = 0; b < blocks; ++b, p += 16) {
        // r = sqrt(log(1 - p[j]) * -2)
        const __m256i bits = _mm256_castps_si256(_mm256_sub_ps(one, _mm256_loadu_ps(p)));
        __m256 e = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), bias)), one);
        __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, mantissa), half_exp));
        const __m256 low = _mm256_cmp_ps(m, c8(0.707106781186547524f), _CMP_LT_OQ);
        // The comparison gives all-ones or all-zero lanes, so an AND replaces the portable
        // version's conditional choice.
        const __m256 keep = _mm256_and_ps(m, low);
        m = _mm256_sub_ps(m, one);
        e = _mm256_sub_ps(e, _mm256_and_ps(one, low));
        m = _mm256_add_ps(m, keep);
        const __m256 z = _mm256_mul_ps(m, m);
        __m256 y = c8(7.0376836292E-2f);
        y = _mm256_fmadd_ps(y, m, c8(-1.1514610310E-1f));
        y = _mm256_fmadd_ps(y, m, c8(1.1676998740E-1f));
        y = _mm256_fmadd_ps(y, m, c8(-1.2420140846E-1f));
        y = _mm256_fmadd_ps(y, m, c8(1.4249322787E-1f));
        y = _mm256_fmadd_ps(y, m, c8(-1.6668057665E-1f));
        y = _mm256_fmadd_ps(y, m, c8(2.0000714765E-1f));
        y = _mm256_fmadd_ps(y, m, c8(-2.4999993993E-1f));
        y = _mm256_fmadd_ps(y, m, c8(3.3333331174E-1f));
        y = _mm256_mul_ps(y, m);
        y = _mm256_fmadd_ps(y, z, _mm256_mul_ps(e, c8(-2.12194440e-4f)));
        y = _mm256_fnmadd_ps(z, c8(0.5f), y);
        m = _mm256_add_ps(m, y);
        const __m256 log_u1 = _mm256_fmadd_ps(e, c8(0.693359375f), m);
        const __m256 r      = _mm256_sqrt_ps(_mm256_mul_ps(log_u1, c8(-2.0f)));

        // sine and cosine of p[j + 8] * 2 pi
        __m256 x = _mm256_mul_ps(_mm256_loadu_ps(p + 8), c8(6.2831855f));
        __m256i j = _mm256_cvttps_epi32(_mm256_mul_ps(x, c8(1.27323954473516f)));
        // The intrinsic inverts its first operand, making this (j + 1) & ~1.
        j = _mm256_andnot_si256(i1, _mm256_add_epi32(j, i1));
        const __m256 jf = _mm256_cvtepi32_ps(j);
        const __m256 sign_sin = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_and_si256(j, i4), 29));
        const __m256 sign_cos =
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_andnot_si256(_mm256_sub_epi32(j, i2), i4), 29));
        const __m256 sin_poly =
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(j, i2), _mm256_setzero_si256()));
        x = _mm256_fmadd_ps(jf, c8(-0.78515625f), x);
        x = _mm256_fmadd_ps(jf, c8(-2.4187564849853515625e-4f), x);
        x = _mm256_fmadd_ps(jf, c8(-3.77489497744594108e-8f), x);
        const __m256 zz = _mm256_mul_ps(x, x);
        __m256 pc = c8(2.443315711809948E-005f);
        pc = _mm256_fmadd_ps(pc, zz, c8(-1.388731625493765E-003f));
        pc = _mm256_fmadd_ps(pc, zz, c8(4.166664568298827E-002f));
        pc = _mm256_mul_ps(pc, zz);
        // Equals the portable fma with a negated z * 0.5: that product is rounded first, then the
        // rest is rounded once.
        pc = _mm256_fmsub_ps(pc, zz, _mm256_mul_ps(zz, c8(0.5f)));
        pc = _mm256_add_ps(pc, one);
        __m256 ps = c8(-1.9515295891E-4f);
        ps = _mm256_fmadd_ps(ps, zz, c8(8.3321608736E-3f));
        ps = _mm256_fmadd_ps(ps, zz, c8(-1.6666654611E-1f));
        ps = _mm256_mul_ps(ps, zz);
        ps = _mm256_fmadd_ps(ps, x, x);
        // A set mask lane selects the second operand, here ps; the cosine below passes the
        // operands the other way round.
        const __m256 s = _mm256_xor_ps(_mm256_blendv_ps(pc, ps, sin_poly), sign_sin);
        const __m256 c = _mm256_xor_ps(_mm256_blendv_ps(ps, pc, sin_poly), sign_cos);

        _mm256_storeu_ps(p, _mm256_fmadd_ps(_mm256_mul_ps(c, r), std_v, mean_v));
        _mm256_storeu_ps(p + 8, _mm256_fmadd_ps(_mm256_mul_ps(s, r), std_v, mean_v));
    }
}
#endif

// normal_fill_16 on `blocks` consecutive blocks of 16 values, eight lanes at
// a time when the CPU has AVX2 with FMA; both paths give the same bits.
void normal_fill_blocks(float* p, int64_t blocks, float mean, float std) {
#if VX_CPU_X86
    // Every level other than scalar is sent to the AVX2 and FMA code, so a level lacking either
    // would need its own test here.
    if (vx_cpu::active_isa() != vx_cpu::Isa::scalar) {
        normal_fill_blocks_avx2(p, blocks, mean, std);
        return;
    }
#endif
    normal_fill_blocks_portable(p, blocks, mean, std);
}

} // namespace

// Only the low 32 bits reach the state words, so seeds 1 and 2^32 + 1 start the same sequence,
// although seed_ keeps the full value.
void MT19937RNG::manual_seed(uint64_t seed) {
    seed_  = seed;
    mt_[0] = static_cast<uint32_t>(seed);
    for (int i = 1; i < kWords; ++i) {
        mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    // The next draw decrements this to 0 and so regenerates the block before any freshly seeded
    // word is output.
    left_      = 1;
    seeded_    = true;
    next_      = 0;
    // Drops a normal value left from the previous sequence, which would otherwise be the first one
    // returned after reseeding.
    has_spare_ = false;
}

// The block regenerated in place, in three runs without branches across
// words so that they run several words at a time: words whose far partner is
// not yet regenerated, words whose far partner is, and the last word, whose
// neighbour is the new first word.
void MT19937RNG::regenerate() {
    // With 624 state words this is 227: words 0 to 226 find their partner 397 places ahead, and
    // word 227 wraps round to word 0.
    constexpr int kFirst = kWords - kShift;
    for (int i = 0; i < kFirst; ++i) {
        mt_[i] = twist(mt_[i], mt_[i + 1], mt_[i + kShift]);
    }
    // Must follow the first loop, because it reads words that loop has already renewed.
    for (int i = kFirst; i < kWords - 1; ++i) {
        mt_[i] = twist(mt_[i], mt_[i + 1], mt_[i - kFirst]);
    }
    mt_[kWords - 1] = twist(mt_[kWords - 1], mt_[0], mt_[kShift - 1]);
}

uint32_t MT19937RNG::rand_uint32() {
    // left_ is one more than the number of unread words in the block, so reaching 0 means that
    // none remain.
    if (--left_ == 0) {
        regenerate();
        left_ = kWords;
        next_ = 0;
    }
    return temper(mt_[next_++]);
}

// Gives the same values as one rand_uint32 call per element, but tempers whole runs of the block
// in a plain loop. Keeping the low 24 bits makes every result an exact float multiple of 2^-24
// below 1.
void MT19937RNG::fill_uniform24(float* p, int64_t n) {
    while (n > 0) {
        // No unread word remains, so a single draw through rand_uint32 regenerates the block and
        // restores the counters.
        if (left_ <= 1) {
            *p++ = static_cast<float>(rand_uint32() & 0xFFFFFFu) * 0x1p-24f + 0.0f;
            --n;
            continue;
        }
        // Words of the current block that need no regeneration.
        const int64_t count = n < left_ - 1 ? n : left_ - 1;
        const uint32_t* src = mt_ + next_;
        for (int64_t i = 0; i < count; ++i) {
            p[i] = static_cast<float>(temper(src[i]) & 0xFFFFFFu) * 0x1p-24f + 0.0f;
        }
        // Both counters move together, as they would in single draws, so the two ways of drawing
        // can be mixed freely.
        next_ += static_cast<uint32_t>(count);
        left_ -= static_cast<int32_t>(count);
        p += count;
        n -= count;
    }
}

// Each computed pair consumes four words and serves two calls: the cosine value is returned now
// and the sine value on the next call.
double MT19937RNG::normal_double_value(double mean, double std) {
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    auto uniform53 = [this] {
        // Separate statements fix which word is drawn first; inside one expression the two calls
        // could run in either order.
        const uint64_t hi = rand_uint32();
        const uint64_t lo = rand_uint32();
        return static_cast<double>(((hi << 32) | lo) & ((uint64_t(1) << 53) - 1)) * 0x1p-53 + 0.0;
    };
    const double u1    = uniform53();
    const double u2    = uniform53();
    // The radius comes from the second uniform here; log1p(-u2) is log(1 - u2), finite because u2
    // stays below 1.
    const double r     = std::sqrt(std::log1p(-u2) * -2.0);
    const double theta = u1 * 6.283185307179586;
    spare_     = std::fma(r * std::sin(theta), std, mean);
    has_spare_ = true;
    return std::fma(r * std::cos(theta), std, mean);
}

void MT19937RNG::normal_fill_16(float* p, float mean, float std) {
    normal_fill_blocks(p, 1, mean, std);
}

// The length selects the algorithm, so a short request is not a prefix of a long one from the same
// seed.
void MT19937RNG::randn(float* p, int64_t n, float mean, float std) {
    if (n < 16) {
        for (int64_t i = 0; i < n; ++i) {
            p[i] = static_cast<float>(normal_double_value(mean, std));
        }
        return;
    }
    fill_uniform24(p, n);
    normal_fill_blocks(p, n / 16, mean, std);
    // The tail is covered by redoing the last 16 values with fresh uniforms. For n = 20, values 0
    // to 15 are transformed first, then 4 to 19 are overwritten, using 36 words in total.
    if (n % 16 != 0) {
        float* last = p + n - 16;
        fill_uniform24(last, 16);
        normal_fill_16(last, mean, std);
    }
}

std::vector<float> MT19937RNG::randn(uint32_t n) {
    std::vector<float> out(n);
    randn(out.data(), static_cast<int64_t>(n), 0.0f, 1.0f);
    return out;
}

std::shared_ptr<RNG> MT19937RNG::clone() const {
    // Copies the current object instead of reseeding a new one, so the clone does not restart from
    // the seed.
    return std::make_shared<MT19937RNG>(*this);
}
