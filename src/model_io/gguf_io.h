// GGUF files: detection, reading into catalogue records, and the whole-file
// and streaming writers (built on the tensor library's GGUF writer).
//
// Reading runs our own header reader first (it folds tensors of more than
// four dimensions into four) and otherwise takes the records from the tensor
// library's parser, falling back to our reader when the library refuses the
// file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/records/tensor_storage.h"
#include "model_io/model_writer.h"

struct ggml_context;
struct gguf_context;

// True when the regular file opens and starts with "GGUF".
bool is_gguf_file(const std::string& path);

// Reads every tensor record of the file in file order (cleared first).
// Records get absolute offsets, file_index 0 and index_in_zip -1. On failure
// the message goes to `error` and false is returned.
bool read_gguf_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error = nullptr);

// Writes a complete file of host (or back-end) tensors in list order; the
// tensors' own shapes are recorded.
bool write_gguf_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors,
                     std::string* error = nullptr);

class GGUFStreamingWriter : public StreamingModelWriter {
public:
    GGUFStreamingWriter() = default;
    ~GGUFStreamingWriter() override;
    GGUFStreamingWriter(const GGUFStreamingWriter&)            = delete;
    GGUFStreamingWriter& operator=(const GGUFStreamingWriter&) = delete;

    // Writes the header and tensor infos to `path` (truncating it); each
    // plan's data then goes to its aligned place with write_tensor.
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error = nullptr) override;
    bool write_tensor(std::ostream& out, size_t index, const void* data, uint64_t nbytes,
                      std::string* error = nullptr) const override;
    uint64_t file_size() const override { return file_size_; }
    // Forgets the plans and offsets and frees the library contexts.
    void close();

private:
    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> offsets_; // absolute, per plan
    ggml_context* ctx_  = nullptr;
    gguf_context* gguf_ = nullptr;
    uint64_t file_size_ = 0;
};
