// The encoder and decoder of the KL autoencoder and their blocks.

#include <cmath>

#include "core/log.h"
#include "model/vae/auto_encoder_kl.h"
#include "registry/model_registry.h"

namespace {

std::shared_ptr<Conv2d> conv3x3(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{1, 1}, std::pair{1, 1}, std::pair{0, 0});
}

// [W, H, C, N] -> [C, W·H, N]
ggml_tensor* to_tokens(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2], n = x->ne[3];
    // ggml_permute takes the new place of each axis: W goes to 1, H to 2 and C to 0. Position (x,
    // y) becomes token y·W + x. The copy is needed because a reshape takes only contiguous
    // tensors.
    x               = ggml_ext_cont(ctx, ggml_permute(ctx->ggml_ctx, x, 1, 2, 0, 3)); // [C, W, H, N]
    return ggml_reshape_3d(ctx->ggml_ctx, x, c, w * h, n);
}

// [C, W·H, N] -> [W, H, C, N]
ggml_tensor* from_tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t w, int64_t h) {
    // The caller supplies w and h because a token count such as 4096 cannot tell 64x64 from
    // 128x32.
    const int64_t c = x->ne[0], n = x->ne[2];
    x               = ggml_ext_cont(ctx, ggml_permute(ctx->ggml_ctx, x, 1, 0, 2, 3)); // [W·H, C, N]
    return ggml_reshape_4d(ctx->ggml_ctx, x, w, h, c, n);
}

// [W, H, C, T] -> [W·H, T, C, 1]: the frames of every position side by side.
ggml_tensor* frames_inner(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The reshape merges W and H, then the permute swaps C and T, so [64, 64, 512, 14] becomes
    // [4096, 14, 512, 1]. The frames thereby sit on an axis that a 2-D kernel can run along.
    x = ggml_reshape_4d(ctx->ggml_ctx, x, x->ne[0] * x->ne[1], x->ne[2], x->ne[3], 1);
    return ggml_ext_cont(ctx, ggml_permute(ctx->ggml_ctx, x, 0, 2, 1, 3));
}

// [W·H, T, C, 1] -> [W, H, C, T]
ggml_tensor* frames_outer(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t w, int64_t h) {
    x = ggml_ext_cont(ctx, ggml_permute(ctx->ggml_ctx, x, 0, 2, 1, 3)); // [W·H, C, T, 1]
    return ggml_reshape_4d(ctx->ggml_ctx, x, w, h, x->ne[1], x->ne[2]);
}

} // namespace

// ---- ResnetBlock ---------------------------------------------------------------------------

ResnetBlock::ResnetBlock(int64_t in_channels, int64_t out_channels)
    : in_channels(in_channels), out_channels(out_channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(in_channels);
    blocks["conv1"] = conv3x3(in_channels, out_channels);
    blocks["norm2"] = std::make_shared<GroupNorm32>(out_channels);
    blocks["conv2"] = conv3x3(out_channels, out_channels);
    // The shortcut exists only when the widths differ. forward tests the same condition, and the
    // two have to stay in step, or the lookup finds no such block.
    if (in_channels != out_channels) {
        blocks["nin_shortcut"] = conv1x1(in_channels, out_channels);
    }
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<GroupNorm32>(*this, "norm1")->forward(ctx, x);
    // The in-place SiLU overwrites the norm's output, not x, which is still needed for the
    // shortcut below.
    h               = child<Conv2d>(*this, "conv1")->forward(ctx, ggml_silu_inplace(g, h));
    h               = child<GroupNorm32>(*this, "norm2")->forward(ctx, h);
    h               = child<Conv2d>(*this, "conv2")->forward(ctx, ggml_silu_inplace(g, h));
    if (in_channels != out_channels) {
        x = child<Conv2d>(*this, "nin_shortcut")->forward(ctx, x);
    }
    return ggml_add(g, h, x);
}

// ---- AttnBlock -----------------------------------------------------------------------------

AttnBlock::AttnBlock(int64_t in_channels, bool use_linear) : in_channels(in_channels), use_linear(use_linear) {
    blocks["norm"] = std::make_shared<GroupNorm32>(in_channels);
    set_projections(use_linear);
}

