// The T5-only conditioner: 512-token chunks with the additive mask, the
// per-model mask arguments, and the conditioning of a tiny T5 and UMT5
// against the torch references of tests/fixtures/cond_t5_sd3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "conditioning/encoder_fixture.h"
#include "conditioning/t5_conditioner.h"
#include "support/capture.h"

namespace {

using namespace cond_test;
using Ids = std::vector<int>;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::unique_ptr<T5CLIPEmbedder> make(unsigned encoders, bool use_mask, int mask_pad, const char* args,
                                     std::shared_ptr<DeviceResidencyManager> manager = nullptr) {
    const bool umt5 = (encoders & kUmt5) != 0;
    return std::make_unique<T5CLIPEmbedder>(vx_test::helper_backend(), catalogue(encoders), use_mask, mask_pad, umt5,
                                            manager, args, t5_description(umt5));
}

struct LoadedT5 : Loaded<T5CLIPEmbedder> {
    LoadedT5(unsigned encoders, bool use_mask, int mask_pad, const char* args = nullptr)
        : Loaded<T5CLIPEmbedder>(
              vx_test::helper_backend(),
              [&](auto manager) { return make(encoders, use_mask, mask_pad, args, manager); },
              [](T5CLIPEmbedder& c) { return std::vector<GGMLRunner*>{c.t5_.get()}; }) {}
};

TEST(T5Conditioner, TokenizeChunksAndMasksPadding) {
    auto cond = make(kT5, true, 0, nullptr);
    {
        const auto [ids, weights, mask] = cond->tokenize("", 512, 512);
        Ids expected(512, 0);
        expected[0] = 1; // EOS, then pads
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(weights, std::vector<float>(512, 1.0f));
        std::vector<float> expected_mask(512, -kInf);
        expected_mask[0] = 0.0f;
        EXPECT_EQ(mask, expected_mask);
    }
    {
        const auto [ids, weights, mask] = cond->tokenize("a (cat:1.5) dog", 512, 512);
        // "a " gives "▁a" and the blank "▁", "cat" (1.5) "▁cat", " dog" "▁dog".
        EXPECT_EQ(Ids(ids.begin(), ids.begin() + 6), (Ids{4, 3, 5, 6, 1, 0}));
        EXPECT_EQ(std::vector<float>(weights.begin(), weights.begin() + 3), (std::vector<float>{1.0f, 1.0f, 1.5f}));
        EXPECT_EQ(std::vector<float>(mask.begin(), mask.begin() + 6),
                  (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -kInf}));
    }
    {
        // 600 ids: 511 and the EOS; then 89, the EOS and 422 pads.
        const auto [ids, weights, mask] = cond->tokenize(words("a", 600), 512, 512);
        ASSERT_EQ(ids.size(), 1024u);
        ASSERT_EQ(mask.size(), 1024u);
        EXPECT_EQ(ids[510], 4);
        EXPECT_EQ(ids[511], 1);
        EXPECT_EQ(ids[512 + 88], 4);
        EXPECT_EQ(ids[512 + 89], 1);
        EXPECT_EQ(ids[512 + 90], 0);
        for (size_t i = 0; i < mask.size(); ++i) {
            ASSERT_EQ(mask[i], i < 512 + 90 ? 0.0f : -kInf) << i;
        }
    }
    {
        // The BREAK marker has no weight of its own: its ids take the
        // weight around it, never a negated one.
        for (const auto& [prompt, weight] : std::vector<std::pair<std::string, float>>{
                 {"a BREAK dog", 1.0f}, {"(a BREAK dog)", 1.1f}, {"(a BREAK dog:0.5)", 0.5f}}) {
            const auto [ids, weights, mask] = cond->tokenize(prompt, 512, 512);
            const size_t real = static_cast<size_t>(std::count(mask.begin(), mask.end(), 0.0f)) - 1; // before EOS
            ASSERT_GT(real, 2u) << prompt;
            for (size_t i = 0; i < real; ++i) {
                EXPECT_NEAR(weights[i], weight, 1e-6f) << prompt << " at " << i;
            }
        }
    }
    // Without T5 weights there is nothing to tokenize for.
    vx_test::LogCapture log;
    auto none = make(kClipL, true, 0, nullptr);
    EXPECT_EQ(log.count("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"), 1u);
    EXPECT_TRUE(std::get<0>(none->tokenize("a cat", 512, 512)).empty());
    EXPECT_TRUE(none->get_learned_condition(1, ConditionerParams()).empty());
    EXPECT_EQ(none->resolve_clip_skip(3), 0);
    T5CLIPEmbedder empty(vx_test::helper_backend(), {}, true, 0, false, nullptr, nullptr);
    EXPECT_EQ(log.count("IMPORTANT NOTICE"), 2u);
}

