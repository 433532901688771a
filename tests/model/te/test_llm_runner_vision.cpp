// The LLM runner's vision side: the patch-grid tables (window-mask limit,
// window partition and mask, bilinear corners of the learned positions),
// tiny towers of both layouts encoding images and frame blocks end to end
// against the torch model of tests/fixtures/llm_vision/generate.py, the
// refusal of oversize and misshaped inputs, and prompt preparation (resize
// targets, token layout, reference images, refusals).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/te/llm_fixture.h"
#include "model/te/llm_runner.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"

namespace {

using LLM::ImageGrid;
using LLM::LLMArch;
using LLM::LLMRunner;
using vx_test::fixture_values;

// ---- tables ------------------------------------------------------------------------------

TEST(LLMVisionTables, WindowMaskLimit) {
    struct Case {
        int64_t h, w;
        bool    fits;
    };
    const Case cases[] = {{1, 8192, true}, {64, 128, true}, {8192, 1, true}, {90, 91, true},
                          {8193, 1, false}, {2, 4097, false}, {0, 5, false}, {5, 0, false},
                          {91, 91, false},  {-1, -8192, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " x " + std::to_string(c.w));
        vx_test::LogCapture log;
        EXPECT_EQ(LLMRunner::check_window_mask_size(c.h, c.w), c.fits);
        EXPECT_EQ(log.count("Qwen2.5-VL images support at most 8192 patches (256 MiB window mask)"),
                  c.fits ? 0u : 1u);
    }
}

// A merged grid of 6 rows and 5 columns in windows of 4: 4 x 4, 4 x 1, 2 x 4
// and 2 x 1 tokens, row-major inside each window.
TEST(LLMVisionTables, WindowPartition) {
    std::vector<int32_t> index, inverse;
    const std::vector<int64_t> sizes = LLMRunner::build_window_index(6, 5, 4, 2, index, inverse);
    EXPECT_EQ(sizes, (std::vector<int64_t>{64, 16, 32, 8}));
    const std::vector<int32_t> want = {0,  1,  2,  3,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17,
                                       18, 4,  9,  14, 19, 20, 21, 22, 23, 25, 26, 27, 28, 24, 29};
    EXPECT_EQ(index, want);
    ASSERT_EQ(inverse.size(), 30u);
    for (int32_t q = 0; q < 30; ++q) {
        EXPECT_EQ(inverse[index[q]], q);
    }
    // One token: one window of the m² patches.
    EXPECT_EQ(LLMRunner::build_window_index(1, 1, 4, 2, index, inverse), (std::vector<int64_t>{4}));
    EXPECT_EQ(index, (std::vector<int32_t>{0}));
    EXPECT_EQ(inverse, (std::vector<int32_t>{0}));
}

TEST(LLMVisionTables, WindowMaskIsBlockDiagonal) {
    const float        inf = -std::numeric_limits<float>::infinity();
    std::vector<float> mask(3, 7.0f); // stale contents are overwritten
    LLMRunner::build_window_mask({4}, 4, mask);
    EXPECT_EQ(mask, std::vector<float>(16, 0.0f));

    LLMRunner::build_window_mask({2, 3, 1}, 6, mask);
    const int window_of[6] = {0, 0, 1, 1, 1, 2};
    ASSERT_EQ(mask.size(), 36u);
    for (int q = 0; q < 6; ++q) {
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(mask[q * 6 + k], window_of[q] == window_of[k] ? 0.0f : inf) << q << " " << k;
        }
    }
}

// Patch (y, x) of a grid with J merged columns sits at this position.
int64_t merge_block_position(int64_t y, int64_t x, int64_t cols, int64_t m) {
    return ((y / m) * (cols / m) + x / m) * m * m + (y % m) * m + x % m;
}

