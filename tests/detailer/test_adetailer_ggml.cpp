// The detailer's detector end to end: loading a weights file with its class
// names (resident or read from disk), predicting on an image as the network
// and the decoder do, and the loads and inputs it refuses.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "detailer/adetailer_ggml.h"
#include "detailer/detailer_fixture.h"
#include "model/detector/yolov8_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/tiny_models.h"

namespace {

using detailer_test::OwnedImage;
using vx::detailer::ADetailerDetection;
using vx::detailer::ADetailerGGML;
using vx::detailer::ADetailerParams;

using Shapes = std::map<std::string, std::vector<int64_t>>;

// Writes small weights files, loads them with ADetailerGGML and checks names, detections and log
// lines. The seeded tests compare against the same network run directly and passed through the
// letterbox and decoder functions; the script's square detector is checked against boxes known by
// hand. Files go through write_detector() or the script into test_dir(), which is one folder per
// test, so a path stays good for the length of the test that made it. A detector must load
// successfully before predict() returns anything.
Shapes tiny_shapes() { return yolov8_test::parameter_shapes(yolov8_test::tiny_config()); }

// The test's own folder (emptied on the first call of each test).
const std::string& test_dir() {
    // Kept between calls because temp_dir() empties the folder: asking for it again within a test
    // would lose the weights already written. The returned reference changes its text once another
    // test calls this.
    static std::string dir, test;
    const std::string  now = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test != now) {
        test = now;
        dir  = vx_test::temp_dir();
    }
    return dir;
}

// With the defaults the file holds the tiny shapes, no class names and unprefixed tensor names;
// the tests change one of these at a time. Returns the path to load.
std::string write_detector(const std::string& name, const Shapes& shapes = tiny_shapes(),
                           const std::map<std::string, std::string>& metadata = {}, const std::string& prefix = "") {
    return yolov8_test::write_weights(test_dir() + "/" + name, shapes, metadata, prefix);
}

// A side of 64 gives 8 * 8 + 4 * 4 + 2 * 2 = 84 candidate boxes. With confidence 0 no score is too
// low, so suppression and the cap decide how many are left.
ADetailerParams small_input(float confidence, int32_t max_detections) {
    ADetailerParams params;
    params.input_size     = 64;
    params.confidence     = confidence;
    params.max_detections = max_detections;
    return params;
}

void expect_same(const std::vector<ADetailerDetection>& got, const std::vector<ADetailerDetection>& want) {
    // Guards the indexing of want below. It leaves this helper but not the calling test. Order
    // counts too, as boxes are compared position by position.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i].x1, want[i].x1) << i;
        EXPECT_FLOAT_EQ(got[i].y1, want[i].y1) << i;
        EXPECT_FLOAT_EQ(got[i].x2, want[i].x2) << i;
        EXPECT_FLOAT_EQ(got[i].y2, want[i].y2) << i;
        EXPECT_FLOAT_EQ(got[i].confidence, want[i].confidence) << i;
        EXPECT_EQ(got[i].class_id, want[i].class_id) << i;
    }
}

TEST(ADetailerGGML, LoadsTheDetectorWithItsClassNames) {
    const std::string named = write_detector("named.safetensors", tiny_shapes(),
                                             {{"yolov8.names", R"({"0": "face", "2": "hand", "x": "foot"})"}});
    ADetailerGGML     detector(1, "", "");
    ASSERT_TRUE(detector.load_from_file(named));
    // The tiny detector has three classes. Key 1 is absent, so its name stays empty, and the key x
    // is no index and is ignored.
    EXPECT_EQ(detector.names(), (std::vector<std::string>{"face", "", "hand"}));

    // Without the entry every class is nameless.
    ADetailerGGML plain(4, "cpu", "");
    ASSERT_TRUE(plain.load_from_file(write_detector("plain.safetensors")));
    EXPECT_EQ(plain.names(), (std::vector<std::string>{"", "", ""}));
}

