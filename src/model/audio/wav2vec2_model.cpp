// The speech encoder's network.
#include "model/audio/wav2vec2_model.h"

#include <memory>
#include <vector>

namespace Wav2Vec2 {

namespace {

constexpr float kNormEps = 1e-5f;

std::shared_ptr<Conv1d> conv(int64_t in, int64_t out, int kernel, int stride, bool bias) {
    return std::make_shared<Conv1d>(in, out, kernel, stride, 0, 1, 1, bias, true);
}

// [A, B] <-> [B, A], contiguous.
ggml_tensor* transpose(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // ggml_cont even for a one-column view, which counts as contiguous but
    // keeps its stride.
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 1, 0, 2, 3));
}

// The catalogue type of an entry: its conversion target when it has one.
ggml_type stored_type(const TensorStorage& entry) {
    return entry.target_type != GGML_TYPE_COUNT ? entry.target_type : entry.type;
}

} // namespace

// ---- feature extractor -------------------------------------------------------------------

Wav2Vec2LayerNormConvLayer::Wav2Vec2LayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias) {
    blocks["conv"]       = conv(in, out, kernel, stride, bias);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(out, kNormEps);
}

// The convolution leaves time on axis 0, but the norm runs over the channels and needs them there,
// hence the transpose on each side. The in-place GELU overwrites only the fresh copy that
// transpose makes.
ggml_tensor* Wav2Vec2LayerNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "conv", x);                               // [L', C]
    x = unary(*this, ctx, "layer_norm", transpose(ctx, x));         // [C, L']
    return ggml_gelu_erf_inplace(ctx->ggml_ctx, transpose(ctx, x)); // [L', C]
}

Wav2Vec2GroupNormConvLayer::Wav2Vec2GroupNormConvLayer(int64_t in, int64_t out, int kernel, int stride, bool bias) {
    blocks["conv"]       = conv(in, out, kernel, stride, bias);
    // As many groups as channels means each channel is normalised on its own over time. The block
    // is still registered as "layer_norm", because block names form part of the parameter names.
    blocks["layer_norm"] = std::make_shared<GroupNorm>(static_cast<int32_t>(out), out, kNormEps, true);
}

ggml_tensor* Wav2Vec2GroupNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    x               = unary(*this, ctx, "conv", x); // [L', C, N]
    const int64_t L = x->ne[0], C = x->ne[1], N = x->ne[2];
    // The group norm expects channels on axis 2, as in an image, so a height of 1 is inserted and
    // removed again afterwards.
    x = ggml_reshape_4d(g, x, L, 1, C, N);
    x = std::static_pointer_cast<GroupNorm>(blocks["layer_norm"])->forward(ctx, x);
    x = ggml_ext_cont(ctx, ggml_reshape_3d(g, x, L, C, N));
    return ggml_gelu_erf_inplace(g, x);
}

Wav2Vec2NoLayerNormConvLayer::Wav2Vec2NoLayerNormConvLayer(int64_t in, int64_t out, int kernel, int stride,
                                                           bool bias) {
    blocks["conv"] = conv(in, out, kernel, stride, bias);
}

ggml_tensor* Wav2Vec2NoLayerNormConvLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_gelu_erf_inplace(ctx->ggml_ctx, ggml_ext_cont(ctx, unary(*this, ctx, "conv", x)));
}

Wav2Vec2FeatureEncoder::Wav2Vec2FeatureEncoder(const Wav2Vec2Config& c) {
    // Any other string stops here; without the check it would silently build the "group" layout in
    // the loop below.
    GGML_ASSERT(c.feat_extract_norm == "layer" || c.feat_extract_norm == "group");
    static const int kKernels[7] = {10, 3, 3, 3, 3, 2, 2};
    static const int kStrides[7] = {5, 2, 2, 2, 2, 2, 2};
    // The seven layers shorten the waveform step by step: 16000 samples become 3199, 1599, 799,
    // 399, 199, 99 and finally 49 frames, the number frame_count predicts.
    for (int i = 0; i < 7; i++) {
        const int64_t in       = i == 0 ? 1 : c.conv_dim;
        const std::string name = "conv_layers." + std::to_string(i);
        if (c.feat_extract_norm == "layer") {
            blocks[name] =
                std::make_shared<Wav2Vec2LayerNormConvLayer>(in, c.conv_dim, kKernels[i], kStrides[i], c.conv_bias);
        } else if (i == 0) {
            // The literals repeat kKernels[0] and kStrides[0], so a change to the tables has to be
            // made here too.
            blocks[name] = std::make_shared<Wav2Vec2GroupNormConvLayer>(in, c.conv_dim, 10, 5, c.conv_bias);
        } else {
            blocks[name] =
                std::make_shared<Wav2Vec2NoLayerNormConvLayer>(in, c.conv_dim, kKernels[i], kStrides[i], c.conv_bias);
        }
    }
}