TEST(LLMVisionTables, LearnedPositionCorners) {
    LLM::PosEmbedIndices idx;
    LLM::PosEmbedWeights w;
    // 64 patch rows over a 48-row table: row 1 reads table rows 0 and 1,
    // the last row reads row 47 alone.
    LLMRunner::build_pos_embed_tables(64, 2, 2, 48, idx, w);
    ASSERT_EQ(idx[0].size(), 128u);
    const int64_t row1 = merge_block_position(1, 0, 2, 2);
    EXPECT_EQ(idx[0][row1], 0);
    EXPECT_EQ(idx[2][row1], 48);
    EXPECT_NEAR(w[2][row1] + w[3][row1], 47.0 / 63.0, 1e-6);
    EXPECT_NEAR(w[0][row1] + w[1][row1], 16.0 / 63.0, 1e-6);
    const int64_t last = merge_block_position(63, 1, 2, 2); // last row, last column
    EXPECT_EQ(idx[0][last], 47 * 48 + 47);
    EXPECT_EQ(idx[3][last], 47 * 48 + 47);
    EXPECT_FLOAT_EQ(w[0][last], 1.0f);
    EXPECT_FLOAT_EQ(w[3][last], 0.0f);
    // Column 1 of 2 reads table column 47 (the corner), weights summing to 1.
    EXPECT_EQ(idx[0][merge_block_position(0, 1, 2, 2)], 47);
    for (size_t i = 0; i < idx[0].size(); ++i) {
        EXPECT_NEAR(w[0][i] + w[1][i] + w[2][i] + w[3][i], 1.0f, 1e-6) << i;
    }

    // A side equal to the table: every patch reads its own cell.
    LLMRunner::build_pos_embed_tables(4, 4, 2, 4, idx, w);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const int64_t at = merge_block_position(y, x, 4, 2);
            EXPECT_EQ(idx[0][at], y * 4 + x);
            EXPECT_FLOAT_EQ(w[0][at], 1.0f);
        }
    }
    // Two patches a side over a 3 x 3 table read its corner cells.
    LLMRunner::build_pos_embed_tables(2, 2, 1, 3, idx, w);
    EXPECT_EQ(idx[0], (std::vector<int32_t>{0, 2, 6, 8}));
}

// ---- encoding ----------------------------------------------------------------------------

constexpr int kVisionThreads = vx_test::kComputeThreads;
constexpr int kWidth   = 32; // LLM width = tower output width

const std::string kVisionPrefix = "text_encoders.llm";

const std::vector<float>& vision_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_vision/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The tiny encoders of the generator: layout 0 under QWEN2_5_VL (2 windowed
// blocks), layout 1 under QWEN3_VL (24 blocks with deep-stack taps, split
// patch embedding, a 4 x 4 position table); vision width 64 in 16 heads,
// 4-pixel patches, merge 2.
struct TinyVisionEncoder : vx_test::ResidentRunner<LLMRunner> {
    explicit TinyVisionEncoder(LLMArch arch, bool vision = true, int32_t patch = 4) {
        bool           none = false;
        LLM::LLMConfig c    = LLM::LLMConfig::detect_from_weights({}, "none", arch, none);
        c.num_layers        = 1;
        c.hidden_size       = kWidth;
        c.intermediate_size = 48;
        c.vocab_size        = 16;
        LLM::LLMVisionConfig& v = c.vision;
        v.hidden_size           = 64;
        v.intermediate_size     = 96;
        v.out_hidden_size       = kWidth;
        v.patch_size            = patch;
        const bool layout1      = arch == LLMArch::QWEN3_VL;
        v.num_layers            = layout1 ? 24 : 2;
        if (layout1) {
            v.split_patch_embed       = true;
            v.num_position_embeddings = 16;
            v.deepstack_layers        = {5, 11, 17};
        }
        adopt(std::make_unique<LLMRunner>(arch, vx_test::helper_backend(),
                                          vx_test::llm_catalogue(c, kVisionPrefix, true, layout1), kVisionPrefix, vision,
                                          manager),
              vx_test::helper_backend());
        vx_test::fill_llm_params(tensors);
    }
};

vx::Tensor<float> test_image(const std::string& name, int64_t w, int64_t h) {
    return vx::Tensor<float>({w, h, 3, 1}, fixture_values(name, w * h * 3, -1.0, 1.0, 1.0 / 1024));
}

// [W, H, 2, C, 1] from two [W, H, C, 1] pictures.
vx::Tensor<float> frame_block(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    const int64_t w = a.shape()[0], h = a.shape()[1], plane = w * h;
    std::vector<float> v;
    for (int64_t c = 0; c < 3; ++c) {
        for (const vx::Tensor<float>* f : {&a, &b}) {
            v.insert(v.end(), f->values().begin() + c * plane, f->values().begin() + (c + 1) * plane);
        }
    }
    return vx::Tensor<float>({w, h, 2, 3, 1}, v);
}

TEST(LLMRunnerVision, Layout0ImageMatchesTorch) {
    TinyVisionEncoder enc(LLMArch::QWEN2_5_VL);
    ASSERT_TRUE(enc.runner->enable_vision);
    ASSERT_EQ(enc.runner->config.vision.hidden_size, 64);
    // 144 x 64 pixels: 36 x 16 patches, 18 x 8 merged tokens in two windows.
    const vx::Tensor<float> image = test_image("w0.image", 144, 64);
    const vx::Tensor<float> y     = enc.runner->encode_image(kVisionThreads, image, false);
    ASSERT_EQ(y.shape(), (vx::TensorShape{kWidth, 144}));
    EXPECT_TRUE(vx_test::near(y.values(), vision_ref("w0.image"), 1e-3));
    // The outputs path of a tower without taps gives the same single tensor.
    const auto outputs = enc.runner->encode_image_outputs(kVisionThreads, image, false);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].values(), y.values());
}

