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

#include "model/te/llm_runner.h"
#include "support/capture.h"
#include "support/resident_runner.h"
#include "te/llm_fixture.h"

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

constexpr int kThreads = 2;
constexpr int kWidth   = 32; // LLM width = tower output width

const std::string kPrefix = "text_encoders.llm";

const std::vector<float>& vision_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_vision/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The tiny encoders of the generator: layout 0 under QWEN2_5_VL (2 windowed
// blocks), layout 1 under QWEN3_VL (24 blocks with deep-stack taps, split
// patch embedding, a 4 x 4 position table); vision width 64 in 16 heads,
// 4-pixel patches, merge 2.
struct TinyVisionEncoder : vx_test::ResidentRunner<LLMRunner> {
    explicit TinyVisionEncoder(LLMArch arch, bool vision = true) {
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
        v.patch_size            = 4;
        const bool layout1      = arch == LLMArch::QWEN3_VL;
        v.num_layers            = layout1 ? 24 : 2;
        if (layout1) {
            v.split_patch_embed       = true;
            v.num_position_embeddings = 16;
            v.deepstack_layers        = {5, 11, 17};
        }
        adopt(std::make_unique<LLMRunner>(arch, vx_test::helper_backend(),
                                          vx_test::llm_catalogue(c, kPrefix, true, layout1), kPrefix, vision,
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
    const vx::Tensor<float> y     = enc.runner->encode_image(kThreads, image, false);
    ASSERT_EQ(y.shape(), (vx::TensorShape{kWidth, 144}));
    EXPECT_TRUE(vx_test::near(y.values(), vision_ref("w0.image"), 1e-3));
    // The outputs path of a tower without taps gives the same single tensor.
    const auto outputs = enc.runner->encode_image_outputs(kThreads, image, false);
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
    const auto from_image = enc.runner->encode_image_outputs(kThreads, image, false);
    check(from_image, "w1.image");
    const vx::Tensor<float> merged = enc.runner->encode_image(kThreads, image, false);
    EXPECT_TRUE(vx_test::near(merged.values(), from_image[0].values(), 1e-6));

    const auto video = enc.runner->encode_video_block_outputs(
        kThreads, frame_block(test_image("w1.frame0", 48, 32), test_image("w1.frame1", 48, 32)), false);
    check(video, "w1.video");

    // A still image is the frame block that repeats it.
    const auto repeated = enc.runner->encode_video_block_outputs(kThreads, frame_block(image, image), false);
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
        EXPECT_TRUE(enc.runner->encode_image(kThreads, vx::Tensor<float>({512, 264, 3, 1}), false).empty());
        EXPECT_TRUE(enc.runner->encode_image_outputs(kThreads, vx::Tensor<float>({512, 264, 3, 1}), false).empty());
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
        EXPECT_TRUE(c.frames ? enc.runner->encode_video_block_outputs(kThreads, input, false).empty()
                             : enc.runner->encode_image_outputs(kThreads, input, false).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    TinyVisionEncoder layout1(LLMArch::QWEN3_VL);
    vx_test::LogCapture log;
    EXPECT_TRUE(layout1.runner->encode_video_block_outputs(kThreads, vx::Tensor<float>({12, 16, 2, 3, 1}), false)
                    .empty());
    EXPECT_EQ(log.count("frame sides 12x16 do not make whole merged tokens"), 1u);
    TinyVisionEncoder blind(LLMArch::QWEN2_5_VL, false);
    EXPECT_TRUE(blind.runner->encode_image(kThreads, vx::Tensor<float>({16, 16, 3, 1}), false).empty());
    EXPECT_EQ(log.count("the vision tower is not loaded"), 1u);
}

} // namespace
