// The YOLOv8 detector: its layer plan read off the weights (and the weights
// it refuses), the tiny network against the torch reference in the [A, C]
// layout, the anchor count at the usual input side, and inputs it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "model/detector/yolov8.h"
#include "model/detector/yolov8_fixture.h"
#include "model/upscaler/upscaler_fixture.h"
#include "support/capture.h"

namespace {

using yolov8_test::tiny_config;

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/yolov8/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TensorStorageMap tiny_catalogue() { return yolov8_test::catalogue(yolov8_test::parameter_shapes(tiny_config())); }

TEST(YOLOv8Config, ReadsTheLayerPlanFromTheWeights) {
    vx_test::LogCapture log;
    const YOLOv8Config  got  = YOLOv8Config::detect_from_weights(tiny_catalogue(), "");
    const YOLOv8Config  want = tiny_config();
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.layer_channels, want.layer_channels);
    EXPECT_EQ(got.c2f_hidden, want.c2f_hidden);
    EXPECT_EQ(got.c2f_repeats, want.c2f_repeats);
    EXPECT_EQ(got.box_channels, 16);
    EXPECT_EQ(got.class_channels, 8);
    EXPECT_EQ(got.reg_max, 4);
    EXPECT_EQ(got.num_classes, 3);
    EXPECT_EQ(log.count("yolov8: classes=3, reg_max=4, p3=16, p4=16, p5=32"), 1u);
    // Layer numbers without a block stay 0.
    for (int layer : {10, 11, 13, 14, 17, 20}) {
        EXPECT_EQ(got.layer_channels[layer], 0) << layer;
    }
}

TEST(YOLOv8Config, RefusesWeightsItCannotUse) {
    using Shapes      = std::map<std::string, std::vector<int64_t>>;
    const auto shapes = yolov8_test::parameter_shapes(tiny_config());
    struct Case {
        const char*                  what;
        std::function<void(Shapes&)> change;
    };
    const Case cases[] = {
        {"box outputs not a multiple of 4 (B = 66)",
         [](Shapes& m) { m["model.22.cv2.0.2.weight"] = {1, 1, 16, 66}; }},
        {"a C2f layer without its first bottleneck",
         [](Shapes& m) {
             for (const char* name : {"model.12.m.0.cv1.conv.weight", "model.12.m.0.cv1.conv.bias",
                                      "model.12.m.0.cv2.conv.weight", "model.12.m.0.cv2.conv.bias"}) {
                 m.erase(name);
             }
         }},
        {"no class output", [](Shapes& m) { m.erase("model.22.cv3.0.2.weight"); }},
        {"a marker that is not 4-D", [](Shapes& m) { m["model.21.cv2.conv.weight"] = {64, 32}; }},
        {"first layer missing", [](Shapes& m) { m.erase("model.0.conv.weight"); }},
        {"a width beyond int32", [](Shapes& m) { m["model.0.conv.weight"] = {3, 3, 3, (int64_t(1) << 32) + 8}; }},
        // Tensors of no bytes vouch for no width or class count.
        {"a class count of a zero-byte tensor",
         [](Shapes& m) { m["model.22.cv3.0.2.weight"] = {1, 1, 0, INT32_MAX}; }},
        {"a width of a zero-byte tensor", [](Shapes& m) { m["model.0.conv.weight"] = {3, 3, 0, 16}; }},
    };
    for (const Case& c : cases) {
        Shapes changed = shapes;
        c.change(changed);
        const TensorStorageMap map = yolov8_test::catalogue(changed);
        vx_test::LogCapture    log;
        EXPECT_FALSE(YOLOv8Config::detect_from_weights(map, "").valid) << c.what;
        EXPECT_EQ(log.count("yolov8: classes="), 0u) << c.what;
        YOLOv8Runner runner(vx_test::helper_backend(), map, nullptr);
        EXPECT_EQ(runner.network(), nullptr) << c.what;
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        EXPECT_TRUE(tensors.empty()) << c.what;
    }
    // With every name under a prefix the runner, which looks at the top
    // level, does not recognise the weights; the prefix finds them.
    const TensorStorageMap prefixed = yolov8_test::catalogue(shapes, "det.");
    EXPECT_FALSE(YOLOv8Config::detect_from_weights(prefixed, "").valid);
    EXPECT_TRUE(YOLOv8Config::detect_from_weights(prefixed, "det").valid);
    YOLOv8Runner runner(vx_test::helper_backend(), prefixed, nullptr);
    EXPECT_EQ(runner.network(), nullptr);
}

