// Pieces the model-file loading benchmarks share: a 512 MiB model of F16
// weights written by any streaming writer, destination tensors, and timed
// loads through the model loader (page cache warm).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_io/model_writer.h"
#include "model_loader.h"

namespace vx_bench {

using Clock = std::chrono::steady_clock;

constexpr int MODEL_TENSORS   = 64;
constexpr int64_t MODEL_ROW   = 4096;
constexpr int64_t MODEL_ROWS  = 1024;
constexpr uint64_t TENSOR_SIZE = (uint64_t)MODEL_ROW * MODEL_ROWS * 2; // 8 MiB of F16
constexpr uint64_t MODEL_SIZE  = TENSOR_SIZE * MODEL_TENSORS;           // 512 MiB

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string model_tensor_name(int i) { return "model.diffusion_model.blocks." + std::to_string(i) + ".weight"; }

// Writes the model's tensors of random F16 values with `writer`.
inline bool write_model(StreamingModelWriter& writer, const std::string& path) {
    std::vector<TensorWritePlan> plans(MODEL_TENSORS);
    for (int i = 0; i < MODEL_TENSORS; i++) {
        plans[i].name   = model_tensor_name(i);
        plans[i].type   = GGML_TYPE_F16;
        plans[i].ne[0]  = MODEL_ROW;
        plans[i].ne[1]  = MODEL_ROWS;
        plans[i].n_dims = 2;
    }
    std::string error;
    if (!writer.write_metadata(path, plans, &error)) {
        std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> floats(MODEL_ROW * MODEL_ROWS);
    std::vector<ggml_fp16_t> halves(MODEL_ROW * MODEL_ROWS);
    for (int i = 0; i < MODEL_TENSORS; i++) {
        if (i < 4) { // a few distinct tensors are enough for the data
            for (float& v : floats) {
                v = normal(rng);
            }
            ggml_fp32_to_fp16_row(floats.data(), halves.data(), (int64_t)halves.size());
        }
        if (!writer.write_tensor(out, (size_t)i, halves.data(), TENSOR_SIZE, &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return (bool)out;
}

inline void warm_page_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 24);
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
    }
}

// Destination tensors of one type over one buffer (pre-touched).
struct Destinations {
    ggml_context* ctx = nullptr;
    std::vector<char> memory;
    std::map<std::string, ggml_tensor*> tensors;

    Destinations(ggml_type type, bool allocate) {
        ggml_init_params params = {(size_t)(MODEL_TENSORS + 1) * ggml_tensor_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
        const size_t bytes      = ggml_row_size(type, MODEL_ROW) * MODEL_ROWS;
        if (allocate) {
            memory.assign(bytes * MODEL_TENSORS, 1);
        }
        for (int i = 0; i < MODEL_TENSORS; i++) {
            ggml_tensor* t = ggml_new_tensor_2d(ctx, type, MODEL_ROW, MODEL_ROWS);
            if (allocate) {
                t->data = memory.data() + bytes * i;
            }
            tensors[model_tensor_name(i)] = t;
        }
    }
    ~Destinations() { ggml_free(ctx); }
    Destinations(const Destinations&)            = delete;
    Destinations& operator=(const Destinations&) = delete;

    TensorLoadCallback callback() {
        return [this](const TensorStorage& record, ggml_tensor** dst) {
            *dst = tensors.at(record.name);
            return true;
        };
    }
};

// Best of three loads; seconds, or a negative value when a load failed.
inline double time_load(ModelLoader& loader, Destinations& dst, bool use_mmap, int threads) {
    double best = 1e30;
    for (int rep = 0; rep < 3; rep++) {
        loader.invalidate_file_data(); // each run makes its own mapping
        loader.n_threads = threads;
        const auto start = Clock::now();
        if (!loader.load_tensors(dst.callback(), use_mmap, nullptr, false)) {
            return -1.0;
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Writes the model to `path` with `writer`, warms the page cache and adds the
// file to `loader`; false after printing why not.
inline bool prepare_model(StreamingModelWriter& writer, const std::string& path, ModelLoader& loader) {
    const auto write_start = Clock::now();
    if (!write_model(writer, path)) {
        return false;
    }
    std::printf("wrote %s: %d F16 tensors of %lld x %lld, %.0f MiB, in %.2f s\n", path.c_str(), MODEL_TENSORS,
                (long long)MODEL_ROWS, (long long)MODEL_ROW, (double)MODEL_SIZE / 1048576.0,
                seconds_since(write_start));
    warm_page_cache(path);
    if (!loader.init_from_file(path)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    return true;
}

// Prints read() and mapped-copy throughput into host F16 tensors with 1/4/8
// loading threads; returns the better GB/s with 8 threads, or a negative
// value when a load failed.
inline double print_load_table(ModelLoader& loader, const char* title) {
    Destinations f16(GGML_TYPE_F16, true);
    std::printf("\n%s, read into host F16 tensors (best of 3, warm cache):\n", title);
    std::printf("  threads   read() GB/s   mmap copy GB/s\n");
    double best8 = 0.0;
    for (int threads : {1, 4, 8}) {
        const double t_read = time_load(loader, f16, false, threads);
        const double t_mmap = time_load(loader, f16, true, threads);
        if (t_read < 0 || t_mmap < 0) {
            std::fprintf(stderr, "load failed\n");
            return -1.0;
        }
        const double g_read = (double)MODEL_SIZE / t_read / 1e9, g_mmap = (double)MODEL_SIZE / t_mmap / 1e9;
        std::printf("  %7d   %11.2f   %14.2f\n", threads, g_read, g_mmap);
        if (threads == 8) {
            best8 = std::max(g_read, g_mmap);
        }
    }
    std::printf("  goal >= 2 GB/s with 8 threads: %s (best %.2f GB/s)\n", best8 >= 2.0 ? "met" : "MISSED", best8);
    return best8;
}

} // namespace vx_bench
