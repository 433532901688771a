/*
 * Recovers the network's sizes from the names and shapes of a checkpoint's tensors, builds blocks
 * to match and runs images through them. The runner's constructor creates the network only if
 * accepts passes the detected sizes; get_param_tensors, build_graph and compute each test that it
 * exists. compute checks the image, then build_graph lays out the nodes through MoSRNet::forward,
 * where a shortcut and a chain of gated blocks both start from the image and meet just before the
 * upsampling convolution. The index arithmetic in detect_from_weights mirrors the block names set
 * in the MoSRNet constructor, so the two have to change together.
 */
#include "model/upscaler/mosr.h"

#include <cmath>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/upscaler/upscaler_common.h"

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Stride 1 with padding k / 2 keeps width and height for odd k: 3 pads by 1, 1 pads by 0. The
// additions and products of the two paths rely on that.
std::shared_ptr<Conv2d> conv2d(int64_t in, int64_t out, int k) {
    return std::make_shared<Conv2d>(in, out, std::pair{k, k}, std::pair{1, 1}, std::pair{k / 2, k / 2});
}

// at() throws on an unknown name, where operator[] would insert a null block. The cast is
// unchecked, so the name must belong to a UnaryBlock; MoSRConvBlock and MoSRGatedCNNBlock are not,
// and MoSRNet::forward casts those to their own types instead.
ggml_tensor* run(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}

// v * tanh(softplus(v))
ggml_tensor* mish(GGMLRunnerContext* ctx, ggml_tensor* v) {
    return ggml_mul(ctx->ggml_ctx, v, ggml_tanh(ctx->ggml_ctx, ggml_softplus(ctx->ggml_ctx, v)));
}

// Computes x - 0.5 as a new node, leaving x itself unchanged for its other readers. Both residual
// additions, in the gated block and at the end of the body, use it.
ggml_tensor* shift_half_down(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_scale_bias(ctx->ggml_ctx, x, 1.0f, -0.5f);
}

} // namespace

MoSRConfig MoSRConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // Starts from the defaults, so after an early return only n_block = 0 tells that detection
    // failed; the other fields still look plausible.
    MoSRConfig config;
    auto       marker = [&](const char* name) -> const TensorStorage* {
        auto it = tensor_storage_map.find(vx::upscaler::full_name(prefix, name));
        return it != tensor_storage_map.end() && it->second.n_dims == 4 ? &it->second : nullptr;
    };
    const TensorStorage* first     = marker("gblocks.0.weight");
    const TensorStorage* fc1       = marker("gblocks.1.fc1.weight");
    const TensorStorage* dw        = marker("gblocks.1.conv.weight");
    const TensorStorage* upsampler = marker("upsampler.0.weight");
    if (!first || !fc1 || !dw || !upsampler) {
        config.n_block = 0;
        return config;
    }
    // The highest index the network uses is n_block + 5 and block_count returns the highest index
    // + 1, hence the 6: 24 gated blocks end at gblocks.29, and 30 - 6 = 24. A checkpoint with
    // fewer entries gives zero or less, which accepts refuses.
    config.n_block     = vx::upscaler::block_count(tensor_storage_map, vx::upscaler::full_name(prefix, "gblocks.")) - 6;
    // Convolution weights are stored as [kernel W, kernel H, in, out], so ne[2] is the input width
    // and ne[3] the output width.
    config.in_ch       = static_cast<int>(first->ne[2]);
    config.dim         = static_cast<int>(first->ne[3]);
    // fc1 produces gate and value together, so its output width is twice hidden: 192 gives 96.
    config.hidden      = static_cast<int>(fc1->ne[3]) / 2;
    config.conv_ch     = static_cast<int>(dw->ne[3]);
    config.kernel_size = static_cast<int>(dw->ne[0]);
    const int    u     = static_cast<int>(upsampler->ne[3]);
    // The upsampler has in_ch * scale² output channels: 48 with 3 image channels gives sqrt(16) =
    // 4. The test for zero avoids a division by zero.
    const double s     = config.in_ch != 0 ? std::round(std::sqrt(static_cast<double>(u) / config.in_ch)) : 0.0;
    // The bound comes before the cast because converting a double that does not fit an int is
    // undefined; a NaN also ends as 0.
    const int    si    = std::isfinite(s) && s < 65536.0 ? static_cast<int>(s) : 0;
    // Multiplying back rejects rounded roots: 50 channels also round to 4, but 3 * 4 * 4 = 48, so
    // the scale becomes 0. The product is formed in 64 bits.
    config.scale       = static_cast<int64_t>(config.in_ch) * si * si == u ? si : 0;
    LOG_VERBOSE("mosr: scale = %d, n_block = %d, in_ch = %d, dim = %d, hidden = %d, conv_ch = %d, kernel_size = %d",
                config.scale, config.n_block, config.in_ch, config.dim, config.hidden, config.conv_ch,
                config.kernel_size);
    return config;
}

