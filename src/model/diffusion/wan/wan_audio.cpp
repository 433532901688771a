// The Wan speech conditioning blocks.

#include "model/diffusion/wan/wan_audio.h"

#include <memory>
#include <vector>

namespace WAN {

namespace {

// [A, B] <-> [B, A], contiguous (also for a one-column view).
ggml_tensor* transpose(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // ggml_permute only changes the strides of a view; ggml_cont writes the data out in the new
    // order for operations that need contiguous input.
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, 1, 0, 2, 3));
}

constexpr float kMotionNormEps = 1e-6f;
constexpr float kAdainNormEps  = 1e-5f;

} // namespace

// ---- causal convolution ------------------------------------------------------------------

WanCausalConv1d::WanCausalConv1d(int64_t in, int64_t out, int kernel_size, int stride) : kernel_size(kernel_size) {
    // The convolution itself adds no padding. Padding on both ends would let a step see later
    // ones, so forward puts the missing past in front instead.
    blocks["conv"] = std::make_shared<Conv1d>(in, out, kernel_size, stride, 0, 1, 1, true, true);
}

ggml_tensor* WanCausalConv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (kernel_size > 1) {
        // Taken once, before x grows, so each pass prepends the same original first step. With
        // kernel 3, 8 steps become 10, which gives 8 outputs at stride 1 and (10 - 3) / 2 + 1 = 4
        // at stride 2. A kernel of 1 needs no past.
        ggml_tensor* first = ggml_ext_slice(ctx, x, 0, 0, 1, true); // [1, in]
        for (int i = 0; i < kernel_size - 1; i++) {
            x = ggml_concat(ctx->ggml_ctx, first, x, 0); // [L + i + 1, in]
        }
    }
    return unary(*this, ctx, "conv", x);
}

// ---- motion encoder ----------------------------------------------------------------------

WanMotionEncoder::WanMotionEncoder(int64_t in, int64_t hidden, int heads, bool need_global)
    : hidden(hidden), heads(heads), need_global(need_global) {
    // Channels double at each later stage: q, hidden / 2, hidden. With hidden 1024 and 4 heads, q
    // is 256 and conv1_local gives 4 · 256 = 1024 channels, which forward splits into one group
    // per head.
    const int64_t q       = hidden / 4;
    blocks["conv1_local"] = std::make_shared<WanCausalConv1d>(in, q * heads, 3, 1);
    // Only the first convolution is separate for the global path; conv2, conv3 and the norms are
    // the ones the local path uses.
    if (need_global) {
        blocks["conv1_global"] = std::make_shared<WanCausalConv1d>(in, q, 3, 1);
    }
    blocks["norm1"] = std::make_shared<LayerNorm>(q, kMotionNormEps, false);
    blocks["conv2"] = std::make_shared<WanCausalConv1d>(q, hidden / 2, 3, 2);
    blocks["norm2"] = std::make_shared<LayerNorm>(hidden / 2, kMotionNormEps, false);
    blocks["conv3"] = std::make_shared<WanCausalConv1d>(hidden / 2, hidden, 3, 2);
    blocks["norm3"] = std::make_shared<LayerNorm>(hidden, kMotionNormEps, false);
    if (need_global) {
        blocks["final_linear"] = std::make_shared<Linear>(hidden, hidden);
    }
}

void WanMotionEncoder::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["padding_tokens"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden);
}

ggml_tensor* WanMotionEncoder::conv_norm_silu(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& conv,
                                              const std::string& norm, bool back) {
    // Convolutions take [L, C] while the norm works on the first extent, so the channels are moved
    // to the front for it. The caller asks for the way back when another convolution follows.
    x = unary(*this, ctx, conv, x);                  // [L', C']
    x = unary(*this, ctx, norm, transpose(ctx, x));  // [C', L']
    x = ggml_silu(ctx->ggml_ctx, x);
    return back ? transpose(ctx, x) : x;
}

std::pair<ggml_tensor*, ggml_tensor*> WanMotionEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* y  = unary(*this, ctx, "conv1_local", x); // [R, q·heads]
    // Splits the channels by head. Every head then passes through the same conv2 and conv3
    // weights.
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(ctx, y, heads, 1, true);
    std::vector<ggml_tensor*> tokens;
    for (ggml_tensor* chunk : chunks) { // [R, q]
        // conv_norm_silu does not fit this stage: its convolution has already run for all heads
        // together, while norm1 is q wide and has to see one head at a time.
        ggml_tensor* c = ggml_silu(g, unary(*this, ctx, "norm1", transpose(ctx, chunk)));
        c              = transpose(ctx, c);
        c              = conv_norm_silu(ctx, c, "conv2", "norm2", true);  // [R/2, hidden/2]
        c              = conv_norm_silu(ctx, c, "conv3", "norm3", false); // [hidden, R/4]
        // The extent of 1 is the token axis, along which the heads are joined below.
        tokens.push_back(ggml_reshape_3d(g, c, hidden, 1, c->ne[1]));
    }
    // The learned padding token is repeated for every frame and goes last. 80 rows and 4 heads
    // give 20 frames of 5 tokens.
    const int64_t frames = tokens.front()->ne[2];
    ggml_tensor* pad     = ggml_reshape_3d(g, params["padding_tokens"], hidden, 1, 1);
    tokens.push_back(ggml_repeat_4d(g, pad, hidden, 1, frames, 1));
    ggml_tensor* local = ggml_ext_vec_concat(ctx, tokens, 1); // [hidden, heads + 1, R/4]

    ggml_tensor* global = nullptr;
    if (need_global) {
        // Starts again from the input rows, not from the local result.
        global = conv_norm_silu(ctx, x, "conv1_global", "norm1", true);    // [R, q]
        global = conv_norm_silu(ctx, global, "conv2", "norm2", true);      // [R/2, hidden/2]
        global = conv_norm_silu(ctx, global, "conv3", "norm3", false);     // [hidden, R/4]
        global = unary(*this, ctx, "final_linear", global);
    }
    return {local, global};
}

