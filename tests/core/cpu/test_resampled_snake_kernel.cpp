// CPU kernel of the resampled periodic activation: against the operation
// written out step by step on the host (edge padding, zero insertion,
// transposed convolution, crop, activation, padding, strided filter) for a
// table of lengths, channel counts and filter shapes; results that do not
// depend on the thread count; operands the node refuses.
#include "kernel_fixture.h"

#include <cmath>
#include <cstring>

#include "core/cpu/kernel_bodies.h"
#include "core/graph/ggml_extend.h"

using namespace vx_test;

namespace {

struct Operands {
    int64_t            T = 0, C = 0;
    std::vector<float> x, up, down, alpha, beta; // x channel-major, T per row
};

// The activation of every channel, in double, each step materialised.
std::vector<float> reference(const Operands& o, float eps) {
    const int64_t      K = static_cast<int64_t>(o.up.size()), Kd = static_cast<int64_t>(o.down.size());
    const int64_t      pad = K / 2 - 1, T = o.T;
    std::vector<float> out;
    for (int64_t c = 0; c < o.C; ++c) {
        const float*        x = o.x.data() + c * T;
        std::vector<double> padded;
        for (int64_t j = -pad; j < T + pad; ++j) {
            padded.push_back(x[j < 0 ? 0 : (j >= T ? T - 1 : j)]);
        }
        std::vector<double> spread(2 * padded.size(), 0.0); // each sample followed by a zero
        for (size_t j = 0; j < padded.size(); ++j) {
            spread[2 * j] = padded[j];
        }
        // The transposed convolution with stride 2 (gain 2) is the full
        // convolution of the spread signal with the filter.
        std::vector<double> full(spread.size() + K - 1, 0.0);
        for (size_t i = 0; i < spread.size(); ++i) {
            for (int64_t k = 0; k < K; ++k) {
                full[i + k] += 2.0 * spread[i] * o.up[k];
            }
        }
        const int64_t       crop = 2 * pad + (K - 2) / 2;
        const double        a = std::exp(double(o.alpha[c])), b = std::exp(double(o.beta[c]));
        std::vector<double> z;
        for (int64_t m = 0; m < 2 * T; ++m) {
            const double y = full[crop + m];
            const double s = std::sin(y * a);
            z.push_back(y + s * s / (b + eps));
        }
        const int64_t       left = Kd % 2 == 0 ? Kd / 2 - 1 : Kd / 2;
        std::vector<double> zp(left, z.front());
        zp.insert(zp.end(), z.begin(), z.end());
        zp.insert(zp.end(), Kd / 2, z.back());
        for (int64_t t = 0; t < T; ++t) {
            double sum = 0.0;
            for (int64_t k = 0; k < Kd; ++k) {
                sum += o.down[k] * zp[2 * t + k];
            }
            out.push_back(static_cast<float>(sum));
        }
    }
    return out;
}

Operands random_operands(std::mt19937& rng, int64_t T, int64_t C, int64_t K, int64_t Kd) {
    Operands o;
    o.T     = T;
    o.C     = C;
    o.x     = random_floats(rng, T * C, -2.0f, 2.0f);
    o.up    = random_floats(rng, K, -0.5f, 0.5f);
    o.down  = random_floats(rng, Kd, -0.5f, 0.5f);
    o.alpha = random_floats(rng, C, -1.0f, 1.5f);
    o.beta  = random_floats(rng, C, -1.0f, 1.0f);
    return o;
}

// The node over the operands; x a view whose rows are `row_gap` values apart
// beyond their length when that is not 0; the output placed over x's bytes
// when `over_input`. Returns the output.
std::vector<float> run(const Operands& o, float eps, ggml_type down_type = GGML_TYPE_F32, int64_t row_gap = 0,
                       bool over_input = false) {
    KernelGraph  g;
    ggml_tensor* base  = g.tensor(GGML_TYPE_F32, o.T + row_gap, o.C);
    ggml_tensor* x     = row_gap == 0 ? base : ggml_view_2d(g.ctx(), base, o.T, o.C, base->nb[1], 0);
    ggml_tensor* up    = g.tensor(GGML_TYPE_F32, static_cast<int64_t>(o.up.size()), 1, 1);
    ggml_tensor* down  = g.tensor(down_type, static_cast<int64_t>(o.down.size()), 1, 1);
    ggml_tensor* alpha = g.tensor(GGML_TYPE_F32, o.C);
    ggml_tensor* beta  = g.tensor(GGML_TYPE_F32, o.C);
    GGMLRunnerContext rc;
    rc.ggml_ctx        = g.ctx();
    rc.backend         = kernel_backend();
    ggml_tensor* node  = ggml_ext_resampled_snake(&rc, x, up, down, alpha, beta, eps);
    EXPECT_NE(node, nullptr);
    if (node == nullptr) {
        return {};
    }
    g.finish(node);
    std::vector<float> xv((o.T + row_gap) * o.C, 1e30f); // the gaps must never be read
    for (int64_t c = 0; c < o.C; ++c) {
        std::copy(o.x.begin() + c * o.T, o.x.begin() + (c + 1) * o.T, xv.begin() + c * (o.T + row_gap));
    }
    KernelGraph::set(base, xv);
    KernelGraph::set(up, o.up);
    if (down_type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(o.down.size());
        ggml_fp32_to_fp16_row(o.down.data(), h.data(), static_cast<int64_t>(h.size()));
        KernelGraph::set(down, h);
    } else {
        KernelGraph::set(down, o.down);
    }
    KernelGraph::set(alpha, o.alpha);
    KernelGraph::set(beta, o.beta);
    if (over_input) {
        node->data = base->data; // every chunk still reads the input as it was
    }
    EXPECT_EQ(g.compute(), GGML_STATUS_SUCCESS);
    EXPECT_EQ(node->ne[0], o.T);
    EXPECT_EQ(node->ne[1], o.C);
    return KernelGraph::get<float>(node);
}

// max |a - b| <= tol · max |b|.
::testing::AssertionResult near_peak(const std::vector<float>& a, const std::vector<float>& b, double tol) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    }
    double peak = 0.0;
    for (float v : b) {
        peak = std::fmax(peak, std::fabs(double(v)));
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tol * peak)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ResampledSnakeKernel, MatchesTheStepByStepOperation) {
    const struct {
        int64_t   T, C, K, Kd;
        ggml_type down_type;
        int64_t   row_gap;
        bool      over_input;
    } cases[] = {
        {1, 3, 12, 12, GGML_TYPE_F32, 0, false},    // every filter reads past both edges
        {2, 1, 12, 12, GGML_TYPE_F32, 0, false},
        {3, 2, 12, 12, GGML_TYPE_F16, 0, false},    // the file's half-precision down filter
        {17, 4, 12, 12, GGML_TYPE_F32, 5, false},   // rows of a wider tensor
        {40, 3, 12, 12, GGML_TYPE_F32, 0, false},
        {1201, 2, 12, 12, GGML_TYPE_F32, 0, false}, // several chunks per row
        {1201, 2, 12, 12, GGML_TYPE_F32, 0, true},  // output written over the input
        {9, 2, 2, 1, GGML_TYPE_F32, 0, false},      // shortest filters
        {10, 2, 6, 7, GGML_TYPE_F32, 0, false},     // odd down filter: as many replicated samples on each side
    };
    std::mt19937 rng(17);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.T << " C " << c.C << " K " << c.K << " Kd " << c.Kd
                                          << (c.over_input ? " over the input" : ""));
        Operands o = random_operands(rng, c.T, c.C, c.K, c.Kd);
        if (c.down_type == GGML_TYPE_F16) {
            for (float& v : o.down) {
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
            }
        }
        EXPECT_TRUE(near_peak(run(o, 1e-9f, c.down_type, c.row_gap, c.over_input), reference(o, 1e-9f), 2e-6));
    }
}