// ---- blocks ------------------------------------------------------------------------------

MoSRLayerNorm2d::MoSRLayerNorm2d(int64_t channels) : channels(channels) {}

void MoSRLayerNorm2d::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* MoSRLayerNorm2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    // The normalisation works along the first dimension, so channels move there and back
    // afterwards. ggml_permute only changes strides; ggml_cont writes the values out in the new
    // order.
    x               = ggml_cont(c, ggml_permute(c, x, 1, 2, 0, 3)); // [C, W, H, N]
    x               = ggml_ext_layer_norm(ctx, x, params["weight"], params["bias"], 1e-6f);
    return ggml_cont(c, ggml_permute(c, x, 2, 0, 1, 3)); // [W, H, C, N]
}

MoSRDepthwiseConv2d::MoSRDepthwiseConv2d(int64_t channels, int kernel_size)
    : channels(channels), kernel_size(kernel_size) {}

void MoSRDepthwiseConv2d::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kernel_size, kernel_size, 1, channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* MoSRDepthwiseConv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // An odd kernel keeps the size: 7 pads by 3, and W + 6 - 7 + 1 = W. An even one would add a
    // pixel, and the result would no longer fit the other channels in MoSRGatedCNNBlock.
    const int pad = kernel_size / 2;
    // As many groups as channels gives each channel its own kernel. The input is made contiguous
    // first because the gated block passes a view whose images, in a batch, are not adjacent in
    // memory.
    return ggml_ext_conv_2d_grouped(ctx, ggml_cont(ctx->ggml_ctx, x), params["weight"], params["bias"],
                                    static_cast<int>(channels), 1, 1, pad, pad, 1, 1, true, false, false, 1.0f);
}

// The names must equal the checkpoint's. forward applies mish after each of the two 3x3
// convolutions; it has no weights and so no entry here.
MoSRConvBlock::MoSRConvBlock(int64_t in_channels, int64_t out_channels) {
    blocks["block.0"] = conv2d(in_channels, out_channels, 3);
    blocks["block.2"] = conv2d(out_channels, out_channels, 3);
    blocks["conv11"]  = conv2d(in_channels, out_channels, 1);
}

ggml_tensor* MoSRConvBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = mish(ctx, run(*this, "block.0", ctx, x));
    y              = mish(ctx, run(*this, "block.2", ctx, y));
    return ggml_add(ctx->ggml_ctx, y, run(*this, "conv11", ctx, x));
}

MoSRGatedCNNBlock::MoSRGatedCNNBlock(int dim, int hidden, int conv_ch, int kernel_size)
    : hidden(hidden), conv_ch(conv_ch) {
    blocks["norm"] = std::make_shared<MoSRLayerNorm2d>(dim);
    blocks["fc1"]  = conv2d(dim, 2 * hidden, 3);
    blocks["conv"] = std::make_shared<MoSRDepthwiseConv2d>(conv_ch, kernel_size);
    blocks["fc2"]  = conv2d(hidden, dim, 3);
}

