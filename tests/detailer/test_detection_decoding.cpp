// From a detector output to detections: the letterboxed input, boxes of
// one-hot distance bins through the letterbox inverse, the confidence
// threshold, per-class suppression at its threshold, the detection cap,
// output layouts the decoder refuses, and the class-name table.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detailer/adetailer_ggml.h"
#include "detailer/detailer_fixture.h"
#include "detailer/detection_decoding.h"
#include "support/capture.h"

namespace {

using detailer_test::OwnedImage;
using vx::detailer::ADetailerDetection;
using vx::detailer::ADetailerParams;
using vx::detailer::decode_detections;
using vx::detailer::LetterboxInput;

// Checks the arithmetic between image and detections without loading a network. Output builds a
// detector result by hand, with chosen boxes and class scores at chosen cells; decode_detections()
// turns it into boxes in image pixels, using the scale and padding that letterbox_image() returned
// for the same image. The bin count, class count and input side given to the decoder must match
// those the Output was built with. The name and integer parsers are tested separately at the end.
// This constant is the padding value after bytes are scaled to 0..1.
constexpr float kGrey = 114.0f / 255.0f;

// A hand-made output [A, C] of a detector with `reg_max` bins and `classes`
// classes at input side S: every logit -1000 (no class, flat bins) until set.
struct Output {
    // A counts the cells of the three grids: 64 + 16 + 4 = 84 at side 64, 6400 + 1600 + 400 = 8400
    // at side 640. C is 4 * reg_max box channels followed by the classes. Both must stay declared
    // before tensor, whose initialiser reads them.
    int64_t           S, reg_max, classes, A, C;
    vx::Tensor<float> tensor;

    Output(int64_t S, int64_t reg_max, int64_t classes)
        : S(S), reg_max(reg_max), classes(classes),
          A((S / 8) * (S / 8) + (S / 16) * (S / 16) + (S / 32) * (S / 32)), C(4 * reg_max + classes),
          tensor(vx::Tensor<float>::full({A, C}, -1000.0f)) {}

