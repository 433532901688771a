// The MOSS-Image runner: size detection from the catalogue, the position ids,
// the rotary table and the timestep features, one evaluation against the torch
// re-implementation of tests/fixtures/moss_image/generate.py (its table made
// by the runner, skip layers from the family record), the table cache, the
// refused inputs and checkpoints, and the registry record with its builder.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "families/model_families.h"
#include "model/diffusion/model_extras.h"
#include "model/diffusion/moss_image/moss_image_fixture.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using moss_image_test::catalogue;
using moss_image_test::input;
using moss_image_test::kPrefix;
using moss_image_test::reference;
using moss_image_test::SeededMOSSImage;
using moss_image_test::small_config;
using MOSSImage::MOSSImageConfig;

// Takes the runner from a catalogue of names and shapes to a finished evaluation. Hand-made
// catalogues of entries without data exercise size detection and the checks in the constructor,
// and a seeded small runner is then evaluated and compared with the stored references. The rotary
// tables are cached inside the runner, so what the cache tests see depends on the order of the
// compute calls. Refused inputs show as an empty tensor plus one logged message, refused
// checkpoints as an exception. The last test goes through the family record and its builder
// instead of constructing the runner itself.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne, bool packed = false) {
    TensorStorage t(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
    t.w4_convrot_kind = packed ? 1 : 0;
    return t;
}

// Only the addresses are stored, null included, so the tensors passed in must outlive every
// compute call made with the result. The refusal test relies on null passing through unchanged.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* text) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = text;
    return p;
}

TEST(MOSSImageConfig, DetectsTheSizesFromTheCatalogue) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::vector<TensorStorage> entries;
        int64_t dim, ffn, text, channels, head, depth, freq;
        // Whether the summary line is expected. In the cases below that is so exactly when some
        // joint block lies under the prefix, even if other sizes were detected.
        bool logged;
    };
    // The depth is the highest block index plus one, so 23 gives 24 with the lower blocks missing,
    // and "7x" is read as 7 and gives 8. The width comes from the second extent of
    // video_embedder.weight; the 256 in the other tensors does not change it. A packed entry
    // stores half its input width, so 64 becomes 128 channels, 20 becomes a text width of 40 and
    // 100 a feed-forward width of 200, but a packed q_norm of 64 stays 64.
    const Case cases[] = {
        {"nothing under the prefix: the defaults, no line",
         {entry("model.diffusion_model_x.layers.5.w", {4}), entry("other.layers.7.w", {4})},
         3072, 8192, 4096, 128, 128, 42, 256, false},
        {"highest joint block 23, lower ones missing", {entry(p + "layers.23.norm1.weight", {3072})},
         3072, 8192, 4096, 128, 128, 24, 256, true},
        {"leading digits of an index", {entry(p + "layers.7x.norm1.weight", {3072})},
         3072, 8192, 4096, 128, 128, 8, 256, true},
        {"the widths of a small network, no joint block: depth stays",
         {entry(p + "video_embedder.weight", {16, 256}), entry(p + "text_embedder.proj.weight", {40, 256}),
          entry(p + "time_embedding.0.weight", {32, 256})},
         256, 8192, 40, 16, 128, 42, 32, false},
        {"feed-forward and head widths from block 0",
         {entry(p + "layers.0.proj.ffn_down.weight", {512, 256}), entry(p + "layers.0.q_norm.weight", {64}),
          entry(p + "layers.1.proj.ffn_down.weight", {999, 256})},
         3072, 512, 4096, 128, 64, 2, 256, true},
        {"a packed embedder doubles only the channels",
         {entry(p + "video_embedder.weight", {64, 3072}, true), entry(p + "layers.0.q_norm.weight", {64}, true)},
         3072, 8192, 4096, 128, 64, 1, 256, true},
        {"packed text, feed-forward and time inputs are doubled",
         {entry(p + "text_embedder.proj.weight", {20, 256}, true),
          entry(p + "layers.0.proj.ffn_down.weight", {100, 256}, true),
          entry(p + "time_embedding.0.weight", {16, 256}, true)},
         3072, 200, 40, 128, 128, 1, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        for (const TensorStorage& t : c.entries) {
            m[t.name] = t;
        }
        // The capture has to exist before detection runs, and a new one for each case keeps lines
        // of earlier cases out of the count.
        vx_test::LogCapture log;
        const MOSSImageConfig got = MOSSImageConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(got.dim, c.dim);
        EXPECT_EQ(got.ffn_dim, c.ffn);
        EXPECT_EQ(got.text_dim, c.text);
        EXPECT_EQ(got.channels, c.channels);
        EXPECT_EQ(got.head_dim, c.head);
        EXPECT_EQ(got.depth, c.depth);
        EXPECT_EQ(got.timestep_freq_dim, c.freq);
        EXPECT_EQ(log.count("moss_image:"), c.logged ? 1u : 0u);
    }
    {
        SCOPED_TRACE("the line lists dim, ffn_dim, depth and head_dim");
        TensorStorageMap m;
        m[p + "layers.3.norm1.weight"] = entry(p + "layers.3.norm1.weight", {3072});
        vx_test::LogCapture log;
        // The returned configuration is dropped because only the logged text matters here; block 3
        // gives the depth of 4 in it.
        MOSSImageConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(log.count("moss_image: dim = 3072, ffn_dim = 8192, depth = 4, head_dim = 128"), 1u);
    }
}

