// The reference path's pieces against values worked out by hand: edge
// replication, the residual block's padding and the sigma-aware gate.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pid/pid_lq.h"
#include "support/fixture_values.h"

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

// A small reference path; `packed` takes the 32-channel latent packed 2 x 2
// into 128 channels at half the resolution.
Pid::PixelDiTConfig lq_config(bool packed) {
    Pid::PixelDiTConfig c;
    c.hidden_size                 = 8;
    c.patch_size                  = 4;
    c.patch_depth                 = 3;
    c.lq_interval                 = 2;
    c.lq_hidden_dim               = 8;
    c.lq_num_res_blocks           = 1;
    c.has_pit_head                = true;
    c.lq_replicate_pad            = true;
    c.lq_latent_channels          = packed ? 128 : 32;
    c.lq_latent_unpatchify_factor = packed ? 2 : 1;
    c.lq_latent_down_factor       = packed ? 16 : 8;
    return c;
}

// The heads of the reference path for one latent [w, h, C, 1], weights seeded by name.
std::vector<std::vector<float>> lq_heads(const Pid::PixelDiTConfig& c, const std::vector<float>& latent, int64_t w,
                                         int64_t h, int64_t Hp, int64_t Wp) {
    Pid::LQProjection2D lq(c);
    vx_test::BlockParams p;
    p.init(lq, "lq");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    vx_test::HelperGraph g(vx_test::helper_backend());
    const std::vector<ggml_tensor*> heads = lq.forward(&g.rc, g.f32(latent, w, h, c.lq_latent_channels, 1), Hp, Wp);
    // one graph run: the heads side by side along the third axis
    ggml_tensor* all = nullptr;
    for (ggml_tensor* head : heads) {
        EXPECT_EQ(vx_test::extents(head), (std::vector<int64_t>{8, Hp * Wp, 1, 1}));
        all = all == nullptr ? head : ggml_concat(g.ctx(), all, head, 2);
    }
    const std::vector<float> values = g.run(all);
    const size_t per_head           = static_cast<size_t>(8 * Hp * Wp);
    std::vector<std::vector<float>> out;
    for (size_t k = 0; k < heads.size(); k++) {
        out.emplace_back(values.begin() + k * per_head, values.begin() + (k + 1) * per_head);
    }
    return out;
}

TEST(PidLq, PackedAndLargerLatentsReachTheSameHeads) {
    // A 4 x 2 grid of 32 channels, as the patch grid needs it.
    const int64_t Wp = 4, Hp = 2, C = 32;
    const std::vector<float> plain = vx_test::fixture_values("pid.lq", Wp * Hp * C, -1.0, 1.0);
    auto at = [&](int64_t x, int64_t y, int64_t ch) { return plain[(ch * Hp + y) * Wp + x]; };
    const std::vector<std::vector<float>> want = lq_heads(lq_config(false), plain, Wp, Hp, Hp, Wp);
    ASSERT_EQ(want.size(), 3u); // ceil(3 / 2) gated heads and the pit head

    // Packed: cell (x, y) channel (c·2 + dy)·2 + dx holds channel c of pixel (2x + dx, 2y + dy).
    std::vector<float> packed(static_cast<size_t>(Wp * Hp * C));
    for (int64_t y = 0; y < Hp / 2; y++) {
        for (int64_t x = 0; x < Wp / 2; x++) {
            for (int64_t ch = 0; ch < C; ch++) {
                for (int64_t dy = 0; dy < 2; dy++) {
                    for (int64_t dx = 0; dx < 2; dx++) {
                        const int64_t pc = (ch * 2 + dy) * 2 + dx;
                        packed[(pc * (Hp / 2) + y) * (Wp / 2) + x] = at(2 * x + dx, 2 * y + dy, ch);
                    }
                }
            }
        }
    }
    const std::vector<std::vector<float>> from_packed = lq_heads(lq_config(true), packed, Wp / 2, Hp / 2, Hp, Wp);

    // Twice the size, every cell repeated 2 x 2: nearest sampling gives the grid back.
    std::vector<float> doubled(static_cast<size_t>(4 * Wp * Hp * C));
    for (int64_t ch = 0; ch < C; ch++) {
        for (int64_t y = 0; y < 2 * Hp; y++) {
            for (int64_t x = 0; x < 2 * Wp; x++) {
                doubled[(ch * 2 * Hp + y) * 2 * Wp + x] = at(x / 2, y / 2, ch);
            }
        }
    }
    const std::vector<std::vector<float>> from_doubled = lq_heads(lq_config(false), doubled, 2 * Wp, 2 * Hp, Hp, Wp);

    ASSERT_EQ(from_packed.size(), want.size());
    ASSERT_EQ(from_doubled.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_TRUE(vx_test::near(from_packed[k], want[k], 1e-5)) << "head " << k;
        EXPECT_TRUE(vx_test::near(from_doubled[k], want[k], 1e-5)) << "head " << k;
    }
    EXPECT_FALSE(vx_test::near(want[0], want[1], 1e-3)); // the heads have their own weights
}

} // namespace
