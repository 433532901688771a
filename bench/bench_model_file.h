// Model files for the loading benchmarks: a safetensors file of F16 weights
// written into a temporary folder (removed with the folder object), and a
// pass that pulls the file into the page cache.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "model_io/safetensors_io.h"
#include "model_loader.h"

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

// Writes `count` F16 tensors of `row` x `rows` named name_of(i); a few
// distinct random tensors repeat (the data's values do not matter).
template <typename NameOf>
bool write_f16_model(const std::string& path, int count, int64_t row, int64_t rows, NameOf name_of) {
    std::vector<TensorWritePlan> plans(count);
    for (int i = 0; i < count; i++) {
        plans[i].name   = name_of(i);
        plans[i].type   = GGML_TYPE_F16;
        plans[i].ne[0]  = row;
        plans[i].ne[1]  = rows;
        plans[i].n_dims = 2;
    }
    SafetensorsStreamingWriter writer;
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

// Destination tensors for a model written by write_f16_model: `count`
// tensors of one type, named name_of(i), either without data or over one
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

inline void warm_page_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 24);
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
    }
}

} // namespace vx_bench