TEST(MOSSImageRunner, RefusesCheckpointsItCannotBuild) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::vector<TensorStorage> entries;
        const char* message;
        // Tells the two kinds of refusal apart: a malformed name is expected as
        // std::invalid_argument, a configuration that cannot be built as std::runtime_error.
        bool invalid_argument;
    };
    // 3072 / 80 is 38.4, so those heads do not fit, while 3072 / 4 is a whole 768 and needs the
    // separate check on narrow heads. Index 5000 means 5001 blocks. The twelve-digit index does
    // not fit 32 bits and is reported as 2147483648, one more than the largest 32-bit value, so it
    // neither wraps to a small depth nor turns negative.
    const Case cases[] = {
        {"a block name without an index", {entry(p + "layers.x.norm1.weight", {3072})},
         "MOSS-Image: the block name \"layers.x.norm1.weight\" has no index", true},
        {"heads that do not divide the width", {entry(p + "layers.0.q_norm.weight", {80})},
         "MOSS-Image: unsupported model: width 3072 in heads of 80", false},
        {"heads too narrow for four rotary axes", {entry(p + "layers.0.q_norm.weight", {4})},
         "MOSS-Image: unsupported model: width 3072 in heads of 4", false},
        {"a block index beyond the bound", {entry(p + "layers.5000.norm1.weight", {3072})},
         "MOSS-Image: unsupported model: 5001 joint blocks", false},
        {"an index too long to count", {entry(p + "layers.123456789012.norm1.weight", {3072})},
         "MOSS-Image: unsupported model: 2147483648 joint blocks", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        for (const TensorStorage& t : c.entries) {
            m[t.name] = t;
        }
        try {
            // Detection and the checks run inside the constructor, so no compute call is needed to
            // provoke the refusal.
            MOSSImage::MOSSImageRunner runner(vx_test::helper_backend(), m, kPrefix,
                                              std::make_shared<vx_test::TestResidencyManager>());
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            // std::invalid_argument derives from std::logic_error and not from std::runtime_error,
            // so the two handlers cannot take each other's exceptions and the flag really tests
            // the type.
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(MOSSImageRunner, PositionIdsTableAndTimestepFeatures) {
    // A 3 x 2 latent and 2 text tokens: rows centred on 0.5, columns on 1.
    const Rope::Embedding e = MOSSImage::moss_image_rope_ids(3, 2, 2);
    // Each token has four ids. The second is the text length, 2, for every latent token and the
    // running index for text tokens, so the latent sits right after the text on that axis. The
    // last two are row and column minus their centres: the first latent token gives 0 - 0.5 and 0
    // - 1. Latent tokens come first, row by row, and text tokens keep 0 on both spatial axes.
    const std::vector<std::vector<float>> want = {
        {0, 2, -0.5f, -1}, {0, 2, -0.5f, 0}, {0, 2, -0.5f, 1}, {0, 2, 0.5f, -1},
        {0, 2, 0.5f, 0},   {0, 2, 0.5f, 1},  {0, 0, 0, 0},     {0, 1, 0, 0}};
    EXPECT_EQ(e.ids, want);
    // The region covers the 6 latent tokens from index 0 and leaves the text out. Its axes 2 and 3
    // are positions within the four ids of a token.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    const Rope::SpatialRegion& r = e.positions.regions[0];
    EXPECT_EQ(r.begin, 0u);
    EXPECT_EQ(r.count, 6u);
    EXPECT_EQ(r.height, 2.0f);
    EXPECT_EQ(r.width, 3.0f);
    EXPECT_EQ(r.y_axis, 2);
    EXPECT_EQ(r.x_axis, 3);

    // The fixture's 6 x 4 latent and 5 tokens against torch.
    SeededMOSSImage model(small_config());
    // The arguments are latent width, latent height and text length, giving 6 * 4 + 5 = 29 tokens;
    // 16 is half the head width.
    const vx::Tensor<float> table = model.runner->rope_table(6, 4, 5);
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 16, 29}));
    EXPECT_TRUE(vx_test::near(table.values(), reference("pe"), 1e-5));

    // The leftover 9 shows that the function replaces the content of the vector instead of
    // appending to it. Of 5 entries, two are cosines and two are sines, with frequencies 1 and
    // 0.01, so timestep 2 gives the angles 2 and 0.02.
    std::vector<float> f = {9.0f};
    MOSSImage::moss_image_timestep_features(2.0f, 5, f);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_FLOAT_EQ(f[0], std::cos(2.0f));
    EXPECT_FLOAT_EQ(f[1], std::cos(0.02f)); // 10000^(-1/2)
    EXPECT_FLOAT_EQ(f[2], std::sin(2.0f));
    EXPECT_FLOAT_EQ(f[3], std::sin(0.02f));
    EXPECT_EQ(f[4], 0.0f); // an odd count leaves its last entry 0
    // A count of 1 has no room for a cosine and sine pair, so only the zero of the odd entry
    // remains, and the vector shrinks from 5 entries to 1.
    MOSSImage::moss_image_timestep_features(2.0f, 1, f);
    EXPECT_EQ(f, std::vector<float>{0.0f});
}