    // The anchor of a cell of the grid of `stride`.
    int64_t anchor(int stride, int64_t col, int64_t row) const {
        // Grids follow each other from fine to coarse, row by row. At side 640, stride 16, column
        // 10, row 12, this gives 6400 + 12 * 40 + 10 = 6890.
        int64_t first = 0;
        for (int s = 8; s < stride; s *= 2) {
            first += (S / s) * (S / s);
        }
        return first + row * (S / stride) + col;
    }
    // One-hot bins: each side's distance is exactly that many strides.
    void box(int64_t a, int left, int top, int right, int bottom) {
        const int sides[] = {left, top, right, bottom};
        for (int s = 0; s < 4; ++s) {
            // Values of one channel lie together, so the index is channel * A + anchor. Against
            // -1000 in the other bins, 20 takes the whole softmax weight and the distance comes
            // out exact. A side must be below reg_max, or it lands in the next side's bins.
            tensor.values()[(s * reg_max + sides[s]) * A + a] = 20.0f;
        }
    }
    // Class channels start after the four groups of bins. The value is a raw logit; the decoder
    // reports its logistic.
    void logit(int64_t a, int64_t cls, float value) { tensor.values()[(4 * reg_max + cls) * A + a] = value; }
};

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void expect_box(const ADetailerDetection& d, float x1, float y1, float x2, float y2) {
    EXPECT_FLOAT_EQ(d.x1, x1);
    EXPECT_FLOAT_EQ(d.y1, y1);
    EXPECT_FLOAT_EQ(d.x2, x2);
    EXPECT_FLOAT_EQ(d.y2, y2);
}

TEST(Letterbox, ScalesCentresAndPadsWithGrey) {
    OwnedImage           wide(1000, 500, 3, detailer_test::seeded_bytes("letterbox.wide", 1000 * 500 * 3));
    // 640 / 1000 = 0.64, so the 500 rows become 320 and (640 - 320) / 2 = 160 rows of padding go
    // above and below.
    const LetterboxInput in = vx::detailer::letterbox_image(wide.image, 640);
    EXPECT_EQ(in.tensor.shape(), (vx::TensorShape{640, 640, 3, 1}));
    EXPECT_FLOAT_EQ(in.scale, 0.64f);
    EXPECT_EQ(in.pad_x, 0);
    EXPECT_EQ(in.pad_y, 160);
    // The tensor is planar with x running fastest, unlike the interleaved bytes of the image.
    const auto at = [&](int64_t x, int64_t y, int64_t c) { return in.tensor.values()[(c * 640 + y) * 640 + x]; };
    // The first and last row of both padding bands; the image itself fills rows 160 to 479.
    for (int64_t y : {0, 159, 480, 639}) {
        for (int64_t x : {0, 320, 639}) {
            for (int64_t c = 0; c < 3; ++c) {
                EXPECT_EQ(at(x, y, c), kGrey) << x << "," << y << "," << c;
            }
        }
    }
    // The image's own first and last rows, which catches padding that is one row too wide.
    EXPECT_NE(at(5, 160, 0), kGrey);
    EXPECT_NE(at(639, 479, 2), kGrey);

    // An image of the input's size goes in unscaled.
    OwnedImage           square(64, 64, 3, detailer_test::seeded_bytes("letterbox.square", 64 * 64 * 3));
    const LetterboxInput same = vx::detailer::letterbox_image(square.image, 64);
    EXPECT_EQ(same.scale, 1.0f);
    EXPECT_EQ(same.pad_x + same.pad_y, 0);
    for (int64_t y = 0; y < 64; ++y) {
        for (int64_t x = 0; x < 64; ++x) {
            for (int64_t c = 0; c < 3; ++c) {
                // Exact equality, because at scale 1 the bytes are just divided by 255; any
                // resampling would show.
                ASSERT_EQ(same.tensor.values()[(c * 64 + y) * 64 + x], square.bytes[(y * 64 + x) * 3 + c] / 255.0f);
            }
        }
    }

    // A 1 x 5000 image keeps a column; a grey image repeats its channel.
    std::vector<uint8_t> column(5000, 200);
    OwnedImage           tall(1, 5000, 1, column);
    // The scale is 640 / 5000 = 0.128, so the width would round to 0 and has to be held at 1. The
    // column then sits at (640 - 1) / 2 = 319, with padding from 320 on.
    const LetterboxInput thin = vx::detailer::letterbox_image(tall.image, 640);
    EXPECT_EQ(thin.pad_x, 319);
    EXPECT_EQ(thin.pad_y, 0);
    for (int64_t c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(thin.tensor.values()[(c * 640 + 300) * 640 + 319], 200.0f / 255.0f);
        EXPECT_EQ(thin.tensor.values()[(c * 640 + 300) * 640 + 320], kGrey);
    }
}

// 1000 x 500 at 640: scale 0.64, 160 rows of padding above.
TEST(DecodeDetections, OneHotBinsGiveExactBoxesInImagePixels) {
    OwnedImage           image(1000, 500, 3, std::vector<uint8_t>(1000 * 500 * 3, 0));
    const LetterboxInput in = vx::detailer::letterbox_image(image.image, 640);
    Output               out(640, 4, 2);
    ASSERT_EQ(out.A, 8400);
    // Stride 16, cell (10, 12): centre (168, 200).
    const int64_t a = out.anchor(16, 10, 12);
    // Left edge 168 - 2 * 16 = 136 and 136 / 0.64 = 212.5; top edge 200 - 16 = 184, less 160 of
    // padding is 24, and 24 / 0.64 = 37.5. The right and bottom edges give 216 / 0.64 = 337.5 and
    // 40 / 0.64 = 62.5.
    out.box(a, 2, 1, 3, 0);
    out.logit(a, 1, 2.0f);
    // Stride 32, cell (0, 5): centre (16, 176); left and top leave the image.
    const int64_t b = out.anchor(32, 0, 5);
    // Left is 16 - 96 = -80 and top is 176 - 96 - 160 = -80, both clamped to 0. Right is 48 / 0.64
    // = 75 and bottom is (176 + 64 - 160) / 0.64 = 125.
    out.box(b, 3, 3, 1, 2);
    out.logit(b, 0, 1.0f);
    // Stride 8, a cell in the bottom padding: the box collapses onto the
    // image's bottom edge and is dropped.
    const int64_t c = out.anchor(8, 40, 75);
    out.box(c, 1, 0, 1, 1);
    // The highest score of the three, so if this box were kept it would come first in the list.
    out.logit(c, 0, 3.0f);

    ADetailerParams params;
    params.input_size = 640;
    const auto found  = decode_detections(out.tensor, in, 1000, 500, 4, 2, params);
    ASSERT_EQ(found.size(), 2u);
    expect_box(found[0], 212.5f, 37.5f, 337.5f, 62.5f);
    EXPECT_EQ(found[0].class_id, 1);
    EXPECT_FLOAT_EQ(found[0].confidence, logistic(2.0f));
    expect_box(found[1], 0.0f, 0.0f, 75.0f, 125.0f);
    EXPECT_EQ(found[1].class_id, 0);
    EXPECT_FLOAT_EQ(found[1].confidence, logistic(1.0f));

    // A score equal to the threshold is kept; just below it is not.
    params.confidence = found[1].confidence;
    EXPECT_EQ(decode_detections(out.tensor, in, 1000, 500, 4, 2, params).size(), 2u);
    // One float step above the lower score, so that box falls just short while the one at
    // logistic(2) stays.
    params.confidence = std::nextafter(found[1].confidence, 1.0f);
    EXPECT_EQ(decode_detections(out.tensor, in, 1000, 500, 4, 2, params).size(), 1u);
}

// A 64 x 64 image at 64 (no letterbox): boxes 16 pixels wide, one cell
// apart, overlap with IoU 128 / 384.
TEST(DecodeDetections, SuppressesPerClassAboveTheThreshold) {
    OwnedImage           image(64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 0));
    const LetterboxInput in = vx::detailer::letterbox_image(image.image, 64);
    Output               out(64, 4, 2);
    const int64_t        first = out.anchor(8, 2, 2), second = out.anchor(8, 3, 2), other = out.anchor(8, 2, 3);
    for (int64_t a : {first, second, other}) {
        // One stride of 8 to each side: the first cell's centre (20, 20) gives the box from 12 to
        // 28 both ways. Its right neighbour shares 8 * 16 = 128 pixels with it, and the union is
        // 256 + 256 - 128 = 384.
        out.box(a, 1, 1, 1, 1);
    }
    out.logit(first, 0, 3.0f);
    out.logit(second, 0, 2.0f);
    out.logit(other, 1, 1.0f); // another class, same overlap with the first

