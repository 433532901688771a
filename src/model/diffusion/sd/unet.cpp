// The SD-family UNet: configuration detection, network construction and
// forward, and the runner.

#include "model/diffusion/sd/unet.h"

#include <algorithm>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "core/log.h"
#include "model/diffusion/sd/animatediff.h"
#include "model/diffusion/sd/unet_video.h"
#include "registry/model_registry.h"

using vx::ggml_graph_cut::mark_graph_cut;

// ---- UNetConfig --------------------------------------------------------------------------

namespace {

// Derives the network's sizes from the model version and the stored tensors, builds the UNet from
// them and runs it on host tensors. The constructor lays out the blocks and records them in
// input_blocks_ and output_blocks_; forward replays those records, so both share one numbering and
// one order of skips. skip_shapes walks the input records to tell which control tensors fit. In
// the runner, compute has check_inputs_fit refuse unsuitable inputs, then build_graph turns the
// rest into graph inputs and calls forward.
bool is_sd2_shaped(VXVersion v) { return version_traits(v).unet_base == UNetBase::SD2; }

// The versions listed here get one residual block per level, three levels and no middle block,
// whatever their family branch in detect_from_weights chose.
bool is_tiny(VXVersion v) {
    return v == VERSION_SD1_TINY_UNET || v == VERSION_SD2_TINY_UNET || v == VERSION_SDXS_512_DS ||
           v == VERSION_SDXS_09;
}

// First extent as the network sees it: packed 4-bit tensors hold two values per element.
int64_t logical_ne0(const TensorStorage& t) {
    // A packed width of 160 elements therefore counts as 320. Only the first extent is packed, so
    // callers read the other extents directly.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

} // namespace

// Works from the general to the particular: family defaults, then traits and the tiny layout, then
// stored tensors, whose shapes win over what was assumed. A tensor that is missing or has another
// rank leaves the earlier value in place.
UNetConfig UNetConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                           VXVersion version) {
    UNetConfig c;
    c.version = version;

    if (is_sd2_shaped(version)) {
        c.context_dim           = 1024;
        // The -1 marks the head count as open; head_split then derives it from the fixed width of
        // 64 channels per head.
        c.num_heads             = -1;
        c.num_head_channels     = 64;
        c.use_linear_projection = true;
    } else if (has_sdxl_unet(version)) {
        c.context_dim           = 2048;
        // The entries are downsampling factors, not sizes: with {4, 2} the full-resolution level,
        // factor 1, has no attention.
        c.attention_resolutions = {4, 2};
        c.channel_mult          = {1, 2, 4};
        c.transformer_depth     = version == VERSION_SDXL_VEGA ? std::vector<int>{1, 1, 2} : std::vector<int>{1, 2, 10};
        c.num_heads             = -1;
        c.num_head_channels     = 64;
        c.use_linear_projection = true;
    } else if (version == VERSION_SVD) {
        c.in_channels           = 8;
        c.out_channels          = 4;
        c.context_dim           = 1024;
        c.adm_in_channels       = 768;
        c.num_heads             = -1;
        c.num_head_channels     = 64;
        c.use_linear_projection = true;
    }

    // These input widths are still provisional, since the kernel of the first convolution replaces
    // them below when it is stored.
    if (const ModelTraits* traits = find_model_traits(version)) {
        if (traits->is_inpaint) {
            c.in_channels = 9;
        } else if (traits->is_unet_edit) {
            c.in_channels = 8;
        }
    }

    // Has to follow the family branches, because it overwrites the channel multipliers and, for
    // one version, the attention factors they set.
    if (is_tiny(version)) {
        c.num_res_blocks = 1;
        c.channel_mult   = {1, 2, 4};
        c.tiny_unet      = true;
        if (version == VERSION_SDXS_512_DS) {
            c.attention_resolutions = {4, 2};
        }
    }

    const std::string base = prefix.empty() ? std::string() : prefix + ".";
    // Looks up a tensor below the prefix and returns null unless its rank matches, so the extents
    // read from it have the meaning expected.
    auto stored            = [&](const std::string& name, int n_dims) -> const TensorStorage* {
        auto it = tensor_storage_map.find(base + name);
        if (it == tensor_storage_map.end() || it->second.n_dims != n_dims) {
            return nullptr;
        }
        return &it->second;
    };
    auto present = [&](const std::string& name) { return tensor_storage_map.find(base + name) != tensor_storage_map.end(); };

    // One tensor stands for the whole motion model. The middle module is looked for only when that
    // one exists, so the mid flag is not raised here without the motion flag.
    if (present("motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight")) {
        c.has_motion_module    = true;
        c.has_motion_mid_block = present("motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight");
    }
    if (const TensorStorage* t = stored("input_blocks.0.0.weight", 4)) {
        // Convolution weights are stored as [kernel W, kernel H, in, out], hence inputs in ne[2]
        // and outputs in ne[3]. With 320 outputs the time embedding is set to 1280.
        c.in_channels    = (int)t->ne[2];
        c.model_channels = (int)t->ne[3];
        c.time_embed_dim = 4 * c.model_channels;
    }
    if (const TensorStorage* t = stored("time_embed.0.weight", 2)) {
        // Linear weights are [in, out]; the input width may be packed, the output width is not.
        // This follows the guess of four times the model width and replaces it with the stored
        // value.
        c.model_channels = (int)logical_ne0(*t);
        c.time_embed_dim = (int)t->ne[1];
    }
    if (const TensorStorage* t = stored("label_emb.0.0.weight", 2)) {
        c.adm_in_channels = (int)logical_ne0(*t);
        c.time_embed_dim  = (int)t->ne[1];
    }
    if (const TensorStorage* t = stored("out.2.weight", 4)) {
        c.out_channels = (int)t->ne[3];
    }
    // The key projection of a cross-attention takes the text condition as input, so its first
    // extent is the context width. The first match decides, which presumes that the
    // cross-attentions share one width.
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.rfind(prefix, 0) == 0 && name.find("attn2.to_k.weight") != std::string::npos && t.n_dims == 2) {
            c.context_dim = (int)logical_ne0(t);
            break;
        }
    }

    LOG_VERBOSE("unet: in_channels = %d, out_channels = %d, model_channels = %d, time_embed_dim = %d, "
                "context_dim = %d, adm_in_channels = %d, num_res_blocks = %d, tiny_unet = %s",
                c.in_channels, c.out_channels, c.model_channels, c.time_embed_dim, c.context_dim, c.adm_in_channels,
                c.num_res_blocks, c.tiny_unet ? "true" : "false");
    return c;
}

