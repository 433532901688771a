// The UNet's configuration from version presets and stored shapes, and the
// block trees it builds per variant (parameter names and shapes), the SVD
// video blocks and the AnimateDiff motion model included. Everything here is
// built from metadata-only catalogues: no weights are allocated.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "model/diffusion/sd/animatediff.h"
#include "model/diffusion/sd/unet.h"
#include "model/diffusion/sd/unet_video.h"

namespace {

// Ends in a dot, so it can be put in front of a parameter name directly. The runner and the
// detection are given the same prefix without the dot.
const std::string kStructurePrefix = "model.diffusion_model.";

// `ne` is in ggml order, innermost dimension first: a 3 x 3 convolution from 8 to 192 channels is
// {3, 3, 8, 192}, and a linear weight is {inputs, outputs}. The length of the vector becomes the
// rank, so a trailing 1 is kept and makes a different entry.
TensorStorage entry(const std::string& name, ggml_type type, const std::vector<int64_t>& ne) {
    return TensorStorage(name, type, ne.data(), static_cast<int>(ne.size()), 0);
}

// The names and shapes a checkpoint would list, without data. Adding a name again replaces its
// entry, and add() returns the catalogue so that calls can be chained.
struct Catalogue {
    TensorStorageMap map;
    Catalogue& add(const std::string& name, const std::vector<int64_t>& ne, ggml_type type = GGML_TYPE_F16) {
        map[name] = entry(name, type, ne);
        return *this;
    }
};

ggml_backend_t cpu() {
    // Created on the first call and shared by every runner in these tests. It is not freed, so no
    // runner can outlive it.
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// Parameter name (without the prefix) -> "ne0 ne1 ..." of the runner built for the catalogue.
std::map<std::string, std::string> structure_params_of(const TensorStorageMap& catalogue, VXVersion version) {
    // The tensors belong to this local runner and go with it. The shapes are therefore turned into
    // text before the function returns, and no tensor pointer leaves it.
    UNetModelRunner runner(cpu(), catalogue, "model.diffusion_model", version, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, "model.diffusion_model");
    std::map<std::string, std::string> out;
    for (const auto& [name, t] : tensors) {
        std::string shape;
        // ggml_n_dims leaves out trailing dimensions of 1 but keeps leading ones: a 1 x 1
        // convolution reads "1 1 320 320", a single mixing factor "1".
        for (int i = 0; i < ggml_n_dims(t); ++i) {
            shape += (i ? " " : "") + std::to_string(t->ne[i]);
        }
        out[name.substr(kStructurePrefix.size())] = shape;
    }
    return out;
}

bool has_prefix(const std::map<std::string, std::string>& params, const std::string& prefix) {
    // Keys that start with the prefix sort directly from the prefix onwards, so looking at the
    // first key not below it is enough. End prefixes in a dot where numbers follow:
    // "input_blocks.1" would also accept "input_blocks.10.0.".
    auto it = params.lower_bound(prefix);
    return it != params.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

TEST(UNetConfigDetection, PresetsThenStoredShapes) {
    // `entries` fills an empty catalogue and `check` looks at the configuration detected from it.
    // A row that adds nothing tests the version's preset by itself.
    struct Case {
        const char* what;
        VXVersion version;
        std::function<void(Catalogue&)> entries;
        std::function<void(const UNetConfig&)> check;
    };
    const Case cases[] = {
        {"SD 1.x defaults", VERSION_SD1, [](Catalogue&) {},
         [](const UNetConfig& c) {
             // Eight heads and -1 channels per head mean that the head count is fixed and the head
             // width follows from the level's channels. The SD 2.x row below shows the opposite,
             // with 64 channels per head. The time width is four times the model width, 4 x 320 =
             // 1280.
             EXPECT_EQ(c.in_channels, 4);
             EXPECT_EQ(c.model_channels, 320);
             EXPECT_EQ(c.time_embed_dim, 1280);
             EXPECT_EQ(c.context_dim, 768);
             EXPECT_EQ(c.num_heads, 8);
             EXPECT_EQ(c.num_head_channels, -1);
             EXPECT_FALSE(c.use_linear_projection);
             EXPECT_EQ(c.channel_mult, (std::vector<int>{1, 2, 4, 4}));
             EXPECT_FALSE(c.tiny_unet);
         }},
        {"stored input conv wins over the inpaint preset", VERSION_SD1_INPAINT,
         [](Catalogue& k) { k.add(kStructurePrefix + "input_blocks.0.0.weight", {3, 3, 8, 192}); },
         [](const UNetConfig& c) {
             // From {3, 3, 8, 192} the third number is the input channels and the fourth the model
             // width. The time width is not stored here and follows the detected width, 4 x 192 =
             // 768, instead of staying at the preset's 1280.
             EXPECT_EQ(c.in_channels, 8);
             EXPECT_EQ(c.model_channels, 192);
             EXPECT_EQ(c.time_embed_dim, 768);
         }},
        {"inpaint and edit presets", VERSION_SDXL_INPAINT, [](Catalogue&) {},
         [](const UNetConfig& c) {
             // The inpaint variant changes the input channels; context width and depths are those
             // of SDXL. The depth of 1 at level 0 builds nothing, since SDXL has no transformer at
             // that level.
             EXPECT_EQ(c.in_channels, 9);
             EXPECT_EQ(c.context_dim, 2048);
             EXPECT_EQ(c.transformer_depth, (std::vector<int>{1, 2, 10}));
         }},
        {"SD 1.x Instruct-Pix2Pix", VERSION_SD1_PIX2PIX, [](Catalogue&) {},
         [](const UNetConfig& c) { EXPECT_EQ(c.in_channels, 8); }},
        {"SD 2.x Tiny: SD 2.x row and the tiny rule", VERSION_SD2_TINY_UNET, [](Catalogue&) {},
         [](const UNetConfig& c) {
             // The first two values come from SD 2.x and the rest from the tiny rule: one residual
             // block per level and three levels instead of four.
             EXPECT_EQ(c.context_dim, 1024);
             EXPECT_EQ(c.num_head_channels, 64);
             EXPECT_EQ(c.num_res_blocks, 1);
             EXPECT_EQ(c.channel_mult.size(), 3u);
             EXPECT_TRUE(c.tiny_unet);
             EXPECT_EQ(c.attention_resolutions, (std::vector<int>{4, 2, 1}));
         }},
        {"SDXS 512-DS drops the last attention level", VERSION_SDXS_512_DS, [](Catalogue&) {},
         [](const UNetConfig& c) {
             // The entries are down-sampling factors. Without the 1, the level at full latent
             // resolution gets no transformer.
             EXPECT_EQ(c.attention_resolutions, (std::vector<int>{4, 2}));
             EXPECT_EQ(c.context_dim, 768);
         }},
        {"Vega depths", VERSION_SDXL_VEGA, [](Catalogue&) {},
         [](const UNetConfig& c) { EXPECT_EQ(c.transformer_depth, (std::vector<int>{1, 1, 2})); }},
        {"SVD preset", VERSION_SVD, [](Catalogue&) {},
         [](const UNetConfig& c) {
             EXPECT_EQ(c.in_channels, 8);
             EXPECT_EQ(c.adm_in_channels, 768);
             EXPECT_EQ(c.context_dim, 1024);
         }},
        {"the label embedding sets the time width last", VERSION_SDXL,
         [](Catalogue& k) {
             // Three sources compete for the time width. The input convolution suggests 4 x 64 =
             // 256, time_embed says 200 and the label embedding says 256. A result of 256 means
             // that the label embedding was applied after time_embed; in the other order it would
             // be 200.
             k.add(kStructurePrefix + "input_blocks.0.0.weight", {3, 3, 4, 64});
             k.add(kStructurePrefix + "time_embed.0.weight", {64, 200});
             k.add(kStructurePrefix + "label_emb.0.0.weight", {96, 256});
             k.add(kStructurePrefix + "out.2.weight", {3, 3, 64, 6});
         },
         [](const UNetConfig& c) {
             EXPECT_EQ(c.model_channels, 64);
             EXPECT_EQ(c.adm_in_channels, 96);
             EXPECT_EQ(c.time_embed_dim, 256);
             EXPECT_EQ(c.out_channels, 6);
         }},
        {"shapes of another rank are ignored", VERSION_SD1,
         [](Catalogue& k) {
             // The input convolution has two dimensions here instead of four, and the time weight
             // three instead of two. Both keep the preset, so a stored shape is used only when its
             // rank is the expected one.
             k.add(kStructurePrefix + "input_blocks.0.0.weight", {36, 320});
             k.add(kStructurePrefix + "time_embed.0.weight", {320, 1280, 1});
         },
         [](const UNetConfig& c) {
             EXPECT_EQ(c.in_channels, 4);
             EXPECT_EQ(c.time_embed_dim, 1280);
         }},
        {"the first 2-D attn2.to_k decides the context width", VERSION_SD1,
         [](Catalogue& k) {
             // The first entry is skipped for its third dimension and the second because it lies
             // outside the UNet's prefix. The third gives 640. The fourth is valid too but comes
             // later, so its 700 must not replace the value already found.
             k.add(kStructurePrefix + "input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", {512, 320, 1});
             k.add("cond_stage_model.x.attn2.to_k.weight", {999, 320});
             k.add(kStructurePrefix + "input_blocks.2.1.transformer_blocks.0.attn2.to_k.weight", {640, 320});
             k.add(kStructurePrefix + "input_blocks.4.1.transformer_blocks.0.attn2.to_k.weight", {700, 640});
         },
         [](const UNetConfig& c) { EXPECT_EQ(c.context_dim, 640); }},
        {"packed 4-bit label weight: two values per element", VERSION_SDXL,
         [](Catalogue& k) {
             // The stored width is 1408 bytes, and with two values in each the real width is 2 x
             // 1408 = 2816.
             k.add(kStructurePrefix + "label_emb.0.0.weight", {1408, 1280}, GGML_TYPE_I8);
             // Set on the entry itself, after add() has created it, because add() takes just a
             // name, a shape and a type.
             k.map[kStructurePrefix + "label_emb.0.0.weight"].w4_convrot_kind = 1;
         },
         [](const UNetConfig& c) { EXPECT_EQ(c.adm_in_channels, 2816); }},
        {"motion modules with a middle module", VERSION_SD1,
         [](Catalogue& k) {
             // One tensor of a down block is enough to report a motion model, and one of the
             // middle block to report its middle module.
             k.add(kStructurePrefix + "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight", {320, 320});
             k.add(kStructurePrefix + "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight", {1280, 1280});
         },
         [](const UNetConfig& c) {
             EXPECT_TRUE(c.has_motion_module);
             EXPECT_TRUE(c.has_motion_mid_block);
         }},
        {"a middle module alone is no motion model", VERSION_SD1,
         [](Catalogue& k) {
             // The down-block tensor is what announces a motion model. Without it the middle flag
             // stays false as well, although a middle tensor is stored.
             k.add(kStructurePrefix + "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight", {1280, 1280});
         },
         [](const UNetConfig& c) {
             EXPECT_FALSE(c.has_motion_module);
             EXPECT_FALSE(c.has_motion_mid_block);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new catalogue for each row, so no entry of an earlier row can influence the detection.
        Catalogue k;
        c.entries(k);
        const UNetConfig config = UNetConfig::detect_from_weights(k.map, "model.diffusion_model", c.version);
        EXPECT_EQ(config.version, c.version);
        c.check(config);
    }
}

// Which blocks exist, per variant, at the full widths of each version.
TEST(UNetStructure, BlockNamesPerVariant) {
    // `present` and `absent` ask whether any parameter starts with the given text, and `shapes`
    // compares single parameters exactly. Many absent entries are one past the last valid index,
    // such as "input_blocks.12." or "transformer_blocks.10" style limits, so an extra block is
    // noticed.
    struct Case {
        const char* what;
        VXVersion version;
        std::vector<std::string> present; // parameter-name prefixes
        std::vector<std::string> absent;
        std::vector<std::pair<std::string, std::string>> shapes;
    };
    // The widths of output blocks include the skip joined to the input: in SD 1.x block 0 takes
    // 1280 + 1280 = 2560 channels and block 11 takes 320 + 320 = 640. An up-sampler takes the next
    // free index of its block, 1 without a transformer (output_blocks.2.1) and 2 behind one
    // (output_blocks.5.2).
    const Case cases[] = {
        {"SD 1.x",
         VERSION_SD1,
         {"input_blocks.1.0.", "input_blocks.1.1.", "input_blocks.2.1.", "input_blocks.3.0.op.", "input_blocks.4.1.",
          "input_blocks.5.1.", "input_blocks.6.0.op.", "input_blocks.7.1.", "input_blocks.8.1.", "input_blocks.9.0.op.",
          "input_blocks.10.0.", "input_blocks.11.0.", "middle_block.0.", "middle_block.1.", "middle_block.2.",
          "output_blocks.0.0.", "output_blocks.2.1.conv.", "output_blocks.3.1.", "output_blocks.5.2.conv.",
          "output_blocks.8.2.conv.", "output_blocks.11.1.", "out.0.", "out.2."},
         {"input_blocks.10.1.", "input_blocks.12.", "output_blocks.2.1.norm", "output_blocks.0.1.", "label_emb.",
          "output_blocks.12.", "motion_module."},
         {{"input_blocks.1.1.proj_in.weight", "1 1 320 320"},
          {"input_blocks.1.1.transformer_blocks.0.attn2.to_k.weight", "768 320"},
          {"output_blocks.0.0.in_layers.2.weight", "3 3 2560 1280"},
          {"output_blocks.0.0.skip_connection.weight", "1 1 2560 1280"},
          {"output_blocks.11.0.in_layers.2.weight", "3 3 640 320"},
          {"input_blocks.7.1.transformer_blocks.0.attn1.to_q.weight", "1280 1280"}}},
        {"SDXL: three levels, depths 2 and 10, label embedding",
         VERSION_SDXL,
         {"label_emb.0.0.", "label_emb.0.2.", "input_blocks.4.1.transformer_blocks.1.",
          "input_blocks.7.1.transformer_blocks.9.", "middle_block.1.transformer_blocks.9.", "output_blocks.2.2.conv.",
          "output_blocks.5.2.conv.", "output_blocks.8.0."},
         {"input_blocks.1.1.", "input_blocks.2.1.", "input_blocks.4.1.transformer_blocks.2.", "input_blocks.9.",
          "output_blocks.9.", "output_blocks.8.1.", "output_blocks.8.2."},
         {{"label_emb.0.0.weight", "2816 1280"},
          {"input_blocks.4.1.proj_in.weight", "640 640"},
          {"input_blocks.7.1.transformer_blocks.0.attn2.to_k.weight", "2048 1280"}}},
        {"SD 1.x Tiny UNet",
         VERSION_SD1_TINY_UNET,
         {"input_blocks.1.0.", "input_blocks.4.0.", "input_blocks.7.0.", "input_blocks.3.0.op.", "input_blocks.6.0.op.",
          "output_blocks.0.0.", "output_blocks.1.0.", "output_blocks.3.0.", "output_blocks.4.0.", "output_blocks.6.0.",
          "output_blocks.7.0.", "output_blocks.2.1.conv.", "output_blocks.5.2.conv."},
         {"input_blocks.2.", "input_blocks.5.", "input_blocks.8.", "middle_block.", "output_blocks.2.0.",
          "output_blocks.5.0.", "output_blocks.8."},
         {{"output_blocks.0.0.in_layers.2.weight", "3 3 2560 1280"}, {"output_blocks.7.0.in_layers.2.weight", "3 3 640 320"}}},
        {"SDXS (09): the 320-channel transformers have one head of 320",
         VERSION_SDXS_09,
         {"input_blocks.1.1.", "output_blocks.7.1."},
         {"middle_block."},
         {}},
        {"SDXL (Vega): middle block 0 only", VERSION_SDXL_VEGA, {"middle_block.0."}, {"middle_block.1.", "middle_block.2."},
         {}},
        {"SDXL (SSD1B): depth 4 at level 2, 1 in the later level-1 output blocks",
         VERSION_SDXL_SSD1B,
         {"middle_block.0.", "input_blocks.7.1.transformer_blocks.3.", "output_blocks.3.1.transformer_blocks.1.",
          "output_blocks.0.1.transformer_blocks.3.", "output_blocks.1.1.transformer_blocks.3.",
          "output_blocks.2.1.transformer_blocks.9."},
         {"middle_block.1.", "input_blocks.7.1.transformer_blocks.4.", "output_blocks.4.1.transformer_blocks.1.",
          "output_blocks.5.1.transformer_blocks.1.", "output_blocks.0.1.transformer_blocks.4."},
         {}},
        {"SVD: video residual blocks and transformers",
         VERSION_SVD,
         {"label_emb.0.0.", "input_blocks.1.0.time_stack.in_layers.2.", "input_blocks.1.1.time_stack.0.ff_in.",
          "input_blocks.1.1.time_stack.0.norm_in.", "input_blocks.1.1.time_pos_embed.0.", "input_blocks.1.1.time_pos_embed.2.",
          "middle_block.1.time_stack.0.attn2.", "output_blocks.11.1.time_stack.0."},
         {"input_blocks.1.1.time_stack.1.", "input_blocks.1.0.time_stack.skip_connection.",
          "input_blocks.1.1.transformer_blocks.0.ff_in."},
         {{"label_emb.0.0.weight", "768 1280"},
          {"input_blocks.0.0.weight", "3 3 8 320"},
          {"input_blocks.4.0.time_mixer.mix_factor", "1"},
          {"input_blocks.4.0.time_stack.in_layers.2.weight", "1 1 3 409600"},
          {"input_blocks.4.0.time_stack.emb_layers.1.weight", "1280 640"},
          {"input_blocks.4.0.skip_connection.weight", "1 1 320 640"},
          {"input_blocks.4.1.time_pos_embed.0.weight", "640 2560"},
          {"input_blocks.4.1.time_pos_embed.2.weight", "2560 640"},
          {"input_blocks.4.1.time_mixer.mix_factor", "1"},
          {"input_blocks.4.1.time_stack.0.attn1.to_q.weight", "640 640"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With an empty catalogue the structure follows from the version alone, at the preset
        // widths.
        const auto params = structure_params_of({}, c.version);
        for (const auto& p : c.present) {
            EXPECT_TRUE(has_prefix(params, p)) << p;
        }
        for (const auto& p : c.absent) {
            EXPECT_FALSE(has_prefix(params, p)) << p;
        }
        // In the SVD row, input block 4 goes from 320 to 640 channels. Its temporal convolution is
        // "1 1 3 409600": a kernel of 3 along the frames, with input and output channels
        // multiplied into the last dimension, 640 x 640 = 409600. The position embedding widens
        // 640 to 4 x 640 = 2560 and back.
        for (const auto& [name, shape] : c.shapes) {
            auto it = params.find(name);
            // Has to stop here when the name is missing, because the next line reads through the
            // iterator. It ends the whole test, so the remaining rows do not run.
            ASSERT_NE(it, params.end()) << name;
            EXPECT_EQ(it->second, shape) << name;
        }
    }
}

TEST(UNetStructure, SdxsHeadSplit) {
    UNetModelRunner runner(cpu(), {}, "model.diffusion_model", VERSION_SDXS_09, nullptr);
    auto transformer = [&](const char* name) {
        // The cast is not checked at run time: the name must be that of a transformer block. at()
        // throws for a name that does not exist.
        return std::static_pointer_cast<SpatialTransformer>(runner.unet.blocks.at(name));
    };
    // With 64 channels per head, 320 channels would be split into 320 / 64 = 5 heads. SDXS (09)
    // uses one head of 320 at this width, while 640 channels keep the usual split, 640 / 64 = 10.
    EXPECT_EQ(transformer("input_blocks.1.1")->n_head, 1);
    EXPECT_EQ(transformer("input_blocks.1.1")->d_head, 320);
    EXPECT_EQ(transformer("input_blocks.4.1")->n_head, 10);
    EXPECT_EQ(transformer("input_blocks.4.1")->d_head, 64);
    // The same split elsewhere keeps five heads.
    UNetModelRunner sd2(cpu(), {}, "model.diffusion_model", VERSION_SD2, nullptr);
    EXPECT_EQ(std::static_pointer_cast<SpatialTransformer>(sd2.unet.blocks.at("input_blocks.1.1"))->n_head, 5);
}

TEST(UNetStructure, MotionModelFollowsTheCatalogue) {
    for (bool mid : {true, false}) {
        SCOPED_TRACE(mid ? "with the middle module" : "without it");
        Catalogue k;
        // This single entry makes the runner build the whole motion model. The modules checked
        // below are not in the catalogue, so their widths come from the UNet's levels.
        k.add(kStructurePrefix + "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight", {320, 320});
        if (mid) {
            k.add(kStructurePrefix + "motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight", {1280, 1280});
        }
        const auto params = structure_params_of(k.map, VERSION_SD1);
        const std::string m = "motion_module.";
        // Down levels 320, 640, 1280, 1280 with two modules; up levels 1280, 1280, 640, 320 with three.
        const std::vector<std::pair<std::string, int64_t>> modules = {
            {"down_blocks.0.motion_modules.0", 320}, {"down_blocks.0.motion_modules.1", 320},
            {"down_blocks.1.motion_modules.1", 640}, {"down_blocks.2.motion_modules.0", 1280},
            {"down_blocks.3.motion_modules.1", 1280}, {"up_blocks.0.motion_modules.2", 1280},
            {"up_blocks.1.motion_modules.0", 1280},  {"up_blocks.2.motion_modules.2", 640},
            {"up_blocks.3.motion_modules.0", 320},   {"up_blocks.3.motion_modules.2", 320}};
        for (const auto& [name, channels] : modules) {
            // A module keeps the width of its level throughout, so each expected shape is derived
            // from `channels`. at() throws on a missing name, which also fails the test.
            const std::string t = m + name + ".temporal_transformer.";
            const std::string c = std::to_string(channels);
            EXPECT_EQ(params.at(t + "norm.weight"), c) << name;
            EXPECT_EQ(params.at(t + "proj_in.weight"), c + " " + c) << name;
            // The position table has 32 rows, one for each frame position, each as wide as the
            // module.
            EXPECT_EQ(params.at(t + "transformer_blocks.0.attention_blocks.1.pos_encoder.pe"), c + " 32") << name;
            EXPECT_EQ(params.at(t + "transformer_blocks.0.attention_blocks.0.to_out.0.bias"), c) << name;
            EXPECT_EQ(params.count(t + "transformer_blocks.0.attention_blocks.0.to_q.bias"), 0u) << name;
            // The feed-forward projection is eight times as wide as its input: 320 channels give
            // "320 2560".
            EXPECT_EQ(params.at(t + "transformer_blocks.0.ff.net.0.proj.weight"), c + " " + std::to_string(8 * channels));
            EXPECT_EQ(params.at(t + "transformer_blocks.0.ff_norm.bias"), c) << name;
            EXPECT_EQ(params.at(t + "transformer_blocks.0.norms.1.weight"), c) << name;
        }
        // One past the last index in each direction: a third module in a down block, a fifth down
        // level and a fourth module in an up block.
        EXPECT_FALSE(has_prefix(params, m + "down_blocks.0.motion_modules.2."));
        EXPECT_FALSE(has_prefix(params, m + "down_blocks.4."));
        EXPECT_FALSE(has_prefix(params, m + "up_blocks.3.motion_modules.3."));
        EXPECT_EQ(has_prefix(params, m + "mid_block.motion_modules.0.temporal_transformer."), mid);

        size_t down = 0, up = 0;
        for (const auto& [name, shape] : params) {
            const std::string suffix = ".temporal_transformer.proj_in.weight";
            // proj_in.weight occurs once per module, so counting it counts modules. The suffix
            // includes "temporal_transformer", which keeps out the UNet's own transformers, and
            // the size test keeps the subtraction from wrapping around.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                down += name.find("down_blocks.") != std::string::npos;
                up += name.find("up_blocks.") != std::string::npos;
            }
        }
        // Four down levels of two modules and four up levels of three. A middle module matches
        // neither name, so the counts are the same in both rounds.
        EXPECT_EQ(down, 8u);
        EXPECT_EQ(up, 12u);
    }
}

TEST(UNetStructure, MotionParametersAreF32WhateverIsStored) {
    Catalogue k;
    const std::string pe = kStructurePrefix + "motion_module.down_blocks.1.motion_modules.0.temporal_transformer.transformer_blocks.0."
                               "attention_blocks.0.pos_encoder.pe";
    k.add(kStructurePrefix + "motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight", {320, 320});
    // Stored as F16 and with a third dimension of 1. The parameter must come out as F32 with 640 x
    // 32 all the same, so neither the stored type nor the stored rank is taken over.
    k.add(pe, {640, 32, 1}, GGML_TYPE_F16);
    // Read by the SVD runner further down, whose residual blocks have a mixing factor; one
    // catalogue serves both runners.
    k.add(kStructurePrefix + "input_blocks.1.0.time_mixer.mix_factor", {1}, GGML_TYPE_F16);
    UNetModelRunner runner(cpu(), k.map, "model.diffusion_model", VERSION_SD1, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, "model.diffusion_model");
    ASSERT_TRUE(tensors.count(pe));
    EXPECT_EQ(tensors.at(pe)->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(pe)->ne[0], 640);
    EXPECT_EQ(tensors.at(pe)->ne[1], 32);

    UNetModelRunner svd(cpu(), k.map, "model.diffusion_model", VERSION_SVD, nullptr);
    // The map still points to the first runner's tensors, and the check below must look at the
    // second runner's.
    tensors.clear();
    svd.get_param_tensors(tensors, "model.diffusion_model");
    EXPECT_EQ(tensors.at(kStructurePrefix + "input_blocks.1.0.time_mixer.mix_factor")->type, GGML_TYPE_F32);
}

TEST(UNetVideoBlocks, Construction) {
    // 320 input channels, a time embedding of 1280 and 640 output channels. The temporal block
    // works on the spatial block's result, so it goes from 640 to 640. The outer block changes the
    // width and therefore needs a skip_connection.
    VideoResBlock res(320, 1280, 640);
    auto time_stack = std::static_pointer_cast<ResBlock>(res.blocks.at("time_stack"));
    EXPECT_EQ(time_stack->channels, 640);
    EXPECT_EQ(time_stack->out_channels, 640);
    EXPECT_EQ(time_stack->dims, 3);
    // The axis swap belongs to the temporal block alone; the outer block, which is
    // two-dimensional, keeps it off.
    EXPECT_TRUE(time_stack->swap_emb_axes);
    EXPECT_FALSE(time_stack->skip_t_emb);
    EXPECT_FALSE(res.swap_emb_axes);
    EXPECT_EQ(res.dims, 2);
    EXPECT_EQ(res.blocks.count("skip_connection"), 1u);

    // Two heads of 64 give the 128 input channels the constructor demands. The period is not
    // passed, so 10000 is its default, and the position embedding widens to 4 x 128 = 512.
    SpatialVideoTransformer t(128, 2, 64, 1, 96, true);
    EXPECT_EQ(t.max_time_embed_period, 10000);
    EXPECT_EQ(std::static_pointer_cast<BasicTransformerBlock>(t.blocks.at("time_stack.0"))->use_ff_in, true);
    EXPECT_EQ(std::static_pointer_cast<Linear>(t.blocks.at("time_pos_embed.0"))->out_features, 512);
}

TEST(UNetVideoBlocksDeathTest, TransformerContracts) {
    // Each call breaks one condition and keeps the other. Here 5 x 64 = 320 fits the input
    // channels, but a depth of 2 meets a time depth of 1.
    EXPECT_DEATH(SpatialVideoTransformer(320, 5, 64, 2, 1024, true, 1, 10000), "depth == time_depth");
    // The depths agree at 1, but 4 x 64 = 256 is not the 320 input channels.
    EXPECT_DEATH(SpatialVideoTransformer(320, 4, 64, 1, 1024, true, 1, 10000), "in_channels == inner_dim");
}

} // namespace
