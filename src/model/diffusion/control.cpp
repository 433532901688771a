// The ControlNet network and runner, with the union form's detection and fusion.

#include "model/diffusion/control.h"

#include "core/log.h"
#include "core/tensor/tensor_ggml.h"
#include "registry/model_registry.h"

namespace {

// Computes, from a latent and a control image, one feature tensor per encoder block and one for
// the middle block. The runner settles the configuration from the model version and the stored
// weights, builds the network once, and for each compute call checks the inputs, builds a graph
// and copies the results to the host. The encoded control image is cached by the first run and
// reused by later ones until reset_controls drops it. A union model also needs set_control_type to
// succeed before compute.
constexpr size_t kControlNetGraphSize = 327680;
// The key under which build_graph stores the encoded hint, and under which inputs_fit, build_graph
// and compute look it up.
constexpr char   kGuidedHintCacheName[] = "controlnet.guided_hint";

// The logical first extent of a stored weight: packed 4-bit weights hold two values a byte.
int64_t logical_ne0(const TensorStorage& t) { return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0]; }

// The widths a file states over those of its version: the base channels and
// the time-embedding width from "time_embed.0", the text width from the first
// cross-attention key projection and the pooled width from "label_emb.0.0",
// so that a ControlNet of a reduced UNet lines up with that UNet.
ControlNetConfig with_stored_widths(ControlNetConfig c, const OrderedMap<std::string, TensorStorage>& tensors,
                                    const std::string& prefix) {
    // An empty prefix must not add a dot, or no name would match.
    const std::string key_prefix = prefix.empty() ? "" : prefix + ".";
    auto stored = [&](const std::string& name) -> const TensorStorage* {
        const auto found = tensors.find(key_prefix + name);
        // A tensor that is absent or not two-dimensional counts as not stated, and the version's
        // own value stays.
        return found == tensors.end() || found->second.n_dims != 2 ? nullptr : &found->second;
    };
    if (const TensorStorage* t = stored("time_embed.0.weight")) {
        // The first time layer maps the base channels to the embedding width, so this one weight
        // states both: extents of 320 and 1280 give model_channels 320 and time_embed_dim 1280.
        c.model_channels = static_cast<int32_t>(logical_ne0(*t));
        c.time_embed_dim = static_cast<int32_t>(t->ne[1]);
    }
    // A stored label weight only adjusts the width. It does not switch the label embedding on for
    // a configuration that has none.
    if (const TensorStorage* t = stored("label_emb.0.0.weight"); t != nullptr && c.has_label_emb()) {
        c.adm_in_channels = static_cast<int32_t>(logical_ne0(*t));
    }
    for (const auto& [name, t] : tensors) {
        // Only the ControlNet's own blocks: with an empty prefix the catalogue also holds the UNet's.
        const bool own =
            name.rfind(key_prefix + "input_blocks.", 0) == 0 || name.rfind(key_prefix + "middle_block.", 0) == 0;
        // The first match is enough, because the constructor gives the same context_dim to all its
        // transformers.
        if (own && name.find("attn2.to_k.weight") != std::string::npos && t.n_dims == 2) {
            c.context_dim = static_cast<int32_t>(logical_ne0(t));
            break;
        }
    }
    return c;
}

} // namespace

// ---- configuration -------------------------------------------------------------------------

