// The Anima language-model adapter at its real widths with F16 weights
// against the torch re-implementation of tests/fixtures/anima/generate.py;
// its one-dimensional rotary table; the host check of the T5 ids.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/anima/anima_adapter.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using vx_test::HelperGraph;

// Tests the adapter in three stages: the rotary table against cosines and sines computed here, the
// id check through its return value and log, and the whole forward pass against stored torch
// output. The forward pass relies on the other two, since its tables come from the same generator
// and its ids must lie in range. One adapter is filled once for the suite, and each run builds a
// fresh graph over those weights. The prefix below is part of every parameter name, and the weight
// values are made from the names, so changing it would change the weights and break the match.
const std::string kAdapter = "model.diffusion_model.net.llm_adapter";

const std::vector<float>& reference(const std::string& name) {
    // Being static, the arrays are read on the first call only and stay alive until the program
    // ends.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/anima/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(AnimaRope1d, RowsOfCosMinusSinSinCos) {
    const std::vector<float> pe = Anima::gen_1d_rope_pe_vec(3, 64, 10000.0f);
    // 3 positions, 64 / 2 = 32 frequencies and 4 matrix entries give 3 * 32 * 4 = 384 floats.
    ASSERT_EQ(pe.size(), 384u);
    for (int j = 0; j < 32; j++) {
        const double inv = std::pow(10000.0, -j / 32.0);
        for (int i = 0; i < 3; i++) {
            // Positions are outermost, then frequencies, then the four entries: position 2,
            // frequency 1 starts at (2 * 32 + 1) * 4 = 260.
            const float* g = &pe[(i * 32 + j) * 4];
            const double a = i * inv;
            EXPECT_NEAR(g[0], std::cos(a), 1e-6) << i << " " << j;
            EXPECT_NEAR(g[1], -std::sin(a), 1e-6) << i << " " << j;
            EXPECT_NEAR(g[2], std::sin(a), 1e-6) << i << " " << j;
            EXPECT_NEAR(g[3], std::cos(a), 1e-6) << i << " " << j;
        }
    }
    EXPECT_EQ(pe[0], 1.0f);
    // -0.0 compares equal to 0.0, so the sign bit has to be tested separately.
    EXPECT_TRUE(std::signbit(pe[1]) && pe[1] == 0.0f); // -sin 0
    // One position spans 32 * 4 = 128 floats; its first frequency is 1, so the angle at position 2
    // is 2 radians.
    const float* row2 = &pe[2 * 128];
    EXPECT_FLOAT_EQ(row2[0], std::cos(2.0f));
    EXPECT_FLOAT_EQ(row2[1], -std::sin(2.0f));
    EXPECT_FLOAT_EQ(row2[2], std::sin(2.0f));
    EXPECT_FLOAT_EQ(row2[3], std::cos(2.0f));

    // Dimensions without a frequency give empty rows; a negative size is refused.
    for (int dim : {-1, 0, 1}) {
        EXPECT_TRUE(Anima::gen_1d_rope_pe_vec(4, dim, 10000.0f).empty()) << dim;
    }
    const std::vector<float> two = Anima::gen_1d_rope_pe_vec(2, 3, 10000.0f); // one frequency of exponent 0
    ASSERT_EQ(two.size(), 8u);
    // Two positions of one frequency make 8 floats, so index 4 opens position 1, whose angle is 1.
    EXPECT_FLOAT_EQ(two[4], std::cos(1.0f));
    EXPECT_THROW(Anima::gen_1d_rope_pe_vec(2, -2, 10000.0f), std::length_error);
}