    // Written as the same division of whole numbers that the overlap comes to, so the equal case
    // is equal to the last bit.
    const float third = 128.0f / 384.0f;
    // Suppression needs an overlap strictly above the threshold: at equality all three boxes stay,
    // one float step lower the second goes. The third box overlaps the first just as much but is
    // of another class, so it survives until the cap removes it.
    const struct {
        const char*          what;
        float                threshold;
        int32_t              max_detections;
        std::vector<int64_t> kept_cols; // column of each kept box's centre cell
        std::vector<int32_t> kept_classes;
    } cases[] = {
        {"IoU equal to the threshold", third, 100, {2, 3, 2}, {0, 0, 1}},
        {"IoU above the threshold", std::nextafter(third, 0.0f), 100, {2, 2}, {0, 1}},
        {"at most one", third, 1, {2}, {0}},
    };
    for (const auto& c : cases) {
        ADetailerParams params;
        params.input_size     = 64;
        params.nms_threshold  = c.threshold;
        params.max_detections = c.max_detections;
        const auto found      = decode_detections(out.tensor, in, 64, 64, 4, 2, params);
        ASSERT_EQ(found.size(), c.kept_cols.size()) << c.what;
        for (size_t i = 0; i < found.size(); ++i) {
            // The left edge is the cell's centre less one stride: column 2 gives 16 + 4 - 8 = 12.
            EXPECT_EQ(found[i].x1, c.kept_cols[i] * 8.0f + 4.0f - 8.0f) << c.what << " " << i;
            EXPECT_EQ(found[i].class_id, c.kept_classes[i]) << c.what << " " << i;
        }
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_GE(found[i - 1].confidence, found[i].confidence) << c.what;
        }
    }
    EXPECT_EQ(vx::detailer::box_iou({12, 12, 28, 28, 0, 0}, {20, 12, 36, 28, 0, 0}), third);
    // Boxes without area have a union of 0; the answer has to be 0 and not the NaN of 0 / 0.
    EXPECT_EQ(vx::detailer::box_iou({5, 5, 5, 9, 0, 0}, {5, 5, 5, 9, 0, 0}), 0.0f);
}