// Returns {head count, channels per head}. With 8 fixed heads, 320 channels give {8, 40}; with 64
// channels per head, 640 give {10, 64}. The integer division expects the channels to be a multiple
// of the divisor.
std::pair<int64_t, int64_t> UNetConfig::head_split(int64_t channels) const {
    if (num_head_channels == -1) {
        return {num_heads, channels / num_heads};
    }
    return {channels / num_head_channels, num_head_channels};
}

bool UNetConfig::has_label_emb() const { return has_sdxl_label_embedding(version); }

// ---- UnetModelBlock: construction --------------------------------------------------------

namespace {

// ds is the current downsampling factor, 1 at full size and doubled by each downsampler.
bool has_attention(const UNetConfig& c, int ds) {
    return std::find(c.attention_resolutions.begin(), c.attention_resolutions.end(), ds) !=
           c.attention_resolutions.end();
}

// Gives names such as "input_blocks.4.1": block 4, second part. Part 0 is the residual or
// resampling block and part 1 the transformer, if there is one.
std::string child_name(const char* stem, int index, int sub) {
    return std::string(stem) + "." + std::to_string(index) + "." + std::to_string(sub);
}

} // namespace

// The choice between the two types must match resblock_forward, whose static cast follows the same
// is_video test and checks nothing at run time.
std::shared_ptr<GGMLBlock> UnetModelBlock::make_resblock(int64_t in, int64_t out) const {
    if (config.is_video()) {
        return std::make_shared<VideoResBlock>(in, config.time_embed_dim, out, std::pair{3, 3}, 3, 2);
    }
    return std::make_shared<ResBlock>(in, config.time_embed_dim, out, std::pair{3, 3}, 2);
}

// Pairs with attention_layer_forward in the same way: the type built here is the type cast to
// there.
std::shared_ptr<GGMLBlock> UnetModelBlock::make_transformer(int64_t channels, int64_t depth) const {
    auto [n_head, d_head] = config.head_split(channels);
    if (config.is_video()) {
        return std::make_shared<SpatialVideoTransformer>(channels, n_head, d_head, depth, config.context_dim,
                                                         config.use_linear_projection, 1, 10000);
    }
    // Where the split gives five heads, this version uses a single head over all channels: 320
    // channels go from 5 x 64 to 1 x 320.
    if (config.version == VERSION_SDXS_09 && n_head == 5) {
        n_head = 1;
        d_head = channels;
    }
    return std::make_shared<SpatialTransformer>(channels, n_head, d_head, depth, config.context_dim,
                                                config.use_linear_projection);
}

