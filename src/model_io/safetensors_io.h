// Safetensors files: detection, reading into catalogue records (with the
// ComfyUI int8 / packed 4-bit conventions), sharded-model index files, and
// the whole-file and streaming writers.
//
// Layout: 8-byte little-endian header length L, L bytes of JSON header, then
// the data section; every tensor's bytes lie at 8 + L + its "data_offsets".
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/records/tensor_storage.h"
#include "model_io/model_writer.h"

// True when the file starts with a plausible length and a JSON header.
bool is_safetensors_file(const std::string& path);

// Reads every tensor record of the file (sorted by name). Records get absolute
// offsets, file_index 0 and index_in_zip -1. On failure the message goes to
// `error` and false is returned; a header entry of the wrong JSON kind raises
// the JSON library's exception. `metadata` receives the text values of
// "__metadata__"; `names` receives every member name that reaches the tensor
// checks ("U8" members included).
bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& tensors,
                           std::string* error = nullptr, std::map<std::string, std::string>* metadata = nullptr,
                           std::set<std::string>* names = nullptr);

// Reads the "weight_map" of a sharded model's index and lists its shard files
// in order of first use (tensor-name order), relative paths resolved against
// the index's folder. `tensor_shards`, when given, receives every declared
// tensor with its resolved shard, in weight-map order.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shard_paths,
                                 std::string* error = nullptr,
                                 std::vector<std::pair<std::string, std::string>>* tensor_shards = nullptr);

// Writes a complete file of F32, F16, I32 or BF16 host tensors.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors,
                            std::string* error = nullptr);

class SafetensorsStreamingWriter : public StreamingModelWriter {
public:
    // Writes the length and header to `path` (truncating it).
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error = nullptr) override;
    // Writes plan `index`'s bytes at their place in `out` (opened on the same file).
    bool write_tensor(std::ostream& out, size_t index, const void* data, uint64_t nbytes,
                      std::string* error = nullptr) const override;
    // Size of the finished file as computed by the last successful write_metadata.
    uint64_t file_size() const override { return file_size_; }

private:
    std::string path_;
    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> offsets_; // per plan, relative to the data start
    uint64_t data_start_ = 0;
    uint64_t file_size_  = 0;
};
