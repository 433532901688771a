// The SD3 conditioner: three token streams in 77-token chunks, the CLIP and
// T5 rows of each chunk in order, streams evened out with empty-prompt
// chunks, zeros for missing encoders, against the torch references of
// tests/fixtures/cond_t5_sd3.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/clip_tokenizer_fixture.h"
#include "conditioning/encoder_fixture.h"
#include "conditioning/sd3/sd3_conditioner.h"
#include "support/capture.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using namespace cond_test;
using Ids = std::vector<int>;

// A bit mask of encoders. Tests pass a subset such as kClipL | kT5 to get a conditioner in which
// the other runner pointers stay null.
constexpr unsigned kAll = kClipL | kClipG | kT5;

// The catalogue built from the mask decides which encoders exist. The manager defaults to null for
// tests that only tokenize or look at settings; LoadedSD3 passes a manager because its tests run
// the encoders.
std::unique_ptr<SD3CLIPEmbedder> make(unsigned encoders, std::shared_ptr<DeviceResidencyManager> manager = nullptr) {
    return std::make_unique<SD3CLIPEmbedder>(vx_test::helper_backend(), catalogue(encoders), manager,
                                             TokenizerConfig(), 1, t5_description());
}

// Gives the base fixture two callbacks: one builds the conditioner around the manager it is
// handed, the other lists the runners of that conditioner.
struct LoadedSD3 : Loaded<SD3CLIPEmbedder> {
    explicit LoadedSD3(unsigned encoders)
        : Loaded<SD3CLIPEmbedder>(
              vx_test::helper_backend(), [&](auto manager) { return make(encoders, manager); },
              [](SD3CLIPEmbedder& c) {
                  // The list has three entries whatever the mask, so a missing encoder shows up
                  // here as a null pointer.
                  return std::vector<GGMLRunner*>{c.clip_l_.get(), c.clip_g_.get(), c.t5_.get()};
              }) {}
};

// The range is [from, to) and is not checked against the size, so callers make sure that v holds
// at least `to` values.
std::vector<float> slice(const std::vector<float>& v, size_t from, size_t to) {
    return std::vector<float>(v.begin() + from, v.begin() + to);
}

TEST(SD3Conditioner, EmptyPromptTokensAndRunnerSettings) {
    auto cond        = make(kAll);
    const auto lists = cond->tokenize("", 77, 77, true);
    ASSERT_EQ(lists.size(), 3u);
    // The streams pad differently. CLIP-L pads with its EOS id, so BOS is followed by 76 equal
    // ids. CLIP-G pads with 0, which leaves one visible EOS at index 1. T5 has no BOS: its end id
    // 1 comes first, then zeros.
    Ids clip_l(77, kEos), clip_g(77, 0), t5(77, 0);
    clip_l[0] = clip_g[0] = kBos;
    clip_g[1]             = kEos;
    t5[0]                 = 1;
    EXPECT_EQ(lists[0].first, clip_l);
    EXPECT_EQ(lists[1].first, clip_g);
    EXPECT_EQ(lists[2].first, t5);
    // Padding carries weight 1 like ordinary tokens, not 0.
    EXPECT_EQ(lists[2].second, std::vector<float>(77, 1.0f));
    // A request of 0 resolves to the default of 2, while an explicit 1 is kept.
    EXPECT_EQ(cond->resolve_clip_skip(0), 2);
    EXPECT_EQ(cond->resolve_clip_skip(1), 1);

    std::map<std::string, ggml_tensor*> all, split;
    cond->get_param_tensors(all);
    cond->get_layer_split_param_tensors(split);
    // One tensor name per encoder is enough to show that its weights were listed under the right
    // prefix. T5 needs a name of its own here because its check goes by the shared embedding
    // table.
    for (const std::string& prefix : {kClipLPrefix, kClipGPrefix, kT5Prefix}) {
        EXPECT_TRUE(all.count(prefix + (prefix == kT5Prefix ? ".shared.weight" : ".final_layer_norm.weight")))
            << prefix;
    }
    for (const auto& [name, t] : split) {
        // rfind with position 0 can match only at the start of the name, so a result of 0 means
        // "starts with the T5 prefix". No CLIP tensor may be offered for layer splitting.
        EXPECT_EQ(name.rfind(kT5Prefix, 0), 0u) << name;
    }

    // Settings reach the runners that exist.
    auto partial = make(kClipL | kT5);
    EXPECT_EQ(partial->clip_g_, nullptr);
    // Both setters run while clip_g_ is null, so they have to pass over absent runners.
    partial->set_flash_attention_enabled(true);
    partial->set_scale_overrides(0.5f, 0.25f);
    // The casts give the braced list one element type; the two pointers have different classes and
    // the loop could not deduce a type from them.
    for (GGMLRunner* runner : {static_cast<GGMLRunner*>(partial->clip_l_.get()),
                               static_cast<GGMLRunner*>(partial->t5_.get())}) {
        EXPECT_TRUE(runner->flash_attn_enabled);
        EXPECT_EQ(runner->linear_scale, 0.5f);
        EXPECT_EQ(runner->attn_scale, 0.25f);
    }

    // A T5 that cannot fill the 4096-wide context is refused when the model is built.
    EXPECT_THROW(SD3CLIPEmbedder(vx_test::helper_backend(), catalogue(kT5, 768), nullptr, TokenizerConfig(), 0,
                                 t5_description()),
                 std::runtime_error);
}

