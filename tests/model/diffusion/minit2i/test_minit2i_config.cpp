// The MiniT2I transformer's configuration as read from stored shapes, the
// refusal of a text stream of another width, and the parameters of its block
// tree (names, shapes, storage types, the mask token).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/diffusion/minit2i/minit2i_blocks.h"
#include "model/diffusion/minit2i/minit2i_config.h"
#include "model/diffusion/minit2i/minit2i_model.h"

namespace {

using MiniT2I::MiniT2IConfig;

// Held without a trailing dot: catalogue() adds the dot, and parameters() strips the prefix plus
// one character.
const std::string kPrefix = "model.diffusion_model.model.net";

struct Entry {
    std::string name; // under the prefix
    std::vector<int64_t> ne;
    // Sets the storage's w4_convrot_kind to 1. The first extent then counts double: the packed
    // text embedder of 512 x 768 below stands for a context width of 1024.
    bool packed_w4 = false;
};

// Builds a weight map of names, shapes and types only, without tensor data. A name that starts
// with "other." is kept as it is and so lands outside the network's prefix; other names get the
// prefix. The dimension count is the length of ne, so a trailing 1 makes a different shape here.
TensorStorageMap catalogue(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        const std::string name = e.name.rfind("other.", 0) == 0 ? e.name : kPrefix + "." + e.name;
        TensorStorage t(name, GGML_TYPE_F32, e.ne.data(), static_cast<int>(e.ne.size()), 0);
        t.w4_convrot_kind = e.packed_w4 ? 1 : 0;
        map[name]         = t;
    }
    return map;
}

TEST(MiniT2IConfig, DetectedFromStoredShapes) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        // hidden, txt hidden, context, heads, head_dim, double, txt blocks, patch, in channels, bottleneck
        std::vector<int64_t> expected;
    };
    // The first row gives the defaults that the other rows depart from. A block count is the
    // highest index plus one, so double_blocks.29 gives 30. The joint qkv weight gives width and
    // heads: 1024 is 16 heads of 64, but 1248 is 24 heads of 52. With only the final layer stored,
    // width 1248 implies 23 joint blocks. In the last row the three-dimensional qkv gives no
    // width, yet its name still counts as a block, while index 40 under the other prefix does not.
    const std::vector<Case> cases = {
        {"empty", {}, {768, 768, 1024, 12, 64, 17, 2, 16, 3, 128}},
        {"wide joint block", {{"double_blocks.0.img_qkv.weight", {1248, 3744}}}, {1248, 768, 1024, 24, 52, 1, 2, 16, 3, 128}},
        {"final layer only", {{"final_layer.linear.weight", {1248, 768}}}, {1248, 768, 1024, 12, 64, 23, 2, 16, 3, 128}},
        {"other width", {{"double_blocks.0.img_qkv.weight", {1024, 3072}}}, {1024, 768, 1024, 16, 64, 1, 2, 16, 3, 128}},
        {"block counts",
         {{"double_blocks.29.img_norm1.weight", {768}},
          {"double_blocks.4.txt_norm1.weight", {768}},
          {"txt_preamble_blocks.3.norm1.weight", {768}}},
         {768, 768, 1024, 12, 64, 30, 4, 16, 3, 128}},
        {"packed text embedder", {{"txt_embedder.weight", {512, 768}, true}}, {768, 768, 1024, 12, 64, 17, 2, 16, 3, 128}},
        {"patch embedding",
         {{"img_embedder.proj1.weight", {8, 8, 4, 32}},
          {"img_embedder.proj2.weight", {1, 1, 64, 256}},
          {"final_layer.linear.weight", {256, 8 * 8 * 4}}},
         {256, 768, 1024, 12, 64, 17, 2, 8, 4, 64}},
        {"wrong dimension count, other prefix",
         {{"double_blocks.0.img_qkv.weight", {1248, 3744, 1}},
          {"other.double_blocks.40.img_qkv.weight", {1024, 3072}},
          {"txt_embedder.weight", {2048, 768, 1}}},
         {768, 768, 1024, 12, 64, 1, 2, 16, 3, 128}},
    };
    for (const Case& c : cases) {
        const MiniT2IConfig k = MiniT2IConfig::detect_from_weights(catalogue(c.entries), kPrefix);
        // Compared as one list in the order noted at Case::expected, so a new field has to be
        // added at the same place in both.
        EXPECT_EQ((std::vector<int64_t>{k.hidden_size, k.txt_hidden_size, k.context_dim, k.heads, k.head_dim,
                                        k.double_blocks, k.txt_blocks, k.patch, k.in_channels, k.bottleneck_dim}),
                  c.expected)
            << c.what;
    }
}