TEST(ResampledSnakeKernel, ResultsDoNotDependOnTheThreadCount) {
    std::mt19937   rng(23);
    const Operands few  = random_operands(rng, 3000, 2, 12, 12); // threads share rows by chunks
    const Operands many = random_operands(rng, 70, 13, 12, 12);
    for (const Operands* o : {&few, &many}) {
        std::vector<std::vector<float>> results;
        for (int threads : {1, 3, 7}) {
            ggml_backend_cpu_set_n_threads(kernel_backend(), threads);
            results.push_back(run(*o, 1e-9f));
        }
        ggml_backend_cpu_set_n_threads(kernel_backend(), 4);
        EXPECT_TRUE(same_bits(results[1], results[0]));
        EXPECT_TRUE(same_bits(results[2], results[0]));
    }
}

// Units in the last place between two finite floats of the same sign.
int64_t ulps(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return ia > ib ? int64_t(ia) - ib : int64_t(ib) - ia;
}

// Every instruction set gives the same bits, within one unit of the last
// place of the exact sine.
TEST(ResampledSnakeKernel, SineIsWithinOneUnitOfTheExactValueOnEveryInstructionSet) {
    std::mt19937       rng(29);
    std::vector<float> x = {0.0f, -0.0f, 1e-30f, -1e-20f, 0.7853981f, 0.7853982f, 1.5707964f, -3.1415927f,
                            4.712389f, 6.2831855f, 999999.94f, -1e6f, 1.0000001e6f, 3e7f, -1e30f};
    for (const float scale : {1.0f, 10.0f, 1e3f, 1e5f, 9e5f}) {
        const std::vector<float> r = random_floats(rng, 2000, -scale, scale);
        x.insert(x.end(), r.begin(), r.end());
    }
    const size_t finite = x.size();
    x.insert(x.end(), {INFINITY, -INFINITY, NAN});
    std::vector<float> first;
    for (const vx_cpu::Isa isa : available_isas()) {
        SCOPED_TRACE(vx_cpu::isa_name(isa));
        vx_cpu::cap_isa(isa);
        std::vector<float> out(x.size());
        vx_cpu::active_bodies().sine_row(x.data(), out.data(), static_cast<int64_t>(x.size()));
        for (size_t i = 0; i < finite; ++i) {
            const float want = static_cast<float>(std::sin(double(x[i])));
            if (std::fabs(want) < 1e-30f) {
                EXPECT_LE(std::fabs(double(out[i]) - want), 1e-37) << x[i];
            } else {
                EXPECT_LE(ulps(out[i], want), 1) << x[i] << ": " << out[i] << " vs " << want;
            }
        }
        for (size_t i = finite; i < x.size(); ++i) {
            EXPECT_TRUE(std::isnan(out[i])) << x[i];
        }
        if (first.empty()) {
            first = out;
        }
        EXPECT_TRUE(same_bits(std::vector<float>(out.begin(), out.begin() + finite),
                              std::vector<float>(first.begin(), first.begin() + finite)));
    }
    vx_cpu::cap_isa(vx_cpu::Isa::avx512);
}