// Every stream gives the BREAK marker's ids the weight around it.
TEST(SD3Conditioner, BreakIsNoWeightInAnyStream) {
    // The marker sits inside brackets on purpose: a weight of its own that leaked into a stream
    // would show up as a value that is not positive.
    auto cond        = make(kAll);
    const auto lists = cond->tokenize("(a BREAK dog)", 77, 77, true);
    ASSERT_EQ(lists.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        for (float w : lists[k].second) {
            EXPECT_GT(w, 0.0f) << "stream " << k;
        }
    }
    // The T5 stream: the ids before its EOS all carry 1.1.
    const auto& t5 = lists[2];
    // Id 1 is the T5 end token, so its index is also the number of prompt ids before it. The check
    // for more than 2 keeps the loop below from passing on a nearly empty stream.
    const size_t eos = static_cast<size_t>(std::find(t5.first.begin(), t5.first.end(), 1) - t5.first.begin());
    ASSERT_GT(eos, 2u);
    for (size_t i = 0; i < eos; ++i) {
        // One pair of round brackets multiplies the weight by 1.1, and the pieces on both sides of
        // BREAK keep it.
        EXPECT_NEAR(t5.second[i], 1.1f, 1e-6f) << i;
    }
}

TEST(SD3Conditioner, ClipTokenizersComeFromTheirOwnSlotsOnly) {
    const std::string path = write_clip_tokenizer_json(vx_test::temp_dir() + "/tokenizer.json");
    {
        // Names each slot explicitly. A bare path, as in the second block, fills the main slot
        // instead.
        const TokenizerConfig config(("clip-l=" + path + ",clip-g=" + path).c_str());
        SD3CLIPEmbedder cond(vx_test::helper_backend(), catalogue(kAll), nullptr, config, 1, t5_description());
        // This has to come after the conditioner is built, since building it is what takes the
        // configured tokenizers. The second block shows the opposite result: a path that nobody
        // took makes the call throw.
        EXPECT_NO_THROW(config.validate_usage());
        const auto lists = cond.tokenize("xy", 77, 77, true);
        // The same file serves both streams, yet the fifth id differs: the padding rule belongs to
        // the stream (EOS for CLIP-L, 0 for CLIP-G), not to the tokenizer file.
        EXPECT_EQ(Ids(lists[0].first.begin(), lists[0].first.begin() + 5), (Ids{kBos, 320, 321, kEos, kEos}));
        EXPECT_EQ(Ids(lists[1].first.begin(), lists[1].first.begin() + 5), (Ids{kBos, 320, 321, kEos, 0}));
    }
    {
        // The main slot is not a fallback here: the built-in tokenizers stay.
        const TokenizerConfig config(path.c_str());
        SD3CLIPEmbedder cond(vx_test::helper_backend(), catalogue(kAll), nullptr, config, 1, t5_description());
        EXPECT_THROW(config.validate_usage(), std::runtime_error);
        const auto lists = cond.tokenize("xy", 77, 77, true);
        EXPECT_NE(lists[0].first[1], 320);
    }
}

