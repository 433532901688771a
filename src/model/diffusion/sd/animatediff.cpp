// The AnimateDiff motion model: structure and forwards.

#include "model/diffusion/sd/animatediff.h"

#include <memory>

#include "core/graph/ggml_extend.h"
#include <string>

namespace AnimateDiff {

// Mixes information between the frames of a clip, separately at each pixel. TemporalTransformer
// turns a batch of feature maps into one sequence of frames per pixel, sends it through a
// TemporalTransformerBlock with two TemporalAttention steps and a feed-forward, then restores the
// layout and adds the input. MotionModule wraps that transformer, and AnimateDiffModel only builds
// the modules under their names; it has no forward of its own, so a caller looks up a module and
// runs it. The frame count must equal the batch extent and stay within the positional table.
TemporalAttention::TemporalAttention(int64_t width, int64_t heads, int pos_length)
    : width(width), heads(heads), pos_length(pos_length) {
    blocks["to_q"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_k"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_v"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_out.0"] = std::make_shared<Linear>(width, width, true);
}

// The storage map stays unused because the table's shape follows from width and pos_length alone.
void TemporalAttention::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One row of `width` values per frame position, F32 whatever is stored.
    params["pos_encoder.pe"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, pos_length, 1);
}

ggml_tensor* TemporalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g      = ctx->ggml_ctx;
    auto          linear = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    const int64_t frames = x->ne[1];
    // Guards the view below, which would otherwise reach past the last row of the table.
    GGML_ASSERT(frames <= pos_length);

    ggml_tensor* pe = params["pos_encoder.pe"]; // [width, pos_length, 1]
    if (frames != pe->ne[1]) {
        // A view from offset 0 with the table's own strides, so no values are copied: 16 frames
        // read rows 0 to 15 of a 32-row table.
        pe = ggml_view_3d(g, pe, pe->ne[0], frames, 1, pe->nb[1], pe->nb[2], 0); // [width, F, 1]
    }
    // The table has a third extent of 1 and is broadcast over the P sequences; x comes first
    // because the sum takes the shape of the first operand.
    ggml_tensor* u = ggml_add(g, x, pe); // [width, F, P]

    ggml_tensor* q   = linear("to_q")->forward(ctx, u);
    ggml_tensor* k   = linear("to_k")->forward(ctx, u);
    ggml_tensor* v   = linear("to_v")->forward(ctx, u);
    // No mask is passed, so each frame attends to earlier and later frames alike; the P pixels act
    // as the batch and do not see each other.
    ggml_tensor* out = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->flash_attn_enabled);
    return linear("to_out.0")->forward(ctx, out);
}

TemporalTransformerBlock::TemporalTransformerBlock(int64_t width, int64_t heads, int pos_length) {
    for (int i = 0; i < 2; i++) {
        blocks["attention_blocks." + std::to_string(i)] = std::make_shared<TemporalAttention>(width, heads, pos_length);
        blocks["norms." + std::to_string(i)]            = std::make_shared<LayerNorm>(width, 1e-5f, true, true);
    }
    blocks["ff"]      = std::make_shared<FeedForward>(width, width, 4, FeedForward::Activation::GEGLU, false, true);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(width, 1e-5f, true, true);
}

ggml_tensor* TemporalTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* g    = ctx->ggml_ctx;
    auto          norm = [&](const std::string& name, ggml_tensor* t) {
        return std::static_pointer_cast<LayerNorm>(blocks[name])->forward(ctx, t);
    };
    for (int i = 0; i < 2; i++) {
        const std::string n = std::to_string(i);
        auto attention      = std::static_pointer_cast<TemporalAttention>(blocks["attention_blocks." + n]);
        // The norm applies only to the branch, and the unnormalised x is added back, so the second
        // attention works on the sum left by the first.
        x                   = ggml_add(g, attention->forward(ctx, norm("norms." + n, x)), x);
    }
    auto ff = std::static_pointer_cast<FeedForward>(blocks["ff"]);
    return ggml_add(g, ff->forward(ctx, norm("ff_norm", x)), x);
}

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t heads, int norm_groups, int pos_length) {
    blocks["norm"]                 = std::make_shared<GroupNorm>(norm_groups, channels, 1e-5f, true);
    blocks["proj_in"]              = std::make_shared<Linear>(channels, channels, true);
    blocks["transformer_blocks.0"] = std::make_shared<TemporalTransformerBlock>(channels, heads, pos_length);
    blocks["proj_out"]             = std::make_shared<Linear>(channels, channels, true);
}

