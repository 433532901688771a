/*
 * Turns a checkpoint's tensor names into a configuration, builds the network from it and runs
 * images through it. The configuration decides both which layers the RRDBNet constructor registers
 * and which ones its forward looks up, so the two have to change together. An image passes the
 * checks in compute, then build_graph wraps it as a graph input and the network's forward adds the
 * operations, marking cut points between stages. The runner can exist without a network, so its
 * methods test the pointer before using it.
 */
#include "model/upscaler/esrgan.h"

#include <algorithm>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/upscaler/upscaler_common.h"

namespace {

using vx::ggml_graph_cut::mark_graph_cut;

// Stride 1 with padding 1 keeps W and H unchanged, which the residual additions and the joining of
// channels rely on.
std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

// The cast is unchecked and at() throws on an unknown name, so the name must be one the block's
// constructor registered as a Conv2d.
ggml_tensor* conv(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<Conv2d>(block.blocks.at(name))->forward(ctx, x);
}

// The last argument makes the operation in-place: it overwrites x. Callers here pass a fresh
// convolution output that nothing else reads; a tensor still needed for a residual must not be
// passed.
ggml_tensor* lrelu(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return ggml_leaky_relu(ctx->ggml_ctx, x, 0.2f, true);
}

} // namespace

// Only the scale and the block count are taken from the catalogue; the channel counts keep their
// defaults.
ESRGANConfig ESRGANConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    ESRGANConfig config;
    auto         has = [&](const char* name) {
        return tensor_storage_map.find(vx::upscaler::full_name(prefix, name)) != tensor_storage_map.end();
    };
    const int  blocks     = vx::upscaler::block_count(tensor_storage_map, vx::upscaler::full_name(prefix, "body."));
    const bool has_blocks = blocks >= 1;
    if (has_blocks) {
        config.num_block = blocks;
    }
    const bool up2        = has("conv_up2.weight");
    const bool up1        = has("conv_up1.weight");
    const bool recognised = has_blocks || has("conv_first.weight") || has("conv_hr.weight") || has("conv_last.weight");
    // Without any known name the defaults stand, scale 4 included. A catalogue with only
    // conv_first.weight gets past this test and ends with scale 1 and the default 23 blocks.
    if (!(up2 || up1 || recognised)) {
        return ESRGANConfig{};
    }
    config.scale = up2 ? 4 : (up1 ? 2 : 1);
    LOG_VERBOSE("esrgan: scale = %d, num_block = %d, num_in_ch = %d, num_out_ch = %d, num_feat = %d, num_grow_ch = %d",
                config.scale, config.num_block, config.num_in_ch, config.num_out_ch, config.num_feat,
                config.num_grow_ch);
    return config;
}

// ---- blocks ------------------------------------------------------------------------------

ResidualDenseBlock::ResidualDenseBlock(int num_feat, int num_grow_ch) : num_feat(num_feat), num_grow_ch(num_grow_ch) {
    // With 64 features and a growth of 32 the four inputs are 64, 96, 128 and 160 channels wide,
    // and conv5 brings 192 back to 64 so that its output can be added to x.
    for (int i = 0; i < 4; ++i) {
        blocks["conv" + std::to_string(i + 1)] = conv3x3(num_feat + i * num_grow_ch, num_grow_ch);
    }
    blocks["conv5"] = conv3x3(num_feat + 4 * num_grow_ch, num_feat);
}

