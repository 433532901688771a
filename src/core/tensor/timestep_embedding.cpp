// Sinusoidal timestep embeddings on the host.

#include "core/tensor/timestep_embedding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ggml-backend.h"

// Builds a table with one row of dim values per timestep and copies it into different kinds of
// tensor. Its rows lie back to back, which matches a tensor of shape [dim, n] with dimension 0
// fastest. The two setters and new_timestep_embedding all ask for cosines first and a time factor
// of 1.
std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period, bool flip_sin_to_cos,
                                      float time_factor) {
    if (dim < 0 && !timesteps.empty()) {
        throw std::length_error("timestep_embedding: negative dim");
    }
    const size_t n    = timesteps.size();
    const size_t cols = dim > 0 ? static_cast<size_t>(dim) : 0;
    std::vector<float> table(n * cols, 0.0f);
    const int half = dim / 2;
    // A dim of 0 or 1 has no pair to fill, so the table stays empty or zero, and half is positive
    // for the division below.
    if (half <= 0) {
        return table;
    }

    std::vector<float> freqs(static_cast<size_t>(half));
    const double       log_period = std::log(static_cast<double>(max_period));
    for (size_t k = 0; k < freqs.size(); ++k) {
        // Frequencies fall from 1 towards 1 / max_period without reaching it: dim 4 and max_period
        // 10000 give 1 and 0.01.
        freqs[k] = static_cast<float>(std::exp(-log_period * static_cast<double>(k) / static_cast<double>(half)));
    }

    const size_t h = static_cast<size_t>(half);
    for (size_t j = 0; j < n; ++j) {
        float* row = table.data() + j * cols;
        for (size_t k = 0; k < h; ++k) {
            const float arg = time_factor * (timesteps[j] * freqs[k]);
            const float c   = std::cos(arg);
            const float s   = std::sin(arg);
            row[k]          = flip_sin_to_cos ? c : s;
            // For an odd dim the last column is written by neither half and keeps its 0.
            row[h + k]      = flip_sin_to_cos ? s : c;
        }
    }
    return table;
}

void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period) {
    const std::vector<float> table = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // The copy below takes its byte count from the tensor, so type and element count must match
    // the table first. It writes through data directly, which therefore has to be host memory.
    GGML_ASSERT(embedding->type == GGML_TYPE_F32 && static_cast<size_t>(ggml_nelements(embedding)) == table.size());
    if (!table.empty()) {
        std::memcpy(embedding->data, table.data(), ggml_nbytes(embedding));
    }
}

void set_timestep_embedding(std::vector<float> timesteps, vx::Tensor<float>* embedding, int dim, int max_period) {
    GGML_ASSERT(embedding != nullptr);
    // The count is read before the vector is moved from.
    const int64_t            n     = static_cast<int64_t>(timesteps.size());
    const std::vector<float> table = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    // Only the element count is compared, so a tensor that already has the right count keeps its
    // current shape.
    if (static_cast<size_t>(embedding->numel()) != table.size()) {
        embedding->resize({dim, n});
    }
    std::copy(table.begin(), table.end(), embedding->values().begin());
}

ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period) {
    // Taken before the move, as the new tensor's second extent needs it.
    const int64_t            n      = static_cast<int64_t>(timesteps.size());
    const std::vector<float> table  = timestep_embedding(std::move(timesteps), dim, max_period, true, 1.0f);
    ggml_tensor*             tensor = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, n);
    const size_t             bytes  = ggml_nbytes(tensor);
    // Without timesteps or with dim 0 there is nothing to copy, and the tensor is returned with
    // its shape alone.
    if (bytes == 0) {
        return tensor;
    }
    if (tensor->data != nullptr) {
        std::memcpy(tensor->data, table.data(), bytes);
    } else {
        ggml_backend_tensor_set(tensor, table.data(), 0, bytes);
    }
    return tensor;
}
