// The LLM runner: its host position and mask tables, a tiny Qwen3 detected
// from its catalogue against the torch model of
// tests/fixtures/llm_runner/generate.py (output shapes, layer selection,
// explicit positions, the embedding-only run), the padding a mask hides from
// every query left out, and the refusal of inputs the network cannot take and
// of model files whose projections do not have the layout's shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "model/te/llm_fixture.h"
#include "model/te/llm_runner.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"

namespace {

using LLM::ImageGrid;
using LLM::LLMArch;
using LLM::LLMConfig;
using LLM::LLMRunner;

constexpr int kRunnerThreads = vx_test::kComputeThreads;
constexpr int kRunnerHidden  = 32;
constexpr int kTokens  = 7;

const std::string kRunnerPrefix = "text_encoders.llm";

const std::vector<float>& runner_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_runner/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The preset record of an architecture, as detection starts from it.
LLMConfig preset(LLMArch arch) {
    bool vision = false;
    return LLMConfig::detect_from_weights({}, "none", arch, vision);
}

std::vector<int32_t> range(int from, int to) {
    std::vector<int32_t> v;
    for (int i = from; i < to; ++i) {
        v.push_back(i);
    }
    return v;
}

std::vector<int32_t> axis(const std::vector<int32_t>& pos, int a, int64_t n) {
    return std::vector<int32_t>(pos.begin() + a * n, pos.begin() + (a + 1) * n);
}

TEST(LLMRunnerTables, OneAxisPositions) {
    for (LLMArch arch : {LLMArch::QWEN3, LLMArch::QWEN2, LLMArch::LLADA2_MOE, LLMArch::GEMMA3_12B,
                         LLMArch::MISTRAL_SMALL_3_2, LLMArch::QWEN3_5}) {
        SCOPED_TRACE(LLM::llm_arch_to_str[int(arch)]);
        EXPECT_EQ(LLMRunner::build_position_ids(preset(arch), 7, {}), range(0, 7));
    }
    // Multi-axis forms without images: sequential on three axes, the fourth 0.
    for (LLMArch arch : {LLMArch::QWEN2_5_VL, LLMArch::QWEN3_VL, LLMArch::BAILING_MOE}) {
        SCOPED_TRACE(LLM::llm_arch_to_str[int(arch)]);
        const auto pos = LLMRunner::build_position_ids(preset(arch), 7, {});
        ASSERT_EQ(pos.size(), 28u);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(axis(pos, a, 7), range(0, 7)) << a;
        }
        EXPECT_EQ(axis(pos, 3, 7), std::vector<int32_t>(7, 0));
    }
}

// 40 ids with one placeholder at 5 replaced by 24 rows (grid 8 x 12 patches,
// merged 2 x 2: 4 x 6): 63 tokens.
TEST(LLMRunnerTables, ImagePositions) {
    const ImageGrid grid{5, 24, 8, 12};
    const auto      pos = LLMRunner::build_position_ids(preset(LLMArch::QWEN2_5_VL), 63, {grid});
    ASSERT_EQ(pos.size(), 4u * 63);
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(pos[t], t);
        EXPECT_EQ(pos[63 + t], t);
        EXPECT_EQ(pos[126 + t], t);
    }
    for (int r = 0; r < 24; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(pos[5 + r], 5);
        EXPECT_EQ(pos[63 + 5 + r], 5 + r / 6);
        EXPECT_EQ(pos[126 + 5 + r], 5 + r % 6);
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(pos[a * 63 + 29], 11); // 29 + 6 - 24
        EXPECT_EQ(pos[a * 63 + 62], 44);
    }
    EXPECT_EQ(axis(pos, 3, 63), std::vector<int32_t>(63, 0));

    // Qwen3.5 switches to four axes with an image; the Bailing form keeps
    // sequential positions even with grids.
    EXPECT_EQ(LLMRunner::build_position_ids(preset(LLMArch::QWEN3_5), 63, {grid}).size(), 4u * 63);
    const auto bailing = LLMRunner::build_position_ids(preset(LLMArch::BAILING_MOE), 63, {grid});
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(axis(bailing, a, 63), range(0, 63)) << a;
    }
}

