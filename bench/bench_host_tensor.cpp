// Host tensor and thread pool figures: parallel_for dispatch overhead, and the
// throughput of a broadcasting in-place add with 1 and 8 threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/tensor.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the same loop twice, back to back and after pauses. The pool is local but reached through
// a global pointer, so the pointer has to be set before the first loop and cleared before
// returning.
void bench_dispatch(int threads) {
    vx::ParallelExecutor pool(threads);
    vx::parallel_detail::executor = &pool;
    // Slots are 64 int64_t (512 bytes) apart so that parts do not write to the same cache line.
    // With 8 threads, begin runs from 0 to 7 and the highest index is 448 of 512.
    std::vector<int64_t> sink(64 * threads, 0);
    auto body = [&](int64_t begin, int64_t end) { sink[begin * 64] += end; };

    // Untimed calls first, so that starting the workers does not count in the figures.
    for (int i = 0; i < 1000; ++i) {
        vx::parallel_for(0, threads, 1, body);
    }
    const int calls = 20000;
    std::vector<double> each(calls);
    const auto total_start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        vx::parallel_for(0, threads, 1, body);
        each[i] = seconds_since(start) * 1e6;
    }
    // Taken over the whole loop, so it also includes the two clock reads and the store of each
    // call.
    const double mean = seconds_since(total_start) * 1e6 / calls;
    // Percentiles are read by position: of 20000 sorted samples, index 10000 is the median and
    // 19800 the p99.
    std::sort(each.begin(), each.end());
    std::printf("parallel_for dispatch, %d threads (%d parts, empty body): mean %.2f us, median %.2f us, p99 %.2f us"
                " (goal < 20 us)\n",
                threads, threads, mean, each[calls / 2], each[calls * 99 / 100]);

    // After an idle pause the workers sleep and each loop pays the OS wake-ups.
    std::vector<double> cold(500);
    for (double& us : cold) {
        // The pause lies outside the timed span.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto start = Clock::now();
        vx::parallel_for(0, threads, 1, body);
        us = seconds_since(start) * 1e6;
    }
    std::sort(cold.begin(), cold.end());
    std::printf("parallel_for dispatch after 1 ms idle (workers asleep): median %.2f us, p99 %.2f us\n",
                cold[cold.size() / 2], cold[cold.size() * 99 / 100]);
    // Cleared while the pool still exists; otherwise the global would dangle once this function
    // returns.
    vx::parallel_detail::executor = nullptr;
}

// Returns GB/s from the fastest of five adds, the one least disturbed by other load. It changes
// `a`: six adds of 0.5 per call take it from 1 to 4, then to 7 in the second call.
double bench_broadcast_add(int threads, vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    vx::ParallelExecutor pool(threads);
    // With one thread the pool is built but not installed.
    vx::parallel_detail::executor = threads > 1 ? &pool : nullptr;
    a += b; // warm-up: pages touched, workers started
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = Clock::now();
        a += b;
        best = std::min(best, seconds_since(start));
    }
    // Bytes moved: the left operand read and written once, the right one read once.
    const double bytes = 2.0 * a.numel() * sizeof(float) + b.numel() * sizeof(float);
    // For the sizes in main this is 536,936,448 bytes, so a best time of 100 ms gives 5.37 GB/s.
    const double gbps  = bytes / best / 1e9;
    std::printf("[4096,4096,4] += [4096,1,4] F32, %d thread%s: %.1f ms, %.2f GB/s\n", threads, threads == 1 ? "" : "s",
                best * 1e3, gbps);
    vx::parallel_detail::executor = nullptr;
    return gbps;
}

} // namespace

int main() {
    bench_dispatch(8);

    vx::Tensor<float> a = vx::Tensor<float>::full({4096, 4096, 4}, 1.0f);
    // The extent of 1 in the second dimension is what makes the add broadcast.
    vx::Tensor<float> b = vx::Tensor<float>::full({4096, 1, 4}, 0.5f);
    const double one   = bench_broadcast_add(1, a, b);
    const double eight = bench_broadcast_add(8, a, b);
    // Both runs move the same bytes, so this ratio equals the ratio of their best times.
    std::printf("8 threads / 1 thread: %.2fx (goal >= 4x)\n", eight / one);
    return 0;
}
