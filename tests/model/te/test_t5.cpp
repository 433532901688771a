// The T5 encoder: relative-position buckets, configuration detection from the
// catalogue, a two-block T5 and UMT5 against the torch re-implementation of
// tests/fixtures/t5/generate.py (weights and ids from the shared fixture
// generator), and the refusal of inputs and sizes that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/t5.h"
#include "support/resident_runner.h"
#include "support/t5_catalogue.h"

namespace {

using vx_test::fixture_values;

// Has no trailing dot; the tests append ".encoder..." themselves.
const std::string kT5Prefix = "text_encoders.t5xxl.transformer";
// The inner attention width of 128 gives two heads of 64 and differs from the model width of 16,
// so code that confuses the two widths cannot produce matching shapes.
constexpr int64_t kModel = 16, kInner = 128, kFF = 24, kVocab = 40, kLayers = 2, kTokens = 20;

// Created on the first call and then shared by the runners of this file, which do not own it.
ggml_backend_t cpu() {
    static ggml_backend_t backend = vx_backend_cpu_init();
    return backend;
}

// The reference file is read once, on the first call. The arrays are static, so a returned
// reference outlives the test that asked for it.
const std::vector<float>& t5_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/t5/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Extents are in ggml order, fastest first, so a projection's shape reads {input width, output
// width}.
void add(TensorStorageMap& map, const std::string& name, std::vector<int64_t> ne) {
    vx_test::add_f32_entry(map, name, std::move(ne));
}

// The catalogue of a tiny encoder; `umt5` adds a bias table to every block.
TensorStorageMap tiny_catalogue(bool umt5, const std::string& prefix = kT5Prefix) {
    TensorStorageMap map;
    vx_test::add_t5_entries(map, prefix, {kModel, kInner, kFF, kVocab, kLayers}, umt5);
    return map;
}

// A runner whose weights sit in one CPU buffer, registered as resident and
// filled by the generator's rules.
struct LoadedT5 : vx_test::ResidentRunner<T5Runner> {
    explicit LoadedT5(bool umt5) {
        adopt(std::make_unique<T5Runner>(cpu(), tiny_catalogue(umt5), kT5Prefix, umt5, manager), cpu());
        // Each weight is filled according to its name, so the order of the map does not matter,
        // and two runners built with the same flag hold the same weights.
        for (const auto& [name, t] : tensors) {
            vx_test::fill_t5_weight(name, t);
        }
    }
};

vx::Tensor<int> tiny_ids() {
    std::vector<int> ids;
    // The cast drops the fraction: 39.7 becomes id 39, the last row of the 40-entry embedding.
    for (float v : fixture_values("t5.ids", kTokens, 0.0, static_cast<double>(kVocab))) {
        ids.push_back(static_cast<int>(v));
    }
    return vx::Tensor<int>({kTokens}, ids);
}

// Closes the last 6 of the 20 positions, indices 14 to 19. The mask is additive: 0 leaves an
// attention score as it is, and minus infinity removes the position from the softmax.
vx::Tensor<float> tail_mask() {
    std::vector<float> mask(kTokens, 0.0f);
    for (int64_t i = kTokens - 6; i < kTokens; ++i) {
        mask[static_cast<size_t>(i)] = -std::numeric_limits<float>::infinity();
    }
    return vx::Tensor<float>({kTokens}, mask);
}

} // namespace

// Of the 32 buckets, 16 serve each direction, and positive positions add 16. Distances below 8
// have a bucket each; from there to 128 the buckets widen logarithmically and stop at 15. Distance
// 16 gives 8 + 8 * ln(2) / ln(16) = 10. Distances 90 and 91 lie on either side of the last step,
// at 14.98 and 15.02, hence buckets 30 and 31 once 16 is added.
TEST(T5RelativePosition, Buckets) {
    const std::vector<std::pair<int, int>> cases = {
        {0, 0},   {1, 17},  {-1, 1},  {7, 23},   {-7, 7},    {8, 24},   {-8, 8},    {-16, 10},
        {32, 28}, {-32, 12}, {90, 30}, {91, 31}, {-128, 15}, {200, 31}, {-1000, 15}};
    std::vector<int> positions;
    for (const auto& c : cases) {
        positions.push_back(c.first);
    }
    const std::vector<int> buckets = T5Runner::_relative_position_bucket(positions, true, 32, 128);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(buckets[i], cases[i].second) << "relative position " << cases[i].first;
    }
    // Keys vary fastest; the position is key minus query.
    EXPECT_EQ(T5Runner::compute_relative_position_bucket(1, 1), std::vector<int>{0});
    // Query 0 sees the positions 0, 1, 2 and query 1 sees -1, 0, 1, which fall in buckets 0, 17,
    // 18 and 1, 0, 17.
    EXPECT_EQ(T5Runner::compute_relative_position_bucket(2, 3), (std::vector<int>{0, 17, 18, 1, 0, 17}));
}

