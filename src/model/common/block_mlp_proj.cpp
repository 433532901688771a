// The image-embedding projection of the video transformers.

#include "model/common/block_mlp_proj.h"

#include <algorithm>
#include <stdexcept>

#include "core/log.h"

namespace WAN {

MLPProj::MLPProj(int64_t in_dim, int64_t out_dim, int64_t flf_pos_tokens)
    : in_dim(in_dim), flf_pos_tokens(flf_pos_tokens) {
    blocks["proj.0"] = std::make_shared<LayerNorm>(in_dim, 1e-5f, true, true);
    blocks["proj.1"] = std::make_shared<Linear>(in_dim, in_dim, true);
    blocks["proj.3"] = std::make_shared<Linear>(in_dim, out_dim, true);
    blocks["proj.4"] = std::make_shared<LayerNorm>(out_dim, 1e-5f, true, true);
}

void MLPProj::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (flf_pos_tokens > 0) {
        params["emb_pos"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, in_dim, flf_pos_tokens, 1);
    }
}

ggml_tensor* MLPProj::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The embedding comes from whichever vision encoder the request's setup
    // chose; a mismatch is reported, not asserted.
    if (x->ne[0] != in_dim || x->ne[1] < 1) {
        throw std::runtime_error(vx_format("image embedding of %lld features and %lld tokens does not fit the "
                                           "projection of %lld features",
                                           static_cast<long long>(x->ne[0]), static_cast<long long>(x->ne[1]),
                                           static_cast<long long>(in_dim)));
    }
    auto norm_in  = std::static_pointer_cast<LayerNorm>(blocks["proj.0"]);
    auto proj_1   = std::static_pointer_cast<Linear>(blocks["proj.1"]);
    auto proj_3   = std::static_pointer_cast<Linear>(blocks["proj.3"]);
    auto norm_out = std::static_pointer_cast<LayerNorm>(blocks["proj.4"]);

    if (flf_pos_tokens > 0) {
        // A table of another length than the embedding covers the rows both
        // have: a shorter embedding takes the table's first L rows, a longer
        // one keeps its rows past the table as they are (zero padding).
        const int64_t tokens = x->ne[1];
        ggml_tensor*  pos    = params["emb_pos"];
        if (tokens < flf_pos_tokens) {
            pos = ggml_ext_slice(ctx, pos, 1, 0, tokens, true);
        } else if (tokens > flf_pos_tokens) {
            pos = ggml_pad(ctx->ggml_ctx, pos, 0, static_cast<int>(tokens - flf_pos_tokens), 0, 0);
        }
        x = ggml_add(ctx->ggml_ctx, x, pos); // repeated over the batch
    }

    ggml_tensor* h = norm_in->forward(ctx, x);
    h              = proj_1->forward(ctx, h);
    h              = ggml_ext_gelu(ctx, h, true);
    h              = proj_3->forward(ctx, h);
    return norm_out->forward(ctx, h);
}

} // namespace WAN