// Creates the blocks in the order forward runs them, tracking width, resolution and skips as it
// goes. The indices are part of the stored tensor names, so a changed count would leave blocks
// without their weights.
UnetModelBlock::UnetModelBlock(UNetConfig cfg) : config(std::move(cfg)) {
    const int64_t mc     = config.model_channels;
    const int64_t temb   = config.time_embed_dim;
    const int levels     = (int)config.channel_mult.size();
    const bool ssd1b     = config.version == VERSION_SDXL_SSD1B;
    // Reads one entry per level, so transformer_depth needs an entry for each level that has
    // attention.
    auto depth_at        = [&](int level) { return (int64_t)config.transformer_depth[level]; };

    blocks["time_embed.0"] = std::make_shared<Linear>(mc, temb, true);
    blocks["time_embed.2"] = std::make_shared<Linear>(temb, temb, true);
    if (config.has_label_emb()) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(config.adm_in_channels, temb, true);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(temb, temb, true);
    }
    blocks["input_blocks.0.0"] = std::make_shared<Conv2d>(config.in_channels, mc, std::pair{3, 3}, std::pair{1, 1},
                                                          std::pair{1, 1}, std::pair{1, 1}, true);

    int64_t ch = mc;
    // Widths of the feature maps forward will keep for the output side, starting with the first
    // convolution. Each push here must match a push to hs in forward.
    std::vector<int64_t> skips{mc};
    int index = 0;
    int ds    = 1;
    for (int i = 0; i < levels; i++) {
        const int64_t width = config.channel_mult[i] * mc;
        for (int r = 0; r < config.num_res_blocks; r++) {
            index++;
            blocks[child_name("input_blocks", index, 0)] = make_resblock(ch, width);
            ch                                           = width;
            const bool attention                         = has_attention(config, ds);
            if (attention) {
                // This variant uses four layers at level 2, whatever transformer_depth holds.
                const int64_t depth                          = (ssd1b && i == 2) ? 4 : depth_at(i);
                blocks[child_name("input_blocks", index, 1)] = make_transformer(ch, depth);
            }
            input_blocks_.push_back({index, i, false, attention});
            skips.push_back(ch);
            // The tiny networks leave out the second residual block but keep its number free, so
            // level 0 uses block 1 and puts its downsampler at 3, as with two residual blocks.
            if (config.tiny_unet) {
                index++;
            }
        }
        // The deepest level has no downsampler; its output goes on at the same size.
        if (i != levels - 1) {
            index++;
            blocks[child_name("input_blocks", index, 0)] = std::make_shared<DownSampleBlock>((int)ch, (int)ch);
            input_blocks_.push_back({index, i, true, false});
            skips.push_back(ch);
            // Doubled only after the downsampler is recorded, so the attention test of the next
            // level sees the new factor.
            ds *= 2;
        }
    }

    if (!config.tiny_unet) {
        blocks["middle_block.0"] = make_resblock(ch, ch);
        // Two versions stop after a single residual block. forward notices this by looking for
        // "middle_block.1", not by testing the version again.
        if (config.version != VERSION_SDXL_VEGA && !ssd1b) {
            blocks["middle_block.1"] = make_transformer(ch, config.transformer_depth.back());
            blocks["middle_block.2"] = make_resblock(ch, ch);
        }
    }

    int out_index = 0;
    for (int i = levels - 1; i >= 0; i--) {
        const int64_t width = config.channel_mult[i] * mc;
        // One block more than on the input side, to use up the skip of the downsampler or of the
        // first convolution. Four levels of two residual blocks push 1 + 8 + 3 = 12 skips, and 4 x
        // 3 output blocks take them.
        for (int j = 0; j <= config.num_res_blocks; j++) {
            const int64_t skip                               = skips.back();
            skips.pop_back();
            // The skip is joined along the channels before this block, so its input is the sum of
            // both widths: 1280 + 1280 gives 2560.
            blocks[child_name("output_blocks", out_index, 0)] = make_resblock(ch + skip, width);
            ch                                               = width;
            // The attention flag is settled while ds still belongs to this level, before the
            // upsampler halves it. The last field names the graph cut and changes only when a tiny
            // network numbers its upsampler separately.
            OutputBlock block{out_index, i, has_attention(config, ds), "", out_index};
            // The upsampler follows the last part of its block: part 1 behind a lone residual
            // block, part 2 behind a transformer.
            int sub = 1;
            if (block.attention) {
                int64_t depth = depth_at(i);
                if (ssd1b && i == 1 && (j == 1 || j == 2)) {
                    depth = 1;
                } else if (ssd1b && i == 2 && (j == 0 || j == 1)) {
                    depth = 4;
                }
                blocks[child_name("output_blocks", out_index, 1)] = make_transformer(ch, depth);
                sub                                               = 2;
            }
            if (i > 0 && j == config.num_res_blocks) {
                int up_index = out_index;
                // In a tiny network the upsampler takes the next block number. After output block
                // 1 it becomes "output_blocks.2.1", even if that block has attention, and the
                // following level starts at 3.
                if (config.tiny_unet) {
                    if (out_index == 1) {
                        sub = 1;
                    }
                    up_index = out_index + 1;
                    out_index++;
                }
                block.upsampler         = child_name("output_blocks", up_index, sub);
                block.cut_index         = up_index;
                blocks[block.upsampler] = std::make_shared<UpSampleBlock>((int)ch, (int)ch);
                ds /= 2;
            }
            output_blocks_.push_back(block);
            out_index++;
        }
    }

    blocks["out.0"] = std::make_shared<GroupNorm32>(ch);
    // ch now holds channel_mult[0] * mc while this convolution expects mc, so the first multiplier
    // has to be 1.
    blocks["out.2"] = std::make_shared<Conv2d>(mc, config.out_channels, std::pair{3, 3}, std::pair{1, 1},
                                               std::pair{1, 1}, std::pair{1, 1}, true);

    if (config.has_motion_module) {
        // The modules take the widths of the levels they follow: for the SD 1.x
        // UNet {320, 640, 1280, 1280} down, the reverse up and 1280 in the middle.
        AnimateDiff::MotionModuleConfig motion;
        motion.down_channels.clear();
        for (int m : config.channel_mult) {
            motion.down_channels.push_back((int64_t)m * mc);
        }
        // The output side runs from the deepest level up, so its widths are the input widths
        // reversed.
        motion.up_channels.assign(motion.down_channels.rbegin(), motion.down_channels.rend());
        motion.mid_channels     = motion.down_channels.back();
        motion.has_mid_block    = config.has_motion_mid_block;
        blocks["motion_module"] = std::make_shared<AnimateDiff::AnimateDiffModel>(motion);
    }
}

