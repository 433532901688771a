// CPU kernel of the group normalisation with its per-channel scale and shift:
// planned with fusion, the GROUP_NORM -> MUL -> ADD nodes the network builds
// (the vectors reshaped to [1, 1, C, 1], the activation in place after them)
// become one step whose output equals the graph computed node by node, bit
// for bit.
#include "kernel_fixture.h"

#include "ggml-backend-impl.h"
#include "ggml-ext-plan-impl.h"

using namespace vx_test;

namespace {

TEST(GroupNormKernel, FusedAffineEqualsUnfused) {
    struct Case {
        const char* what;
        int64_t     w, h, c, n;
        int         groups;
        float       lo, hi; // input range
    };
    for (const Case& c : {Case{"two images", 7, 5, 12, 2, 4, -2.0f, 2.0f},
                          Case{"short last group", 9, 3, 10, 1, 4, -1.0f, 3.0f},
                          Case{"large mean", 16, 16, 8, 1, 2, 100.0f, 100.5f}}) {
        SCOPED_TRACE(c.what);
        const float   eps = 1e-6f;
        KernelGraph   g;
        ggml_context* ctx    = g.ctx();
        ggml_tensor*  x      = g.tensor(GGML_TYPE_F32, c.w, c.h, c.c, c.n);
        ggml_tensor*  weight = g.tensor(GGML_TYPE_F32, c.c);
        ggml_tensor*  bias   = g.tensor(GGML_TYPE_F32, c.c);
        ggml_tensor*  y      = ggml_group_norm(ctx, x, c.groups, eps);
        y                    = ggml_mul_inplace(ctx, y, ggml_reshape_4d(ctx, weight, 1, 1, c.c, 1));
        y                    = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, c.c, 1));
        ggml_tensor* out     = ggml_silu_inplace(ctx, y);
        g.finish(out);
        std::mt19937 rng(static_cast<unsigned>(c.c * 31 + c.n));
        KernelGraph::set(x, random_floats(rng, ggml_nelements(x), c.lo, c.hi));
        KernelGraph::set(weight, random_floats(rng, c.c, -1.5f, 1.5f));
        KernelGraph::set(bias, random_floats(rng, c.c));

        ASSERT_EQ(g.compute(), GGML_STATUS_SUCCESS); // no fusion without optimise params
        const std::vector<float> unfused = KernelGraph::get<float>(out);

        ggml_backend_tensor_memset(out, 0, 0, ggml_nbytes(out));
        ggml_backend_graph_optimize_params params = {[](void*, ggml_tensor*, ggml_tensor*) {}, nullptr, nullptr};
        ggml_ext_plan* plan = ggml_ext_plan_create(kernel_backend(), g.graph(), &params, true);
        ASSERT_NE(plan, nullptr);
        int fused = 0;
        for (const auto& step : plan->steps) {
            if (step.kernel != nullptr && step.kernel->name == "vx.group_norm_affine.cpu.v1") {
                EXPECT_EQ(step.nodes.size(), 3u);
                ++fused;
            }
        }
        EXPECT_EQ(fused, 1);
        EXPECT_EQ(ggml_ext_plan_compute(plan, g.graph()), GGML_STATUS_SUCCESS);
        ggml_ext_plan_free(plan);
        EXPECT_TRUE(same_bits(KernelGraph::get<float>(out), unfused));
    }
}

} // namespace
