// The SenseNova U1.5 forwards on a tiny network (hidden 256, two layers, heads
// of 128 in 2 query / 1 key-value, vision width 64, 64 x 64 pixels) against the
// torch re-implementation of tests/fixtures/sensenova_u1/generate.py: the
// prompt pass with its staged keys and values, the image pass reading them,
// the patch embedder, the timestep embedder and the pixel head.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/sensenova_u1/sensenova_u1_model.h"
#include "sensenova_u1_fixture.h"
#include "support/fixture_values.h"

namespace {

using SenseNovaU1::Branch;
using vx_test::BlockParams;
using vx_test::fixture_values;
using vx_test::HelperGraph;
using vx_test::near;

// Each comparison test builds a ggml graph around one part of a shared tiny network, runs it on
// the helper backend and checks shape and values against arrays from refs.bin. The prompt pass
// hands each layer's keys and values to the cache_tensor callback, and the image pass asks for
// them by name through get_cached_tensor. The image test feeds in the stored reference keys and
// values, so it does not depend on the prompt test. Two death tests cover a missing cache and an
// odd rotary width.
constexpr int64_t H = 256, D = 128, K = 1, N = 5;
const std::vector<int32_t> kIds = {7, 3, 60, 0, 41};

// The arrays are read on the first call and kept for the whole process.
const std::vector<float>& expected(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/sensenova_u1/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The tiny network with every parameter F32 holding the generator's values.
struct TinyNetwork {
    SenseNovaU1::SenseNovaU1Model model{vx_test::sensenova_tiny_config()};
    BlockParams                   p;

    TinyNetwork() {
        const std::string vis = "fm_modules.vision_model_mot_gen.embeddings.";
        p.add(vis + "patch_embedding.weight", GGML_TYPE_F32, {16, 16, 3, 64});
        p.add(vis + "dense_embedding.weight", GGML_TYPE_F32, {2, 2, 64, H});
        // The channel counts follow the pixel shuffles: a shuffle by 2 turns 256 channels into 64,
        // another turns conv1's 1024 into 256, and conv2's 192 are 3 colours x 8 x 8.
        p.add("fm_modules.fm_head.conv1.weight", GGML_TYPE_F32, {3, 3, H / 4, 1024});
        p.add("fm_modules.fm_head.conv2.weight", GGML_TYPE_F32, {3, 3, 256, 192});
        p.add("language_model.model.embed_tokens.weight", GGML_TYPE_F32, {H, 64});
        p.init(model, "");
        for (const auto& [name, t] : p.tensors) {
            // Values are made from a tensor's name and shape, so renaming or reshaping a parameter
            // breaks the match with the stored references.
            p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
};

TinyNetwork& network() {
    // Built on first use and shared by the tests, so a test must not change its parameters.
    static TinyNetwork n;
    return n;
}

ggml_tensor* positions(HelperGraph& g, const std::vector<int32_t>& v) {
    return g.typed<int32_t>(GGML_TYPE_I32, v, static_cast<int64_t>(v.size()));
}

TEST(SenseNovaU1Forward, PromptPassMatchesTorchAndStagesKeysAndValues) {
    TinyNetwork& net = network();
    HelperGraph  g(vx_test::helper_backend(), 8192);
    std::map<std::string, ggml_tensor*> staged;
    g.rc.cache_tensor = [&](const std::string& name, ggml_tensor* t) {
        // Marking the tensor as an output keeps the graph allocator from reusing its memory before
        // it is read back.
        ggml_set_output(t);
        staged[name] = t;
    };
    std::vector<float> mask(N * N);
    for (int64_t i = 0; i < N; i++) {
        for (int64_t j = 0; j < N; j++) {
            // Row i is the querying token and sees itself and earlier ones: row 1 is 0, 0, -inf,
            // -inf, -inf.
            mask[i * N + j] = j <= i ? 0.0f : -std::numeric_limits<float>::infinity();
        }
    }
    const std::vector<int32_t> zeros(N, 0);
    auto         text = net.model.text_model();
    ggml_tensor* x    = text->embed(&g.rc, positions(g, kIds));
    ggml_tensor* out  = text->forward(&g.rc, x, positions(g, {0, 1, 2, 3, 4}), positions(g, zeros),
                                      positions(g, zeros), g.f32(mask, N, N), Branch::Understanding, "snu15.42");
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{H, N, 1, 1}));
    // The run has to come before the reads below, since the staged tensors get their values from
    // it.
    EXPECT_TRUE(near(g.run(out), expected("prefix.out"), 1e-4));
    ASSERT_EQ(staged.size(), 4u);
    for (const char* layer : {"0", "1"}) {
        for (const char* kv : {"k", "v"}) {
            const std::string name = std::string("snu15.42.") + layer + "." + kv;
            SCOPED_TRACE(name);
            ASSERT_EQ(staged.count(name), 1u);
            EXPECT_EQ(vx_test::extents(staged[name]), (std::vector<int64_t>{D, K, N, 1}));
            EXPECT_TRUE(near(HelperGraph::read(staged[name]), expected(std::string("prefix.") + layer + "." + kv), 1e-4));
        }
    }
}

TEST(SenseNovaU1Forward, ImagePassAttendsToCachedPromptMatchesTorch) {
    TinyNetwork& net = network();
    HelperGraph  g(vx_test::helper_backend(), 8192);
    std::map<std::string, ggml_tensor*> cached;
    for (const char* layer : {"0", "1"}) {
        for (const char* kv : {"k", "v"}) {
            // The names must begin with the cache prefix given to forward, and the shape must be
            // the one the prompt pass stages.
            cached[std::string("snu15.7.") + layer + "." + kv] =
                g.f32(expected(std::string("prefix.") + layer + "." + kv), D, K, N);
        }
    }
    g.rc.get_cached_tensor = [&](const std::string& name) -> ggml_tensor* {
        auto it = cached.find(name);
        return it == cached.end() ? nullptr : it->second;
    };
    // 2 x 2 image tokens one past the prompt.
    ggml_tensor* tokens = g.f32(fixture_values("snu.tokens", H * 4, -1.0, 1.0), H, 4);
    // All four tokens share sequence position 5, the first after prompt positions 0 to 4, and
    // differ in row and column. Unlike the causal prompt pass, no mask is given.
    ggml_tensor* out = net.model.text_model()->forward(&g.rc, tokens, positions(g, {5, 5, 5, 5}),
                                                       positions(g, {0, 0, 1, 1}), positions(g, {0, 1, 0, 1}), nullptr,
                                                       Branch::Generation, "snu15.7");
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{H, 4, 1, 1}));
    EXPECT_TRUE(near(g.run(out), expected("gen.out"), 1e-4));
}