// Sets use_linear and the four projections together, since forward chooses its tensor layout from
// the flag. Whole child objects are replaced, so nothing held by the former ones carries over.
void AttnBlock::set_projections(bool linear) {
    use_linear = linear;
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        if (linear) {
            blocks[name] = std::make_shared<Linear>(in_channels, in_channels, true);
        } else {
            blocks[name] = conv1x1(in_channels, in_channels);
        }
    }
}

// Corrects the model-wide choice made at construction from this block's own tensor; with none
// stored, or a rank other than 2 or 4, that choice stands. prefix already ends in its separator,
// unlike the one passed to get_tensor_name.
void AttnBlock::init_params(ggml_context*, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    auto it = tensor_storage_map.find(prefix + "proj_out.weight");
    if (it == tensor_storage_map.end()) {
        return;
    }
    const int n_dims = it->second.n_dims;
    if (n_dims == 2 && !use_linear) {
        set_projections(true);
    } else if (n_dims == 4 && use_linear) {
        set_projections(false);
    }
}

ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int64_t w = x->ne[0], h = x->ne[1];
    ggml_tensor* hn = child<GroupNorm32>(*this, "norm")->forward(ctx, x);
    ggml_tensor *q, *k, *v;
    // A linear layer works on axis 0, so the channels must move there before it. A 1x1 convolution
    // wants them on axis 2 and is applied before the tokens are formed. proj_out below follows the
    // same rule in reverse.
    if (use_linear) {
        ggml_tensor* tokens = to_tokens(ctx, hn); // [C, W·H, N]
        q                   = child<Linear>(*this, "q")->forward(ctx, tokens);
        k                   = child<Linear>(*this, "k")->forward(ctx, tokens);
        v                   = child<Linear>(*this, "v")->forward(ctx, tokens);
    } else {
        q = to_tokens(ctx, child<Conv2d>(*this, "q")->forward(ctx, hn));
        k = to_tokens(ctx, child<Conv2d>(*this, "k")->forward(ctx, hn));
        v = to_tokens(ctx, child<Conv2d>(*this, "v")->forward(ctx, hn));
    }
    // N stays a batch axis, so its entries do not attend to each other. In the temporal decoder N
    // is the frame count, which leaves the mixing of frames to the temporal layers.
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->flash_attn_enabled, 1.0f);
    if (use_linear) {
        a = from_tokens(ctx, child<Linear>(*this, "proj_out")->forward(ctx, a), w, h);
    } else {
        a = child<Conv2d>(*this, "proj_out")->forward(ctx, from_tokens(ctx, a, w, h));
    }
    return ggml_add(ctx->ggml_ctx, x, a);
}

// ---- the temporal decoder's blocks ---------------------------------------------------------

VideoResnetBlock::VideoResnetBlock(int64_t in_channels, int64_t out_channels, int video_kernel_size)
    : ResnetBlock(in_channels, out_channels) {
    // Input and output both have out_channels because this block runs on the spatial block's
    // result. The kernel spans video_kernel_size along the frames and 1 along the positions.
    blocks["time_stack"] = std::make_shared<ResBlock>(out_channels, 0, out_channels, std::pair{video_kernel_size, 1},
                                                      3, false, true);
}

void VideoResnetBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   std::string prefix) {
    ggml_type type = GGML_TYPE_F32;
    auto it        = tensor_storage_map.find(prefix + "mix_factor");
    // A target type other than the GGML_TYPE_COUNT marker takes priority over the stored type.
    // With no stored tensor the weight is F32.
    if (it != tensor_storage_map.end()) {
        type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
    }
    params["mix_factor"] = ggml_new_tensor_1d(ctx, type, 1);
}

// The sigmoid runs on F32, whatever type the weight is held in. A weight of 0 gives a mix of 0.5.
ggml_tensor* VideoResnetBlock::get_alpha(GGMLRunnerContext* ctx) {
    ggml_tensor* mix = params["mix_factor"];
    if (mix->type != GGML_TYPE_F32) {
        mix = ggml_cast(ctx->ggml_ctx, mix, GGML_TYPE_F32);
    }
    return ggml_sigmoid(ctx->ggml_ctx, mix);
}

