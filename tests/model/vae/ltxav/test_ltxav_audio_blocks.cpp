// The one-dimensional audio blocks against the torch references of
// tests/fixtures/audio_blocks/generate.py, their output lengths, the helpers'
// edge cases and the weight types the blocks create.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_audio_blocks.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// A power of two, so multiples of it up to magnitude 2 are exact in F16 as well as in F32, and
// storing them in either type adds no rounding.
constexpr double kGrid = 1.0 / 1024;

// The arrays are static, so the file is read on the first call only and they outlive the reference
// handed back.
const std::vector<float>& audio_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/audio_blocks/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Values are drawn by name. Name, count, range and step all have to agree with what the reference
// script used, or the comparison with its arrays loses its meaning.
std::vector<float> values(const std::string& name, int64_t count, double lo = -1.0, double hi = 1.0,
                          double step = kGrid) {
    return vx_test::fixture_values(name, count, lo, hi, step);
}

// The null first argument matters: on such a graph the activation is built as a chain of ordinary
// nodes, which node_lengths can inspect. The test that expects one node constructs HelperGraph
// with the helper backend instead.
struct Graph : vx_test::HelperGraph {
    Graph() : vx_test::HelperGraph(nullptr, 4096) {
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

// The extents of every node of the graph of `out` along time.
std::set<int64_t> node_lengths(ggml_context* ctx, ggml_tensor* out) {
    // A separate graph in the same context, built only to walk back from `out`; nothing is
    // computed. Leaves such as inputs and weights are not nodes, so their lengths are not
    // collected.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 4096, false);
    ggml_build_forward_expand(graph, out);
    std::set<int64_t> lengths;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        lengths.insert(ggml_graph_node(graph, i)->ne[0]);
    }
    return lengths;
}

// `p` must end in a dot, as "act." does, because the names are joined to it directly. The block's
// parameters have to exist before this is called, so it follows params.init. Both filters have 12
// taps, while alpha and beta have one entry per channel.
void fill_activation(vx_test::BlockParams& params, const std::string& p, int64_t channels) {
    params.set(p + "upsample.filter", values(p + "upsample.filter", 12, -0.5, 0.5));
    params.set(p + "downsample.lowpass.filter", values(p + "downsample.lowpass.filter", 12, -0.5, 0.5));
    params.set(p + "act.alpha", values(p + "act.alpha", channels, -1.0, 1.0, 0.0));
    params.set(p + "act.beta", values(p + "act.beta", channels, -1.0, 1.0, 0.0));
}

} // namespace

TEST(AudioBlocks, ConvolutionsMatchTorch) {
    {
        SCOPED_TRACE("Conv1D, dilated and strided, two sequences");
        LTXAV::Conv1D         conv(3, 4, 5, 2, 2, 2, true);
        vx_test::BlockParams params;
        params.init(conv, "conv");
        // 4 output channels by 3 input channels by kernel 5, with the kernel varying fastest: [5,
        // 3, 4].
        params.set("conv.weight", values("conv.weight", 4 * 3 * 5));
        params.set("conv.bias", values("conv.bias", 4, -1.0, 1.0, 0.0));
        Graph        g;
        ggml_tensor* y = conv.forward(&g.rc, g.f32(values("conv.x", 2 * 3 * 17), 17, 3, 2));
        ASSERT_EQ(vx_test::extents(y), (Shape{7, 4, 2, 1})); // (17 + 2·2 - 2·4 - 1) / 2 + 1
        EXPECT_TRUE(vx_test::near(g.run(y), audio_ref("conv"), 1e-5));
    }
    const struct {
        const char* tag;
        int         kernel, stride, padding;
        bool        bias;
        // out_T is (T - 1) · stride + kernel - 2 · padding: case a gives 6·2 + 4 - 2 = 14, case b
        // gives 4·3 + 3 - 0 = 15.
        int64_t     T, out_T;
    } cases[] = {
        {"a", 4, 2, 1, true, 7, 14}, // padding 1 with kernel 4 doubles the length exactly
        {"b", 3, 3, 0, false, 5, 15}, // padding 0 crops nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ConvTranspose1D ") + c.tag);
        const std::string    p = std::string("convt.") + c.tag;
        LTXAV::ConvTranspose1D convt(3, 2, c.kernel, c.stride, c.padding, 1, c.bias);
        vx_test::BlockParams params;
        params.init(convt, p);
        // The transposed weight keeps the output channels before the input channels, [kernel, 2,
        // 3], the reverse of the Conv1D order. The count alone would not reveal a swap; the
        // reference values do.
        params.set(p + ".weight", values(p + ".weight", 3 * 2 * c.kernel));
        // Case b builds the block without a bias, so it has no such parameter to fill.
        if (c.bias) {
            params.set(p + ".bias", values(p + ".bias", 2, -1.0, 1.0, 0.0));
        }
        Graph        g;
        ggml_tensor* y = convt.forward(&g.rc, g.f32(values(p + ".x", 3 * c.T), c.T, 3));
        ASSERT_EQ(vx_test::extents(y), (Shape{c.out_T, 2, 1, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), audio_ref(p), 1e-5));
    }
}