ggml_tensor* Wav2Vec2FeatureEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int i = 0; i < 7; i++) {
        x = unary(*this, ctx, "conv_layers." + std::to_string(i), x);
    }
    // This is a permuted view, not a copy; Wav2Vec2FeatureProjection makes it contiguous before
    // its norm.
    return ggml_permute(ctx->ggml_ctx, x, 1, 0, 2, 3); // [conv_dim, T]
}

Wav2Vec2FeatureProjection::Wav2Vec2FeatureProjection(int64_t conv_dim, int64_t embed_dim) {
    blocks["layer_norm"] = std::make_shared<LayerNorm>(conv_dim, kNormEps);
    blocks["projection"] = std::make_shared<Linear>(conv_dim, embed_dim);
}

ggml_tensor* Wav2Vec2FeatureProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "layer_norm", ggml_ext_cont(ctx, x));
    return unary(*this, ctx, "projection", x); // [E, T]
}

// ---- positional embedding ----------------------------------------------------------------

Wav2Vec2PositionalConvEmbedding::Wav2Vec2PositionalConvEmbedding(int64_t embed_dim) : embed_dim_(embed_dim) {
    // Each group sees embed_dim / groups_ input channels, so the width must divide evenly.
    GGML_ASSERT(embed_dim_ > 0 && embed_dim_ % groups_ == 0);
}

// The kernel is stored weight-normalised, as a magnitude g and a direction v, under one of two
// naming schemes. The scheme found is remembered in g_name_ and v_name_, which weight() uses to
// look up the parameters, so this has to run before any graph is built.
void Wav2Vec2PositionalConvEmbedding::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                                  std::string prefix) {
    if (tensor_storage_map.find(prefix + "conv.weight_g") != tensor_storage_map.end()) {
        g_name_ = "conv.weight_g";
        v_name_ = "conv.weight_v";
    } else {
        g_name_ = "conv.parametrizations.weight.original0";
        v_name_ = "conv.parametrizations.weight.original1";
    }
    const auto g = tensor_storage_map.find(prefix + g_name_);
    const auto v = tensor_storage_map.find(prefix + v_name_);
    ggml_block_require(g != tensor_storage_map.end() && v != tensor_storage_map.end(), prefix + g_name_,
                       "g != tensor_storage_map.end() && v != tensor_storage_map.end()");
    // The magnitude has one value per kernel position, not one per output channel; weight() relies
    // on this when it takes the norm.
    ggml_block_require(g->second.ne[0] == kernel_size_ && g->second.ne[1] == 1 && g->second.ne[2] == 1 &&
                           g->second.ne[3] == 1,
                       prefix + g_name_,
                       "g->second.ne[0] == kernel_size_ && g->second.ne[1] == 1 && g->second.ne[2] == 1 && "
                       "g->second.ne[3] == 1");
    ggml_block_require(v->second.ne[0] == kernel_size_ && v->second.ne[1] == embed_dim_ / groups_ &&
                           v->second.ne[2] == embed_dim_ && v->second.ne[3] == 1,
                       prefix + v_name_,
                       "v->second.ne[0] == kernel_size_ && v->second.ne[1] == embed_dim_ / groups_ && "
                       "v->second.ne[2] == embed_dim_ && v->second.ne[3] == 1");
    const ggml_type v_type = stored_type(v->second);
    // weight() works element by element on v after a cast to F32, so only the plain float types
    // are let through and quantised entries are refused.
    ggml_block_require(v_type == GGML_TYPE_F32 || v_type == GGML_TYPE_F16 || v_type == GGML_TYPE_BF16,
                       prefix + v_name_, "v_type == GGML_TYPE_F32 || v_type == GGML_TYPE_F16 || v_type == GGML_TYPE_BF16");
    // g is F32 whatever type the catalogue lists, since weight() divides it without a cast; v
    // keeps its stored type and is cast there.
    params[g_name_] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kernel_size_, 1, 1);
    params[v_name_] = ggml_new_tensor_3d(ctx, v_type, kernel_size_, embed_dim_ / groups_, embed_dim_);
    if (tensor_storage_map.find(prefix + "conv.bias") != tensor_storage_map.end()) {
        params["conv.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim_);
    }
}

