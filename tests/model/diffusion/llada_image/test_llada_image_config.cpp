// LLaDA-Image size detection on metadata-only catalogues: the defaults and
// their summary line, widths and channels from the embedders, head counts
// from the split projections, block counts from the names, packed 4-bit
// widths, names outside the prefix; and the sizes the network refuses.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/llada_image/llada_image_config.h"
#include "support/capture.h"

namespace {

using LLaDAImage::LLaDAImageConfig;

const std::string kConfigPrefix = "model.diffusion_model";

struct Entry {
    std::string local; // under the prefix; names starting with "/" are taken as they are
    std::vector<int64_t> ne;
    int32_t w4 = 0;
};

TensorStorageMap catalogue_of(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        const std::string name = e.local[0] == '/' ? e.local.substr(1) : kConfigPrefix + "." + e.local;
        TensorStorage ts       = vx_test::storage(name, e.w4 != 0 ? GGML_TYPE_I8 : GGML_TYPE_F16, e.ne);
        ts.w4_convrot_kind     = e.w4;
        map[name]              = ts;
    }
    return map;
}

std::string summary(const std::vector<long long>& v) {
    const char* names[] = {"num_layers",  "num_refiner_layers", "hidden_size",  "num_heads",        "num_kv_heads",
                           "in_channels", "out_channels",       "cap_feat_dim", "semantic_feat_dim"};
    std::string line    = "llada_image: ";
    for (size_t i = 0; i < v.size(); i++) {
        line += (i > 0 ? ", " : "") + std::string(names[i]) + " = " + std::to_string(v[i]);
    }
    return line;
}

