// The image-text connector: the block at tiny widths against numpy
// (tests/fixtures/llm_runner/generate.py), and the full-width runner: its
// weight names and types, the sink row and the refusal of other widths.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/unet_block/unet_fixture.h"
#include "model/te/image_text_connector.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"

namespace {

using vx_test::fixture_values;

// Runs the connector at two scales. TinyConnector registers the block's weights at widths 24 and 8
// and fills them by name, and HelperGraph computes its forward pass for comparison with stored
// numbers. The full-width test goes through the runner, with the tensors held by ResidentRunner;
// there the projection is zero, so the expected rows follow from the weights without a reference
// file.
constexpr int kIn = 24, kOut = 8, kRows = 4;

const std::vector<float>& connector_ref() {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/llm_runner/refs.bin");
    return vx_test::reference_array(arrays, "connector");
}

struct TinyConnector {
    PH3ImageTextConnector block{kIn, kOut};
    vx_test::BlockParams  p;
    TinyConnector() {
        // init registers the tensors, so it has to come before the set calls that look them up by
        // name.
        p.init(block, "c");
        const double a = 1.0 / std::sqrt(double(kIn));
        p.set("c.proj.weight", fixture_values("c.proj.weight", kIn * kOut, -a, a));
        p.set("c.input_mean", fixture_values("c.input_mean", kIn, -0.5, 0.5));
        p.set("c.input_std", fixture_values("c.input_std", kIn, 0.5, 2.0));
        p.set("c.output_mean", fixture_values("c.output_mean", kOut, -0.5, 0.5));
        p.set("c.output_std", fixture_values("c.output_std", kOut, 0.5, 2.0));
        p.set("c.sink_embedding", fixture_values("c.sink_embedding", kOut, -1.0, 1.0));
    }
};

TEST(ImageTextConnector, MatchesNumpy) {
    TinyConnector c;
    const std::vector<float> x = fixture_values("c.x", kIn * kRows, -1.0, 1.0);

    vx_test::HelperGraph g;
    ggml_tensor*         y = c.block.forward(&g.rc, g.f32(x, kIn, kRows));
    // Four rows go in and four come out: the sink takes the place of row 0 and is not added in
    // front.
    ASSERT_EQ(vx_test::extents(y), (std::vector<int64_t>{kOut, kRows, 1, 1}));
    EXPECT_TRUE(vx_test::near(g.run(y), connector_ref(), 1e-5));

    // One row: the sink embedding alone, whatever the input.
    vx_test::HelperGraph g1;
    ggml_tensor*         y1 = c.block.forward(&g1.rc, g1.f32(std::vector<float>(kIn, 7.0f), kIn, 1));
    ASSERT_EQ(vx_test::extents(y1), (std::vector<int64_t>{kOut, 1, 1, 1}));
    // The tolerance is zero because the sink row must come through unchanged, with no scaling or
    // shift applied.
    EXPECT_TRUE(vx_test::near(g1.run(y1), fixture_values("c.sink_embedding", kOut, -1.0, 1.0), 0.0));
}

// The full-width runner with a zero projection: row 0 is the sink, the other
// rows the output mean.
TEST(ImageTextConnector, RunnerAtFullWidth) {
    const std::string prefix = "text_encoders.ph3_image_connector.";
    TensorStorageMap  catalogue;
    const int64_t     ne[2] = {12800, 5120};
    // The F16 record gives the type check below something to override.
    catalogue[prefix + "proj.weight"] = TensorStorage(prefix + "proj.weight", GGML_TYPE_F16, ne, 2, 0);

    vx_test::ResidentRunner<PH3ImageTextConnectorRunner> r;
    r.adopt(std::make_unique<PH3ImageTextConnectorRunner>(vx_test::helper_backend(), catalogue, r.manager),
            vx_test::helper_backend());
    EXPECT_EQ(r.runner->get_desc(), "ph3_image_text_connector");
    std::vector<std::string> names;
    for (const auto& [name, t] : r.tensors) {
        names.push_back(name.substr(prefix.size()));
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name; // the projection too, whatever is stored
    }
    // The list is alphabetical because the names are collected in the order of the map.
    EXPECT_EQ(names, (std::vector<std::string>{"input_mean", "input_std", "output_mean", "output_std",
                                               "proj.weight", "sink_embedding"}));
    // Clearing comes first, as it would wipe the values set below. It is also what makes the
    // projection zero.
    ggml_backend_buffer_clear(r.buffer, 0);
    const std::vector<float> sink = fixture_values("sink", 5120, -1.0, 1.0);
    const std::vector<float> mean = fixture_values("mean", 5120, -1.0, 1.0);
    vx_test::set_values(r.tensors.at(prefix + "sink_embedding"), sink);
    vx_test::set_values(r.tensors.at(prefix + "output_mean"), mean);
    // Ones replace the cleared zeros, since dividing by a zero deviation would give values that
    // even a zero projection does not cancel.
    vx_test::set_values(r.tensors.at(prefix + "input_std"), std::vector<float>(12800, 1.0f));

    const vx::Tensor<float> one = r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({12800, 1}, fixture_values("x1", 12800, -1, 1)));
    EXPECT_EQ(one.shape(), (vx::TensorShape{5120}));
    EXPECT_EQ(one.values(), sink);

    const vx::Tensor<float> three = r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({12800, 3}, fixture_values("x3", 38400, -1, 1)));
    ASSERT_EQ(three.shape(), (vx::TensorShape{5120, 3}));
    // A zero projection leaves nothing but output_mean in rows 1 and 2, so exact equality can be
    // asked for.
    std::vector<float> expected = sink;
    expected.insert(expected.end(), mean.begin(), mean.end());
    expected.insert(expected.end(), mean.begin(), mean.end());
    EXPECT_EQ(three.values(), expected);

    vx_test::LogCapture log;
    // 5120 is the output width; such states are refused with an empty tensor.
    EXPECT_TRUE(r.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({5120, 2})).empty());
    EXPECT_EQ(log.count("hidden states of width 5120, expected 12800"), 1u);
}

} // namespace