// Rebuilds the kernel inside the graph as v * g / |v|, with the norm taken over all channels at
// each kernel position. If the entries at one position were 3 and 4 with g = 10, the norm would be
// 5 and the weights 6 and 8.
ggml_tensor* Wav2Vec2PositionalConvEmbedding::weight(GGMLRunnerContext* ctx) {
    ggml_context* gc = ctx->ggml_ctx;
    ggml_tensor* v   = params[v_name_];
    ggml_tensor* vf  = v->type == GGML_TYPE_F32 ? v : ggml_cast(gc, v, GGML_TYPE_F32); // [K, E/16, E]
    ggml_tensor* s   = ggml_mul(gc, vf, vf);
    // ggml_sum_rows adds along axis 0, so the kernel position moves to the last axis and both
    // channel axes are merged in front of it, leaving one sum per position.
    s = ggml_cont(gc, ggml_permute(gc, s, 2, 0, 1, 3));                     // [E/16, E, K]
    s = ggml_reshape_2d(gc, s, s->ne[0] * s->ne[1], kernel_size_);           // [E·E/16, K]
    ggml_tensor* norm = ggml_sqrt(gc, ggml_sum_rows(gc, s));                 // [1, K]
    norm              = ggml_reshape_3d(gc, norm, kernel_size_, 1, 1);      // [K, 1, 1]
    // The [K, 1, 1] quotient is broadcast over both channel axes of v.
    return ggml_mul(gc, vf, ggml_div(gc, params[g_name_], norm));            // [K, E/16, E]
}

ggml_tensor* Wav2Vec2PositionalConvEmbedding::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t T = x->ne[1];
    auto bias       = params.find("conv.bias");
    // Padding by half an even kernel on both sides gives T + 2 * (K / 2) - K + 1 = T + 1 steps,
    // one more than the input; 49 frames come out as 50. A missing bias entry is passed on as
    // null.
    ggml_tensor* y  = ggml_ext_conv_1d(ctx, transpose(ctx, x), weight(ctx), bias != params.end() ? bias->second : nullptr,
                                       1, kernel_size_ / 2, 1, groups_, true); // [T + 1, E]
    y = ggml_gelu_erf(g, y);
    // Keeps the original row stride nb[1], which still spans T + 1 values, and just shortens each
    // row. The output then has the same T as the features it is added to.
    y = ggml_view_2d(g, y, T, y->ne[1], y->nb[1], 0); // [T, E]: the last step dropped
    return ggml_permute(g, y, 1, 0, 2, 3);             // [E, T]
}

// ---- encoder -----------------------------------------------------------------------------

Wav2Vec2FeedForward::Wav2Vec2FeedForward(int64_t embed_dim) {
    blocks["intermediate_dense"] = std::make_shared<Linear>(embed_dim, 4 * embed_dim);
    blocks["output_dense"]       = std::make_shared<Linear>(4 * embed_dim, embed_dim);
}

ggml_tensor* Wav2Vec2FeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, ctx, "intermediate_dense", x); // [4E, T]
    // The exact (erf) GELU, the form the published checkpoints name.
    x = ggml_gelu_erf_inplace(ctx->ggml_ctx, ggml_ext_cont(ctx, x));
    return unary(*this, ctx, "output_dense", x);    // [E, T]
}

Wav2Vec2EncoderLayer::Wav2Vec2EncoderLayer(int64_t embed_dim, int32_t num_heads, bool pre_norm) : pre_norm(pre_norm) {
    blocks["attention"]        = std::make_shared<MultiheadAttention>(embed_dim, num_heads, true, true, false);
    blocks["layer_norm"]       = std::make_shared<LayerNorm>(embed_dim, kNormEps);
    blocks["feed_forward"]     = std::make_shared<Wav2Vec2FeedForward>(embed_dim);
    blocks["final_layer_norm"] = std::make_shared<LayerNorm>(embed_dim, kNormEps);
}

