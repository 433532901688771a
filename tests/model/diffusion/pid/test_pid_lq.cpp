// The reference path's pieces against values worked out by hand: edge
// replication, the residual block's padding and the sigma-aware gate.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pid_lq.h"

namespace {

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

TEST(PidLq, ReplicatePaddingCopiesTheEdgesOutward) {
    vx_test::HelperGraph g(vx_test::helper_backend());
    // x[row h, column w] = 10 h + w on a 3 x 2 grid, two channels (the second +100)
    ggml_tensor* x = g.f32({0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}, 3, 2, 2, 1);
    ggml_tensor* padded = Pid::replicate_pad_1(g.ctx(), x);
    EXPECT_EQ(vx_test::extents(padded), (std::vector<int64_t>{5, 4, 2, 1}));
    const std::vector<float> want = {0,   0,   1,   2,   2,   0,   0,   1,   2,   2,   10,  10,  11,  12,  12,
                                     10,  10,  11,  12,  12,  100, 100, 101, 102, 102, 100, 100, 101, 102, 102,
                                     110, 110, 111, 112, 112, 110, 110, 111, 112, 112};
    EXPECT_EQ(g.run(padded), want);
}

TEST(PidLq, ResidualBlockKeepsAFlatFieldFlatOnlyWithReplication) {
    // A flat input: both group norms give their bias (1), SiLU(1) everywhere;
    // all-one kernels over 4 channels sum 36 such values wherever the edges
    // are replicated, so the output is flat 1 + 36 SiLU(1). Zero padding
    // lowers the border instead.
    for (const bool replicate : {true, false}) {
        SCOPED_TRACE(replicate);
        Pid::PiDResBlock block(4, replicate);
        vx_test::BlockParams p;
        p.init(block, "res");
        for (const char* norm : {"res.block.0", "res.block.3"}) {
            p.set(std::string(norm) + ".weight", std::vector<float>(4, 1.0f));
            p.set(std::string(norm) + ".bias", std::vector<float>(4, 1.0f));
        }
        for (const char* conv : {"res.block.2", "res.block.5"}) {
            p.set(std::string(conv) + ".weight", std::vector<float>(4 * 4 * 9, 1.0f));
            p.set(std::string(conv) + ".bias", std::vector<float>(4, 0.0f));
        }
        vx_test::HelperGraph g(vx_test::helper_backend());
        ggml_tensor* out         = block.forward(&g.rc, g.f32(std::vector<float>(5 * 4 * 4, 1.0f), 5, 4, 4, 1));
        const std::vector<float> y = g.run(out);
        ASSERT_EQ(y.size(), 80u);
        const double flat = 1.0 + 36.0 * sigmoid(1.0);
        if (replicate) {
            for (size_t i = 0; i < y.size(); i++) {
                EXPECT_NEAR(y[i], flat, 1e-2) << i;
            }
        } else {
            EXPECT_LT(y[0], y[1 * 5 + 1] - 1.0); // corner below an inner cell
        }
    }
}

TEST(PidLq, GateBlendsTheReferenceBySigmoidOfContentMinusScaledSigma) {
    // Two features, three tokens. x = (t, -t), lq = (1, 2) + t for token t.
    const std::vector<float> xs = {0, 0, 1, -1, 2, -2};
    const std::vector<float> ls = {1, 2, 2, 3, 3, 4};
    struct Case {
        bool scalar;
        float sigma;
    };
    for (const Case c : {Case{false, 0.25f}, Case{false, 0.0f}, Case{true, 0.25f}}) {
        SCOPED_TRACE(std::to_string(c.scalar) + " " + std::to_string(c.sigma));
        Pid::SigmaAwareGate gate(2, c.scalar);
        vx_test::BlockParams p;
        p.init(gate, "gate");
        // log_alpha ln 2: sigma counts twice. Per feature: gate = bias
        // (0.5, -1). Scalar: gate = x0 - lq1 (input order x then lq).
        p.set("gate.log_alpha", {static_cast<float>(std::log(2.0))});
        if (c.scalar) {
            p.set("gate.content_proj.weight", {1, 0, 0, -1});
            p.set("gate.content_proj.bias", {0});
        } else {
            p.set("gate.content_proj.weight", std::vector<float>(8, 0.0f));
            p.set("gate.content_proj.bias", {0.5f, -1.0f});
        }
        vx_test::HelperGraph g(vx_test::helper_backend());
        ggml_tensor* out = gate.forward(&g.rc, g.f32(xs, 2, 3, 1), g.f32(ls, 2, 3, 1), g.f32({c.sigma}, 1));
        const std::vector<float> y = g.run(out);
        ASSERT_EQ(y.size(), 6u);
        for (size_t t = 0; t < 3; t++) {
            for (size_t f = 0; f < 2; f++) {
                const double content = c.scalar ? xs[2 * t] - ls[2 * t + 1] : (f == 0 ? 0.5 : -1.0);
                const double want    = xs[2 * t + f] + ls[2 * t + f] * sigmoid(content - 2.0 * c.sigma);
                EXPECT_NEAR(y[2 * t + f], want, 1e-5) << "token " << t << " feature " << f;
            }
        }
    }
}

} // namespace
