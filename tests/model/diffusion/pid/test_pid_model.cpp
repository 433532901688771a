// The parameter tree of the PiD network: names, shapes and storage types for
// a small configuration, and a tree whose stored names detect back to the
// configuration it was built from.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/diffusion/pid/pid_config.h"
#include "model/diffusion/pid/pid_model.h"

namespace {

// Builds the parameter tensors of a PixelDiT without any data behind them and compares names,
// storage types and shapes with expected text. Tree runs the construction in its constructor, and
// describe then looks up one parameter by its name below the shared prefix. The second test also
// turns such a tree into a stored-tensor map and hands it to detect_from_weights, closing the loop
// from configuration to names and back. Both tests start from model_small_config, so a changed
// number there moves the expected shapes of both.
const std::string kModelPrefix = "model.diffusion_model.net";

Pid::PixelDiTConfig model_small_config() {
    // The numbers surface in the expected shapes: 64 / 4 heads gives the 16-wide k_norm_x, 32 / 2
    // the 16-wide pixel q_norm, and 4 x 4 pixels of 3 channels the 48 inputs of s_embedder.
    Pid::PixelDiTConfig c;
    c.hidden_size          = 64;
    c.num_heads            = 4;
    c.patch_mlp_hidden_dim = 96;
    c.pixel_dim            = 4;
    c.pixel_attn_dim       = 32;
    c.pixel_num_heads      = 2;
    c.patch_depth          = 3;
    c.pixel_depth          = 1;
    c.patch_size           = 4;
    c.context_dim          = 24;
    c.max_text_tokens      = 10;
    c.lq_latent_channels   = 8;
    c.lq_hidden_dim        = 12;
    c.lq_num_res_blocks    = 2;
    c.lq_interval          = 2;
    return c;
}

// Owns the ggml context. The pointers in params refer to tensors inside it, so they are valid only
// as long as the Tree lives.
struct Tree {
    ggml_context* ctx = nullptr;
    std::map<std::string, ggml_tensor*> params;

    explicit Tree(const Pid::PixelDiTConfig& c) {
        // The last field is no_alloc: the context holds tensor headers only, with room for 1024 of
        // them, so types and shapes can be read but there are no values. A configuration with more
        // tensors needs a larger count.
        ctx = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
        Pid::PixelDiT model(c);
        // init has to come before get_param_tensors, which collects what it created. The storage
        // map is empty, so no stored tensor takes part in choosing the types.
        model.init(ctx, TensorStorageMap{}, kModelPrefix);
        model.get_param_tensors(params, kModelPrefix);
    }
    ~Tree() { ggml_free(ctx); }

    // "type [ne0, ne1, ...]" of the named parameter (relative name), or "absent".
    std::string describe(const std::string& relative) const {
        // The map is keyed by full names, hence the prefix and dot in front. Dimensions print in
        // ggml order, innermost first: a linear layer from 24 to 64 features reads [24,64].
        const auto it = params.find(kModelPrefix + "." + relative);
        if (it == params.end()) {
            return "absent";
        }
        std::string s = std::string(ggml_type_name(it->second->type)) + " [";
        for (int d = 0; d < ggml_n_dims(it->second); d++) {
            s += (d ? "," : "") + std::to_string(it->second->ne[d]);
        }
        return s + "]";
    }
};

TEST(PidModel, ParameterTreeFollowsTheConfiguration) {
    const Tree tree(model_small_config());
    // 15 network-level tensors, 24 per patch block, 17 per pixel block, and
    // the reference path: 2 + 2 convolutions, 8 per residual block, 2 heads
    // of 2 and 2 gates of 3 (ceil(3 / 2) = 2).
    EXPECT_EQ(tree.params.size(), 15u + 3 * 24 + 17 + (4 + 2 * 8 + 2 * 2 + 2 * 3));
    // The absent entries pin where a list ends or a part is left out: patch depth 3 stops at index
    // 2, and two residual blocks put the last one at latent_proj.4.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"y_pos_embedding", "f32 [64,10]"},
        {"pixel_embedder.proj.weight", "f32 [3,4]"},
        {"s_embedder.proj.weight", "f32 [48,64]"},
        {"t_embedder.mlp.0.weight", "f32 [256,64]"},
        {"t_embedder.mlp.2.bias", "f32 [64]"},
        {"y_embedder.proj.weight", "f32 [24,64]"},
        {"y_embedder.norm.weight", "f32 [64]"},
        {"patch_blocks.2.norm_y2.weight", "f32 [64]"},
        {"patch_blocks.2.attn.qkv_y.weight", "f32 [64,192]"},
        {"patch_blocks.2.attn.qkv_y.bias", "absent"},
        {"patch_blocks.0.attn.k_norm_x.weight", "f32 [16]"},
        {"patch_blocks.0.attn.proj_x.bias", "f32 [64]"},
        {"patch_blocks.1.mlp_x.w1.weight", "f32 [64,96]"},
        {"patch_blocks.1.mlp_y.w2.weight", "f32 [96,64]"},
        {"patch_blocks.1.mlp_y.w2.bias", "absent"},
        {"patch_blocks.0.adaLN_modulation_txt.0.weight", "f32 [64,384]"},
        {"patch_blocks.3.norm_x1.weight", "absent"},
        {"pixel_blocks.0.compress_to_attn.weight", "f32 [64,32]"},
        {"pixel_blocks.0.expand_from_attn.bias", "f32 [64]"},
        {"pixel_blocks.0.norm1.weight", "f32 [4]"},
        {"pixel_blocks.0.attn.qkv.weight", "f32 [32,96]"},
        {"pixel_blocks.0.attn.q_norm.weight", "f32 [16]"},
        {"pixel_blocks.0.attn.proj.bias", "f32 [32]"},
        {"pixel_blocks.0.mlp.fc1.weight", "f32 [4,16]"},
        {"pixel_blocks.0.mlp.fc2.bias", "f32 [4]"},
        {"pixel_blocks.0.adaLN_modulation.0.weight", "f32 [64,384]"},
        {"final_layer.linear.weight", "f32 [4,3]"},
        {"lq_proj.latent_proj.0.weight", "f16 [3,3,8,12]"},
        {"lq_proj.latent_proj.2.bias", "f32 [12]"},
        {"lq_proj.latent_proj.1.weight", "absent"},
        {"lq_proj.latent_proj.4.block.0.bias", "f32 [12]"},
        {"lq_proj.latent_proj.4.block.5.weight", "f16 [3,3,12,12]"},
        {"lq_proj.latent_proj.5.block.0.weight", "absent"},
        {"lq_proj.output_heads.1.weight", "f32 [12,64]"},
        {"lq_proj.output_heads.2.weight", "absent"},
        {"lq_proj.gate_modules.1.content_proj.weight", "f32 [128,64]"},
        {"lq_proj.gate_modules.1.log_alpha", "f32 [1]"},
        {"lq_proj.pit_head.weight", "absent"},
        {"pit_lq_gate.log_alpha", "absent"},
    };
    for (const auto& [name, shape] : want) {
        EXPECT_EQ(tree.describe(name), shape) << name;
    }
}

