// Convolution blocks of the Mage autoencoder.

#include "model/vae/mage_flow/mage_flow_vae_blocks.h"

#include <memory>
#include <vector>

#include "model/vae/mage_flow/mage_flow_vae_config.h"

namespace MageFlowVAE {

namespace {

// Builds and runs the DiCo block for both of its forms. The constructors register layers by name
// through one shared helper, and each forward hands its own block to dico_forward, which looks the
// layers up by the same names. The modulated form first turns the condition into six tensors; the
// plain form passes an empty Modulation, whose null members turn the modulating and gating steps
// into pass-throughs. LayerNorm2d supplies the norms, with weights of its own only in the plain
// form.
ggml_tensor* run(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}

// The name must be the full dotted one, since the adapter is asked for a patch by it; without an
// adapter the tensor goes through as it is.
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    return ctx->weight_adapter ? ctx->weight_adapter->patch_weight(ctx, t, name) : t;
}

// The layers both block forms share.
void add_dico_layers(GGMLBlock& block, int64_t c, bool affine_norms) {
    block.blocks["conv1"] = std::make_shared<Conv2d>(c, c, std::pair{1, 1});
    // With as many groups as channels each channel is filtered on its own; stride 1 and padding 1
    // keep W and H, which the residual addition in dico_forward relies on.
    block.blocks["conv2"] = std::make_shared<Conv2d_grouped>(c, c, static_cast<int>(c), std::pair{3, 3},
                                                             std::pair{1, 1}, std::pair{1, 1});
    block.blocks["conv3"] = std::make_shared<Conv2d>(c, c, std::pair{1, 1});
    block.blocks["ca.1"]  = std::make_shared<Conv2d>(c, c, std::pair{1, 1});
    // The second branch widens to four times the channels and conv5 narrows back, e.g. 384 -> 1536
    // -> 384.
    block.blocks["conv4"] = std::make_shared<Conv2d>(c, 4 * c, std::pair{1, 1});
    block.blocks["conv5"] = std::make_shared<Conv2d>(4 * c, c, std::pair{1, 1});
    block.blocks["norm1"] = std::make_shared<LayerNorm2d>(c, affine_norms);
    block.blocks["norm2"] = std::make_shared<LayerNorm2d>(c, affine_norms);
}

// Shift, scale and gate of the two branches, each [1, 1, C, N]; all null
// for the plain form.
struct Modulation {
    ggml_tensor* shift1 = nullptr;
    ggml_tensor* scale1 = nullptr;
    ggml_tensor* gate1  = nullptr;
    ggml_tensor* shift2 = nullptr;
    ggml_tensor* scale2 = nullptr;
    ggml_tensor* gate2  = nullptr;
};

// h·(scale + 1) + shift, or h without modulation.
ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* shift, ggml_tensor* scale) {
    return scale == nullptr ? h : ggml_ext_modulate(ctx, h, shift, scale);
}

ggml_tensor* gated(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* gate) {
    return gate == nullptr ? h : ggml_mul(ctx->ggml_ctx, h, gate);
}