TEST(MOSSImageRunner, EvaluationMatchesTorchAndHonoursSkipLayers) {
    SeededMOSSImage model(small_config());
    const vx::Tensor<float> x    = input("moss_image.x", {6, 4, 16, 1});
    const vx::Tensor<float> t({1}, {700.0f});
    const vx::Tensor<float> text = input("moss_image.text", {48, 5, 1});
    EXPECT_EQ(model.runner->get_desc(), "MOSS-Image");

    // No table is passed in: the runner derives it from the latent size and the text length, so
    // this also covers the path from position ids to rotation.
    const vx::Tensor<float> y = model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &text));
    ASSERT_EQ(y.shape(), (vx::TensorShape{6, 4, 16, 1}));
    EXPECT_TRUE(vx_test::near(y.values(), reference("y"), 1e-4));

    const std::vector<int> skip = {1};
    DiffusionParams skipping    = params_of(&x, &t, &text);
    // The record holds a pointer to the list, so skip must stay alive until the compute calls
    // below are done.
    skipping.extra              = SkipLayerExtra{&skip};
    EXPECT_TRUE(vx_test::near(model.runner->compute(vx_test::kComputeThreads, skipping).values(), reference("y_skip1"), 1e-4));
    skipping.extra = SkipLayerExtra{nullptr}; // the record without a list runs every block
    // Exact equality is fair here, as the same runner evaluates the same inputs again; the
    // tolerance is kept for comparisons with torch.
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, skipping).values(), y.values());

    // Only the first timestep counts.
    const vx::Tensor<float> t2({2}, {700.0f, 5.0f});
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t2, &text)).values(), y.values());

    // A three-dimensional latent comes back three-dimensional.
    const vx::Tensor<float> x3({6, 4, 16}, x.values());
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params_of(&x3, &t, &text)).shape(), (vx::TensorShape{6, 4, 16}));
}

TEST(MOSSImageRunner, TwoTablesAreCachedAndTheLeastRecentlyUsedGoes) {
    SeededMOSSImage model(small_config());
    const vx::Tensor<float> x = input("moss_image.x", {6, 4, 16, 1});
    const vx::Tensor<float> t({1}, {700.0f});
    // The list is bound once, before any evaluation, and read again after later ones, so it must
    // remain a reference; a copy would stay empty.
    const auto& cached        = model.runner->cache.entries["moss_image.pe"];
    // Lists the text lengths of the cached tables from front to back. The last extent counts all
    // tokens, so a table of 29 tokens less the 24 of the 6 x 4 latent belongs to 5 text tokens.
    auto texts_cached         = [&] {
        std::vector<int64_t> lengths;
        for (const auto& e : cached) {
            lengths.push_back(e.value.shape()[3] - 24);
        }
        return lengths;
    };
    // The list goes from {5} to {3, 5}, and the repeated 5 turns it into {5, 3}. Without the move
    // on a hit it would stay {3, 5}, and the next insertion would drop the wrong table.
    for (int64_t length : {5, 3, 5}) {
        const vx::Tensor<float> text = input("moss_image.text", {48, length, 1});
        ASSERT_FALSE(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &text)).empty());
    }
    EXPECT_EQ(texts_cached(), (std::vector<int64_t>{5, 3})); // the hit moved to the front
    // The address is kept to tell reuse from rebuilding, which equal values could not show. The
    // check needs a container that moves an entry without relocating its value.
    const vx::Tensor<float>* kept = &cached.front().value;
    const vx::Tensor<float> text4 = input("moss_image.text", {48, 4, 1});
    // Length 4 is not cached, so its table enters at the front and the one at the back, of length
    // 3, goes.
    ASSERT_FALSE(model.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &text4)).empty());
    EXPECT_EQ(texts_cached(), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(&cached.back().value, kept); // the table of length 5 was reused, not made again
}

