// The Z-Image L2P network and its local decoder.

#include "model/diffusion/z_image/z_image_l2p_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/common/block_dit_embedders.h"
#include "model/common/dit.h"
#include "model/diffusion/z_image/z_image_blocks.h"
#include "model/diffusion/z_image/z_image_model.h"

namespace ZImageL2P {

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// The query/key norms of this network's blocks.
constexpr float kQkNormEps = 1e-5f;

// Predicts an image directly from pixels, using transformer tokens to guide a convolutional
// decoder. Image patches and caption features are embedded, padded and refined separately, then
// joined and passed through the main layers. The image tokens are laid back on the patch grid and
// given, with the input image, to LocalDecoder. Caption tokens come first both in the joined
// sequence and in the rotary table, so one offset splits both. The decoder's four poolings fix the
// patch side at 16, and its constructor and forward share the block names that stage builds.
std::string stage(const char* kind, int k, const char* tail) {
    return std::string(kind) + std::to_string(k) + tail;
}

} // namespace

ZImageL2PConfig ZImageL2PConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix) {
    ZImageL2PConfig c;
    // Only the base part is assigned here. Its channel counts assume 2 x 2 patches, so a 768-wide
    // embedder would read as 192 channels; the lines below replace them.
    static_cast<ZImage::ZImageConfig&>(c) = ZImage::ZImageConfig::detect_from_weights(tensor_storage_map, prefix);
    c.in_channels  = 3;
    c.out_channels = 3;
    c.patch_size   = 16;
    const auto embedder = tensor_storage_map.find(prefix + ".x_embedder.weight");
    if (embedder != tensor_storage_map.end()) {
        const TensorStorage& ts = embedder->second;
        const int64_t width     = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        // The embedder width is 3 times the patch area: 768 / 3 = 256, whose root is 16. Rounding
        // guards against a root that lands just below the whole number.
        c.patch_size = static_cast<int32_t>(std::lround(std::sqrt(static_cast<double>(width / 3))));
    }
    // A separate key projection gives the key/value head count directly, for example 3840 rows /
    // 128 = 30. This also works when no query norm was found, where the shared detection leaves
    // the default count.
    const auto key = tensor_storage_map.find(prefix + ".layers.0.attention.qkv.weight.1");
    if (key != tensor_storage_map.end() && c.head_dim > 0) {
        c.num_kv_heads = key->second.ne[1] / c.head_dim;
    }
    LOG_VERBOSE("z_image_l2p: patch_size = %d, in_channels = %lld, num_heads = %lld, num_kv_heads = %lld",
                c.patch_size, 3LL, (long long)c.num_heads, (long long)c.num_kv_heads);
    return c;
}

LocalDecoder::LocalDecoder(int64_t image_channels, int64_t feature_width) {
    // Padding of k / 2 keeps the map size for the odd kernels used here (1 for a 3 x 3, 0 for a 1
    // x 1), so only pooling and upscaling change it.
    auto conv = [](int64_t in, int64_t out, int k) {
        return std::make_shared<Conv2d>(in, out, std::pair<int, int>{k, k}, std::pair<int, int>{1, 1},
                                        std::pair<int, int>{k / 2, k / 2});
    };
    int64_t in = image_channels;
    for (int k = 1; k <= 4; k++) {
        blocks[stage("enc", k, ".0")] = conv(in, kChannels[k - 1], 3);
        in                            = kChannels[k - 1];
    }
    blocks["bottleneck.0"] = conv(kChannels[3] + feature_width, kChannels[3], 1);
    for (int k = 4; k >= 1; k--) {
        const int64_t c  = kChannels[k - 1];
        // Each decoder stage narrows to the width of the next shallower one; stage 1 has none
        // below it and keeps its own width.
        const int64_t to = k == 1 ? kChannels[0] : kChannels[k - 2];
        blocks[stage("up", k, ".1")]  = conv(c, c, 3);
        // The input is twice as wide because the upsampled map is joined with a skip of the same
        // width.
        blocks[stage("dec", k, ".0")] = conv(2 * c, to, 3);
    }
    blocks["out_conv"] = conv(kChannels[0], image_channels, 1);
}

ggml_tensor* LocalDecoder::forward(GGMLRunnerContext* ctx, ggml_tensor* image, ggml_tensor* features) {
    ggml_context* c = ctx->ggml_ctx;
    auto conv       = [&](const std::string& name, ggml_tensor* x) {
        return std::static_pointer_cast<Conv2d>(blocks.at(name))->forward(ctx, x);
    };
    ggml_tensor* skips[4];
    ggml_tensor* e = image;
    for (int k = 1; k <= 4; k++) {
        e            = ggml_silu(c, conv(stage("enc", k, ".0"), e)); // [W/2^(k-1), H/2^(k-1), C_k, N]
        // The skip is saved before pooling, so it has the size the decoder reaches again after
        // upscaling at the same k.
        skips[k - 1] = e;
        e            = ggml_pool_2d(c, e, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); // [W/2^k, H/2^k, C_k, N]
    }
    // Joining on channels needs equal grids: a 1024-pixel side is pooled to 512, 256, 128 and 64,
    // matching 1024 / 16 patches.
    e = ggml_concat(c, e, features, 2);            // [W/16, H/16, 512 + D, N]
    e = ggml_silu(c, conv("bottleneck.0", e));     // [W/16, H/16, 512, N]
    for (int k = 4; k >= 1; k--) {
        // Doubling undoes exactly one pooling only if that pooling had an even side; 125 would
        // pool to 62 and come back as 124, which no longer fits its skip.
        e = ggml_upscale(c, e, 2, GGML_SCALE_MODE_NEAREST);   // [W/2^(k-1), H/2^(k-1), C, N]
        e = conv(stage("up", k, ".1"), e);
        e = ggml_concat(c, e, skips[k - 1], 2);               // [W/2^(k-1), H/2^(k-1), C + C_k, N]
        e = ggml_silu(c, conv(stage("dec", k, ".0"), e));     // [W/2^(k-1), H/2^(k-1), C_(k-1), N]
    }
    // No activation follows, so output values may have either sign and are not bounded.
    return conv("out_conv", e); // [W, H, c, N]
}

