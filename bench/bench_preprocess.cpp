// Input-image preprocessing figures with 8 threads: the Canny edge map of a
// 1024 x 1024 RGB image (goal: under 30 ms), and a 4096 x 4096 init image
// brought to 1024 x 1024 by a Lanczos rule (anti-aliased shrink).
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "core/parallel.h"
#include "runtime/image_preprocess.h"
#include "runtime/preprocessing.h"

namespace {

// Draws a bright disc on a dark ground with a fine texture, the same on every call. For 1024 x
// 1024 the squared radius is 1048576 / 9 = 116508, a radius of about 341 pixels. The texture adds
// 0 to 15, so the largest value is 215 and fits a byte.
std::vector<uint8_t> pattern(int w, int h, int c) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * c);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int p = 0; p < c; ++p) {
                const int dx = x - w / 2, dy = y - h / 2;
                px[(static_cast<size_t>(y) * w + x) * c + p] =
                    static_cast<uint8_t>((dx * dx + dy * dy < w * h / 9 ? 200 : 40) + ((x * 7 + y * 13 + p) & 15));
            }
        }
    }
    return px;
}

} // namespace

int main() {
    vx::ParallelExecutor pool(8);
    // The executor is a global pointer to this local pool, so it must be cleared before main
    // returns.
    vx::parallel_detail::executor = &pool;
    std::printf("preprocessing, %d threads\n", pool.threads());

    const std::vector<uint8_t> source = pattern(1024, 1024, 3);
    std::vector<uint8_t> work;
    const double canny_ms = vx_bench::median_ms(9, [&] {
        // Each run starts again from the untouched source; copying these 3 MB is part of the
        // measured time.
        work = source;
        vx::preprocess_canny(vx::Image{1024, 1024, 3, work.data()}, 0.08f, 0.08f, 0.8f, 1.0f, false);
    });
    std::printf("%-44s median %8.2f ms  (goal < 30 ms)\n", "Canny 1024x1024x3", canny_ms);
    // Without an executor the same work runs on the calling thread, which gives the base for the
    // speed-up: 80 ms against 20 ms would print x4.00.
    vx::parallel_detail::executor = nullptr;
    const double canny_serial_ms  = vx_bench::median_ms(5, [&] {
        work = source;
        vx::preprocess_canny(vx::Image{1024, 1024, 3, work.data()}, 0.08f, 0.08f, 0.8f, 1.0f, false);
    });
    std::printf("%-44s median %8.2f ms  (8 threads: x%.2f)\n", "Canny 1024x1024x3, calling thread only",
                canny_serial_ms, canny_serial_ms / canny_ms);
    // The pool goes back in for the Lanczos figure.
    vx::parallel_detail::executor = &pool;

    std::vector<uint8_t> large = pattern(4096, 4096, 3);
    const double lanczos_ms    = vx_bench::median_ms(5, [&] {
        // Config and preprocessor are made anew in each run, so reading the rule text is timed
        // along with the resize.
        vx::ImageConfig config;
        config.init_image = vx::Image{4096, 4096, 3, large.data()};
        vx::ImagePreprocessor pre("target=init,filter=lanczos");
        pre.prepare_inputs(config, 1024, 1024);
    });
    std::printf("%-44s median %8.2f ms\n", "init 4096x4096x3 -> 1024x1024 Lanczos", lanczos_ms);
    vx::parallel_detail::executor = nullptr;
    return 0;
}
