// The Krea2 modulation offsets.

#include "model/diffusion/krea2/krea2_modulation.h"

namespace Krea2 {

namespace {

// The offset as the build context's weight adapter patches it.
ggml_tensor* offset(GGMLRunnerContext* ctx, ggml_tensor* lin, const std::string& prefix) {
    // Without an adapter this is the stored parameter itself, so callers must not write into it.
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx, lin, prefix + "lin.weight") : lin;
}

} // namespace

KreaDoubleSharedModulation::KreaDoubleSharedModulation(int64_t dim) : dim(dim) {}

void KreaDoubleSharedModulation::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix  = prefix;
    params["lin"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6 * dim);
}

std::vector<ggml_tensor*> KreaDoubleSharedModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* shared) {
    // ggml_add broadcasts its second operand, so the offset repeats over N. The sum is a new
    // tensor because every block reads the same shared modulation.
    ggml_tensor* m = ggml_add(ctx->ggml_ctx, shared, offset(ctx, params.at("lin"), prefix)); // [6·dim, 1, N]
    return ggml_ext_chunk(ctx, m, 6, 0, true);                                               // 6 × [dim, 1, N]
}

KreaFinalModulation::KreaFinalModulation(int64_t dim) : dim(dim) {}

void KreaFinalModulation::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix  = prefix;
    // Column 0 is the scale offset, column 1 the shift offset.
    params["lin"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dim, 2);
}

std::vector<ggml_tensor*> KreaFinalModulation::forward(GGMLRunnerContext* ctx, ggml_tensor* temb) {
    ggml_tensor* lin = offset(ctx, params.at("lin"), prefix); // [dim, 2]
    // Here the offset is the first operand and is not broadcast, so it needs its N copies
    // beforehand. For N = 1 the shape [dim, 2] already fits.
    if (temb->ne[2] > 1) {
        lin = ggml_repeat_4d(ctx->ggml_ctx, lin, dim, 2, temb->ne[2], 1); // [dim, 2, N]
    }
    // temb has one column, which repeats over both columns of the offset.
    ggml_tensor* m = ggml_add(ctx->ggml_ctx, lin, temb); // [dim, 2, N]
    return ggml_ext_chunk(ctx, m, 2, 1, true);           // {scale, shift} × [dim, 1, N]
}

} // namespace Krea2
