// Prompt tokens of the LLM conditioner with the built-in tokenizers:
// emphasis ranges, image rows expanded around the padding and collapsed
// again, suffixes under a cap, the Flux.3 Image Klein target, vision-marker
// placement, reference-image sizing, the ZoduRuv-U3 image preparation and
// the quoted-passage scanner.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_cond/llm_settings_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "support/capture.h"
#include "support/test_residency_manager.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using LLM::LLMArch;
using Ids    = std::vector<int>;
using Floats = std::vector<float>;

// A conditioner of `version` on a tiny encoder of its architecture (weights never loaded).
LLMEmbedder& conditioner(VXVersion version) {
    // One conditioner per version is built on first use and shared by every test in this binary
    // that asks for it, so a test must not leave state behind in it. Map nodes do not move, so a
    // returned reference stays valid while other versions are added.
    static std::map<VXVersion, std::unique_ptr<LLMEmbedder>> made;
    auto& slot = made[version];
    if (!slot) {
        const LLMConditionerSettings settings = vx_test::llm_settings(version);
        const auto catalogue = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(settings.arch), false);
        slot = std::make_unique<LLMEmbedder>(vx_test::helper_backend(), catalogue, settings, false,
                                             std::make_shared<vx_test::TestResidencyManager>(), TokenizerConfig());
    }
    return *slot;
}

// Encodes with the bare tokenizer and serves as the yardstick for the tests below. It adds no BOS,
// as the size check on the Mistral version relies on. A failed encode is recorded, but the test
// goes on with whatever ids were written.
Ids encode(LLMEmbedder& cond, const std::string& text) {
    Ids ids;
    EXPECT_TRUE(cond.tokenizer_->encode(text, ids, nullptr));
    return ids;
}

// " cat" repeated: one Qwen id each.
std::string cats(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += " cat";
    }
    return text;
}

// The row count is the second dimension; each row takes one position of the expanded sequence. The
// tests look at shapes and positions, not at the values inside.
vx::Tensor<float> rows(int64_t n, int64_t width = 32) { return vx::Tensor<float>({width, n}); }

TEST(LLMTokens, EmphasisIsReadOnlyInsideTheRange) {
    const std::string head = "<|im_start|>user\n";                   // 17 characters
    const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";  // 33
    const std::string text = head + "(b:2)" + tail;                  // 55
    // The ranges below are hard-coded character offsets, so this pins them: the emphasis sits at
    // 17 to 22, end exclusive. Changing head or tail means redoing the cases.
    ASSERT_EQ(text.size(), 55u);
    struct Case {
        std::pair<int, int> range;
        bool split;
        PromptPieces pieces;
    };
    // An empty range at 0 or a negative start returns the whole text as one piece of weight 1. An
    // empty range at 17 still splits the text there but leaves "(b:2)" unread. An end beyond the
    // text acts as the end of the text, so 500 gives the same pieces as 22, because head and tail
    // hold no brackets.
    const Case cases[] = {
        {{0, 0}, false, {{text, 1.0f}}},
        {{-1, 30}, false, {{text, 1.0f}}},
        {{17, 22}, false, {{head, 1.0f}, {"b", 2.0f}, {tail, 1.0f}}},
        {{17, 17}, false, {{head, 1.0f}, {"(b:2)" + tail, 1.0f}}},
        {{0, 500}, false, {{head, 1.0f}, {"b", 2.0f}, {tail, 1.0f}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LLMEmbedder::parse_text_attention(text, c.range, c.split), c.pieces)
            << c.range.first << ", " << c.range.second;
    }
    // Quote splitting hands quoted text on one character per piece.
    const PromptPieces quoted = {{"say ", 1.1f}, {"\"", 1.1f}, {"h", 1.1f}, {"i", 1.1f}, {"\"", 1.1f}, {"!", 1.0f}};
    // The range covers all 11 characters. Plain brackets weigh 1.1, which the quoted characters
    // inherit, while "say " stays whole and "!" outside the brackets keeps 1.
    const PromptPieces got    = LLMEmbedder::parse_text_attention("(say \"hi\")!", {0, 11}, true);
    ASSERT_EQ(got.size(), quoted.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, quoted[i].first) << i;
        EXPECT_FLOAT_EQ(got[i].second, quoted[i].second) << i;
    }
}