TEST(PidModel, PitHeadTreeDetectsBackToItsConfiguration) {
    Pid::PixelDiTConfig c         = model_small_config();
    c.has_pit_head                = true;
    c.scalar_gate                 = true;
    c.lq_replicate_pad            = true;
    c.lq_latent_channels          = 128;
    c.lq_latent_unpatchify_factor = 2;
    c.lq_latent_down_factor       = 16;
    c.lq_interval                 = 3;
    c.rope_ref_h = c.rope_ref_w = 128;
    const Tree tree(c);
    // The packed latent is unfolded before the first convolution: 128 / (2 x 2) = 32 input
    // channels.
    EXPECT_EQ(tree.describe("lq_proj.latent_proj.0.weight"), "f16 [3,3,32,12]");
    // one output feature: [128, 1], shown without its trailing 1
    EXPECT_EQ(tree.describe("lq_proj.gate_modules.0.content_proj.weight"), "f32 [128]");
    // Interval 3 over three patch blocks leaves ceil(3 / 3) = 1 gate, so index 1 does not exist.
    EXPECT_EQ(tree.describe("lq_proj.gate_modules.1.log_alpha"), "absent");
    EXPECT_EQ(tree.describe("lq_proj.pit_head.weight"), "f32 [12,64]");
    EXPECT_EQ(tree.describe("pit_lq_gate.content_proj.weight"), "f32 [128]");
    EXPECT_EQ(tree.describe("pit_lq_gate.log_alpha"), "f32 [1]");

    // The tree's names and shapes as a stored checkpoint: detection from the
    // same small floors must give back what the tree was built from.
    TensorStorageMap stored;
    for (const auto& [name, t] : tree.params) {
        // Each entry is recorded as F32, including the convolution weights that the tree itself
        // holds as f16.
        stored[name] = TensorStorage(name, GGML_TYPE_F32, t->ne, ggml_n_dims(t), 0);
    }
    // The depths are lowered to 1 so that the 3 patch blocks have to come from the stored names.
    // Interval and latent channels also start elsewhere, at 2 and 8.
    Pid::PixelDiTConfig floors = model_small_config();
    floors.patch_depth         = 1;
    floors.pixel_depth         = 1;
    const Pid::PixelDiTConfig d = Pid::PixelDiTConfig::detect_from_weights(stored, kModelPrefix, floors);
    EXPECT_EQ(d.patch_depth, 3);
    EXPECT_EQ(d.pixel_depth, 1);
    EXPECT_EQ(d.patch_mlp_hidden_dim, 96);
    EXPECT_EQ(d.lq_hidden_dim, 12);
    // Three blocks with one gate: 3 is the smallest interval that fits, as 2 would need ceil(3 /
    // 2) = 2 gates.
    EXPECT_EQ(d.lq_interval, 3);
    EXPECT_EQ(d.lq_latent_channels, 128);
    EXPECT_EQ(d.lq_latent_unpatchify_factor, 2);
    EXPECT_TRUE(d.has_pit_head && d.scalar_gate && d.lq_replicate_pad);
}

} // namespace