ggml_tensor* VideoResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t w = x->ne[0], h = x->ne[1];
    ggml_tensor* m  = frames_inner(ctx, ResnetBlock::forward(ctx, x));                  // [W·H, T, C', 1]
    ggml_tensor* t  = child<ResBlock>(*this, "time_stack")->forward(ctx, m, nullptr); // [W·H, T, C', 1]
    // Computes m + (t - m) · alpha: with m = 2, t = 6 and alpha = 0.25 the result is 3. Alpha near
    // 0 keeps the spatial result, near 1 the temporal one. The one-element alpha must be the
    // second operand of ggml_mul, the one that gets broadcast.
    ggml_tensor* out = ggml_add(g, m, ggml_mul(g, ggml_sub(g, t, m), get_alpha(ctx)));
    return frames_outer(ctx, out, w, h);
}

AE3DConv::AE3DConv(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, int video_kernel_size,
                   std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias) {
    // Frame padding of half the kernel keeps the frame count for an odd size: with 3, T + 2·1 - 3
    // + 1 = T. An even size would add a frame and break the reshape in forward, which reuses the
    // old count.
    blocks["time_mix_conv"] = std::make_shared<Conv3d>(
        out_channels, out_channels, std::tuple{video_kernel_size, 1, 1}, std::tuple{1, 1, 1},
        std::tuple{video_kernel_size / 2, 0, 0}, std::tuple{1, 1, 1}, true);
}

ggml_tensor* AE3DConv::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* y  = Conv2d::forward(ctx, x); // [W', H', C', T]
    const int64_t w = y->ne[0], h = y->ne[1];
    y               = frames_inner(ctx, y); // [W'·H', T, C', 1]
    // The 3-D convolution takes [W, H, T, C·N]: positions in W, frames in T.
    const int64_t s = y->ne[0], t = y->ne[1], c = y->ne[2];
    // N is 1 here, so C·N is just C. The extent of 1 stands in for H, which suits a kernel that is
    // 1 wide in both spatial directions.
    y               = ggml_reshape_4d(g, y, s, 1, t, c);
    y               = child<Conv3d>(*this, "time_mix_conv")->forward(ctx, y); // [S, 1, T, C']
    y               = ggml_reshape_4d(g, y, s, t, y->ne[3], 1);
    return frames_outer(ctx, y, w, h);
}

// ---- Encoder -------------------------------------------------------------------------------

Encoder::Encoder(int ch, std::vector<int> ch_mult, int num_res_blocks, int in_channels, int z_channels,
                 bool double_z, bool use_linear_projection)
    : ch(ch),
      ch_mult(std::move(ch_mult)),
      num_res_blocks(num_res_blocks),
      in_channels(in_channels),
      z_channels(z_channels),
      double_z(double_z) {
    // The parameter ch_mult has been moved from and hides the member, so the body has to go
    // through this->ch_mult. The Decoder constructor does the same.
    const int n     = (int)this->ch_mult.size();
    blocks["conv_in"] = conv3x3(in_channels, ch);
    for (int i = 0; i < n; i++) {
        // For ch = 128 and multipliers {1, 2, 4, 4} the levels go 128 to 128, 128 to 256, 256 to
        // 512 and 512 to 512. The first block of a level makes the change.
        const int block_in  = ch * (i == 0 ? 1 : this->ch_mult[i - 1]);
        const int block_out = ch * this->ch_mult[i];
        for (int j = 0; j < num_res_blocks; j++) {
            blocks["down." + std::to_string(i) + ".block." + std::to_string(j)] =
                std::make_shared<ResnetBlock>(j == 0 ? block_in : block_out, block_out);
        }
        // The last level keeps its size: four levels give three halvings, so 512 pixels become 64.
        if (i < n - 1) {
            blocks["down." + std::to_string(i) + ".downsample"] =
                std::make_shared<DownSampleBlock>(block_out, block_out, true);
        }
    }
    const int c          = ch * this->ch_mult[n - 1];
    blocks["mid.block_1"] = std::make_shared<ResnetBlock>(c, c);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(c, use_linear_projection);
    blocks["mid.block_2"] = std::make_shared<ResnetBlock>(c, c);
    blocks["norm_out"]    = std::make_shared<GroupNorm32>(c);
    blocks["conv_out"]    = conv3x3(c, double_z ? 2 * z_channels : z_channels);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int n    = (int)ch_mult.size();
    ggml_tensor* h = child<Conv2d>(*this, "conv_in")->forward(ctx, x);
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < num_res_blocks; j++) {
            h = child<ResnetBlock>(*this, "down." + std::to_string(i) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (i < n - 1) {
            h = child<DownSampleBlock>(*this, "down." + std::to_string(i) + ".downsample")->forward(ctx, h);
        }
    }
    h = child<ResnetBlock>(*this, "mid.block_1")->forward(ctx, h);
    h = child<AttnBlock>(*this, "mid.attn_1")->forward(ctx, h);
    h = child<ResnetBlock>(*this, "mid.block_2")->forward(ctx, h);
    h = ggml_silu_inplace(ctx->ggml_ctx, child<GroupNorm32>(*this, "norm_out")->forward(ctx, h));
    return child<Conv2d>(*this, "conv_out")->forward(ctx, h);
}