TEST(SD3Conditioner, MatchesTorch) {
    LoadedSD3 sd3(kAll);
    // The 1.5 weight makes the comparison cover emphasis as well as plain encoding.
    const VXCondition cond = sd3.run("a (cat:1.5) dog");
    // One chunk gives 77 CLIP rows followed by 77 T5 rows, hence 154, each 4096 wide. The pooled
    // vector is 768 values of CLIP-L and 1280 of CLIP-G, hence 2048.
    ASSERT_EQ(cond.c_context.shape(), (vx::TensorShape{4096, 154, 1}));
    EXPECT_LT(worst_sampled(cond.c_context.values(), reference("sd3.context")), 1e-3);
    ASSERT_EQ(cond.c_global.shape(), (vx::TensorShape{2048}));
    EXPECT_LT(worst(cond.c_global.values(), reference("sd3.pooled")), 1e-3);

    // Forcing zeros clears the context but keeps its shape, and leaves the pooled vector exactly
    // as it was.
    const VXCondition zero = sd3.run("a (cat:1.5) dog", true);
    EXPECT_EQ(zero.c_context.shape(), cond.c_context.shape());
    EXPECT_TRUE(all_zero(zero.c_context.values()));
    EXPECT_EQ(zero.c_global.values(), cond.c_global.values());
}

TEST(SD3Conditioner, ChunksAlternateClipAndT5Rows) {
    LoadedSD3 sd3(kAll);
    // Kept as the reference for the chunk that fills up a shorter stream in the second case.
    const VXCondition empty = sd3.run("");
    // The longest stream sets the chunk count. In the second case 100 CLIP tokens fit in two
    // chunks, but 60 * 2 + 40 = 160 T5 pieces overflow two chunks of 77 (154), so the context gets
    // three.
    struct Case {
        std::string prompt;
        size_t clip_ids, t5_ids; // stream lengths before evening out
        int64_t chunks;
    };
    // "catdog" is two CLIP tokens and one T5 piece; "x" one CLIP token and two T5 pieces.
    const Case cases[] = {
        {words("catdog", 10) + " " + words("a", 80), 2 * 77, 2 * 77, 2}, // 100 CLIP, 90 T5 tokens
        {words("x", 60) + " " + words("a", 40), 2 * 77, 3 * 77, 3},      // 100 CLIP, 160 T5 tokens
    };
    for (const Case& c : cases) {
        // tokenize returns the streams at their own lengths. They are evened out only on the way
        // to the context, which is why the CLIP lists can be shorter than the T5 list here.
        const auto lists = sd3.cond->tokenize(c.prompt, 77, 77, true);
        ASSERT_EQ(lists[0].first.size(), c.clip_ids);
        ASSERT_EQ(lists[1].first.size(), c.clip_ids);
        ASSERT_EQ(lists[2].first.size(), c.t5_ids);

        const VXCondition cond = sd3.run(c.prompt);
        ASSERT_EQ(cond.c_context.shape(), (vx::TensorShape{4096, 154 * c.chunks, 1}));
        // Chunk j starts at row 154 * j: for j = 1 the CLIP rows are 154 to 230 and the T5 rows
        // 231 to 307.
        for (int64_t j = 0; j < c.chunks; ++j) {
            const int64_t clip = 154 * j;
            const int64_t t5   = clip + 77;
            // In a CLIP row CLIP-L takes columns 0 to 767, CLIP-G 768 to 2047, and the rest is
            // zero. T5 fills the full width, so the upper half of the columns tells the two kinds
            // of row apart and would expose a swapped order.
            EXPECT_FALSE(all_zero(block(cond.c_context, clip, t5, 0, 768))) << j;
            EXPECT_FALSE(all_zero(block(cond.c_context, clip, t5, 768, 2048))) << j;
            EXPECT_TRUE(all_zero(block(cond.c_context, clip, t5, 2048, 4096))) << j;
            EXPECT_FALSE(all_zero(block(cond.c_context, t5, t5 + 77, 2048, 4096))) << j;
        }
        // The third chunk begins at row 308, and its CLIP rows must equal those of an empty prompt
        // rather than be zeros.
        if (c.chunks == 3) {
            // The CLIP streams were evened out with an empty-prompt chunk.
            EXPECT_LT(worst(rows(cond.c_context, 308, 385), rows(empty.c_context, 0, 77)), 1e-6);
        }
    }
}

