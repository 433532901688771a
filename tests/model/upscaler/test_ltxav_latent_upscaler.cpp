// The LTX latent upsampler: its configuration read off checkpoint shapes, the
// output size of each mode, the whole network in each mode against the torch
// references of tests/fixtures/ltx_latent_upsampler/generate.py, and its
// refusals of unusable latents.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/upscaler/ltxav_latent_upscaler.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"

namespace {

using LTXVUpsampler::LatentUpsamplerConfig;
using LTXVUpsampler::LatentUpsamplerRunner;
using Shape = std::vector<int64_t>;

// The function-local static reads the reference file once, on the first call, and keeps the arrays
// until the program ends. The returned reference therefore stays valid after the call; with a
// plain local it would dangle.
const std::vector<float>& upsampler_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_latent_upsampler/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Picks the tensor names that mark the upsampling stage: Plain writes them under "upsampler.0",
// Rational under "upsampler.conv". The same channel count can mean different modes under the two:
// 4m is an upsampler of its own kind in each, told apart by the name alone.
enum class Stage { None, Plain, Rational };

// The catalogue of an upsampler under "up": c latent and m working channels,
// n blocks per stage; the stage's marker has `up_channels` outputs.
TensorStorageMap catalogue(int64_t c, int64_t m, int n, Stage stage, int64_t up_channels) {
    TensorStorageMap out;
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne) {
        out["up." + name] = TensorStorage("up." + name, type, ne.data(), static_cast<int>(ne.size()), 0);
    };
    // A 3-D kernel has five extents and ggml tensors hold four, so input and output channels are
    // folded into the last one. With c = 8 and m = 32 the first convolution ends in 256, and its
    // bias of 32 is what lets 256 be split back into 8 and 32.
    auto conv3d = [&](const std::string& name, int64_t a, int64_t b) {
        add(name + ".weight", GGML_TYPE_F16, {3, 3, 3, a * b});
        add(name + ".bias", GGML_TYPE_F32, {b});
    };
    auto norm = [&](const std::string& name) {
        add(name + ".weight", GGML_TYPE_F32, {m});
        add(name + ".bias", GGML_TYPE_F32, {m});
    };
    conv3d("initial_conv", c, m);
    norm("initial_norm");
    // Both stages get the same n blocks, numbered from 0, so the highest index in either is n - 1.
    for (const std::string stage_name : {"res_blocks.", "post_upsample_res_blocks."}) {
        for (int i = 0; i < n; ++i) {
            const std::string p = stage_name + std::to_string(i);
            conv3d(p + ".conv1", m, m);
            norm(p + ".norm1");
            conv3d(p + ".conv2", m, m);
            norm(p + ".norm2");
        }
    }
    if (stage == Stage::Rational) {
        add("upsampler.conv.weight", GGML_TYPE_F16, {3, 3, m, up_channels});
        add("upsampler.conv.bias", GGML_TYPE_F32, {up_channels});
    } else if (stage == Stage::Plain && up_channels == 2 * m) {
        // Twice the channels means doubling along time, and that kernel is three-dimensional: for
        // m = 32 its last extent is 32 * 64 = 2048. The other plain case is a 2-D kernel, which
        // keeps the two channel counts in separate extents, such as {3, 3, 32, 128}.
        conv3d("upsampler.0", m, up_channels);
    } else if (stage == Stage::Plain) {
        add("upsampler.0.weight", GGML_TYPE_F16, {3, 3, m, up_channels});
        add("upsampler.0.bias", GGML_TYPE_F32, {up_channels});
    }
    conv3d("final_conv", m, c);
    return out;
}

// The extents of the network's output for a latent [w, h, t, c], from the graph alone.
Shape output_extents(LatentUpsamplerRunner& runner, int64_t w, int64_t h, int64_t t, int64_t c) {
    // Only the shape of this latent matters, since the graph is built and never run. The order of
    // the calls does matter: the compute context must exist before the graph is built in it, and
    // the extents must be copied out before that context is freed. Index -1 takes the last node,
    // the output. A null graph gives an empty shape, so the caller's comparison fails instead of
    // crashing.
    vx::Tensor<float> latent({w, h, t, c});
    runner.alloc_compute_ctx();
    ggml_cgraph* gf  = runner.build_graph(latent);
    Shape        out = gf == nullptr ? Shape{} : vx_test::extents(ggml_graph_node(gf, -1));
    runner.free_compute_ctx();
    return out;
}

} // namespace