// The width times 2.6667 is cut to an integer and then rounded up: 1024 gives 2730 and ends at
// 2736, while 768 and 1248 give 2048 and 3328, which stay. The config and the SwiGLU layer are
// both checked, since they have to agree on the shape of the same weights.
TEST(MiniT2IConfig, FeedForwardWidths) {
    const MiniT2IConfig c;
    for (const auto& [width, ffn] : std::vector<std::pair<int64_t, int64_t>>{{768, 2048}, {1024, 2736}, {1248, 3328}}) {
        EXPECT_EQ(c.ffn(width), ffn) << width;
        EXPECT_EQ(MiniT2I::SwiGLUMlp(width, static_cast<int64_t>(2.6667f * static_cast<float>(width))).inner, ffn)
            << width;
    }
}

TEST(MiniT2IConfig, TextStreamOfAnotherWidthIsRefused) {
    // The final layer maps the image width to 16 * 16 * 3 = 768 values per patch, so only its
    // first extent is the network width.
    const std::vector<Entry> same  = {{"txt_embedder.weight", {1024, 768}}, {"final_layer.linear.weight", {768, 768}}};
    const std::vector<Entry> other = {{"txt_embedder.weight", {1024, 512}}, {"final_layer.linear.weight", {768, 768}}};
    EXPECT_NO_THROW(MiniT2IConfig::read_from_weights(catalogue(same), kPrefix));
    // Caught by hand rather than with EXPECT_THROW, so that the message can be checked for both
    // widths. detect_from_weights does not refuse such a pair: it returns 1248 beside 768 in the
    // cases above.
    try {
        MiniT2IConfig::read_from_weights(catalogue(other), kPrefix);
        FAIL() << "a 512-wide text stream beside a 768-wide image stream was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("text width 512 differs from image width 768"), std::string::npos)
            << e.what();
    }
}

TEST(MiniT2IConfig, WidthsThePositionTablesCannotQuarterAreRefused) {
    // The sine-cosine embedding splits the width, the image rotary table the head, in quarters.
    const std::vector<Entry> odd = {{"txt_embedder.weight", {1024, 770}}, {"final_layer.linear.weight", {770, 768}}};
    // Text and image are both 770 wide, so the check for differing widths passes and the
    // quartering check is the one reached; 770 leaves 2 when divided by 4. The head width in the
    // message is the default 64, as no qkv weight is stored.
    try {
        MiniT2IConfig::read_from_weights(catalogue(odd), kPrefix);
        FAIL() << "a 770-wide network was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("width 770 or head width 64 is not a multiple of 4"), std::string::npos)
            << e.what();
    }
    MiniT2IConfig c;
    c.double_blocks = c.txt_blocks = 1;
    c.head_dim                     = 62;
    EXPECT_THROW(MiniT2I::check_buildable(c), std::runtime_error);
}

// A copy of a tensor's shape and type, which stays valid after parameters() has freed the ggml
// context.
struct Param {
    std::vector<int64_t> ne;
    ggml_type type;
};