// Two images: the second starts from the offset the first left, and text
// after each continues one past the largest coordinate it used.
TEST(LLMRunnerTables, PositionsAfterTwoImages) {
    const auto pos = LLMRunner::build_position_ids(preset(LLMArch::QWEN3_VL), 20,
                                                   {{2, 4, 4, 4}, {8, 6, 4, 6}}); // 2 x 2 and 2 x 3 merged
    const std::vector<int32_t> temporal = {0, 1, 2, 2, 2, 2, 4, 5, 6, 6, 6, 6, 6, 6, 9, 10, 11, 12, 13, 14};
    const std::vector<int32_t> height   = {0, 1, 2, 2, 3, 3, 4, 5, 6, 6, 6, 7, 7, 7, 9, 10, 11, 12, 13, 14};
    const std::vector<int32_t> width    = {0, 1, 2, 3, 2, 3, 4, 5, 6, 7, 8, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(axis(pos, 0, 20), temporal);
    EXPECT_EQ(axis(pos, 1, 20), height);
    EXPECT_EQ(axis(pos, 2, 20), width);
}

TEST(LLMRunnerTables, Masks) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> mask;
    LLMRunner::build_attention_mask(preset(LLMArch::QWEN3), 7, mask);
    ASSERT_EQ(mask.size(), 49u);
    for (int q = 0; q < 7; ++q) {
        for (int k = 0; k < 7; ++k) {
            EXPECT_EQ(mask[q * 7 + k], k > q ? -inf : 0.0f) << q << " " << k;
        }
    }
    for (LLMArch arch : {LLMArch::QWEN2, LLMArch::LLADA2_MOE}) {
        LLMRunner::build_attention_mask(preset(arch), 7, mask);
        EXPECT_EQ(mask, std::vector<float>(49, 0.0f)) << LLM::llm_arch_to_str[int(arch)];
    }
    EXPECT_FALSE(LLMRunner::has_sliding_window_mask(LLMArch::QWEN3));
    EXPECT_TRUE(LLMRunner::has_sliding_window_mask(LLMArch::GEMMA3_12B));

    // Gemma 3, pattern {1024, ..., 0}: query 1500 sees keys 477..1500 in the
    // sliding mask and 0..1500 in the causal one.
    const LLMConfig gemma = preset(LLMArch::GEMMA3_12B);
    constexpr int   n     = 2000;
    std::vector<float> sliding;
    LLMRunner::build_attention_mask(gemma, n, mask);
    LLMRunner::build_sliding_window_mask(gemma, n, mask.data(), sliding);
    const float* causal_row  = mask.data() + size_t(1500) * n;
    const float* sliding_row = sliding.data() + size_t(1500) * n;
    for (int k : {0, 476, 477, 1000, 1500, 1501, 1999}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(causal_row[k], k <= 1500 ? 0.0f : -inf);
        EXPECT_EQ(sliding_row[k], k >= 477 && k <= 1500 ? 0.0f : -inf);
    }
    // A window longer than the sequence hides nothing more.
    LLMRunner::build_sliding_window_mask(gemma, 300, mask.data(), sliding);
    EXPECT_TRUE(std::equal(sliding.begin(), sliding.end(), mask.begin()));
}

TEST(LLMRunnerTablesDeathTest, GridsMustFitTheSequence) {
    const LLMConfig config = preset(LLMArch::QWEN2_5_VL);
    EXPECT_DEATH(LLMRunner::build_position_ids(config, 20, {{5, 24, 8, 12}}), "grid.index >= 0 && end <= n_tokens");
    EXPECT_DEATH(LLMRunner::build_position_ids(config, 63, {{5, 20, 8, 12}}),
                 "grid_h > 0 && grid_w > 0 && grid.size == grid_h \\* grid_w");
}

