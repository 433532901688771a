// Loops shared by the instruction-set files: the walk over the tiles of an
// integer product block, and the row loops of the float kernels (rotary
// embedding, normalisation scaling, modulation) written once for any vector
// width. Include it inside a source file's instruction-set section; the row
// loops take a vector type V with:
//   V::width, V::reg, load(p, n) and store(p, v, n) of the first n < width
//   lanes (lanes past n read as 0), set1, add, mul, fma(a, b, c) = a*b + c
//   rounded once, dup_even and dup_odd (copy lane 2i or 2i+1 to both lanes of
//   the pair).
// Everything here has internal linkage: each instruction set gets its own copy.
// The arithmetic is the portable loops', operation for operation.
#pragma once

namespace vx_cpu {
namespace {

// Runs tile(r, o, mr, nr, dots) over a block of rows x channels in tiles of at
// most MR rows by 4 channels; each tile leaves its sums at dots[i * 4 + c],
// copied here to out[(r + i) * ld + o + c].
template <int MR, typename Tile>
void for_each_tile(int64_t rows, int64_t channels, int64_t ld, int32_t* out, Tile tile) {
    int32_t dots[MR * 4];
    for (int64_t o = 0; o < channels; o += 4) {
        const int nr = static_cast<int>(channels - o < 4 ? channels - o : 4);
        for (int64_t r = 0; r < rows; r += MR) {
            const int mr = static_cast<int>(rows - r < MR ? rows - r : MR);
            tile(r, o, mr, nr, dots);
            for (int i = 0; i < mr; ++i) {
                for (int c = 0; c < nr; ++c) {
                    out[(r + i) * ld + o + c] = dots[i * 4 + c];
                }
            }
        }
    }
}

template <class V>
void rope_interleaved_rows(const float* x, const float* a, const float* b, float* out, int64_t pairs) {
    const int64_t n = 2 * pairs;
    for (int64_t i = 0; i < n; i += V::width) {
        const typename V::reg xv = V::load(x + i, n - i);
        const typename V::reg t  = V::mul(V::dup_odd(xv), V::load(b + i, n - i));
        V::store(out + i, V::fma(V::dup_even(xv), V::load(a + i, n - i), t), n - i);
    }
}

template <class V>
void rope_half_rows(const float* u, const float* v, const float* c, const float* s, const float* ns, float* lo,
                    float* hi, int64_t n) {
    for (int64_t i = 0; i < n; i += V::width) {
        const typename V::reg uv = V::load(u + i, n - i);
        const typename V::reg vv = V::load(v + i, n - i);
        const typename V::reg cv = V::load(c + i, n - i);
        const typename V::reg t0 = V::mul(vv, V::load(ns + i, n - i));
        const typename V::reg t1 = V::mul(vv, cv);
        V::store(lo + i, V::fma(uv, cv, t0), n - i);
        V::store(hi + i, V::fma(uv, V::load(s + i, n - i), t1), n - i);
    }
}

template <class V>
void norm_scale_rows(const float* x, float inv, const float* w, float* y, int64_t n) {
    const typename V::reg iv = V::set1(inv);
    for (int64_t i = 0; i < n; i += V::width) {
        const typename V::reg t = V::mul(V::load(x + i, n - i), iv);
        V::store(y + i, V::mul(t, V::load(w + i, n - i)), n - i);
    }
}

template <class V>
void modulate_rows(const float* x, const float* s, bool s_broadcast, const float* sh, bool sh_broadcast, float* y,
                   int64_t n) {
    const typename V::reg s1  = V::set1(s[0]);
    const typename V::reg sh1 = V::set1(sh != nullptr ? sh[0] : 0.0f);
    for (int64_t i = 0; i < n; i += V::width) {
        const typename V::reg xv = V::load(x + i, n - i);
        const typename V::reg sv = s_broadcast ? s1 : V::load(s + i, n - i);
        typename V::reg       r  = V::add(xv, V::mul(xv, sv));
        if (sh != nullptr) {
            r = V::add(r, sh_broadcast ? sh1 : V::load(sh + i, n - i));
        }
        V::store(y + i, r, n - i);
    }
}

} // namespace
} // namespace vx_cpu