// A 100 x 60 image letterboxed to 64: the detections of the loaded file are
// those of the network with the same weights set directly, decoded; the
// weights give the same whether kept resident or read from the file.
TEST(ADetailerGGML, PredictsWhatTheNetworkAndTheDecoderGive) {
    // The scale is 64 / 100 = 0.64, so the 60 rows shrink to about 38 and the rest of the input is
    // padding. This way the comparison covers the inverse mapping as well.
    OwnedImage image(100, 60, 3, detailer_test::seeded_bytes("predict.image", 100 * 60 * 3));
    const auto params = small_input(0.0f, 5);

    // The reference side: the same seeded weights put into the network without a file, then
    // decoded with 4 bins a side and 3 classes.
    yolov8_test::SeededDetector net(yolov8_test::catalogue(tiny_shapes()));
    const auto  letterbox = vx::detailer::letterbox_image(image.image, 64);
    const auto  want      = vx::detailer::decode_detections(net.runner->compute(vx_test::kComputeThreads,
                                                                             letterbox.tensor),
                                                            letterbox, 100, 60, 4, 3, params);
    // The log checks below count on exactly five, so this must hold before they mean anything.
    ASSERT_EQ(want.size(), 5u);

    // One name for three classes, so both the named form and the class_N form can appear in the
    // log.
    const std::string path = write_detector("predict.safetensors", tiny_shapes(), {{"yolov8.names", R"(["eye"])"}});
    for (const char* params_backend : {"", "detector=disk"}) {
        ADetailerGGML detector(vx_test::kComputeThreads, "", params_backend);
        ASSERT_TRUE(detector.load_from_file(path)) << params_backend;
        // A second prediction on the same loaded detector has to match the first, which would fail
        // if a run disturbed the weights or left state behind.
        for (int run = 0; run < 2; ++run) {
            // Fresh for each run, so the expected counts are those of a single prediction.
            vx_test::LogCapture log;
            expect_same(detector.predict(image.image, params), want);
            EXPECT_EQ(log.count("ADetailer detected 5 object(s), taking "), 1u);
            // Detections are numbered from 1 in the log, so number 5 is the last one.
            EXPECT_EQ(log.count("ADetailer detection 5: object="), 1u);
            size_t eyes = 0;
            for (const ADetailerDetection& d : want) {
                // Counted from the reference, so the test does not assume which classes the seeded
                // weights favour.
                eyes += d.class_id == 0;
            }
            EXPECT_EQ(log.count("object=eye, class_id=0"), eyes);
            EXPECT_EQ(log.count("object=class_1, class_id=1") + log.count("object=class_2, class_id=2"), 5 - eyes);
        }
    }
}

// The tiny-model script's detector (16 bins a side, two named classes).
TEST(ADetailerGGML, LoadsTheTinyModelScriptsDetector) {
    ASSERT_TRUE(vx_test::write_tiny_models(test_dir(), "yolov8"));
    ADetailerGGML detector(1, "", "");
    ASSERT_TRUE(detector.load_from_file(test_dir() + "/tiny-yolov8.safetensors"));
    EXPECT_EQ(detector.names(), (std::vector<std::string>{"face", "hand"}));
    // The value comes from the loaded weights: the hand-built files in the other tests have 4 bins
    // a side.
    EXPECT_EQ(detector.detector()->config.reg_max, 16);
    OwnedImage image(64, 64, 3, detailer_test::seeded_bytes("tiny.image", 64 * 64 * 3));
    ADetailerParams params = small_input(0.0f, 3);
    // An overlap cannot exceed 1, and suppression needs one above the threshold, so alike boxes
    // all survive up to the cap of 3.
    params.nms_threshold   = 1.0f; // its boxes are alike
    EXPECT_EQ(detector.predict(image.image, params).size(), 3u);
}

// The script's hand-set detector finds each white 32 x 32 block of a black
// image as that block, and nothing on black or on a dim block.
TEST(ADetailerGGML, SquareDetectorFindsWhiteBlocks) {
    ASSERT_TRUE(vx_test::write_tiny_models(test_dir(), "yolov8-square"));
    ADetailerGGML detector(vx_test::kComputeThreads, "", "");
    ASSERT_TRUE(detector.load_from_file(test_dir() + "/tiny-yolov8-square.safetensors"));
    EXPECT_EQ(detector.names(), std::vector<std::string>{"square"});
    std::vector<uint8_t> pixels(128 * 128 * 3, 0);
    auto fill = [&](int x0, int y0, int side, uint8_t value) {
        for (int y = y0; y < y0 + side; ++y) {
            for (int x = x0; x < x0 + side; ++x) {
                for (int c = 0; c < 3; ++c) {
                    pixels[(y * 128 + x) * 3 + c] = value;
                }
            }
        }
    };
    // Confidence and overlap thresholds stay at their defaults, unlike in small_input(), so weak
    // scores are dropped here.
    ADetailerParams params;
    params.input_size = 128;
    {
        // Made and used before the fills below, while the pixels are still all zero.
        OwnedImage black(128, 128, 3, pixels);
        EXPECT_TRUE(detector.predict(black.image, params).empty());
    }
    fill(64, 32, 32, 255);
    fill(0, 96, 32, 255);
    fill(96, 96, 32, 100); // mean 0.39: too dim
    OwnedImage image(128, 128, 3, pixels);
    const std::vector<ADetailerDetection> found = detector.predict(image.image, params);
    ASSERT_EQ(found.size(), 2u);
    const float want[2][4] = {{64, 32, 96, 64}, {0, 96, 32, 128}};
    for (const ADetailerDetection& d : found) {
        // The two white blocks look the same to the detector, so their order is not relied on; the
        // left edge tells which one a box belongs to.
        const float* w = d.x1 == 0.0f ? want[1] : want[0];
        EXPECT_FLOAT_EQ(d.x1, w[0]);
        EXPECT_FLOAT_EQ(d.y1, w[1]);
        EXPECT_FLOAT_EQ(d.x2, w[2]);
        EXPECT_FLOAT_EQ(d.y2, w[3]);
        EXPECT_GT(d.confidence, 0.98f);
        EXPECT_EQ(d.class_id, 0);
    }
    // The same image at twice the size, detected at its own scale through a
    // 128 input: the boxes scale back.
    std::vector<uint8_t> big(256 * 256 * 3);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Doubles by repeating each pixel into a 2 x 2 block, which keeps the edges sharp
                // when the letterbox halves the image again.
                big[(y * 256 + x) * 3 + c] = pixels[((y / 2) * 128 + x / 2) * 3 + c];
            }
        }
    }
    OwnedImage large(256, 256, 3, big);
    const std::vector<ADetailerDetection> scaled = detector.predict(large.image, params);
    ASSERT_EQ(scaled.size(), 2u);
    for (const ADetailerDetection& d : scaled) {
        // The scale is 128 / 256 = 0.5, so coordinates double exactly: {64, 32, 96, 64} becomes
        // {128, 64, 192, 128} and {0, 96, 32, 128} becomes {0, 192, 64, 256}.
        EXPECT_TRUE(d.x1 == 0.0f ? d.y1 == 192.0f && d.x2 == 64.0f : d.x1 == 128.0f && d.y2 == 128.0f);
    }
}

