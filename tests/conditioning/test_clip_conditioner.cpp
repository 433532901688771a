// The SD-family conditioner on seeded full-width CLIP towers of one layer.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/sd/clip_conditioner.h"
#include "conditioning/clip_tokenizer_fixture.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model_io/loading_fixtures.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/seeded_runner.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_cache.h"
#include "tokenizers/tokenizer_config.h"

namespace {

constexpr int kThreads = vx_test::kComputeThreads;
constexpr int kBos     = 49406;
// Also the highest id of the built-in vocabulary, which is why rows of custom embeddings are
// numbered from 49408 in the tests below.
constexpr int kEos     = 49407;

using Ids = std::vector<int>;

// The encoders of the SD 1.x, SD 2.x and SDXL builders, and of SVD's.
constexpr ClipTextEncoders kSD1       = ClipTextEncoders::vit_l;
constexpr ClipTextEncoders kSD2       = ClipTextEncoders::vit_h;
constexpr ClipTextEncoders kSDXL      = ClipTextEncoders::vit_l_and_bigg;
constexpr ClipTextEncoders kNoEncoder = ClipTextEncoders::none;

// A conditioner whose encoders hold seeded weights in buffers of their own.
struct SeededConditioner {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> cond;
    // One buffer per runner, owned by this struct and freed in its destructor.
    std::vector<ggml_backend_buffer_t> buffers;

    // The tensor map is empty, so no weights come from a model file; the constructor allocates
    // them and fills them itself. The embeddings map goes from a word to a file path.
    SeededConditioner(ClipTextEncoders encoders, const std::map<std::string, std::string>& embeddings = {},
                      const TokenizerConfig& tokenizers = TokenizerConfig()) {
        cond = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(vx_test::helper_backend(), TensorStorageMap{},
                                                                   embeddings, encoders, manager, tokenizers, 1);
        manager->segmented = false;
        const std::pair<CLIPTextModelRunner*, std::string> runners[] = {
            {cond->text_model.get(), "cond_stage_model.transformer.text_model"},
            {cond->text_model2.get(), "cond_stage_model.1.transformer.text_model"}};
        for (const auto& [runner, prefix] : runners) {
            // A family with a single tower has no second runner.
            if (runner == nullptr) {
                continue;
            }
            std::map<std::string, ggml_tensor*> tensors;
            runner->get_param_tensors(tensors);
            // Has to come before the fill, which writes into the tensors and needs memory behind
            // them.
            buffers.push_back(ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend()));
            for (const auto& [name, t] : tensors) {
                // Strips the prefix and the dot after it, so that the fill sees the same name for
                // the same tensor in either tower.
                vx_test::SeededRunner<CLIPTextModelRunner>::fill(t, name.substr(prefix.size() + 1), 5);
                manager->register_param(t, vx_test::helper_backend(), true);
            }
        }
    }
    // The conditioner goes first because the tensors of its runners point into the buffers.
    // Freeing the buffers earlier would leave a live object with dangling weights.
    ~SeededConditioner() {
        cond.reset();
        for (auto* b : buffers) {
            ggml_backend_buffer_free(b);
        }
    }

    // Clip skip is resolved from -1, so each family runs at its own default. Width and height have
    // different defaults so that a swap of the two shows in the SDXL size embeddings.
    VXCondition run(const std::string& text, bool zero = false, int width = 768, int height = 1024) {
        ConditionerParams params;
        params.text                  = text;
        params.clip_skip             = cond->resolve_clip_skip(-1);
        params.width                 = width;
        params.height                = height;
        params.force_zero_embeddings = zero;
        return cond->get_learned_condition(kThreads, params);
    }
};

// Values [from, to) of the token axis of [w, n, 1] hidden states.
std::vector<float> tokens_of(const vx::Tensor<float>& t, int64_t from, int64_t to) {
    // The first dimension varies fastest, so token i starts at i * w. With w = 768, tokens 77 to
    // 153 are the values from 59136 up to, not including, 118272.
    const int64_t w = t.shape()[0];
    return std::vector<float>(t.values().begin() + from * w, t.values().begin() + to * w);
}

