// Readers of single-tensor files. The files come from outside: every count
// and extent is checked against the file's size before anything is allocated.

#include "core/tensor/tensor_file.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "core/log.h"
#include "core/tensor/tensor_extents.h"

namespace {

// Opens the file and measures it; false when it cannot be opened or measured.
bool open_measured(std::ifstream& file, const std::string& path, uint64_t& size) {
    // Binary mode keeps the bytes untranslated, so the end position can serve as the byte count.
    // The stream is moved back to the start before returning, and size is set only on success.
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    // tellg reports failure as -1, which would turn into a huge size once cast to unsigned.
    if (end < 0 || !file) {
        return false;
    }
    size = static_cast<uint64_t>(end);
    return true;
}

// A short read leaves the stream failed and later reads then do nothing. Callers can therefore
// read several values in a row and test the stream once, but must not use the values before that
// test.
bool read_i32(std::ifstream& file, int32_t& value) {
    file.read(reinterpret_cast<char*>(&value), sizeof(value));
    return static_cast<bool>(file);
}

// The range test comes first because the library looks both sizes up by type number. A positive
// block size also keeps data_size from dividing by zero.
bool valid_type(int32_t type) {
    return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(static_cast<ggml_type>(type)) > 0 &&
           ggml_type_size(static_cast<ggml_type>(type)) > 0;
}

// Byte size of a tensor of that type and those extents; false on overflow.
bool data_size(ggml_type type, const int64_t ne[4], uint64_t& bytes) {
    const uint64_t block = static_cast<uint64_t>(ggml_blck_size(type));
    // Block types pack whole blocks along dimension 0, so with 32 elements to a block an extent of
    // 33 has no valid layout.
    if (static_cast<uint64_t>(ne[0]) % block != 0) {
        return false;
    }
    // Divides before multiplying, which is exact after the test above. A 4-byte type with block
    // size 1 and extents {3, 4, 1, 1} gives 3 * 4 = 12 bytes a row, then 48 in all.
    unsigned __int128 total   = static_cast<unsigned __int128>(ne[0]) / block * ggml_type_size(type);
    unsigned __int128 elements = static_cast<unsigned __int128>(ne[0]);
    for (int d = 1; d < 4; ++d) {
        total *= static_cast<uint64_t>(ne[d]);
        elements *= static_cast<uint64_t>(ne[d]);
        // Testing after each factor keeps both running products within 64 bits, so the next
        // multiplication cannot overflow 128 bits. An extent of 0 makes both totals 0.
        if (total > UINT64_MAX || elements > INT64_MAX) {
            return false;
        }
    }
    bytes = static_cast<uint64_t>(total);
    return true;
}

} // namespace

ggml_tensor* load_tensor_from_file(ggml_context* ctx, const std::string& file_path) {
    const char*   path = file_path.c_str();
    std::ifstream file;
    uint64_t      file_size = 0;
    if (!open_measured(file, file_path, file_size)) {
        LOG_ERROR("failed to open '%s'", path);
        return nullptr;
    }

    int32_t n_dims = 0, name_len = 0, type = 0;
    read_i32(file, n_dims);
    read_i32(file, name_len);
    read_i32(file, type);
    LOG_VERBOSE("load_tensor_from_file %d %d %d", n_dims, name_len, type);
    // One test covers the three reads above. The values logged before it may be meaningless if the
    // file was short.
    if (!file) {
        LOG_ERROR("incomplete file '%s'", path);
        return nullptr;
    }
    // ne below has four slots, so this bound must hold before the extents are read.
    if (n_dims < 0 || n_dims > 4) {
        LOG_ERROR("invalid dimension count %d in '%s'", n_dims, path);
        return nullptr;
    }
    // A negative length must be refused before the cast to unsigned further down, where -1 would
    // become the largest 64-bit value.
    if (name_len < 0) {
        LOG_ERROR("invalid name length %d in '%s'", name_len, path);
        return nullptr;
    }
    if (!valid_type(type)) {
        LOG_ERROR("invalid tensor type %d in '%s'", type, path);
        return nullptr;
    }

    // Unused dimensions stay 1 and leave the products unchanged, so a file with no dimensions
    // describes a single element.
    int64_t ne[4] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
        int32_t extent = 0;
        if (!read_i32(file, extent)) {
            LOG_ERROR("incomplete file '%s'", path);
            return nullptr;
        }
        if (extent < 0) {
            LOG_ERROR("invalid extent %d in '%s'", extent, path);
            return nullptr;
        }
        ne[i] = extent;
    }

    // Three 4-byte integers plus one for each extent. Two dimensions give 20 bytes, so with a
    // 5-byte name the data starts at offset 25.
    const uint64_t header = 12 + 4 * static_cast<uint64_t>(n_dims);
    // This also guarantees that the subtraction in the data check below cannot wrap around.
    if (header + static_cast<uint64_t>(name_len) > file_size) {
        LOG_ERROR("incomplete file '%s'", path);
        return nullptr;
    }
    file.ignore(name_len);

    const ggml_type tensor_type = static_cast<ggml_type>(type);
    uint64_t        bytes       = 0;
    // The extent check runs first, so data_size sees only extents whose product the library can
    // count.
    if (!vx::extents_fit_tensor_library(ne, 4) || !data_size(tensor_type, ne, bytes)) {
        LOG_ERROR("invalid extents [%lld, %lld, %lld, %lld] for type %s in '%s'", static_cast<long long>(ne[0]),
                  static_cast<long long>(ne[1]), static_cast<long long>(ne[2]), static_cast<long long>(ne[3]),
                  ggml_type_name(tensor_type), path);
        return nullptr;
    }
    // Compares with what is left after header and name instead of adding bytes to them, as that
    // sum could overflow for a huge tensor. More data than needed is accepted.
    if (bytes > file_size - header - static_cast<uint64_t>(name_len)) {
        LOG_ERROR("incomplete file '%s'", path);
        return nullptr;
    }

    // The data is read straight into tensor->data, which the context provides only when it
    // allocates data.
    GGML_ASSERT(!ggml_get_no_alloc(ctx));
    const size_t room = ggml_get_mem_size(ctx) - ggml_used_mem(ctx);
    // Room is needed for the tensor's own record and for alignment padding as well as the data.
    // Asking beforehand turns a shortage into a logged null instead of a failure inside the
    // library. The sum cannot wrap, since bytes is bounded by the file size.
    if (bytes + ggml_tensor_overhead() + GGML_MEM_ALIGN > room) {
        LOG_ERROR("not enough context memory for the tensor of '%s' (%llu bytes)", path,
                  static_cast<unsigned long long>(bytes));
        return nullptr;
    }

    ggml_tensor* tensor = ggml_new_tensor_4d(ctx, tensor_type, ne[0], ne[1], ne[2], ne[3]);
    const size_t nbytes = ggml_nbytes(tensor);
    file.read(static_cast<char*>(tensor->data), static_cast<std::streamsize>(nbytes));
    // gcount gives the bytes actually delivered, so a file that shrank or failed since it was
    // measured is caught here.
    if (static_cast<size_t>(file.gcount()) != nbytes) {
        LOG_ERROR("incomplete file '%s'", path);
        return nullptr;
    }
    // The tensor belongs to ctx and lives as long as it does; the caller must not free it
    // separately.
    return tensor;
}