TEST(LLMRunnerVision, Layout1ImageAndFramesMatchTorch) {
    TinyVisionEncoder enc(LLMArch::QWEN3_VL);
    ASSERT_TRUE(enc.runner->enable_vision);
    const vx::Tensor<float> image = test_image("w1.image", 48, 32);
    const auto              check = [](const std::vector<vx::Tensor<float>>& outs, const std::string& name) {
        ASSERT_EQ(outs.size(), 4u);
        for (size_t i = 0; i < outs.size(); ++i) {
            SCOPED_TRACE(name + " output " + std::to_string(i));
            ASSERT_EQ(outs[i].shape(), (vx::TensorShape{kWidth, 24}));
            EXPECT_TRUE(vx_test::near(outs[i].values(), vision_ref(name + ".out" + std::to_string(i)), 1e-3));
        }
    };
    const auto from_image = enc.runner->encode_image_outputs(kVisionThreads, image, false);
    check(from_image, "w1.image");
    const vx::Tensor<float> merged = enc.runner->encode_image(kVisionThreads, image, false);
    EXPECT_TRUE(vx_test::near(merged.values(), from_image[0].values(), 1e-6));

    const auto video = enc.runner->encode_video_block_outputs(
        kVisionThreads, frame_block(test_image("w1.frame0", 48, 32), test_image("w1.frame1", 48, 32)), false);
    check(video, "w1.video");

    // A still image is the frame block that repeats it.
    const auto repeated = enc.runner->encode_video_block_outputs(kVisionThreads, frame_block(image, image), false);
    ASSERT_EQ(repeated.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(vx_test::near(repeated[i].values(), from_image[i].values(), 1e-5)) << i;
    }
}