// ---- causal audio encoder ----------------------------------------------------------------

WanCausalAudioEncoder::WanCausalAudioEncoder(int64_t in, int64_t hidden, int tokens, int layers) : layers(layers) {
    blocks["encoder"] = std::make_shared<WanMotionEncoder>(in, hidden, tokens, true);
}

void WanCausalAudioEncoder::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                        std::string prefix) {
    // The name is appended to prefix as it stands, without a separator. When the tensor is stored,
    // its own extents are kept so that the parameter has the stored shape; forward flattens either
    // form.
    const auto stored = tensor_storage_map.find(prefix + "weights");
    if (stored != tensor_storage_map.end()) {
        const TensorStorage& s = stored->second;
        ggml_block_require(s.ne[0] * s.ne[1] * s.ne[2] * s.ne[3] * s.ne[4] == layers, prefix + "weights",
                           "the stored weights hold one value per speech-encoder plane");
        params["weights"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    } else {
        params["weights"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, layers);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> WanCausalAudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* a) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t in = a->ne[0], R = a->ne[1];
    ggml_tensor* w   = ggml_silu(g, ggml_reshape_1d(g, params["weights"], layers));
    ggml_tensor* sum = ggml_sum(g, w);
    // The weights, shaped [1, 1, layers], broadcast over features and rows. Dividing by their sum
    // makes it a weighted mean: activated weights 1 and 3 act as 0.25 and 0.75.
    a = ggml_div(g, ggml_mul(g, a, ggml_reshape_3d(g, w, 1, 1, layers)), sum); // [in, R, layers]
    // ggml_sum_rows adds along the first extent, so the planes have to be moved there.
    a = ggml_cont(g, ggml_permute(g, a, 1, 2, 0, 3));                          // [layers, in, R]
    a = ggml_reshape_2d(g, ggml_sum_rows(g, a), in, R);                        // [in, R]
    a = transpose(ctx, a);                                                     // [R, in]
    return std::static_pointer_cast<WanMotionEncoder>(blocks["encoder"])->forward(ctx, a);
}

// ---- injector ----------------------------------------------------------------------------

WanAudioInjector::WanAudioInjector(int64_t dim, int64_t num_heads, int count, bool qk_norm, float eps) : dim(dim) {
    for (int i = 0; i < count; i++) {
        blocks["injector." + std::to_string(i)] = std::make_shared<WanT2VCrossAttention>(dim, num_heads, qk_norm, eps);
        // The output is twice dim because it holds a shift and a scale, in that order, as forward
        // slices it.
        blocks["injector_adain_layers." + std::to_string(i) + ".linear"] = std::make_shared<Linear>(dim, 2 * dim);
    }
    // One norm serves all injectors; it has no weights of its own, since the shift and scale come
    // from the global vector.
    blocks["adain_norm"] = std::make_shared<LayerNorm>(dim, kAdainNormEps, false);
}

ggml_tensor* WanAudioInjector::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n_video, int64_t T, int index,
                                       ggml_tensor* local, ggml_tensor* global) {
    ggml_context* g       = ctx->ggml_ctx;
    const std::string j   = std::to_string(index);
    const int64_t n_total = x->ne[1];
    ggml_tensor* m = unary(*this, ctx, "injector_adain_layers." + j + ".linear", ggml_silu(g, global)); // [2·dim, T]
    // With an extent of 1 in the token place, each frame's vector broadcasts over all tokens of
    // that frame.
    ggml_tensor* shift = ggml_reshape_3d(g, ggml_ext_slice(ctx, m, 0, 0, dim, true), dim, 1, T);
    ggml_tensor* scale = ggml_reshape_3d(g, ggml_ext_slice(ctx, m, 0, dim, 2 * dim, true), dim, 1, T);

    ggml_tensor* v = ggml_ext_slice(ctx, x, 1, 0, n_video, true);   // [dim, N_video, 1]
    // Making the frame the batch extent confines attention to a frame: its tokens meet only the
    // audio tokens with the same index in local. The tokens have to lie frame after frame and
    // n_video has to be a multiple of T; 32760 tokens in 21 frames give 1560 each.
    ggml_tensor* o = ggml_reshape_3d(g, v, dim, n_video / T, T);     // [dim, N_video / T, T]
    o = unary(*this, ctx, "adain_norm", o);
    // Computes o · (1 + scale) + shift, so a zero scale and shift leave the normed tokens as they
    // are.
    o = ggml_add(g, ggml_add(g, o, ggml_mul(g, o, scale)), shift);
    auto attn = std::static_pointer_cast<WanCrossAttention>(blocks["injector." + j]);
    o         = attn->cross_forward(ctx, o, local, 0); // [dim, N_video / T, T]
    // The residual is added to the tokens as they came in, before the norm.
    ggml_tensor* out = ggml_add(g, ggml_reshape_3d(g, v, dim, n_video, 1), ggml_reshape_3d(g, o, dim, n_video, 1));
    // The reference tokens go back behind the video tokens, so the sequence keeps its length and
    // order for the next block.
    if (n_video < n_total) {
        out = ggml_concat(g, out, ggml_ext_slice(ctx, x, 1, n_video, n_total, true), 1); // [dim, N_total, 1]
    }
    return out;
}

} // namespace WAN