TEST(AudioBlocks, SnakeBetaMatchesTorch) {
    LTXAV::SnakeBeta1D    snake(3, 1e-9f);
    vx_test::BlockParams params;
    params.init(snake, "snake");
    params.set("snake.alpha", values("snake.alpha", 3, -1.0, 1.0, 0.0));
    params.set("snake.beta", values("snake.beta", 3, -1.0, 1.0, 0.0));
    Graph        g;
    ggml_tensor* y = snake.forward(&g.rc, g.f32(values("snake.x", 2 * 3 * 9, -3.0, 3.0), 9, 3, 2));
    ASSERT_EQ(vx_test::extents(y), (Shape{9, 3, 2, 1}));
    EXPECT_TRUE(vx_test::near(g.run(y), audio_ref("snake"), 1e-5));

    // Stored logarithms 0: y = x + sin(x)² / (1 + 1e-9).
    LTXAV::SnakeBeta1D    unit(2, 1e-9f);
    vx_test::BlockParams zero;
    zero.init(unit, "unit");
    // Zero logarithms mean exp(0) = 1 for both, which leaves x itself as the argument of the sine
    // and 1 plus the epsilon as the divisor. This checks the formula without a reference file.
    zero.set("unit.alpha", {0.0f, 0.0f});
    zero.set("unit.beta", {0.0f, 0.0f});
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.25f, 1.0f, 3.0f};
    Graph                    u;
    // Laid out as 3 samples of 2 channels. Both channels have the same parameters, so the expected
    // values can be computed in one flat loop.
    const std::vector<float> out = u.run(unit.forward(&u.rc, u.f32(x, 3, 2)));
    std::vector<float>       want;
    for (float v : x) {
        // Worked out in double and rounded to float once, so the tolerance is left for the block's
        // own error. For x = 1 this is 1 + 0.8415² ≈ 1.7081.
        want.push_back(static_cast<float>(v + std::sin(double(v)) * std::sin(double(v)) / (1.0 + 1e-9)));
    }
    EXPECT_TRUE(vx_test::near(out, want, 1e-6));
}

TEST(AudioBlocks, SharedFilterTransposedConvolutionMatchesTorch) {
    const std::vector<float> x      = values("dwt.x", 2 * 3);
    const std::vector<float> filter = values("dwt.filter", 12, -0.5, 0.5);
    for (const int stride : {1, 2}) {
        SCOPED_TRACE(stride);
        Graph        g;
        // One [12, 1, 1] filter serves both channels and each channel is convolved on its own, so
        // 2 channels go in and 2 come out. No padding is cropped here; the caller has to cut the
        // result.
        ggml_tensor* y = LTXAV::depthwise_conv_transpose1d(&g.rc, g.f32(x, 3, 2), g.f32(filter, 12, 1, 1), stride);
        // stride 1: all K + T - 1 samples; stride 2 on 3 samples: 2·2 + K
        ASSERT_EQ(vx_test::extents(y), (Shape{stride == 1 ? 14 : 16, 2, 1, 1}));
        EXPECT_TRUE(vx_test::near(g.run(y), audio_ref("dwt.s" + std::to_string(stride)), 1e-5));
    }
}