TEST(AnimaAdapterIds, RefusesIdsOutsideTheTable) {
    EXPECT_TRUE(Anima::adapter_ids_in_range({0, 17, 32127}));
    EXPECT_TRUE(Anima::adapter_ids_in_range({}));
    // 32127 above is the last valid id; 32128 is the first one past the table. Each bad id sits
    // between two good ones, so checking just the ends of the list would miss it.
    for (int32_t bad : {-1, 32128, 1 << 30}) {
        vx_test::LogCapture log;
        EXPECT_FALSE(Anima::adapter_ids_in_range({5, bad, 7})) << bad;
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_ERROR);
        // The single error line must name the offending id.
        EXPECT_NE(log.lines()[0].text.find(std::to_string(bad)), std::string::npos) << log.lines()[0].text;
    }
}

// One adapter with F16 weights holding the fan-in values of their names.
class AnimaAdapter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        adapter_ = new Anima::LLMAdapter(1024, 1024, 1024, 6, 16);
        params_  = new vx_test::BlockParams();
        // The stored types: F16 table and projections; norms and biases stay F32.
        Anima::LLMAdapter probe(1024, 1024, 1024, 6, 16);
        // With no_alloc set, the scratch context holds only tensor headers, so the probe yields
        // names and extents without allocating weight data.
        ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
        probe.init(scratch, TensorStorageMap{}, kAdapter);
        std::map<std::string, ggml_tensor*> all;
        probe.get_param_tensors(all, kAdapter);
        for (const auto& [name, t] : all) {
            // The embedding table and projection weights are the two-dimensional parameters; norms
            // and biases have one dimension and so take F32.
            const bool f16 = ggml_n_dims(t) == 2;
            params_->add(name, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32,
                         std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)));
        }
        // The tensors in `all` live in this context, so their extents are copied out before it is
        // freed.
        ggml_free(scratch);
        // The types are registered before the real adapter is initialised, and values are set only
        // afterwards, once its tensors exist.
        params_->init(*adapter_, kAdapter);
        for (const auto& [name, t] : params_->tensors) {
            params_->set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
        }
    }
    static void TearDownTestSuite() {
        delete adapter_;
        delete params_;
    }

    // ids as [T] (one_dim) or [T, 1]; the tables built by gen_1d_rope_pe_vec.
    std::vector<float> run(const std::vector<int32_t>& ids, bool one_dim) {
        const int64_t T = static_cast<int64_t>(ids.size()), S = 7;
        HelperGraph g(vx_test::helper_backend(), 8192);
        ggml_tensor* source = g.f32(vx_test::fixture_values("anima.source", 1024 * S, -1.0, 1.0), 1024, S, 1);
        ggml_tensor* idt    = one_dim ? g.typed(GGML_TYPE_I32, ids, T) : g.typed(GGML_TYPE_I32, ids, T, 1);
        // Each head is 1024 / 16 = 64 wide, hence 32 two-by-two matrices per position. Queries
        // follow the T ids and keys the S source vectors, so the two tables differ in length.
        ggml_tensor* q_pe = g.f32(Anima::gen_1d_rope_pe_vec(T, 64, 10000.0f), 2, 2, 32, T);
        ggml_tensor* k_pe = g.f32(Anima::gen_1d_rope_pe_vec(S, 64, 10000.0f), 2, 2, 32, S);
        ggml_tensor* y    = adapter_->forward(&g.rc, source, idt, q_pe, k_pe);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{1024, T, 1, 1}));
        return g.run(y);
    }

    static Anima::LLMAdapter*  adapter_;
    static vx_test::BlockParams* params_;
};

Anima::LLMAdapter*  AnimaAdapter::adapter_ = nullptr;
vx_test::BlockParams* AnimaAdapter::params_  = nullptr;

TEST_F(AnimaAdapter, MatchesTorchAtRealWidths) {
    // Covers both ends of the id range, and repeats 17 at positions 1 and 4.
    const std::vector<int32_t> ids = {0, 17, 32127, 5000, 17};
    ASSERT_TRUE(Anima::adapter_ids_in_range(ids));
    const std::vector<float> y = run(ids, false);
    EXPECT_TRUE(vx_test::near(y, reference("y"), 1e-3));
    EXPECT_EQ(run(ids, true), y); // [T] and [T, 1] ids read alike
}

} // namespace