// Lists the extents of each feature map that takes a control tensor, in the order forward pushes
// them, with the middle one last. It must follow any change to the pushes in forward.
std::vector<UnetModelBlock::SkipShape> UnetModelBlock::skip_shapes(int64_t w, int64_t h) const {
    std::vector<SkipShape> out{{w, h, config.model_channels}};
    for (const InputBlock& b : input_blocks_) {
        if (b.down) {
            // The stride-2 convolution with padding 1 rounds up.
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        // Downsamplers keep the width of their level, so the same formula serves both kinds of
        // block.
        out.push_back({w, h, (int64_t)config.channel_mult[b.level] * config.model_channels});
    }
    // The middle entry is also present for tiny networks, because forward adds the last control at
    // that point with or without a middle block.
    out.push_back({w, h, (int64_t)config.channel_mult.back() * config.model_channels});
    return out;
}

// Returns an empty string when the frame count can be evaluated, else a message for the caller to
// log.
std::string UnetModelBlock::unsupported_frames_reason(int frames, int64_t batch) const {
    const std::string counts = std::to_string(frames) + " frames, batch of " + std::to_string(batch);
    if (config.is_video()) {
        // Every spatial-video transformer sees exactly one clip.
        if (frames != batch) {
            return "SVD evaluates one clip of the whole batch (" + counts + ")";
        }
        return {};
    }
    // A single frame passes without further tests, since forward then skips the motion modules
    // altogether.
    if (config.has_motion_module && frames > 1) {
        // The default length applies because the constructor leaves that field of the motion
        // configuration untouched.
        const int most = AnimateDiff::MotionModuleConfig().pos_encoding_length;
        if (frames != batch) {
            return "AnimateDiff motion modules evaluate one clip of the whole batch (" + counts + ")";
        }
        if (frames > most) {
            return "AnimateDiff motion modules position at most " + std::to_string(most) + " frames, got " +
                   std::to_string(frames);
        }
    }
    return {};
}

// ---- UnetModelBlock: forward -------------------------------------------------------------

ggml_tensor* UnetModelBlock::resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                              ggml_tensor* emb, int num_video_frames) {
    if (config.is_video()) {
        return std::static_pointer_cast<VideoResBlock>(blocks[name])->forward(ctx, x, emb, num_video_frames);
    }
    return std::static_pointer_cast<ResBlock>(blocks[name])->forward(ctx, x, emb);
}

