// The CPU flash-attention kernel on heads at most 8 wide, against a
// double-precision evaluation and against the tensor library's reference path
// (one query row and one key at a time): head widths up to the limit and just
// past it, key and query counts off any block size, masks with rows masked
// whole, grouped and broadcast heads, sinks, soft-capping, ALiBi slopes, keys
// read through per-slice row lists, and more threads than rows.
#include "kernel_fixture.h"

#include <cmath>
#include <limits>

using namespace vx_test;

namespace flash_attention_narrow_heads_test {

// Checks a fused attention node by computing each case of a table in several ways and comparing
// the results. The test builds the node from a Case, fills its tensors and keeps the same numbers
// in an Inputs, which evaluate() turns into the expected output with plain double loops. compute()
// then runs the one graph three times: on the reference path, with the case's thread count, and
// with one thread. Each run writes the same output tensor, so compute() returns a copy before the
// next run starts.
enum class Mask { none, shared, per_head_and_batch };

// Zero switches a feature off: softcap 0 leaves the scores uncapped, max_bias 0 gives slope 1, and
// kv_rows 0 makes K and V hold n_kv rows for each batch. heads must be a multiple of kv_heads,
// because evaluate() divides one by the other to find the group size.
struct Case {
    const char* label;
    int64_t     dk, dv, n_q, n_kv, heads, kv_heads, batch;
    ggml_type   kv_type;
    Mask        mask;
    bool        sinks;
    float       softcap, max_bias;
    int64_t     kv_rows; // > 0: K and V hold this many rows, n_kv mask columns pick them per batch
    int         threads;
};

float round_half(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

std::vector<float> rounded(std::vector<float> v) {
    for (float& x : v) {
        x = round_half(x);
    }
    return v;
}

// Heads below the largest power of two take powers of m0, the rest take odd powers of m1. With 6
// heads and max_bias 8, pow2 is 4, m0 is 1/4 and m1 is 1/2, so the slopes are 1/4, 1/16, 1/64,
// 1/256 and then 1/2, 1/8.
float alibi_slope(float max_bias, int64_t heads, int64_t h) {
    // Slope 1 adds the mask to the scores unchanged.
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const int64_t pow2 = int64_t(1) << int64_t(std::floor(std::log2(double(heads))));
    const double  m0   = std::pow(2.0, -double(max_bias) / double(pow2));
    const double  m1   = std::pow(2.0, -double(max_bias) / 2.0 / double(pow2));
    return float(h < pow2 ? std::pow(m0, double(h + 1)) : std::pow(m1, double(2 * (h - pow2) + 1)));
}

struct Inputs {
    // Flat copies in tensor order, the row width varying fastest. A vector stays empty when its
    // case lacks that input, so evaluate() must test the case before it indexes one.
    std::vector<float>   q, k, v, mask, sinks; // mask as its F16 values
    std::vector<int32_t> rows;
};

// softmax(scale q.k (soft-capped) + slope mask, with the sink) . v in double,
// result [dv, heads, n_q, batch].
std::vector<float> evaluate(const Case& c, const Inputs& in, int64_t mask_heads, int64_t mask_batch) {
    const double       scale  = 1.0 / std::sqrt(double(c.dk));
    const int64_t      k_rows = c.kv_rows > 0 ? c.kv_rows : c.n_kv;
    std::vector<float> out(size_t(c.dv * c.heads * c.n_q * c.batch), 0.0f);
    for (int64_t b = 0; b < c.batch; ++b) {
        // With row lists K and V hold a single batch that the query batches share.
        const int64_t kb = c.kv_rows > 0 ? 0 : b;
        for (int64_t h = 0; h < c.heads; ++h) {
            // Consecutive query heads share a key head: with 4 heads over 2, heads 0 and 1 read
            // key head 0, heads 2 and 3 read key head 1.
            const int64_t kh    = h / (c.heads / c.kv_heads);
            const float   slope = alibi_slope(c.max_bias, c.heads, h);
            for (int64_t i = 0; i < c.n_q; ++i) {
                const float*        q = &in.q[size_t(((b * c.heads + h) * c.n_q + i) * c.dk)];
                // A score left at -INFINITY marks a key that takes no part, and the summing loop
                // below skips it.
                std::vector<double> s(size_t(c.n_kv), -INFINITY);
                std::vector<int64_t> row(size_t(c.n_kv));
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    row[j] = c.kv_rows > 0 ? in.rows[size_t(b * c.n_kv + j)] : j;
                    // The remainders broadcast the mask: for a shared one mask_heads and
                    // mask_batch are 1, so both remainders are 0 and the heads and batches read
                    // the same rows.
                    const float m = c.mask == Mask::none
                                        ? 0.0f
                                        : in.mask[size_t((((b % mask_batch) * mask_heads + h % mask_heads) * c.n_q + i) *
                                                             c.n_kv +
                                                         j)];
                    // A negative entry is padding and has to be skipped before it is used as an
                    // index into k.
                    if (row[j] < 0 || m == -INFINITY) {
                        continue;
                    }
                    const float* k   = &in.k[size_t(((kb * c.kv_heads + kh) * k_rows + row[j]) * c.dk)];
                    double       dot = 0.0;
                    for (int64_t d = 0; d < c.dk; ++d) {
                        dot += double(q[d]) * double(k[d]);
                    }
                    dot *= scale;
                    if (c.softcap != 0.0f) {
                        // Capping comes after the scaling and before the mask is added, so it
                        // bounds the dot product alone. With a cap of 2, a scaled product of 4
                        // becomes 2 tanh(2), about 1.93.
                        dot = c.softcap * std::tanh(dot / c.softcap);
                    }
                    s[j] = dot + double(slope) * m;
                }
                // Subtracting the largest score, sink included, makes the largest exponent 0: exp
                // cannot overflow and the sum is at least 1.
                double top = c.sinks ? double(in.sinks[h]) : -INFINITY;
                for (double x : s) {
                    top = std::max(top, x);
                }
                // With no sink and no key left the row keeps the zeros it was initialised with;
                // dividing would give 0/0.
                if (top == -INFINITY) {
                    continue;
                }
                // The sink adds to the divisor but has no value vector, so it only shrinks the
                // result. A row with every key masked then gives 0 divided by 1.
                double              sum = c.sinks ? std::exp(double(in.sinks[h]) - top) : 0.0;
                std::vector<double> acc(size_t(c.dv), 0.0);
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    if (s[j] == -INFINITY) {
                        continue;
                    }
                    const double w = std::exp(s[j] - top);
                    sum += w;
                    const float* v = &in.v[size_t(((kb * c.kv_heads + kh) * k_rows + row[j]) * c.dv)];
                    for (int64_t d = 0; d < c.dv; ++d) {
                        acc[d] += w * double(v[d]);
                    }
                }
                for (int64_t d = 0; d < c.dv; ++d) {
                    // In the result the heads lie inside a query row, whereas in q the query rows
                    // lie inside a head.
                    out[size_t(((b * c.n_q + i) * c.heads + h) * c.dv + d)] = float(acc[d] / sum);
                }
            }
        }
    }
    return out;
}

