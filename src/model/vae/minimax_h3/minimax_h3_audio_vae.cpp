/*
 * Converts stereo waveforms to normalised latent frames and back with ggml graphs. Encoding treats
 * the two sides as batch items, shrinks them 800 times in a convolutional encoder, reduces each
 * frame to 32 values with causal attention and normalises with a stored mean and deviation.
 * Decoding undoes the normalisation, widens the frames and runs the vocoder side by side. The
 * runner checks shapes before it builds a graph and reports failure with an empty tensor. A
 * network's parameters must be initialised before its graph is built, since the forward methods
 * read them.
 */
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"

#include <cmath>
#include <limits>

#include "core/graph/ggml_extend.h"
#include "core/log.h"
#include "model/vae/ltxav/ltxav_audio_blocks.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vocoder.h"
#include "registry/network_override.h"

namespace MiniMaxH3 {

namespace {

// Node capacity of one graph. Decoding adds another pass of the vocoder for each side of each
// item, so the need grows with the batch size.
constexpr size_t kGraphNodes = 655360;

template <typename Block, typename Map>
std::shared_ptr<Block> child(Map& blocks, const std::string& name) {
    // The cast gives null when the stored block has another type, and callers dereference the
    // result at once. The name and type must therefore match what the constructor stored.
    return std::dynamic_pointer_cast<Block>(blocks[name]);
}

// Contiguous permutation.
ggml_tensor* permuted(GGMLRunnerContext* ctx, ggml_tensor* x, int a, int b, int c, int d) {
    // ggml_permute only rearranges strides. The copy gives the packed layout that later reshapes
    // need.
    return ggml_cont(ctx->ggml_ctx, ggml_permute(ctx->ggml_ctx, x, a, b, c, d));
}

} // namespace

// ---- AudioSnake1D ------------------------------------------------------------------------

void AudioSnake1D::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One frequency per channel, shared by all samples and batch items.
    params["alpha"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, channels, 1);
}

ggml_tensor* AudioSnake1D::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g     = ctx->ggml_ctx;
    ggml_tensor*  alpha = ggml_reshape_4d(g, params["alpha"], 1, channels, 1, 1);
    // Keeps the division finite at alpha = 0: the sine is 0, 0 / 1e-9 is 0 and x passes through,
    // where 0 / 0 would give NaN.
    ggml_tensor*  eps   = ggml_ext_scale(ctx, ggml_ext_ones(ctx, 1, 1, 1, 1), 1e-9f);
    ggml_tensor*  s     = ggml_sin(g, ggml_mul(g, x, alpha));
    // Computes x + sin²(alpha·x) / alpha. For alpha = 1 and x = 1.5708 the sine is 1 and the
    // result is 2.5708.
    return ggml_add(g, x, ggml_div(g, ggml_mul(g, s, s), ggml_add(g, alpha, eps)));
}

// ---- encoder -----------------------------------------------------------------------------

AudioEncoderResidualUnit::AudioEncoderResidualUnit(int64_t channels, int dilation) : channels(channels) {
    blocks["block.0"] = std::make_shared<AudioSnake1D>(channels);
    // Kernel 7 with dilation d spans 6d + 1 samples, so padding 3d on both sides keeps the length.
    blocks["block.1"] = std::make_shared<LTXAV::Conv1D>(channels, channels, 7, 1, 3 * dilation, dilation, true);
    blocks["block.2"] = std::make_shared<AudioSnake1D>(channels);
    blocks["block.3"] = std::make_shared<LTXAV::Conv1D>(channels, channels, 1, 1, 0, 1, true);
}