// A two-layer Qwen3 detected from its catalogue, weights by the generator's rules.
struct TinyQwen3 : vx_test::ResidentRunner<LLMRunner> {
    TinyQwen3() {
        const TensorStorageMap catalogue = vx_test::llm_catalogue(vx_test::tiny_qwen3(kRunnerHidden, 2, 48, 16), kRunnerPrefix);
        adopt(std::make_unique<LLMRunner>(LLMArch::QWEN3, vx_test::helper_backend(), catalogue, kRunnerPrefix, true,
                                          manager),
              vx_test::helper_backend());
        vx_test::fill_llm_params(tensors);
    }
};

const std::vector<int> kRunnerIds = {3, 1, 4, 1, 5, 9, 2};

// Values of the token-major result at width offset `offset` of `stride`.
std::vector<float> columns(const std::vector<float>& y, int offset, int stride) {
    std::vector<float> out;
    for (int t = 0; t < kTokens; ++t) {
        out.insert(out.end(), y.begin() + t * stride + offset, y.begin() + t * stride + offset + kRunnerHidden);
    }
    return out;
}

TEST(LLMRunner, DetectsTheEncoderFromItsCatalogue) {
    TinyQwen3 q;
    const LLMConfig& c = q.runner->config;
    EXPECT_EQ(q.runner->get_desc(), "qwen3");
    EXPECT_EQ(c.num_layers, 2);
    EXPECT_EQ(c.hidden_size, kRunnerHidden);
    EXPECT_EQ(c.intermediate_size, 48);
    EXPECT_EQ(c.vocab_size, 16);
    EXPECT_FALSE(q.runner->enable_vision); // asked for, but no vision weights
    EXPECT_EQ(q.tensors.count(kRunnerPrefix + ".model.layers.1.self_attn.q_norm.weight"), 1u);
    EXPECT_EQ(q.tensors.count(kRunnerPrefix + ".model.norm.weight"), 1u);
}

TEST(LLMRunner, HiddenStatesMatchTorch) {
    TinyQwen3 q;
    auto      state = [](int i) { return runner_ref("qwen3.state" + std::to_string(i)); };
    struct Case {
        std::set<int>    layers;
        bool             all;
        std::vector<int> states; // reference states side by side along the width
    };
    const Case cases[] = {
        {{}, false, {3}},     {{3}, false, {3}},      {{1}, false, {1}},
        {{1, 3}, false, {1, 3}}, {{2, 5}, false, {2}}, {{}, true, {0, 1, 3}},
    };
    const vx::Tensor<int> ids({kTokens, 1}, kRunnerIds);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.layers) + (c.all ? " all" : ""));
        const vx::Tensor<float> y = q.runner->compute(kRunnerThreads, ids, {}, {}, c.layers, c.all, false);
        const int               w = kRunnerHidden * int(c.states.size());
        ASSERT_EQ(y.shape(), (vx::TensorShape{w, kTokens, 1}));
        for (size_t k = 0; k < c.states.size(); ++k) {
            EXPECT_TRUE(vx_test::near(columns(y.values(), int(k) * kRunnerHidden, w), state(c.states[k]), 1e-4)) << k;
        }
    }

    // Ids without a batch extent give [width, n]; explicit positions replace the built-in ones.
    const vx::Tensor<int> flat({kTokens}, kRunnerIds);
    const vx::Tensor<float> y = q.runner->compute(kRunnerThreads, flat, {}, {}, {}, false, false);
    EXPECT_EQ(y.shape(), (vx::TensorShape{kRunnerHidden, kTokens}));
    EXPECT_TRUE(vx_test::near(y.values(), state(3), 1e-4));

    std::vector<int> spaced;
    for (int i = 0; i < kTokens; ++i) {
        spaced.push_back(3 * i + 1);
    }
    const vx::Tensor<float> moved =
        q.runner->compute(kRunnerThreads, ids, {}, {}, {}, false, false, {}, {}, vx::Tensor<int>({kTokens}, spaced));
    EXPECT_TRUE(vx_test::near(moved.values(), runner_ref("qwen3.explicit_positions"), 1e-4));

    // A given mask replaces the built-in one: the causal mask written out
    // gives the same states, an all-zero one lets every token see the whole
    // sequence.
    std::vector<float> causal(kTokens * kTokens, 0.0f);
    for (int q = 0; q < kTokens; ++q) {
        for (int k = q + 1; k < kTokens; ++k) {
            causal[q * kTokens + k] = -std::numeric_limits<float>::infinity();
        }
    }
    const vx::Tensor<float> given = q.runner->compute(kRunnerThreads, ids, vx::Tensor<float>({kTokens, kTokens}, causal),
                                                      {}, {}, false, false);
    EXPECT_TRUE(vx_test::near(given.values(), state(3), 1e-4));
    const vx::Tensor<float> open =
        q.runner->compute(kRunnerThreads, ids, vx::Tensor<float>({kTokens, kTokens}), {}, {}, false, false);
    ASSERT_EQ(open.shape(), (vx::TensorShape{kRunnerHidden, kTokens, 1}));
    EXPECT_FALSE(vx_test::near(open.values(), state(3), 1e-3));

    const vx::Tensor<float> embeds = q.runner->compute_input_embeds(kRunnerThreads, ids);
    ASSERT_EQ(embeds.shape(), (vx::TensorShape{kRunnerHidden, kTokens, 1}));
    EXPECT_TRUE(vx_test::near(embeds.values(), state(0), 1e-6));
}