TEST(AudioBlocks, ReplicatePaddingRepeatsTheEdgeSamples) {
    Graph        g;
    ggml_tensor* x = g.f32({1, 2, 3, 4, 5, 6, 7, 8}, 4, 2);
    // These two compare pointers, not contents: with nothing to add, counts of zero or below must
    // hand back the input tensor itself and add no node.
    EXPECT_EQ(LTXAV::replicate_pad_1d(&g.rc, x, 0, 0), x);
    EXPECT_EQ(LTXAV::replicate_pad_1d(&g.rc, x, -1, -3), x);
    ggml_tensor* both  = LTXAV::replicate_pad_1d(&g.rc, x, 2, 1);
    ggml_tensor* right = LTXAV::replicate_pad_1d(&g.rc, x, 0, 2);
    // `both` has 2 + 4 + 1 = 7 samples but `right` only 4 + 2 = 6. The extra zero makes the
    // lengths equal, as joining along axis 1 requires, so one run evaluates both. It shows up as
    // the 0 closing each of the last two expected rows.
    ggml_tensor* out   = ggml_concat(g.ctx(), both, ggml_pad(g.ctx(), right, 1, 0, 0, 0), 1); // [7, 4]
    EXPECT_EQ(g.run(out), (std::vector<float>{1, 1, 1, 2, 3, 4, 4, 5, 5, 5, 6, 7, 8, 8,  //
                                              1, 2, 3, 4, 4, 4, 0, 5, 6, 7, 8, 8, 8, 0}));
}

TEST(AudioBlocks, AntiAliasedActivationKeepsTheLengthAndMatchesTorch) {
    // Lengths shorter than the 12-tap filters are the hard cases, since the edge padding then
    // outweighs the signal.
    for (int64_t T = 1; T <= 9; ++T) {
        SCOPED_TRACE(T);
        LTXAV::Activation1D   act(3);
        vx_test::BlockParams params;
        params.init(act, "act");
        fill_activation(params, "act.", 3);
        Graph                   g;
        const std::vector<float> x = values("act.x." + std::to_string(T), 3 * T);
        ggml_tensor*            y = act.forward(&g.rc, g.f32(x, T, 3));
        ASSERT_EQ(vx_test::extents(y), (Shape{T, 3, 1, 1}));
        if (T == 1) {
            // padded, up-sampled, cropped, padded again, down-sampled
            const std::set<int64_t> lengths = node_lengths(g.ctx(), y);
            // Worked through for one sample: 1 + 10 = 11 padded, (11 - 1)·2 + 12 = 32 up-sampled,
            // cropped to 2·1 = 2, 2 + 11 = 13 padded, (13 - 12) / 2 + 1 = 1 down-sampled.
            for (int64_t n : {11, 32, 2, 13, 1}) {
                EXPECT_EQ(lengths.count(n), 1u) << n;
            }
        }
        // Only these two lengths are computed and compared with a reference; for the others the
        // graph is built and its extents checked.
        if (T == 1 || T == 7) {
            EXPECT_TRUE(vx_test::near(g.run(y), audio_ref("act." + std::to_string(T)), 1e-5));
        }
    }
}

TEST(AudioBlocks, AntiAliasedActivationIsOneNodeOnTheCpuAndMatchesTorch) {
    for (const int64_t T : {1, 7}) {
        SCOPED_TRACE(T);
        LTXAV::Activation1D   act(3);
        vx_test::BlockParams params;
        params.init(act, "act");
        fill_activation(params, "act.", 3);
        // Passing the backend, where Graph passes null, is what lets the activation take its
        // single-node form.
        vx_test::HelperGraph g(vx_test::helper_backend(), 4096);
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
        ggml_tensor* y = act.forward(&g.rc, g.f32(values("act.x." + std::to_string(T), 3 * T), T, 3));
        ASSERT_EQ(vx_test::extents(y), (Shape{T, 3, 1, 1}));
        const std::vector<float> out = g.run(y);
        // The input, filters, alpha and beta are leaves and do not count. A second node would mean
        // that part of the chain was still built separately.
        EXPECT_EQ(ggml_graph_n_nodes(g.graph()), 1);
        EXPECT_EQ(g.count_ops(GGML_OP_CUSTOM), 1);
        // F32 throughout: the reference without the chain's half-precision unfolds.
        EXPECT_TRUE(vx_test::near(out, audio_ref("act.f32." + std::to_string(T)), 1e-5));
    }
}