// ---- Decoder -------------------------------------------------------------------------------

Decoder::Decoder(int ch, int out_ch, std::vector<int> ch_mult, int num_res_blocks, int z_channels,
                 bool use_linear_projection, bool use_video_decoder, int video_kernel_size)
    : ch(ch),
      out_ch(out_ch),
      ch_mult(std::move(ch_mult)),
      num_res_blocks(num_res_blocks),
      z_channels(z_channels),
      use_video_decoder(use_video_decoder),
      video_kernel_size(video_kernel_size) {
    const int n = (int)this->ch_mult.size();
    const int c = ch * this->ch_mult[n - 1];
    // Constructor-time virtual calls resolve to this class: the hooks are
    // written to read only the members set above.
    blocks["conv_in"]     = conv3x3(z_channels, c);
    blocks["mid.block_1"] = Decoder::get_resnet_block(c, c);
    blocks["mid.attn_1"]  = std::make_shared<AttnBlock>(c, use_linear_projection);
    blocks["mid.block_2"] = Decoder::get_resnet_block(c, c);
    // block_in carries the width from one level to the next, starting at the widest. For ch = 128
    // and multipliers {1, 2, 4, 4}, levels 3 down to 0 go 512 to 512, 512 to 512, 512 to 256 and
    // 256 to 128.
    int block_in          = c;
    for (int i = n - 1; i >= 0; i--) {
        const int block_out = ch * this->ch_mult[i];
        // The bound is inclusive: a level has one residual block more than in the encoder, 3 for
        // num_res_blocks = 2. forward has to use the same bound.
        for (int j = 0; j <= num_res_blocks; j++) {
            blocks["up." + std::to_string(i) + ".block." + std::to_string(j)] =
                Decoder::get_resnet_block(block_in, block_out);
            block_in = block_out;
        }
        if (i > 0) {
            blocks["up." + std::to_string(i) + ".upsample"] = std::make_shared<UpSampleBlock>(block_out, block_out);
        }
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(ch * this->ch_mult[0]);
    blocks["conv_out"] = Decoder::get_conv_out(ch * this->ch_mult[0], out_ch, {3, 3}, {1, 1}, {1, 1});
}

// The use_video_decoder flag picks the layer here, and the constructor calls this class's version
// by name. The flag and video_kernel_size therefore have to be set before the first call, which
// the initialiser list does.
std::shared_ptr<GGMLBlock> Decoder::get_conv_out(int64_t in_channels, int64_t out_channels,
                                                 std::pair<int, int> kernel_size, std::pair<int, int> stride,
                                                 std::pair<int, int> padding) {
    if (use_video_decoder) {
        return std::make_shared<AE3DConv>(in_channels, out_channels, kernel_size, video_kernel_size, stride, padding,
                                          std::pair{1, 1}, true);
    }
    return std::make_shared<Conv2d>(in_channels, out_channels, kernel_size, stride, padding, std::pair{1, 1}, true);
}

std::shared_ptr<GGMLBlock> Decoder::get_resnet_block(int64_t in_channels, int64_t out_channels) {
    if (use_video_decoder) {
        return std::make_shared<VideoResnetBlock>(in_channels, out_channels, video_kernel_size);
    }
    return std::make_shared<ResnetBlock>(in_channels, out_channels);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    const int n    = (int)ch_mult.size();
    ggml_tensor* h = child<Conv2d>(*this, "conv_in")->forward(ctx, z);
    h              = child<ResnetBlock>(*this, "mid.block_1")->forward(ctx, h);
    h              = child<AttnBlock>(*this, "mid.attn_1")->forward(ctx, h);
    h              = child<ResnetBlock>(*this, "mid.block_2")->forward(ctx, h);
    for (int i = n - 1; i >= 0; i--) {
        for (int j = 0; j <= num_res_blocks; j++) {
            // The lookup by base type also serves VideoResnetBlock, whose overridden forward then
            // runs the temporal part as well.
            h = child<ResnetBlock>(*this, "up." + std::to_string(i) + ".block." + std::to_string(j))->forward(ctx, h);
        }
        if (i > 0) {
            h = child<UpSampleBlock>(*this, "up." + std::to_string(i) + ".upsample")->forward(ctx, h);
        }
    }
    h = ggml_silu_inplace(ctx->ggml_ctx, child<GroupNorm32>(*this, "norm_out")->forward(ctx, h));
    // This may be an AE3DConv, which derives from Conv2d, so the virtual call adds the convolution
    // along the frames.
    return child<Conv2d>(*this, "conv_out")->forward(ctx, h);
}

// ---- AutoEncoderKLModel --------------------------------------------------------------------

AutoEncoderKLModel::AutoEncoderKLModel(VXVersion version, bool decode_only, bool use_linear_projection,
                                       bool use_video_decoder, const TensorStorageMap& tensor_storage_map,
                                       const std::string& prefix)
    : version(version), decode_only(decode_only), use_video_decoder(use_video_decoder) {
    // Transformers take 16-channel latents (32 when patchified), except those on the SD family's 4 channels.
    const ModelTraits& traits = version_traits(version);
    // Three outcomes: the default 4 channels, 32 with quantisation convolutions for patched
    // latents, or 16 without them. embed_dim stays at 4 in the last case, where no convolution is
    // built from it.
    if (traits.is_dit && !traits.dit_on_sd_kl_latents) {
        if (traits.patchified_kl_latents) {
            z_channels = embed_dim = 32;
        } else {
            z_channels = 16;
            use_quant  = false;
        }
    }
    if (use_video_decoder) {
        use_quant = false;
    }
    // The default goes in first because detect_decoder_ch leaves the value alone when it cannot
    // work one out. Only the decoder takes the detected width; the encoder is built with ch.
    decoder_ch = ch;
    detect_decoder_ch(tensor_storage_map, prefix, decoder_ch);

    blocks["decoder"] = std::make_shared<Decoder>(decoder_ch, out_ch, ch_mult, num_res_blocks, z_channels,
                                                  use_linear_projection, use_video_decoder, 3);
    if (use_quant) {
        blocks["post_quant_conv"] = conv1x1(z_channels, embed_dim);
    }
    // Without these blocks encode has nothing to look up, so it must not be called on a
    // decode-only model; AutoEncoderKL::_compute asserts this.
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(ch, ch_mult, num_res_blocks, in_channels, z_channels, double_z,
                                                      use_linear_projection);
        if (use_quant) {
            // The convolution runs on the raw encoder output, so with double_z it covers the mean
            // and log-variance channels together.
            blocks["quant_conv"] = double_z ? conv1x1(2 * embed_dim, 2 * z_channels) : conv1x1(embed_dim, z_channels);
        }
    }
}

