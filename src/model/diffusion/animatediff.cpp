// Structure of the AnimateDiff motion model.

#include "model/diffusion/animatediff.h"

#include <memory>
#include <string>

namespace AnimateDiff {

// Builds the motion model as nested blocks: the model holds motion modules per level, each
// wrapping one temporal transformer with a single block of two attentions and a feed-forward. The
// constructors only register children and sizes; no forward pass is defined here. Channel width is
// the same from a module down to its attention projections, and the map keys must match the stored
// parameter names.
TemporalAttention::TemporalAttention(int64_t width, int64_t heads, int pos_length)
    : width(width), heads(heads), pos_length(pos_length) {
    blocks["to_q"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_k"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_v"]     = std::make_shared<Linear>(width, width, false);
    blocks["to_out.0"] = std::make_shared<Linear>(width, width, true);
}

// The shape comes from the constructor's width and pos_length. The storage map and prefix are
// ignored, so a stored table of another length does not resize it.
void TemporalAttention::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One row of `width` values per frame position, F32 whatever is stored.
    params["pos_encoder.pe"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, pos_length, 1);
}

TemporalTransformerBlock::TemporalTransformerBlock(int64_t width, int64_t heads, int pos_length) {
    for (int i = 0; i < 2; i++) {
        // Attention i and norm i share an index and a width.
        blocks["attention_blocks." + std::to_string(i)] = std::make_shared<TemporalAttention>(width, heads, pos_length);
        blocks["norms." + std::to_string(i)]            = std::make_shared<LayerNorm>(width, 1e-5f, true, true);
    }
    blocks["ff"]      = std::make_shared<FeedForward>(width, width, 4, FeedForward::Activation::GEGLU, false, true);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(width, 1e-5f, true, true);
}

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t heads, int norm_groups, int pos_length) {
    blocks["norm"]                 = std::make_shared<GroupNorm>(norm_groups, channels, 1e-5f, true);
    // Both projections keep the channel count, so the block between them runs at the module's own
    // width.
    blocks["proj_in"]              = std::make_shared<Linear>(channels, channels, true);
    blocks["transformer_blocks.0"] = std::make_shared<TemporalTransformerBlock>(channels, heads, pos_length);
    blocks["proj_out"]             = std::make_shared<Linear>(channels, channels, true);
}

MotionModule::MotionModule(int64_t channels, int64_t heads, int norm_groups, int pos_length) {
    blocks["temporal_transformer"] = std::make_shared<TemporalTransformer>(channels, heads, norm_groups, pos_length);
}

AnimateDiffModel::AnimateDiffModel(const MotionModuleConfig& config) : config(config) {
    // Head count, norm groups and table length are shared by all modules; only name and channels
    // vary.
    auto add = [&](const std::string& name, int64_t channels) {
        blocks[name] = std::make_shared<MotionModule>(channels, config.num_heads, config.norm_groups,
                                                      config.pos_encoding_length);
    };
    for (size_t i = 0; i < config.down_channels.size(); i++) {
        for (int j = 0; j < config.modules_per_down_level; j++) {
            // The second module of the second level becomes "down_blocks.1.motion_modules.1". An
            // empty channel list registers nothing.
            add("down_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), config.down_channels[i]);
        }
    }
    for (size_t i = 0; i < config.up_channels.size(); i++) {
        for (int j = 0; j < config.modules_per_up_level; j++) {
            add("up_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j), config.up_channels[i]);
        }
    }
    // Without a mid block no mid key exists, so no such weights are expected.
    if (config.has_mid_block) {
        add("mid_block.motion_modules.0", config.mid_channels);
    }
}

} // namespace AnimateDiff
