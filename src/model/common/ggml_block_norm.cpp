// Layer, RMS and group normalisation.

#include "model/common/ggml_block.h"

namespace {

// The parameter as the build context's weight adapter patches it (itself
// without an adapter).
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    // The adapter is given the full tensor name, so callers pass the prefix joined with the same
    // key they use in params.
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx, t, name) : t;
}

} // namespace

// ---- LayerNorm ---------------------------------------------------------------------------

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

// Parameters are F32 whatever the catalogue says, as it is not read.
void LayerNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix = prefix;
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        // Nested on purpose of the flags: with elementwise_affine off no bias is created even if
        // bias is true. forward repeats the same nesting, and the two must stay in step.
        if (bias) {
            params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, normalized_shape);
        }
    }
}

ggml_tensor* LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Whatever init_params did not create stays null and is passed on that way.
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (elementwise_affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        if (bias) {
            b = patched(ctx, params["bias"], prefix + "bias");
        }
    }
    return ggml_ext_layer_norm(ctx, x, w, b, eps);
}

// ---- RMSNorm -----------------------------------------------------------------------------

RMSNorm::RMSNorm(int64_t hidden_size, float eps, bool elementwise_affine)
    : hidden_size(hidden_size), eps(eps), elementwise_affine(elementwise_affine) {}

// The layer has a weight at most and no bias.
void RMSNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix = prefix;
    if (elementwise_affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
    }
}

ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Divides each row by the root of its mean square plus eps. A row of 3 and 4 has a mean square
    // of 12.5 and becomes about 0.85 and 1.13; eps keeps a row of zeros from dividing by zero.
    ggml_tensor* y = ggml_rms_norm(ctx->ggml_ctx, x, eps);
    if (!elementwise_affine) {
        return y;
    }
    // The weight is applied after normalising, since scaling x beforehand would change the mean
    // square. ggml_mul repeats it over the rows, so the row length has to agree with hidden_size.
    return ggml_mul(ctx->ggml_ctx, y, patched(ctx, params["weight"], prefix + "weight"));
}

// ---- GroupNorm ---------------------------------------------------------------------------

GroupNorm::GroupNorm(int32_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix = prefix;
    // Weight and bias come as a pair, with one value per channel and not per group; there is no
    // flag for leaving out the bias alone.
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_channels);
    }
}

ggml_tensor* GroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    // Must match the condition in init_params, because without affine neither entry exists in
    // params.
    if (affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        b = patched(ctx, params["bias"], prefix + "bias");
    }
    // num_groups matters only here; the shapes of the parameters do not depend on it.
    return ggml_ext_group_norm(ctx, x, w, b, num_groups, eps);
}