// Counts the deviations and reports them once, since a failed tensor would otherwise print
// thousands of lines. The ASSERT leaves only this helper; the calling test goes on.
void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        bad += std::fabs(a[i] - b[i]) > tol;
    }
    EXPECT_EQ(bad, 0u) << what;
}

// Sums in double because tens of thousands of floats would lose precision in a float. The vector
// must not be empty.
double mean(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) {
        s += x;
    }
    return s / v.size();
}

TEST(ClipConditioner, ClipSkipDefaultsFollowTheFamily) {
    const TokenizerConfig none;
    struct Case {
        ClipTextEncoders encoders;
        int request, expected;
    };
    // Requests of 0 and below take the family default, 2 for SDXL and SD 2.x and 1 for SD 1.x and
    // no encoder. A positive request such as 3 is kept.
    const Case cases[] = {{kSDXL, -1, 2}, {kSD1, -1, 1}, {kSD2, 0, 2}, {kSDXL, 3, 3}, {kNoEncoder, -1, 1}};
    for (const Case& c : cases) {
        FrozenCLIPEmbedderWithCustomWords cond(vx_test::helper_backend(), {}, {}, c.encoders, nullptr, none, 1);
        EXPECT_EQ(cond.resolve_clip_skip(c.request), c.expected) << int(c.encoders);
    }
    // SVD has no encoders and conditions nothing.
    FrozenCLIPEmbedderWithCustomWords svd(vx_test::helper_backend(), {}, {}, kNoEncoder, nullptr, none);
    std::map<std::string, ggml_tensor*> params;
    svd.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
    // Without encoders the result is an empty condition, not an error.
    EXPECT_TRUE(svd.get_learned_condition(1, ConditionerParams()).empty());
}