ControlNetUnionConfig ControlNetUnionConfig::detect_from_weights(const OrderedMap<std::string, TensorStorage>& tensors,
                                                                 const std::string& prefix, VXVersion version) {
    ControlNetUnionConfig config;
    // The untouched config stands for an ordinary ControlNet. It is returned for versions without
    // union nets and, below, for files that lack the control type embedding.
    if (!version_traits(version).union_control_nets()) {
        return config;
    }
    const std::string key_prefix = prefix.empty() ? "" : prefix + ".";
    const auto        embedding  = tensors.find(key_prefix + "control_add_embedding.linear_1.weight");
    if (embedding == tensors.end()) {
        return config;
    }
    // Each control type fills 256 inputs of this layer, so an input width of 1536 means 6 types
    // and 2048 means 8.
    config.num_control_types = static_cast<int32_t>(logical_ne0(embedding->second) / 256);
    // The count is also the next index to try, so the search ends at the first gap. The spelling
    // of the key matches the names the constructor registers and has to stay the same in both.
    while (tensors.find(key_prefix + "transformer_layes." + std::to_string(config.num_fusion_layers) +
                        ".ln_1.weight") != tensors.end()) {
        ++config.num_fusion_layers;
    }
    LOG_DEBUG("controlnet union: num_control_types = %d, num_fusion_layers = %d", config.num_control_types,
              config.num_fusion_layers);
    return config;
}

ControlNetConfig ControlNetConfig::for_version(VXVersion version, ControlNetUnionConfig union_config) {
    ControlNetConfig c;
    c.version = version;
    // A version without a definition or without a callback keeps the struct's defaults.
    if (const ModelDefinition* record = find_model_definition(version);
        record != nullptr && record->configure_control_net != nullptr) {
        record->configure_control_net(&c);
    }
    if (version_traits(version).union_control_nets()) {
        // Set after the callback, so that the detected union sizes are the ones that remain.
        c.union_config = union_config;
    }
    return c;
}

// ---- fusion layer --------------------------------------------------------------------------

ResidualAttentionBlock::ResidualAttentionBlock(int64_t d_model, int64_t n_head) : d_model(d_model), n_head(n_head) {
    blocks["ln_1"]       = std::make_shared<LayerNorm>(d_model);
    blocks["attn"]       = std::make_shared<MultiheadAttention>(d_model, n_head, true, true, true);
    blocks["ln_2"]       = std::make_shared<LayerNorm>(d_model);
    blocks["mlp.c_fc"]   = std::make_shared<Linear>(d_model, d_model * 4);
    blocks["mlp.c_proj"] = std::make_shared<Linear>(d_model * 4, d_model);
}

ggml_tensor* ResidualAttentionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    auto unary = [&](const char* name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };
    auto attn  = std::static_pointer_cast<MultiheadAttention>(blocks["attn"]);

    // The norm is applied to the branch alone and the unnormalised x is added back. The
    // feed-forward half below follows the same pattern.
    x              = ggml_add(ctx->ggml_ctx, x, attn->forward(ctx, unary("ln_1")->forward(ctx, x)));
    ggml_tensor* h = unary("mlp.c_fc")->forward(ctx, unary("ln_2")->forward(ctx, x));
    h              = ggml_ext_gelu_quick(ctx, h, true);
    return ggml_add(ctx->ggml_ctx, x, unary("mlp.c_proj")->forward(ctx, h));
}

// ---- network -------------------------------------------------------------------------------

