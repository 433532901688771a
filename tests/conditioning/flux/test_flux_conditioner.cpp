// The Flux conditioner: T5 rows in 256-token chunks as the context and the
// pooled CLIP-L vector of the first chunk, with zeros for a missing encoder,
// against the torch references of tests/fixtures/cond_t5_sd3.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/clip_tokenizer_fixture.h"
#include "conditioning/encoder_fixture.h"
#include "conditioning/flux/flux_conditioner.h"
#include "support/capture.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using namespace cond_test;
using Ids = std::vector<int>;

// Tests that only tokenize or list tensors leave the manager null; LoadedFlux passes one in
// because it also runs the encoders.
std::unique_ptr<FluxCLIPEmbedder> make(unsigned encoders, std::shared_ptr<DeviceResidencyManager> manager = nullptr) {
    return std::make_unique<FluxCLIPEmbedder>(vx_test::helper_backend(), catalogue(encoders), manager,
                                              TokenizerConfig(), 2, t5_description());
}

// The base gets two callbacks: the first builds the conditioner around the manager it is handed,
// the second names the runners inside the finished conditioner, so it can only follow the first.
struct LoadedFlux : Loaded<FluxCLIPEmbedder> {
    explicit LoadedFlux(unsigned encoders)
        : Loaded<FluxCLIPEmbedder>(
              vx_test::helper_backend(), [&](auto manager) { return make(encoders, manager); },
              [](FluxCLIPEmbedder& c) { return std::vector<GGMLRunner*>{c.clip_l_.get(), c.t5_.get()}; }) {}
};

TEST(FluxConditioner, TokenizeFeedsBothEncoders) {
    auto cond = make(kClipL | kT5);
    {
        const auto lists = cond->tokenize("", 256, 256);
        ASSERT_EQ(lists.size(), 2u);
        // CLIP pads with the end token itself, so an empty prompt is the start id and 76 end ids.
        Ids clip(77, kEos);
        clip[0] = kBos;
        EXPECT_EQ(lists[0].first, clip);
        // T5 has no start token: an empty prompt is its end id 1 followed by 255 pads of id 0.
        Ids t5(256, 0);
        t5[0] = 1;
        EXPECT_EQ(lists[1].first, t5);
    }
    {
        const auto lists = cond->tokenize("a (cat:1.5) dog", 256, 256);
        // The brackets and the number never reach the ids. The start token takes index 0, which
        // puts "cat" and its weight 1.5 at index 2.
        EXPECT_EQ(Ids(lists[0].first.begin(), lists[0].first.begin() + 6), (Ids{kBos, 320, 2368, 1929, kEos, kEos}));
        EXPECT_EQ(std::vector<float>(lists[0].second.begin(), lists[0].second.begin() + 4),
                  (std::vector<float>{1.0f, 1.0f, 1.5f, 1.0f}));
        EXPECT_EQ(Ids(lists[1].first.begin(), lists[1].first.begin() + 6), (Ids{4, 3, 5, 6, 1, 0}));
        EXPECT_EQ(lists[1].second[2], 1.5f);
    }
    {
        // 300 words: CLIP in 77-token chunks, T5 in two chunks (255 + EOS; 45, EOS, 210 pads).
        const auto lists = cond->tokenize(words("a", 300), 256, 256);
        // A chunk holds 75 words between its start and end ids, so 300 words fill exactly four.
        EXPECT_EQ(lists[0].first.size(), 4u * 77);
        ASSERT_EQ(lists[1].first.size(), 512u);
        EXPECT_EQ(lists[1].first[255], 1);
        // The second chunk takes the 300 - 255 = 45 remaining words at offsets 0 to 44, so offset
        // 44 is the last word.
        EXPECT_EQ(lists[1].first[256 + 44], 4);
        EXPECT_EQ(lists[1].first[256 + 45], 1);
        EXPECT_EQ(lists[1].first[256 + 46], 0);
    }

    // The pooled token is the first EOS of the chunk, else the last position.
    Ids ten(77, kEos);
    ten[0] = kBos;
    for (int i = 1; i <= 10; ++i) {
        ten[i] = 320;
    }
    const Ids no_eos(77, 320);
    Ids second_chunk = no_eos;
    second_chunk.insert(second_chunk.end(), ten.begin(), ten.end());
    // The result counts from the chunk's start, not the list's: offset 77 gives 11, not 88. The
    // search also stops at the chunk's end, so offset 0 of the same list gives 76 although an end
    // id follows at 88.
    const std::vector<std::pair<std::pair<const Ids*, size_t>, size_t>> pooled = {
        {{&ten, 0}, 11}, {{&no_eos, 0}, 76}, {{&second_chunk, 77}, 11}, {{&second_chunk, 0}, 76}};
    for (const auto& [input, expected] : pooled) {
        EXPECT_EQ(clip_pooled_token_index(*input.first, input.second, kEos), expected);
    }

    // Zero and negative requests fall back to 2; positive ones pass through unchanged.
    const std::vector<std::pair<int, int>> skips = {{0, 2}, {-1, 2}, {1, 1}, {3, 3}};
    for (const auto& [asked, expected] : skips) {
        EXPECT_EQ(cond->resolve_clip_skip(asked), expected) << asked;
    }

    // Every weight is registered; only T5's may be split over devices.
    std::map<std::string, ggml_tensor*> all, split;
    cond->get_param_tensors(all);
    cond->get_layer_split_param_tensors(split);
    EXPECT_TRUE(all.count(kClipLPrefix + ".final_layer_norm.weight"));
    EXPECT_TRUE(all.count(kT5Prefix + ".shared.weight"));
    // Without this check an empty map would let the prefix loop below pass without testing
    // anything.
    EXPECT_FALSE(split.empty());
    for (const auto& [name, t] : split) {
        EXPECT_EQ(name.rfind(kT5Prefix, 0), 0u) << name;
    }
}