// Bottlenecks beyond what a graph holds build no network (instead of
// overflowing the graph).
TEST(YOLOv8Runner, RefusesMoreBottlenecksThanAGraphHolds) {
    auto shapes = yolov8_test::parameter_shapes(tiny_config());
    for (int j = 0; j <= YOLOv8Runner::kMaxBottlenecks; ++j) {
        shapes["model.15.m." + std::to_string(j) + ".cv1.conv.weight"] = {3, 3, 8, 8};
    }
    const TensorStorageMap map = yolov8_test::catalogue(shapes);
    vx_test::LogCapture log;
    YOLOv8Runner        runner(vx_test::helper_backend(), map, nullptr);
    EXPECT_TRUE(runner.config.valid);
    EXPECT_EQ(runner.network(), nullptr);
    EXPECT_EQ(log.count("bottlenecks is more than the 1000 a network can hold"), 1u);
}

// The pooling block halves its input width and concatenates four maps of
// that; an odd width would not give the width its output convolution takes,
// which the weights' shapes alone do not reveal.
TEST(YOLOv8Runner, RefusesAnOddWidthBeforeThePoolingBlock) {
    YOLOv8Config config      = tiny_config();
    config.layer_channels[8] = 31;
    vx_test::LogCapture log;
    YOLOv8Runner        runner(vx_test::helper_backend(),
                               yolov8_test::catalogue(yolov8_test::parameter_shapes(config)), nullptr);
    EXPECT_TRUE(runner.config.valid);
    EXPECT_EQ(runner.network(), nullptr);
    EXPECT_EQ(log.count("yolov8: the pooling block's input width 31 is odd"), 1u);
}

TEST(YOLOv8Runner, MatchesTorch) {
    yolov8_test::SeededDetector net(tiny_catalogue());
    ASSERT_NE(net.runner->network(), nullptr);
    vx::Tensor<float> x({64, 64, 3, 1});
    x.values()                = vx_test::fixture_values("yolov8.x", 64 * 64 * 3, 0.0, 1.0);
    const vx::Tensor<float> y = net.runner->compute(vx_test::kComputeThreads, x);
    // 8x8 + 4x4 + 2x2 anchors, 4 * 4 bins + 3 classes.
    upscaler_test::expect_matches(y, {84, 19}, reference("yolov8.y"), 1e-3);
}

TEST(YOLOv8Runner, UsualInputSideGives8400Anchors) {
    YOLOv8Runner runner(vx_test::helper_backend(), tiny_catalogue(), nullptr);
    ASSERT_NE(runner.network(), nullptr);
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(vx::Tensor<float>({640, 640, 3, 1}));
    ASSERT_NE(gf, nullptr);
    const ggml_tensor* out = ggml_graph_node(gf, -1);
    EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 4), (std::vector<int64_t>{6400 + 1600 + 400, 19, 1, 1}));
    runner.free_compute_ctx();
}

TEST(YOLOv8Runner, RefusesInputsThatAreNotSquareImagesOfSidesDivisibleBy32) {
    yolov8_test::SeededDetector net(tiny_catalogue());
    const vx::TensorShape shapes[] = {{48, 48, 3, 1}, {64, 32, 3, 1}, {64, 64, 1, 1}, {64, 64, 3, 2}, {64, 64}};
    for (const vx::TensorShape& shape : shapes) {
        vx_test::LogCapture log;
        EXPECT_TRUE(net.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>(shape)).empty())
            << vx::tensor_shape_to_string(shape);
        EXPECT_EQ(log.count("yolov8: expected one square RGB image whose side is a positive multiple of 32"), 1u);
    }
}

} // namespace
