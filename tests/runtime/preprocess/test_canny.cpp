// The Canny edge map, byte for byte against a numpy transcription
// (tests/fixtures/preprocess) on step edges, a disc, noise, flat images and
// images with alpha; the border and hysteresis rules on hand-made inputs; and
// the images the function refuses or leaves alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "runtime/preprocessing.h"
#include "support/fixture_values.h"

namespace {

const std::vector<float>& canny_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/preprocess/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Mirror of make_image in tests/fixtures/preprocess/generate.py: interleaved rows.
std::vector<uint8_t> make_image(const std::string& kind, int w, int h, int c) {
    std::vector<uint8_t> img(static_cast<size_t>(w) * h * c, 0);
    const std::vector<float> noise = vx_test::fixture_values("canny.noise", static_cast<int64_t>(img.size()), 0.0,
                                                             255.0, 1.0);
    const uint8_t top[3]    = {200, 180, 160};
    const uint8_t bottom[3] = {30, 40, 50};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int p = 0; p < c; ++p) {
                const size_t i = (static_cast<size_t>(y) * w + x) * c + p;
                uint8_t v      = 0;
                if (kind == "vstep") {
                    v = x >= w / 2 ? 255 : 0;
                } else if (kind == "hstep") {
                    v = y < h / 2 ? top[p] : bottom[p];
                } else if (kind == "disc") {
                    const int dx = 2 * x - (w - 1), dy = 2 * y - (h - 1);
                    v            = dx * dx + dy * dy <= 4 * 81 ? 255 : 0;
                } else if (kind == "noise") {
                    v = static_cast<uint8_t>(noise[i]);
                } else if (kind == "uniform") {
                    v = 128;
                }
                img[i] = v;
            }
        }
    }
    return img;
}

vx::Image view(std::vector<uint8_t>& pixels, int w, int h, int c) {
    vx::Image image;
    image.width    = static_cast<uint32_t>(w);
    image.height   = static_cast<uint32_t>(h);
    image.channels = static_cast<uint32_t>(c);
    image.data     = pixels.data();
    return image;
}

struct CannyCase {
    const char* name;
    const char* kind;
    int w, h, c;
    float high, low, weak, strong;
    bool inverse;
};

// The same table as CASES in the fixture generator.
const CannyCase cases[] = {
    {"vstep", "vstep", 24, 20, 1, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"hstep", "hstep", 20, 24, 3, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"disc", "disc", 32, 32, 3, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"disc_inverse", "disc", 32, 32, 3, 0.08f, 0.08f, 0.8f, 1.0f, true},
    {"noise", "noise", 24, 18, 3, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"noise_params", "noise", 24, 18, 3, 0.3f, 0.5f, 0.5f, 0.9f, false},
    {"noise_rgba", "noise", 20, 16, 4, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"noise_gray_alpha", "noise", 20, 16, 2, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"uniform", "uniform", 16, 16, 1, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"black", "black", 16, 16, 3, 0.08f, 0.08f, 0.8f, 1.0f, false},
    {"black_inverse", "black", 16, 16, 3, 0.08f, 0.08f, 0.8f, 1.0f, true},
    {"tiny", "noise", 5, 7, 3, 0.08f, 0.08f, 0.8f, 1.0f, false},
};

TEST(Canny, MatchesNumpyTranscriptionByteForByte) {
    for (const CannyCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> pixels = make_image(k.kind, k.w, k.h, k.c);
        ASSERT_TRUE(vx::preprocess_canny(view(pixels, k.w, k.h, k.c), k.high, k.low, k.weak, k.strong, k.inverse));
        const std::vector<float>& want = canny_ref(std::string(k.name) + ".out");
        ASSERT_EQ(want.size(), pixels.size());
        int mismatches = 0;
        for (size_t i = 0; i < pixels.size(); ++i) {
            mismatches += pixels[i] != static_cast<uint8_t>(want[i]);
        }
        EXPECT_EQ(mismatches, 0);
    }
}

