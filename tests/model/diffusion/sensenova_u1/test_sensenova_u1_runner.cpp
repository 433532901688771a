// The SenseNova U1.5 runner: the prompt-cache key, one whole evaluation of the
// tiny network against the torch re-implementation of
// tests/fixtures/sensenova_u1/generate.py, the life of the prompt cache over
// several prompts, the noise scale and the refused inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/sensenova_u1/sensenova_u1.h"
#include "sensenova_u1_fixture.h"
#include "support/block_catalogue.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"

namespace {

using SenseNovaU1::SenseNovaU1Runner;

// An empty vector passes a size of 0 and possibly a null pointer, so the hash must not read
// through the pointer in that case.
std::string key_of(const std::vector<int32_t>& ids) {
    return SenseNovaU1::prefix_cache_key(SenseNovaU1::prefix_hash(ids.data(), ids.size()));
}

// Pins the hash and its text form: a change to either breaks this literal even if keys stay
// distinct. The number is above the signed 64-bit maximum, so it has to be printed unsigned.
TEST(SenseNovaU1PrefixKey, KnownIdsGiveTheFixedKey) {
    EXPECT_EQ(key_of({1, 2, 3}), "snu15.14568213636780433904");
}

// The sequences differ in length, order, trailing zeros and sign. Adding 256, 65536 and 1 << 24 to
// the last id changes one higher byte each time, which catches a hash that reads the low byte
// alone.
TEST(SenseNovaU1PrefixKey, EveryPartOfTheIdsChangesTheKey) {
    const std::vector<std::vector<int32_t>> sequences = {
        {},         {0},          {0, 0},          {1, 2, 3},         {3, 2, 1},
        {1, 2},     {1, 2, 3, 0}, {1, 2, 3 + 256}, {1, 2, 3 + 65536}, {1, 2, 3 + (1 << 24)},
        {151643},   {-1},
    };
    std::set<std::string> keys;
    for (const auto& ids : sequences) {
        const std::string key = key_of(ids);
        EXPECT_EQ(key.rfind("snu15.", 0), 0u) << key;
        keys.insert(key);
    }
    // The set merges equal keys, so a single collision among the 12 sequences makes it smaller
    // than the list.
    EXPECT_EQ(keys.size(), sequences.size());
}

// The values follow sqrt(tokens / 16384): 1024 tokens give sqrt(1/16) = 0.25 and 4 give 1/64. For
// 65536 the root would be 2, and the result is held at 1.
TEST(SenseNovaU1Runner, NoiseScaleGrowsWithTheTokenCountUpToOne) {
    const SenseNovaU1::SenseNovaU1Config c;
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 1024), 0.25f); // 1024 x 1024 pixels
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 4), 0.015625f);
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 16384), 1.0f);
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 65536), 1.0f);
}

