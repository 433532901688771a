// Shared types of the model-file writers (safetensors and GGUF).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ggml.h"

// One tensor of a whole-file write: the shape to record and the tensor whose
// name, type, byte count and host data are written.
struct TensorWriteInfo {
    int64_t ne[5]      = {1, 1, 1, 1, 1}; // library order
    int n_dims         = 0;
    ggml_tensor* tensor = nullptr;
};

// One tensor of a streaming write, described before any data exists.
struct TensorWritePlan {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int64_t ne[5]  = {1, 1, 1, 1, 1}; // library order
    int n_dims     = 0;

    // Product of the five extents times the type size over the block size
    // (0 for a type the tensor library does not know).
    uint64_t nbytes() const;
};

// Writes the header of a model file first, then each tensor's data in any
// order into an output stream the caller keeps open.
class StreamingModelWriter {
public:
    virtual ~StreamingModelWriter() = default;
    virtual bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                                std::string* error = nullptr) = 0;
    virtual bool write_tensor(std::ostream& out, size_t index, const void* data, uint64_t nbytes,
                              std::string* error = nullptr) const = 0;
    virtual uint64_t file_size() const = 0;
};