// |a - b| <= tol (1 + |b|) element by element.
::testing::AssertionResult close(const std::vector<float>& a, const std::vector<float>& b, double tol) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The comparison is negated so that a NaN on either side, which makes it false, counts as
        // a mismatch.
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tol * (1.0 + std::fabs(double(b[i]))))) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// A fresh back-end for each call keeps the thread count and the path choice from carrying over.
// The status is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<float> compute(ggml_cgraph* graph, const ggml_tensor* out, int threads, bool reference_path) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_cpu_set_use_ref(backend, reference_path);
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    ggml_backend_free(backend);
    return KernelGraph::get<float>(out);
}

TEST(FlashAttentionNarrowHeads, MatchesTheReferencePathAndADoubleEvaluation) {
    constexpr ggml_type F16 = GGML_TYPE_F16, F32 = GGML_TYPE_F32;
    // The numbers after the label are dk, dv, n_q, n_kv, heads, kv_heads and batch:
    // "grouped-uneven-widths" has keys 3 wide, values 5 wide, 67 queries, 130 keys, 4 heads over 2
    // key heads, and 2 batches.
    const Case          cases[] = {
        {"four-wide", 4, 4, 70, 100, 8, 8, 1, F16, Mask::none, false, 0.0f, 0.0f, 0, 4},
        {"one-wide", 1, 1, 65, 37, 2, 2, 1, F32, Mask::shared, false, 0.0f, 0.0f, 0, 4},
        {"grouped-uneven-widths", 3, 5, 67, 130, 4, 2, 2, F16, Mask::per_head_and_batch, false, 0.0f, 0.0f, 0, 4},
        {"eight-wide-sinks", 8, 8, 69, 1000, 2, 1, 1, F32, Mask::shared, true, 0.0f, 0.0f, 0, 4},
        {"soft-capped", 5, 8, 33, 77, 3, 3, 2, F16, Mask::per_head_and_batch, false, 2.0f, 0.0f, 0, 3},
        {"alibi", 4, 4, 20, 50, 6, 6, 1, F16, Mask::shared, true, 0.0f, 8.0f, 0, 4},
        {"more-threads-than-rows", 6, 2, 2, 37, 1, 1, 1, F32, Mask::none, false, 0.0f, 0.0f, 0, 16},
        {"single-row", 4, 4, 1, 600, 3, 3, 2, F32, Mask::none, false, 0.0f, 0.0f, 0, 5},
        {"row-lists", 4, 4, 9, 40, 2, 2, 2, F16, Mask::per_head_and_batch, false, 0.0f, 0.0f, 60, 3},
        // just past the narrow widths: the other kernels
        {"keys-nine-wide", 9, 4, 66, 45, 2, 2, 1, F16, Mask::shared, false, 0.0f, 0.0f, 0, 4},
        {"values-twelve-wide", 4, 12, 66, 45, 2, 2, 1, F32, Mask::none, true, 0.0f, 0.0f, 0, 4},
    };
    std::mt19937 rng(23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int64_t k_rows     = c.kv_rows > 0 ? c.kv_rows : c.n_kv;
        const int64_t kv_batch   = c.kv_rows > 0 ? 1 : c.batch;
        const int64_t mask_heads = c.mask == Mask::per_head_and_batch ? c.heads : 1;
        const int64_t mask_batch = c.mask == Mask::per_head_and_batch ? c.batch : 1;

        KernelGraph  g;
        ggml_tensor* q     = g.tensor(F32, c.dk, c.n_q, c.heads, c.batch);
        ggml_tensor* k     = g.tensor(c.kv_type, c.dk, k_rows, c.kv_heads, kv_batch);
        ggml_tensor* v     = g.tensor(c.kv_type, c.dv, k_rows, c.kv_heads, kv_batch);
        ggml_tensor* mask  = c.mask == Mask::none ? nullptr : g.tensor(F16, c.n_kv, c.n_q, mask_heads, mask_batch);
        ggml_tensor* rows  = c.kv_rows > 0 ? g.tensor(GGML_TYPE_I32, c.n_kv, c.batch) : nullptr;
        ggml_tensor* sinks = c.sinks ? g.tensor(F32, c.heads) : nullptr;
        const float  scale = 1.0f / std::sqrt(float(c.dk));
        ggml_tensor* out   = rows != nullptr
                                 ? ggml_flash_attn_ext_rows(g.ctx(), q, k, v, mask, rows, scale, c.max_bias, c.softcap)
                                 : ggml_flash_attn_ext(g.ctx(), q, k, v, mask, scale, c.max_bias, c.softcap);
        ggml_prec_set_acc(out, GGML_PREC_F32);
        if (sinks != nullptr) {
            ggml_flash_attn_ext_add_sinks(out, sinks);
        }
        g.finish(out);

        // Queries and (for F16) keys and values on the F16 grid, so that no
        // path's conversion of them rounds.
        Inputs in;
        in.q = rounded(random_floats(rng, size_t(ggml_nelements(q)), -2.0f, 2.0f));
        in.k = random_floats(rng, size_t(ggml_nelements(k)), -2.0f, 2.0f);
        in.v = random_floats(rng, size_t(ggml_nelements(v)));
        KernelGraph::set(q, in.q);
        for (auto [t, values] : {std::pair{k, &in.k}, std::pair{v, &in.v}}) {
            // For F16 the rounded numbers replace the drawn ones in the Inputs too, so evaluate()
            // reads exactly what the tensors hold.
            if (c.kv_type == F16) {
                *values = rounded(*values);
                KernelGraph::set_half(t, *values);
            } else {
                KernelGraph::set(t, *values);
            }
        }
        if (rows != nullptr) {
            // each batch its own row list, a tenth of its entries padding
            std::uniform_int_distribution<int32_t> pick(-6, int32_t(c.kv_rows - 1));
            // With 60 rows the draw runs from -6 to 59 and its six negative values all become -1.
            // The same row may be picked twice, and then counts as two keys.
            for (int64_t i = 0; i < c.n_kv * c.batch; ++i) {
                in.rows.push_back(std::max(pick(rng), int32_t(-1)));
            }
            KernelGraph::set(rows, in.rows);
        }
        if (mask != nullptr) {
            in.mask = rounded(random_floats(rng, size_t(ggml_nelements(mask)), -3.0f, 0.0f));
            std::uniform_int_distribution<int> drop(0, 4);
            for (size_t i = 0; i < in.mask.size(); ++i) {
                // The first index finds the batch and the second the column: with 40 keys, 9
                // queries and 2 heads a batch has 720 mask entries, so entry 765 is batch 1,
                // column 5, and looks at rows[45]. This needs a mask with its own slice for each
                // batch.
                const bool padding = !in.rows.empty() && in.rows[(i / size_t(c.n_kv * c.n_q * mask_heads)) *
                                                                     size_t(c.n_kv) +
                                                                 i % size_t(c.n_kv)] < 0;
                // Padding columns are always masked, and about one in five of the others at
                // random.
                if (padding || drop(rng) == 0) {
                    in.mask[i] = -INFINITY;
                }
            }
            // a query row with every key masked
            const int64_t whole = std::min<int64_t>(3, c.n_q - 1);
            // Only the first head of the first batch gets this row. Without a sink its expected
            // output is all zeros.
            std::fill_n(in.mask.begin() + whole * c.n_kv, c.n_kv, -INFINITY);
            KernelGraph::set_half(mask, in.mask);
        }
        if (sinks != nullptr) {
            in.sinks = random_floats(rng, size_t(c.heads), -1.0f, 2.0f);
            KernelGraph::set(sinks, in.sinks);
        }

        const std::vector<float> expected  = evaluate(c, in, mask_heads, mask_batch);
        const std::vector<float> reference = compute(g.graph(), out, 1, true);
        const std::vector<float> got       = compute(g.graph(), out, c.threads, false);
        EXPECT_TRUE(close(got, expected, 2e-5));
        // The reference path sums F16 values in F16.
        EXPECT_TRUE(close(got, reference, c.kv_type == F16 ? 4e-3 : 2e-5));
        // Splitting the work over threads may change the result only within the tolerance; equal
        // bits are not required.
        EXPECT_TRUE(close(compute(g.graph(), out, 1, false), got, 2e-5));
    }
}

} // namespace flash_attention_narrow_heads_test
