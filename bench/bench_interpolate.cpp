// Interpolation figures with 8 threads: 1024 x 1024 x 3 -> 2048 x 2048 bicubic
// with antialias, and 2048 x 2048 x 3 -> 512 x 512 Lanczos (with and without
// antialias), median of several runs after a warm-up. Each figure includes
// making the zero-filled output tensor; its cost alone is printed beside it,
// since first-touch page faults weigh heavily on some machines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/interpolate.h"
#include "core/tensor/tensor.h"

namespace {

using Clock = std::chrono::steady_clock;

vx::Tensor<float> pattern(vx::TensorShape shape) {
    vx::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t.values()[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
    }
    return t;
}

void bench(const char* label, const vx::Tensor<float>& input, vx::TensorShape out, vx::ops::InterpolateMode mode,
           bool antialias) {
    float sink = vx::ops::interpolate(input, out, mode, false, antialias).values()[0];
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        sink += vx::ops::interpolate(input, out, mode, false, antialias).values()[1];
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::vector<double> alloc_ms;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        vx::Tensor<float> output(out);
        sink += output.values()[0];
        alloc_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(alloc_ms.begin(), alloc_ms.end());
    std::printf("%-44s median %8.2f ms  min %8.2f ms  (output allocation alone %6.2f ms; checksum %g)\n", label,
                ms[ms.size() / 2], ms[0], alloc_ms[alloc_ms.size() / 2], sink);
}

} // namespace

int main() {
    vx::ParallelExecutor pool(8);
    vx::parallel_detail::executor = &pool;
    const vx::Tensor<float> small = pattern({1024, 1024, 3, 1});
    const vx::Tensor<float> large = pattern({2048, 2048, 3, 1});
    std::printf("interpolate, %d threads\n", pool.threads());
    bench("1024x1024x3 -> 2048x2048 bicubic, antialias", small, {2048, 2048, 3, 1},
          vx::ops::InterpolateMode::Bicubic, true);
    bench("2048x2048x3 -> 512x512 Lanczos", large, {512, 512, 3, 1}, vx::ops::InterpolateMode::Lanczos, false);
    bench("2048x2048x3 -> 512x512 Lanczos, antialias", large, {512, 512, 3, 1}, vx::ops::InterpolateMode::Lanczos,
          true);
    vx::parallel_detail::executor = nullptr;
    return 0;
}