TEST(ADetailerGGML, RefusesInputSidesThatAreNotMultiplesOf32) {
    ADetailerGGML detector(1, "", "");
    ASSERT_TRUE(detector.load_from_file(write_detector("side.safetensors")));
    OwnedImage image(40, 40, 3, detailer_test::seeded_bytes("side.image", 40 * 40 * 3));
    // 48 is a multiple of 16 but not of 32, 0 and -64 are multiples but not positive, and 100 is
    // no multiple at all.
    for (int32_t side : {48, 0, -64, 100}) {
        ADetailerParams params = small_input(0.0f, 5);
        params.input_size      = side;
        vx_test::LogCapture log;
        EXPECT_TRUE(detector.predict(image.image, params).empty()) << side;
        EXPECT_EQ(log.count("ADetailer detector input size must be a positive multiple of 32, got " +
                            std::to_string(side)),
                  1u);
        // The refusal comes before any detection is reported, so it cannot be mistaken for a run
        // that found nothing.
        EXPECT_EQ(log.count("ADetailer detected"), 0u);
    }
}

TEST(ADetailerGGML, RefusedLoads) {
    Shapes b66                          = tiny_shapes();
    // Box outputs need four equal groups of bins, and 66 / 4 is not whole, so no bin count fits.
    b66["model.22.cv2.0.2.weight"]      = {1, 1, 16, 66};
    Shapes wrong_shape                  = tiny_shapes();
    // This layer does not stop the file from being recognised as a detector; the wrong shape is
    // met later, when the tensors are registered.
    wrong_shape["model.4.m.1.cv2.conv.weight"] = {1, 1, 8, 8};
    const std::string missing           = test_dir() + "/missing.safetensors";
    const std::string prefixed          = write_detector("prefixed.safetensors", tiny_shapes(), {}, "model.");
    const std::string not_detector      = write_detector("b66.safetensors", b66);
    const std::string mismatched        = write_detector("mismatched.safetensors", wrong_shape);
    // Used with the refused backend, so that nothing but the backend setting can make that load
    // fail.
    const std::string good              = write_detector("good.safetensors");
    const struct {
        const char* backend;
        std::string path;
        std::string error;
    } cases[] = {
        {"disk", good, "ADetailer backend config failed: backend 'disk' is only supported by params_backend"},
        {"", missing, "failed to load ADetailer detector: '" + missing + "'"},
        {"", prefixed, "unsupported YOLOv8 detection weights: '" + prefixed + "'"},
        {"", not_detector, "unsupported YOLOv8 detection weights: '" + not_detector + "'"},
        {"", mismatched, "failed to register YOLOv8 detector tensors"},
    };
    for (const auto& c : cases) {
        ADetailerGGML       detector(1, c.backend, "");
        vx_test::LogCapture log;
        EXPECT_FALSE(detector.load_from_file(c.path)) << c.error;
        EXPECT_EQ(log.count(c.error), 1u) << c.error;
        OwnedImage image(8, 8, 3, std::vector<uint8_t>(8 * 8 * 3, 7));
        // Predicting after a failed load has to give an empty list instead of running a network
        // that is not there.
        EXPECT_TRUE(detector.predict(image.image, small_input(0.0f, 5)).empty()) << c.error;
    }

    // Names that are not JSON fail the load with the parser's error.
    const std::string broken =
        write_detector("broken.safetensors", tiny_shapes(), {{"yolov8.names", "{\"0\": \"face\""}});
    ADetailerGGML     detector(1, "", "");
    // The exception leaves load_from_file() itself; vx_adetailer_create() is where it becomes a
    // status and an error text.
    EXPECT_THROW(detector.load_from_file(broken), nlohmann::json::parse_error);
}

} // namespace