ggml_tensor* UnetModelBlock::attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                                     ggml_tensor* context, int num_video_frames) {
    if (config.is_video()) {
        return std::static_pointer_cast<SpatialVideoTransformer>(blocks[name])
            ->forward(ctx, x, context, num_video_frames);
    }
    return std::static_pointer_cast<SpatialTransformer>(blocks[name])->forward(ctx, x, context);
}

// Returns x unchanged when the motion model or the named module is absent. This lets forward ask
// for the middle module without knowing whether it was built.
ggml_tensor* UnetModelBlock::motion_module_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                                   int num_video_frames) {
    auto motion = blocks.find("motion_module");
    if (motion == blocks.end()) {
        return x;
    }
    auto module = motion->second->blocks.find(name);
    if (module == motion->second->blocks.end()) {
        return x;
    }
    return std::static_pointer_cast<AnimateDiff::MotionModule>(module->second)->forward(ctx, x, num_video_frames);
}

// Runs input blocks, middle and output blocks in turn, with hs as a stack between the two sides.
// Context, concatenated channels and y are first repeated to the batch size n, so one condition
// can serve several latents.
ggml_tensor* UnetModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                     int num_video_frames, std::vector<ggml_tensor*> controls,
                                     float control_strength) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n = x->ne[3];
    auto linear     = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };

    // The batch of a context lies in its third extent, unlike that of x, where it is the fourth.
    if (context != nullptr && context->ne[2] != n) {
        context = ggml_repeat_4d(g, context, context->ne[0], context->ne[1], n, 1); // [C, L, N]
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != n) {
            c_concat = ggml_repeat_4d(g, c_concat, c_concat->ne[0], c_concat->ne[1], c_concat->ne[2], n);
        }
        // Joined along the channels: a 4-channel latent with 5 extra channels feeds a network of 9
        // inputs.
        x = ggml_concat(g, x, c_concat, 2); // [W, H, C + C', N]
    }
    if (y != nullptr && y->ne[1] != n) {
        y = ggml_repeat_4d(g, y, y->ne[0], n, 1, 1); // [adm, N]
    }

    ggml_tensor* t_emb = ggml_ext_timestep_embedding(ctx, timesteps, (int)config.model_channels, 10000, 1.0f);
    ggml_tensor* emb   = linear("time_embed.0")->forward(ctx, t_emb);
    emb                = ggml_silu_inplace(g, emb);
    emb                = linear("time_embed.2")->forward(ctx, emb); // [time_embed_dim, N]
    if (y != nullptr) {
        ggml_tensor* label = linear("label_emb.0.0")->forward(ctx, y);
        label              = ggml_silu_inplace(g, label);
        label              = linear("label_emb.0.2")->forward(ctx, label);
        // ggml_add broadcasts only its second operand. With one timestep and several labels, the
        // embedding has the smaller batch and must go second.
        emb = emb->ne[1] >= label->ne[1] ? ggml_add(g, emb, label) : ggml_add(g, label, emb);
    }

    // With a single frame the modules are left out even when loaded, as there is nothing to attend
    // across.
    const bool motion = config.has_motion_module && num_video_frames > 1;
    const int levels  = (int)config.channel_mult.size();

    std::vector<ggml_tensor*> hs;
    ggml_tensor* h = std::static_pointer_cast<Conv2d>(blocks["input_blocks.0.0"])->forward(ctx, x);
    mark_graph_cut(h, "unet.input_blocks.0", "h");
    hs.push_back(h);

    for (const InputBlock& b : input_blocks_) {
        if (b.down) {
            h = std::static_pointer_cast<DownSampleBlock>(blocks[child_name("input_blocks", b.index, 0)])
                    ->forward(ctx, h);
        } else {
            h = resblock_forward(child_name("input_blocks", b.index, 0), ctx, h, emb, num_video_frames);
            if (b.attention) {
                h = attention_layer_forward(child_name("input_blocks", b.index, 1), ctx, h, context,
                                            num_video_frames);
            }
            // Input numbering advances by three per level: two places for residual blocks, then
            // the downsampler. Block 5 gives p = 1 and l = 1, hence
            // "down_blocks.1.motion_modules.1".
            const int p = (b.index - 1) % 3;
            const int l = (b.index - 1) / 3;
            if (motion && l < levels && p < config.num_res_blocks) {
                h = motion_module_forward("down_blocks." + std::to_string(l) + ".motion_modules." + std::to_string(p),
                                          ctx, h, num_video_frames);
            }
        }
        mark_graph_cut(h, "unet.input_blocks." + std::to_string(b.index), "h");
        // Pushed after attention and motion, so the output side receives the finished feature map
        // of the block.
        hs.push_back(h);
    }

    if (!config.tiny_unet) {
        h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
        if (blocks.count("middle_block.1") != 0) {
            h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
            h = resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
        }
        if (motion) {
            h = motion_module_forward("mid_block.motion_modules.0", ctx, h, num_video_frames);
        }
    }
    mark_graph_cut(h, "unet.middle_block", "h");
    // The last control belongs to the middle of the network; the others follow the order of the
    // skips.
    if (!controls.empty()) {
        h = ggml_add(g, h, ggml_scale(g, controls.back(), control_strength));
    }

    // Starts at the control of the newest skip and counts down as hs is popped. Of 13 controls,
    // number 12 went to the middle and 11 down to 0 go to the skips.
    int control_index = (int)controls.size() - 2;
    for (const OutputBlock& b : output_blocks_) {
        ggml_tensor* skip = hs.back();
        hs.pop_back();
        if (!controls.empty()) {
            skip = ggml_add(g, skip, ggml_scale(g, controls[control_index], control_strength));
            control_index--;
        }
        // Both maps must agree in width and height here, which is why check_inputs_fit demands a
        // latent size divisible by the total downsampling factor.
        h = ggml_concat(g, h, skip, 2); // [W, H, C + C_skip, N]
        h = resblock_forward(child_name("output_blocks", b.index, 0), ctx, h, emb, num_video_frames);
        if (b.attention) {
            h = attention_layer_forward(child_name("output_blocks", b.index, 1), ctx, h, context, num_video_frames);
        }
        // Output numbering also advances by three per level, but level 0 here is the deepest,
        // matching the reversed up_channels. Block 7 gives p = 1 and l = 2, hence
        // "up_blocks.2.motion_modules.1".
        const int p = b.index % 3;
        const int l = b.index / 3;
        if (motion && l < levels && p <= config.num_res_blocks) {
            h = motion_module_forward("up_blocks." + std::to_string(l) + ".motion_modules." + std::to_string(p), ctx,
                                      h, num_video_frames);
        }
        // The upsampler comes after the motion module, which thus works at the smaller size of its
        // own level.
        if (!b.upsampler.empty()) {
            h = std::static_pointer_cast<UpSampleBlock>(blocks[b.upsampler])->forward(ctx, h); // [2W, 2H, C, N]
        }
        mark_graph_cut(h, "unet.output_blocks." + std::to_string(b.cut_index), "h");
    }

    h = std::static_pointer_cast<GroupNorm32>(blocks["out.0"])->forward(ctx, h);
    h = ggml_silu_inplace(g, h);
    h = std::static_pointer_cast<Conv2d>(blocks["out.2"])->forward(ctx, h); // [W, H, out_channels, N]
    ggml_set_name(h, "bench-end");
    return h;
}

