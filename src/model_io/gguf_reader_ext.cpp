/*
 * Walks a GGUF header in one forward pass: load opens the file, checks the magic and counts, then
 * runs read_metadata and read_tensor_info once per declared entry. Reads and skips share
 * bytes_left_, the number of bytes between the stream position and the end of the file, and refuse
 * to go beyond it. Entries carry no total length, so each must be consumed exactly or everything
 * after it is misread. The data offset comes last, from the final position and the alignment in
 * force by then.
 */
#include "model_io/gguf_reader_ext.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/log.h"

namespace {

constexpr uint64_t MAX_READ_SKIP = 64 * 1024; // longer skips seek

const char* const ALIGNMENT_KEY = "general.alignment";

// Bytes of one value of a fixed-size type; 0 for strings, arrays and unknown types.
uint64_t fixed_value_size(uint32_t type) {
    switch ((GGUFMetadataType)type) {
        case GGUFMetadataType::UINT8:
        case GGUFMetadataType::INT8:
        case GGUFMetadataType::BOOL:
            return 1;
        case GGUFMetadataType::UINT16:
        case GGUFMetadataType::INT16:
            return 2;
        case GGUFMetadataType::UINT32:
        case GGUFMetadataType::INT32:
        case GGUFMetadataType::FLOAT32:
            return 4;
        case GGUFMetadataType::UINT64:
        case GGUFMetadataType::INT64:
        case GGUFMetadataType::FLOAT64:
            return 8;
        default:
            return 0;
    }
}

// Works from the last byte down, so the result does not depend on the host's byte order: the bytes
// 20 00 00 00 (hex) give 32.
uint64_t decode_le(const unsigned char* bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Zero needs its own test because 0 & (0 - 1) is also 0, and load divides by the accepted
// alignment.
bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

} // namespace

bool GGUFReader::read_raw(void* data, uint64_t count) {
    // Checked before the stream is touched, so a failed check leaves both the position and
    // bytes_left_ as they were.
    if (count > bytes_left_) {
        return false;
    }
    file_.read((char*)data, (std::streamsize)count);
    if (!file_ || (uint64_t)file_.gcount() != count) {
        return false;
    }
    bytes_left_ -= count;
    return true;
}

bool GGUFReader::read_u32(uint32_t& value) {
    unsigned char bytes[4];
    if (!read_raw(bytes, 4)) {
        return false;
    }
    value = (uint32_t)decode_le(bytes, 4);
    return true;
}

bool GGUFReader::safe_read(uint64_t& value) {
    unsigned char bytes[8];
    if (!read_raw(bytes, 8)) {
        return false;
    }
    value = decode_le(bytes, 8);
    return true;
}

bool GGUFReader::skip_bytes(uint64_t count) {
    if (count > bytes_left_) {
        return false;
    }
    if (count <= MAX_READ_SKIP) {
        char buffer[MAX_READ_SKIP];
        return read_raw(buffer, count);
    }
    // A seek beyond the end of a file can succeed, so the check against bytes_left_ above is what
    // detects a truncated file. The count must be lowered by hand here, since read_raw is not
    // involved.
    file_.seekg((std::streamoff)count, std::ios::cur);
    if (!file_) {
        return false;
    }
    bytes_left_ -= count;
    return true;
}

bool GGUFReader::skip_metadata_values(uint32_t type, uint64_t count) {
    if (type == (uint32_t)GGUFMetadataType::STRING) {
        // Every string takes at least its 8-byte length, so with 80 bytes left no more than 10
        // strings can follow. A larger count is refused before the loop starts.
        if (count > bytes_left_ / 8) {
            return false;
        }
        for (uint64_t i = 0; i < count; i++) {
            uint64_t length = 0;
            if (!safe_read(length) || !skip_bytes(length)) {
                return false;
            }
        }
        return true;
    }
    const uint64_t size = fixed_value_size(type);
    // An array whose elements are arrays ends here too, because ARRAY has no fixed size; such an
    // entry makes the whole load fail.
    if (size == 0) {
        LOG_ERROR("Unknown metadata type=%u", type);
        return false;
    }
    // Dividing avoids a product that wraps: 2^61 values of 8 bytes would multiply to 0 and pass as
    // an empty skip.
    if (count > bytes_left_ / size) {
        return false;
    }
    return skip_bytes(count * size);
}

bool GGUFReader::read_metadata() {
    uint64_t key_length = 0;
    // The length is bounded before the string is allocated; a key of 4096 bytes is accepted, one
    // of 4097 fails the load.
    if (!safe_read(key_length) || key_length > MAX_KEY_LENGTH || key_length > bytes_left_) {
        return false;
    }
    std::string key(key_length, '\0');
    uint32_t type = 0;
    if (!read_raw(key.data(), key_length) || !read_u32(type)) {
        return false;
    }

    if (key == ALIGNMENT_KEY && type == (uint32_t)GGUFMetadataType::UINT32) {
        uint32_t value = 0;
        if (!read_u32(value)) {
            return false;
        }
        // A rejected value such as 48 keeps the current alignment and the load goes on, since its
        // four bytes have been consumed and the next entry starts in the right place.
        if (is_power_of_two(value)) {
            alignment_ = value;
            LOG_VERBOSE("Found alignment: %zu", alignment_);
        } else {
            LOG_ERROR("Invalid alignment value %u, fallback to default %zu", value, alignment_);
        }
        return true;
    }
    if (key == ALIGNMENT_KEY) {
        // Only an unsigned 32-bit value is an alignment; any other value is
        // skipped by its own size so that the header stays in step.
        LOG_ERROR("Invalid alignment type %u, fallback to default %zu", type, alignment_);
    }
    if (type == (uint32_t)GGUFMetadataType::ARRAY) {
        uint32_t element_type = 0;
        uint64_t count        = 0;
        return read_u32(element_type) && safe_read(count) && skip_metadata_values(element_type, count);
    }
    // A single value is skipped as a run of one, so strings and numbers share the array code.
    return skip_metadata_values(type, 1);
}

GGUFTensorInfo GGUFReader::read_tensor_info() {
    GGUFTensorInfo info;
    uint64_t name_length = 0;
    if (!safe_read(name_length)) {
        throw std::runtime_error("read tensor name length failed");
    }
    // Bounding the length first turns a damaged one into the runtime_error that load catches,
    // where a huge resize would throw a different exception.
    if (name_length > bytes_left_) {
        throw std::runtime_error("read tensor name failed");
    }
    info.name.resize(name_length);
    if (!read_raw(info.name.data(), name_length)) {
        throw std::runtime_error("read tensor name failed");
    }

    uint32_t n_dims = 0;
    if (!read_u32(n_dims)) {
        throw std::runtime_error("read tensor dims failed");
    }
    // Each extent takes 8 bytes, so the vector below can never be larger than the rest of the
    // file.
    if (n_dims > bytes_left_ / 8) {
        throw std::runtime_error("read tensor shape failed");
    }
    info.ne.resize(n_dims);
    for (uint64_t& extent : info.ne) {
        if (!safe_read(extent)) {
            throw std::runtime_error("read tensor shape failed");
        }
    }

    // For example, extents 2, 3, 4, 5, 6 become 2, 3, 4, 30; the element count is unchanged.
    if (n_dims > 4) {
        // Fold extents 4 onwards into the fourth; the folded extent must stay
        // a signed 64-bit count.
        folded_                 = true;
        constexpr uint64_t kMax = (uint64_t)std::numeric_limits<int64_t>::max();
        uint64_t folded         = 1;
        bool zero               = false;
        bool overflow           = false;
        for (size_t i = 3; i < info.ne.size(); i++) {
            const uint64_t extent = info.ne[i];
            // A zero extent makes the whole product zero, so an overflow among the other extents
            // no longer matters. Both are only noted here because the zero may come after the
            // overflow.
            if (extent == 0) {
                zero = true;
            } else if (extent > kMax || folded > kMax / extent) {
                overflow = true;
            } else {
                folded *= extent;
            }
        }
        if (overflow && !zero) {
            throw std::runtime_error("tensor '" + info.name + "' has a shape that overflows 64 bits");
        }
        info.ne[3] = zero ? 0 : folded;
        info.ne.resize(4);
    }

    if (!read_u32(info.type)) {
        throw std::runtime_error("read tensor type failed");
    }
    if (!safe_read(info.offset)) {
        throw std::runtime_error("read tensor offset failed");
    }
    return info;
}

bool GGUFReader::load(const std::string& path) {
    infos_.clear();
    folded_ = false;
    // Opening at the end lets tellg report the file size, which becomes the initial bytes_left_.
    file_   = std::ifstream(path, std::ios::binary | std::ios::ate);
    if (!file_) {
        LOG_ERROR("failed to open '%s'", path.c_str());
        return false;
    }
    const std::streamoff size = file_.tellg();
    if (size < 0) {
        return false;
    }
    bytes_left_ = (uint64_t)size;
    file_.seekg(0, std::ios::beg);
    if (!file_) {
        return false;
    }

    char magic[4];
    if (!read_raw(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) {
        LOG_ERROR("not a valid GGUF file");
        return false;
    }
    uint32_t version         = 0;
    uint64_t tensor_count    = 0;
    uint64_t metadata_count  = 0;
    if (!read_u32(version) || !safe_read(tensor_count) || !safe_read(metadata_count)) {
        return false;
    }
    LOG_VERBOSE("GGUF v%u, tensor_count=%llu, metadata_kv_count=%llu", version, (unsigned long long)tensor_count,
                (unsigned long long)metadata_count);

    // Every entry consumes bytes, so a huge count ends at the end of the file.
    for (uint64_t i = 0; i < metadata_count; i++) {
        if (!read_metadata()) {
            LOG_ERROR("read meta data failed");
            return false;
        }
    }

    try {
        for (uint64_t i = 0; i < tensor_count; i++) {
            // The vector grows only as infos are really read; nothing is reserved from
            // tensor_count, which may be false.
            infos_.push_back(read_tensor_info());
        }
    } catch (const std::runtime_error& e) {
        LOG_ERROR("%s", e.what());
        return false;
    }

    // The position has to be taken before the file is closed, as a closed stream reports -1.
    const std::streamoff position = file_.tellg();
    if (position < 0) {
        return false;
    }
    const uint64_t end = (uint64_t)position;
    // Rounds up to the next multiple of the alignment: with 32, a header ending at 100 gives 128,
    // and one ending at 96 stays at 96.
    data_offset_       = end % alignment_ == 0 ? end : end + (alignment_ - end % alignment_);
    file_.close();
    return true;
}