TEST(ClipConditioner, TokenizeMakesChunksOf77) {
    const TokenizerConfig none;
    // Tokenizing needs no weights, so neither a manager nor a tensor map is given.
    FrozenCLIPEmbedderWithCustomWords sd1(vx_test::helper_backend(), {}, {}, kSD1, nullptr, none, 1);
    FrozenCLIPEmbedderWithCustomWords sd2(vx_test::helper_backend(), {}, {}, kSD2, nullptr, none, 1);

    // Empty prompt: BOS, EOS, padding (EOS for SD 1.x, 0 for SD 2.x).
    auto [ids1, w1] = sd1.tokenize("", 77, 77, true);
    Ids expected(77, kEos);
    expected[0] = kBos;
    EXPECT_EQ(ids1, expected);
    EXPECT_EQ(w1, std::vector<float>(77, 1.0f));
    auto [ids2, w2] = sd2.tokenize("", 77, 77, true);
    expected.assign(77, 0);
    expected[0] = kBos;
    expected[1] = kEos;
    EXPECT_EQ(ids2, expected);

    // Zero lengths with padding off return the bare ids, which later tests also use to look up the
    // id of one word.
    const Ids a = sd1.tokenize("a", 0, 0, false).first;
    ASSERT_EQ(a.size(), 3u); // BOS a EOS
    const int id_a = a[1];

    std::string ten, seventy_five, seventy_six;
    // Ten words go to the first string and 66 to the second. Each "a " is two characters, so 2 *
    // 65 characters keep 65 words, and 10 + 65 makes the 75 that fit in one chunk between BOS and
    // EOS.
    for (int i = 0; i < 76; ++i) {
        (i < 10 ? ten : seventy_five) += "a ";
    }
    seventy_five = ten + seventy_five.substr(0, 2 * 65); // 75 words
    seventy_six  = seventy_five + "a";
    struct Case {
        std::string prompt;
        size_t n_ids;
        size_t eos_from, eos_to; // a run of EOS ids in the first chunk
    };
    // In a full chunk BOS is at 0, the 75 words at 1 to 75 and EOS at 76, so the run is just that
    // one id. After ten words the run starts at 11: the real EOS and 65 padding ids.
    const Case cases[] = {
        {"BREAK a", 77, 2, 77},                    // BREAK at the start adds nothing
        {seventy_five + "BREAK a", 154, 76, 77},   // right after 75 ids neither
        {seventy_six, 154, 76, 77},                // 76 ids: two chunks
        {ten + "BREAK a", 154, 11, 77},            // 65 EOS pad the first chunk
    };
    for (const Case& c : cases) {
        const auto [ids, weights] = sd1.tokenize(c.prompt, 77, 77, true);
        ASSERT_EQ(ids.size(), c.n_ids) << c.prompt;
        for (size_t i = c.eos_from; i < c.eos_to; ++i) {
            EXPECT_EQ(ids[i], kEos) << c.prompt << " at " << i;
        }
        // The second chunk has a BOS of its own at 77, so its first word is at 78. That is the "a"
        // after BREAK, or the 76th word that did not fit.
        if (c.n_ids == 154) {
            EXPECT_EQ(ids[77], kBos);
            EXPECT_EQ(ids[78], id_a);
        }
    }
    // BREAK inside brackets is the same marker: it pads the chunk and adds no
    // (negated) tokens of its own.
    for (const std::string& prompt : {"(" + ten + "BREAK a)", "[" + ten + "BREAK a]", "(" + ten + "BREAK a:1.5)"}) {
        const auto [ids, weights] = sd1.tokenize(prompt, 77, 77, true);
        ASSERT_EQ(ids.size(), 154u) << prompt;
        for (size_t i = 11; i < 77; ++i) {
            EXPECT_EQ(ids[i], kEos) << prompt << " at " << i;
        }
        EXPECT_EQ(ids[78], id_a) << prompt;
        // The three prompts give weights of 1.1, 1 / 1.1 and 1.5, and padding has 1. A value that
        // is not positive could only come from the marker itself.
        for (float w : weights) {
            EXPECT_GT(w, 0.0f) << prompt;
        }
    }
    // Emphasis weights every id of the piece.
    const auto [ids, weights] = sd1.tokenize("a (a:1.5) [a]", 77, 77, true);
    EXPECT_EQ(ids[1], id_a);
    // Index 0 is BOS, so the three pieces are at 1, 2 and 3. Square brackets divide by 1.1, which
    // gives about 0.909.
    EXPECT_FLOAT_EQ(weights[1], 1.0f);
    EXPECT_FLOAT_EQ(weights[2], 1.5f);
    EXPECT_NEAR(weights[3], 1.0f / 1.1f, 1e-6f);
}

TEST(ClipConditioner, Sd1ChunksAreEncodedApartAndWeightsKeepTheMean) {
    SeededConditioner s(kSD1);
    const VXCondition empty = s.run("");
    EXPECT_EQ(empty.c_context.shape(), (std::vector<int64_t>{768, 77, 1}));
    EXPECT_TRUE(empty.c_global.empty());

    const VXCondition cat   = s.run("a cat");
    const VXCondition dog   = s.run("a dog");
    const VXCondition both  = s.run("a cat BREAK a dog");
    ASSERT_EQ(both.c_context.shape(), (std::vector<int64_t>{768, 154, 1}));
    // Each half must equal a run of its own prompt. If the 154 tokens went through the tower as
    // one sequence, the chunks would influence each other and both comparisons would fail.
    expect_near(tokens_of(both.c_context, 0, 77), cat.c_context.values(), 1e-5f, "first chunk");
    expect_near(tokens_of(both.c_context, 77, 154), dog.c_context.values(), 1e-5f, "second chunk");

    const VXCondition loud = s.run("a (cat:1.5)");
    ASSERT_EQ(loud.c_context.shape(), cat.c_context.shape());
    // After the weights are applied the values are scaled back to the mean they had before, so
    // emphasis does not shift the overall level.
    EXPECT_NEAR(mean(loud.c_context.values()), mean(cat.c_context.values()), 1e-4);
    // Token 2 is "cat", after BOS and "a", so its first value is at 2 * 768. The equal mean alone
    // would also hold if the weight were ignored.
    EXPECT_GT(std::fabs(loud.c_context.values()[2 * 768] - cat.c_context.values()[2 * 768]), 1e-4f);
}