TEST(FluxConditioner, ClipLTokenizerComesFromItsSlotOrTheMainOne) {
    const std::string path = write_clip_tokenizer_json(vx_test::temp_dir() + "/tokenizer.json");
    for (const std::string& option : {path, "clip-l=" + path, "main=" + path + ",clip-l=" + path}) {
        // The config needs a name because validate_usage is asked about this same object after the
        // conditioner has been built from it.
        const TokenizerConfig config(option.c_str());
        FluxCLIPEmbedder cond(vx_test::helper_backend(), catalogue(kClipL | kT5), nullptr, config, 1,
                              t5_description());
        const auto lists = cond.tokenize("xy", 256, 256);
        ASSERT_EQ(lists.size(), 2u) << option;
        // With the default config of the first test, 320 is the id of "a"; getting it for "xy"
        // shows that the ids come from the written file.
        EXPECT_EQ(Ids(lists[0].first.begin(), lists[0].first.begin() + 5), (Ids{kBos, 320, 321, kEos, kEos}))
            << option;
        if (option.rfind("main=", 0) == 0) {
            // The CLIP-L slot wins; the main assignment is left unused.
            EXPECT_THROW(config.validate_usage(), std::runtime_error) << option;
        } else {
            EXPECT_NO_THROW(config.validate_usage()) << option;
        }
    }
}

