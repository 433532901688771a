// Our own GGUF header reader: walks the header with a bounds check before
// every read, skips all metadata except "general.alignment", and folds the
// extents of tensors with more than four dimensions into four (the tensor
// library's parser refuses such tensors).
//
// Layout (little-endian): "GGUF", version (u32), tensor count (u64),
// metadata count (u64), the metadata entries (key, value type, value), the
// tensor infos (name, dimension count, extents fastest first, type, data
// offset), padding to the alignment, then the data section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Metadata value types, in the numbering of the GGUF format.
enum class GGUFMetadataType : uint32_t {
    UINT8   = 0,
    INT8    = 1,
    UINT16  = 2,
    INT16   = 3,
    UINT32  = 4,
    INT32   = 5,
    FLOAT32 = 6,
    BOOL    = 7,
    STRING  = 8,
    ARRAY   = 9,
    UINT64  = 10,
    INT64   = 11,
    FLOAT64 = 12,
};

struct GGUFTensorInfo {
    std::string name;
    uint32_t type = 0;          // tensor-library type number
    std::vector<uint64_t> ne;   // extents, fastest first; at most four after folding
    uint64_t offset = 0;        // relative to the data section
};

class GGUFReader {
public:
    static constexpr uint64_t MAX_KEY_LENGTH = 4096;

    explicit GGUFReader(size_t alignment = 32) : alignment_(alignment) {}

    // Reads the whole header; false (logged in most cases) when it is damaged.
    // Errors other than a damaged tensor info (a failed allocation) propagate.
    bool load(const std::string& path);

    const std::vector<GGUFTensorInfo>& tensor_infos() const { return infos_; }
    // Some tensor had more than four dimensions (and was folded).
    bool has_folded_tensor() const { return folded_; }
    // Absolute offset of the data section.
    uint64_t data_offset() const { return data_offset_; }
    size_t alignment() const { return alignment_; }

private:
    bool read_raw(void* data, uint64_t count);
    bool read_u32(uint32_t& value);
    // One unsigned 64-bit value, when 8 bytes remain.
    bool safe_read(uint64_t& value);
    bool skip_bytes(uint64_t count);
    // One metadata entry (key, type, value).
    bool read_metadata();
    // Skips `count` values of one type.
    bool skip_metadata_values(uint32_t type, uint64_t count);
    // One tensor info; throws std::runtime_error saying what failed.
    GGUFTensorInfo read_tensor_info();

    std::ifstream file_;
    std::vector<GGUFTensorInfo> infos_;
    bool folded_          = false;
    uint64_t bytes_left_  = 0;
    uint64_t data_offset_ = 0;
    size_t alignment_     = 32;
};