ControlNetBlock::ControlNetBlock(ControlNetConfig cfg) : config(std::move(cfg)) {
    const ControlNetConfig& c   = config;
    const int64_t           mc  = c.model_channels;
    const int64_t           ted = c.time_embed_dim;

    // The gap in the numbering, 0 then 2, is the activation between the layers, which has no
    // weights and is applied in forward. The label embedding is numbered the same way.
    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    if (c.has_label_emb()) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(c.adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] = std::make_shared<Conv2d>(c.in_channels, mc, std::pair{3, 3}, std::pair{1, 1},
                                                          std::pair{1, 1});
    // Registers the 1x1 convolution that projects the output of input block n, so both carry the
    // same number.
    auto zero_conv             = [&](int n, int64_t ch) {
        blocks["zero_convs." + std::to_string(n) + ".0"] = std::make_shared<Conv2d>(ch, ch, std::pair{1, 1});
    };
    zero_conv(0, mc);

    // Nine widths describe eight convolutions: number i maps entry i to entry i + 1, and the last
    // one ends at the base channels so that the result can be added to the first feature map.
    const int64_t hint_widths[] = {c.hint_channels, 16, 16, 32, 32, 96, 96, 256, mc};
    for (int i = 0; i < 8; ++i) {
        // Three strides of 2 shrink the hint by 8 in each direction, which is why inputs_fit asks
        // for a control image eight times the latent's size.
        const int stride = (i == 2 || i == 4 || i == 6) ? 2 : 1;
        // Convolutions take the even numbers 0 to 14; the odd ones between them are the
        // activations that input_hint_block_forward applies.
        blocks["input_hint_block." + std::to_string(2 * i)] = std::make_shared<Conv2d>(
            hint_widths[i], hint_widths[i + 1], std::pair{3, 3}, std::pair{stride, stride}, std::pair{1, 1});
    }

    auto heads_of = [&](int64_t ch) {
        // With -1 the number of heads is fixed and their width follows from the channels.
        // Otherwise the width is fixed: 640 channels with heads of 64 give 10 heads.
        return c.num_head_channels == -1 ? std::pair<int64_t, int64_t>{c.num_heads, ch / c.num_heads}
                                         : std::pair<int64_t, int64_t>{ch / c.num_head_channels, c.num_head_channels};
    };
    int64_t ch = mc;
    int     n  = 0;
    // The downsampling factor reached so far: 1, 2, 4 and so on. attention_resolutions lists the
    // factors at which a block gets a transformer.
    int     ds = 1;
    const size_t levels = c.channel_mult.size();
    for (size_t i = 0; i < levels; ++i) {
        const int64_t out = static_cast<int64_t>(c.channel_mult[i]) * mc;
        for (int r = 0; r < c.num_res_blocks; ++r) {
            ++n;
            const std::string name = "input_blocks." + std::to_string(n);
            blocks[name + ".0"]    = std::make_shared<ResBlock>(ch, ted, out);
            // Updated before the transformer and the projection are made, since both work on the
            // residual block's output width.
            ch                     = out;
            InputBlock block{true, false};
            for (int a : c.attention_resolutions) {
                block.attention = block.attention || a == ds;
            }
            if (block.attention) {
                const auto [heads, head_dim] = heads_of(ch);
                blocks[name + ".1"] = std::make_shared<SpatialTransformer>(ch, heads, head_dim, c.transformer_depth[i],
                                                                           c.context_dim, c.use_linear_projection);
            }
            zero_conv(n, ch);
            // One entry per input block after block 0, in numbering order, so forward can rebuild
            // a block's name from its position in the list.
            walk_.push_back(block);
        }
        // The last level is not downsampled, so the middle block works at its resolution.
        if (i + 1 < levels) {
            ++n;
            blocks["input_blocks." + std::to_string(n) + ".0"] = std::make_shared<DownSampleBlock>(ch, ch);
            zero_conv(n, ch);
            walk_.push_back({false, false});
            ds *= 2;
        }
    }
    // Block 0 is added to the last number used. Four levels of two residual blocks with three
    // downsamplers end at n = 11, which makes 12 input blocks.
    num_input_blocks_ = n + 1;

    const auto [heads, head_dim] = heads_of(ch);
    blocks["middle_block.0"]     = std::make_shared<ResBlock>(ch, ted, ch);
    blocks["middle_block.1"]     = std::make_shared<SpatialTransformer>(ch, heads, head_dim, c.transformer_depth.back(),
                                                                    c.context_dim, c.use_linear_projection);
    blocks["middle_block.2"]     = std::make_shared<ResBlock>(ch, ted, ch);
    blocks["middle_block_out.0"] = std::make_shared<Conv2d>(ch, ch, std::pair{1, 1});

    if (c.is_union()) {
        blocks["control_add_embedding.linear_1"] =
            std::make_shared<Linear>(static_cast<int64_t>(c.union_config.num_control_types) * 256, ted);
        blocks["control_add_embedding.linear_2"] = std::make_shared<Linear>(ted, ted);
        for (int i = 0; i < c.union_config.num_fusion_layers; ++i) {
            // The fusion layers work on vectors of the base channel width, because fuse_condition
            // runs on the output of input block 0.
            blocks["transformer_layes." + std::to_string(i)] = std::make_shared<ResidualAttentionBlock>(mc, 8);
        }
        blocks["spatial_ch_projs"] = std::make_shared<Linear>(mc, mc);
    }
}

void ControlNetBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (config.is_union()) {
        // One row of model_channels values per control type; fuse_condition picks the row at
        // control_index.
        params["task_embedding"] =
            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.model_channels, config.union_config.num_control_types);
    }
}

ggml_tensor* ControlNetBlock::resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                               ggml_tensor* emb) {
    return std::static_pointer_cast<ResBlock>(blocks[name])->forward(ctx, x, emb);
}

ggml_tensor* ControlNetBlock::attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                                      ggml_tensor* context) {
    return std::static_pointer_cast<SpatialTransformer>(blocks[name])->forward(ctx, x, context);
}

// The two unnamed parameters are ignored: the encoding depends on the hint alone, and that is what
// allows build_graph to reuse it at other timesteps.
ggml_tensor* ControlNetBlock::input_hint_block_forward(GGMLRunnerContext* ctx, ggml_tensor* hint, ggml_tensor*,
                                                       ggml_tensor*) {
    ggml_tensor* h = hint;
    for (int i = 0; i < 15; ++i) {
        if (i % 2 == 0) {
            h = std::static_pointer_cast<Conv2d>(blocks["input_hint_block." + std::to_string(i)])->forward(ctx, h);
        } else {
            h = ggml_silu_inplace(ctx->ggml_ctx, h);
        }
    }
    return h; // [W, H, model_channels, N]
}

ggml_tensor* ControlNetBlock::control_type_embedding(GGMLRunnerContext* ctx, ggml_tensor* control_types,
                                                     int64_t batch) {
    const int64_t types = config.union_config.num_control_types;
    ggml_tensor*  e     = ggml_ext_timestep_embedding(ctx, control_types, 256, 10000, 1.0f); // [256, types·N]
    // Lays the 256-wide embeddings of one latent's types side by side: 6 types and 2 latents turn
    // [256, 12] into [1536, 2]. control_types must therefore hold types * batch values.
    e                   = ggml_reshape_2d(ctx->ggml_ctx, e, types * 256, batch);                   // [types·256, N]
    e = std::static_pointer_cast<Linear>(blocks["control_add_embedding.linear_1"])->forward(ctx, e);
    e = ggml_silu_inplace(ctx->ggml_ctx, e);
    return std::static_pointer_cast<Linear>(blocks["control_add_embedding.linear_2"])->forward(ctx, e);
}