TEST(LLMTokens, TokenizeWeightsAndLogs) {
    LLMEmbedder& cond = conditioner(VERSION_Z_IMAGE);
    vx_test::LogCapture log;
    // The range spans the full 11 characters: 2 for "a" and the line break, 9 for "(cat:1.5)". A
    // target of 0 asks for no padding, and the empty suffix and image list leave the plain prompt
    // path.
    const auto [ids, weights, mask] = cond.tokenize("a\n(cat:1.5)", {0, 11}, 0, LLMPrompt::kUnboundLength, false, "", {});
    EXPECT_EQ(log.count("parse 'a\\n(cat:1.5)' to [['a\\n', 1], ['cat', 1.5], ]"), 1u);
    // Each weighted piece is tokenized on its own and the ids are joined, so the expectation is
    // built the same way. Encoding "a\ncat" in one go could merge characters across the piece
    // boundary.
    Ids want = encode(cond, "a\n");
    const Ids cat = encode(cond, "cat");
    want.insert(want.end(), cat.begin(), cat.end());
    EXPECT_EQ(ids, want);
    Floats want_weights(want.size(), 1.0f);
    // Only the ids of the last piece carry its weight; everything before them stays at 1.
    for (size_t i = want.size() - cat.size(); i < want.size(); ++i) {
        want_weights[i] = 1.5f;
    }
    EXPECT_EQ(weights, want_weights);
    EXPECT_EQ(mask, Floats(want.size(), 1.0f));

    // Mistral puts its BOS in front.
    LLMEmbedder& flux2 = conditioner(VERSION_FLUX2);
    const auto mistral = flux2.tokenize("cat", {0, 3}, 0, LLMPrompt::kUnboundLength, false, "", {});
    EXPECT_EQ(std::get<0>(mistral).front(), flux2.tokenizer_->bos_token_id());
    EXPECT_EQ(std::get<0>(mistral).size(), encode(flux2, "cat").size() + 1);
}

// BREAK inside the emphasis range is a marker, not a weight: its tokens are
// never negated, and inside brackets all take the brackets' weight.
TEST(LLMTokens, BreakInTheRangeIsNoWeight) {
    LLMEmbedder& cond = conditioner(VERSION_Z_IMAGE);
    struct Case {
        std::string text;
        float weight; // of every id
    };
    // Square brackets divide by 1.1 where round ones multiply, so the last case expects about
    // 0.909. An explicit ":1.5" replaces the 1.1 and does not multiply with it.
    const Case cases[] = {
        {"a BREAK b", 1.0f},
        {"(a BREAK b)", 1.1f},
        {"(a BREAK b:1.5)", 1.5f},
        {"[a BREAK b]", 1.0f / 1.1f},
    };
    for (const Case& c : cases) {
        const int end = static_cast<int>(c.text.size());
        const auto [ids, weights, mask] = cond.tokenize(c.text, {0, end}, 0, LLMPrompt::kUnboundLength, false, "", {});
        ASSERT_GE(ids.size(), 3u) << c.text;
        ASSERT_EQ(weights.size(), ids.size()) << c.text;
        for (size_t i = 0; i < weights.size(); ++i) {
            EXPECT_NEAR(weights[i], c.weight, 1e-6f) << c.text << " at " << i;
        }
    }
    // Outside the range BREAK is plain text of the template.
    const auto [ids, weights, mask] = cond.tokenize("BREAK (a)", {6, 9}, 0, LLMPrompt::kUnboundLength, false, "", {});
    // The range 6 to 9 covers just "(a)", so the first id belongs to BREAK as ordinary text and
    // the last one to the emphasised "a".
    EXPECT_EQ(weights.front(), 1.0f);
    EXPECT_NEAR(weights.back(), 1.1f, 1e-6f);
}