// With hidden = 96 and conv_ch = 64, fc1 gives 192 channels: 0-95 are the gate, 96-127 pass
// unchanged and 128-191 go through the depthwise convolution.
ggml_tensor* MoSRGatedCNNBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c        = ctx->ggml_ctx;
    ggml_tensor*  h        = run(*this, "fc1", ctx, run(*this, "norm", ctx, x)); // [W, H, 2*hidden, N]
    // Cuts a channel range out of h without copying, by offsetting into its data and keeping its
    // strides.
    auto          channels = [&](int64_t from, int64_t to) {                     // [W, H, to - from, N]
        return ggml_view_4d(c, h, h->ne[0], h->ne[1], to - from, h->ne[3], h->nb[1], h->nb[2], h->nb[3],
                                     from * h->nb[2]);
    };
    ggml_tensor* g  = channels(0, hidden);
    ggml_tensor* c2 = run(*this, "conv", ctx, channels(2 * hidden - conv_ch, 2 * hidden)); // [W, H, conv_ch, N]
    ggml_tensor* m  = c2;
    // With conv_ch equal to hidden the convolution covers the whole value part, and the untouched
    // slice would have no channels. Otherwise that slice goes first, which keeps the channel order
    // fc2 was trained on.
    if (conv_ch < hidden) {
        m = ggml_concat(c, ggml_cont(c, channels(hidden, 2 * hidden - conv_ch)), c2, 2); // [W, H, hidden, N]
    }
    ggml_tensor* y = ggml_mul(c, m, mish(ctx, ggml_cont(c, g)));
    y              = mish(ctx, run(*this, "fc2", ctx, y)); // [W, H, dim, N]
    // The residual is the block's raw input, not the normalised one.
    return ggml_add(c, y, shift_half_down(ctx, x));
}

// The tail skips indices n + 2 and n + 4, where forward applies mish. For n = 24 the convolutions
// are gblocks.25, 27 and 29.
MoSRNet::MoSRNet(const MoSRConfig& config) : config(config) {
    const int n         = config.n_block;
    blocks["gblocks.0"] = conv2d(config.in_ch, config.dim, 3);
    for (int i = 1; i <= n; ++i) {
        blocks["gblocks." + std::to_string(i)] =
            std::make_shared<MoSRGatedCNNBlock>(config.dim, config.hidden, config.conv_ch, config.kernel_size);
    }
    blocks["gblocks." + std::to_string(n + 1)] = conv2d(config.dim, 2 * config.dim, 3);
    blocks["gblocks." + std::to_string(n + 3)] = conv2d(2 * config.dim, config.dim, 3);
    blocks["gblocks." + std::to_string(n + 5)] = conv2d(config.dim, config.dim, 1);
    blocks["shortcut"]                         = std::make_shared<MoSRConvBlock>(config.in_ch, config.dim);
    blocks["upsampler.0"] = conv2d(config.dim, static_cast<int64_t>(config.in_ch) * config.scale * config.scale, 3);
}

// Splits the channel index into c, i and j and moves j next to x and i next to y, two axes at a
// time because a tensor has four dimensions. With r = 2, channel 6 = 1*4 + 1*2 + 0 at (3, 1) lands
// in channel 1 at (6, 3). Each permute needs its ggml_cont, since ggml_reshape_4d accepts
// contiguous tensors only.
ggml_tensor* MoSRNet::pixel_shuffle(ggml_context* ctx, ggml_tensor* x, int r) {
    const int64_t w = x->ne[0], h = x->ne[1], n = x->ne[3];
    const int64_t ch = x->ne[2] / (static_cast<int64_t>(r) * r);
    x                = ggml_reshape_4d(ctx, x, w, h, r, n * ch * r);     // [W, H, r(j), r(i)*C*N]
    x                = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)); // [r(j), W, H, r(i)*C*N]
    x                = ggml_reshape_4d(ctx, x, w * r, h, r, n * ch);     // [W*r, H, r(i), C*N]
    x                = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [W*r, r(i), H, C*N]
    return ggml_reshape_4d(ctx, x, w * r, h * r, ch, n);                 // [W*r, H*r, C, N]
}