// ---- UNetModelRunner ---------------------------------------------------------------------

UNetModelRunner::UNetModelRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, VXVersion version,
                                 std::shared_ptr<DeviceResidencyManager> residency_manager)
    : DiffusionModelRunner(backend, prefix, std::move(residency_manager)),
      unet_config(UNetConfig::detect_from_weights(tensor_storage_map, prefix, version)),
      unet(unet_config) {
    // Uses the configuration detected above, the same one check_inputs_fit compares the inputs
    // with.
    unet.init(params_ctx, tensor_storage_map, prefix);
}

void UNetModelRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string prefix) {
    unet.get_param_tensors(tensors, prefix);
}

vx::Tensor<float> UNetModelRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    // Must come first, because x and timesteps are dereferenced below without a test of their own.
    check_inputs(diffusion_params);
    const UNetExtra& extra = required_extra<UNetExtra>(diffusion_params);
    // A null pointer becomes an empty tensor, so the other overload can take plain references.
    const vx::Tensor<float> ip_tokens =
        extra.ip_adapter_tokens != nullptr ? *extra.ip_adapter_tokens : vx::Tensor<float>();
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, or_empty(diffusion_params.context),
                   or_empty(diffusion_params.c_concat), or_empty(diffusion_params.y), extra.num_video_frames,
                   or_empty(extra.controls), extra.control_strength, ip_tokens, extra.ip_adapter_strength);
}