TEST(ResampledSnakeKernel, RefusesOperandsItCannotTake) {
    const struct {
        const char* what;
        ggml_type   x_type, down_type;
        int64_t     batch, K, alphas;
    } cases[] = {
        {"F16 signal", GGML_TYPE_F16, GGML_TYPE_F32, 1, 12, 4},
        {"several sequences", GGML_TYPE_F32, GGML_TYPE_F32, 2, 12, 4},
        {"odd up filter", GGML_TYPE_F32, GGML_TYPE_F32, 1, 11, 4},
        {"one alpha short", GGML_TYPE_F32, GGML_TYPE_F32, 1, 12, 3},
        {"quantised down filter", GGML_TYPE_F32, GGML_TYPE_Q8_0, 1, 12, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KernelGraph       g;
        GGMLRunnerContext rc;
        rc.ggml_ctx = g.ctx();
        rc.backend  = kernel_backend();
        ggml_tensor* x    = g.tensor(c.x_type, 8, 4, c.batch);
        ggml_tensor* down = g.tensor(c.down_type, c.down_type == GGML_TYPE_Q8_0 ? 32 : 12);
        EXPECT_EQ(ggml_ext_resampled_snake(&rc, x, g.tensor(GGML_TYPE_F32, c.K), down,
                                           g.tensor(GGML_TYPE_F32, c.alphas), g.tensor(GGML_TYPE_F32, 4), 1e-9f),
                  nullptr);
    }
    // Without a back-end there is no kernel to ask.
    KernelGraph       g;
    GGMLRunnerContext rc;
    rc.ggml_ctx = g.ctx();
    EXPECT_EQ(ggml_ext_resampled_snake(&rc, g.tensor(GGML_TYPE_F32, 8, 4), g.tensor(GGML_TYPE_F32, 12),
                                       g.tensor(GGML_TYPE_F32, 12), g.tensor(GGML_TYPE_F32, 4),
                                       g.tensor(GGML_TYPE_F32, 4), 1e-9f),
              nullptr);
}

} // namespace