TEST(FluxConditioner, MatchesTorchAndKeepsWeightsOutOfThePooledVector) {
    LoadedFlux flux(kClipL | kT5);
    const VXCondition cond = flux.run("a (cat:1.5) dog");
    ASSERT_EQ(cond.c_context.shape(), (vx::TensorShape{kT5Width, 256, 1}));
    EXPECT_LT(worst_sampled(cond.c_context.values(), reference("flux.context")), 1e-3);
    ASSERT_EQ(cond.c_global.shape(), (vx::TensorShape{768}));
    EXPECT_LT(worst(cond.c_global.values(), reference("flux.pooled")), 1e-3);

    const VXCondition plain = flux.run("a cat dog");
    // Both prompts give the same CLIP ids and differ only in weights, so the pooled vector must
    // match exactly, not just within a tolerance.
    EXPECT_EQ(plain.c_global.values(), cond.c_global.values());
    // The lower bound proves that the weight does reach the context; if weights were ignored
    // everywhere, the equality above would still hold.
    EXPECT_GT(worst(plain.c_context.values(), cond.c_context.values()), 1e-3);

    // The extra argument zeroes the context but keeps its shape and leaves the pooled vector
    // alone.
    const VXCondition zero = flux.run("a (cat:1.5) dog", true);
    EXPECT_EQ(zero.c_context.shape(), cond.c_context.shape());
    EXPECT_TRUE(all_zero(zero.c_context.values()));
    EXPECT_EQ(zero.c_global.values(), cond.c_global.values());
}

TEST(FluxConditioner, LongPromptsChunkT5AndPoolTheFirst75ClipTokens) {
    LoadedFlux flux(kClipL | kT5);
    const VXCondition both = flux.run(words("a", 300));
    ASSERT_EQ(both.c_context.shape(), (vx::TensorShape{kT5Width, 512, 1}));
    // 75 words fill the first CLIP chunk exactly, so both prompts pool from identical ids.
    EXPECT_EQ(both.c_global.values(), flux.run(words("a", 75)).c_global.values());
    // The second T5 chunk of the long prompt has the same ids as a 45-word prompt: 45 words, the
    // end id, 210 pads. Matching rows show that a chunk is encoded without influence from the one
    // before it.
    const VXCondition tail = flux.run(words("a", 45));
    EXPECT_LT(worst(rows(both.c_context, 256, 512), tail.c_context.values()), 1e-5);
}

TEST(FluxConditioner, MissingEncodersContributeZeros) {
    vx::Tensor<float> context;
    vx::Tensor<float> pooled;
    {
        // The complete conditioner supplies the baselines; only the two tensors outlive this
        // scope.
        LoadedFlux flux(kClipL | kT5);
        const VXCondition both = flux.run("a cat");
        context                = both.c_context;
        pooled                 = both.c_global;
    }
    {
        // The capture has to exist before the conditioner, since the warning is logged during
        // construction.
        vx_test::LogCapture log;
        LoadedFlux flux(kClipL);
        EXPECT_EQ(log.count("t5xxl text encoder not found! Prompt adherence might be degraded."), 1u);
        EXPECT_EQ(log.count("clip_l text encoder not found!"), 0u);
        const VXCondition cond = flux.run("a cat");
        EXPECT_EQ(cond.c_context.shape(), (vx::TensorShape{4096, 256}));
        EXPECT_TRUE(all_zero(cond.c_context.values()));
        EXPECT_EQ(cond.c_global.values(), pooled.values());
    }
    {
        vx_test::LogCapture log;
        LoadedFlux flux(kT5);
        EXPECT_EQ(log.count("clip_l text encoder not found! Prompt adherence might be degraded."), 1u);
        // Counting the shorter text as well rules out a second warning about T5.
        EXPECT_EQ(log.count("not found"), 1u);
        const VXCondition cond = flux.run("a cat");
        EXPECT_EQ(cond.c_context.values(), context.values());
        EXPECT_EQ(cond.c_global.shape(), (vx::TensorShape{768}));
        EXPECT_TRUE(all_zero(cond.c_global.values()));
    }
    // A catalogue with only kClipG counts as empty here, because this conditioner uses just CLIP-L
    // and T5.
    for (const TensorStorageMap& map : {TensorStorageMap{}, catalogue(kClipG)}) {
        vx_test::LogCapture log;
        FluxCLIPEmbedder none(vx_test::helper_backend(), map, nullptr, TokenizerConfig());
        EXPECT_EQ(log.count("IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"), 1u);
        // With no encoder the result is an empty condition, not zeros and not an exception.
        EXPECT_TRUE(none.get_learned_condition(1, ConditionerParams()).empty());
    }
}

} // namespace