ggml_tensor* AudioEncoderResidualUnit::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = child<AudioSnake1D>(blocks, "block.0")->forward(ctx, x);
    y              = child<LTXAV::Conv1D>(blocks, "block.1")->forward(ctx, y);
    y              = child<AudioSnake1D>(blocks, "block.2")->forward(ctx, y);
    y              = child<LTXAV::Conv1D>(blocks, "block.3")->forward(ctx, y); // [m, C, B]
    const int64_t n = x->ne[0], m = y->ne[0];
    if (m != n) {
        // When the convolutions return fewer samples, the shortcut loses the same number at both
        // ends. With n = 100 and m = 94, cut is 3 and samples 3 to 96 remain. The difference must
        // be even for the sum to fit.
        const int64_t cut = (n - m) / 2;
        x                 = ggml_cont(ctx->ggml_ctx, ggml_ext_slice(ctx, x, 0, cut, n - cut));
    }
    return ggml_add(ctx->ggml_ctx, x, y);
}

AudioEncoderBlock::AudioEncoderBlock(int64_t channels, int stride) : channels(channels) {
    // The constructor's channel count is the output width. The residual units work at half of it,
    // and the strided convolution at the end doubles it.
    const int64_t c   = channels / 2;
    // The growing dilations widen the view cheaply: three kernels of 7 together cover 1 + 6 · (1 +
    // 3 + 9) = 79 samples.
    const int     dil[3] = {1, 3, 9};
    for (int r = 0; r < 3; ++r) {
        blocks["block." + std::to_string(r)] = std::make_shared<AudioEncoderResidualUnit>(c, dil[r]);
    }
    blocks["block.3"] = std::make_shared<AudioSnake1D>(c);
    // This padding yields n / stride samples when n is a multiple of the stride, for odd strides
    // too. With stride 5 and n = 800 the padding is 3, and (800 + 6 - 10) / 5 rounds down to 159,
    // plus 1 is 160.
    blocks["block.4"] = std::make_shared<LTXAV::Conv1D>(c, channels, 2 * stride, stride, (stride + 1) / 2, 1, true);
}

ggml_tensor* AudioEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int r = 0; r < 3; ++r) {
        x = child<AudioEncoderResidualUnit>(blocks, "block." + std::to_string(r))->forward(ctx, x);
    }
    x = child<AudioSnake1D>(blocks, "block.3")->forward(ctx, x);
    return child<LTXAV::Conv1D>(blocks, "block.4")->forward(ctx, x); // [n/stride, D, B]
}

AudioEncoder::AudioEncoder(int64_t channels) {
    blocks["block.0"] = std::make_shared<LTXAV::Conv1D>(1, channels, 7, 1, 3, 1, true);
    int64_t d         = channels;
    for (int i = 1; i <= 5; ++i) {
        // Doubled before the block is made, because a block takes its output width. From 64
        // channels, block 1 gets 128 and works at 64 inside, which fits the output of block.0.
        // Five doublings end at 2048.
        d *= 2;
        blocks["block." + std::to_string(i)] = std::make_shared<AudioEncoderBlock>(d, strides[i - 1]);
    }
    blocks["block.6"] = std::make_shared<AudioSnake1D>(d);
    blocks["block.7"] = std::make_shared<LTXAV::Conv1D>(d, d, 3, 1, 1, 1, true);
}

ggml_tensor* AudioEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<LTXAV::Conv1D>(blocks, "block.0")->forward(ctx, x); // [T, 64, B]
    for (int i = 1; i <= 5; ++i) {
        x = child<AudioEncoderBlock>(blocks, "block." + std::to_string(i))->forward(ctx, x);
    }
    x = child<AudioSnake1D>(blocks, "block.6")->forward(ctx, x);
    return child<LTXAV::Conv1D>(blocks, "block.7")->forward(ctx, x); // [T/800, 2048, B]
}

// ---- attention block ---------------------------------------------------------------------

AudioCausalAttention::AudioCausalAttention(int64_t width, int64_t heads) : width(width), heads(heads) {
    // No bias in the layer itself: the three parts get theirs from the separate parameters made in
    // init_params.
    blocks["qkv"]  = std::make_shared<Linear>(width, 3 * width, false);
    // Sized by the latent channels and not by width, because forward averages the attention result
    // down to 32 values first.
    blocks["proj"] = std::make_shared<Linear>(kLatentChannels, kLatentChannels, true);
}