// Host patchify: patch P in merge-block order holds channel c, frame t, row
// py, column px at ((c·T + t)·p + py)·p + px.
TEST(LLMRunnerVision, FrameBlockPatchLayout) {
    LLM::LLMVisionConfig v;
    v.patch_size = 2;
    const int64_t w = 8, h = 4; // 4 x 2 patches, 2 x 1 merged tokens
    std::vector<float> values(w * h * 2 * 3);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = float(i);
    }
    const vx::Tensor<float> patches = LLMRunner::process_video_block_tensor(vx::Tensor<float>({w, h, 2, 3, 1}, values), v);
    ASSERT_EQ(patches.shape(), (vx::TensorShape{24, 8}));
    for (int64_t yp = 0; yp < 2; ++yp) {
        for (int64_t xp = 0; xp < 4; ++xp) {
            const int64_t P = merge_block_position(yp, xp, 4, 2);
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t t = 0; t < 2; ++t) {
                    for (int64_t py = 0; py < 2; ++py) {
                        for (int64_t px = 0; px < 2; ++px) {
                            const float want = float((((c * 2 + t) * h) + yp * 2 + py) * w + xp * 2 + px);
                            EXPECT_EQ(patches.values()[P * 24 + ((c * 2 + t) * 2 + py) * 2 + px], want);
                        }
                    }
                }
            }
        }
    }
    // Frames smaller than one merged token: zeros of the patch count.
    const vx::Tensor<float> small =
        LLMRunner::process_video_block_tensor(vx::Tensor<float>({2, 6, 2, 3, 1}, std::vector<float>(72, 1.0f)), v);
    EXPECT_EQ(small.shape(), (vx::TensorShape{24, 3}));
    EXPECT_EQ(small.values(), std::vector<float>(72, 0.0f));
}