TEST(AudioBlocks, WeightTypes) {
    // Conv1D weight and the down-sampling filter follow the catalogue (BF16
    // read as F16, missing as F16); the transposed-convolution weight and the
    // up-sampling filter are F32 whatever the file holds.
    const struct {
        const char* what;
        bool        present;
        // `target` is the conversion asked for, with GGML_TYPE_COUNT for none; when given, it
        // decides the outcome over `stored`. `want` applies to the Conv1D weight and the
        // down-sampling filter only.
        ggml_type   stored, target, want;
    } cases[] = {
        {"missing", false, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"F32", true, GGML_TYPE_F32, GGML_TYPE_COUNT, GGML_TYPE_F32},
        {"F16", true, GGML_TYPE_F16, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"BF16", true, GGML_TYPE_BF16, GGML_TYPE_COUNT, GGML_TYPE_F16},
        {"F32 converted to BF16", true, GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16},
        {"BF16 converted to F32", true, GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_F32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LTXAV::Conv1D          conv(2, 3, 4, 1, 0, 1, true);
        LTXAV::ConvTranspose1D convt(2, 3, 4, 2, 1, 1, true);
        LTXAV::Activation1D    act(2);
        vx_test::BlockParams  params;
        // Without entries the catalogue stays empty and each block falls back on its default
        // types; `stored` has no effect in that case.
        if (c.present) {
            // Conv1D weights are [kernel, in, out] and ConvTranspose1D weights [kernel, out, in].
            // With 2 channels in, 3 out and kernel 4 that is {4, 2, 3} against {4, 3, 2}.
            for (const auto& [name, ne] : std::vector<std::pair<std::string, Shape>>{
                     {"n.conv.weight", {4, 2, 3}},
                     {"n.convt.weight", {4, 3, 2}},
                     {"n.act.downsample.lowpass.filter", {12, 1, 1}},
                     {"n.act.upsample.filter", {12, 1, 1}}}) {
                params.add(name, c.stored, ne).target_type = c.target;
            }
        }
        conv.init(params.ctx(), params.catalogue, "n.conv");
        convt.init(params.ctx(), params.catalogue, "n.convt");
        act.init(params.ctx(), params.catalogue, "n.act");
        EXPECT_EQ(conv.params["weight"]->type, c.want);
        EXPECT_EQ(act.params["downsample.lowpass.filter"]->type, c.want);
        EXPECT_EQ(convt.params["weight"]->type, GGML_TYPE_F32);
        EXPECT_EQ(act.params["upsample.filter"]->type, GGML_TYPE_F32);
        // The bias is not listed in the catalogue in any case, so this is the type it gets when
        // missing.
        EXPECT_EQ(conv.params["bias"]->type, GGML_TYPE_F32);
        EXPECT_EQ(vx_test::extents(conv.params["weight"]), (Shape{4, 2, 3, 1}));
        EXPECT_EQ(vx_test::extents(convt.params["weight"]), (Shape{4, 3, 2, 1}));
        std::map<std::string, ggml_tensor*> names;
        act.get_param_tensors(names, "n.act");
        // The doubled "act" is intended: the first is the prefix given to the block, the second
        // belongs to the parameter's own name, "act.alpha".
        EXPECT_EQ(names.count("n.act.act.alpha") + names.count("n.act.act.beta"), 2u);
    }

    // A kernel type the convolution cannot compute is refused.
    vx_test::BlockParams params;
    // Q8_0 packs values in blocks of 32 along the first axis, so the kernel has to be a multiple
    // of 32 for the tensor to be valid. The refusal then comes from the type and not from the
    // shape.
    params.add("q.weight", GGML_TYPE_Q8_0, {32, 2, 3});
    LTXAV::Conv1D conv(2, 3, 32, 1, 0, 1, false);
    EXPECT_THROW(conv.init(params.ctx(), params.catalogue, "q"), std::runtime_error);
}