ZImageL2PModel::ZImageL2PModel(ZImageL2PConfig config) : config(std::move(config)) {
    // The parameter has been moved from and hides the member of the same name, so the rest of the
    // body reads this->config.
    const ZImageL2PConfig& c = this->config;
    ZImage::add_embedders_and_blocks(*this, c, kQkNormEps);
    blocks["local_decoder"] = std::make_shared<LocalDecoder>(c.in_channels, c.hidden_size);
}

// These are the two learned filler tokens that forward repeats to pad the sequences; they need the
// hidden width to sit beside real tokens.
void ZImageL2PModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["cap_pad_token"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
    params["x_pad_token"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.hidden_size);
}

ggml_tensor* ZImageL2PModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* pe) {
    ggml_context* c = ctx->ggml_ctx;
    const int     p = config.patch_size;
    const int64_t h = x->ne[1] / p, w = x->ne[0] / p;
    auto unary      = [&](const char* name, ggml_tensor* in) {
        return std::static_pointer_cast<UnaryBlock>(blocks.at(name))->forward(ctx, in);
    };
    auto block = [&](const std::string& name) {
        return std::static_pointer_cast<ZImage::JointTransformerBlock>(blocks.at(name));
    };

    ggml_tensor* img = unary("x_embedder", DiT::patchify(ctx, x, p, p, false)); // [D, h·w, N]
    ggml_tensor* txt = unary("cap_embedder.1", unary("cap_embedder.0", context)); // [D, Lt, N]
    ggml_tensor* t_emb =
        std::static_pointer_cast<TimestepEmbedder>(blocks.at("t_embedder"))->forward(ctx, timesteps); // [256, N]
    mark_graph_cut(txt, "z_image_l2p.prelude", "txt");
    mark_graph_cut(img, "z_image_l2p.prelude", "img");
    mark_graph_cut(t_emb, "z_image_l2p.prelude", "t_emb");

    txt = ZImage::pad_tokens(ctx, txt, params.at("cap_pad_token")); // [D, Lp, N]
    img = ZImage::pad_tokens(ctx, img, params.at("x_pad_token"));   // [D, Ip, N]
    // The offset is the padded caption length, because the padding tokens hold positions in the
    // rotary table too.
    const int64_t lp = txt->ne[1];
    // The table is computed outside the model, so this catches any disagreement about padding
    // before the slices go wrong.
    GGML_ASSERT(txt->ne[1] + img->ne[1] == pe->ne[3]);
    ggml_tensor* pe_txt = ggml_ext_slice(ctx, pe, 3, 0, lp, true);
    ggml_tensor* pe_img = ggml_ext_slice(ctx, pe, 3, lp, pe->ne[3], true);

    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        // The caption refiners are unmodulated and must get a null embedding, while the image
        // refiners and main layers take t_emb.
        txt = block("context_refiner." + n)->forward(ctx, txt, pe_txt, nullptr, nullptr);
        mark_graph_cut(txt, "z_image_l2p.context_refiner." + n, "txt");
    }
    for (int64_t i = 0; i < config.num_refiner_layers; i++) {
        const std::string n = std::to_string(i);
        img = block("noise_refiner." + n)->forward(ctx, img, pe_img, nullptr, t_emb);
        mark_graph_cut(img, "z_image_l2p.noise_refiner." + n, "img");
    }
    // Caption first, image second: the order must match pe, which the main layers use whole.
    ggml_tensor* u = ggml_concat(c, txt, img, 1); // [D, Lp + Ip, N]
    for (int64_t i = 0; i < config.num_layers; i++) {
        const std::string n = std::to_string(i);
        u = block("layers." + n)->forward(ctx, u, pe, nullptr, t_emb);
        mark_graph_cut(u, "z_image_l2p.layers." + n, "txt_img");
    }

    // One feature vector per patch, laid out on the patch grid (tokens are row-major).
    ggml_tensor* features = ggml_ext_slice(ctx, u, 1, lp, lp + h * w, true);              // [D, h·w, N]
    // The slice above dropped the caption and the image filler. For 63 x 63 patches, 3969 of 4000
    // image tokens remain. Width is the faster axis, so token i lands at column i % w, row i / w.
    features = ggml_reshape_4d(c, features, features->ne[0], w, h, features->ne[2]);     // [D, w, h, N]
    // The channels move from the first axis to the third, as the convolutions expect. A permute
    // changes only the strides, so ggml_cont is needed to lay the data out contiguously.
    features = ggml_cont(c, ggml_permute(c, features, 2, 0, 1, 3));                      // [w, h, D, N]
    auto decoder     = std::static_pointer_cast<LocalDecoder>(blocks.at("local_decoder"));
    ggml_tensor* out = decoder->forward(ctx, x, features); // [W, H, 3, N]
    // Callers receive the decoder's output with its sign flipped.
    return ggml_ext_scale(ctx, out, -1.0f);
}

} // namespace ZImageL2P