// A prompt padded at its end: its mask hides the padding keys from every
// query by far more than any score, so the runner leaves them out of the
// attention. The states are those of the same mask hiding the padding by a
// smaller offset (which keeps the keys in), and the real tokens' states are
// those of the plain causal run.
TEST(LLMRunner, PaddingNoQuerySeesIsLeftOutWithTheSameStates) {
    const float inf = std::numeric_limits<float>::infinity();
    const float far = -std::numeric_limits<float>::max() / 4.0f;
    constexpr int kReal = 4;
    // Causal, keys from `first` to `last` hidden by `hidden` as well.
    auto masked = [](float hidden, int first, int last) {
        std::vector<float> m(kTokens * kTokens);
        for (int q = 0; q < kTokens; ++q) {
            for (int k = 0; k < kTokens; ++k) {
                m[q * kTokens + k] = (k >= first && k <= last ? hidden : 0.0f) + (k > q ? hidden : 0.0f);
            }
        }
        return m;
    };
    std::vector<float> causal;
    LLMRunner::build_attention_mask(preset(LLMArch::QWEN3), kTokens, causal);
    const struct {
        const char* name;
        std::vector<float> mask;
        int64_t keys;
    } tables[] = {
        {"causal", causal, kTokens},
        {"open", std::vector<float>(kTokens * kTokens, 0.0f), kTokens},
        {"padded", masked(far, kReal, kTokens - 1), kReal},
        {"padded -inf", masked(-inf, kReal, kTokens - 1), kReal},
        {"padded by less", masked(-1e20f, kReal, kTokens - 1), kTokens},
        {"padded in front", masked(far, 0, 2), kTokens},
    };
    for (const auto& t : tables) {
        EXPECT_EQ(LLMRunner::visible_keys(t.mask.data(), kTokens), t.keys) << t.name;
    }

    TinyQwen3 q;
    const vx::Tensor<int> ids({kTokens, 1}, kRunnerIds);
    auto run = [&](const std::vector<float>& mask) {
        return q.runner->compute(kRunnerThreads, ids, vx::Tensor<float>({kTokens, kTokens}, mask), {}, {}, false, false);
    };
    const vx::Tensor<float> dropped = run(masked(far, kReal, kTokens - 1));
    ASSERT_EQ(dropped.shape(), (vx::TensorShape{kRunnerHidden, kTokens, 1}));
    EXPECT_TRUE(vx_test::near(dropped.values(), run(masked(-1e20f, kReal, kTokens - 1)).values(), 1e-5));
    const std::vector<float> plain = run(causal).values();
    const size_t real = size_t(kRunnerHidden) * kReal;
    EXPECT_TRUE(vx_test::near({dropped.values().begin(), dropped.values().begin() + real},
                              {plain.begin(), plain.begin() + real}, 1e-5));
    // The padding rows see only the real tokens, not the causal run's keys.
    EXPECT_FALSE(vx_test::near({dropped.values().begin() + real, dropped.values().end()},
                               {plain.begin() + real, plain.end()}, 1e-3));
}