void AudioCausalAttention::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["q_bias"]      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    // Added to the keys like the other two biases. Its values come from the parameter and are not
    // assumed to be zero.
    params["zero_k_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    params["v_bias"]      = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
}

ggml_tensor* AudioCausalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t L = x->ne[1], B = x->ne[2];
    ggml_tensor*  p = child<Linear>(blocks, "qkv")->forward(ctx, x); // [3·width, L, B]
    auto part       = [&](int i, const char* bias) {
        // Cuts one third out of the joint projection. The row stride stays that of the full
        // 3·width rows, so the copy is needed to pack the part. With width 2048 in F32, the keys
        // start 8192 bytes into a row.
        ggml_tensor* t = ggml_cont(g, ggml_view_3d(g, p, width, L, B, p->nb[1], p->nb[2], i * width * p->nb[0]));
        return ggml_add(g, t, ggml_reshape_4d(g, params[bias], width, 1, 1, 1)); // [width, L, B]
    };
    ggml_tensor* q = part(0, "q_bias");
    ggml_tensor* k = part(1, "zero_k_bias");
    ggml_tensor* v = part(2, "v_bias");
    // -inf where the key comes after the query, 0 elsewhere: [L_k, L_q]
    ggml_tensor* mask = ggml_tri(g, ggml_ext_full(ctx, -std::numeric_limits<float>::infinity(), L, L, 1, 1),
                                 GGML_TRI_TYPE_UPPER);
    // With the mask a frame sees itself and earlier frames: for L = 3, frame 0 sees frame 0, frame
    // 1 sees 0 and 1, and frame 2 sees all three.
    ggml_tensor* o    = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    const int64_t head_dim = width / heads;
    // Splits the joined heads again, so width must be a multiple of heads.
    o = ggml_reshape_4d(g, o, head_dim, heads, L, B);          // [D, H, L, B]
    o = permuted(ctx, o, 1, 0, 2, 3);                          // [H, D, L, B]
    // ggml_sum_rows adds along axis 0, which is why the heads were moved there. Scaling by 1 /
    // heads makes it their mean.
    o = ggml_scale(g, ggml_sum_rows(g, o), 1.0f / heads);      // [1, D, L, B]
    // Neighbouring values are averaged in groups to reach 32 channels, so head_dim must be a
    // multiple of 32. A head of 256 values would give groups of 8.
    const int64_t group = head_dim / kLatentChannels;
    o = ggml_reshape_4d(g, o, group, kLatentChannels, L, B);   // [g, 32, L, B]
    o = ggml_scale(g, ggml_sum_rows(g, o), 1.0f / group);      // [1, 32, L, B]
    // Drops the leading axis of size 1, so that the linear layer finds the 32 channels on axis 0.
    o = ggml_reshape_3d(g, o, kLatentChannels, L, B);
    return child<Linear>(blocks, "proj")->forward(ctx, o); // [32, L, B]
}

AudioGeGLUMLP::AudioGeGLUMLP(int64_t width, int64_t hidden) {
    blocks["norm"] = std::make_shared<LayerNorm>(width, 1e-5f);
    blocks["w0"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w1"]   = std::make_shared<Linear>(width, hidden, true);
    blocks["w2"]   = std::make_shared<Linear>(hidden, width, true);
}

ggml_tensor* AudioGeGLUMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = child<LayerNorm>(blocks, "norm")->forward(ctx, x);
    ggml_tensor* a = child<Linear>(blocks, "w0")->forward(ctx, h); // [hidden, L, B]
    ggml_tensor* b = child<Linear>(blocks, "w1")->forward(ctx, h);
    // The w1 branch passes through GELU and gates the w0 branch value by value, so swapping the
    // two arguments would change the result.
    return child<Linear>(blocks, "w2")->forward(ctx, ggml_geglu_split(ctx->ggml_ctx, a, b)); // [32, L, B]
}