ggml_tensor* ControlNetBlock::fuse_condition(GGMLRunnerContext* ctx, ggml_tensor* h, ggml_tensor* guided_hint,
                                             int control_index) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t c = config.model_channels;
    const int64_t n = h->ne[3];

    ggml_tensor* table = params["task_embedding"];
    // A view of one table row at a byte offset, so control_index must lie between 0 and the number
    // of types less one. set_control_type keeps to that range and compute turns away -1.
    ggml_tensor* task  = ggml_view_2d(g, table, c, 1, table->nb[1], table->nb[1] * control_index); // [C, 1]

    // The mean over both spatial extents: [W, H, C, B] -> [C, B].
    auto spatial_mean = [&](ggml_tensor* x) {
        const int64_t b = x->ne[3];
        // ggml_mean averages along extent 0 only, so width and height are first merged into it.
        // The reshape needs contiguous data, hence ggml_ext_cont.
        x               = ggml_reshape_3d(g, ggml_ext_cont(ctx, x), x->ne[0] * x->ne[1], x->ne[2], b);
        return ggml_reshape_2d(g, ggml_mean(g, x), x->ne[1], b);
    };
    ggml_tensor* cond = ggml_add(g, spatial_mean(guided_hint), task); // [C, B]
    // One control image may serve several latents. Its vector is then repeated, since the
    // concatenation below needs equal batch extents.
    if (cond->ne[1] != n) {
        cond = ggml_repeat_4d(g, cond, c, n, 1, 1);
    }
    ggml_tensor* feat = spatial_mean(h); // [C, N]
    // The condition takes slot 0 and the latent's own features slot 1 of the last extent, giving
    // [C, N, 2].
    ggml_tensor* seq  = ggml_concat(g, ggml_reshape_3d(g, cond, c, n, 1), ggml_reshape_3d(g, feat, c, n, 1), 2);
    for (int i = 0; i < config.union_config.num_fusion_layers; ++i) {
        seq = std::static_pointer_cast<ResidualAttentionBlock>(blocks["transformer_layes." + std::to_string(i)])
                  ->forward(ctx, seq); // [C, N, 2]
    }
    // Offset 0 selects the condition's slot; the features' slot has done its work inside the
    // fusion layers and is dropped.
    ggml_tensor* token0 = ggml_ext_cont(ctx, ggml_view_2d(g, seq, c, n, seq->nb[1], 0)); // [C, N]
    ggml_tensor* alpha  = std::static_pointer_cast<Linear>(blocks["spatial_ch_projs"])->forward(ctx, token0);
    // Extents of 1 for width and height make the sum below broadcast one offset per channel and
    // latent over the whole feature map.
    alpha               = ggml_reshape_4d(g, alpha, 1, 1, c, n);
    return ggml_add(g, ggml_add(g, h, guided_hint), alpha);
}

std::vector<ggml_tensor*> ControlNetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                                   ggml_tensor* guided_hint, ggml_tensor* timesteps,
                                                   ggml_tensor* context, ggml_tensor* y, ggml_tensor* control_types,
                                                   int control_index) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n = x->ne[3];
    // A context or pooled vector given once is repeated for each latent of the batch; inputs_fit
    // has let through a batch of 1 or n.
    if (context != nullptr && context->ne[2] != n) {
        context = ggml_repeat_4d(g, context, context->ne[0], context->ne[1], n, 1);
    }
    if (y != nullptr && y->ne[1] != n) {
        y = ggml_repeat_4d(g, y, y->ne[0], n, 1, 1);
    }
    auto linear = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    auto conv   = [&](const std::string& name) { return std::static_pointer_cast<Conv2d>(blocks[name]); };

    ggml_tensor* t   = ggml_ext_timestep_embedding(ctx, timesteps, config.model_channels, 10000, 1.0f);
    ggml_tensor* emb = linear("time_embed.0")->forward(ctx, t);
    emb              = linear("time_embed.2")->forward(ctx, ggml_silu_inplace(g, emb)); // [time_embed_dim, N]
    if (y != nullptr) {
        ggml_tensor* label = linear("label_emb.0.0")->forward(ctx, y);
        label              = linear("label_emb.0.2")->forward(ctx, ggml_silu_inplace(g, label));
        // Time, label and control type embeddings share the width time_embed_dim, so they are
        // summed into the one vector that the residual blocks take.
        emb                = ggml_add(g, emb, label);
    }
    if (config.is_union()) {
        GGML_ASSERT(control_types != nullptr);
        emb = ggml_add(g, emb, control_type_embedding(ctx, control_types, n));
    }

    std::vector<ggml_tensor*> outs;
    // With a ready encoding the hint is not read and may be null.
    if (guided_hint == nullptr) {
        guided_hint = input_hint_block_forward(ctx, hint, emb, context);
    }
    // Entry 0 is the encoding itself, returned so that the runner can cache it. The actual
    // controls start at entry 1.
    outs.push_back(guided_hint);

    ggml_tensor* h = conv("input_blocks.0.0")->forward(ctx, x); // [W, H, model_channels, N]
    // The ordinary form just adds the encoding. The union form adds it too, inside fuse_condition,
    // together with the offset per channel.
    h = config.is_union() ? fuse_condition(ctx, h, guided_hint, control_index) : ggml_add(g, h, guided_hint);
    outs.push_back(conv("zero_convs.0.0")->forward(ctx, h));

    for (size_t i = 0; i < walk_.size(); ++i) {
        // Entry i of the list describes block i + 1, because block 0 is the convolution already
        // run above.
        const std::string name = "input_blocks." + std::to_string(i + 1);
        if (walk_[i].res) {
            h = resblock_forward(name + ".0", ctx, h, emb);
            if (walk_[i].attention) {
                h = attention_layer_forward(name + ".1", ctx, h, context);
            }
        } else {
            h = std::static_pointer_cast<DownSampleBlock>(blocks[name + ".0"])->forward(ctx, h);
        }
        // Only the returned copy passes through the projection; h goes on to the next block
        // without it.
        outs.push_back(conv("zero_convs." + std::to_string(i + 1) + ".0")->forward(ctx, h));
    }

    h = resblock_forward("middle_block.0", ctx, h, emb);
    h = attention_layer_forward("middle_block.1", ctx, h, context);
    h = resblock_forward("middle_block.2", ctx, h, emb);
    // The middle block's output is always last. With 12 input blocks the list holds 1 + 12 + 1 =
    // 14 tensors.
    outs.push_back(conv("middle_block_out.0")->forward(ctx, h));
    return outs;
}