TEST(LLMRunnerVision, RefusesInputsItCannotEncode) {
    TinyVisionEncoder enc(LLMArch::QWEN2_5_VL);
    {
        // 512 x 264 pixels: 128 x 66 = 8448 patches, past the window-mask limit.
        vx_test::LogCapture log;
        EXPECT_TRUE(enc.runner->encode_image(kVisionThreads, vx::Tensor<float>({512, 264, 3, 1}), false).empty());
        EXPECT_TRUE(enc.runner->encode_image_outputs(kVisionThreads, vx::Tensor<float>({512, 264, 3, 1}), false).empty());
        EXPECT_EQ(log.count("Qwen2.5-VL images support at most 8192 patches (256 MiB window mask)"), 2u);
        EXPECT_EQ(log.count("graph submission failed: Qwen2.5-VL window mask exceeds its memory limit"), 2u);
    }
    struct Case {
        const char*          what;
        std::vector<int64_t> shape;
        bool                 frames;
        const char*          message;
    };
    const Case cases[] = {
        {"sides not whole merged tokens", {20, 16, 3, 1}, false, "image sides 20x16 are not multiples of 8"},
        {"four channels", {16, 16, 4, 1}, false, "images must be [W, H, C, 1]"},
        {"two images", {16, 16, 3, 2}, false, "images must be [W, H, C, 1]"},
        {"frames on a windowed tower", {16, 16, 2, 3, 1}, true, "frame blocks need a tower with a learned position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture     log;
        const vx::Tensor<float> input(vx::TensorShape(c.shape.begin(), c.shape.end()));
        EXPECT_TRUE(c.frames ? enc.runner->encode_video_block_outputs(kVisionThreads, input, false).empty()
                             : enc.runner->encode_image_outputs(kVisionThreads, input, false).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    TinyVisionEncoder layout1(LLMArch::QWEN3_VL);
    vx_test::LogCapture log;
    EXPECT_TRUE(layout1.runner->encode_video_block_outputs(kVisionThreads, vx::Tensor<float>({12, 16, 2, 3, 1}), false)
                    .empty());
    EXPECT_EQ(log.count("frame sides 12x16 do not make whole merged tokens"), 1u);
    TinyVisionEncoder blind(LLMArch::QWEN2_5_VL, false);
    EXPECT_TRUE(blind.runner->encode_image(kVisionThreads, vx::Tensor<float>({16, 16, 3, 1}), false).empty());
    EXPECT_EQ(log.count("the vision tower is not loaded"), 1u);
}

// ---- prompt preparation ------------------------------------------------------------------

// Words split at blanks: the vision markers are 13, 14, 15, a word of n
// letters is n (at most 12); `split_marker` makes the start marker two ids.
class WordTokenizer : public Tokenizer {
public:
    bool split_marker = false;

    std::string decode_token(int id) const override { return std::to_string(id); }
    bool encode(const std::string& text, std::vector<int>& ids, SpecialTokenCallback, std::string* error) override {
        ids.clear();
        if (error != nullptr) {
            error->clear();
        }
        std::string word;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && text[i] != ' ') {
                word += text[i];
                continue;
            }
            if (word == "<|image_pad|>") {
                ids.push_back(13);
            } else if (word == "<|vision_start|>") {
                ids.push_back(14);
                if (split_marker) {
                    ids.push_back(14);
                }
            } else if (word == "<|vision_end|>") {
                ids.push_back(15);
            } else if (!word.empty()) {
                ids.push_back(static_cast<int>(std::min<size_t>(word.size(), 12)));
            }
            word.clear();
        }
        return true;
    }
};

vx::PromptPart text_part(const std::string& text, float weight = 1.0f) {
    vx::PromptPart p;
    p.text   = text;
    p.weight = weight;
    return p;
}

vx::PromptPart image_part(vx::Tensor<float> image) {
    vx::PromptPart p;
    p.kind  = 1;
    p.image = std::make_shared<vx::Tensor<float>>(std::move(image));
    return p;
}

TEST(LLMPromptPreparation, ImageSizes) {
    struct Case {
        LLMArch arch;
        int32_t factor;
        int64_t w, h;
        int32_t want_w, want_h;
    };
    const Case cases[] = {
        {LLMArch::QWEN2_5_VL, 28, 1000, 600, 1008, 588},   // rounded to 28
        {LLMArch::QWEN2_5_VL, 28, 10, 10, 56, 56},         // below 3136 pixels: scaled up by 5.6
        {LLMArch::QWEN2_5_VL, 28, 10000, 5000, 5068, 2520}, // above 12845056 pixels: scaled down
        {LLMArch::QWEN2_5_VL, 28, 2000, 10, 1988, 28},      // a side never below one factor
        {LLMArch::QWEN2_5_VL, 28, 70, 70, 84, 84},          // 2.5 factors round away from zero
        {LLMArch::QWEN3_VL, 32, 4000, 4000, 4000, 4000},   // already whole, within the limits
        {LLMArch::QWEN3_5, 32, 100, 100, 256, 256},        // below 65536 pixels
        {LLMArch::QWEN3_VL, 32, 8192, 4096, 5792, 2880},   // above 16777216 pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const auto [w, h] = LLMRunner::prompt_image_size(c.arch, c.factor, c.w, c.h);
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
    }
}

// Text, an inline image and text: ids [text, start, pad, end, text], the
// image's 49 rows counted in n_tokens and weights, its rows those of the
// clamped, CLIP-normalised image.
TEST(LLMPromptPreparation, InlineImageLayout) {
    TinyVisionEncoder enc(LLMArch::QWEN2_5_VL);
    WordTokenizer     tok;
    // 56 x 56 pixels: 7 x 7 tokens of 8 pixels, 3136 pixels, kept as is.
    const vx::Tensor<float> image(
        {56, 56, 3, 1}, fixture_values("prompt.image", 56 * 56 * 3, -0.1, 1.1, 1.0 / 1024));
    const std::vector<vx::PromptPart> parts = {text_part("ab cde", 0.5f), image_part(image), text_part("f", 2.0f)};
    LLM::PromptTokens out;
    ASSERT_TRUE(enc.runner->prepare_prompt(kVisionThreads, tok, parts, 1000, out));
    EXPECT_EQ(out.tokens, (std::vector<int32_t>{2, 3, 14, 13, 15, 1}));
    EXPECT_EQ(out.n_tokens, 54);
    std::vector<float> weights = {0.5f, 0.5f, 1.0f};
    weights.insert(weights.end(), 49, 1.0f);
    weights.insert(weights.end(), {1.0f, 2.0f});
    EXPECT_EQ(out.weights, weights);
    EXPECT_TRUE(out.attention_mask.empty());
    ASSERT_EQ(out.image_grids.size(), 1u);
    EXPECT_EQ(out.image_grids[0].index, 3);
    EXPECT_EQ(out.image_grids[0].size, 49);
    EXPECT_EQ(out.image_grids[0].h, 14);
    EXPECT_EQ(out.image_grids[0].w, 14);
    EXPECT_TRUE(out.deepstack_image_embeds.empty());
    ASSERT_EQ(out.image_embeds.size(), 1u);
    EXPECT_EQ(out.image_embeds[0].first, 3);

    const float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    const float sd[3]   = {0.26862954f, 0.26130258f, 0.27577711f};
    vx::Tensor<float> normalised = image;
    for (int64_t i = 0; i < normalised.numel(); ++i) {
        const int c            = int(i / (56 * 56));
        const float v          = std::min(1.0f, std::max(0.0f, normalised.values()[i]));
        normalised.values()[i] = (v - mean[c]) / sd[c];
    }
    const vx::Tensor<float> rows = enc.runner->encode_image(kVisionThreads, normalised, false);
    ASSERT_EQ(out.image_embeds[0].second.shape(), (vx::TensorShape{kWidth, 49}));
    EXPECT_TRUE(vx_test::near(out.image_embeds[0].second.values(), rows.values(), 1e-5));
    // The caller's image is left as it was.
    EXPECT_EQ(parts[1].image->values(), image.values());

    // The record moves out whole.
    LLM::PromptTokens moved;
    moved = std::move(out);
    EXPECT_EQ(moved.n_tokens, 54);
    EXPECT_EQ(moved.image_embeds.size(), 1u);
    EXPECT_TRUE(out.tokens.empty() && out.weights.empty() && out.image_embeds.empty() && out.image_grids.empty());
}

// Qwen3-VL inline images bring their deep-stack rows, one list per tap.
TEST(LLMPromptPreparation, DeepStackRowsOfInlineImages) {
    TinyVisionEncoder enc(LLMArch::QWEN3_VL, true, 16);
    WordTokenizer     tok;
    // Scaled up to 256 x 256 pixels (65536, the lower limit): 8 x 8 tokens of 32 pixels.
    const vx::Tensor<float> image({64, 64, 3, 1}, fixture_values("prompt.small", 64 * 64 * 3, 0.0, 1.0));
    LLM::PromptTokens out;
    ASSERT_TRUE(enc.runner->prepare_prompt(kVisionThreads, tok, {image_part(image)}, 2000, out));
    EXPECT_EQ(out.n_tokens, 1 + 64 + 1);
    ASSERT_EQ(out.deepstack_image_embeds.size(), 3u);
    for (const auto& layer : out.deepstack_image_embeds) {
        ASSERT_EQ(layer.size(), 1u);
        EXPECT_EQ(layer[0].first, 1);
        EXPECT_EQ(layer[0].second.shape(), (vx::TensorShape{kWidth, 64}));
    }
    EXPECT_EQ(out.image_grids[0].h, 16);
}

// Images encoded beforehand stand at the positions their keys name, with
// their deep-stack rows and grids; a key the position count jumps over
// leaves the reference unmatched.
TEST(LLMPromptPreparation, ReferenceImages) {
    TinyVisionEncoder enc(LLMArch::QWEN2_5_VL);
    WordTokenizer     tok;
    const LLM::HostImageEmbeds refs = {{2, vx::Tensor<float>({kWidth, 3})}, {6, vx::Tensor<float>({kWidth, 2})}};
    const std::vector<LLM::HostImageEmbeds> deep = {
        {{2, vx::Tensor<float>({kWidth, 3})}, {6, vx::Tensor<float>({kWidth, 2})}}, {{6, vx::Tensor<float>({kWidth, 2})}}};
    const std::vector<ImageGrid> grids = {{6, 2, 2, 4}, {2, 3, 2, 6}};
    LLM::PromptTokens out;
    ASSERT_TRUE(enc.runner->prepare_prompt(kVisionThreads, tok, {text_part("a bb ccc dddd eeeee", 0.5f)}, 100, out, refs,
                                           deep, grids));
    // a b c(3 rows) d e(2 rows): 1 + 1 + 3 + 1 + 2.
    EXPECT_EQ(out.tokens, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(out.n_tokens, 8);
    EXPECT_EQ(out.weights, (std::vector<float>{0.5f, 0.5f, 1, 1, 1, 0.5f, 1, 1}));
    ASSERT_EQ(out.image_embeds.size(), 2u);
    EXPECT_EQ(out.image_embeds[1].first, 6);
    ASSERT_EQ(out.deepstack_image_embeds.size(), 2u);
    EXPECT_EQ(out.deepstack_image_embeds[0].size(), 2u);
    EXPECT_EQ(out.deepstack_image_embeds[1].size(), 1u);
    ASSERT_EQ(out.image_grids.size(), 2u);
    EXPECT_EQ(out.image_grids[0].index, 2);
    EXPECT_EQ(out.image_grids[1].index, 6);

    // The inline image's 49 rows cover position 4: the reference is never placed.
    vx_test::LogCapture log;
    const vx::Tensor<float> image({56, 56, 3, 1}, std::vector<float>(56 * 56 * 3, 0.5f));
    EXPECT_FALSE(enc.runner->prepare_prompt(kVisionThreads, tok, {image_part(image), text_part("a b")}, 1000, out,
                                            {{4, vx::Tensor<float>({kWidth, 2})}}));
    EXPECT_EQ(log.count("Reference images do not match the tokenized prompt"), 1u);
    // A reference longer than the room left.
    EXPECT_FALSE(enc.runner->prepare_prompt(kVisionThreads, tok, {text_part("a b")}, 3, out,
                                            {{1, vx::Tensor<float>({kWidth, 3})}}));
    EXPECT_EQ(log.count("Multimodal prompt exceeds the 3-token context"), 1u);

    // No parts, no references: an empty record.
    EXPECT_TRUE(enc.runner->prepare_prompt(kVisionThreads, tok, {}, 10, out));
    EXPECT_TRUE(out.tokens.empty());
    EXPECT_EQ(out.n_tokens, 0);
}

TEST(LLMPromptPreparation, Refusals) {
    TinyVisionEncoder enc(LLMArch::QWEN2_5_VL);
    TinyVisionEncoder blind(LLMArch::QWEN2_5_VL, false);
    WordTokenizer     tok;
    WordTokenizer     split;
    split.split_marker = true;
    const auto sized   = [](int64_t w, int64_t h, int64_t c = 3) {
        return image_part(vx::Tensor<float>({w, h, c, 1}, std::vector<float>(size_t(w * h * c), 0.5f)));
    };
    vx::PromptPart missing;
    missing.kind = 1;
    struct Case {
        const char*                 what;
        LLMRunner*                  runner;
        WordTokenizer*              tokenizer;
        std::vector<vx::PromptPart> parts;
        int                         max_tokens;
        const char*                 message;
    };
    const Case cases[] = {
        {"no vision tower, even without images", blind.runner.get(), &tok, {}, 10,
         "qwen2.5vl requires compatible vision weights for inline prompt images"},
        {"a marker of two ids", enc.runner.get(), &split, {text_part("a")}, 10,
         "The LLM tokenizer must encode vision markers as single special tokens"},
        {"four channels", enc.runner.get(), &tok, {sized(16, 16, 4)}, 100,
         "Prompt images must be RGB tensors with one frame"},
        {"no image", enc.runner.get(), &tok, {missing}, 100, "Prompt images must be RGB tensors with one frame"},
        {"aspect 300", enc.runner.get(), &tok, {sized(3000, 10)}, 100000, "Prompt image aspect ratio exceeds 200"},
        {"aspect 200 passes to the context check", enc.runner.get(), &tok, {sized(2000, 10)}, 100,
         "Prompt images exceed the 100-token context"},
        {"text past the context", enc.runner.get(), &tok, {text_part("a b c")}, 2,
         "Multimodal prompt exceeds the 2-token context"},
        {"the end marker past the context", enc.runner.get(), &tok, {sized(56, 56)}, 50,
         "Multimodal prompt exceeds the 50-token context"},
        {"10000 patches", enc.runner.get(), &tok, {sized(400, 400)}, 100000,
         "Qwen2.5-VL images support at most 8192 patches"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        LLM::PromptTokens   out;
        EXPECT_FALSE(c.runner->prepare_prompt(kVisionThreads, *c.tokenizer, c.parts, c.max_tokens, out));
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

} // namespace
