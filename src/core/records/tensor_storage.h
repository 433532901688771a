// One tensor stored in a model file: its name, stored element type, shape and
// where its bytes lie. The file readers produce these records; the model
// loader keeps them in the tensor catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"

// GGML_TYPE_COUNT stands for "no type" (no conversion on load); the tensor
// library must offer both 8-bit float types (43, 44).
static_assert(GGML_TYPE_COUNT == 45, "the tensor library lacks GGML_TYPE_F8_E5M2");

struct TensorStorage {
    static constexpr int MAX_DIMS = 5;

    std::string name;
    // For 64-bit storage the 4-byte narrow type (F32 / I32) with is_f64 /
    // is_i64 set; for 8-bit floats the one-byte type with its flag set.
    ggml_type type        = GGML_TYPE_F32;
    ggml_type target_type = GGML_TYPE_COUNT; // no conversion

    bool is_f8_e4m3 = false;
    bool is_f8_e5m2 = false;
    bool is_f64     = false;
    bool is_i64     = false;

    // ComfyUI quantisation marks (".weight" tensors of quantised layers only).
    bool int8_tensorwise       = false;
    int32_t w4_convrot_kind    = 0; // VXW4Kind: 0 none, 1 convrot_w4a4, 2 asym_w4a8_int8
    bool convrot               = false;
    int32_t convrot_group_size = 0;

    // A matrix stored as the transpose of the layout its internal name
    // stands for (the network transposes it when it applies it).
    bool transposed = false;

    int64_t ne[MAX_DIMS] = {1, 1, 1, 1, 1}; // ne[0] varies fastest
    int32_t n_dims       = 0;

    std::string storage_key; // torch checkpoints: key of the storage record
    uint64_t file_index    = 0;
    uint64_t file_id       = 0;
    uint64_t file_revision = 0;
    int32_t index_in_zip   = -1; // -1: data lies directly in the file
    uint64_t offset        = 0;  // from the file start, or from the zip entry start

    TensorStorage() = default;
    // Copies the first n_dims extents (at most five); the rest stay 1.
    TensorStorage(std::string name, ggml_type type, const int64_t* ne, int n_dims, uint64_t file_index,
                  uint64_t offset = 0);

    // Size in memory at the stored type; 0 for a type the tensor library does not know.
    uint64_t nbytes() const;
    // Size in the file: twice nbytes() for 64-bit storage.
    uint64_t nbytes_to_read() const;
    // Reverses the first n_dims extents (files that list the slowest extent first).
    void reverse_ne();
    // "name | type | n_dims [ne0, ne1, ne2, ne3, ne4]"
    std::string to_string() const;
};