// 30 ids with one 64-row image at 10: 93 positions, 30 ids.
TEST(LLMTokens, ImagesExpandAroundPaddingAndCollapse) {
    LLMEmbedder& cond = conditioner(VERSION_Z_IMAGE);
    const std::string text = cats(30);
    const Ids plain        = encode(cond, text);
    ASSERT_EQ(plain.size(), 30u);
    // The image replaces the single id at position 10 with its 64 rows: 30 - 1 + 64 = 93. Weights
    // and mask have one entry per expanded position, whereas the ids come back collapsed, with one
    // placeholder per image.
    const LLM::HostImageEmbeds image = {{10, rows(64)}};

    auto [ids, weights, mask] = cond.tokenize(text, {0, 0}, 0, LLMPrompt::kUnboundLength, false, "", image);
    EXPECT_EQ(ids, plain);
    EXPECT_EQ(weights.size(), 93u);
    EXPECT_EQ(mask, Floats(93, 1.0f));

    // Padding goes behind the expanded sequence; the placeholder keeps its place.
    std::tie(ids, weights, mask) = cond.tokenize(text, {0, 0}, 100, LLMPrompt::kUnboundLength, false, "", image);
    // The target of 100 counts expanded positions, so 100 - 93 = 7 padding ids are added.
    // Collapsing the image again leaves 30 + 7 = 37 ids, while the mask keeps all 100 entries, the
    // last 7 of them 0.
    ASSERT_EQ(ids.size(), 37u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), ids.begin()));
    EXPECT_EQ(ids.back(), 151643);
    ASSERT_EQ(mask.size(), 100u);
    EXPECT_EQ(Floats(mask.begin(), mask.begin() + 93), Floats(93, 1.0f));
    EXPECT_EQ(Floats(mask.begin() + 93, mask.end()), Floats(7, 0.0f));

    // Two images: positions are those of the expanded sequence.
    const LLM::HostImageEmbeds two = {{2, rows(3)}, {7, rows(4)}};
    // The first image fills positions 2 to 4, which moves the original id 5 to position 7, where
    // the second one fills 7 to 10. The total is 6 - 2 + 3 + 4 = 11.
    std::tie(ids, weights, mask)   = cond.tokenize(cats(6), {0, 0}, 0, LLMPrompt::kUnboundLength, false, "", two);
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(weights.size(), 11u);
}

TEST(LLMTokens, BadImageRangesGiveNothing) {
    LLMEmbedder& cond = conditioner(VERSION_Z_IMAGE);
    const std::string text = cats(30);
    struct Case {
        LLM::HostImageEmbeds images;
        size_t max_length;
        const char* message;
    };
    // Valid positions for 30 ids are 0 to 29, so 30 is already one too far, and an image without
    // rows is refused as well. In the last case the image covers 10 to 73 and a cap of 50 would
    // cut through it; a partly kept image is an error, not a truncation.
    const Case cases[] = {
        {{{-1, rows(4)}}, LLMPrompt::kUnboundLength, "Invalid reference image token range"},
        {{{30, rows(4)}}, LLMPrompt::kUnboundLength, "Invalid reference image token range"},
        {{{3, vx::Tensor<float>()}}, LLMPrompt::kUnboundLength, "Invalid reference image token range"},
        {{{10, rows(64)}}, 50, "Reference image exceeds the tokenized context"}, // cut inside the image
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps the count at 1; three of the cases share the same
        // message.
        vx_test::LogCapture log;
        const auto [ids, weights, mask] = cond.tokenize(text, {0, 0}, 0, c.max_length, false, "", c.images);
        EXPECT_TRUE(ids.empty() && weights.empty() && mask.empty());
        EXPECT_EQ(log.count(c.message), 1u) << c.message;
    }
}