AudioAttentionProjection::AudioAttentionProjection(const AudioVAEConfig& config) {
    const int64_t w = config.width();
    blocks["norm1"] = std::make_shared<LayerNorm>(w, 1e-5f);
    blocks["attn"]  = std::make_shared<AudioCausalAttention>(w, config.attention_heads);
    blocks["proj"]  = std::make_shared<Linear>(w, kLatentChannels, true);
    blocks["norm3"] = std::make_shared<LayerNorm>(w, 1e-5f);
    blocks["norm2"] = std::make_shared<LayerNorm>(kLatentChannels, 1e-5f);
    blocks["mlp"]   = std::make_shared<AudioGeGLUMLP>(kLatentChannels, config.mlp_hidden);
}

ggml_tensor* AudioAttentionProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    // A linear path beside the attention. It takes the place of a plain shortcut, which cannot be
    // used here because x has the encoder's width and the result has 32 channels.
    ggml_tensor*  s = child<Linear>(blocks, "proj")->forward(ctx, child<LayerNorm>(blocks, "norm3")->forward(ctx, x));
    ggml_tensor*  a =
        child<AudioCausalAttention>(blocks, "attn")->forward(ctx, child<LayerNorm>(blocks, "norm1")->forward(ctx, x));
    ggml_tensor* h = ggml_add(g, s, a); // [32, L, B]
    // From here the width is 32 on both sides, so h itself is the shortcut. The branch is
    // normalised by norm2 here and again by the MLP's own norm.
    return ggml_add(g, h,
                    child<AudioGeGLUMLP>(blocks, "mlp")->forward(ctx, child<LayerNorm>(blocks, "norm2")->forward(ctx, h)));
}

// ---- codec -------------------------------------------------------------------------------

AudioVAE::AudioVAE(const AudioVAEConfig& config) {
    blocks["encoder"]     = std::make_shared<AudioEncoder>(config.encoder_channels);
    blocks["pre_block"]   = std::make_shared<AudioAttentionProjection>(config);
    blocks["mean_proj"]   = std::make_shared<LTXAV::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    blocks["logs_proj"]   = std::make_shared<LTXAV::Conv1D>(kLatentChannels, kLatentChannels, 1, 1, 0, 1, true);
    // Widens the 32 latent channels to the input width the vocoder is built with.
    blocks["dec_in_proj"] = std::make_shared<LTXAV::Conv1D>(kLatentChannels, config.width(), 1, 1, 0, 1, true);
    blocks["decoder"]     = std::make_shared<BigVGAN>(config.width(), config.vocoder_channels);
}

void AudioVAE::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Per-channel statistics that encode and decode must share, or decoding would not undo the
    // normalisation.
    params["latents_mean"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
    params["latents_std"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
}

ggml_tensor* AudioVAE::pre_block(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    // Left and right become two batch items and pass through the same mono encoder independently.
    // The fixed 2 admits one stereo waveform per call, since a reshape must keep the number of
    // elements.
    ggml_tensor* x = ggml_reshape_3d(ctx->ggml_ctx, waveform, waveform->ne[0], 1, 2);   // [T, 1, 2]
    ggml_tensor* h = child<AudioEncoder>(blocks, "encoder")->forward(ctx, x);           // [F, W, 2]
    // Convolutions keep time on axis 0, while the linear layers and attention expect the channels
    // there.
    h              = permuted(ctx, h, 1, 0, 2, 3);                                      // [W, F, 2]
    return child<AudioAttentionProjection>(blocks, "pre_block")->forward(ctx, h);       // [32, F, 2]
}

ggml_tensor* AudioVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* waveform) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor*  h = permuted(ctx, pre_block(ctx, waveform), 1, 0, 2, 3);             // [F, 32, 2]
    // The projected mean is the latent itself. Nothing is sampled, so encoding involves no random
    // draw.
    ggml_tensor*  u = child<LTXAV::Conv1D>(blocks, "mean_proj")->forward(ctx, h);       // [F, 32, 2]
    ggml_tensor*  mean = ggml_reshape_4d(g, params["latents_mean"], 1, kLatentChannels, 1, 1);
    ggml_tensor*  std  = ggml_reshape_4d(g, params["latents_std"], 1, kLatentChannels, 1, 1);
    // decode applies the inverse, z · std + mean. With mean 0.5 and deviation 2, a value of 4.5
    // becomes 2 and decodes to 4.5 again.
    ggml_tensor*  z    = ggml_div(g, ggml_sub(g, u, mean), std);
    return permuted(ctx, z, 0, 2, 1, 3); // [F, 2, 32]
}

