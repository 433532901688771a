// Positional-table cache figures for a 4,608-token rotary table (a 72 x 64
// token grid, ids (0, row, column), axis widths 16/56/56, theta 10000, in the
// rotation-matrix layout: 4,608 x 64 x 4 floats):
// - miss: ms to build the key, generate the table and store it (median of 20
//   lookups in fresh caches);
// - hit: µs per lookup of a stored table, with the key built anew each time as
//   a graph builder does, and with a prebuilt key (medians of 5 batches of
//   100,000 lookups).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/execution/pe_cache.h"
#include "ggml.h"

#include "bench_common.h"

namespace {

using vx_bench::median;

using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 72, kCols = 64;
constexpr float kTheta  = 10000.0f;
const std::vector<int> kAxes{16, 56, 56};

// cos, -sin, sin, cos per token and frequency column.
vx::Tensor<float> rotary_table() {
    std::vector<float> freqs;
    std::vector<int> freq_axis;
    for (size_t a = 0; a < kAxes.size(); ++a) {
        for (int i = 0; i < kAxes[a] / 2; ++i) {
            freqs.push_back(1.0f / std::pow(kTheta, 2.0f * static_cast<float>(i) / static_cast<float>(kAxes[a])));
            freq_axis.push_back(static_cast<int>(a));
        }
    }
    const int64_t columns = static_cast<int64_t>(freqs.size());
    const int64_t tokens  = kRows * kCols;
    vx::Tensor<float> table({2, 2, columns, tokens});
    float* out = table.values().data();
    for (int64_t t = 0; t < tokens; ++t) {
        const float ids[3] = {0.0f, static_cast<float>(t / kCols), static_cast<float>(t % kCols)};
        for (int64_t k = 0; k < columns; ++k) {
            const float angle = ids[freq_axis[k]] * freqs[k];
            const float c = std::cos(angle), s = std::sin(angle);
            float* cell = out + 4 * (t * columns + k);
            cell[0] = c;
            cell[1] = -s;
            cell[2] = s;
            cell[3] = c;
        }
    }
    return table;
}

vx::PECacheKey make_key(const ggml_tensor* x) {
    vx::PECacheKey key("bench.pe");
    key.add_shape(x).add(kTheta).add(kAxes).add(false).add(false);
    return key;
}

} // namespace

int main() {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    // A latent whose 2 x 2 patches give the token grid.
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kCols * 2, kRows * 2, 16, 1);

    std::vector<double> miss_ms;
    size_t table_floats = 0;
    for (int i = 0; i < 20; ++i) {
        vx::PECache cache(1);
        const auto start = Clock::now();
        const vx::Tensor<float>& table = cache.get_or_create(make_key(x), rotary_table);
        miss_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        table_floats = table.values().size();
    }

    vx::PECache cache(1);
    cache.get_or_create(make_key(x), rotary_table);
    const vx::PECacheKey prebuilt = make_key(x);
    constexpr int kLookups        = 100000;
    std::vector<double> hit_us, hit_prebuilt_us;
    volatile float sink = 0.0f;
    for (int batch = 0; batch < 5; ++batch) {
        auto start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            sink = sink + cache.get_or_create(make_key(x), rotary_table).values()[0];
        }
        hit_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kLookups);
        start = Clock::now();
        for (int i = 0; i < kLookups; ++i) {
            sink = sink + cache.get_or_create(prebuilt, rotary_table).values()[0];
        }
        hit_prebuilt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                                  kLookups);
    }

    std::printf("positional-table cache, %lld-token table (%zu floats, %.1f MB, key %zu bytes)\n",
                static_cast<long long>(kRows * kCols), table_floats, table_floats * 4.0 / 1e6, prebuilt.values.size());
    std::printf("  miss (key + generate + store): %8.3f ms\n", median(miss_ms));
    std::printf("  hit, key built per lookup:     %8.3f us\n", median(hit_us));
    std::printf("  hit, prebuilt key:             %8.3f us\n", median(hit_prebuilt_us));
    std::printf("  miss / hit:                    %8.0fx\n", median(miss_ms) * 1000.0 / median(hit_us));
    ggml_free(ctx);
    return 0;
}