ggml_tensor* ResidualDenseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // One tensor holds the growing features: each convolution reads the
    // channels written so far, and its output is copied in behind them (a
    // concatenation would copy every earlier channel again each time).
    ggml_context* c = ctx->ggml_ctx;
    // The in-place writes take offsets below 1 GB and strides in 32 bits:
    // features of a larger image are joined instead.
    const int64_t all_channels = num_feat + 4 * num_grow_ch;
    // With 192 channels a pixel takes 768 bytes, so 1024x1024 (about 805 million bytes) stays in
    // place and 1184x1184 (about 1077 million) is joined. The batch size is left out because the
    // offsets and strides stay within one image. Both paths must compute the same result.
    if (x->ne[0] * x->ne[1] * all_channels * int64_t(sizeof(float)) >= (int64_t(1) << 30)) {
        ggml_tensor* features = x;
        for (int i = 1; i <= 4; ++i) {
            ggml_tensor* a = lrelu(ctx, conv(*this, "conv" + std::to_string(i), ctx, features));
            features       = ggml_concat(c, features, a, 2); // [W, H, nf + i*gc, N]
        }
        ggml_tensor* out = ggml_ext_scale(ctx, conv(*this, "conv5", ctx, features), 0.2f); // [W, H, nf, N]
        return ggml_add(c, out, x);
    }
    // Padding makes a new tensor with the free channels behind a copy of x, so the writes below
    // leave x intact for the closing addition.
    ggml_tensor* features = ggml_pad(c, x, 0, 0, 4 * num_grow_ch, 0); // [W, H, nf + 4*gc, N]
    for (int i = 1; i <= 4; ++i) {
        const int64_t channels = num_feat + (i - 1) * num_grow_ch;
        // The view starts at offset 0 and covers just the channels filled so far. Taking it from
        // the latest `features` makes the previous write a dependency, so the graph runs that
        // write before this read.
        ggml_tensor*  in       = ggml_view_4d(c, features, x->ne[0], x->ne[1], channels, x->ne[3], features->nb[1],
                                              features->nb[2], features->nb[3], 0); // [W, H, nf + (i-1)*gc, N]
        ggml_tensor*  a        = lrelu(ctx, conv(*this, "conv" + std::to_string(i), ctx, in));
        // For i = 3 the offset is 128 channels, so the output fills channels 128 to 159. The
        // result must be assigned back: reading the older tensor would drop the write from the
        // graph's dependencies.
        features = ggml_set_inplace(c, features, a, features->nb[1], features->nb[2], features->nb[3],
                                    size_t(channels) * features->nb[2]);
    }
    ggml_tensor* out = ggml_ext_scale(ctx, conv(*this, "conv5", ctx, features), 0.2f); // [W, H, nf, N]
    return ggml_add(ctx->ggml_ctx, out, x);
}

RRDB::RRDB(int num_feat, int num_grow_ch) {
    for (const char* name : {"rdb1", "rdb2", "rdb3"}) {
        blocks[name] = std::make_shared<ResidualDenseBlock>(num_feat, num_grow_ch);
    }
}

ggml_tensor* RRDB::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* out = x;
    for (const char* name : {"rdb1", "rdb2", "rdb3"}) {
        out = std::static_pointer_cast<ResidualDenseBlock>(blocks.at(name))->forward(ctx, out);
    }
    // The skip adds the block's original input, not the last dense block's input; each dense block
    // has already added its own residual.
    return ggml_add(ctx->ggml_ctx, ggml_ext_scale(ctx, out, 0.2f), x);
}

RRDBNet::RRDBNet(const ESRGANConfig& config) : config(config) {
    const int nf         = config.num_feat;
    blocks["conv_first"] = conv3x3(config.num_in_ch, nf);
    for (int i = 0; i < config.num_block; ++i) {
        blocks["body." + std::to_string(i)] = std::make_shared<RRDB>(nf, config.num_grow_ch);
    }
    blocks["conv_body"] = conv3x3(nf, nf);
    // Scale 2 registers conv_up1 alone and scale 4 both, matching the tests in forward.
    if (config.scale > 1) {
        blocks["conv_up1"] = conv3x3(nf, nf);
    }
    if (config.scale == 4) {
        blocks["conv_up2"] = conv3x3(nf, nf);
    }
    blocks["conv_hr"]   = conv3x3(nf, nf);
    blocks["conv_last"] = conv3x3(nf, config.num_out_ch);
}