TEST(ClipConditioner, Sd2UsesTheWiderTower) {
    SeededConditioner s(kSD2);
    EXPECT_EQ(s.run("").c_context.shape(), (std::vector<int64_t>{1024, 77, 1}));
}

TEST(ClipConditioner, SdxlJoinsBothTowersAndBuildsTheGlobalVector) {
    SeededConditioner s(kSDXL);
    const VXCondition cat  = s.run("a cat");
    const VXCondition both = s.run("a cat BREAK a dog");
    // The towers are joined along the channels, 768 + 1280 = 2048, and not along the tokens.
    ASSERT_EQ(cat.c_context.shape(), (std::vector<int64_t>{2048, 77, 1}));
    ASSERT_EQ(both.c_context.shape(), (std::vector<int64_t>{2048, 154, 1}));
    // 1280 pooled values and three pairs of sizes, where each number takes 256 values: 1280 + 3 *
    // 512 = 2816.
    ASSERT_EQ(cat.c_global.numel(), 2816);
    // The pooled text comes from the first chunk.
    expect_near(both.c_global.values(), cat.c_global.values(), 1e-5f, "pooled of the first chunk");
    // Size embeddings: (height 1024, width 768), crop (0, 0), target (1024, 768); cos half first.
    const auto& g = cat.c_global.values();
    // Each number has 128 cosines and then 128 sines, and the first frequency is 1, so the first
    // entry of each half is the plain cosine or sine. The pairs start at 1280, 1792 and 2304.
    // Index 2304 + 384 is the sine half of the second target number, 768. A crop of 0 gives cos 0
    // = 1 and sin 0 = 0.
    const std::vector<std::pair<size_t, float>> sizes = {
        {1280, std::cos(1024.0f)}, {1280 + 128, std::sin(1024.0f)}, {1280 + 256, std::cos(768.0f)},
        {1792, 1.0f},              {1792 + 128, 0.0f},              {2304 + 384, std::sin(768.0f)}};
    for (const auto& [index, value] : sizes) {
        EXPECT_NEAR(g[index], value, 1e-4f) << index;
    }

    const VXCondition zero = s.run("a cat", true);
    // ASSERT stops at the first value that is not zero instead of reporting each one.
    for (float v : zero.c_context.values()) {
        ASSERT_EQ(v, 0.0f);
    }
    EXPECT_EQ(zero.c_global.values(), cat.c_global.values());
}

TEST(ClipConditioner, EmbeddingRowsStandInForTheirWordAndAreReadOnce) {
    const std::string path = vx_test::temp_dir() + "/embeddings/kitty.safetensors";
    // The file does not exist yet. It can be written later because an embedding is read when its
    // word is first tokenized, not when the conditioner is built. The mixed case checks that the
    // name matches "kitty" regardless of case.
    SeededConditioner s(kSD1, {{"KiTTy", path}});
    const Ids cat_ids = s.cond->tokenize("cat", 0, 0, false).first;
    ASSERT_EQ(cat_ids.size(), 3u);

    // The embedding's two rows copy the table rows of "cat" and of "a".
    const Ids a_ids       = s.cond->tokenize("a", 0, 0, false).first;
    ggml_tensor* table    = s.cond->text_model->model.get_token_embed_weight();
    // The rows are copied out as raw floats, so the table must not be of another type.
    ASSERT_EQ(table->type, GGML_TYPE_F32);
    std::vector<float> rows(2 * 768);
    // The offset is in bytes: row id * 768 values * 4 bytes. Index 1 skips the BOS in front of the
    // word.
    ggml_backend_tensor_get(table, rows.data(), cat_ids[1] * 768 * sizeof(float), 768 * sizeof(float));
    ggml_backend_tensor_get(table, rows.data() + 768, a_ids[1] * 768 * sizeof(float), 768 * sizeof(float));
    loading_test::write_safetensors(path, {{"emb_params", "F32", {2, 768}, loading_test::raw(rows)}});

    vx_test::LogCapture log;
    const Ids ids = s.cond->tokenize("kitty", 0, 0, false).first;
    // One word becomes as many ids as the embedding has rows, numbered on from the end of the
    // vocabulary.
    EXPECT_EQ(ids, (Ids{kBos, 49408, 49409, kEos}));
    // Rows 49408 and 49409 hold copies of "cat" and "a", so "a kitty" feeds the tower the same
    // vectors as "a cat a" and the contexts must agree.
    const VXCondition embedded = s.run("a kitty");
    const VXCondition plain    = s.run("a cat a");
    expect_near(embedded.c_context.values(), plain.c_context.values(), 1e-5f, "embedded rows");
    // The word was tokenized twice, directly and inside run. The second time finds the rows in
    // place, and the row count stays at 2 instead of growing to 4.
    EXPECT_EQ(log.count("embedding already read in: kitty"), 1u);
    EXPECT_EQ(s.cond->custom_row_count, 2);
}

