/*
 * Checks the audio resampler against stored reference tables and against a direct evaluation of
 * its windowed-sinc filter, and checks the averaging of interleaved channels to mono. The tables
 * are run with one and with four threads through a globally installed executor, which has to be
 * set before the calls and cleared before the pool goes away. The direct evaluation handles rate
 * pairs with no common divisor, where it is compared at a few output positions because each one
 * sums tens of thousands of taps. The other tests fix output lengths, the behaviour on empty or
 * null input, and unit gain for a constant signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/media/audio_resample.h"
#include "core/parallel.h"

namespace {

struct ResampleCase {
    uint32_t in_rate  = 0;
    uint32_t out_rate = 0;
    std::vector<float> input;
    std::vector<float> expected;
};

std::vector<float> read_floats(const std::string& line) {
    std::istringstream in(line);
    std::vector<float> values;
    float v;
    // Stops at the end of the line or at the first token that is not a number.
    while (in >> v) {
        values.push_back(v);
    }
    return values;
}

// Each case takes three lines: rates with the input length, input samples, expected output. A
// missing file gives an empty list, which the caller catches by its count of cases.
std::vector<ResampleCase> load_cases() {
    std::ifstream file(std::string(VX_TEST_FIXTURES_DIR) + "/audio/resample_cases.txt");
    std::vector<ResampleCase> cases;
    std::string header, input, output;
    while (std::getline(file, header) && std::getline(file, input) && std::getline(file, output)) {
        ResampleCase c;
        size_t count = 0;
        std::istringstream(header) >> c.in_rate >> c.out_rate >> count;
        c.input    = read_floats(input);
        c.expected = read_floats(output);
        // Compares the samples read with the length in the header, which exposes a cut or
        // unreadable input line.
        EXPECT_EQ(c.input.size(), count);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Output sample `idx` straight from the definition: all M + 2h taps of its
// phase, clamped window included, summed in order.
double reference_sample(const std::vector<float>& x, uint32_t in_rate, uint32_t out_rate, uint64_t idx) {
    // Reduces the ratio to L output samples for every M input samples. 48000 to 16000 gives L = 1
    // and M = 3; 44101 to 16000 shares no divisor and keeps both rates.
    const uint64_t g     = std::gcd(in_rate, out_rate);
    const uint64_t L     = out_rate / g;
    const uint64_t M     = in_rate / g;
    const double smaller = static_cast<double>(std::min(L, M));
    // The cutoff sits slightly below the lower of the two Nyquist limits. For L = 1 and M = 3 it
    // is 0.99 / 3 = 0.33 of the input's limit, so what the lower rate cannot hold is removed.
    const double fc      = 0.99 * smaller / static_cast<double>(M);
    // Input samples needed on each side for six zero crossings of the sinc. For L = 1 and M = 3
    // this is ceil(18 / 0.99) = 19, so T is 3 + 38 = 41.
    const uint64_t h     = static_cast<uint64_t>(std::ceil(6.0 * static_cast<double>(M) / (0.99 * smaller)));
    const uint64_t T     = M + 2 * h;
    // Output idx belongs to block i, which starts at input i * M, and has phase p within it.
    const uint64_t i = idx / L, p = idx % L;
    double sum = 0.0;
    for (uint64_t k = 0; k < T; ++k) {
        // Signed, because the first h taps of block 0 lie before the input. Positions outside the
        // input count as silence and are skipped.
        const int64_t at = static_cast<int64_t>(i * M + k) - static_cast<int64_t>(h);
        if (at < 0 || at >= static_cast<int64_t>(x.size())) {
            continue;
        }
        // Distance from the output instant to this tap, measured in zero crossings of the sinc.
        double a = ((static_cast<double>(k) - static_cast<double>(h)) / static_cast<double>(M) -
                    static_cast<double>(p) / static_cast<double>(L)) *
                   0.99 * smaller;
        // At the limits of -6 and 6 the window is cos(pi / 2), which is zero up to rounding, so
        // taps beyond the window add practically nothing.
        a                  = std::clamp(a, -6.0, 6.0);
        const double theta = M_PI * a;
        // Uses the limit value 1 at the centre, where the quotient would be 0 / 0.
        const double s     = theta == 0.0 ? 1.0 : std::sin(theta) / theta;
        const double w     = std::cos(theta / 12.0);
        sum                = std::fma(static_cast<double>(x[at]), fc * (w * w) * s, sum);
    }
    return sum;
}

} // namespace

TEST(Resample, MatchesNumpyReference) {
    const auto cases = load_cases();
    ASSERT_EQ(cases.size(), 5u);
    // The result must not depend on how the work is divided between threads.
    for (int threads : {1, 4}) {
        vx::ParallelExecutor pool(threads);
        // The resampler finds its pool through this global pointer. It is reset at the end of each
        // round because the pool is destroyed there.
        vx::parallel_detail::executor = &pool;
        for (const auto& c : cases) {
            const auto out = vx::audio::resample_audio(c.input.data(), c.input.size(), c.in_rate, c.out_rate);
            ASSERT_EQ(out.size(), c.expected.size()) << c.in_rate << " -> " << c.out_rate;
            double worst = 0.0;
            for (size_t i = 0; i < out.size(); ++i) {
                worst = std::max(worst, std::fabs(double(out[i]) - double(c.expected[i])));
            }
            EXPECT_LE(worst, 1e-6) << c.in_rate << " -> " << c.out_rate << " with " << threads << " threads";
        }
        vx::parallel_detail::executor = nullptr;
    }
}

TEST(Resample, LengthsAndTrivialCases) {
    std::vector<float> x(1000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = std::sin(0.01f * static_cast<float>(i));
    }
    // The length is n * out / in rounded up, so 999 samples at the same rates give exactly 333.
    EXPECT_EQ(vx::audio::resample_audio(x.data(), 1000, 48000, 16000).size(), 334u); // ceil(1000 / 3)
    EXPECT_EQ(vx::audio::resample_audio(x.data(), 999, 48000, 16000).size(), 333u);
    EXPECT_EQ(vx::audio::resample_audio(x.data(), 1000, 16000, 48000).size(), 3000u);
    EXPECT_EQ(vx::audio::resample_audio(x.data(), 1000, 44100, 16000).size(), 363u); // ceil(1000 * 160 / 441)
    // Equal rates return the input bit for bit, with no filtering.
    EXPECT_EQ(vx::audio::resample_audio(x.data(), 1000, 16000, 16000), x);
    // A zero rate, a zero length and a null pointer each give an empty result, the null pointer
    // even with a length of 1000.
    EXPECT_TRUE(vx::audio::resample_audio(x.data(), 1000, 0, 16000).empty());
    EXPECT_TRUE(vx::audio::resample_audio(x.data(), 1000, 16000, 0).empty());
    EXPECT_TRUE(vx::audio::resample_audio(x.data(), 0, 44100, 16000).empty());
    EXPECT_TRUE(vx::audio::resample_audio(nullptr, 1000, 44100, 16000).empty());
}

TEST(Resample, ConstantStaysConstantAwayFromTheEnds) {
    const std::vector<float> x(20000, 0.25f);
    for (auto [in, out] : {std::pair{44100u, 16000u}, {16000u, 48000u}, {48000u, 16000u}, {8000u, 16000u}}) {
        const auto y = vx::audio::resample_audio(x.data(), x.size(), in, out);
        // Only the middle half is checked. Near the ends some taps fall outside the input and
        // count as zero, so the level drops there.
        for (size_t i = y.size() / 4; i < 3 * y.size() / 4; ++i) {
            ASSERT_NEAR(y[i], 0.25f, 1e-3) << in << " -> " << out << " at " << i;
        }
    }
}

// Rates without a common divisor give a polyphase table of one phase per
// output sample and M + 2h nominal taps; only the taps inside the window are
// summed, which must agree with the full definition.
TEST(Resample, CoprimeRatesAgreeWithTheFullTapSum) {
    std::vector<float> x(100000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.6f * std::sin(0.003f * static_cast<float>(i)) + 0.2f * std::cos(0.41f * static_cast<float>(i));
    }
    for (auto [in, out, n] : {std::tuple{44101u, 16000u, size_t(100000)}, {44101u, 16000u, size_t(30000)},
                              {16000u, 44101u, size_t(5000)}}) {
        const auto y = vx::audio::resample_audio(x.data(), n, in, out);
        // The same rounding up in integers, with a 64-bit product: (16000 * 100000 + 44100) /
        // 44101 = 36281.
        ASSERT_EQ(y.size(), (uint64_t(out) * n + in - 1) / in);
        // The signal is longer than n in two of the cases, so the reference gets a shortened copy;
        // otherwise it would use samples past n where the resampler sees silence.
        const std::vector<float> used(x.begin(), x.begin() + static_cast<long>(n));
        // The first two and the last position have taps cut off by the ends of the input; the two
        // in between have the full window.
        for (uint64_t idx : {uint64_t(0), uint64_t(1), uint64_t(y.size() / 3), uint64_t(y.size() / 2) + 7,
                             uint64_t(y.size() - 1)}) {
            EXPECT_NEAR(y[idx], reference_sample(used, in, out, idx), 1e-6) << in << " -> " << out << " at " << idx;
        }
    }
}

TEST(Downmix, AveragesChannels) {
    const float stereo[] = {1.0f, 3.0f, -1.0f, 1.0f};
    // Arguments are frames, then channels. Samples are interleaved, so the first frame is 1 and 3
    // with mean 2, the second -1 and 1 with mean 0.
    EXPECT_EQ(vx::audio::downmix_to_mono(stereo, 2, 2), (std::vector<float>{2.0f, 0.0f}));
    const float three[] = {0.1f, 0.2f, 0.3f};
    // Equality is exact, so the expectation follows the same steps: add from the left, then
    // multiply by the reciprocal. Dividing by 3 could differ in the last bit.
    EXPECT_EQ(vx::audio::downmix_to_mono(three, 1, 3),
              (std::vector<float>{((0.1f + 0.2f) + 0.3f) * (1.0f / 3.0f)}));
    EXPECT_EQ(vx::audio::downmix_to_mono(stereo, 4, 1), (std::vector<float>{1.0f, 3.0f, -1.0f, 1.0f}));
    EXPECT_TRUE(vx::audio::downmix_to_mono(stereo, 2, 0).empty());
    EXPECT_TRUE(vx::audio::downmix_to_mono(stereo, 0, 2).empty());
    EXPECT_TRUE(vx::audio::downmix_to_mono(nullptr, 2, 2).empty());
}
