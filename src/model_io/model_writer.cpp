/*
 * Computes the byte size of a planned tensor, from which the safetensors streaming writer derives
 * offsets and size checks.
 */
#include "model_io/model_writer.h"

uint64_t TensorWritePlan::nbytes() const {
    if ((int)type < 0 || (int)type >= (int)GGML_TYPE_COUNT || ggml_blck_size(type) == 0) {
        return 0;
    }
    uint64_t count = 1;
    for (int64_t extent : ne) {
        count *= (uint64_t)extent;
    }
    return count * (uint64_t)ggml_type_size(type) / (uint64_t)ggml_blck_size(type);
}