// Creates the model's tensors in a temporary context and returns their shapes and types, keyed by
// the name below the prefix.
std::map<std::string, Param> parameters(const MiniT2IConfig& config, const TensorStorageMap& map) {
    MiniT2I::MMJiT model(config);
    // The last field is no_alloc: the 64 MiB hold tensor headers only, never weight data.
    ggml_init_params ip  = {64 * 1024 * 1024, nullptr, true};
    // The owner frees the context on return and also when init throws, as it does for the refused
    // mask token type below.
    std::unique_ptr<ggml_context, decltype(&ggml_free)> owner(ggml_init(ip), ggml_free);
    ggml_context* ctx = owner.get();
    model.init(ctx, map, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.get_param_tensors(tensors, kPrefix);
    std::map<std::string, Param> out;
    for (const auto& [name, t] : tensors) {
        // ggml_n_dims drops trailing extents of 1, so the mask token of [48, 1, 1] is reported as
        // {48}.
        std::vector<int64_t> ne(t->ne, t->ne + ggml_n_dims(t));
        out[name.substr(kPrefix.size() + 1)] = {ne, t->type};
    }
    return out;
}

TEST(MiniT2IModel, BlockTreeHasEveryParameter) {
    MiniT2IConfig c;
    c.patch = 2, c.in_channels = 3, c.context_dim = 48, c.hidden_size = 64, c.txt_hidden_size = 64;
    c.pooled_dim = 16, c.double_blocks = 2, c.txt_blocks = 1, c.heads = 2, c.head_dim = 32, c.bottleneck_dim = 8;
    // With an empty map no stored type applies, so the expected types are the model's own: F16 for
    // the convolution weights and F32 for the others listed.
    const std::map<std::string, Param> p = parameters(c, {});

    // Embedders 9, a text block 11, a joint block 20, the final layer 3, the mask token.
    EXPECT_EQ(p.size(), 9u + 11u + 2u * 20u + 3u + 1u);
    // The extents follow from the config: qkv is 3 * 64 = 192 wide, q_norm and k_norm span one
    // head of 32, and the final layer gives 2 * 2 * 3 = 12 values per patch. The list is a sample;
    // the total above catches a parameter missing elsewhere.
    const std::vector<std::pair<std::string, Param>> expected = {
        {"img_embedder.proj1.weight", {{2, 2, 3, 8}, GGML_TYPE_F16}},
        {"img_embedder.proj2.weight", {{1, 1, 8, 64}, GGML_TYPE_F16}},
        {"img_embedder.proj2.bias", {{64}, GGML_TYPE_F32}},
        {"txt_embedder.weight", {{48, 64}, GGML_TYPE_F32}},
        {"t_embedder.mlp.0.weight", {{256, 16}, GGML_TYPE_F32}},
        {"t_embedder.mlp.2.bias", {{16}, GGML_TYPE_F32}},
        {"pooled_embedder.weight", {{48, 16}, GGML_TYPE_F32}},
        {"txt_preamble_blocks.0.qkv.weight", {{64, 192}, GGML_TYPE_F32}},
        {"txt_preamble_blocks.0.q_norm.weight", {{32}, GGML_TYPE_F32}},
        {"txt_preamble_blocks.0.attn_proj.bias", {{64}, GGML_TYPE_F32}},
        {"txt_preamble_blocks.0.mlp.w2.weight", {{176, 64}, GGML_TYPE_F32}}, // 2.6667 * 64 = 170 -> 176
        {"double_blocks.1.img_qkv.bias", {{192}, GGML_TYPE_F32}},
        {"double_blocks.1.txt_attn_proj.weight", {{64, 64}, GGML_TYPE_F32}},
        {"double_blocks.1.k_norm.weight", {{32}, GGML_TYPE_F32}},
        {"double_blocks.1.img_mlp.w1.weight", {{64, 176}, GGML_TYPE_F32}},
        {"double_blocks.1.txt_mlp.w3.weight", {{64, 176}, GGML_TYPE_F32}},
        {"final_layer.norm_final.weight", {{64}, GGML_TYPE_F32}},
        {"final_layer.linear.weight", {{64, 12}, GGML_TYPE_F32}},
        {"mask_token", {{48}, GGML_TYPE_F32}}, // [48, 1, 1]
    };
    for (const auto& [name, want] : expected) {
        const auto it = p.find(name);
        ASSERT_NE(it, p.end()) << name;
        EXPECT_EQ(it->second.ne, want.ne) << name;
        EXPECT_EQ(it->second.type, want.type) << name;
    }
    // Indices start at 0, so these are the first blocks past the end of each stack.
    EXPECT_EQ(p.count("double_blocks.2.img_norm1.weight"), 0u);
    EXPECT_EQ(p.count("txt_preamble_blocks.1.norm1.weight"), 0u);
}

TEST(MiniT2IModel, MaskTokenTakesTheStoredOrConvertedType) {
    MiniT2IConfig c;
    c.double_blocks = 1, c.txt_blocks = 1;
    const std::string name = kPrefix + ".mask_token";
    const int64_t ne[3]    = {1024, 1, 1};
    struct Case {
        ggml_type stored;
        ggml_type target;
        ggml_type expected;
    };
    // GGML_TYPE_COUNT as the target means no conversion, so the stored F16 stays. A real target
    // wins over the stored type.
    for (const Case& k : std::vector<Case>{{GGML_TYPE_F16, GGML_TYPE_COUNT, GGML_TYPE_F16},
                                           {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_BF16}}) {
        TensorStorageMap map;
        map[name]             = TensorStorage(name, k.stored, ne, 3, 0);
        map[name].target_type = k.target;
        EXPECT_EQ(parameters(c, map).at("mask_token").type, k.expected) << ggml_type_name(k.stored);
    }
    // A stored block type whose blocks the width does not fill is refused, not created.
    c.context_dim = 48;
    TensorStorageMap map;
    const int64_t narrow[3] = {48, 1, 1};
    // Q8_0 packs 32 values per block, so a width of 48 would fill one block and half of another.
    map[name]               = TensorStorage(name, GGML_TYPE_Q8_0, narrow, 3, 0);
    EXPECT_THROW(parameters(c, map), std::runtime_error);
}

} // namespace