namespace vx {

template <>
Tensor<float> load_tensor_from_file_as_tensor<float>(const std::string& file_path) {
    std::ifstream file;
    uint64_t      file_size = 0;
    if (!open_measured(file, file_path, file_size)) {
        throw std::runtime_error("failed to open tensor file: " + file_path);
    }

    int32_t n_dims = 0, name_len = 0, type = 0;
    read_i32(file, n_dims);
    read_i32(file, name_len);
    read_i32(file, type);
    if (!file.good()) {
        throw std::runtime_error("incomplete tensor file header: " + file_path);
    }
    if (type != GGML_TYPE_F32) {
        throw std::invalid_argument("tensor file type does not match requested vx::Tensor type");
    }
    // Negative counts have to be stopped before the unsigned casts below.
    if (n_dims < 0 || name_len < 0) {
        throw std::length_error("invalid tensor file header: " + file_path);
    }

    // Counts are checked against what the file holds before anything is read or allocated.
    uint64_t remaining = file_size - 12;
    // The 12 header bytes were read, so the file size less 12 cannot wrap. This test also bounds
    // the shape's allocation by what the file really contains.
    if (4 * static_cast<uint64_t>(n_dims) > remaining) {
        throw std::runtime_error("incomplete tensor file data: " + file_path);
    }
    remaining -= 4 * static_cast<uint64_t>(n_dims);
    TensorShape shape(static_cast<size_t>(n_dims));
    for (int64_t& extent : shape) {
        int32_t value = 0;
        read_i32(file, value);
        extent = value;
    }
    if (static_cast<uint64_t>(name_len) > remaining) {
        throw std::runtime_error("incomplete tensor file data: " + file_path);
    }
    remaining -= static_cast<uint64_t>(name_len);
    file.ignore(name_len);

    const int64_t count = tensor_numel(shape);
    // An extent of 0 empties the tensor, yet the others must still be countable.
    if (!vx::extents_fit_tensor_library(shape.data(), static_cast<int>(shape.size()))) {
        throw std::invalid_argument("invalid tensor file shape: " + file_path);
    }
    // Dividing the remaining bytes avoids overflow in count * sizeof(float). With 50 bytes left,
    // at most 12 floats are accepted.
    if (static_cast<uint64_t>(count) > remaining / sizeof(float)) {
        throw std::runtime_error("incomplete tensor file data: " + file_path);
    }
    // The shape is moved away here, so later code must use count, which was taken beforehand.
    Tensor<float> tensor(std::move(shape));
    file.read(reinterpret_cast<char*>(tensor.values().data()),
              static_cast<std::streamsize>(static_cast<uint64_t>(count) * sizeof(float)));
    // Reading exactly up to the end of the file does not set the end-of-file flag, so a file
    // without trailing bytes still passes.
    if (!file.good()) {
        throw std::runtime_error("incomplete tensor file data: " + file_path);
    }
    return tensor;
}

} // namespace vx