// ---- runner --------------------------------------------------------------------------------

ControlNet::ControlNet(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                       VXVersion version, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> residency_manager)
    : ControlNet(backend, tensors,
                 with_stored_widths(
                     ControlNetConfig::for_version(
                         version, ControlNetUnionConfig::detect_from_weights(tensors, prefix, version)),
                     tensors, prefix),
                 prefix, std::move(residency_manager)) {}

// Takes the configuration as given. The other constructor first reads union sizes and widths from
// the tensors and then delegates here.
ControlNet::ControlNet(ggml_backend_t backend, const OrderedMap<std::string, TensorStorage>& tensors,
                       const ControlNetConfig& config, const std::string& prefix,
                       std::shared_ptr<DeviceResidencyManager> residency_manager)
    : GGMLRunner(backend, std::move(residency_manager)),
      version(config.version),
      union_config(config.union_config),
      control_net(config),
      prefix(prefix) {
    control_net.init(params_ctx, tensors, prefix);
}

ControlNet::~ControlNet() {
    controls.clear();
    control_outputs.clear();
    // Releases the cached hint encoding, after the lists that refer to earlier results have been
    // emptied.
    free_cache_ctx_and_buffer();
}

void ControlNet::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    control_net.get_param_tensors(tensors, prefix);
}

bool ControlNet::set_control_type(vx_control_type_t type) {
    const int32_t types = union_config.num_control_types;
    // An ordinary ControlNet accepts a call with any type: it warns, stays without an index and
    // reports success, so a caller need not know which kind is loaded.
    if (types == 0) {
        if (type != VX_CONTROL_NONE) {
            LOG_WARN("control type '%s' ignored: the ControlNet is not a union model", vx_control_type_name(type));
        }
        control_index = -1;
        return true;
    }
    if (type == VX_CONTROL_NONE) {
        LOG_ERROR("this ControlNet is a union model and needs a control type (openpose, depth, scribble, canny, "
                  "normal, segment%s)",
                  types > 6 ? ", tile, repaint" : "");
        return false;
    }
    // As an unsigned number a negative value becomes very large, so the upper bound below rejects
    // it as well.
    const uint32_t t = static_cast<uint32_t>(type);
    if (t >= 1 && t <= static_cast<uint32_t>(types)) {
        // Type values start at 1 and table rows at 0, so type 4 selects row 3.
        control_index = static_cast<int32_t>(t) - 1;
        return true;
    }
    // A refusal leaves control_index unchanged, so a type accepted earlier stays in force.
    LOG_ERROR("control type '%s' is not supported by this ControlNet Union (it has %d control types)",
              vx_control_type_name(type), types);
    return false;
}