TEST(SenseNovaU1Forward, PatchEmbedderMatchesTorch) {
    TinyNetwork& net = network();
    HelperGraph  g(vx_test::helper_backend(), 8192);
    std::vector<int32_t> cols, rows;
    for (int32_t i = 0; i < 16; i++) {
        // 64 / 16 = 4 patches per side, listed row by row: patch 6 is column 2, row 1.
        cols.push_back(i % 4);
        rows.push_back(i / 4);
    }
    ggml_tensor* image = g.f32(fixture_values("snu.image", 64 * 64 * 3, -1.0, 1.0), 64, 64, 3, 1);
    // Columns are passed before rows here, while the text pass gets rows first. Merging 2 x 2
    // patches turns 16 into 4 tokens.
    ggml_tensor* out   = net.model.vision_embeddings()->forward(&g.rc, image, positions(g, cols), positions(g, rows));
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{H, 4, 1, 1}));
    EXPECT_TRUE(near(g.run(out), expected("vision.out"), 1e-4));
}

TEST(SenseNovaU1Forward, TimestepEmbedderMatchesTorch) {
    TinyNetwork& net = network();
    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* out = net.model.timestep_embedder()->forward(&g.rc, g.f32({0.375f, 0.8f}, 2));
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{H, 2, 1, 1}));
    EXPECT_TRUE(near(g.run(out), expected("timestep.out"), 1e-4));
}

TEST(SenseNovaU1Forward, PixelHeadShufflesLikeTorch) {
    TinyNetwork& net = network();
    HelperGraph  g(vx_test::helper_backend());
    // Shuffles by 2, 2 and 8 turn each grid cell into 32 x 32 pixels, so 2 x 2 cells give 64 x 64.
    ggml_tensor* grid = g.f32(fixture_values("snu.grid", 2 * 2 * H, -1.0, 1.0), 2, 2, H, 1);
    ggml_tensor* out  = net.model.pixel_decoder()->forward(&g.rc, grid);
    EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{64, 64, 3, 1}));
    EXPECT_TRUE(near(g.run(out), expected("decoder.out"), 1e-4));
}

TEST(SenseNovaU1ForwardDeathTest, ImagePassNeedsTheCachedPrompt) {
    TinyNetwork& net = network();
    // This graph has no get_cached_tensor callback, so no keys are found and the assertion fires
    // while the graph is being built, before any run.
    EXPECT_DEATH(
        {
            HelperGraph g(vx_test::helper_backend(), 8192);
            ggml_tensor* tokens = g.f32(std::vector<float>(H * 4, 0.0f), H, 4);
            ggml_tensor* pos    = positions(g, {0, 0, 0, 0});
            net.model.text_model()->forward(&g.rc, tokens, pos, pos, pos, nullptr, Branch::Generation, "snu15.1");
        },
        "prefix_k != nullptr && prefix_v != nullptr");
}

TEST(SenseNovaU1ForwardDeathTest, PatchRotaryNeedsAnEvenWidth) {
    // A rotation works on pairs, which a width of 3 cannot supply. The message is matched as a
    // regular expression, so its brackets are escaped.
    EXPECT_DEATH(
        {
            HelperGraph  g(vx_test::helper_backend());
            ggml_tensor* pos = positions(g, {0, 1});
            SenseNovaU1::apply_vision_rope(&g.rc, g.f32(std::vector<float>(6, 0.0f), 3, 2), pos, pos, 10000.0f, 10000);
        },
        "x->ne\\[0\\] % 2 == 0");
}

} // namespace
