// PNG encoding: milliseconds and megabytes of pixels a second for our writer
// (with and without the metadata text) next to stb_image_write's PNG writer
// on the same pixels, timed in turns in the same run, for a 1024x1024 RGB
// image and a 4096x4096 RGBA image.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "bench_common.h"
#include "media_io.h"

namespace {


void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// Something like a generated picture: smooth colour fields, a few edges and
// a little grain.
std::vector<uint8_t> picture(int width, int height, int channels) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * size_t(channels));
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float u = float(x) / float(width), v = float(y) / float(height);
            for (int c = 0; c < channels; ++c) {
                state       = state * 1664525u + 1013904223u;
                float value = 128.0f + 90.0f * std::sin(6.0f * u + 2.0f * c) * std::cos(4.0f * v - c);
                if ((x / 97 + y / 61) % 5 == 0) {
                    value = 255.0f - value;
                }
                value += float(int(state >> 29) - 4);
                if (c == 3) {
                    value = 255.0f - 40.0f * v;
                }
                pixels[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels) + size_t(c)] =
                    uint8_t(std::fmin(255.0f, std::fmax(0.0f, value)));
            }
        }
    }
    return pixels;
}

void run(int width, int height, int channels, int runs) {
    const std::vector<uint8_t> pixels = picture(width, height, channels);
    const std::string text(2048, 'p'); // about the size of a metadata text
    const double megabytes = double(pixels.size()) / 1e6;
    size_t our_size = 0, stb_size = 0;

    auto ours = [&] {
        return vx_bench::timed_ms([&] {
            std::vector<uint8_t> out;
            stbi_ext_write_png_to_func(append, &out, width, height, channels, pixels.data(), 0, nullptr);
            our_size = out.size();
        });
    };
    auto stb = [&] {
        return vx_bench::timed_ms([&] {
            std::vector<uint8_t> out;
            stbi_write_png_to_func(append, &out, width, height, channels, pixels.data(), width * channels);
            stb_size = out.size();
        });
    };
    const vx_bench::PairedMs plain = vx_bench::paired_median_ms(runs, ours, stb, "ours/stb");
    const double with_text         = vx_bench::median_ms(runs, [&] {
        std::vector<uint8_t> out;
        stbi_ext_write_png_to_func(append, &out, width, height, channels, pixels.data(), 0, text.c_str());
    });
    std::printf("%dx%dx%d (%.1f MB of pixels, %d runs): ours %.1f ms (%.1f MB/s), with a 2 KB text %.1f ms; "
                "stb %.1f ms (%.1f MB/s); ratio ours/stb %.3f (goal <= 1.2); files %zu / %zu bytes\n",
                width, height, channels, megabytes, runs, plain.ours, megabytes / plain.ours * 1e3, with_text,
                plain.peer, megabytes / plain.peer * 1e3, plain.ours / plain.peer, our_size, stb_size);
}

} // namespace

int main() {
    vx_bench::print_load("before");
    run(1024, 1024, 3, 9);
    run(4096, 4096, 4, 3);
    vx_bench::print_load("after");
    return 0;
}