TEST(LLMTokens, SuffixIsNeverCut) {
    LLMEmbedder& cond = conditioner(VERSION_IRIS_3B);
    const std::string suffix = cats(12);
    // The cap of 50 first reserves the 12 suffix ids, so the body is cut from 60 to 38 ids. The
    // body keeps its weight of 2, and the suffix follows at weight 1 even though the range reaches
    // far past the text.
    auto [ids, weights, mask] = cond.tokenize("(" + cats(60) + ":2)", {0, 1000}, 0, 50, false, suffix, {});
    ASSERT_EQ(ids.size(), 50u);
    const Ids suffix_ids = encode(cond, suffix);
    EXPECT_TRUE(std::equal(suffix_ids.begin(), suffix_ids.end(), ids.end() - 12));
    EXPECT_EQ(Floats(weights.begin(), weights.begin() + 38), Floats(38, 2.0f));
    EXPECT_EQ(Floats(weights.begin() + 38, weights.end()), Floats(12, 1.0f));
    // A short body is kept whole.
    std::tie(ids, weights, mask) = cond.tokenize(cats(5), {0, 0}, 0, 50, false, suffix, {});
    // 5 body ids plus 12 suffix ids stay below the cap, and nothing is padded.
    EXPECT_EQ(ids.size(), 17u);
    // A suffix as long as the cap leaves no room.
    std::tie(ids, weights, mask) = cond.tokenize(cats(5), {0, 0}, 0, 50, false, cats(50), {});
    EXPECT_TRUE(ids.empty());
}

TEST(LLMTokens, Flux3KleinPadsToMultiplesOf80) {
    LLMEmbedder& cond = conditioner(VERSION_FLUX3_IMAGE_KLEIN);
    struct Case {
        int body;
        size_t max_length;
        size_t padded;
    };
    // The length is rounded up to the next multiple of 80 and then limited by the maximum: 81
    // gives 160, an exact 80 stays 80, 4095 would give 4160 but stops at 4096, and 100 would give
    // 160 but stops at 150.
    for (const Case& c : {Case{81, 4096, 160}, Case{80, 4096, 80}, Case{4095, 4096, 4096}, Case{1, 4096, 80},
                          Case{100, 150, 150}}) {
        const auto [ids, weights, mask] = cond.tokenize(cats(c.body), {0, 0}, 0, c.max_length, false, "", {});
        EXPECT_EQ(ids.size(), c.padded) << c.body;
        // Padding has mask 0, so the ones count the real prompt ids.
        EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), std::min<int>(c.body, int(c.padded))) << c.body;
    }
    // Other versions take the target as given.
    EXPECT_EQ(std::get<0>(conditioner(VERSION_Z_IMAGE).tokenize(cats(81), {0, 0}, 0, 4096, false, "", {})).size(),
              81u);
}

