/*
 * Fills the shape of a stored tensor and derives its byte sizes, reversed shape and a printable
 * line from it. Unused extents stay 1, so the size product can run over all five slots whatever
 * n_dims says.
 */
#include "core/records/tensor_storage.h"

#include <algorithm>
#include <utility>

TensorStorage::TensorStorage(std::string name, ggml_type type, const int64_t* ne, int n_dims, uint64_t file_index,
                             uint64_t offset)
    : name(std::move(name)), type(type), n_dims(n_dims), file_index(file_index), offset(offset) {
    // The n_dims member keeps the value passed in even above five, which is why reverse_ne clamps
    // it again.
    const int copied = std::min(n_dims, MAX_DIMS);
    for (int i = 0; i < copied; i++) {
        this->ne[i] = ne[i];
    }
}

uint64_t TensorStorage::nbytes() const {
    if ((int)type < 0 || (int)type >= (int)GGML_TYPE_COUNT) {
        return 0;
    }
    const uint64_t block = (uint64_t)ggml_blck_size(type);
    if (block == 0) {
        return 0;
    }
    uint64_t count = 1;
    for (int64_t extent : ne) {
        count *= (uint64_t)extent;
    }
    // Block types pack several elements into one unit, so the product is divided last: 64 Q4_0
    // elements, 32 to an 18-byte block, give 64 * 18 / 32 = 36 bytes.
    return count * (uint64_t)ggml_type_size(type) / block;
}

uint64_t TensorStorage::nbytes_to_read() const {
    return (is_f64 || is_i64) ? nbytes() * 2 : nbytes();
}

void TensorStorage::reverse_ne() {
    const int count = std::min((int)n_dims, MAX_DIMS);
    if (count < 1) {
        return;
    }
    std::reverse(ne, ne + count);
}

std::string TensorStorage::to_string() const {
    const char* type_text;
    // The flags are tested before the type, as 64-bit storage carries a narrow type and would
    // otherwise print as f32 or i32.
    if (is_f8_e4m3) {
        type_text = "f8_e4m3";
    } else if (is_f8_e5m2) {
        type_text = "f8_e5m2";
    } else if (is_f64) {
        type_text = "f64";
    } else if (is_i64) {
        type_text = "i64";
    } else if ((int)type >= 0 && (int)type < (int)GGML_TYPE_COUNT) {
        type_text = ggml_type_name(type);
    } else {
        type_text = "NONE";
    }
    std::string text = name + " | " + type_text + " | " + std::to_string(n_dims) + " [";
    for (int i = 0; i < MAX_DIMS; i++) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(ne[i]);
    }
    text += "]";
    return text;
}
