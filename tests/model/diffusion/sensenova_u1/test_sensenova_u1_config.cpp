// SenseNova U1.5 size detection on metadata-only catalogues: the defaults of
// an empty catalogue and their log line, widths and head counts from the
// marker tensors, the layer count from the names, the prefix, and the
// presence of the noise-scale embedder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/sensenova_u1/sensenova_u1_config.h"
#include "sensenova_u1_fixture.h"
#include "support/capture.h"

namespace {

using SenseNovaU1::SenseNovaU1Config;
using vx_test::sensenova_catalogue;
using vx_test::SenseNovaEntry;

// Each test describes a checkpoint as names with extents, outermost first, which
// sensenova_catalogue turns into a map for SenseNovaU1Config::detect_from_weights. sizes_of
// flattens the detected configuration into a Sizes row, and expect_sizes compares it with the
// expected row. The constants name marker tensors whose shape or presence decides a size, while
// the layer count comes from the indices inside the names.
const std::string kEmbed = "language_model.model.embed_tokens.weight";
const std::string kGate  = "language_model.model.layers.0.mlp.gate_proj.weight";
const std::string kQ     = "language_model.model.layers.0.self_attn.q_proj.weight";
const std::string kK     = "language_model.model.layers.0.self_attn.k_proj.weight";
const std::string kPatch = "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight";
const std::string kDense = "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight";
const std::string kNoise = "fm_modules.noise_scale_embedder.mlp.0.weight";

// layers, hidden, intermediate, heads, kv heads, vocab, vision, patch, merge, in channels, noise embedder
struct Sizes {
    // Rows are filled by position and nearly all fields share one type, so a swapped pair still
    // compiles. A new field has to go into the same place here, in sizes_of and in the table rows.
    long long layers, hidden, intermediate, heads, kv_heads, vocab, vision, patch, merge, in_channels;
    bool noise;
};

Sizes sizes_of(const SenseNovaU1Config& c) {
    return {c.num_layers, c.hidden_size, c.intermediate_size, c.num_heads,  c.num_kv_heads,    c.vocab_size,
            c.vision_dim, c.patch_size,  c.merge_size,        c.in_channels, c.has_noise_scale_embedder};
}

// These are EXPECT checks rather than ASSERT, so one run reports each field that differs.
void expect_sizes(const Sizes& got, const Sizes& want) {
    EXPECT_EQ(got.layers, want.layers);
    EXPECT_EQ(got.hidden, want.hidden);
    EXPECT_EQ(got.intermediate, want.intermediate);
    EXPECT_EQ(got.heads, want.heads);
    EXPECT_EQ(got.kv_heads, want.kv_heads);
    EXPECT_EQ(got.vocab, want.vocab);
    EXPECT_EQ(got.vision, want.vision);
    EXPECT_EQ(got.patch, want.patch);
    EXPECT_EQ(got.merge, want.merge);
    EXPECT_EQ(got.in_channels, want.in_channels);
    EXPECT_EQ(got.noise, want.noise);
}

TEST(SenseNovaU1Config, EmptyCatalogueGivesTheDefaults) {
    vx_test::LogCapture log;
    const SenseNovaU1Config c = SenseNovaU1Config::detect_from_weights(TensorStorageMap(), "");
    expect_sizes(sizes_of(c), {42, 4096, 12288, 32, 8, 151936, 1024, 16, 2, 3, false});
    EXPECT_EQ(c.head_dim, 128);
    // Patch 16 x merge 2 = 32, the pixels one image token covers per side.
    EXPECT_EQ(c.image_token_stride(), 32);
    EXPECT_EQ(c.timestep_freq_dim, 256);
    EXPECT_EQ(c.rms_norm_eps, 1e-6f);
    EXPECT_EQ(c.text_rope_theta, 5000000.0f);
    EXPECT_EQ(c.spatial_rope_theta, 10000.0f);
    EXPECT_EQ(c.text_rope_ctx_len, 262144);
    EXPECT_EQ(c.spatial_rope_ctx_len, 10000);
    EXPECT_EQ(c.noise_scale_base_tokens, 64.0f);
    EXPECT_EQ(c.noise_scale_max, 16.0f);
    EXPECT_EQ(c.min_noise_level, 0.02f);
    ASSERT_EQ(log.count("sensenova-u1.5: layers=42, hidden=4096, intermediate=12288, heads=32, kv_heads=8, "
                        "patch=16x2"),
              1u);
    for (const auto& line : log.lines()) {
        // Lines without this tag are passed over; the debug level is required of the detection's
        // own line.
        if (line.text.find("sensenova-u1.5:") != std::string::npos) {
            EXPECT_EQ(line.level, VX_LOG_DEBUG);
        }
    }
}

TEST(SenseNovaU1Config, DetectedFromNamesAndShapes) {
    // For the cases in which no name may be read: they must end where an empty catalogue does.
    const Sizes defaults = {42, 4096, 12288, 32, 8, 151936, 1024, 16, 2, 3, false};
    struct Case {
        const char* what;
        std::string prefix;
        std::vector<SenseNovaEntry> entries;
        Sizes want;
    };
    // Head counts are projection outputs over a head width of 128: 4096 / 128 = 32 and 1024 / 128
    // = 8. In the small checkpoint the patch kernel {32, 4, 8, 8} gives vision width 32, 4 input
    // channels and patch 8, and the dense kernel gives merge 3. Layers are the largest index plus
    // one, so 35 gives 36. A q_proj of the wrong dimension count still makes one layer, because
    // its name is enough. Under the prefix, 512 / 128 = 4 heads and index 3 gives 4 layers, while
    // the bare layers.9 is ignored.
    const Case cases[] = {
        {"full-size head widths give 32 and 8 heads",
         "",
         {{kQ, {4096, 4096}}, {kK, {1024, 4096}}},
         {1, 4096, 12288, 32, 8, 151936, 1024, 16, 2, 3, false}},
        {"narrower projections give fewer heads",
         "",
         {{kQ, {2048, 4096}}, {kK, {256, 4096}}},
         {1, 4096, 12288, 16, 2, 151936, 1024, 16, 2, 3, false}},
        {"a small checkpoint",
         "",
         {{kEmbed, {64, 256}},
          {kGate, {512, 256}},
          {kQ, {256, 256}},
          {kK, {128, 256}},
          {"language_model.model.layers.1.input_layernorm.weight", {256}, GGML_TYPE_F32},
          {kPatch, {32, 4, 8, 8}},
          {kDense, {256, 32, 3, 3}},
          {kNoise, {256, 256}}},
         {2, 256, 512, 2, 1, 64, 32, 8, 3, 4, true}},
        {"layer names in any order; the largest index counts",
         "",
         {{"language_model.model.layers.7.mlp.up_proj.weight", {12288, 4096}},
          {"language_model.model.layers.35.mlp.up_proj.weight", {12288, 4096}},
          {"language_model.model.layers.0.mlp.up_proj.weight", {12288, 4096}}},
         {36, 4096, 12288, 32, 8, 151936, 1024, 16, 2, 3, false}},
        {"markers of the wrong dimension count are not read",
         "",
         {{kEmbed, {64}}, {kQ, {256, 256, 1}}, {kPatch, {32, 4, 8}}},
         {1, 4096, 12288, 32, 8, 151936, 1024, 16, 2, 3, false}},
        {"a name that only ends like the noise-scale marker does not count",
         "",
         {{"extra." + kNoise, {256, 256}}},
         defaults},
        {"with a prefix only names under it count",
         "model",
         {{kEmbed, {64, 256}},
          {"language_model.model.layers.9.mlp.up_proj.weight", {12288, 4096}},
          {kNoise, {256, 256}},
          {"model." + kQ, {512, 256}},
          {"model.language_model.model.layers.3.mlp.up_proj.weight", {12288, 4096}},
          {"model." + kNoise, {256, 256}}},
         {4, 4096, 12288, 4, 8, 151936, 1024, 16, 2, 3, true}},
        {"the prefix ends at a point",
         "model",
         {{"modelx." + kQ, {512, 256}}, {"modelx." + kNoise, {256, 256}}},
         defaults},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_sizes(sizes_of(SenseNovaU1Config::detect_from_weights(sensenova_catalogue(c.entries), c.prefix)),
                     c.want);
    }
}

} // namespace
