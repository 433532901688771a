/*
 * Hashes a message delivered in pieces: update() tops up the partial block in buffer_, hands whole
 * 64-byte blocks straight from the input to compress(), and keeps the remainder for the next call.
 * compress() chooses between processor instructions and portable rounds; both load and store the
 * chaining words in the same order, so either can continue the other's work. sha256_final() pads,
 * emits the digest and resets. The message length is split between bit_count_ (compressed blocks)
 * and buffered_ (pending bytes), and compress() updates neither, so its callers must.
 */
#include "core/hash_sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VX_SHA256_X86 1
#elif defined(__aarch64__) && defined(__ARM_FEATURE_SHA2)
#include <arm_neon.h>
#define VX_SHA256_ARM 1
#endif

namespace {

// The vector paths load these four at a time from index 4 * g, so the constants must stay
// contiguous and in round order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be between 1 and 31, since n = 0 would shift a 32-bit value by 32, which is undefined.
// The callers here use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word from bytes works for unaligned input and on hosts of either byte order: 61
// 62 63 80 gives 0x61626380.
inline uint32_t load_be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// The schedule sigmas end in a plain shift, not a rotation as in the big sigmas.
inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }

// One round with the working variables renamed instead of moved: d and h
// take the new values.
#define VX_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                               \
    do {                                                                                         \
        const uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + kRound[i] + w[i];           \
        d += t1;                                                                                 \
        h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));                                      \
    } while (0)