ggml_tensor* MoSRNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int     n     = config.n_block;
    ggml_context* c     = ctx->ggml_ctx;
    auto          block = [&](int i, ggml_tensor* t) { return run(*this, "gblocks." + std::to_string(i), ctx, t); };

    // The shortcut reads the image itself, not the features, and its result is held until the body
    // is summed.
    ggml_tensor* skip = std::static_pointer_cast<MoSRConvBlock>(blocks.at("shortcut"))->forward(ctx, x);
    mark_graph_cut(skip, "mosr.shortcut", "skip");
    ggml_tensor* feat = block(0, x); // [W, H, dim, N]
    mark_graph_cut(feat, "mosr.prelude", "feat");
    for (int i = 1; i <= n; ++i) {
        feat =
            std::static_pointer_cast<MoSRGatedCNNBlock>(blocks.at("gblocks." + std::to_string(i)))->forward(ctx, feat);
        mark_graph_cut(feat, "mosr.gblocks." + std::to_string(i), "feat");
    }
    ggml_tensor* t    = mish(ctx, block(n + 1, feat)); // [W, H, 2*dim, N]
    t                 = mish(ctx, block(n + 3, t));    // [W, H, dim, N]
    t                 = block(n + 5, t);
    ggml_tensor* body = ggml_add(c, t, shift_half_down(ctx, skip));
    mark_graph_cut(body, "mosr.body.out", "feat");
    // For scale 4 and a 64x48 RGB image the convolution gives [64, 48, 48, N] and the shuffle
    // [256, 192, 3, N].
    ggml_tensor* out = pixel_shuffle(c, run(*this, "upsampler.0", ctx, body), config.scale); // [sW, sH, in_ch, N]
    mark_graph_cut(out, "mosr.final", "out");
    return out;
}

// ---- runner ------------------------------------------------------------------------------

bool MoSR::accepts(const MoSRConfig& config) {
    // Beyond the sizes the network is defined for: positive widths, and an odd
    // kernel, whose padding keeps the image size.
    return config.in_ch == 3 && config.scale >= 1 && config.n_block >= 1 && config.n_block <= kMaxBlocks &&
           config.dim >= 1 && config.hidden >= 1 && config.conv_ch >= 1 && config.conv_ch <= config.hidden &&
           config.kernel_size >= 1 && config.kernel_size % 2 == 1;
}

// Refused sizes leave net_ null without throwing, so the owner has to check network() or an empty
// result. init creates the weight tensors that get_param_tensors later hands out.
MoSR::MoSR(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(MoSRConfig::detect_from_weights(tensor_storage_map, "")) {
    if (!accepts(config)) {
        return;
    }
    net_ = std::make_unique<MoSRNet>(config);
    net_->init(params_ctx, tensor_storage_map, "");
}

MoSR::~MoSR() {
    net_.reset();
}

void MoSR::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (net_) {
        net_->get_param_tensors(tensors, "");
    }
}

ggml_cgraph* MoSR::build_graph(const vx::Tensor<float>& x) {
    if (!net_) {
        return nullptr;
    }
    ggml_cgraph*      gf    = new_graph_custom(65536);
    ggml_tensor*      input = make_optional_input(x); // [W, H, C, N]
    GGMLRunnerContext ctx   = get_context();
    ggml_build_forward_expand(gf, net_->forward(&ctx, input));
    return gf;
}

// The checks come before any graph is built, so a wrong channel count ends in a log line rather
// than inside a convolution.
vx::Tensor<float> MoSR::compute(int n_threads, const vx::Tensor<float>& x) {
    if (!net_) {
        LOG_ERROR("mosr: no network to run");
        return {};
    }
    const std::string problem = vx::upscaler::image_problem(x, config.in_ch);
    if (!problem.empty()) {
        LOG_ERROR("mosr: %s (input shape %s)", problem.c_str(), vx::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    // The base class is named because this method hides its compute. The lambda holds x by
    // reference, so x must outlive the run.
    auto result = GGMLRunner::compute([&] { return build_graph(x); }, n_threads, false, false);
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(x.dim()));
}