TEST(T5Config, DetectFromWeights) {
    // With no tensors to read, the defaults remain. The flag alone then decides the vocabulary
    // size and whether only the first block has a bias table.
    const T5Config none = T5Config::detect_from_weights({}, kT5Prefix, false);
    EXPECT_EQ(none.num_layers, 24);
    EXPECT_EQ(none.model_dim, 4096);
    EXPECT_EQ(none.ff_dim, 10240);
    EXPECT_EQ(none.num_heads, 64);
    EXPECT_EQ(none.vocab_size, 32128);
    EXPECT_TRUE(none.relative_bias_first_block_only);
    const T5Config none_umt5 = T5Config::detect_from_weights({}, kT5Prefix, true);
    EXPECT_EQ(none_umt5.vocab_size, 256384);
    EXPECT_FALSE(none_umt5.relative_bias_first_block_only);

    // The prefix is accepted with or without its trailing dot. For "te." the catalogue is built
    // under "te", so both forms lead to names starting "te.encoder".
    for (const std::string& prefix : {kT5Prefix, std::string("te.")}) {
        const T5Config tiny =
            T5Config::detect_from_weights(tiny_catalogue(true, prefix.back() == '.' ? "te" : prefix), prefix, true);
        EXPECT_EQ(tiny.num_layers, kLayers) << prefix;
        EXPECT_EQ(tiny.model_dim, kModel);
        EXPECT_EQ(tiny.inner_dim, kInner);
        // Heads are 64 wide, so the inner width of 128 gives 2.
        EXPECT_EQ(tiny.num_heads, 2);
        EXPECT_EQ(tiny.ff_dim, kFF);
        EXPECT_EQ(tiny.vocab_size, kVocab);
        EXPECT_FALSE(tiny.relative_bias_first_block_only);
    }

    // Only block 5's tensors: six layers. A width that is no multiple of 64 keeps the heads.
    TensorStorageMap block5;
    add(block5, "te.encoder.block.5.layer.0.layer_norm.weight", {4096});
    // Neither this name nor the next may count as a block: "x" is no number, and "block.7" has no
    // dot after its index. Counting the latter would give 8 layers.
    add(block5, "te.encoder.block.x.layer", {1});
    add(block5, "te.encoder.block.7", {1});
    EXPECT_EQ(T5Config::detect_from_weights(block5, "te", false).num_layers, 6);
    TensorStorageMap odd;
    // 4000 / 64 is 62.5, so no whole head count follows from it. Detection still records the width
    // and leaves the refusal to the runner's constructor.
    add(odd, "te.encoder.block.0.layer.0.SelfAttention.q.weight", {4096, 4000});
    const T5Config c = T5Config::detect_from_weights(odd, "te", false);
    EXPECT_EQ(c.inner_dim, 4000);
    EXPECT_EQ(c.num_heads, 64);

    // Packed 4-bit weights store half the input width.
    TensorStorageMap packed;
    add(packed, "te.encoder.block.0.layer.1.DenseReluDense.wi_0.weight", {32, 96});
    // The flag makes detection double the stored 32 to a model width of 64; without it the shape
    // would be read as it stands.
    packed["te.encoder.block.0.layer.1.DenseReluDense.wi_0.weight"].w4_convrot_kind = 1;
    EXPECT_EQ(T5Config::detect_from_weights(packed, "te", false).model_dim, 64);
}