// Properties the reference cannot vouch for on its own: the maps are not
// trivially empty, flat or tiny images carry no edges, alpha is kept.
TEST(Canny, EdgesBackgroundAndAlpha) {
    auto count_value = [](const std::vector<uint8_t>& px, int c, int p, uint8_t v) {
        int n = 0;
        for (size_t i = p; i < px.size(); i += c) {
            n += px[i] == v;
        }
        return n;
    };
    {
        // Vertical step: a thin edge along the step, inside the cleared border.
        std::vector<uint8_t> px = make_image("vstep", 24, 20, 1);
        ASSERT_TRUE(vx::preprocess_canny(view(px, 24, 20, 1), 0.08f, 0.08f, 0.8f, 1.0f, false));
        int edges = 0;
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 24; ++x) {
                const bool edge = px[y * 24 + x] == 255;
                edges += edge;
                if (edge) {
                    EXPECT_TRUE(x >= 9 && x <= 14 && y >= 3 && y <= 17) << x << "," << y;
                }
            }
        }
        EXPECT_GE(edges, 15);
        EXPECT_LE(edges, 2 * 15);
    }
    {
        // All black: no gradient, so no edges, with and without inverse.
        std::vector<uint8_t> px = make_image("black", 16, 16, 3);
        ASSERT_TRUE(vx::preprocess_canny(view(px, 16, 16, 3), 0.08f, 0.08f, 0.8f, 1.0f, false));
        EXPECT_EQ(count_value(px, 1, 0, 0), 16 * 16 * 3);
        px = make_image("black", 16, 16, 3);
        ASSERT_TRUE(vx::preprocess_canny(view(px, 16, 16, 3), 0.08f, 0.08f, 0.8f, 1.0f, true));
        EXPECT_EQ(count_value(px, 1, 0, 255), 16 * 16 * 3);
    }
    {
        // Five pixels or fewer across: all background.
        std::vector<uint8_t> px = make_image("noise", 5, 9, 1);
        ASSERT_TRUE(vx::preprocess_canny(view(px, 5, 9, 1), 0.08f, 0.08f, 0.8f, 1.0f, true));
        EXPECT_EQ(count_value(px, 1, 0, 255), 45);
    }
    {
        // Alpha bytes survive; the colour channels carry edges.
        const std::vector<uint8_t> before = make_image("disc", 32, 32, 4);
        std::vector<uint8_t> px           = make_image("disc", 32, 32, 4);
        for (size_t i = 3; i < px.size(); i += 4) {
            px[i] = static_cast<uint8_t>(i / 4);
        }
        const std::vector<uint8_t> alpha = px;
        ASSERT_TRUE(vx::preprocess_canny(view(px, 32, 32, 4), 0.08f, 0.08f, 0.8f, 1.0f, false));
        for (size_t i = 3; i < px.size(); i += 4) {
            ASSERT_EQ(px[i], alpha[i]);
        }
        EXPECT_GT(count_value(px, 4, 0, 255), 20);
        EXPECT_NE(px, before);
    }
}

TEST(Canny, RefusedAndUntouchedImages) {
    std::vector<uint8_t> px = {7, 8, 9, 10};
    // No channels: refused, never aborted, buffer untouched.
    EXPECT_FALSE(vx::preprocess_canny(view(px, 2, 2, 0), 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_EQ(px, (std::vector<uint8_t>{7, 8, 9, 10}));
    // Zero width or height: nothing to do, buffer untouched.
    EXPECT_TRUE(vx::preprocess_canny(view(px, 0, 4, 1), 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_TRUE(vx::preprocess_canny(view(px, 4, 0, 1), 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_EQ(px, (std::vector<uint8_t>{7, 8, 9, 10}));
    // Pixels missing: refused.
    vx::Image no_data = view(px, 2, 2, 1);
    no_data.data      = nullptr;
    EXPECT_FALSE(vx::preprocess_canny(no_data, 0.08f, 0.08f, 0.8f, 1.0f, false));
}

TEST(Canny, ConvolutionIsAnUnflippedCorrelationWithZeroPadding) {
    // in = [[1, 2, 3], [4, 5, 6]] (2 rows of 3); kernel [[0, 1], [0, 0]] picks
    // in(x + 1 - 1, y - 1), the pixel above; [0, 0, 2] picks twice the pixel
    // above and to the right.
    const vx::Tensor<float> in({3, 2, 1, 1}, {1, 2, 3, 4, 5, 6});
    const vx::Tensor<float> up({2, 2, 1, 1}, {0, 1, 0, 0});
    EXPECT_EQ(vx::convolve_tensor(in, up, 1).values(), (std::vector<float>{0, 0, 0, 1, 2, 3}));
    const vx::Tensor<float> right({3, 1, 1, 1}, {0, 0, 2});
    EXPECT_EQ(vx::convolve_tensor(in, right, 1).values(), (std::vector<float>{0, 0, 0, 4, 6, 0}));
    const vx::Tensor<float> none({0, 3, 1, 1});
    EXPECT_EQ(vx::convolve_tensor(in, none, 1).values(), (std::vector<float>(6, 0.0f)));
}

} // namespace