// Each image's rows replace its one placeholder id: the sequence, its four
// position axes and the built-in mask grow to match.
TEST(LLMRunner, ImageRowsLengthenTheSequence) {
    LLMConfig config = vx_test::tiny_qwen3(kRunnerHidden, 1, 48, 16);
    config.arch      = LLMArch::QWEN3_VL;
    vx_test::ResidentRunner<LLMRunner> r;
    r.adopt(std::make_unique<LLMRunner>(LLMArch::QWEN3_VL, vx_test::helper_backend(),
                                        vx_test::llm_catalogue(config, kRunnerPrefix), kRunnerPrefix, false, r.manager),
            vx_test::helper_backend());
    vx_test::fill_llm_params(r.tensors);

    const vx::Tensor<int>      ids({8, 1}, {3, 1, 0, 1, 5, 0, 2, 6}); // placeholders at 2 and 5
    const LLM::HostImageEmbeds images = {
        {2, vx::Tensor<float>({kRunnerHidden, 3}, vx_test::fixture_values("image0", kRunnerHidden * 3, -1.0, 1.0))},
        {7, vx::Tensor<float>({kRunnerHidden, 4}, vx_test::fixture_values("image1", kRunnerHidden * 4, -1.0, 1.0))}};
    const std::vector<ImageGrid> grids = {{2, 3, 2, 6}, {7, 4, 4, 4}}; // 1 x 3 and 2 x 2 merged
    const std::vector<LLM::HostImageEmbeds> deep = {
        {{2, vx::Tensor<float>({kRunnerHidden, 3}, vx_test::fixture_values("deep0", kRunnerHidden * 3, -1.0, 1.0))}}};
    const vx::Tensor<float> y = r.runner->compute(kRunnerThreads, ids, {}, images, {}, false, false, deep, grids);
    ASSERT_EQ(y.shape(), (vx::TensorShape{kRunnerHidden, 13, 1}));
    for (float v : y.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // The built-in positions are those of the grids: passing them explicitly changes nothing.
    const std::vector<int32_t> pos = LLMRunner::build_position_ids(r.runner->config, 13, grids);
    const vx::Tensor<float>    same = r.runner->compute(kRunnerThreads, ids, {}, images, {}, false, false, deep, grids,
                                                        vx::Tensor<int>({int64_t(pos.size())}, {pos.begin(), pos.end()}));
    EXPECT_EQ(same.values(), y.values());
    // Without the grids every token keeps its sequence position, which moves the image rows.
    const vx::Tensor<float> flat = r.runner->compute(kRunnerThreads, ids, {}, images, {}, false, false, deep);
    EXPECT_FALSE(vx_test::near(flat.values(), y.values(), 1e-5));
}

// Ids outside the embedding table or image rows of another width come from
// prompts and files: refused with a message, nothing computed.
TEST(LLMRunner, RefusesInputsThatDoNotFit) {
    TinyQwen3 q;
    struct Case {
        const char*            what;
        std::vector<int>       ids;
        std::vector<int64_t>   shape;
        LLM::HostImageEmbeds   images;
        const char*            message;
    };
    const Case cases[] = {
        {"id past the table", {3, 16, 4}, {3}, {}, "token id 16 is outside the 16 embedding rows"},
        {"negative id", {-1, 2}, {2}, {}, "token id -1 is outside"},
        {"image of another width", {3, 1, 4}, {3}, {{1, vx::Tensor<float>({kRunnerHidden - 1, 2})}}, "has width 31"},
        {"image in a batch", {3, 1, 4, 1}, {2, 2}, {{1, vx::Tensor<float>({kRunnerHidden, 2})}}, "one sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const vx::Tensor<int> ids(vx::TensorShape(c.shape.begin(), c.shape.end()), c.ids);
        EXPECT_TRUE(q.runner->compute(kRunnerThreads, ids, {}, c.images, {}, false, false).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    vx_test::LogCapture log;
    EXPECT_TRUE(q.runner->compute_input_embeds(kRunnerThreads, vx::Tensor<int>({1}, {99})).empty());
    EXPECT_EQ(log.count("token id 99"), 1u);
}

// A model file whose projections do not have the shapes the architecture's
// heads give them is refused when the runner is built, naming a tensor, the
// two shapes and the layout; a file of the layout's shapes builds.
TEST(LLMRunner, RefusesAFileOfOtherShapes) {
    struct Case {
        const char* what;
        LLMConfig   file;                               // the layout the file was written for
        std::map<std::string, std::vector<int64_t>> changed; // stored extents, ggml order
        const char* message;                            // empty: builds
    };
    LLMConfig other_heads = vx_test::tiny_qwen3(kRunnerHidden, 2, 48, 16);
    other_heads.num_heads    = 2;
    other_heads.num_kv_heads = 1;
    const std::string layer0 = kRunnerPrefix + ".model.layers.0.";
    const Case cases[] = {
        {"the preset's heads", vx_test::tiny_qwen3(kRunnerHidden, 2, 48, 16), {}, ""},
        {"2 query heads and 1 key/value head", other_heads, {},
         "qwen3: the model file does not fit the qwen3 layout (width 32, 32 query and 8 key/value heads of 128, "
         "feed-forward width 48): text_encoders.llm.model.layers.0.self_attn.k_proj.weight is [32, 128] in the "
         "model file where the layout needs [32, 1024] (and 7 more tensors)"},
        {"an up projection of another width than the gate's", vx_test::tiny_qwen3(kRunnerHidden, 2, 48, 16),
         {{layer0 + "mlp.up_proj.weight", {kRunnerHidden, 40}}},
         "text_encoders.llm.model.layers.0.mlp.up_proj.weight is [32, 40] in the model file where the layout needs "
         "[32, 48]"},
        {"an output projection of another width", vx_test::tiny_qwen3(kRunnerHidden, 2, 48, 16),
         {{kRunnerPrefix + ".model.layers.1.self_attn.o_proj.weight", {4096, 24}}},
         "layers.1.self_attn.o_proj.weight is [4096, 24] in the model file where the layout needs [4096, 32]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<loading_test::StoredTensor> stored;
        for (auto [name, record] : vx_test::llm_catalogue(c.file, kRunnerPrefix)) {
            std::vector<int64_t> ne(record.ne, record.ne + record.n_dims);
            if (c.changed.count(name) != 0) {
                ne = c.changed.at(name);
            }
            int64_t n = 1;
            for (int64_t e : ne) {
                n *= e;
            }
            stored.push_back({name.substr(kRunnerPrefix.size() + 1), "F32", std::vector<int64_t>(ne.rbegin(), ne.rend()),
                              loading_test::raw(std::vector<float>(static_cast<size_t>(n), 0.0f))});
        }
        const std::string path = loading_test::write_safetensors(vx_test::temp_dir() + "/llm.safetensors", stored);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path, kRunnerPrefix + "."));
        vx_test::LogCapture log;
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(LLMRunner(LLMArch::QWEN3, vx_test::helper_backend(), loader.tensor_storage_map,
                                      kRunnerPrefix, false, nullptr));
            continue;
        }
        try {
            LLMRunner(LLMArch::QWEN3, vx_test::helper_backend(), loader.tensor_storage_map, kRunnerPrefix, false,
                      nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(log.count(c.message), 1u);
        }
    }
}

} // namespace