TEST(LLMTokens, VisionMarkersPlaceImages) {
    LLMEmbedder& cond = conditioner(VERSION_QWEN_IMAGE_2_1);
    const std::string block = "<|vision_start|><|image_pad|><|vision_end|>";
    const std::string text  = "<|im_start|>user\n" + block + " and" + block;
    // Four tensors stand for one image: the first becomes its embedding and the other three go to
    // one deepstack layer each.
    auto outputs = [](int64_t n) { return std::vector<vx::Tensor<float>>{rows(n), rows(n), rows(n), rows(n)}; };

    LLM::HostImageEmbeds images;
    std::vector<LLM::HostImageEmbeds> deepstack;
    std::vector<LLM::ImageGrid> grids;
    size_t pos = 0;
    // The grid of 4 x 6 patches goes with 6 rows, four patches to a row; the second image has 2 x
    // 4 patches and 2 rows. The call searches from pos and moves pos behind the marker it used, so
    // successive calls place successive images.
    ASSERT_TRUE(cond.expand_vision_marker(text, pos, outputs(6), 4, 6, images, deepstack, grids, 2147483647));
    const int first = int(encode(cond, "<|im_start|>user\n<|vision_start|>").size());
    EXPECT_EQ(first, 4);
    EXPECT_EQ(pos, text.find("<|image_pad|>") + 13);
    ASSERT_TRUE(cond.expand_vision_marker(text, pos, outputs(2), 2, 4, images, deepstack, grids, 2147483647));
    // The prefix already counts the first placeholder as one id. Its 6 rows take 5 positions more,
    // which shifts the second image by 5 in the expanded sequence.
    const int second = int(encode(cond, text.substr(0, text.rfind("<|image_pad|>"))).size()) + 5;

    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].first, first);
    EXPECT_EQ(images[1].first, second);
    // The list starts empty and the first call gives it three layers; later calls append to each
    // layer, at the same positions as the main embeddings.
    ASSERT_EQ(deepstack.size(), 3u);
    for (const auto& layer : deepstack) {
        ASSERT_EQ(layer.size(), 2u);
        EXPECT_EQ(layer[0].first, first);
        EXPECT_EQ(layer[1].first, second);
    }
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[1].index, second);
    EXPECT_EQ(grids[1].size, 2);
    EXPECT_EQ(grids[1].h, 2);
    EXPECT_EQ(grids[1].w, 4);

    // No further marker, no outputs, or a budget the image does not fit.
    vx_test::LogCapture log;
    // pos is now behind the last marker, so the search finds nothing.
    EXPECT_FALSE(cond.expand_vision_marker(text, pos, outputs(2), 2, 4, images, deepstack, grids, 2147483647));
    EXPECT_EQ(log.count("Reference image marker is missing"), 1u);
    size_t start = 0;
    EXPECT_FALSE(cond.expand_vision_marker(text, start, {}, 2, 4, images, deepstack, grids, 2147483647));
    LLM::HostImageEmbeds none;
    std::vector<LLM::HostImageEmbeds> no_deepstack;
    // The image starts at position 4 and has 6 rows, so it ends at 10: a budget of 9 fails and 10
    // just fits. Text behind the image does not count here. The fresh lists matter, since images
    // placed earlier would shift the position, and the success below shows that a failed call does
    // not move start past the marker.
    EXPECT_FALSE(cond.expand_vision_marker(text, start, outputs(6), 4, 6, none, no_deepstack, grids, 9));
    EXPECT_EQ(log.count("Reference images exceed the 9-token context"), 1u);
    EXPECT_TRUE(cond.expand_vision_marker(text, start, outputs(6), 4, 6, none, no_deepstack, grids, 10));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the suffix should
// stay.
TEST(LLMTokensDeathTest, DeepStackCountMustMatchTheOutputs) {
    LLMEmbedder& cond = conditioner(VERSION_QWEN_IMAGE_2_1);
    LLM::HostImageEmbeds images;
    std::vector<LLM::HostImageEmbeds> deepstack(2);
    std::vector<LLM::ImageGrid> grids;
    size_t pos = 0;
    // Two existing layers cannot match the three that four outputs bring, and this aborts instead
    // of returning false. The dots in the pattern match the parentheses of the size calls.
    EXPECT_DEATH(cond.expand_vision_marker("<|image_pad|>", pos, {rows(1), rows(1), rows(1), rows(1)}, 1, 1, images,
                                           deepstack, grids, 100),
                 "deepstack_image_embeds.size.. == outputs.size.. - 1");
}

TEST(LLMTokens, ReferenceImageSizes) {
    using M = RefImageResizeMode;
    struct Case {
        int h, w, pre_h, pre_w, min, max;
        M mode;
        int out_h, out_w;
    };
    // Sides are multiples of 28. With equal limits they round to nearest: by area, 1000 x 500
    // scales to about 543 x 272, or 19.4 x 9.7 units, giving 532 x 280. Growing to a minimum
    // rounds up instead, so 100 x 50 scales to the same 543 but gives 560. Scaling starts from the
    // original size: 200 x 100 to a side of 384 gives 384 x 192, hence 392 x 196, where the
    // pre-set 196 x 112 would have given a width of 224. A limit of -1 is no limit.
    const Case cases[] = {
        {1000, 500, 1008, 504, 384, 384, M::LONGEST_SIDE, 392, 196},
        {1000, 500, 1008, 504, 147456, 147456, M::AREA, 532, 280},
        {1000, 500, 1008, 504, 384, 384, M::NONE, 1008, 504},
        {1000, 500, 1008, 504, 384, 560, M::LONGEST_SIDE, 560, 280},   // longer side above the maximum
        {200, 100, 196, 112, 384, 560, M::LONGEST_SIDE, 392, 196},     // below the minimum
        {500, 400, 504, 392, 384, 560, M::LONGEST_SIDE, 504, 392},     // within: the pre-set size
        {1000, 500, 1008, 504, 147456, 313600, M::AREA, 784, 392},     // pre-set area above the maximum
        {100, 50, 112, 56, 147456, 313600, M::AREA, 560, 280},         // below the minimum
        {10000, 10, 9996, 28, -1, 560, M::LONGEST_SIDE, 560, 28},      // never below one factor
        {1000, 500, 1008, 504, -1, -1, M::AREA, 1008, 504},
    };
    for (const Case& c : cases) {
        int h = c.pre_h, w = c.pre_w;
        // h and w go in as the pre-set size and are overwritten only if a resize is due, so they
        // must be reset for each case.
        LLMEmbedder::resize_image_dims(c.h, c.w, h, w, 28, c.min, c.max, c.mode);
        EXPECT_EQ(h, c.out_h) << c.h << "x" << c.w << " " << c.min << "-" << c.max << " mode " << int(c.mode);
        EXPECT_EQ(w, c.out_w) << c.h << "x" << c.w << " " << c.min << "-" << c.max << " mode " << int(c.mode);
    }
}