ggml_tensor* TemporalTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t num_frames) {
    // The whole batch is taken as one clip; the reshape below relies on this to line up the
    // frames.
    GGML_ASSERT(x->ne[3] == num_frames);
    ggml_context* g      = ctx->ggml_ctx;
    auto          linear = [&](const char* name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    const int64_t w      = x->ne[0];
    const int64_t h      = x->ne[1];
    const int64_t c      = x->ne[2];

    ggml_tensor* t = std::static_pointer_cast<GroupNorm>(blocks["norm"])->forward(ctx, x); // per frame
    // ggml_permute names the target place of each source axis: W goes to 2, H to 3, channels to 0
    // and frames to 1. The copy makes the result contiguous for the reshape.
    t              = ggml_cont(g, ggml_permute(g, t, 2, 3, 0, 1));                         // [c, F, W, H]
    // A 64 x 64 map with 320 channels and 16 frames becomes 4096 sequences of 16 tokens, [320, 16,
    // 4096].
    t              = ggml_reshape_3d(g, t, c, num_frames, w * h);                          // [c, F, W·H]

    t = linear("proj_in")->forward(ctx, t);
    t = std::static_pointer_cast<TemporalTransformerBlock>(blocks["transformer_blocks.0"])->forward(ctx, t);
    t = linear("proj_out")->forward(ctx, t);

    t = ggml_reshape_4d(g, t, c, num_frames, w, h);
    // The same permutation undoes itself, since it swaps the first pair of axes with the second.
    t = ggml_cont(g, ggml_permute(g, t, 2, 3, 0, 1)); // [W, H, c, F]
    // The residual means that a branch giving zeros leaves the frames unchanged.
    return ggml_add(g, t, x);
}

MotionModule::MotionModule(int64_t channels, int64_t heads, int norm_groups, int pos_length) {
    // Adds nothing but the "temporal_transformer" level in the tensor names.
    blocks["temporal_transformer"] = std::make_shared<TemporalTransformer>(channels, heads, norm_groups, pos_length);
}

ggml_tensor* MotionModule::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t num_frames) {
    return std::static_pointer_cast<TemporalTransformer>(blocks["temporal_transformer"])->forward(ctx, x, num_frames);
}

AnimateDiffModel::AnimateDiffModel(const MotionModuleConfig& config) : config(config) {
    // The names built here are the keys by which the UNet finds a module, so both sides must form
    // them alike. The default configuration gives 4 x 2 + 4 x 3 = 20 modules.
    auto add = [&](const std::string& name, int64_t channels) {
        blocks[name] = std::make_shared<MotionModule>(channels, config.num_heads, config.norm_groups,
                                                      config.pos_encoding_length);
    };
    for (size_t i = 0; i < config.down_channels.size(); i++) {
        for (int j = 0; j < config.modules_per_down_level; j++) {
            add("down_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), config.down_channels[i]);
        }
    }
    for (size_t i = 0; i < config.up_channels.size(); i++) {
        for (int j = 0; j < config.modules_per_up_level; j++) {
            add("up_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), config.up_channels[i]);
        }
    }
    if (config.has_mid_block) {
        add("mid_block.motion_modules.0", config.mid_channels);
    }
}

} // namespace AnimateDiff
