// Pieces the model-file loading benchmarks share: a temporary folder, models
// of F16 weights written by any streaming writer (the 512 MiB default model
// or any count and shape), destination tensors, and timed loads through the
// model loader (page cache warm).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io/model_writer.h"
#include "model_io/safetensors_io.h"

namespace vx_bench {

// A fresh folder under /tmp, removed with everything in it at destruction.
class TempFolder {
public:
    explicit TempFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        } else {
            std::perror("mkdtemp");
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&)            = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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

// Writes `count` F16 tensors of `row` x `rows` named name_of(i) with
// `writer`; a few distinct random tensors repeat (the values do not matter).
template <typename NameOf>
bool write_f16_model(StreamingModelWriter& writer, const std::string& path, int count, int64_t row, int64_t rows,
                     NameOf name_of) {
    std::vector<TensorWritePlan> plans(count);
    for (int i = 0; i < count; i++) {
        plans[i].name   = name_of(i);
        plans[i].type   = GGML_TYPE_F16;
        plans[i].ne[0]  = row;
        plans[i].ne[1]  = rows;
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
    std::vector<float> floats((size_t)(row * rows));
    std::vector<ggml_fp16_t> halves(floats.size());
    for (int i = 0; i < count; i++) {
        if (i < 4) {
            for (float& v : floats) {
                v = normal(rng);
            }
            ggml_fp32_to_fp16_row(floats.data(), halves.data(), (int64_t)halves.size());
        }
        if (!writer.write_tensor(out, (size_t)i, halves.data(), halves.size() * sizeof(ggml_fp16_t), &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    return (bool)out;
}

// The same as a safetensors file.
template <typename NameOf>
bool write_f16_model(const std::string& path, int count, int64_t row, int64_t rows, NameOf name_of) {
    SafetensorsStreamingWriter writer;
    return write_f16_model(writer, path, count, row, rows, name_of);
}

// The default 512 MiB model.
inline bool write_model(StreamingModelWriter& writer, const std::string& path) {
    return write_f16_model(writer, path, MODEL_TENSORS, MODEL_ROW, MODEL_ROWS, model_tensor_name);
}

inline void warm_page_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 24);
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
    }
}

// Destination tensors of a model written by write_f16_model: `count`
// tensors of one type named name_of(i), either without data or over one
// pre-touched host allocation.
struct Destinations {
    ggml_context* ctx = nullptr;
    std::vector<char> memory;
    std::map<std::string, ggml_tensor*> tensors;

    template <typename NameOf>
    Destinations(ggml_type type, int count, int64_t row, int64_t rows, NameOf name_of, bool allocate) {
        ggml_init_params params = {(size_t)(count + 1) * ggml_tensor_overhead(), nullptr, true};
        ctx                     = ggml_init(params);
        const size_t bytes      = ggml_row_size(type, row) * rows;
        if (allocate) {
            memory.assign(bytes * count, 1);
        }
        for (int i = 0; i < count; i++) {
            ggml_tensor* t = ggml_new_tensor_2d(ctx, type, row, rows);
            if (allocate) {
                t->data = memory.data() + bytes * i;
            }
            tensors[name_of(i)] = t;
        }
    }
    // The default model's tensors.
    Destinations(ggml_type type, bool allocate)
        : Destinations(type, MODEL_TENSORS, MODEL_ROW, MODEL_ROWS, model_tensor_name, allocate) {}
    ~Destinations() { ggml_free(ctx); }
    Destinations(const Destinations&)            = delete;
    Destinations& operator=(const Destinations&) = delete;

    // Loads every record into the tensor of its name.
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