namespace {

// Extents of a host tensor as the graph input sees them: rank 5 folds its last two.
std::vector<int64_t> graph_extents(const vx::Tensor<float>& t) {
    std::vector<int64_t> ne(t.shape().begin(), t.shape().end());
    // Frames and batch end up in one extent: [64, 64, 4, 14, 1] becomes [64, 64, 4, 14]. Lower
    // ranks are filled with ones, so [768, 77] becomes [768, 77, 1, 1].
    if (ne.size() == 5) {
        ne[3] *= ne[4];
        ne.pop_back();
    }
    ne.resize(4, 1);
    return ne;
}

// A batch of b entries repeats to n.
bool repeats_to(int64_t n, int64_t b) {
    // For n = 4, batches of 1, 2 and 4 pass and 3 does not. Testing b first keeps an empty batch
    // from causing a division by zero.
    return b > 0 && n % b == 0;
}

} // namespace

// Returns the first mismatch as text, or an empty string when the inputs fit. It tests in advance
// what the graph operations need, so that a bad shape ends in a message before any graph is built.
std::string UNetModelRunner::check_inputs_fit(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                              const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                              const vx::Tensor<float>& y, int num_video_frames,
                                              const std::vector<vx::Tensor<float>>& controls) const {
    auto shape = [](const vx::Tensor<float>& t) { return vx::tensor_shape_to_string(t.shape()); };
    if (x.dim() < 3 || x.dim() > 5 || x.numel() == 0) {
        return "x must be a non-empty [W, H, C, N], got " + shape(x);
    }
    const std::vector<int64_t> xn = graph_extents(x);
    const int64_t n               = xn[3];
    // -1 stands for the whole batch as one clip; build_graph resolves it in the same way.
    const int frames              = num_video_frames == -1 ? (int)n : num_video_frames;
    std::string reason            = unet.unsupported_frames_reason(frames, n);
    if (!reason.empty()) {
        return reason;
    }
    // One halving per level but the last: four levels need multiples of 8, three need multiples of
    // 4. Otherwise a width of 65 would shrink to 33, grow back to 66 and no longer match its skip.
    const int64_t factor = int64_t(1) << (unet_config.channel_mult.size() - 1);
    if (xn[0] % factor != 0 || xn[1] % factor != 0) {
        return "latent " + std::to_string(xn[0]) + "x" + std::to_string(xn[1]) + " is not a multiple of " +
               std::to_string(factor);
    }
    // A single timestep serves the whole batch, since its embedding can be broadcast.
    if (timesteps.numel() != n && timesteps.numel() != 1) {
        return "expected 1 or " + std::to_string(n) + " timesteps, got " + std::to_string(timesteps.numel());
    }
    int64_t channels = xn[2];
    if (!c_concat.empty()) {
        const std::vector<int64_t> cn = graph_extents(c_concat);
        if (cn[0] != xn[0] || cn[1] != xn[1] || !repeats_to(n, cn[3])) {
            return "c_concat " + shape(c_concat) + " does not fit x " + shape(x);
        }
        // Added up because forward joins both along the channels before the first convolution.
        channels += cn[2];
    }
    if (channels != unet_config.in_channels) {
        return "the network takes " + std::to_string(unet_config.in_channels) + " input channels, got " +
               std::to_string(channels);
    }
    if (!context.empty()) {
        const std::vector<int64_t> cn = graph_extents(context);
        // The batch is the third extent here, so the fourth has to be 1.
        if (cn[0] != unet_config.context_dim || cn[3] != 1 || !repeats_to(n, cn[2])) {
            return "context " + shape(context) + " does not fit (width " + std::to_string(unet_config.context_dim) +
                   ", batch 1 or " + std::to_string(n) + ")";
        }
    } else if (!unet_config.attention_resolutions.empty()) {
        return "the network needs a context";
    }
    if (!y.empty()) {
        const std::vector<int64_t> yn = graph_extents(y);
        // y and the label embedding have to come together: forward runs the "label_emb" layers
        // exactly when y is given, and they exist only in networks built with them.
        if (!unet_config.has_label_emb()) {
            return "y given to a network without a label embedding";
        }
        if (yn[0] != unet_config.adm_in_channels || yn[2] != 1 || yn[3] != 1 || !repeats_to(n, yn[1])) {
            return "y " + shape(y) + " does not fit (width " + std::to_string(unet_config.adm_in_channels) + ")";
        }
    } else if (unet_config.has_label_emb()) {
        return "the network needs the vector conditioning y";
    }
    if (!controls.empty()) {
        // One control per skip plus one for the middle, so four levels of two residual blocks need
        // 13. Each must have the exact size of its skip; only the batch may be smaller, as it can
        // be broadcast.
        const auto skips = unet.skip_shapes(xn[0], xn[1]);
        if (controls.size() != skips.size()) {
            return "expected " + std::to_string(skips.size()) + " control tensors, got " +
                   std::to_string(controls.size());
        }
        for (size_t i = 0; i < controls.size(); i++) {
            const std::vector<int64_t> cn = graph_extents(controls[i]);
            if (cn[0] != skips[i].w || cn[1] != skips[i].h || cn[2] != skips[i].c || !repeats_to(n, cn[3])) {
                return "control tensor " + std::to_string(i) + " " + shape(controls[i]) + " does not fit its skip [" +
                       std::to_string(skips[i].w) + ", " + std::to_string(skips[i].h) + ", " +
                       std::to_string(skips[i].c) + "]";
            }
        }
    }
    return {};
}