ggml_cgraph* ControlNet::build_graph(const vx::Tensor<float>& x, const vx::Tensor<float>& hint,
                                     const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                                     const vx::Tensor<float>& y) {
    ggml_cgraph* gf          = new_graph_custom(kControlNetGraphSize);
    ggml_tensor* x_in        = make_optional_input(x);
    ggml_tensor* t_in        = make_optional_input(timesteps);
    ggml_tensor* context_in  = make_optional_input(context);
    ggml_tensor* y_in        = make_optional_input(y);
    GGML_ASSERT(x_in != nullptr && t_in != nullptr);
    // Pointers into an earlier graph must go before new ones are collected, since compute copies
    // out whatever this list holds.
    controls.clear();
    guided_hint = nullptr;

    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* reused   = nullptr;
    // The flag only says that an encoding should be there; the lookup decides. If the cache has
    // lost it, the flag is cleared and the hint is encoded again.
    if (guided_hint_cached) {
        reused = ctx.get_cached_tensor(kGuidedHintCacheName);
        if (reused == nullptr) {
            guided_hint_cached = false;
        }
    }
    // The hint becomes a graph input only when it has to be encoded.
    ggml_tensor* hint_in = reused == nullptr ? make_optional_input(hint) : nullptr;

    ggml_tensor* types_in = nullptr;
    if (union_config.num_control_types > 0) {
        const int64_t batch = x.dim() >= 4 ? x.shape()[3] : 1;
        const int64_t k     = union_config.num_control_types;
        // Held in a member, so the values still exist after this function has returned the graph
        // that takes them as input.
        control_types_host  = vx::Tensor<float>({k * batch});
        for (int64_t b = 0; b < batch; ++b) {
            // Marks the chosen type once per latent: with k = 6, control_index = 3 and a batch of
            // 2, elements 3 and 9 are set.
            control_types_host.values()[control_index + b * k] = 1.0f;
        }
        types_in = make_optional_input(control_types_host);
    }

    std::vector<ggml_tensor*> outs = control_net.forward(&ctx, x_in, hint_in, reused, t_in, context_in, y_in,
                                                         types_in, control_index);
    // Only a newly computed encoding is stored; a reused one came from the cache. Marking it as an
    // output keeps ggml from giving its memory to later nodes.
    if (reused == nullptr && !outs.empty()) {
        guided_hint = outs[0];
        ggml_set_output(guided_hint);
        ctx.cache_tensor(kGuidedHintCacheName, guided_hint);
    }
    // Starts at 1 to leave out the hint encoding, which enters the graph anyway as an input of
    // these tensors.
    for (size_t i = 1; i < outs.size(); ++i) {
        ggml_set_output(outs[i]);
        ggml_build_forward_expand(gf, outs[i]);
        controls.push_back(outs[i]);
    }
    return gf;
}

