// Fixture writers of the loading tests: safetensors files with given dtypes and
// raw data, and host tensors to load into.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml.h"

namespace loading_test {

struct StoredTensor {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape; // file order (slowest first)
    std::string bytes;
};

template <typename T>
std::string raw(const std::vector<T>& values) {
    return std::string((const char*)values.data(), values.size() * sizeof(T));
}

inline std::string write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return path;
}

// A safetensors file holding the tensors' bytes in the given order, with an
// optional "__metadata__" record. The header is padded with spaces to a
// multiple of 8 bytes, as the format's writers do, so the data starts aligned.
inline std::string write_safetensors(const std::string& path, const std::vector<StoredTensor>& tensors,
                                     const std::map<std::string, std::string>& metadata = {}) {
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) {
        header["__metadata__"] = metadata;
    }
    std::string data;
    for (const StoredTensor& t : tensors) {
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
        data += t.bytes;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; i++) {
        bytes[i] = (char)((uint64_t)text.size() >> (8 * i));
    }
    return write_file(path, bytes + text + data);
}

// Host tensors with their own memory; each tensor is followed by a guard of
// 64 bytes set to 0xA5 that no load may touch.
class HostTensors {
public:
    static constexpr size_t GUARD = 64;

    HostTensors() {
        ggml_init_params params = {64 * ggml_tensor_overhead(), nullptr, true};
        ctx_                    = ggml_init(params);
    }
    ~HostTensors() { ggml_free(ctx_); }
    HostTensors(const HostTensors&)            = delete;
    HostTensors& operator=(const HostTensors&) = delete;

    ggml_tensor* make(ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, (int)ne.size(), ne.data());
        memory_.emplace_back(ggml_nbytes(t) + GUARD, (char)0xA5);
        std::memset(memory_.back().data(), 0, ggml_nbytes(t));
        t->data = memory_.back().data();
        return t;
    }
    bool guard_intact(const ggml_tensor* t) const {
        const char* end = (const char*)t->data + ggml_nbytes(t);
        for (size_t i = 0; i < GUARD; i++) {
            if (end[i] != (char)0xA5) {
                return false;
            }
        }
        return true;
    }
    ggml_context* ctx() { return ctx_; }

private:
    ggml_context* ctx_ = nullptr;
    std::vector<std::vector<char>> memory_;
};

template <typename T>
std::vector<T> values_of(const ggml_tensor* t) {
    std::vector<T> out(ggml_nbytes(t) / sizeof(T));
    std::memcpy(out.data(), t->data, ggml_nbytes(t));
    return out;
}

inline std::string bytes_of(const ggml_tensor* t) { return std::string((const char*)t->data, ggml_nbytes(t)); }

} // namespace loading_test