TEST(T5Conditioner, ModelArgumentsSetTheMask) {
    struct Case {
        const char* args;
        bool use_mask;
        int mask_pad;
        const char* warning; // or null
    };
    const Case cases[] = {
        {nullptr, false, 1, nullptr},
        {"chroma_use_t5_mask=true", true, 1, nullptr},
        {"chroma_t5_mask_pad=abc", false, 1, "ignoring invalid Chroma T5 model arg 'chroma_t5_mask_pad=abc'"},
        {"chroma_use_t5_mask=maybe, chroma_t5_mask_pad=3", false, 3,
         "ignoring invalid Chroma T5 model arg 'chroma_use_t5_mask=maybe'"},
        {"chroma_t5_mask_pad=2; chroma_t5_mask_pad=0, other=x", false, 0, nullptr}, // the last one holds
        {"chroma_use_t5_mask=on,chroma_t5_mask_pad=2.5", true, 1,
         "ignoring invalid Chroma T5 model arg 'chroma_t5_mask_pad=2.5'"},
    };
    for (const Case& c : cases) {
        vx_test::LogCapture log;
        auto cond = make(kT5, false, 1, c.args);
        EXPECT_EQ(cond->use_mask_, c.use_mask) << (c.args ? c.args : "null");
        EXPECT_EQ(cond->mask_pad_, c.mask_pad) << (c.args ? c.args : "null");
        EXPECT_EQ(log.count("ignoring invalid Chroma T5 model arg"), c.warning ? 1u : 0u);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

TEST(T5Conditioner, MatchesTorchWithAndWithoutTheEncoderMask) {
    struct Case {
        unsigned encoders;
        bool use_mask;
        int mask_pad;
        const char* reference;
    };
    const Case cases[] = {{kT5, true, 0, "t5.masked"}, {kT5, false, 1, "t5.plain"}, {kUmt5, true, 0, "umt5.masked"}};
    for (const Case& c : cases) {
        LoadedT5 t5(c.encoders, c.use_mask, c.mask_pad);
        const VXCondition cond = t5.run("a (cat:1.5) dog");
        ASSERT_EQ(cond.c_context.shape(), (vx::TensorShape{kT5Width, 512, 1})) << c.reference;
        EXPECT_LT(worst_sampled(cond.c_context.values(), reference(c.reference)), 1e-3) << c.reference;
        // The returned mask: five real tokens (the EOS among them), then
        // `mask_pad` unmasked pads.
        ASSERT_EQ(cond.c_global.shape(), (vx::TensorShape{512}));
        for (int i = 0; i < 512; ++i) {
            ASSERT_EQ(cond.c_global.values()[i], i < 5 + c.mask_pad ? 0.0f : -kInf) << c.reference << " at " << i;
        }
        EXPECT_TRUE(cond.c_concat.empty());

        // With the zero flag the padding rows are zero, even the one the mask shows.
        const VXCondition zero = t5.run("a (cat:1.5) dog", true);
        ASSERT_EQ(zero.c_context.shape(), cond.c_context.shape());
        EXPECT_EQ(rows(zero.c_context, 0, 5), rows(cond.c_context, 0, 5)) << c.reference;
        EXPECT_TRUE(all_zero(rows(zero.c_context, 5, 512))) << c.reference;
        EXPECT_FALSE(all_zero(rows(cond.c_context, 5, 6))) << c.reference;
        EXPECT_EQ(zero.c_global.values(), cond.c_global.values());
    }
}

TEST(T5Conditioner, LongPromptsAreEncodedInChunks) {
    LoadedT5 t5(kT5, true, 0);
    const VXCondition both = t5.run(words("a", 600));
    ASSERT_EQ(both.c_context.shape(), (vx::TensorShape{kT5Width, 1024, 1}));
    ASSERT_EQ(both.c_global.numel(), 1024);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(both.c_global.values()[i], i < 512 + 90 ? 0.0f : -kInf) << i;
    }
    // The second chunk is encoded on its own: it equals the prompt of its 89 ids.
    const VXCondition tail = t5.run(words("a", 89));
    EXPECT_LT(worst(rows(both.c_context, 512, 1024), tail.c_context.values()), 1e-5);

    // Equal parameters give equal records (the conditioning cache relies on it).
    EXPECT_EQ(t5.run(words("a", 89)).c_context.values(), tail.c_context.values());
}

} // namespace