std::optional<std::vector<vx::Tensor<float>>> ControlNet::compute(int n_threads, const vx::Tensor<float>& x,
                                                                  const vx::Tensor<float>& hint,
                                                                  const vx::Tensor<float>& timesteps,
                                                                  const vx::Tensor<float>& context,
                                                                  const vx::Tensor<float>& y) {
    // An index of -1 would point in front of both the type vector and the embedding table, so the
    // run stops here.
    if (union_config.num_control_types > 0 && control_index < 0) {
        LOG_ERROR("ControlNet Union: no control type set");
        return std::nullopt;
    }
    if (!inputs_fit(x, hint, timesteps, context, y)) {
        return std::nullopt;
    }
    auto copy_outputs = [this]() {
        control_outputs.clear();
        for (ggml_tensor* t : controls) {
            vx::Tensor<float> host = vx::make_vx_tensor_from_ggml<float>(t);
            // An empty host copy counts as failure and makes the whole copy step report false.
            if (host.numel() == 0) {
                return false;
            }
            control_outputs.push_back(restore_trailing_singleton_dims(std::move(host), 4));
        }
        return true;
    };
    auto result = GGMLRunner::compute([&] { return build_graph(x, hint, timesteps, context, y); }, n_threads, false,
                                      true, copy_outputs);
    // These point to tensors of the graph just run and are dropped whether it succeeded or not. On
    // failure the host copies go too, so no partial set remains.
    controls.clear();
    guided_hint = nullptr;
    if (!result.has_value()) {
        control_outputs.clear();
        return std::nullopt;
    }
    // Read back from the cache rather than assumed, so the next call skips the hint only if its
    // encoding was really kept.
    guided_hint_cached = session_->runner_cache_.get(kGuidedHintCacheName) != nullptr;
    return control_outputs;
}

bool ControlNet::inputs_fit(const vx::Tensor<float>& x, const vx::Tensor<float>& hint,
                            const vx::Tensor<float>& timesteps, const vx::Tensor<float>& context,
                            const vx::Tensor<float>& y) {
    const ControlNetConfig& c = control_net.config;
    // Missing trailing extents count as 1, so a latent of shape [W, H, C] passes as a batch of
    // one.
    auto extent = [](const vx::Tensor<float>& t, size_t i) { return i < t.shape().size() ? t.shape()[i] : 1; };
    auto refuse = [this](const std::string& what) {
        LOG_ERROR("%s: %s", get_desc().c_str(), what.c_str());
        return false;
    };
    if (x.empty() || x.dim() > 4 || extent(x, 2) != c.in_channels) {
        return refuse("the latent must be [W, H, " + std::to_string(c.in_channels) + ", N]");
    }
    const int64_t w = extent(x, 0), h = extent(x, 1), n = extent(x, 3);
    if (timesteps.numel() != n) {
        return refuse("one timestep per latent is needed");
    }
    // A cached hint encoding stands in for the hint after the first step.
    const bool hint_needed = !guided_hint_cached || session_->runner_cache_.get(kGuidedHintCacheName) == nullptr;
    // A latent of 64 x 64 needs a control image of 512 x 512, given once or once per latent. While
    // an encoding is cached the hint is not checked at all.
    if (hint_needed && (hint.empty() || hint.dim() > 4 || extent(hint, 0) != 8 * w || extent(hint, 1) != 8 * h ||
                        extent(hint, 2) != c.hint_channels || (extent(hint, 3) != 1 && extent(hint, 3) != n))) {
        return refuse("the control image must be " + std::to_string(c.hint_channels) +
                      " channels at eight times the latent's size");
    }
    // An empty context is let through; the width is checked only when one is given.
    if (!context.empty() && (context.dim() > 3 || extent(context, 0) != c.context_dim ||
                             (extent(context, 2) != 1 && extent(context, 2) != n))) {
        return refuse("the context must be " + std::to_string(c.context_dim) + " wide");
    }
    // Without a label embedding a pooled vector must be refused, because forward would look up
    // label layers that the constructor never made.
    if (!y.empty() && (!c.has_label_emb() || y.dim() > 2 || extent(y, 0) != c.adm_in_channels ||
                       (extent(y, 1) != 1 && extent(y, 1) != n))) {
        return refuse(c.has_label_emb() ? "the pooled vector must be " + std::to_string(c.adm_in_channels) + " wide"
                                        : std::string("this ControlNet takes no pooled vector"));
    }
    return true;
}

// Has to be called before switching to another control image: as long as the cached encoding
// stands, compute neither checks nor reads the hint it is given. The chosen control type is kept.
void ControlNet::reset_controls() {
    guided_hint        = nullptr;
    guided_hint_cached = false;
    controls.clear();
    control_outputs.clear();
    free_cache_ctx_and_buffer();
}
