// Model files for the loading benchmarks: a safetensors file of F16 weights
// written into a temporary folder (removed with the folder object), and a
// pass that pulls the file into the page cache.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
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

inline void warm_page_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 24);
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
    }
}

} // namespace vx_bench
