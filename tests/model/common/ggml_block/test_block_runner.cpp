// A block tree inside a graph runner: parameters created in the runner's
// parameter context under its prefix, a graph built through the runner's
// build context and computed by the runner.

#include <gtest/gtest.h>

#include "core/execution/ggml_runner.h"
#include "model/common/ggml_block/block_fixture.h"
#include "support/capture.h"
#include "support/test_residency_manager.h"

namespace {

// The three widths differ, so exchanged extents cannot go unnoticed. IN is also a multiple of 32,
// the block size of Q8_0, which a row of the first weight needs.
constexpr int64_t IN = 64, HIDDEN = 32, OUT = 16, TOKENS = 3;

// Two linear layers with a ReLU between them. The keys given to blocks become part of the
// parameter names, so they must agree with the catalogue of the test.
class TwoLayers : public UnaryBlock {
public:
    TwoLayers() {
        blocks["proj_in"]  = std::make_shared<Linear>(IN, HIDDEN);
        blocks["proj_out"] = std::make_shared<Linear>(HIDDEN, OUT);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override {
        // blocks stores its children as pointers to the base class, so each layer is cast back to
        // Linear before its forward can be called.
        auto proj_in  = std::static_pointer_cast<Linear>(blocks["proj_in"]);
        auto proj_out = std::static_pointer_cast<Linear>(blocks["proj_out"]);
        return proj_out->forward(ctx, ggml_relu(ctx->ggml_ctx, proj_in->forward(ctx, x)));
    }
};

class TwoLayerRunner : public GGMLRunner {
public:
    // The weights get their storage here and are registered as resident with the manager.
    TwoLayerRunner(ggml_backend_t backend, std::shared_ptr<vx_test::TestResidencyManager> manager,
                   const TensorStorageMap& catalogue)
        : GGMLRunner(backend, manager), net(std::make_shared<TwoLayers>()) {
        // The order matters: init creates the tensors in params_ctx, get_param_tensors collects
        // them under the same prefix, and the allocation gives storage to the tensors that exist
        // in the context by then. Registration comes last, when each tensor has its data.
        net->init(params_ctx, catalogue, "model.net");
        net->get_param_tensors(tensors, "model.net");
        buffer_ = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            manager->register_param(t, backend, true);
        }
    }
    // The run is ended before the parameters go away. The context holds only tensor descriptors;
    // their data lies in buffer_, which this class allocated and must release itself.
    ~TwoLayerRunner() override {
        runner_end();
        free_params_ctx();
        ggml_backend_buffer_free(buffer_);
    }
    std::string get_desc() override { return "two_layers"; }

    std::optional<vx::Tensor<float>> run(const vx::Tensor<float>& x) {
        // The lambda builds the graph inside compute and captures x by reference, so x has to live
        // until compute returns. Expanding from the output adds every operation it depends on to
        // the graph.
        return compute(
            [&] {
                ggml_cgraph*      gf  = new_graph_custom(1024);
                GGMLRunnerContext ctx = get_context(gf);
                ggml_build_forward_expand(gf, net->forward(&ctx, make_optional_input(x)));
                return gf;
            },
            1);
    }

    std::shared_ptr<TwoLayers>          net;
    std::map<std::string, ggml_tensor*> tensors;

private:
    ggml_backend_buffer_t buffer_ = nullptr;
};

// Stores the two weights in different types, runs the network once and compares it with the same
// calculation done on the host.
TEST(BlockRunner, TreeUnderTheRunnersPrefixComputesThroughTheRunner) {
    TensorStorageMap catalogue;
    // No bias is listed, yet both layers are expected to create one. The weight_scale entry exists
    // for proj_out only, and only that layer gets the extra parameter, five in all.
    catalogue["model.net.proj_in.weight"]  = vx_test::storage("model.net.proj_in.weight", GGML_TYPE_Q8_0, {IN, HIDDEN});
    catalogue["model.net.proj_out.weight"] = vx_test::storage("model.net.proj_out.weight", GGML_TYPE_F16, {HIDDEN, OUT});
    catalogue["model.net.proj_out.weight_scale"] =
        vx_test::storage("model.net.proj_out.weight_scale", GGML_TYPE_F32, {OUT});
    auto           manager = std::make_shared<vx_test::TestResidencyManager>();
    TwoLayerRunner runner(vx_test::helper_backend(), manager, catalogue);

    std::vector<std::string> names;
    for (const auto& [name, t] : runner.tensors) {
        names.push_back(name);
        EXPECT_EQ(name, ggml_get_name(t));
    }
    // The names come from a std::map and are therefore sorted, with bias before weight.
    EXPECT_EQ(names, (std::vector<std::string>{"model.net.proj_in.bias", "model.net.proj_in.weight",
                                               "model.net.proj_out.bias", "model.net.proj_out.weight",
                                               "model.net.proj_out.weight_scale"}));

    std::mt19937 rng(29);
    // Q8_0 and F16 cannot hold every float. Passing the random weights through the storage type
    // first lets the host calculation use the values the layer really has, so the loss from
    // storing them is not taken for an error.
    const auto   w1 = vx_test::round_trip(GGML_TYPE_Q8_0, vx_test::random_floats(rng, IN * HIDDEN));
    const auto   b1 = vx_test::random_floats(rng, HIDDEN);
    auto         w2 = vx_test::round_trip(GGML_TYPE_F16, vx_test::random_floats(rng, HIDDEN * OUT));
    const auto   s2 = vx_test::random_floats(rng, OUT, 0.5f, 2.0f);
    const auto   b2 = vx_test::random_floats(rng, OUT);
    vx_test::set_values(runner.tensors["model.net.proj_in.weight"], w1);
    vx_test::set_values(runner.tensors["model.net.proj_in.bias"], b1);
    vx_test::set_values(runner.tensors["model.net.proj_out.weight"], w2);
    vx_test::set_values(runner.tensors["model.net.proj_out.weight_scale"], s2);
    vx_test::set_values(runner.tensors["model.net.proj_out.bias"], b2);

    const vx::Tensor<float> x({IN, TOKENS}, vx_test::random_floats(rng, IN * TOKENS));
    // The capture has to exist before the run; any line logged at warning level or above then
    // fails the test.
    vx_test::LogCapture     log;
    const auto              y = runner.run(x);
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.level, VX_LOG_WARN) << line.text;
    }
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(y->shape(), (vx::TensorShape{OUT, TOKENS}));

    // Repeats the network by hand: the first layer, the ReLU as a maximum with 0, then the second
    // layer with its scaled weight.
    auto h = vx_test::host_linear(x.values(), w1, &b1, IN, HIDDEN);
    for (float& v : h) {
        v = std::fmax(v, 0.0f);
    }
    // Each output has its own scale, which multiplies the whole weight row of that output but not
    // its bias. Rows are HIDDEN long, so output 2, input 5 is element 2 * 32 + 5 = 69.
    for (int64_t o = 0; o < OUT; ++o) {
        for (int64_t i = 0; i < HIDDEN; ++i) {
            w2[o * HIDDEN + i] *= s2[o];
        }
    }
    // ggml's CPU product with a Q8_0 weight also quantises the other operand, so the result
    // differs from the double-precision one by more than float rounding.
    EXPECT_TRUE(vx_test::near(y->values(), vx_test::host_linear(h, w2, &b2, HIDDEN, OUT), 1e-4, 1e-2));
}

} // namespace
