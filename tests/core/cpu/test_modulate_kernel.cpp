// CPU kernel of the modulation operation: broadcasting, strided inputs, and
// outputs that overlap an input (with and without a planned workspace), for
// every instruction set.
#include "kernel_fixture.h"

#include "core/cpu/modulate.h"
#include "ggml-ext-plan.h"

using namespace vx_test;

namespace {

float at(const ggml_tensor* t, const std::vector<float>& base, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t off = (i0 % t->ne[0]) * t->nb[0] + (i1 % t->ne[1]) * t->nb[1] + (i2 % t->ne[2]) * t->nb[2] +
                       (i3 % t->ne[3]) * t->nb[3];
    return base[off / sizeof(float)];
}

// y = x + x * scale (+ shift) with broadcasting; operands are read from their
// base tensors' values through their own strides.
std::vector<float> reference(const ggml_tensor* node, const ggml_tensor* x, const std::vector<float>& xv,
                             const ggml_tensor* s, const std::vector<float>& sv, const ggml_tensor* sh,
                             const std::vector<float>& shv) {
    std::vector<float> y;
    for (int64_t i3 = 0; i3 < node->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < node->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < node->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < node->ne[0]; ++i0) {
                    const float v = at(x, xv, i0, i1, i2, i3);
                    const float t = v * at(s, sv, i0, i1, i2, i3);
                    float       r = v + t;
                    if (sh != nullptr) {
                        r = r + at(sh, shv, i0, i1, i2, i3);
                    }
                    y.push_back(r);
                }
            }
        }
    }
    return y;
}

struct Extents {
    int64_t ne[4];
};

struct ModulateCase {
    Extents x, scale, shift; // shift.ne[0] == 0: no shift
    bool    x_transposed;    // x is a transposed view of a contiguous tensor
};

using ModulateTest = IsaTest;

TEST_P(ModulateTest, BroadcastsMatchReference) {
    std::mt19937       rng(41);
    const ModulateCase cases[] = {
        {{{16, 5, 3, 1}}, {{16, 1, 1, 1}}, {{16, 1, 1, 1}}, false}, // one shift row for every row
        {{{130, 5, 3, 1}}, {{130, 5, 1, 1}}, {{0, 0, 0, 0}}, false},
        {{{8, 3, 2, 2}}, {{2, 3, 1, 2}}, {{1, 1, 2, 1}}, false},     // scale rows repeat inside a row
        {{{24, 7, 1, 1}}, {{1, 7, 1, 1}}, {{24, 1, 1, 1}}, true},    // strided x
        {{{5, 4, 3, 2}}, {{5, 4, 3, 2}}, {{5, 4, 3, 2}}, false},
        {{{32, 3, 4, 2}}, {{32, 1, 4, 1}}, {{1, 3, 1, 2}}, false}, // rows wrap in every dimension
    };
    for (const ModulateCase& c : cases) {
        KernelGraph  g;
        ggml_tensor* x_base = c.x_transposed ? g.tensor(GGML_TYPE_F32, c.x.ne[1], c.x.ne[0], c.x.ne[2], c.x.ne[3])
                                             : g.tensor(GGML_TYPE_F32, c.x.ne[0], c.x.ne[1], c.x.ne[2], c.x.ne[3]);
        ggml_tensor* x      = c.x_transposed ? ggml_transpose(g.ctx(), x_base) : x_base;
        ggml_tensor* scale  = g.tensor(GGML_TYPE_F32, c.scale.ne[0], c.scale.ne[1], c.scale.ne[2], c.scale.ne[3]);
        ggml_tensor* shift  = c.shift.ne[0] == 0 ? nullptr
                                                 : g.tensor(GGML_TYPE_F32, c.shift.ne[0], c.shift.ne[1],
                                                           c.shift.ne[2], c.shift.ne[3]);
        ggml_tensor* srcs[] = {x, scale, shift};
        ggml_tensor* node   = ggml_ext_op_create(g.ctx(), vx_ggml_modulate_op(), srcs, shift ? 3 : 2, nullptr);
        ASSERT_NE(node, nullptr);
        g.finish(node);
        const std::vector<float> xv  = random_floats(rng, ggml_nelements(x_base), -4.0f, 4.0f);
        const std::vector<float> sv  = random_floats(rng, ggml_nelements(scale));
        const std::vector<float> shv = shift ? random_floats(rng, ggml_nelements(shift)) : std::vector<float>();
        KernelGraph::set(x_base, xv);
        KernelGraph::set(scale, sv);
        if (shift) {
            KernelGraph::set(shift, shv);
        }
        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS);
        EXPECT_TRUE(near_relative(KernelGraph::get<float>(node), reference(node, x, xv, scale, sv, shift, shv), 1e-6));
    }
}

// The output is placed over a tensor whose first row is the scale every row
// reads: computed in place, later rows would see modified scales.
struct OverlapGraph {
    static constexpr int64_t K = 64, L = 40;
    KernelGraph              g;
    ggml_tensor*             arena;
    ggml_tensor*             x;
    ggml_tensor*             scale;
    ggml_tensor*             node;
    std::vector<float>       av, xv, expected;

    OverlapGraph() {
        arena  = g.tensor(GGML_TYPE_F32, K, L);
        x      = g.tensor(GGML_TYPE_F32, K, L);
        scale  = ggml_view_1d(g.ctx(), arena, K, 0);
        ggml_tensor* srcs[] = {x, scale};
        node   = ggml_ext_op_create(g.ctx(), vx_ggml_modulate_op(), srcs, 2, nullptr);
        ggml_build_forward_expand(g.graph(), arena);
        g.finish(node);
        std::mt19937 rng(43);
        av = random_floats(rng, K * L);
        xv = random_floats(rng, K * L);
        KernelGraph::set(arena, av);
        KernelGraph::set(x, xv);
        for (int64_t r = 0; r < L; ++r) {
            for (int64_t k = 0; k < K; ++k) {
                const float v = xv[r * K + k];
                const float t = v * av[k];
                expected.push_back(v + t);
            }
        }
        node->data = arena->data;
    }
};

TEST_P(ModulateTest, OutputOverInputUsesPlannedWorkspace) {
    OverlapGraph o;
    ASSERT_NE(o.node, nullptr);
    ASSERT_EQ(o.g.compute(), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(same_bits(KernelGraph::get<float>(o.node), o.expected));
}

// The plan sized the step before the node had memory, so no workspace was
// given; the kernel must still not write through a missing buffer.
TEST_P(ModulateTest, OutputOverInputWithoutWorkspace) {
    OverlapGraph o;
    ASSERT_NE(o.node, nullptr);
    ggml_ext_execution_context ctx = {GGML_EXT_ABI_VERSION, kernel_backend(), nullptr};
    ggml_tensor*               nodes[] = {o.node};
    ASSERT_EQ(vx_cpu::modulate_execute(&ctx, nodes, 1, nullptr, nullptr), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(same_bits(KernelGraph::get<float>(o.node), o.expected));
}

VX_INSTANTIATE_ISA_TESTS(ModulateTest);

} // namespace