TEST(DecodeDetections, RefusesOutputsThatDoNotFit) {
    OwnedImage           image(64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 0));
    const LetterboxInput in = vx::detailer::letterbox_image(image.image, 64);
    ADetailerParams      params;
    params.input_size  = 64;
    params.confidence    = 0.0f; // every anchor counts and none suppresses another
    params.nms_threshold = 1.0f;
    // With 4 bins and 3 classes the decoder expects 84 anchors by 4 * 4 + 3 = 19 channels. The
    // rank 1 case has the right number of values but no such layout, and it is refused without a
    // log line, hence the null error.
    const struct {
        const char*       what;
        vx::TensorShape   shape;
        const char*       error;
    } cases[] = {
        {"channels", {84, 20}, "unexpected YOLOv8 output channels: 20"},
        {"anchors", {8400, 19}, "unexpected YOLOv8 anchor count: 8400 (expected 84)"},
        {"rank 1", {84 * 19}, nullptr},
    };
    for (const auto& c : cases) {
        vx_test::LogCapture log;
        EXPECT_TRUE(decode_detections(vx::Tensor<float>(c.shape), in, 64, 64, 4, 3, params).empty()) << c.what;
        EXPECT_EQ(log.lines().size(), c.error ? 1u : 0u) << c.what;
        if (c.error) {
            EXPECT_EQ(log.count(c.error), 1u) << c.what;
        }
    }
    // The fitting layout under the same settings gives one box per anchor, so the empty lists
    // above come from the shapes. The default cap has to allow 84 for this.
    EXPECT_EQ(decode_detections(vx::Tensor<float>({84, 19}), in, 64, 64, 4, 3, params).size(), 84u);
}

TEST(ClassNames, FromTheNamesMetadata) {
    // The table always gets count entries, empty where no usable name is found. Object keys must
    // be whole integers in range, so 7 is dropped with three classes and a padded 1 is accepted;
    // values that are not strings leave the entry empty. Arrays go by position and are cut at
    // count, and other JSON gives no names.
    const struct {
        const char*              text;
        int32_t                  count;
        std::vector<std::string> names;
    } cases[] = {
        {R"({"0": "face", "2": "hand", "x": "foot", "7": "leg", "1": 5})", 3, {"face", "", "hand"}},
        {R"({" 1 ": "eye", "-1": "no", "1x": "no", "0x0": "no", "": "no"})", 2, {"", "eye"}},
        {R"(["person", 4])", 3, {"person", "", ""}},
        {R"(["a", "b", "c", "d"])", 2, {"a", "b"}},
        {R"("just text")", 2, {"", ""}},
        {R"([])", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::detailer::parse_class_names(c.text, c.count), c.names) << c.text;
    }
    EXPECT_THROW(vx::detailer::parse_class_names("{\"0\": \"face\"", 2), nlohmann::json::parse_error);

    const std::vector<std::string> names = {"face", ""};
    EXPECT_EQ(vx::detailer::object_name(names, 0), "face");
    // An empty entry and an id past the end of the table both fall back to the numbered form.
    EXPECT_EQ(vx::detailer::object_name(names, 1), "class_1");
    EXPECT_EQ(vx::detailer::object_name(names, 4), "class_4");
}

TEST(ClassNames, ParseIntTakesWholeDecimalIntegers) {
    const struct {
        const char* text;
        bool        ok;
        int32_t     value;
    } cases[] = {
        {"7", true, 7},           {" \t12\r\n", true, 12}, {"-3", true, -3},        {"+4", true, 4},
        {"2147483647", true, 2147483647}, {"7a", false, 0}, {"0x1A", false, 0}, {"", false, 0},
        {"  ", false, 0},         {"1 2", false, 0},       {"2147483648", false, 0}, {"--1", false, 0},
    };
    for (const auto& c : cases) {
        // A marker that no case parses to, so the check below also proves that a refused text
        // leaves the output untouched. 2147483647 is the largest int32_t; one more has to be
        // refused, not wrapped.
        int32_t value = -99;
        EXPECT_EQ(vx::detailer::parse_int(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
    }
}

} // namespace
