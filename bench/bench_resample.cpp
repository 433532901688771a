// Resampling figures: 60 s of 44.1 kHz mono to 16 kHz (the speech encoder's
// rate), as a real-time factor (seconds of audio per second of work), on the
// calling thread and with an 8-thread pool; 48 kHz -> 16 kHz and
// 44.1 kHz stereo downmix for comparison. Median of several runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/media/audio_resample.h"
#include "core/parallel.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> tone(size_t count, double rate, uint32_t channels = 1) {
    std::vector<float> x(count * channels);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i / channels) / rate;
        x[i]           = static_cast<float>(0.4 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 3100.0 * t));
    }
    return x;
}

template <typename Fn>
double median_seconds(Fn&& fn) {
    fn();
    std::vector<double> s;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        fn();
        s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
}

void resample(const char* label, uint32_t in_rate, uint32_t out_rate, int threads) {
    const double seconds = 60.0;
    const auto x         = tone(static_cast<size_t>(seconds * in_rate), in_rate);
    vx::ParallelExecutor pool(threads);
    vx::parallel_detail::executor = &pool;
    size_t produced               = 0;
    const double t                = median_seconds(
        [&] { produced = vx::audio::resample_audio(x.data(), x.size(), in_rate, out_rate).size(); });
    vx::parallel_detail::executor = nullptr;
    std::printf("%-34s %d thread(s): %8.2f ms  real-time factor %8.0fx  (%zu samples out)\n", label, threads,
                t * 1e3, seconds / t, produced);
}

} // namespace

int main() {
    resample("60 s 44.1 kHz -> 16 kHz", 44100, 16000, 1);
    resample("60 s 44.1 kHz -> 16 kHz", 44100, 16000, 8);
    resample("60 s 48 kHz -> 16 kHz", 48000, 16000, 1);
    resample("60 s 16 kHz -> 48 kHz", 16000, 48000, 1);
    resample("60 s 44.1 kHz -> 16 kHz, odd rate 44101", 44101, 16000, 1);
    const auto stereo = tone(60 * 44100, 44100, 2);
    const double t    = median_seconds([&] { vx::audio::downmix_to_mono(stereo.data(), 60 * 44100, 2); });
    std::printf("%-34s %8.2f ms  real-time factor %8.0fx\n", "60 s 44.1 kHz stereo downmix", t * 1e3, 60.0 / t);
    return 0;
}
