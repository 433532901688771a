#include "core/media/audio_resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>

#include "core/parallel.h"

namespace vx::audio {

std::vector<float> downmix_to_mono(const float* samples, uint64_t frames, uint32_t channels) {
    if (samples == nullptr || frames == 0 || channels == 0) {
        return {};
    }
    if (channels == 1) {
        return std::vector<float>(samples, samples + frames);
    }
    std::vector<float> mono(frames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (uint64_t f = 0; f < frames; ++f) {
        const float* frame = samples + f * channels;
        float sum          = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        mono[f] = sum * scale;
    }
    return mono;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sum of x[k] * c[k] in order, one rounding per tap. On x86-64 a
// fused-multiply-add build is picked at run time when the CPU has one; both
// builds give the same bits. The resolver runs while the program is loaded,
// before the thread sanitizer's runtime exists: thread-sanitizer builds keep
// the portable one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
double dot_taps(const float* x, const double* c, uint64_t n) {
    double sum = 0.0;
    for (uint64_t k = 0; k < n; ++k) {
        sum = std::fma(static_cast<double>(x[k]), c[k], sum);
    }
    return sum;
}

// Windowed-sinc low-pass for an up factor L and a down factor M. Phase p of
// the polyphase table serves output samples i * L + p; its tap k weighs input
// sample i * M - h + k. The table nominally holds M + 2h taps per phase, but
// the Hann window is zero outside six zero crossings of the sinc, so only the
// taps inside them (about 2h) are kept.
class SincFilter {
public:
    SincFilter(uint64_t up, uint64_t down) : L(up), M(down) {
        const double smaller = static_cast<double>(std::min(L, M));
        bandwidth_           = 0.99 * smaller;
        fc_                  = bandwidth_ / static_cast<double>(M);
        h                    = static_cast<uint64_t>(std::ceil(6.0 * static_cast<double>(M) / bandwidth_));
        taps                 = M + 2 * h;
    }

    const uint64_t L;
    const uint64_t M;
    uint64_t h    = 0;
    uint64_t taps = 0;

    // Kept taps [lo, hi) of phase p: those where |a| < 6.
    void window(uint64_t p, uint64_t& lo, uint64_t& hi) const {
        const double centre = static_cast<double>(h) + static_cast<double>(p) * static_cast<double>(M) /
                                                           static_cast<double>(L);
        const double half   = 6.0 / fc_;
        lo = static_cast<uint64_t>(std::max(0.0, std::floor(centre - half)));
        lo = std::min(lo, taps);
        while (lo > 0 && inside(p, lo - 1)) {
            --lo;
        }
        while (lo < taps && !inside(p, lo)) {
            ++lo;
        }
        hi = std::min(taps, static_cast<uint64_t>(std::max(0.0, std::ceil(centre + half))) + 1);
        hi = std::max(hi, lo);
        while (hi > lo && !inside(p, hi - 1)) {
            --hi;
        }
        while (hi < taps && inside(p, hi)) {
            ++hi;
        }
    }

    double coefficient(uint64_t p, uint64_t k) const {
        const double a     = std::clamp(position(p, k), -6.0, 6.0);
        const double theta = kPi * a;
        const double s     = theta == 0.0 ? 1.0 : std::sin(theta) / theta;
        const double w     = std::cos(theta / 12.0);
        return fc_ * (w * w) * s;
    }

private:
    // Distance between tap k and the instant of the phase's output sample, in
    // units of the cut-off period.
    double position(uint64_t p, uint64_t k) const {
        const double d = (static_cast<double>(k) - static_cast<double>(h)) / static_cast<double>(M) -
                         static_cast<double>(p) / static_cast<double>(L);
        return d * 0.99 * static_cast<double>(std::min(L, M));
    }
    bool inside(uint64_t p, uint64_t k) const { return std::fabs(position(p, k)) < 6.0; }

    double bandwidth_ = 0.0;
    double fc_        = 0.0;
};

// Coefficients of some phases, each over its kept taps.
struct PhaseTable {
    std::vector<uint64_t> lo, hi, offset;
    std::vector<double> values;

    void build(const SincFilter& filter, uint64_t phases) {
        lo.resize(phases);
        hi.resize(phases);
        offset.resize(phases);
        uint64_t total = 0;
        for (uint64_t p = 0; p < phases; ++p) {
            filter.window(p, lo[p], hi[p]);
            offset[p] = total;
            total += hi[p] - lo[p];
        }
        values.resize(total);
        vx::parallel_for(0, static_cast<int64_t>(phases), 64, [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end; ++p) {
                double* row = values.data() + offset[p];
                for (uint64_t k = lo[p]; k < hi[p]; ++k) {
                    row[k - lo[p]] = filter.coefficient(static_cast<uint64_t>(p), k);
                }
            }
        });
    }
};

} // namespace

std::vector<float> resample_audio(const float* samples, uint64_t count, uint32_t input_rate, uint32_t output_rate) {
    if (samples == nullptr || count == 0 || input_rate == 0 || output_rate == 0) {
        return {};
    }
    if (input_rate == output_rate) {
        return std::vector<float>(samples, samples + count);
    }
    const uint64_t g = std::gcd(static_cast<uint64_t>(input_rate), static_cast<uint64_t>(output_rate));
    const uint64_t L = output_rate / g;
    const uint64_t M = input_rate / g;
    // Input indices are signed 64-bit and the output length is (M + L * N - 1) / M.
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2 ||
        count > (std::numeric_limits<uint64_t>::max() - M) / L) {
        return {};
    }
    const uint64_t out_len = (M + L * count - 1) / M;
    if (out_len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {};
    }
    try {
        const SincFilter filter(L, M);
        std::vector<float> output(out_len, 0.0f);
        const int64_t n = static_cast<int64_t>(count);
        const int64_t h = static_cast<int64_t>(filter.h);

        // Sum of the taps [lo, hi) of one output sample whose block starts at
        // input index base + h, skipping taps outside the input.
        auto sample_at = [&](int64_t base, uint64_t lo, uint64_t hi, const double* row) -> float {
            const int64_t first = std::max<int64_t>(static_cast<int64_t>(lo), -base);
            const int64_t last  = std::min<int64_t>(static_cast<int64_t>(hi), n - base);
            if (last <= first) {
                return 0.0f;
            }
            return static_cast<float>(dot_taps(samples + base + first, row + (first - static_cast<int64_t>(lo)),
                                               static_cast<uint64_t>(last - first)));
        };

        if (out_len > L) {
            // Every phase serves several blocks: tabulate all of them once.
            PhaseTable table;
            table.build(filter, L);
            vx::parallel_for(0, static_cast<int64_t>(out_len), 2048, [&](int64_t begin, int64_t end) {
                for (int64_t idx = begin; idx < end; ++idx) {
                    const uint64_t i    = static_cast<uint64_t>(idx) / L;
                    const uint64_t p    = static_cast<uint64_t>(idx) % L;
                    const int64_t base  = static_cast<int64_t>(i * M) - h;
                    output[idx]         = sample_at(base, table.lo[p], table.hi[p], table.values.data() + table.offset[p]);
                }
            });
        } else {
            // Each output sample has a phase of its own (block 0): compute its
            // coefficients where it is summed, limited to the taps inside the input.
            vx::parallel_for(0, static_cast<int64_t>(out_len), 256, [&](int64_t begin, int64_t end) {
                std::vector<double> row;
                for (int64_t idx = begin; idx < end; ++idx) {
                    const uint64_t p = static_cast<uint64_t>(idx);
                    uint64_t lo = 0, hi = 0;
                    filter.window(p, lo, hi);
                    lo = std::max<uint64_t>(lo, filter.h);
                    hi = std::min<uint64_t>(hi, filter.h + count);
                    if (hi <= lo) {
                        continue;
                    }
                    row.resize(hi - lo);
                    for (uint64_t k = lo; k < hi; ++k) {
                        row[k - lo] = filter.coefficient(p, k);
                    }
                    output[idx] = sample_at(-h, lo, hi, row.data());
                }
            });
        }
        return output;
    } catch (const std::bad_alloc&) {
        return {};
    } catch (const std::length_error&) {
        return {};
    }
}

} // namespace vx::audio