TEST(SD3Conditioner, MissingEncodersContributeZeros) {
    // Declared outside the block so that the reference values outlive the full model, which is
    // gone before the partial ones are built.
    VXCondition full;
    {
        LoadedSD3 sd3(kAll);
        full = sd3.run("a cat");
    }
    {
        // Without T5 the 77 T5 rows stay in place as zeros, so the shape does not depend on which
        // encoders were loaded.
        LoadedSD3 sd3(kClipL | kClipG);
        const VXCondition cond = sd3.run("a cat");
        ASSERT_EQ(cond.c_context.shape(), full.c_context.shape());
        EXPECT_TRUE(all_zero(rows(cond.c_context, 77, 154)));
        EXPECT_EQ(rows(cond.c_context, 0, 77), rows(full.c_context, 0, 77));
        EXPECT_EQ(cond.c_global.values(), full.c_global.values());
    }
    {
        // Without CLIP-G its columns 768 to 2047 become zero. CLIP-L is not moved or widened to
        // fill the gap, in the context or in the pooled vector.
        LoadedSD3 sd3(kClipL | kT5);
        const VXCondition cond = sd3.run("a cat");
        ASSERT_EQ(cond.c_context.shape(), full.c_context.shape());
        EXPECT_EQ(block(cond.c_context, 0, 77, 0, 768), block(full.c_context, 0, 77, 0, 768));
        EXPECT_TRUE(all_zero(block(cond.c_context, 0, 77, 768, 4096)));
        EXPECT_EQ(rows(cond.c_context, 77, 154), rows(full.c_context, 77, 154));
        ASSERT_EQ(cond.c_global.numel(), 2048);
        EXPECT_EQ(slice(cond.c_global.values(), 0, 768), slice(full.c_global.values(), 0, 768));
        EXPECT_TRUE(all_zero(slice(cond.c_global.values(), 768, 2048)));
    }
    // An empty tensor map and the catalogue for an empty mask must both end up without encoders.
    for (const TensorStorageMap& map : {TensorStorageMap{}, TensorStorageMap(catalogue(0))}) {
        // The capture starts before the conditioner is built, so it sees messages from
        // construction too, and it is new for each map, so the count starts again at zero.
        vx_test::LogCapture log;
        SD3CLIPEmbedder none(vx_test::helper_backend(), map, nullptr, TokenizerConfig());
        EXPECT_TRUE(none.get_learned_condition(1, ConditionerParams()).empty());
        // The second call shows that the notice is logged once per conditioner, not once per
        // prompt.
        EXPECT_TRUE(none.get_learned_condition(1, ConditionerParams()).empty());
        EXPECT_EQ(log.count("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"), 1u);
    }
}

} // namespace
