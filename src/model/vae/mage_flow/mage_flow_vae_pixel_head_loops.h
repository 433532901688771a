// The per-pixel arithmetic of the Mage pixel head, written once over an
// eight-lane float vector V. Included inside a namespace that defines V and
// load, store, set1, add, sub, mul, div, fma (a·b + c, one rounding), vmax,
// vmin, round_nearest, pow2i (2^n of whole n) and hsum (lanes summed as
// ((0+4) + (2+6)) + ((1+5) + (3+7))), so that every instruction set computes
// the same values bit for bit. No include guard: included once per set.

// e^x within a couple of units of the last place, x clamped to [-87.3, 88]
// (results stay normal and finite).
inline V exp_lanes(V x) {
    x       = vmin(vmax(x, set1(-87.3f)), set1(88.0f));
    V n     = round_nearest(mul(x, set1(1.44269504088896341f)));
    V r     = fma(n, set1(-0.693359375f), x);
    r       = fma(n, set1(2.12194440e-4f), r);
    V y     = set1(1.9875691500e-4f);
    y       = fma(y, r, set1(1.3981999507e-3f));
    y       = fma(y, r, set1(8.3334519073e-3f));
    y       = fma(y, r, set1(4.1665795894e-2f));
    y       = fma(y, r, set1(1.6666665459e-1f));
    y       = fma(y, r, set1(5.0000001201e-1f));
    y       = fma(y, mul(r, r), r);
    y       = add(y, set1(1.0f));
    return mul(y, pow2i(n));
}

// x / (1 + e^-x)
inline V silu_lanes(V x) {
    return div(x, add(set1(1.0f), exp_lanes(sub(set1(0.0f), x))));
}

// y = b + sum over i of x[i * stride] · wt[i][0..32).
inline void affine32(const float* wt, const float* x, int64_t stride, const float* b, V y[4]) {
    V a0 = load(b), a1 = load(b + 8), a2 = load(b + 16), a3 = load(b + 24);
    for (int64_t i = 0; i < PixelHeadPack::kW; ++i) {
        const V      xi = set1(x[i * stride]);
        const float* r  = wt + i * PixelHeadPack::kW;
        a0              = fma(load(r), xi, a0);
        a1              = fma(load(r + 8), xi, a1);
        a2              = fma(load(r + 16), xi, a2);
        a3              = fma(load(r + 24), xi, a3);
    }
    y[0] = a0;
    y[1] = a1;
    y[2] = a2;
    y[3] = a3;
}

// m = b + sum over i of x[i] · wt[i][0..96).
inline void affine96(const float* wt, const float* x, const float* b, float* m) {
    V a[12];
    for (int j = 0; j < 12; ++j) {
        a[j] = load(b + 8 * j);
    }
    for (int64_t i = 0; i < PixelHeadPack::kW; ++i) {
        const V      xi = set1(x[i]);
        const float* r  = wt + i * PixelHeadPack::kModulation;
        for (int j = 0; j < 12; ++j) {
            a[j] = fma(load(r + 8 * j), xi, a[j]);
        }
    }
    for (int j = 0; j < 12; ++j) {
        store(m + 8 * j, a[j]);
    }
}

inline void store4(float* p, const V v[4]) {
    for (int j = 0; j < 4; ++j) {
        store(p + 8 * j, v[j]);
    }
}

inline float sum4(const V v[4]) {
    return hsum(add(add(v[0], v[1]), add(v[2], v[3])));
}

// The pixels [p0, p1) of one token: feature q of pixel p at frow[q·256 + p],
// condition j at crow[32p + j]; out[3p + c] receives value c.
inline void head_pixels(const PixelHeadArgs& a, const float* frow, const float* crow, int64_t p0, int64_t p1,
                        float* out) {
    namespace P      = PixelHeadPack;
    const float* pk  = a.weights;
    const V      inv_width = set1(1.0f / static_cast<float>(P::kW));
    alignas(32) float in[P::kW], x[P::kW], h[P::kW], s[P::kW], m[P::kModulation];
    for (int64_t p = p0; p < p1; ++p) {
        for (int64_t q = 0; q < P::kW; ++q) {
            in[q] = frow[q * kPatchPixels + p] + a.feature_bias[q * kPatchPixels + p];
        }
        V v[4];
        affine32(pk + P::feature_t, in, 1, a.place + p * P::kW, v);
        store4(x, v);
        affine32(pk + P::input_t, x, 1, pk + P::input_b, v);
        store4(x, v);
        for (int j = 0; j < 4; ++j) {
            const int64_t o = p * P::kW + 8 * j;
            store(s + 8 * j, silu_lanes(add(load(crow + o), load(a.cond_bias + o))));
        }
        for (int r = 0; r < kPixelBlocks; ++r) {
            const float* blk = pk + P::blocks + r * P::block_size;
            affine96(blk + P::mod_t, s, blk + P::mod_b, m);
            // Layer norm (epsilon 1e-6), then h + h·scale + shift.
            V xv[4], d[4], sq[4];
            for (int j = 0; j < 4; ++j) {
                xv[j] = load(x + 8 * j);
            }
            const V mean = mul(set1(sum4(xv)), inv_width);
            for (int j = 0; j < 4; ++j) {
                d[j]  = sub(xv[j], mean);
                sq[j] = mul(d[j], d[j]);
            }
            const float var = sum4(sq) * (1.0f / static_cast<float>(P::kW));
            const V     inv = set1(1.0f / std::sqrt(var + 1e-6f));
            for (int j = 0; j < 4; ++j) {
                V hn = fma(mul(d[j], inv), load(blk + P::ln_w + 8 * j), load(blk + P::ln_b + 8 * j));
                hn   = add(fma(hn, load(m + P::kW + 8 * j), hn), load(m + 8 * j));
                store(h + 8 * j, hn);
            }
            affine32(blk + P::mlp0_t, h, 1, blk + P::mlp0_b, v);
            for (int j = 0; j < 4; ++j) {
                store(h + 8 * j, silu_lanes(v[j]));
            }
            affine32(blk + P::mlp2_t, h, 1, blk + P::mlp2_b, v);
            for (int j = 0; j < 4; ++j) {
                store(x + 8 * j, fma(v[j], load(m + 2 * P::kW + 8 * j), xv[j]));
            }
        }
        // RMS norm (epsilon 1e-6) times its weight, then the 32 -> 3 projection.
        V xv[4], sq[4], y[4];
        for (int j = 0; j < 4; ++j) {
            xv[j] = load(x + 8 * j);
            sq[j] = mul(xv[j], xv[j]);
        }
        const float ms  = sum4(sq) * (1.0f / static_cast<float>(P::kW));
        const V     inv = set1(1.0f / std::sqrt(ms + 1e-6f));
        for (int j = 0; j < 4; ++j) {
            y[j] = mul(mul(xv[j], inv), load(pk + P::norm_w + 8 * j));
        }
        for (int c = 0; c < 3; ++c) {
            const float* wr = pk + P::final_w + c * P::kW;
            V            t[4];
            for (int j = 0; j < 4; ++j) {
                t[j] = mul(y[j], load(wr + 8 * j));
            }
            out[3 * p + c] = pk[P::final_b + c] + sum4(t);
        }
    }
}