void compress_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(data + 4 * i);
        }
        for (int i = 16; i < 64; ++i) {
            // Each new word depends only on earlier ones, for example w[16] on w[0], w[1], w[9]
            // and w[14], so the loop must run upwards.
            w[i] = w[i - 16] + small_sigma0(w[i - 15]) + w[i - 7] + small_sigma1(w[i - 2]);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Each round passes the names rotated by one place. After eight rounds every name is back
        // in its first position, which is why the loop advances by eight.
        for (int i = 0; i < 64; i += 8) {
            VX_SHA256_ROUND(a, b, c, d, e, f, g, h, i + 0);
            VX_SHA256_ROUND(h, a, b, c, d, e, f, g, i + 1);
            VX_SHA256_ROUND(g, h, a, b, c, d, e, f, i + 2);
            VX_SHA256_ROUND(f, g, h, a, b, c, d, e, i + 3);
            VX_SHA256_ROUND(e, f, g, h, a, b, c, d, i + 4);
            VX_SHA256_ROUND(d, e, f, g, h, a, b, c, i + 5);
            VX_SHA256_ROUND(c, d, e, f, g, h, a, b, i + 6);
            VX_SHA256_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef VX_SHA256_ROUND

#ifdef VX_SHA256_X86
// The processor's SHA extensions: four rounds per pair of sha256rnds2, the
// message schedule in four registers.
__attribute__((target("sha,sse4.1"))) void compress_sha_ext(uint32_t state[8], const uint8_t* data,
                                                            size_t blocks) {
    // Shuffle mask that reverses the bytes within each 32-bit lane, turning big-endian message
    // words into native ones.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the state split as ABEF and CDGH, highest lane first, not as the
    // stored a-d and e-h. These shuffles regroup it once, before the block loop.
    __m128i tmp             = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i state1          = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i state0          = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1                  = _mm_blend_epi16(state1, tmp, 0xF0); // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        }
        // g counts groups of four rounds. m is a ring in which m[g & 3] holds schedule words 4g to
        // 4g + 3 by the time group g uses them.
        for (int g = 0; g < 16; ++g) {
            __m128i msg = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
            // Two rounds turn the old ABEF into the new CDGH, so only the other half is computed,
            // into state1. The second call below swaps the roles back.
            state1      = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Completes the words of group g + 1 by adding the words seven places back and the
            // small_sigma1 terms. At g = 3 this yields words 16 to 19, with words 9 to 12 as the
            // addend. Group 15 is the last, so nothing is prepared after g = 14.
            if (g >= 3 && g <= 14) {
                __m128i& next = m[(g + 1) & 3];
                next          = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
                next          = _mm_sha256msg2_epu32(next, m[g & 3]);
            }
            // The round instruction reads only the two low lanes, so the upper two words are moved
            // down for rounds three and four.
            msg    = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Starts the words of group g + 3 in the slot of group g - 1. This must follow the
            // step above, which still reads that slot's original words.
            if (g >= 1 && g <= 12) {
                m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Undoes the ABEF/CDGH grouping so that state[] is again in the order the portable path uses.
    tmp    = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);        // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);     // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);        // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool have_sha_ext() {
    // The processor is queried once, on the first call. Both features are required because
    // compress_sha_ext is compiled for both.
    static const bool have = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return have;
}
#endif

#ifdef VX_SHA256_ARM
// The ARMv8 SHA-256 instructions: four rounds per sha256h/sha256h2 pair, the
// message schedule in four registers.
void compress_sha_ext(uint32_t state[8], const uint8_t* data, size_t blocks) {
    uint32x4_t state0 = vld1q_u32(&state[0]);
    uint32x4_t state1 = vld1q_u32(&state[4]);
    for (; blocks > 0; --blocks, data += 64) {
        const uint32x4_t abcd = state0;
        const uint32x4_t efgh = state1;
        uint32x4_t m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
        }
        for (int g = 0; g < 16; ++g) {
            // Words plus constants are taken before the schedule update below overwrites this
            // slot.
            const uint32x4_t wk = vaddq_u32(m[g & 3], vld1q_u32(&kRound[4 * g]));
            // The first 16 words come from the block, so only 48 more are needed: 12 groups of
            // four. The update is begun here and finished after the rounds.
            if (g < 12) {
                m[g & 3] = vsha256su0q_u32(m[g & 3], m[(g + 1) & 3]);
            }
            // vsha256h2q_u32 needs the a-d words from before these four rounds, which the next
            // statement replaces.
            const uint32x4_t previous = state0;
            state0                    = vsha256hq_u32(state0, state1, wk);
            state1                    = vsha256h2q_u32(state1, previous, wk);
            if (g < 12) {
                m[g & 3] = vsha256su1q_u32(m[g & 3], m[(g + 2) & 3], m[(g + 3) & 3]);
            }
        }
        state0 = vaddq_u32(state0, abcd);
        state1 = vaddq_u32(state1, efgh);
    }
    vst1q_u32(&state[0], state0);
    vst1q_u32(&state[4], state1);
}
#endif

} // namespace

namespace vx::detail {
bool sha256_use_cpu_extensions = true;
}

hash_sha256::hash_sha256() { reset(); }

// buffer_ needs no clearing, because bytes beyond buffered_ are overwritten before they are
// compressed.
void hash_sha256::reset() {
    std::memcpy(state_, kInitial, sizeof(state_));
    buffered_  = 0;
    bit_count_ = 0;
}

void hash_sha256::compress(const uint8_t* blocks, size_t count) {
#ifdef VX_SHA256_X86
    if (vx::detail::sha256_use_cpu_extensions && have_sha_ext()) {
        compress_sha_ext(state_, blocks, count);
        return;
    }
#endif
#ifdef VX_SHA256_ARM
    if (vx::detail::sha256_use_cpu_extensions) {
        compress_sha_ext(state_, blocks, count);
        return;
    }
#endif
    compress_portable(state_, blocks, count);
}

// Requires all 64 bytes of buffer_ to be filled.
void hash_sha256::sha256_transform() {
    compress(buffer_, 1);
    bit_count_ += 512;
    buffered_ = 0;
}

void hash_sha256::update(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (buffered_ > 0) {
        // With 60 bytes pending and 10 arriving, 4 complete the block and 6 go on to the code
        // below.
        const size_t take = std::min(size, static_cast<size_t>(64 - buffered_));
        std::memcpy(buffer_ + buffered_, bytes, take);
        buffered_ += static_cast<int32_t>(take);
        bytes += take;
        size -= take;
        // The input is used up but the block is still partial. Going on would set buffered_ to 0
        // and lose the pending bytes.
        if (buffered_ < 64) {
            return;
        }
        sha256_transform();
    }
    // Whole blocks straight from the input.
    const size_t blocks = size / 64;
    if (blocks > 0) {
        compress(bytes, blocks);
        bit_count_ += static_cast<uint64_t>(blocks) * 512;
        bytes += blocks * 64;
        size -= blocks * 64;
    }
    // Fewer than 64 bytes remain and the buffer is empty here, so between calls buffered_ stays
    // within 0 to 63.
    std::memcpy(buffer_, bytes, size);
    buffered_ = static_cast<int32_t>(size);
}

std::string hash_sha256::sha256_final() {
    // Taken before padding, since the length field counts message bits only and sha256_transform()
    // changes both counters.
    const uint64_t bits = bit_count_ + static_cast<uint64_t>(buffered_) * 8;
    buffer_[buffered_++] = 0x80;
    // The last 8 bytes of a block hold the length. A 55-byte tail plus the marker fills exactly 56
    // and fits; a 56-byte tail reaches 57, so this block is zero-filled and the length goes into
    // another.
    if (buffered_ > 56) {
        std::memset(buffer_ + buffered_, 0, static_cast<size_t>(64 - buffered_));
        sha256_transform();
    }
    std::memset(buffer_ + buffered_, 0, static_cast<size_t>(56 - buffered_));
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: a 3-byte message has 24 bits, so byte 63 becomes 0x18 and
        // bytes 56 to 62 are zero.
        buffer_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
    sha256_transform();

    std::string digest(32, '\0');
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[static_cast<size_t>(4 * i + j)] = static_cast<char>(state_[i] >> (24 - 8 * j));
        }
    }
    reset();
    return digest;
}

std::string hash_sha256::digest(const void* data, size_t size) {
    hash_sha256 hash;
    hash.update(data, size);
    return hash.sha256_final();
}