// Both layouts own the same four blocks and differ only in where the norms sit. Pre-norm computes
// h = x + attention(norm(x)) and then h + ff(norm(h)), leaving the residual path unnormalised;
// post-norm normalises each sum, so the layer's output is itself normalised.
ggml_tensor* Wav2Vec2EncoderLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    auto attention  = std::static_pointer_cast<MultiheadAttention>(blocks["attention"]);
    if (pre_norm) {
        ggml_tensor* h = ggml_add(g, x, attention->forward(ctx, unary(*this, ctx, "layer_norm", x)));
        return ggml_add(g, h, unary(*this, ctx, "feed_forward", unary(*this, ctx, "final_layer_norm", h)));
    }
    ggml_tensor* h = unary(*this, ctx, "layer_norm", ggml_add(g, x, attention->forward(ctx, x)));
    return unary(*this, ctx, "final_layer_norm", ggml_add(g, h, unary(*this, ctx, "feed_forward", h)));
}

Wav2Vec2Encoder::Wav2Vec2Encoder(const Wav2Vec2Config& c) : num_layers(c.num_layers), pre_norm(c.pre_norm) {
    blocks["pos_conv_embed"] = std::make_shared<Wav2Vec2PositionalConvEmbedding>(c.embed_dim);
    for (int32_t i = 0; i < num_layers; i++) {
        blocks["layers." + std::to_string(i)] = std::make_shared<Wav2Vec2EncoderLayer>(c.embed_dim, c.num_heads, c.pre_norm);
    }
    blocks["layer_norm"] = std::make_shared<LayerNorm>(c.embed_dim, kNormEps);
}

// "layer_norm" is applied exactly once, at a place that depends on the layout: before the first
// layer for post-norm, after the last for pre-norm. In the pre-norm layout the last plane of the
// stack is therefore normalised while the earlier ones are raw layer inputs.
ggml_tensor* Wav2Vec2Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor** all_layers) {
    ggml_context* g = ctx->ggml_ctx;
    x               = ggml_ext_cont(ctx, x);
    ggml_tensor* h  = ggml_add(g, x, unary(*this, ctx, "pos_conv_embed", x)); // [E, T]
    if (!pre_norm) {
        h = unary(*this, ctx, "layer_norm", h);
    }
    std::vector<ggml_tensor*> stack;
    for (int32_t i = 0; i < num_layers; i++) {
        // The stack holds pointers to live graph tensors that are joined only after the loop, so a
        // layer must not modify its input in place or the saved plane would change with it.
        if (all_layers != nullptr) {
            stack.push_back(h);
        }
        h = unary(*this, ctx, "layers." + std::to_string(i), h);
    }
    if (pre_norm) {
        h = unary(*this, ctx, "layer_norm", h);
    }
    if (all_layers != nullptr) {
        // Adds the final output to the layer inputs, so 24 layers give 25 planes and 12 give 13.
        // The stack thus has at least one entry, and stack[0] below exists even with no layers.
        stack.push_back(h);
        ggml_tensor* joined = stack[0];
        for (size_t i = 1; i < stack.size(); i++) {
            // Each state is [E, T] with an implicit third axis of 1, so joining along axis 2 adds
            // one plane at a time in layer order.
            joined = ggml_concat(g, joined, stack[i], 2); // [E, T, i + 1]
        }
        *all_layers = joined;
    }
    return h;
}

Wav2Vec2Model::Wav2Vec2Model(const Wav2Vec2Config& c) : config(c) {
    // These three names begin the parameter names below the model's prefix, so renaming one breaks
    // the match with the stored tensors.
    blocks["feature_extractor"]  = std::make_shared<Wav2Vec2FeatureEncoder>(c);
    blocks["feature_projection"] = std::make_shared<Wav2Vec2FeatureProjection>(c.conv_dim, c.embed_dim);
    blocks["encoder"]            = std::make_shared<Wav2Vec2Encoder>(c);
}

ggml_tensor* Wav2Vec2Model::forward(GGMLRunnerContext* ctx, ggml_tensor* waveform, ggml_tensor** all_layers) {
    ggml_tensor* x = unary(*this, ctx, "feature_extractor", waveform); // [conv_dim, T]
    x              = unary(*this, ctx, "feature_projection", x);       // [E, T]
    // The encoder is cast to its own type because its forward takes the extra all_layers argument,
    // which unary has no room for. A null all_layers skips the stack and yields only the final
    // state.
    return std::static_pointer_cast<Wav2Vec2Encoder>(blocks["encoder"])->forward(ctx, x, all_layers);
}

} // namespace Wav2Vec2