TEST(LLMTokens, ZoduRuvImagePreparation) {
    std::vector<float> values(64 * 64 * 3, 0.25f);
    values[0] = 1.5f;
    values[1] = -0.5f;
    // 64 x 64 is already a multiple of 32 with 4096 pixels, so no resampling blurs the values and
    // exact comparison works. Values are clamped to 0 to 1 and then mapped to -1 to 1: 1.5 becomes
    // 1, -0.5 becomes -1 and 0.25 becomes -0.5.
    const vx::Tensor<float> same = MiniMaxH3::zoduruv_prepare_image(vx::Tensor<float>({64, 64, 3, 1}, values), 32);
    ASSERT_EQ(same.shape(), (std::vector<int64_t>{64, 64, 3, 1}));
    EXPECT_EQ(same.values()[0], 1.0f);
    EXPECT_EQ(same.values()[1], -1.0f);
    EXPECT_EQ(same.values()[2], -0.5f);
    // 40 x 40 rounds to 32 x 32, below 3136 pixels: grown to 64 x 64.
    EXPECT_EQ(MiniMaxH3::zoduruv_prepare_image(vx::Tensor<float>({40, 40, 3, 1}), 32).shape(),
              (std::vector<int64_t>{64, 64, 3, 1}));
    // 100 x 30 rounds to 96 x 32 = 3072 pixels, also below: k = 1.022, 128 x 32.
    EXPECT_EQ(MiniMaxH3::zoduruv_prepare_image(vx::Tensor<float>({100, 30, 3, 1}), 32).shape(),
              (std::vector<int64_t>{128, 32, 3, 1}));
    // 100 x 60 rounds to 96 x 64 = 6144 pixels, above the minimum, so no growth follows.
    EXPECT_EQ(MiniMaxH3::zoduruv_prepare_image(vx::Tensor<float>({100, 60, 3, 1}), 32).shape(),
              (std::vector<int64_t>{96, 64, 3, 1}));
}

TEST(LLMTokens, QuotedPassages) {
    // The literal is split before "bye" because b is a hex digit and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(HunyuanVideo::quoted_passages("say \"hi\" then \xE2\x80\x9C" "bye\xE2\x80\x9D"),
              (std::vector<std::string>{"hi", "bye"}));
    // Results are grouped by quote style, not by place in the text: straight quotes first, then
    // curly single, then curly double.
    EXPECT_EQ(HunyuanVideo::quoted_passages("\xE2\x80\x9Cx\xE2\x80\x9D \xE2\x80\x98y\xE2\x80\x99 \"z\" \"w\""),
              (std::vector<std::string>{"z", "w", "y", "x"}));
    EXPECT_TRUE(HunyuanVideo::quoted_passages("a \"b").empty());
    // An empty pair still yields an empty passage, while the third quote has no partner and its
    // text is dropped.
    EXPECT_EQ(HunyuanVideo::quoted_passages("\"\" \"OPEN"), (std::vector<std::string>{""}));
}

} // namespace