std::string AutoEncoderKLModel::get_tensor_name(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

void AutoEncoderKLModel::detect_decoder_ch(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                           int& ch) const {
    const std::string name = get_tensor_name(prefix, "decoder.conv_in.weight");
    auto it                = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end() || it->second.n_dims < 4 || it->second.ne[3] < 1) {
        return;
    }
    // Axis 3 of a convolution weight is its output channel count, here ch times the last
    // multiplier: 512 / 4 gives 128 and 384 / 4 gives 96. A remainder means the multipliers do not
    // fit, and the caller's value stays. The ch assigned below is the reference parameter, which
    // hides the member.
    const int64_t d = it->second.ne[3];
    const int m     = ch_mult.back();
    if (m >= 1 && d % m == 0 && d / m <= INT32_MAX) {
        ch = (int)(d / m);
        LOG_INFO("vae decoder: ch = %d", ch);
        return;
    }
    LOG_WARN("vae decoder: failed to infer ch from %s (%lld / %d)", name.c_str(), (long long)d, m);
}

bool AutoEncoderKLModel::patched_latents() const {
    const ModelTraits* traits = find_model_traits(version);
    return traits != nullptr && traits->patchified_kl_latents;
}

ggml_tensor* AutoEncoderKLModel::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g = ctx->ggml_ctx;
    ggml_tensor* h  = child<Encoder>(*this, "encoder")->forward(ctx, x);
    if (use_quant) {
        h = child<Conv2d>(*this, "quant_conv")->forward(ctx, h);
    }
    if (patched_latents()) {
        // Only the mean survives: the log-variance half is dropped inside the graph, so this
        // format is not sampled afterwards.
        ggml_tensor* mean = ggml_ext_chunk(ctx, h, 2, 2)[0]; // [w, h, C, N]
        const int64_t w2 = mean->ne[0] / 2, h2 = mean->ne[1] / 2, c = mean->ne[2], n = mean->ne[3];
        // The integer division above gives the even size: 17 becomes 2·8 = 16. The cropped view
        // keeps the old strides and so has gaps, which is why it is copied before the reshape.
        if (mean->ne[0] != 2 * w2 || mean->ne[1] != 2 * h2) {
            // An odd side drops its last column or row.
            mean = ggml_ext_cont(ctx, ggml_view_4d(g, mean, 2 * w2, 2 * h2, c, n, mean->nb[1], mean->nb[2],
                                                   mean->nb[3], 0));
        }
        // Splits W into (px, x) and H into (py, y), with y sharing the last axis with C and N. The
        // permutes gather px and py into one axis of 4 and move it behind the positions. Channel 3
        // at column 5, row 2 has px = 1 and py = 0, so it lands in channel 3·4 + 0·2 + 1 = 13 at
        // column 2, row 1.
        mean = ggml_reshape_4d(g, mean, 2, w2, 2, h2 * c * n);
        mean = ggml_ext_cont(ctx, ggml_permute(g, mean, 0, 2, 1, 3)); // [2 (px), 2 (py), w/2, ...]
        mean = ggml_reshape_4d(g, mean, 4, w2 * h2, c, n);
        mean = ggml_ext_cont(ctx, ggml_permute(g, mean, 1, 0, 2, 3)); // [(w/2)·(h/2), 4, C, N]
        h    = ggml_reshape_4d(g, mean, w2, h2, 4 * c, n);
    }
    return h;
}