ggml_tensor* RRDBNet::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* feat = conv(*this, "conv_first", ctx, x); // [W, H, nf, N]
    mark_graph_cut(feat, "esrgan.prelude", "feat");
    ggml_tensor* t = feat;
    for (int i = 0; i < config.num_block; ++i) {
        t = std::static_pointer_cast<RRDB>(blocks.at("body." + std::to_string(i)))->forward(ctx, t);
        mark_graph_cut(t, "esrgan.body." + std::to_string(i), "feat");
    }
    // The long skip: `feat` still holds the output of conv_first, which is why the loop above
    // works on `t`.
    feat = ggml_add(ctx->ggml_ctx, feat, conv(*this, "conv_body", ctx, t));
    mark_graph_cut(feat, "esrgan.body.out", "feat");
    if (config.scale > 1) {
        // Enlarging comes before the convolution, so conv_up1 already works on the doubled size.
        // Scale 4 repeats the step instead of enlarging by 4 at once.
        feat = ggml_upscale(ctx->ggml_ctx, feat, 2, GGML_SCALE_MODE_NEAREST); // [2W, H2, nf, N]
        feat = lrelu(ctx, conv(*this, "conv_up1", ctx, feat));
        mark_graph_cut(feat, "esrgan.up1", "feat");
    }
    if (config.scale == 4) {
        feat = ggml_upscale(ctx->ggml_ctx, feat, 2, GGML_SCALE_MODE_NEAREST); // [4W, 4H, nf, N]
        feat = lrelu(ctx, conv(*this, "conv_up2", ctx, feat));
        mark_graph_cut(feat, "esrgan.up2", "feat");
    }
    ggml_tensor* out = conv(*this, "conv_last", ctx, lrelu(ctx, conv(*this, "conv_hr", ctx, feat))); // [sW, sH, out, N]
    mark_graph_cut(out, "esrgan.final", "out");
    return out;
}

// ---- runner ------------------------------------------------------------------------------

ESRGAN::ESRGAN(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
               std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      config(ESRGANConfig::detect_from_weights(tensor_storage_map, "")) {
    // Returning here leaves rrdb_net_ null; the object stays usable, but build_graph gives null
    // and compute an empty tensor.
    if (config.num_block > kMaxBlocks) {
        LOG_ERROR("esrgan: %d blocks is more than the %d a network can hold", config.num_block, kMaxBlocks);
        return;
    }
    rrdb_net_ = std::make_unique<RRDBNet>(config);
    rrdb_net_->init(params_ctx, tensor_storage_map, "");
}

ESRGAN::~ESRGAN() {
    // The network goes before the GGMLRunner base, in whose parameter context it was initialised.
    rrdb_net_.reset();
}

void ESRGAN::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (rrdb_net_) {
        rrdb_net_->get_param_tensors(tensors, "");
    }
}

ggml_cgraph* ESRGAN::build_graph(const vx::Tensor<float>& x) {
    if (!rrdb_net_) {
        return nullptr;
    }
    ggml_cgraph*      gf    = new_graph_custom(65536);
    ggml_tensor*      input = make_optional_input(x); // [W, H, C, N]
    GGMLRunnerContext ctx   = get_context();
    ggml_build_forward_expand(gf, rrdb_net_->forward(&ctx, input));
    return gf;
}

vx::Tensor<float> ESRGAN::compute(int n_threads, const vx::Tensor<float>& x) {
    if (!rrdb_net_) {
        LOG_ERROR("esrgan: no network to run");
        return {};
    }
    const std::string problem = vx::upscaler::image_problem(x, config.num_in_ch);
    // Checked before any graph is built, since the first convolution has a fixed number of input
    // channels.
    if (!problem.empty()) {
        LOG_ERROR("esrgan: %s (input shape %s)", problem.c_str(), vx::tensor_shape_to_string(x.shape()).c_str());
        return {};
    }
    auto result = GGMLRunner::compute([&] { return build_graph(x); }, n_threads, false, false);
    // The input's rank is passed on so that trailing dimensions of size one, such as a batch of 1,
    // can be put back on the result.
    return restore_trailing_singleton_dims(std::move(result), static_cast<int>(x.dim()));
}
