// The LTX audio-video text connector: the register layout of the extended
// context and the whole connector against the torch float64 re-implementation
// of tests/fixtures/ltxav/generate.py.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ltxav/ltxav_connector.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// Checks the connector in two stages: append_registers alone with recognisable numbers, then the
// whole forward against a stored array. Registers lengthen the context before the layers see it,
// so output and rotary table are sized for the extended length and not for the tokens given. This
// helper loads the reference file on its first call and keeps it for later ones.
const std::vector<float>& connector_reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltxav/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(LTXAVConnector, RegistersExtendTheContextToWholeMultiplesOfTheRegisterCount) {
    constexpr int64_t D = 2, B = 2;
    struct Case {
        int64_t tokens, registers, length;
    };
    // The length is the smallest multiple of the register count that reaches both 1024 and the
    // token count: 1030 tokens with 128 registers need 9 · 128 = 1152, and 10 tokens with 100
    // registers need 11 · 100 = 1100.
    const Case cases[] = {{20, 128, 1024}, {1024, 128, 1024}, {1030, 128, 1152}, {10, 100, 1100}, {1, 1, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE("T=" + std::to_string(c.tokens) + " R=" + std::to_string(c.registers));
        EXPECT_EQ(LTXAV::Embeddings1DConnector::target_length(c.tokens, c.registers), c.length);

        // Zero layers suffice, because only append_registers is called.
        LTXAV::Embeddings1DConnector connector(D, 1, D, 0, c.registers, false, false);
        BlockParams p;
        p.init(connector, "c");
        // Register r holds 1000 + 10·r + feature; the context holds -(1 + index).
        std::vector<float> reg;
        for (int64_t r = 0; r < c.registers; r++) {
            for (int64_t d = 0; d < D; d++) {
                reg.push_back(1000.0f + 10.0f * r + d);
            }
        }
        p.set("c.learnable_registers", reg);
        std::vector<float> x(D * c.tokens * B);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = -1.0f - static_cast<float>(i);
        }
        HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* in  = g.f32(x, D, c.tokens, B);
        ggml_tensor* out = connector.append_registers(&g.rc, in);
        if (c.tokens == c.length) {
            EXPECT_EQ(out, in) << "a context already long enough is returned as it is";
            continue;
        }
        ASSERT_EQ(out->ne[1], c.length);
        ASSERT_EQ(out->ne[2], B);
        const std::vector<float> got = g.run(out);
        std::vector<float> expected;
        for (int64_t b = 0; b < B; b++) {
            for (int64_t p = 0; p < c.length; p++) {
                for (int64_t d = 0; d < D; d++) {
                    // The register is chosen by absolute position, not by distance from the last
                    // token. With 20 tokens and 128 registers, position 20 takes register 20 and
                    // position 128 starts again at register 0. Both batch entries get the same
                    // registers after their own tokens.
                    expected.push_back(p < c.tokens ? x[(b * c.tokens + p) * D + d]
                                                    : 1000.0f + 10.0f * (p % c.registers) + d);
                }
            }
        }
        // Values are only copied and are whole numbers that a float holds exactly, so no tolerance
        // is needed.
        EXPECT_TRUE(near(got, expected, 0.0));
    }
    EXPECT_EQ(LTXAV::Embeddings1DConnector::target_length(20, 0), 20) << "without registers nothing is appended";
}

TEST(LTXAVConnector, MatchesTheReference) {
    // Width 16 in 2 gated heads of 8, 2 layers, 100 registers: 10 tokens become 1100.
    constexpr int64_t D = 16, T = 10, L = 1100, HEADS = 2, PAIRS = 4;
    LTXAV::Embeddings1DConnector connector(D, HEADS, 8, 2, 100, false, true);
    BlockParams p;
    p.init(connector, "c");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    HelperGraph g(vx_test::helper_backend(), 16384);
    // One angle for each position, head and pair, 1100 · 2 · 4 = 8800 in all. Positions run over
    // the extended length because the appended registers are rotated as well.
    const std::vector<float> angles = vx_test::fixture_values("connector.pe", L * HEADS * PAIRS, -3.0, 3.0);
    std::vector<float> table;
    for (float a : angles) {
        // Each angle becomes a 2 × 2 rotation matrix stored row by row; an angle of 0 gives 1, 0,
        // 0, 1.
        table.insert(table.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    ggml_tensor* x   = g.f32(vx_test::fixture_values("connector.x", D * T, -1.0, 1.0), D, T);
    ggml_tensor* out = connector.forward(&g.rc, x, g.f32(table, 2, 2, PAIRS, L * HEADS), nullptr);
    ASSERT_EQ(out->ne[1], L);
    EXPECT_TRUE(near(g.run(out), connector_reference("connector.out"), 1e-4));
}

} // namespace