ggml_tensor* AudioVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* latent) {
    GGML_ASSERT(latent->ne[1] == 2 && latent->ne[2] == kLatentChannels);
    ggml_context* g = ctx->ggml_ctx;
    // Counts mono signals, two per item: a batch of 3 gives M = 6.
    const int64_t F = latent->ne[0], M = 2 * latent->ne[3];
    ggml_tensor*  z = permuted(ctx, latent, 0, 2, 1, 3); // [F, 32, 2, N]
    ggml_tensor*  mean = ggml_reshape_4d(g, params["latents_mean"], 1, kLatentChannels, 1, 1);
    ggml_tensor*  std  = ggml_reshape_4d(g, params["latents_std"], 1, kLatentChannels, 1, 1);
    // The side axis runs faster than the batch axis, so side c of item n becomes index 2n + c. The
    // joined result below keeps that order.
    ggml_tensor*  h    = ggml_reshape_3d(g, ggml_add(g, ggml_mul(g, z, std), mean), F, kLatentChannels, M); // [F, 32, M]
    auto          proj = child<LTXAV::Conv1D>(blocks, "dec_in_proj");
    auto          voc  = child<BigVGAN>(blocks, "decoder");
    ggml_tensor*  out  = nullptr;
    for (int64_t m = 0; m < M; ++m) {
        // Selects signal m by its byte offset. The copy hands the projection a packed tensor of
        // batch size 1.
        ggml_tensor* side = ggml_cont(g, ggml_view_3d(g, h, F, kLatentChannels, 1, h->nb[1], h->nb[2], m * h->nb[2]));
        // The same two blocks are used in every pass, so the graph grows with M while the weights
        // are shared.
        ggml_tensor* wave = voc->forward(ctx, proj->forward(ctx, side)); // [800·F, 1, 1]
        out               = out == nullptr ? wave : ggml_concat(g, out, wave, 2);
    }
    return ggml_reshape_4d(g, out, out->ne[0], M, 1, 1); // [800·F, M, 1, 1]
}

// ---- runner ------------------------------------------------------------------------------

AudioVAERunner::AudioVAERunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                               const std::string& prefix, std::shared_ptr<DeviceResidencyManager> residency_manager)
    : ::AudioVAERunner(backend, std::move(residency_manager)), prefix_(prefix) {
    // The configuration sets the layer sizes, so it must be settled before the network is built.
    // Without an override the defaults apply.
    const AudioVAEConfig config =
        vx::network_override_config<AudioVAEConfig>("minimax_h3_audio_vae").value_or(AudioVAEConfig{});
    vae_ = std::make_unique<AudioVAE>(config);
    // Creates the parameters in params_ctx. get_param_tensors lists them under the same prefix, so
    // the two must not drift apart.
    vae_->init(params_ctx, tensor_storage_map, prefix_);
}

AudioVAERunner::~AudioVAERunner() { vae_.reset(); }

void AudioVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    vae_->get_param_tensors(tensors, prefix_);
}

uint64_t AudioVAERunner::get_params_mem_size() { return vae_->get_params_mem_size(); }