const std::vector<float>& runner_expected(const std::string& name) {
    // Read once, on the first call; the static storage keeps the returned references valid for
    // later tests.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/sensenova_u1/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Every parameter of the tiny network as F32, with the generator's extents.
TensorStorageMap tiny_catalogue() {
    return vx_test::block_catalogue(SenseNovaU1::SenseNovaU1Model(vx_test::sensenova_tiny_config()), "");
}

struct TinyRunner : vx_test::FanInRunner<SenseNovaU1Runner> {
    TinyRunner() : FanInRunner(tiny_catalogue(), "") {}
};

const vx::Tensor<int> kPrompt({5}, {7, 3, 60, 0, 41});
const vx::Tensor<int> kUncond({3}, {9, 1, 41});
const vx::Tensor<int> kThird({2}, {5, 6});

vx::Tensor<float> noisy() {
    return vx::Tensor<float>({64, 64, 3, 1}, vx_test::fixture_values("snu.x", 64 * 64 * 3, -1.0, 1.0));
}

vx::Tensor<float> at(float t) { return vx::Tensor<float>({1}, std::vector<float>{t}); }

TEST(SenseNovaU1Runner, WholeEvaluationMatchesTorch) {
    TinyRunner r;
    EXPECT_EQ(r.runner->config.num_layers, 2);
    EXPECT_EQ(r.runner->config.vocab_size, 64);
    const vx::Tensor<float> x = noisy();
    const vx::Tensor<float> mid = r.runner->compute(vx_test::kComputeThreads, x, at(0.6f), kPrompt);
    EXPECT_EQ(mid.shape(), (vx::TensorShape{64, 64, 3, 1}));
    EXPECT_TRUE(vx_test::near(mid.values(), runner_expected("model.velocity.0.6"), 1e-4));
    // Past 1 - t = 0.02 the divisor stays at 0.02.
    const vx::Tensor<float> late = r.runner->compute(vx_test::kComputeThreads, x, at(0.995f), kPrompt);
    // At t = 0.995 the distance 1 - t is 0.005; dividing by it instead of 0.02 would make the
    // result four times too large.
    EXPECT_TRUE(vx_test::near(late.values(), runner_expected("model.velocity.0.995"), 1e-3, 1e-4));
    // Two timesteps, one pass over the prompt: what is cached depends on the ids and not on t.
    EXPECT_EQ(r.runner->prefix_passes, 1);

    // Through the engine's call, with the ids in the family record.
    DiffusionParams p;
    // The parameter record keeps pointers, so the timestep needs a named variable that outlives
    // the call.
    const vx::Tensor<float> t = at(0.6f);
    p.x         = &x;
    p.timesteps = &t;
    p.extra     = SenseNovaU1Extra{&kPrompt};
    EXPECT_EQ(r.runner->compute(vx_test::kComputeThreads, p).values(), mid.values());
}

TEST(SenseNovaU1Runner, FlashAttentionAgreesWithTorch) {
    TinyRunner r;
    r.runner->set_flash_attention_enabled(true);
    const vx::Tensor<float> mid = r.runner->compute(vx_test::kComputeThreads, noisy(), at(0.6f), kPrompt);
    EXPECT_TRUE(vx_test::near(mid.values(), runner_expected("model.velocity.0.6"), 0.0, 1e-3));
}

// Follows prefix_passes, the number of prompt computations, and prefix_keys, the prompts held.
// Results are compared exactly, since a cached prompt must give the same values as a fresh one.
TEST(SenseNovaU1Runner, PromptCacheKeepsTwoPromptsAndRecomputesWhenFreed) {
    TinyRunner r;
    SenseNovaU1Runner& s = *r.runner;
    const vx::Tensor<float> x = noisy(), t = at(0.3f);
    auto run = [&](const vx::Tensor<int>& ids) { return s.compute(vx_test::kComputeThreads, x, t, ids).values(); };

    const std::vector<float> cond = run(kPrompt), uncond = run(kUncond);
    // Guards the checks below: if both prompts read one cache entry, their results would be equal.
    EXPECT_NE(cond, uncond);
    for (int step = 0; step < 2; step++) { // later steps reuse both prompts
        EXPECT_EQ(run(kPrompt), cond);
        EXPECT_EQ(run(kUncond), uncond);
    }
    EXPECT_EQ(s.prefix_passes, 2);
    EXPECT_EQ(s.prefix_keys.size(), 2u);

    // A third prompt drops both and computes its own.
    run(kThird);
    EXPECT_EQ(s.prefix_passes, 3);
    EXPECT_EQ(s.prefix_keys.size(), 1u);
    EXPECT_EQ(run(kPrompt), cond); // recomputed next to the third, same values
    EXPECT_EQ(s.prefix_passes, 4);
    // The count stays at 4, which shows that adding kPrompt did not push out the third prompt.
    EXPECT_EQ(run(kThird).size(), cond.size());
    EXPECT_EQ(s.prefix_passes, 4);

    // Freed behind the runner's back while the keys are still listed.
    s.free_cache_ctx_and_buffer();
    // Both keys are still listed here, so a lookup by key alone would reuse freed tensors. The
    // fifth pass shows that the runner also notices the lost storage.
    EXPECT_EQ(run(kPrompt), cond);
    EXPECT_EQ(s.prefix_passes, 5);
}

// A refusal is an empty result, not an exception. With 64 words the last valid id is 63, so 64 is
// the first one out of range.
TEST(SenseNovaU1Runner, RefusesInputsItCannotEvaluate) {
    TinyRunner r;
    SenseNovaU1Runner& s = *r.runner;
    const vx::Tensor<float> x = noisy(), t = at(0.5f);
    struct Case {
        const char* what;
        vx::Tensor<float> x;
        vx::Tensor<int> ids;
    };
    const std::vector<Case> cases = {
        {"id past the vocabulary", x, vx::Tensor<int>({2}, {3, 64})},
        {"negative id", x, vx::Tensor<int>({2}, {-1, 3})},
        {"side not a whole token", vx::Tensor<float>({48, 64, 3, 1}, std::vector<float>(48 * 64 * 3)), kPrompt},
        {"four channels", vx::Tensor<float>({64, 64, 4, 1}, std::vector<float>(64 * 64 * 4)), kPrompt},
        {"batch of two", vx::Tensor<float>({64, 64, 3, 2}, std::vector<float>(64 * 64 * 6)), kPrompt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.compute(vx_test::kComputeThreads, c.x, t, c.ids).numel(), 0);
    }
    // The refusals come before any prompt is computed, so a rejected call leaves the cache
    // untouched.
    EXPECT_EQ(s.prefix_passes, 0);

    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.extra     = SenseNovaU1Extra{};
    EXPECT_EQ(s.compute(vx_test::kComputeThreads, p).numel(), 0); // no ids
    // An empty text means the shape is accepted. Sides of 64 and 96 pass while 48 is refused
    // above, which fits tokens of 32 pixels and shows that the image need not be square.
    EXPECT_EQ(s.latent_error({64, 96, 3, 1}), "");
}

} // namespace