TEST(T5Runner, MatchesTorch) {
    for (const bool umt5 : {false, true}) {
        LoadedT5 t5(umt5);
        // UMT5 has a bias table in block 1 as well, while T5 has one in block 0 only. Checking
        // this first shows that the flag really selected the layout about to be compared.
        EXPECT_EQ(t5.tensors.count(kT5Prefix + ".encoder.block.1.layer.0.SelfAttention.relative_attention_bias.weight"),
                  umt5 ? 1u : 0u);
        for (const bool masked : {false, true}) {
            const std::string name = std::string(umt5 ? "umt5" : "t5") + (masked ? ".masked" : ".plain");
            const vx::Tensor<float> y =
                t5.runner->compute(1, tiny_ids(), masked ? tail_mask() : vx::Tensor<float>(), false);
            ASSERT_EQ(y.shape(), (vx::TensorShape{kModel, kTokens, 1})) << name;
            const std::vector<float>& ref = t5_ref(name);
            // The loop below indexes the output by the reference's length, so the two sizes must
            // agree first.
            ASSERT_EQ(ref.size(), y.values().size());
            double worst = 0.0;
            for (size_t i = 0; i < ref.size(); ++i) {
                worst = std::max(worst, static_cast<double>(std::fabs(y.values()[i] - ref[i])));
            }
            EXPECT_LT(worst, 1e-4) << name;
        }
    }
}

// Row 0 holds the fixture's ids and row 1 ids derived from them. Each row of the batched result
// must equal a run of that row alone, which fails if rows mix or the mask reaches only one of
// them.
TEST(T5Runner, BatchRowsMatchSingleRuns) {
    LoadedT5 t5(true);
    std::vector<int> first = tiny_ids().values();
    std::vector<int> both  = first;
    for (int id : first) {
        // Stays within 0 to 39 and changes every token: the new id differs from the old by 6 * id
        // + 3, which is odd and so never a multiple of 40. Id 5 becomes 38.
        both.push_back((id * 7 + 3) % static_cast<int>(kVocab));
    }
    const std::vector<int> second(both.begin() + kTokens, both.end());
    const vx::Tensor<float> y = t5.runner->compute(1, vx::Tensor<int>({kTokens, 2}, both), tail_mask(), false);
    ASSERT_EQ(y.shape(), (vx::TensorShape{kModel, kTokens, 2}));
    const size_t half = static_cast<size_t>(kModel * kTokens);
    // The batch is the slowest extent, so row 1 begins at 16 * 20 = 320.
    for (const auto& [row, ids] : {std::make_pair(0, first), std::make_pair(1, second)}) {
        const vx::Tensor<float> single = t5.runner->compute(1, vx::Tensor<int>({kTokens}, ids), tail_mask(), false);
        ASSERT_EQ(single.values().size(), half);
        for (size_t i = 0; i < half; ++i) {
            ASSERT_NEAR(y.values()[row * half + i], single.values()[i], 1e-5) << "row " << row << " at " << i;
        }
    }
}

TEST(T5Runner, RefusesWhatDoesNotFit) {
    LoadedT5 t5(false);
    // Each of these makes compute return an empty tensor instead of throwing. Id 40 is the first
    // one past the 40 embedding rows. One runner serves the whole list and must still work for the
    // valid call after it.
    const std::vector<std::pair<vx::Tensor<int>, vx::Tensor<float>>> cases = {
        {vx::Tensor<int>({3}, {1, 40, 2}), {}},                         // id past the embedding rows
        {vx::Tensor<int>({3}, {1, -1, 2}), {}},                         //
        {vx::Tensor<int>(), {}},                                        // no tokens
        {vx::Tensor<int>({2, 1, 1}, {1, 2}), {}},                       // rank 3
        {vx::Tensor<int>({3}, {1, 2, 3}), vx::Tensor<float>({2}, {0.0f, 0.0f})}, // mask of other length
        {vx::Tensor<int>({3}, {1, 2, 3}), vx::Tensor<float>({3, 3, 3}, std::vector<float>(27, 0.0f))},
    };
    for (const auto& [ids, mask] : cases) {
        EXPECT_TRUE(t5.runner->compute(1, ids, mask, false).empty());
    }
    // A mask per query and key still fits.
    EXPECT_FALSE(
        t5.runner->compute(1, vx::Tensor<int>({3}, {1, 2, 3}), vx::Tensor<float>({3, 3}, std::vector<float>(9, 0.0f)),
                           false)
            .empty());

    // An attention width that does not split into 64-wide heads.
    TensorStorageMap odd = tiny_catalogue(false);
    add(odd, kT5Prefix + ".encoder.block.0.layer.0.SelfAttention.q.weight", {kModel, 100});
    // Here the refusal is an exception from the constructor, since no input could make a width of
    // 100 divide into 64-wide heads.
    EXPECT_THROW(T5Runner(cpu(), odd, kT5Prefix, false, nullptr), std::runtime_error);
}
