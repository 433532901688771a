// The MiniT2I conditioner: 256 T5 positions with a 1.0/0.0 text mask, the
// encoder run under the additive form of that mask, the all-padding prompt
// that skips the encoder, and the refusal of a model without its T5 encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/encoder_fixture.h"
#include "conditioning/minit2i/minit2i_conditioner.h"
#include "support/capture.h"

namespace {

using namespace cond_test;
using Ids = std::vector<int>;

// Used negated in the additive mask: a score of minus infinity becomes a weight of exactly zero in
// the softmax.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The default null manager serves the tests that only tokenize or expect the constructor to throw;
// those that run the encoder go through `LoadedMiniT2I`, which passes a real one.
std::unique_ptr<MiniT2IConditioner> make(unsigned encoders, std::shared_ptr<DeviceResidencyManager> manager = nullptr) {
    return std::make_unique<MiniT2IConditioner>(vx_test::helper_backend(), catalogue(encoders), manager,
                                                t5_description());
}

// Hands the base a factory, which builds the conditioner around the manager it is given, and the
// list of its runners, here the T5 encoder alone.
struct LoadedMiniT2I : Loaded<MiniT2IConditioner> {
    LoadedMiniT2I()
        : Loaded<MiniT2IConditioner>(
              vx_test::helper_backend(), [](auto manager) { return make(kT5, manager); },
              [](MiniT2IConditioner& c) { return std::vector<GGMLRunner*>{c.t5_.get()}; }) {}
};

bool all_finite(const std::vector<float>& v) {
    for (float x : v) {
        // False for NaN as well as for both infinities; an empty vector passes.
        if (!std::isfinite(x)) {
            return false;
        }
    }
    return true;
}

TEST(MiniT2IConditioner, TokensArePaddedOrCutTo256WithoutEndToken) {
    auto cond = make(kT5);
    struct Case {
        std::string text;
        Ids real; // the kept ids, before padding
    };
    // One id per word: a is 4, cat 5, dog 6 and the single word catdog 7. Ten words give exactly
    // ten ids, so an appended end token would show up as an eleventh.
    const Ids ten = {4, 5, 6, 4, 5, 6, 4, 5, 6, 7};
    const std::vector<Case> cases = {
        {"", {}},
        {"a cat dog a cat dog a cat dog catdog", ten},
        {words("a", 300), Ids(256, 4)},
    };
    for (const Case& c : cases) {
        MiniT2IConditioner::Tokens t;
        ASSERT_TRUE(cond->tokenize(c.text, t)) << c.text;
        Ids ids = c.real;
        // Fills up with the padding id 0. The 300-word case already has 256 ids and stays as it
        // is, so its last place must hold a word too.
        ids.resize(256, 0);
        EXPECT_EQ(t.ids, ids) << c.text;
        ASSERT_EQ(t.mask.size(), 256u);
        ASSERT_EQ(t.attention_mask.size(), 256u);
        for (size_t i = 0; i < 256; ++i) {
            const bool real = i < c.real.size();
            // The two masks state the same split in opposite terms: a real token is 1 in the text
            // mask and adds 0 to the scores, while padding is 0 and adds minus infinity.
            ASSERT_EQ(t.mask[i], real ? 1.0f : 0.0f) << c.text.size() << " at " << i;
            ASSERT_EQ(t.attention_mask[i], real ? 0.0f : -kInf) << c.text.size() << " at " << i;
        }
    }
}

TEST(MiniT2IConditioner, EncodesUnderTheTextMask) {
    LoadedMiniT2I loaded;
    const VXCondition cond = loaded.run("a cat dog a cat dog a cat dog catdog");
    ASSERT_FALSE(cond.empty());
    EXPECT_EQ(cond.c_context.shape(), (std::vector<int64_t>{kT5Width, 256, 1}));
    EXPECT_TRUE(all_finite(cond.c_context.values()));
    std::vector<float> mask(256, 0.0f);
    std::fill(mask.begin(), mask.begin() + 10, 1.0f);
    EXPECT_EQ(cond.c_global.shape(), (std::vector<int64_t>{256}));
    EXPECT_EQ(cond.c_global.values(), mask);

    // The same ids through the encoder with padding hidden from attention.
    Ids ids = {4, 5, 6, 4, 5, 6, 4, 5, 6, 7};
    ids.resize(256, 0);
    std::vector<float> additive(256, -kInf);
    std::fill(additive.begin(), additive.begin() + 10, 0.0f);
    const vx::Tensor<float> expected = loaded.cond->t5_->compute(kThreads, vx::Tensor<int>({256}, ids),
                                                                 vx::Tensor<float>({256}, additive), false);
    EXPECT_LT(worst(cond.c_context.values(), expected.values()), 1e-6);
    // Padding is hidden: what the real tokens see differs from an unmasked run.
    const vx::Tensor<float> unmasked =
        loaded.cond->t5_->compute(kThreads, vx::Tensor<int>({256}, ids), vx::Tensor<float>(), false);
    // Only the ten real rows are compared. Had the conditioner dropped its mask, both runs would
    // be the same and the difference 0.
    EXPECT_GT(worst(rows(cond.c_context, 0, 10), rows(unmasked, 0, 10)), 1e-4);
}

TEST(MiniT2IConditioner, PromptWithoutTokensGivesZeroStatesAndZeroMask) {
    LoadedMiniT2I loaded;
    const VXCondition cond = loaded.run("");
    // An empty prompt is a valid condition of zeros, not a failure. Run through the encoder, its
    // mask would be minus infinity throughout, and a softmax over such a row yields NaN.
    ASSERT_FALSE(cond.empty());
    EXPECT_EQ(cond.c_context.shape(), (std::vector<int64_t>{kT5Width, 256, 1}));
    EXPECT_TRUE(all_zero(cond.c_context.values()));
    EXPECT_EQ(cond.c_global.shape(), (std::vector<int64_t>{256}));
    EXPECT_TRUE(all_zero(cond.c_global.values()));
}

TEST(MiniT2IConditioner, ModelWithoutT5EncoderIsRefused) {
    // Covers a model with no encoder at all and one that has another encoder but lacks T5.
    for (unsigned encoders : {0u, unsigned{kClipL}}) {
        // A new capture for each round, so the count of 1 refers to a single construction.
        vx_test::LogCapture log;
        EXPECT_THROW(make(encoders), std::runtime_error) << encoders;
        EXPECT_EQ(log.count("MiniT2I needs its T5 text encoder"), 1u) << encoders;
    }
}

} // namespace