TEST(ClipConditioner, SdxlEmbeddingPadsTheShorterTower) {
    const std::string dir = vx_test::temp_dir() + "/embeddings";
    // Two rows for the first tower, one for the second, and a tensor of width 100 that fits
    // neither.
    const std::vector<float> l(2 * 768, 0.25f), g(1280, 0.5f), other(3 * 100, 1.0f);
    const std::string path = loading_test::write_safetensors(
        dir + "/two.safetensors", {{"clip_l", "F32", {2, 768}, loading_test::raw(l)},
                                   {"clip_g", "F32", {1, 1280}, loading_test::raw(g)},
                                   {"odd", "F32", {3, 100}, loading_test::raw(other)}});
    const std::string none = loading_test::write_safetensors(
        dir + "/none.safetensors", {{"odd", "F32", {3, 100}, loading_test::raw(other)}});
    SeededConditioner s(kSDXL, {{"two", path}, {"none", none}, {"missing", dir + "/missing.safetensors"}});

    vx_test::LogCapture log;
    // The longer tower sets the number of ids, here 2. The unfit tensor is skipped without
    // spoiling the rest of the file.
    EXPECT_EQ(s.cond->tokenize("two", 0, 0, false).first, (Ids{kBos, 49408, 49409, kEos}));
    EXPECT_EQ(log.count("embedding 'two' has fewer rows for text model 2, zero-padding"), 1u);
    EXPECT_EQ(log.count("embedding skipped, wrong hidden size, got 100, expected 768 or 1280"), 1u);
    // The rows are stored as bytes, so the size is 2 * 1280 * 4 = 10240. Both towers need the same
    // number of rows because they share the ids.
    ASSERT_EQ(s.cond->custom_token_rows2.size(), 2 * 1280 * sizeof(float));
    const float* rows2 = reinterpret_cast<const float*>(s.cond->custom_token_rows2.data());
    EXPECT_EQ(rows2[0], 0.5f);
    // The second row begins at value 1280 and is the zero padding.
    EXPECT_EQ(rows2[1280], 0.0f);

    // Unusable files leave the word to the tokenizer and are tried again later.
    for (const char* word : {"none", "missing"}) {
        const Ids ids = s.cond->tokenize(word, 0, 0, false).first;
        ASSERT_FALSE(ids.empty()) << word;
        // Ids below 49408 belong to the vocabulary, so the word was split like any other text.
        for (int id : ids) {
            EXPECT_LT(id, 49408) << word;
        }
    }
    EXPECT_EQ(log.count("embedding 'none' has no usable tensor"), 1u);
    EXPECT_EQ(log.count("embedding 'missing' failed"), 1u);
    // A failure is not remembered: the file is tried again and a second message appears.
    s.cond->tokenize("missing", 0, 0, false);
    EXPECT_EQ(log.count("embedding 'missing' failed"), 2u);
    // Still only the two rows of "two"; failed attempts reserve nothing.
    EXPECT_EQ(s.cond->custom_row_count, 2);
    EXPECT_EQ(s.run("two").c_context.shape(), (std::vector<int64_t>{2048, 77, 1}));
}

