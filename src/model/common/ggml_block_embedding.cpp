// The token table: plain tables of every type the row gather reads, and
// int8 tables with their scale and rotation.

#include "model/common/ggml_block.h"

// Builds a token table and looks up its rows, with the storage form settled once in init_params. A
// plain table keeps its catalogue type if this list contains it and its rows fill whole blocks,
// and otherwise becomes F32. An int8 table also needs a scale tensor and may carry a rotation
// group size. init_params records the form in use_int8 and int8_convrot_group_size, which
// param_usage_op and forward read, so it has to run before both.
bool gathers_rows_of(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_BF16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        // F32 also ends here, which changes nothing in init_params because its fallback is F32
        // too.
        default:
            return false;
    }
}

Embedding::Embedding(int64_t num_embeddings, int64_t embedding_dim)
    : embedding_dim(embedding_dim), num_embeddings(num_embeddings) {}

void Embedding::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    const std::string weight_name = prefix + "weight";
    const auto        entry       = tensor_storage_map.find(weight_name);
    const bool        stored      = entry != tensor_storage_map.end();
    use_int8                      = stored && entry->second.int8_tensorwise;
    // Zero stands for no rotation, and clearing it keeps a value from an earlier call from
    // reaching forward.
    int8_convrot_group_size       = 0;

    ggml_type wtype = GGML_TYPE_F32;
    if (stored) {
        wtype = entry->second.target_type != GGML_TYPE_COUNT ? entry->second.target_type : entry->second.type;
    }

    if (use_int8) {
        // wtype already reflects a conversion target, so an int8 table that is to be converted to
        // another type is refused.
        ggml_block_require(wtype == GGML_TYPE_I8, weight_name, "wtype == GGML_TYPE_I8");
        const std::string scale_name    = prefix + "weight_scale";
        const auto        scale_storage = tensor_storage_map.find(scale_name);
        ggml_block_require(scale_storage != tensor_storage_map.end(), weight_name,
                           "scale_storage != tensor_storage_map.end()");
        // Multiplying all extents ignores how the scale is shaped: {1000} and {1000, 1} both count
        // 1000. The tensor made below is flat.
        int64_t scale_nelements = 1;
        for (int64_t extent : scale_storage->second.ne) {
            scale_nelements *= extent;
        }
        // Either one scale for the whole table or one per token row.
        ggml_block_require(scale_nelements == 1 || scale_nelements == num_embeddings, scale_name,
                           "scale_nelements == 1 || scale_nelements == num_embeddings");
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, scale_nelements);

        if (entry->second.convrot) {
            int8_convrot_group_size = entry->second.convrot_group_size;
            // Dividing by 4 until it no longer goes tests for a power of 4: 64 goes to 16, 4, 1
            // and passes, while 8 stops at 2 and 0 stays 0, so both fail. Because remainder == 1
            // is tested first, the modulo by the group size never sees zero.
            int32_t remainder       = int8_convrot_group_size;
            while (remainder >= 2 && remainder % 4 == 0) {
                remainder /= 4;
            }
            ggml_block_require(remainder == 1 && embedding_dim % int8_convrot_group_size == 0, weight_name,
                               "remainder == 1 && embedding_dim % int8_convrot_group_size == 0");
            // The gather rotates runs of at most 256 values.
            ggml_block_require(int8_convrot_group_size <= 256, weight_name, "int8_convrot_group_size <= 256");
        }
        wtype = GGML_TYPE_I8;
    } else if (!gathers_rows_of(wtype) || embedding_dim % ggml_blck_size(wtype) != 0) {
        // Held as F32, filled once by the loader; also block types whose
        // blocks do not fit the rows.
        wtype = GGML_TYPE_F32;
    }
    // One row per token. A Q8_0 table with rows of 1000 values would leave 8 over its blocks of
    // 32, so it is F32 by now; with 1024 it stays Q8_0.
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, embedding_dim, num_embeddings);
}

// For an int8 table the scale is reported as GGML_OP_CUSTOM just like the weight, as the same
// lookup consumes both.
ggml_op Embedding::param_usage_op(const std::string& name) const {
    if (use_int8) {
        return GGML_OP_CUSTOM;
    }
    return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* Embedding::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* s = use_int8 ? params["weight_scale"] : nullptr;
    // A null scale and a group size of 0 are what a plain table passes.
    return ggml_ext_embedding(ctx, w, input_ids, s, int8_convrot_group_size);
}