// Two residual branches in sequence, the first spatial with channel attention, the second purely
// per pixel. The result has the shape of x, so blocks can be chained.
ggml_tensor* dico_forward(GGMLBlock& block, GGMLRunnerContext* ctx, ggml_tensor* x, const Modulation& m) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];

    ggml_tensor* h = modulate(ctx, run(block, "norm1", ctx, x), m.shift1, m.scale1);
    h              = run(block, "conv1", ctx, h);
    h              = run(block, "conv2", ctx, h);
    h              = ggml_gelu(g, h); // [W, H, C, N]

    // Channel attention from the mean of every channel of every item.
    ggml_tensor* a = ggml_mean(g, ggml_reshape_3d(g, ggml_ext_cont(ctx, h), W * H, C, N)); // [1, C, N]
    // Back to a 1 x 1 map of C channels, the layout a convolution takes.
    a              = ggml_reshape_4d(g, a, 1, 1, C, N);
    a              = ggml_sigmoid(g, run(block, "ca.1", ctx, a));
    // The [1, 1, C, N] factors, each between 0 and 1, are broadcast over W and H; ggml_mul repeats
    // its second operand, so h has to come first.
    h              = ggml_mul(g, h, a);

    h               = run(block, "conv3", ctx, h);
    ggml_tensor* x1 = ggml_add(g, x, gated(ctx, h, m.gate1));

    // The second branch starts from x1, so it sees what the first one added.
    h = modulate(ctx, run(block, "norm2", ctx, x1), m.shift2, m.scale2);
    h = run(block, "conv4", ctx, h); // [W, H, 4C, N]
    h = run(block, "conv5", ctx, ggml_gelu(g, h));
    return ggml_add(g, x1, gated(ctx, h, m.gate2));
}

} // namespace

// ---- LayerNorm2d -------------------------------------------------------------------------

void LayerNorm2d::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    // Kept for forward, which needs it to build the names given to the adapter.
    this->prefix = prefix;
    // A non-affine norm registers no tensors, so it expects no weights under its prefix.
    if (affine) {
        params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
        params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    }
}

ggml_tensor* LayerNorm2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    if (affine) {
        w = patched(ctx, params["weight"], prefix + "weight");
        b = patched(ctx, params["bias"], prefix + "bias");
    }
    // Real copies: a 1 x 1 map's permutation passes as contiguous but keeps its strides.
    x = ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 1, 2, 0, 3)); // [C, W, H, N]
    // Normalisation runs along the first dimension, which is why the channels were moved there; w
    // and b are still null for a non-affine norm.
    x = ggml_ext_layer_norm(ctx, x, w, b, 1e-6f);
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 2, 0, 1, 3)); // [W, H, C, N]
}

// ---- TimestepEmbedder --------------------------------------------------------------------

TimestepEmbedder::TimestepEmbedder(int64_t hidden) : ::TimestepEmbedder(hidden, kFrequencyFeatures) {
    // The base constructor has already run, so these assignments decide which layers stand under
    // the two names.
    blocks["mlp.0"] = std::make_shared<Linear>(kFrequencyFeatures, hidden);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden);
}

// ---- DiCoBlock, EncoderDiCoBlock ---------------------------------------------------------

DiCoBlock::DiCoBlock(int64_t channels) : channels(channels) {
    // Non-affine, because shift and scale come from the condition instead.
    add_dico_layers(*this, channels, false);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(channels, 6 * channels);
}

ggml_tensor* DiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* c) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t C = x->ne[2], N = x->ne[3];
    // One condition vector per item, as wide as the feature map has channels.
    GGML_ASSERT(C == channels && c->ne[0] == C && c->ne[1] == N);
    // The condition serves every block of a trunk: SiLU must not overwrite it.
    ggml_tensor* m = run(*this, "adaLN_modulation.1", ctx, ggml_silu(g, c)); // [6C, N]
    std::vector<ggml_tensor*> parts = ggml_ext_chunk(ctx, m, 6, 0);           // 6 x [C, N]
    for (ggml_tensor*& p : parts) {
        // Unit width and height let each vector broadcast over all pixels of its item.
        p = ggml_reshape_4d(g, p, 1, 1, C, N);
    }
    // The order of the chunks is fixed by the trained weights: shift, scale, gate of the first
    // branch, then of the second. With C = 384, values 768 to 1151 are gate1.
    return dico_forward(*this, ctx, x, Modulation{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]});
}

EncoderDiCoBlock::EncoderDiCoBlock(int64_t channels) : channels(channels) {
    add_dico_layers(*this, channels, true);
}

ggml_tensor* EncoderDiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[2] == channels);
    return dico_forward(*this, ctx, x, Modulation{});
}

} // namespace MageFlowVAE