// A rational stage with r * r * m channels enlarges by r, so 9m gives 3 and 16m gives 4; with 9m a
// denominator of 2 follows. An extent x becomes (num * x - 1) / den + 1 in integer division: width
// 33 gives 98 / 2 + 1 = 50, and width 32 gives 95 / 2 + 1 = 48. The odd and even widths are both
// listed because the rounding differs. The temporal case turns 3 frames into 2 * 3 - 1 = 5.
TEST(LtxLatentUpsampler, ModeFollowsTheStageShapes) {
    const int64_t m = 32, c = 8;
    const struct {
        const char* what;
        Stage       stage;
        int64_t     up_channels;
        bool        spatial, temporal, rational;
        int32_t     num, den, frames_factor;
        float       scale;
        int64_t     w, t;         // input width and frames
        int64_t     out_w, out_t; // output width and frames
    } cases[] = {
        {"4m plain: x2", Stage::Plain, 4 * m, true, false, false, 2, 1, 1, 2.0f, 5, 2, 10, 2},
        {"2m: 2T-1 frames", Stage::Plain, 2 * m, false, true, false, 2, 1, 2, 2.0f, 5, 3, 5, 5},
        {"9m: 3/2", Stage::Rational, 9 * m, true, false, true, 3, 2, 1, 1.5f, 33, 2, 50, 2},
        {"9m: 3/2 even", Stage::Rational, 9 * m, true, false, true, 3, 2, 1, 1.5f, 32, 2, 48, 2},
        {"16m: x4", Stage::Rational, 16 * m, true, false, true, 4, 1, 1, 4.0f, 5, 2, 20, 2},
        {"4m rational: x2", Stage::Rational, 4 * m, true, false, true, 2, 1, 1, 2.0f, 5, 2, 10, 2},
        {"8m: not a square, falls back to x2", Stage::Rational, 8 * m, true, false, true, 2, 1, 1, 2.0f, 5, 2, 10, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Two blocks per stage differ from the default of 4 expected for an empty catalogue, so a
        // detection that ignored the names would fail here.
        const TensorStorageMap      entries = catalogue(c, m, 2, k.stage, k.up_channels);
        const LatentUpsamplerConfig config  = LatentUpsamplerConfig::detect_from_weights(entries, "up");
        EXPECT_EQ(config.in_channels, c);
        EXPECT_EQ(config.mid_channels, m);
        EXPECT_EQ(config.num_blocks_per_stage, 2);
        EXPECT_EQ(config.spatial_upsample, k.spatial);
        EXPECT_EQ(config.temporal_upsample, k.temporal);
        EXPECT_EQ(config.rational_resampler, k.rational);
        EXPECT_EQ(config.rational_num, k.num);
        EXPECT_EQ(config.rational_den, k.den);
        EXPECT_EQ(config.temporal_up_factor, k.frames_factor);
        EXPECT_FLOAT_EQ(config.spatial_scale, k.scale);
        // Output extents need the graph but no weight values, so null stands where SeededUpsampler
        // passes its manager.
        LatentUpsamplerRunner runner(vx_test::helper_backend(), entries, "up", nullptr);
        ASSERT_NE(runner.network(), nullptr);
        const int64_t h     = 4;
        // The temporal mode still reports a ratio of 2/1 while leaving the height alone, hence the
        // separate branch. For 3/2 a height of 4 gives 11 / 2 + 1 = 6.
        const int64_t out_h = k.temporal ? h : (k.num * h - 1) / k.den + 1;
        EXPECT_EQ(output_extents(runner, k.w, h, k.t, c), (Shape{k.out_w, out_h, k.out_t, c}));
    }

    // Without any marker there is nothing to build, and compute says so.
    vx_test::LogCapture         log;
    const TensorStorageMap      empty;
    const LatentUpsamplerConfig none = LatentUpsamplerConfig::detect_from_weights(empty, "up");
    EXPECT_FALSE(none.spatial_upsample);
    EXPECT_FALSE(none.temporal_upsample);
    EXPECT_EQ(none.num_blocks_per_stage, 4);
    // The log capture is already open here, so the counts below span both construction and
    // compute: the unsupported config is reported once, and the later call adds its own message
    // without repeating the first.
    LatentUpsamplerRunner runner(vx_test::helper_backend(), empty, "up", nullptr);
    EXPECT_EQ(runner.network(), nullptr);
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
    EXPECT_TRUE(runner.compute(1, vx::Tensor<float>({4, 4, 2, 128})).empty());
    EXPECT_EQ(log.count("unsupported LTX latent upsampler config"), 1u);
    EXPECT_EQ(log.count("LTX latent upsampler is not loaded"), 1u);
}

TEST(LtxLatentUpsampler, BlockCountIsTheLargestIndexPlusOne) {
    TensorStorageMap entries = catalogue(8, 32, 1, Stage::Plain, 4 * 32);
    // The catalogue has block 0 alone. Adding a single bias numbered 5 raises the count to 6
    // although 1 to 4 are absent, so the count follows the highest index and not the number of
    // blocks found. The index "x" is no number and is skipped.
    const int64_t    ne[1]   = {32};
    for (const char* name : {"up.res_blocks.5.norm1.bias", "up.res_blocks.x.norm1.bias"}) {
        entries[name] = TensorStorage(name, GGML_TYPE_F32, ne, 1, 0);
    }
    EXPECT_EQ(LatentUpsamplerConfig::detect_from_weights(entries, "up").num_blocks_per_stage, 6);
    // Names under another prefix are not counted.
    EXPECT_EQ(LatentUpsamplerConfig::detect_from_weights(entries, "other").num_blocks_per_stage, 4);

    // A block numbered beyond the 1024 a model may have refuses the file
    // (it sized the network to 2^31 blocks per stage): the runner logs why
    // and builds no network.
    const char* beyond = "up.res_blocks.2147483646.norm1.bias";
    // This index plus one is 2147483647, which still fits in 32 bits, so the refusal has to come
    // from the limit and not from an overflow.
    entries[beyond]    = TensorStorage(beyond, GGML_TYPE_F32, ne, 1, 0);
    // Detection itself throws, while the constructor below must turn the same failure into a log
    // line and a null network.
    ASSERT_THROW(LatentUpsamplerConfig::detect_from_weights(entries, "up"), std::runtime_error);
    vx_test::LogCapture   log;
    LatentUpsamplerRunner runner(vx_test::helper_backend(), entries, "up", nullptr);
    EXPECT_EQ(runner.network(), nullptr);
    EXPECT_EQ(log.count("unsupported LTX latent upsampler: tensor 'up.res_blocks.2147483646.norm1.bias' numbers a "
                        "block or layer beyond the 1024 a model may have"),
              1u);
}

namespace {

// A runner over `entries` whose weights hold the fan-in values of their names.
struct SeededUpsampler : vx_test::ResidentRunner<LatentUpsamplerRunner> {
    // Weight values are derived from each tensor's name and shape, so renaming or reshaping a
    // tensor changes its weights and breaks the match with the stored references. Values are
    // written after adopt, once the runner has been handed over. ggml_n_dims leaves out trailing
    // extents of one.
    explicit SeededUpsampler(const TensorStorageMap& entries) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
        adopt(std::make_unique<LatentUpsamplerRunner>(vx_test::helper_backend(), entries, "up", manager),
              vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
};

} // namespace

TEST(LtxLatentUpsampler, EachModeMatchesTorch) {
    const int64_t c = 8, m = 32;
    const struct {
        const char* mode;
        Stage       stage;
        int64_t     up_channels;
        int64_t     w, h, t;
        Shape       out;
    } cases[] = {
        {"x2", Stage::Plain, 4 * m, 5, 4, 2, {10, 8, 2, c}},
        {"temporal", Stage::Plain, 2 * m, 4, 3, 3, {4, 3, 5, c}},
        {"r3_2", Stage::Rational, 9 * m, 5, 4, 2, {8, 6, 2, c}},
        {"r4", Stage::Rational, 16 * m, 3, 2, 2, {12, 8, 2, c}},
        {"r2", Stage::Rational, 4 * m, 4, 3, 2, {8, 6, 2, c, 1}}, // a 5-D latent keeps its batch extent
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode);
        SeededUpsampler   up(catalogue(c, m, 1, k.stage, k.up_channels));
        // The rank of the expected shape decides the rank of the input. The batch extent is 1, so
        // the number of input values below is the same for both ranks.
        const bool        five = k.out.size() == 5;
        vx::Tensor<float> latent(five ? Shape{k.w, k.h, k.t, c, 1} : Shape{k.w, k.h, k.t, c});
        latent.values() = vx_test::fixture_values(std::string(k.mode) + ".x", k.w * k.h * k.t * c, -1.0, 1.0);
        const vx::Tensor<float> y = up.runner->compute(vx_test::kComputeThreads, latent);
        // The result is a tensor of its own and is still read after the runner has been ended.
        up.runner->runner_end();
        // A wrong shape stops the test here, before values of different lengths are compared.
        ASSERT_EQ(y.shape(), k.out);
        EXPECT_TRUE(vx_test::near(y.values(), upsampler_ref(k.mode), 1e-3));
    }
}

// The model takes 8 channels, and each latent breaks a single rule: its rank, its batch size (the
// fifth extent) or its channel count. A fresh log per case makes the count of one belong to that
// case. One runner serves them all, so a refusal must leave it usable for the next call.
TEST(LtxLatentUpsampler, RefusesLatentsItCannotTake) {
    SeededUpsampler up(catalogue(8, 32, 1, Stage::Plain, 4 * 32));
    const struct {
        Shape       shape;
        const char* message;
    } cases[] = {
        {{4, 4, 8}, "expects 4D or 5D video latent, got dim=3"},
        {{4, 4, 2, 8, 2}, "supports batch size 1, got batch=2"},
        {{4, 4, 2, 16}, "expected 8 channels, got 16"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        vx_test::LogCapture log;
        EXPECT_TRUE(up.runner->compute(1, vx::Tensor<float>(k.shape)).empty());
        EXPECT_EQ(log.count(k.message), 1u);
    }
}