TEST(MOSSImageRunner, RefusedInputsGiveAnEmptyResult) {
    SeededMOSSImage model(small_config());
    const vx::Tensor<float> x     = input("moss_image.x", {6, 4, 16, 1});
    const vx::Tensor<float> t({1}, {700.0f});
    const vx::Tensor<float> text  = input("moss_image.text", {48, 5, 1});
    const vx::Tensor<float> empty;
    const vx::Tensor<float> wide  = input("moss_image.text", {64, 5, 1});
    const vx::Tensor<float> two   = input("moss_image.x", {6, 4, 16, 2});
    const vx::Tensor<float> chans = input("moss_image.x", {6, 4, 8, 1});
    const char* const refused     = "MOSS-Image requires latents, timesteps and text features";
    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    // The first six cases fail the joint check of the inputs and share its message. The last two
    // pass a null latent or timestep, which is caught by a separate check that logs the condition
    // itself. Null text belongs to the first kind.
    const Case cases[] = {
        {"no text features", params_of(&x, &t, nullptr), refused},
        {"empty text features", params_of(&x, &t, &empty), refused},
        {"an empty timestep", params_of(&x, &empty, &text), refused},
        {"another text width", params_of(&x, &t, &wide), refused},
        {"a batch of two", params_of(&two, &t, &text), refused},
        {"other latent channels", params_of(&chans, &t, &text), refused},
        {"no latent", params_of(nullptr, &t, &text), "diffusion_params.x != nullptr"},
        {"no timestep", params_of(&x, nullptr, &text), "diffusion_params.timesteps != nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(vx_test::kComputeThreads, c.params).empty());
        // Exactly one line is expected, so a refusal reported twice fails as well.
        EXPECT_EQ(log.count(c.message), 1u);
    }
    EXPECT_TRUE(model.runner->cache.entries["moss_image.pe"].empty()); // no graph was built
    // An empty string means the shape is accepted. A latent without a batch extent passes, while a
    // batch extent of 2 is named in the message.
    EXPECT_EQ(model.runner->latent_error({6, 4, 16, 2}), "expects a latent [W, H, 16, 1], got [6, 4, 16, 2]");
    EXPECT_EQ(model.runner->latent_error({6, 4, 16}), "");
}

TEST(MOSSImageFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_MOSS_IMAGE);
    ASSERT_NE(record, nullptr);
    // Comparing function addresses ties the record to this very builder, which is then called
    // directly below.
    EXPECT_EQ(record->build, &build_moss_image);

    nlohmann::json doc;
    doc["model"]["type"]   = "BPE";
    // A braced list of pairs that start with a string becomes a JSON object, here {"a": 0, "b":
    // 1}. The merges need array() because empty braces would give null.
    doc["model"]["vocab"]  = {{"a", 0}, {"b", 1}};
    doc["model"]["merges"] = nlohmann::json::array();
    const std::string path = vx_test::temp_dir() + "/moss_tokenizer.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the builder reads it.
    std::ofstream(path, std::ios::binary) << doc.dump();

    vx_test::BuilderContext b(VERSION_MOSS_IMAGE);
    // The builder sees the small network's catalogue, so the sizes checked below differ from the
    // defaults and must have been detected.
    for (const auto& [name, storage] : catalogue(small_config())) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(build_moss_image(b.context, TokenizerConfig(path.c_str()), runners));
    ASSERT_NE(runners.conditioner, nullptr);
    // The builder hands back a base pointer, and the cast gives null if it holds another kind of
    // runner.
    auto* runner = dynamic_cast<MOSSImage::MOSSImageRunner*>(runners.diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->config.depth, 3);
    EXPECT_EQ(runner->config.head_dim, 32);
    EXPECT_EQ(runner->config.text_dim, 48);
    std::map<std::string, ggml_tensor*> tensors;
    runner->get_param_tensors(tensors, kPrefix);
    // Equal counts show that the runner was built with as many parameters as the catalogue it was
    // detected from.
    EXPECT_EQ(tensors.size(), catalogue(small_config()).size());
}

} // namespace