// Conditioners made for one loaded model share their tokenizer through the
// engine's cache; the embedding names of one are special tokens of its own
// tokenizer only, built-in or external.
TEST(ClipConditioner, EmbeddingNamesStayWithTheirConditioner) {
    const auto cache          = std::make_shared<TokenizerCache>();
    const std::string dir     = vx_test::temp_dir();
    const std::string json    = cond_test::write_clip_tokenizer_json(dir + "/tokenizer.json");
    const std::string missing = dir + "/embeddings/missing.safetensors";
    // The first of each pair uses the shared cache, the second has none and gives the expected
    // result for a tokenizer that nothing else could have touched.
    const std::pair<TokenizerConfig, TokenizerConfig> configs[] = {
        {TokenizerConfig(nullptr, cache), TokenizerConfig()},
        {TokenizerConfig(json.c_str(), cache), TokenizerConfig(json.c_str())}};
    for (const auto& [cached, uncached] : configs) {
        const auto make = [](const TokenizerConfig& config, const std::map<std::string, std::string>& embeddings) {
            return std::make_unique<FrozenCLIPEmbedderWithCustomWords>(vx_test::helper_backend(), TensorStorageMap{},
                                                                      embeddings, kSD1, nullptr, config, 1);
        };
        // The file is missing, yet the name becomes a special token: registering it does not
        // depend on reading the embedding.
        const auto with_kitten = make(cached, {{"Kitten", missing}});
        const auto plain       = make(cached, {});
        const auto plain_again = make(cached, {});
        // Differs from the first only in case, and must therefore find the same cached tokenizer.
        const auto again       = make(cached, {{"kitten", missing}});
        const auto alone       = make(uncached, {});
        EXPECT_TRUE(with_kitten->tokenizer->is_special_token("kitten"));
        EXPECT_FALSE(plain->tokenizer->is_special_token("kitten"));
        // Compares the tokenizer objects themselves: conditioners with the same set of names share
        // one, while a different set gets its own.
        EXPECT_EQ(plain_again->tokenizer, plain->tokenizer);
        EXPECT_EQ(again->tokenizer, with_kitten->tokenizer);
        EXPECT_NE(plain->tokenizer, with_kitten->tokenizer);
        // The name is hidden inside a longer word. Had "kitten" leaked into the shared tokenizer,
        // the word would be cut around it and the ids would differ from the uncached ones.
        EXPECT_EQ(plain->tokenize("xkittens", 0, 0, false).first, alone->tokenize("xkittens", 0, 0, false).first);
    }
}

TEST(ClipConditioner, ExternalTokenizerReplacesTheClipTokenizer) {
    const std::string path = cond_test::write_clip_tokenizer_json(vx_test::temp_dir() + "/tokenizer.json");

    // A bare path is enough here, whereas the SD3 conditioner takes its tokenizers only from the
    // named slots.
    const TokenizerConfig config(path.c_str());
    SeededConditioner s(kSD1, {}, config);
    // Passes only because the conditioner built just before has taken the external tokenizer.
    EXPECT_NO_THROW(config.validate_usage());
    const Ids ids = s.cond->tokenize("xy", 77, 77, true).first;
    ASSERT_EQ(ids.size(), 77u);
    // The two ids from the file are followed by EOS and then EOS as padding, so the SD 1.x padding
    // rule holds for an external tokenizer too.
    EXPECT_EQ((Ids{ids[0], ids[1], ids[2], ids[3], ids[4]}), (Ids{kBos, 320, 321, kEos, kEos}));
    EXPECT_EQ(s.run("xy").c_context.shape(), (std::vector<int64_t>{768, 77, 1}));
}

} // namespace