ggml_tensor* AutoEncoderKLModel::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* g = ctx->ggml_ctx;
    if (patched_latents()) {
        // Runs the folding of encode backwards, from [w, h, 128, N] to [2w, 2h, 32, N]. Channel 13
        // at column 2, row 1 splits into c = 3, py = 0 and px = 1, and returns to channel 3 at
        // column 2·2 + 1 = 5, row 2·1 + 0 = 2.
        const int64_t w = z->ne[0], h = z->ne[1], c = z->ne[2] / 4, n = z->ne[3];
        z               = ggml_reshape_4d(g, z, w * h, 4, c, n);
        z               = ggml_ext_cont(ctx, ggml_permute(g, z, 1, 0, 2, 3)); // [4, w·h, C, N]
        z               = ggml_reshape_4d(g, z, 2, 2, w, h * c * n);
        z               = ggml_ext_cont(ctx, ggml_permute(g, z, 0, 2, 1, 3)); // [2, w, 2, h·C·N]
        z               = ggml_reshape_4d(g, z, 2 * w, 2 * h, c, n);
    }
    // Has to follow the unfolding, as this convolution takes z_channels channels, 32 rather than
    // 128 for the patched format.
    if (use_quant) {
        z = child<Conv2d>(*this, "post_quant_conv")->forward(ctx, z);
    }
    ggml_set_name(z, "bench-start");
    ggml_tensor* out = child<Decoder>(*this, "decoder")->forward(ctx, z);
    ggml_set_name(out, "bench-end");
    return out;
}