TEST(LLaDAImageConfig, DetectedFromNamesAndShapes) {
    // layers, refiners, hidden, heads, kv heads, in, out, caption, semantic
    const std::vector<long long> defaults = {30, 2, 3840, 30, 30, 128, 128, 2560, 4096};
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<long long> want;
    };
    const Case cases[] = {
        {"an empty catalogue keeps the defaults", {}, defaults},
        {"a small checkpoint",
         {{"x_embedder.weight", {16, 512}},
          {"cap_embedder.1.weight", {64, 512}},
          {"sigvq_embedder.1.weight", {96, 512}},
          {"layers.0.attention.to_q.weight", {512, 512}},
          {"layers.0.attention.to_k.weight", {512, 256}},
          {"final_layer.linear.weight", {512, 8}},
          {"layers.3.ffn_norm1.weight", {512}},
          {"noise_refiner.0.adaLN_modulation.0.weight", {256, 2048}}},
         {4, 1, 512, 4, 2, 16, 8, 64, 96}},
        {"indices 0 to 35 with a gap give 36 layers",
         {{"layers.0.attention.to_out.0.weight", {3840, 3840}}, {"layers.35.attention.to_out.0.weight", {3840, 3840}}},
         {36, 2, 3840, 30, 30, 128, 128, 2560, 4096}},
        {"context refiners alone set the refiner count",
         {{"context_refiner.0.attention.to_q.weight", {3840, 3840}},
          {"context_refiner.1.attention.to_q.weight", {3840, 3840}}},
         defaults},
        {"more noise refiners than context refiners; SigVQ refiners are not counted",
         {{"noise_refiner.2.attention.to_q.weight", {3840, 3840}},
          {"context_refiner.0.attention.to_q.weight", {3840, 3840}},
          {"sigvq_refiner.6.attention.to_q.weight", {3840, 3840}}},
         {30, 3, 3840, 30, 30, 128, 128, 2560, 4096}},
        {"to_q without to_k sets both head counts",
         {{"layers.0.attention.to_q.weight", {3840, 3840}}},
         {1, 2, 3840, 30, 30, 128, 128, 2560, 4096}},
        {"to_q of 16 heads without to_k",
         {{"layers.0.attention.to_q.weight", {3840, 2048}}},
         {1, 2, 3840, 16, 16, 128, 128, 2560, 4096}},
        {"to_k alone sets the key/value heads",
         {{"layers.0.attention.to_k.weight", {3840, 1280}}},
         {1, 2, 3840, 30, 10, 128, 128, 2560, 4096}},
        {"packed 4-bit rows hold two values per stored byte",
         {{"x_embedder.weight", {32, 3840}, 1}, {"cap_embedder.1.weight", {1280, 3840}, 1},
          {"sigvq_embedder.1.weight", {2048, 3840}, 1}},
         {30, 2, 3840, 30, 30, 64, 128, 2560, 4096}},
        {"a weight of another rank is not read",
         {{"x_embedder.weight", {64, 512, 1}}, {"final_layer.linear.weight", {512}}},
         defaults},
        {"names outside the prefix are not read",
         {{"/other.x_embedder.weight", {16, 512}}, {"/other.layers.40.attention.to_q.weight", {512, 512}}},
         defaults},
        {"the cap embedder visited last sets the hidden size",
         {{"x_embedder.weight", {128, 2048}}, {"cap_embedder.1.weight", {2560, 1024}}},
         {30, 2, 1024, 30, 30, 128, 128, 2560, 4096}},
        {"a block number without digits counts as block 0",
         {{"layers.x.attention.to_out.0.weight", {3840, 3840}}},
         {1, 2, 3840, 30, 30, 128, 128, 2560, 4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const LLaDAImageConfig got = LLaDAImageConfig::detect_from_weights(catalogue_of(c.entries), kConfigPrefix);
        const std::vector<long long> values = {got.num_layers,   got.num_refiner_layers, got.hidden_size,
                                               got.num_heads,    got.num_kv_heads,       got.in_channels,
                                               got.out_channels, got.cap_feat_dim,       got.semantic_feat_dim};
        EXPECT_EQ(values, c.want);
        // never read from the weights
        EXPECT_EQ(got.patch_size, 1);
        EXPECT_EQ(got.head_dim, 128);
        EXPECT_EQ(got.multiple_of, 256);
        EXPECT_FLOAT_EQ(got.ffn_dim_multiplier, 2.6666667f);
        EXPECT_FLOAT_EQ(got.norm_eps, 1e-5f);
        EXPECT_TRUE(got.qk_norm);
        EXPECT_EQ(got.rope_theta, 256);
        EXPECT_EQ(got.axes_dims, (std::vector<int32_t>{32, 48, 48}));
        EXPECT_EQ(got.axes_dim_sum, 128);
        EXPECT_EQ(log.count(summary(c.want)), 1u) << summary(c.want);
    }
}

TEST(LLaDAImageConfig, UnbuildableSizesAreRefused) {
    struct Case {
        const char* what;
        void (*change)(LLaDAImageConfig&);
    };
    const Case cases[] = {
        {"no main layers", [](LLaDAImageConfig& c) { c.num_layers = 0; }},
        {"a block index beyond the limit", [](LLaDAImageConfig& c) { c.num_layers = 2000000000; }},
        {"too many refiner blocks", [](LLaDAImageConfig& c) { c.num_refiner_layers = 5000; }},
        {"a width below the timestep embedding", [](LLaDAImageConfig& c) { c.hidden_size = 128; }},
        {"no query heads", [](LLaDAImageConfig& c) { c.num_heads = 0; }},
        {"query heads not in whole groups", [](LLaDAImageConfig& c) { c.num_kv_heads = 7; }},
        {"no input channels", [](LLaDAImageConfig& c) { c.in_channels = 0; }},
    };
    LLaDAImage::check_buildable(LLaDAImageConfig{});
    LLaDAImageConfig no_refiners;
    no_refiners.num_refiner_layers = 0;
    LLaDAImage::check_buildable(no_refiners);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LLaDAImageConfig config;
        c.change(config);
        EXPECT_THROW(LLaDAImage::check_buildable(config), std::runtime_error);
    }
}

} // namespace