vx::Tensor<float> AudioVAERunner::run(int n_threads, const vx::Tensor<float>& input, const char* what,
                                      ggml_tensor* (AudioVAE::*network)(GGMLRunnerContext*, ggml_tensor*)) {
    const int64_t start = ggml_time_ms();
    // Captures by reference, which is fine because compute uses it before this function returns.
    // The member pointer selects which of the three AudioVAE graphs is built.
    auto          graph = [&]() -> ggml_cgraph* {
        GGML_ASSERT(input.dim() > 0 && input.dim() <= 5);
        ggml_cgraph*      gf  = new_graph_custom(kGraphNodes);
        ggml_tensor*      x   = make_optional_input(input);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, (vae_.get()->*network)(&ctx, x));
        return gf;
    };
    vx::Tensor<float> out = restore_trailing_singleton_dims(compute(graph, n_threads, false, false), 4);
    // An empty tensor is the failure signal, passed on unchanged for the caller to test.
    if (out.empty()) {
        LOG_ERROR("ZoduRuv-U3 audio VAE %s failed", what);
        return out;
    }
    LOG_INFO("ZoduRuv-U3 audio VAE %s completed, taking %.2fs", what, (ggml_time_ms() - start) / 1000.0);
    return out;
}

namespace {

// Empty when the waveform is stereo [T, 1, 2, 1] with T a positive multiple of 800.
std::string waveform_error(const vx::Tensor<float>& w) {
    const auto& s = w.shape();
    // Missing trailing dimensions count as 1. A shape of [1600, 1, 2] is accepted, while [1600, 1]
    // fails because its third size is then 1.
    int64_t     d[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < s.size() && i < 4; ++i) {
        d[i] = s[i];
    }
    if (w.empty() || s.size() > 4 || d[1] != 1 || d[2] != 2 || d[3] != 1) {
        return "the waveform must be stereo [samples, 1, 2, 1]";
    }
    // The encoder yields one frame per 800 samples. A length of 48000 makes 60 frames, and 48100
    // is refused for its 100 left over.
    if (d[0] % kSamplesPerFrame != 0) {
        return "the waveform length " + std::to_string(d[0]) + " is not a multiple of 800 samples";
    }
    return {};
}

std::string latent_error(const vx::Tensor<float>& z) {
    const auto& s = z.shape();
    // The rank is tested before s[1] and s[2] are read. Three dimensions are accepted and stand
    // for a single item.
    if (z.empty() || s.size() < 3 || s.size() > 4 || s[1] != 2 || s[2] != kLatentChannels) {
        return "the latent must be [frames, 2, 32, N]";
    }
    return {};
}

} // namespace

vx::Tensor<float> AudioVAERunner::encode(int n_threads, const vx::Tensor<float>& waveform) {
    // Checked before any graph is built, because a bad shape would otherwise meet an assertion in
    // ggml, which aborts the process.
    const std::string error = waveform_error(waveform);
    if (!error.empty()) {
        LOG_ERROR("ZoduRuv-U3 audio VAE encode: %s", error.c_str());
        return {};
    }
    return run(n_threads, waveform, "encode", &AudioVAE::encode);
}

vx::Tensor<float> AudioVAERunner::pre_block(int n_threads, const vx::Tensor<float>& waveform) {
    const std::string error = waveform_error(waveform);
    if (!error.empty()) {
        LOG_ERROR("ZoduRuv-U3 audio VAE encode: %s", error.c_str());
        return {};
    }
    // Stops before the mean projection and the normalisation, so the result is [32, F, 2], with
    // channels first, and cannot be passed to decode.
    return run(n_threads, waveform, "encode", &AudioVAE::pre_block);
}

vx::Tensor<float> AudioVAERunner::decode(int n_threads, const vx::Tensor<float>& latent) {
    // The frame count is free, and the output has 800 samples per frame for each side.
    const std::string error = latent_error(latent);
    if (!error.empty()) {
        LOG_ERROR("ZoduRuv-U3 audio VAE decode: %s", error.c_str());
        return {};
    }
    return run(n_threads, latent, "decode", &AudioVAE::decode);
}

} // namespace MiniMaxH3