vx::Tensor<float> UNetModelRunner::compute(int n_threads, const vx::Tensor<float>& x,
                                           const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                           const vx::Tensor<float>& c_concat, const vx::Tensor<float>& y,
                                           int num_video_frames, const std::vector<vx::Tensor<float>>& controls,
                                           float control_strength, const vx::Tensor<float>& ip_adapter_tokens,
                                           float ip_adapter_strength) {
    const std::string reason =
        check_inputs_fit(x, timesteps, context, c_concat, y, num_video_frames, controls);
    // A mismatch is logged and answered with an empty tensor, so callers have to test the result
    // before using it.
    if (!reason.empty()) {
        LOG_ERROR("unet: %s", reason.c_str());
        return {};
    }
    // The builder captures the arguments by reference and is therefore only valid while this call
    // lasts.
    return run_graph(
        [&] {
            return build_graph(x, timesteps, context, c_concat, y, num_video_frames, controls, control_strength,
                               ip_adapter_tokens, ip_adapter_strength);
        },
        n_threads, x);
}

ggml_cgraph* UNetModelRunner::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& timesteps,
                                          const vx::Tensor<float>& context, const vx::Tensor<float>& c_concat,
                                          const vx::Tensor<float>& y, int num_video_frames,
                                          const std::vector<vx::Tensor<float>>& controls, float control_strength,
                                          const vx::Tensor<float>& ip_adapter_tokens, float ip_adapter_strength) {
    ggml_cgraph* gf         = new_graph_custom(102400);
    ggml_tensor* x_in       = make_optional_input(x);
    ggml_tensor* t_in       = make_optional_input(timesteps);
    ggml_tensor* context_in = make_optional_input(context);
    ggml_tensor* concat_in  = make_optional_input(c_concat);
    ggml_tensor* y_in       = make_optional_input(y);
    ggml_tensor* ip_in      = make_optional_input(ip_adapter_tokens);
    std::vector<ggml_tensor*> control_in;
    // The order is kept, because forward pairs controls with skips by position alone.
    for (const auto& c : controls) {
        control_in.push_back(make_optional_input(c));
    }
    // Resolved after x has become a graph input, whose fourth extent already holds frames and
    // batch together.
    if (num_video_frames == -1) {
        num_video_frames = (int)x_in->ne[3];
    }

    GGMLRunnerContext ctx   = get_context(gf);
    // The adapter tokens and their strength travel in the runner context instead of being passed
    // to unet.forward, so they have to be set before that call.
    ctx.ip_adapter_tokens   = ip_in;
    ctx.ip_adapter_strength = ip_adapter_strength;
    ggml_tensor* out =
        unet.forward(&ctx, x_in, t_in, context_in, concat_in, y_in, num_video_frames, control_in, control_strength);
    // Adds the output together with everything it depends on, so no other tensor has to be
    // registered here.
    ggml_build_forward_expand(gf, out);
    return gf;
}
