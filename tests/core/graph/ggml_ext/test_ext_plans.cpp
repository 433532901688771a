// Execution plans with toy kernels on simulated devices: which nodes kernels
// claim (compute flag, prefer, fusion and its check), what fused runs report
// to the allocator, workspaces, prepare failures, and the order in which
// native ranges and steps run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-ext-plan-impl.h"
#include "ggml-ext-plan.h"
#include "ggml-impl.h"
#include "toy_kernel.h"

using namespace vx_test;

namespace {

// Native ranges the back-end computed: their nodes and graph ids.
struct RangeLog {
    // Node pointers are copied out of the view, so a test can still compare them by identity after
    // the compute call has returned.
    std::vector<std::vector<ggml_tensor*>> ranges;
    std::vector<uint64_t> uids;
};

// The back-end interface functions carry no user data, so the hooks reach the current logs through
// these globals. They point at the Device constructed last, and become null when any Device is
// destroyed.
RangeLog* g_log = nullptr;
ggml_status (*g_native)(ggml_backend_t, ggml_cgraph*) = nullptr;

// Logs first and computes second, so a range is recorded even when its native computation fails.
ggml_status logging_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    if (g_log != nullptr) {
        g_log->ranges.emplace_back(graph->nodes, graph->nodes + graph->n_nodes);
        g_log->uids.push_back(graph->uid);
    }
    return g_native(backend, graph);
}

struct OptimizeLog {
    std::vector<int> sizes; // node count of every optimised view
};
OptimizeLog* g_optimized = nullptr;

// Changes nothing in the graph: it notes the node count and leaves the order as built, so node
// positions in the tests stay predictable.
void logging_optimize(ggml_backend_t, ggml_cgraph* graph, ggml_backend_graph_optimize_params*) {
    if (g_optimized != nullptr) {
        g_optimized->sizes.push_back(graph->n_nodes);
    }
}

// A back-end of a fresh simulated device whose native computations and
// graph optimisations are logged.
struct Device {
    // The native function must be saved before the hook replaces it, otherwise logging_compute
    // would end up calling itself.
    explicit Device(SimulatedDeviceConfig config = {}) : dev(fresh_device(config)) {
        backend = ggml_backend_dev_init(dev, nullptr);
        g_native = backend->iface.graph_compute;
        backend->iface.graph_compute  = logging_compute;
        backend->iface.graph_optimize = logging_optimize;
        g_log       = &log;
        g_optimized = &optimized;
    }
    // The logs are detached before the back-end is freed. Tests declare the Device ahead of their
    // Graph and PlanPtr, so C++ destroys those first, while the back-end still exists.
    ~Device() {
        g_log       = nullptr;
        g_optimized = nullptr;
        ggml_backend_free(backend);
    }
    ToyKernel* add(ToyKernel spec) { return ToyKernel::add(dev, spec); }

    ggml_backend_dev_t dev;
    ggml_backend_t backend;
    RangeLog log;
    OptimizeLog optimized;
};

// Graph over host memory (no buffers): the simulated back-end computes it on the CPU.
struct Graph {
    // With alloc false the context holds tensor headers without data. That is enough for tests
    // that create a plan and never compute it; tests that check values need the default.
    explicit Graph(bool alloc = true) {
        ctx = ggml_init({size_t(16) << 20, nullptr, !alloc});
        g   = ggml_new_graph(ctx);
    }
    ~Graph() { ggml_free(ctx); }
    // Without allocation the data pointer is null and the values are dropped; just their count
    // matters then, as the length of the tensor.
    ggml_tensor* input(std::vector<float> values) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t)values.size());
        if (t->data != nullptr) {
            std::memcpy(t->data, values.data(), values.size() * sizeof(float));
        }
        return t;
    }
    ggml_tensor* input(size_t n = 4) { return input(std::vector<float>(n, 1.0f)); }
    void expand(ggml_tensor* t) { ggml_build_forward_expand(g, t); }
    int index(const ggml_tensor* t) const {
        for (int i = 0; i < g->n_nodes; ++i) {
            if (g->nodes[i] == t) {
                return i;
            }
        }
        return -1;
    }
    // Reads the elements as one dense run of floats, so it suits contiguous F32 tensors, not
    // strided views.
    static std::vector<float> values(const ggml_tensor* t) {
        const float* p = static_cast<const float*>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }

    ggml_context* ctx;
    ggml_cgraph* g;
};

// Records what plan creation reports to the allocator. The callbacks receive this object's own
// address as user data, so it has to stay where it was built while params is in use.
struct Params {
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> deps; // (tensor, until)
    std::vector<ggml_tensor*> skipped;
    ggml_backend_graph_optimize_params params = {
        [](void* user, ggml_tensor* t, ggml_tensor* until) { static_cast<Params*>(user)->deps.emplace_back(t, until); },
        this,
        [](void* user, ggml_tensor* t) { static_cast<Params*>(user)->skipped.push_back(t); },
    };
};

// Owns the plan and frees it at the end of the scope; get() lends the pointer without giving it
// up.
struct PlanPtr {
    ggml_ext_plan* plan;
    explicit PlanPtr(ggml_ext_plan* p) : plan(p) {}
    ~PlanPtr() { ggml_ext_plan_free(plan); }
    ggml_ext_plan* operator->() const { return plan; }
    ggml_ext_plan* get() const { return plan; }
};

// Turns the steps into a list that is easy to compare: {2, 1} stands for a fused pair followed by
// a single node, while native nodes do not show up at all.
std::vector<size_t> step_sizes(const ggml_ext_plan* plan) {
    std::vector<size_t> sizes;
    for (const auto& step : plan->steps) {
        sizes.push_back(step.nodes.size());
    }
    return sizes;
}

// Multiplies its two sources element by element, as the native MUL would.
ggml_status multiply(const ggml_ext_execution_context*, ggml_tensor* const* nodes, int, void*) {
    ggml_tensor* n = nodes[0];
    for (int64_t i = 0; i < ggml_nelements(n); ++i) {
        static_cast<float*>(n->data)[i] = static_cast<float*>(n->src[0]->data)[i] * static_cast<float*>(n->src[1]->data)[i];
    }
    return GGML_STATUS_SUCCESS;
}

} // namespace

TEST(ExtPlan, DeviceWithoutKernelsGetsNoPlanAndOneWholeOptimisation) {
    Device d;
    Graph gr;
    ggml_tensor* a = gr.input();
    gr.expand(ggml_scale(gr.ctx, ggml_add(gr.ctx, a, a), 2.0f));

    // Without optimise params there is nothing to report to, so the optimise hook must not run
    // either.
    EXPECT_EQ(ggml_ext_plan_create(d.backend, gr.g, nullptr, true), nullptr);
    EXPECT_TRUE(d.optimized.sizes.empty());

    // With params given, a device without kernels still returns null, but the graph has been
    // optimised once as a single view of both nodes, add and scale.
    Params p;
    EXPECT_EQ(ggml_ext_plan_create(d.backend, gr.g, &p.params, true), nullptr);
    EXPECT_EQ(d.optimized.sizes, std::vector<int>{2});

    // the back-end layer then computes the graph itself
    EXPECT_EQ(ggml_backend_graph_compute(d.backend, gr.g), GGML_STATUS_SUCCESS);
    // One range shows that the graph went to the back-end undivided. The inputs are 1, so each
    // element is (1 + 1) * 2 = 4.
    EXPECT_EQ(d.log.ranges.size(), 1u);
    EXPECT_EQ(Graph::values(gr.g->nodes[1]), std::vector<float>(4, 4.0f));
}

// The MUL sits between native nodes, which splits the graph into a range of two nodes, the step,
// and a range of one node.
TEST(ExtPlan, NativeRangesAndStepsRunInGraphOrder) {
    Device d;
    ToyKernel spec = toy("mul", GGML_OP_MUL);
    spec.execute   = multiply;
    ToyKernel* k   = d.add(spec);
    ASSERT_NE(k, nullptr);

    Graph gr;
    ggml_tensor* a  = gr.input({1, 2, 3, 4});
    ggml_tensor* n0 = ggml_scale(gr.ctx, a, 2.0f);
    ggml_tensor* n1 = ggml_add(gr.ctx, n0, a);
    ggml_tensor* n2 = ggml_mul(gr.ctx, n1, n1);
    ggml_tensor* n3 = ggml_scale(gr.ctx, n2, 0.5f);
    gr.expand(n3);

    Params p;
    PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, &p.params, false));
    ASSERT_NE(plan.get(), nullptr);
    ASSERT_EQ(plan->steps.size(), 1u);
    // first is the position of the step's first node in the graph: n0 and n1 occupy 0 and 1, so
    // the MUL is at 2.
    EXPECT_EQ(plan->steps[0].first, 2);
    EXPECT_EQ(plan->steps[0].nodes, std::vector<ggml_tensor*>{n2});
    EXPECT_EQ(d.optimized.sizes, (std::vector<int>{2, 1})); // the ranges around the step, never the step

    EXPECT_EQ(ggml_ext_plan_compute(plan.get(), gr.g), GGML_STATUS_SUCCESS);
    ASSERT_EQ(d.log.ranges.size(), 2u);
    EXPECT_EQ(d.log.ranges[0], (std::vector<ggml_tensor*>{n0, n1}));
    EXPECT_EQ(d.log.ranges[1], std::vector<ggml_tensor*>{n3});
    // A native range ahead of a step carries the uid of that step, and the range after the last
    // step carries the uid of the plan. They must differ, because the two ranges are different
    // graphs.
    EXPECT_EQ(d.log.uids[0], plan->steps[0].uid);
    EXPECT_EQ(d.log.uids[1], plan->uid);
    EXPECT_NE(plan->uid, plan->steps[0].uid);
    EXPECT_EQ(k->execute_calls, 1);
    // Each value depends on all four nodes having run in order. For the input 3: 3 * 2 = 6, 6 + 3
    // = 9, 9 * 9 = 81, 81 * 0.5 = 40.5.
    EXPECT_EQ(Graph::values(n3), (std::vector<float>{4.5f, 18.0f, 40.5f, 72.0f}));
}

// Two adjacent MULs are both claimed, leaving nothing before, between or after them. No empty
// range may reach the back-end in those places, yet the cubes must still come out right.
TEST(ExtPlan, FullyClaimedGraphComputesNoNativeRange) {
    Device d;
    ToyKernel spec = toy("mul", GGML_OP_MUL);
    spec.execute   = multiply;
    d.add(spec);
    Graph gr;
    ggml_tensor* a = gr.input({1, 2, 3, 4});
    ggml_tensor* m = ggml_mul(gr.ctx, ggml_mul(gr.ctx, a, a), a);
    gr.expand(m);

    EXPECT_EQ(ggml_backend_graph_compute(d.backend, gr.g), GGML_STATUS_SUCCESS);
    EXPECT_TRUE(d.log.ranges.empty());
    EXPECT_EQ(Graph::values(m), (std::vector<float>{1, 8, 27, 64}));
}

TEST(ExtPlan, NodesWithoutComputeFlagStayNative) {
    Device d;
    ToyKernel* k = d.add(toy("mul", GGML_OP_MUL));
    Graph gr;
    ggml_tensor* a = gr.input();
    ggml_tensor* m = ggml_mul(gr.ctx, a, a);
    gr.expand(m);
    // Cleared after expand, because building the graph sets the flag on the nodes it visits.
    m->flags &= ~GGML_TENSOR_FLAG_COMPUTE;

    PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, nullptr, false));
    ASSERT_NE(plan.get(), nullptr);
    // The device has a kernel, so a plan exists, though it has no steps. The flag is tested before
    // the kernel is consulted, hence no supports call.
    EXPECT_TRUE(plan->steps.empty());
    EXPECT_EQ(k->supports_calls, 0);
}

// prefer is a choice between kernel and native code, so it counts just where both can run the
// node. Where the kernel is the sole option, a false answer must not lose the node, and prefer is
// not even asked.
TEST(ExtPlan, PreferDecidesOnlyAgainstNativeSupport) {
    ggml_ext_op_t op = [] {
        ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, "test.plan_prefer.v1", 0,
                                 [](ggml_tensor* const* srcs, int, const void*, ggml_ext_tensor_desc* out) {
                                     out->type = GGML_TYPE_F32;
                                     // The result takes the shape of its first source in all four
                                     // dimensions.
                                     for (int i = 0; i < 4; ++i) out->ne[i] = srcs[0]->ne[i];
                                     return true;
                                 }};
        return ggml_ext_register_op(&desc);
    }();
    ASSERT_NE(op, nullptr);

    enum Node { NATIVE_ADD, UNSUPPORTED_MUL_MAT, EXTENSION };
    struct Case {
        const char* what;
        Node node;
        bool has_prefer;
        bool prefer;
        bool claimed;
        int prefer_calls;
    };
    const Case cases[] = {
        {"native node, prefer false", NATIVE_ADD, true, false, false, 1},
        {"native node, prefer true", NATIVE_ADD, true, true, true, 1},
        {"native node, no prefer", NATIVE_ADD, false, false, true, 0},
        {"node the device cannot run", UNSUPPORTED_MUL_MAT, true, false, true, 0},
        {"extension node", EXTENSION, true, false, true, 0},
    };
    for (const Case& c : cases) {
        // A fresh device for each case keeps kernels and call counts of earlier cases out of the
        // result.
        Device d;
        Graph gr(false);
        ggml_tensor* node = nullptr;
        int kernel_op     = GGML_OP_ADD;
        if (c.node == NATIVE_ADD) {
            node = ggml_add(gr.ctx, gr.input(), gr.input());
        } else if (c.node == UNSUPPORTED_MUL_MAT) {
            node      = ggml_mul_mat(gr.ctx, ggml_new_tensor_2d(gr.ctx, GGML_TYPE_F32, 4, 4),
                                     ggml_new_tensor_2d(gr.ctx, GGML_TYPE_F16, 4, 4));
            kernel_op = GGML_OP_MUL_MAT;
            // Checks the premise of the case: if the device could run this F32 by F16 product
            // natively, prefer would be asked and the row would test something else.
            ASSERT_FALSE(ggml_ext_dev_supports_native_op(d.dev, node));
        } else {
            ggml_tensor* src = gr.input();
            node             = ggml_ext_op_create(gr.ctx, op, &src, 1, nullptr);
            kernel_op        = GGML_OP_CUSTOM;
        }
        gr.expand(node);
        ToyKernel spec = toy("k", kernel_op);
        // All extension ops share GGML_OP_CUSTOM, so the kernel also needs the op handle to tell
        // them apart; built-in ops leave it null.
        spec.custom_op = kernel_op == GGML_OP_CUSTOM ? op : nullptr;
        if (c.has_prefer) {
            const bool answer = c.prefer;
            spec.prefer       = [answer](const ggml_tensor*) { return answer; };
        }
        ToyKernel* k = d.add(spec);
        PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, nullptr, false));
        ASSERT_NE(plan.get(), nullptr) << c.what;
        EXPECT_EQ(plan->steps.size(), c.claimed ? 1u : 0u) << c.what;
        EXPECT_EQ(k->prefer_calls, c.prefer_calls) << c.what;
    }
}

// A refused match must not cost the kernel its node: the step shrinks to that one node. Expected
// sizes cover claimed nodes only, so a native node after a refused run is absent from the list.
TEST(ExtPlan, FusionFallsBackToTheSingleNodePath) {
    struct Case {
        const char* what;
        int match;
        bool fusion; // optimise params given and fusion allowed
        // builds the graph; returns the index the kernel's op is found at first
        std::function<void(Graph&)> build;
        int op;
        std::vector<size_t> steps;
    };
    // The kernel's op is at positions 0 and 2 of three nodes. A match of 2 fuses positions 0 and
    // 1; the scale at 2 would then need a position 3, so it runs alone, which gives {2, 1}. A
    // match of 5 overruns from both places and gives {1, 1}.
    auto chain = [](Graph& gr) { // scale -> add -> scale
        ggml_tensor* a = gr.input();
        gr.expand(ggml_scale(gr.ctx, ggml_add(gr.ctx, ggml_scale(gr.ctx, a, 2.0f), a), 3.0f));
    };
    // Fusing scale and add would leave the scale's own result unwritten, but the later MUL reads
    // it. The scale is therefore claimed alone.
    auto middle_used_outside = [](Graph& gr) { // scale -> add, and the scale also feeds a later node
        ggml_tensor* a = gr.input();
        ggml_tensor* s = ggml_scale(gr.ctx, a, 2.0f);
        ggml_tensor* x = ggml_add(gr.ctx, s, a);
        gr.expand(x);
        gr.expand(ggml_mul(gr.ctx, x, s));
    };
    auto ends_in_copy = [](Graph& gr) {
        ggml_tensor* a    = gr.input(8);
        ggml_tensor* dst  = gr.input(8);
        ggml_tensor* view = ggml_view_1d(gr.ctx, dst, 4, 4 * sizeof(float));
        // The target view is added first so that it does not land between the scale and the copy:
        // a fused run needs the two at neighbouring positions.
        gr.expand(view);
        gr.expand(ggml_cpy(gr.ctx, ggml_scale(gr.ctx, ggml_view_1d(gr.ctx, a, 4, 0), 2.0f), view));
    };
    // The reshape computes nothing and merely shows the scale's memory in another shape, so this
    // run is refused and the scale stays a step of its own.
    auto ends_in_reshape = [](Graph& gr) {
        ggml_tensor* a = gr.input(4);
        gr.expand(ggml_reshape_2d(gr.ctx, ggml_scale(gr.ctx, a, 2.0f), 2, 2));
    };
    // Here too the last node shares the memory of the first, but it is a real operation that
    // overwrites it, so the run is accepted. Refusal would show as {1, 1}, since both nodes are
    // scales.
    auto ends_in_place = [](Graph& gr) {
        ggml_tensor* a = gr.input(4);
        gr.expand(ggml_scale_inplace(gr.ctx, ggml_scale(gr.ctx, a, 2.0f), 3.0f));
    };
    const Case cases[] = {
        {"match of 1", 1, true, chain, GGML_OP_SCALE, {1, 1}},
        {"match running past the end", 5, true, chain, GGML_OP_SCALE, {1, 1}},
        {"match of 2", 2, true, chain, GGML_OP_SCALE, {2, 1}},
        {"fusion not enabled", 2, false, chain, GGML_OP_SCALE, {1, 1}},
        {"middle node used outside the run", 2, true, middle_used_outside, GGML_OP_SCALE, {1}},
        {"run ending in a copy into a view", 2, true, ends_in_copy, GGML_OP_SCALE, {2}},
        {"run ending in a reshape", 2, true, ends_in_reshape, GGML_OP_SCALE, {1}},
        {"run ending in place over its first node", 2, true, ends_in_place, GGML_OP_SCALE, {2}},
    };
    for (const Case& c : cases) {
        Device d;
        const int match = c.match;
        ToyKernel spec    = toy("fuse", c.op);
        // Gives the same answer at any position, leaving it to the plan to reject matches that do
        // not fit the graph.
        spec.fusion_match = [match](ggml_cgraph*, int) { return match; };
        ToyKernel* k      = d.add(spec);
        Graph gr(false);
        c.build(gr);
        Params p;
        PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, c.fusion ? &p.params : nullptr, c.fusion));
        ASSERT_NE(plan.get(), nullptr) << c.what;
        EXPECT_EQ(step_sizes(plan.get()), c.steps) << c.what;
        // With fusion off the match function must not be called at all; ignoring its answer would
        // not be enough.
        if (!c.fusion) {
            EXPECT_EQ(k->fusion_calls, 0) << c.what;
        }
    }
}

// A fused run executes as one call, so its outside sources must live until its last node, and the
// inner results that are never written need no memory.
TEST(ExtPlan, FusedRunKeepsItsSourcesAndSkipsItsInnerNodes) {
    Device d;
    ToyKernel fuse3    = toy("fuse3", GGML_OP_SCALE);
    fuse3.fusion_match = [](ggml_cgraph*, int) { return 3; };
    d.add(fuse3);
    Graph gr(false);
    ggml_tensor* a  = gr.input();
    ggml_tensor* b  = gr.input();
    ggml_tensor* n0 = ggml_scale(gr.ctx, a, 2.0f);
    ggml_tensor* n1 = ggml_add(gr.ctx, n0, b);
    ggml_tensor* n2 = ggml_mul(gr.ctx, n1, a);
    gr.expand(n2);

    Params p;
    PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, &p.params, true));
    ASSERT_EQ(step_sizes(plan.get()), std::vector<size_t>{3});
    using Dep = std::pair<ggml_tensor*, ggml_tensor*>;
    // Sources are listed node by node: a from n0, b from n1, a again from n2. Repeats are kept,
    // and n0 and n1 are left out as sources because they belong to the run.
    std::vector<Dep> want = {{a, n2}, {b, n2}, {a, n2}};
    EXPECT_EQ(p.deps, want);
    EXPECT_EQ(p.skipped, (std::vector<ggml_tensor*>{n0, n1}));

    // the node a fused in-place run writes over is its result too: not skipped
    Device d2;
    ToyKernel fuse2    = toy("fuse2", GGML_OP_SCALE);
    fuse2.fusion_match = [](ggml_cgraph*, int) { return 2; };
    d2.add(fuse2);
    Graph g2(false);
    // s and the in-place scale share one piece of memory. Skipping s would take away the place the
    // result is written to.
    ggml_tensor* s  = ggml_scale(g2.ctx, g2.input(), 2.0f);
    g2.expand(ggml_scale_inplace(g2.ctx, s, 3.0f));
    Params p2;
    PlanPtr plan2(ggml_ext_plan_create(d2.backend, g2.g, &p2.params, true));
    ASSERT_EQ(step_sizes(plan2.get()), std::vector<size_t>{2});
    EXPECT_TRUE(p2.skipped.empty());

    // an inner node that the graph exports cannot be fused away
    Graph g3(false);
    ggml_tensor* o = ggml_scale(g3.ctx, g3.input(), 2.0f);
    ggml_set_output(o);
    // The nodes are o, a scale and the add. The match of 3 at o is refused because o is an output;
    // at the second scale it would run past the end. Both scales become single steps and the add
    // stays native.
    g3.expand(ggml_add(g3.ctx, ggml_scale(g3.ctx, o, 1.0f), o));
    Params p3;
    PlanPtr plan3(ggml_ext_plan_create(d.backend, g3.g, &p3.params, true));
    EXPECT_EQ(step_sizes(plan3.get()), (std::vector<size_t>{1, 1}));
    EXPECT_TRUE(p3.skipped.empty());
}

// Sizes are rounded up to the device alignment of 64: 1 becomes 64 and 65 becomes 128. Steps run
// one after another, so the plan needs the largest size, 128, and not the sum of 192.
TEST(ExtPlan, WorkspaceIsRoundedSharedAndGivenOnlyToStepsThatAskedForIt) {
    SimulatedDeviceConfig config;
    config.alignment = 64;
    Device d(config);
    std::vector<ggml_backend_buffer_t> seen;
    // Stores the workspace handle that each step receives, in execution order, and computes
    // nothing; the tensor values do not matter here.
    auto record = [&seen](const ggml_ext_execution_context* ctx, ggml_tensor* const*, int, void*) {
        seen.push_back(ctx->workspace);
        return GGML_STATUS_SUCCESS;
    };
    auto with_workspace = [&](const char* name, int op, size_t bytes) {
        ToyKernel k = toy(name, op);
        // A size of 0 leaves prepare unset, giving a kernel that never asks for a workspace.
        if (bytes != 0) {
            k.prepare = [bytes](ggml_tensor* const*, int, void**, size_t* ws) {
                *ws = bytes;
                return GGML_STATUS_SUCCESS;
            };
        }
        k.execute = record;
        d.add(k);
    };
    with_workspace("needs", GGML_OP_MUL, 1);
    with_workspace("plain", GGML_OP_SCALE, 0);
    with_workspace("large", GGML_OP_ADD, 65);

    Graph gr;
    ggml_tensor* a = gr.input();
    // Execution order is mul, scale, add, so the step without a workspace sits between two that
    // have one.
    gr.expand(ggml_add(gr.ctx, ggml_scale(gr.ctx, ggml_mul(gr.ctx, a, a), 2.0f), a));
    PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, nullptr, false));
    ASSERT_EQ(plan->steps.size(), 3u);
    EXPECT_EQ(plan->steps[0].workspace_size, 64u);
    EXPECT_EQ(plan->steps[1].workspace_size, 0u);
    EXPECT_EQ(plan->steps[2].workspace_size, 128u);
    EXPECT_EQ(ggml_ext_plan_workspace_size(plan.get()), 128u);
    EXPECT_EQ(ggml_ext_plan_workspace_size(nullptr), 0u);

    EXPECT_EQ(ggml_ext_plan_compute(plan.get(), gr.g), GGML_STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_NE(plan->workspace, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_size(plan->workspace), 128u);
    EXPECT_EQ(seen[0], plan->workspace);
    // The step that asked for nothing gets null even though the plan holds a buffer by then.
    EXPECT_EQ(seen[1], nullptr);
    EXPECT_EQ(seen[2], plan->workspace);
    // The tensors live in the context's host memory, so the device's total is the workspace alone:
    // one shared buffer, not one for each step.
    EXPECT_EQ(simulated_allocated_bytes(d.dev), 128u);
}

TEST(ExtPlan, FailedPrepareIsReturnedByEveryComputeAndReleasedOnFree) {
    Device d;
    Graph gr;
    ggml_tensor* a     = gr.input();
    ggml_tensor* m0    = ggml_mul(gr.ctx, a, a);
    ggml_tensor* m1    = ggml_mul(gr.ctx, m0, a);
    ggml_tensor* m2    = ggml_mul(gr.ctx, m1, a);
    gr.expand(m2);
    const std::vector<ggml_tensor*> order = {m0, m1, m2};

    // the second step's prepare fails; each state is its step's position
    ToyKernel spec = toy("fails_second", GGML_OP_MUL);
    spec.prepare   = [order](ggml_tensor* const* nodes, int, void** state, size_t*) {
        // The state is the position plus one, so the first step's state is 1 and cannot be
        // mistaken for a null one. It is set before the failure is returned, so the failing step
        // has a state to release as well.
        const auto pos = std::find(order.begin(), order.end(), nodes[0]) - order.begin();
        *state         = reinterpret_cast<void*>(pos + 1);
        return pos == 1 ? GGML_STATUS_FAILED : GGML_STATUS_SUCCESS;
    };
    spec.execute = multiply;
    std::vector<void*> released;
    spec.release = [&released](void* state) { released.push_back(state); };
    ToyKernel* k = d.add(spec);
    {
        // The inner scope frees the plan before the released states are checked.
        PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, nullptr, false));
        ASSERT_NE(plan.get(), nullptr);
        EXPECT_EQ(plan->status, GGML_STATUS_FAILED);
        EXPECT_EQ(k->prepare_calls, 2); // stops at the failing step
        // The stored status comes back on each call, before any step or native range has run.
        EXPECT_EQ(ggml_ext_plan_compute(plan.get(), gr.g), GGML_STATUS_FAILED);
        EXPECT_EQ(ggml_ext_plan_compute(plan.get(), gr.g), GGML_STATUS_FAILED);
        EXPECT_EQ(k->execute_calls, 0);
        EXPECT_TRUE(d.log.ranges.empty());
    }
    // Both steps whose prepare was called are released, the failing one included, in step order.
    // The third was never prepared, so no state 3 appears.
    EXPECT_EQ(released, (std::vector<void*>{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2)}));

    // through the back-end layer the failure is the compute status
    EXPECT_EQ(ggml_backend_graph_compute(d.backend, gr.g), GGML_STATUS_FAILED);
}

TEST(ExtPlan, FailingStepEndsTheRun) {
    Device d;
    ToyKernel spec = toy("abort", GGML_OP_MUL);
    spec.execute   = [](const ggml_ext_execution_context*, ggml_tensor* const*, int, void*) {
        return GGML_STATUS_ABORTED;
    };
    d.add(spec);
    Graph gr;
    ggml_tensor* a = gr.input();
    gr.expand(ggml_scale(gr.ctx, ggml_mul(gr.ctx, ggml_scale(gr.ctx, a, 2.0f), a), 2.0f));
    // The kernel's own status reaches the caller unchanged: ABORTED is not turned into a general
    // failure.
    EXPECT_EQ(ggml_backend_graph_compute(d.backend, gr.g), GGML_STATUS_ABORTED);
    EXPECT_EQ(d.log.ranges.size(), 1u); // the range before the step, not the one after
}

TEST(ExtPlan, RangesOfAFusedPlanEndOnlyBetweenSteps) {
    Device d;
    ToyKernel spec    = toy("fuse2", GGML_OP_MUL);
    spec.fusion_match = [](ggml_cgraph*, int) { return 2; };
    // Writes the last node directly and leaves the MUL's memory untouched. The factor 2 is fixed
    // in the kernel, so it matches just the scale by 2 built below.
    spec.execute      = [](const ggml_ext_execution_context*, ggml_tensor* const* nodes, int n, void*) {
        // mul then scale by 2, computed together
        ggml_tensor* m = nodes[0];
        for (int64_t i = 0; i < ggml_nelements(m); ++i) {
            const float v = static_cast<float*>(m->src[0]->data)[i] * static_cast<float*>(m->src[1]->data)[i];
            static_cast<float*>(nodes[n - 1]->data)[i] = 2.0f * v;
        }
        return GGML_STATUS_SUCCESS;
    };
    d.add(spec);
    Graph gr;
    ggml_tensor* a   = gr.input({1, 2, 3, 4});
    ggml_tensor* add = ggml_add(gr.ctx, a, a);
    ggml_tensor* out = ggml_scale(gr.ctx, ggml_mul(gr.ctx, add, a), 2.0f);
    gr.expand(ggml_add(gr.ctx, out, a));
    Params p;
    PlanPtr plan(ggml_ext_plan_create(d.backend, gr.g, &p.params, true));
    ASSERT_EQ(step_sizes(plan.get()), std::vector<size_t>{2});
    EXPECT_TRUE(ggml_ext_plan_has_fused_steps(plan.get()));
    // Gives the last position of the step that holds a node: the fused step covers 1 and 2, so
    // both yield 2. Node 3 is native and yields itself.
    EXPECT_EQ(ggml_ext_plan_step_end(plan.get(), 1), 2);
    EXPECT_EQ(ggml_ext_plan_step_end(plan.get(), 2), 2);
    EXPECT_EQ(ggml_ext_plan_step_end(plan.get(), 3), 3);

    // Ranges exclude their end. [0, 2) would stop after the MUL and [2, 4) would start at the
    // scale, and both cut the fused step in half, so they are refused.
    EXPECT_EQ(ggml_ext_plan_compute_range(plan.get(), gr.g, 0, 2), GGML_STATUS_FAILED);
    EXPECT_EQ(ggml_ext_plan_compute_range(plan.get(), gr.g, 2, 4), GGML_STATUS_FAILED);
    // These three ranges respect the step and together cover the graph once, in order, so each
    // finds the results of the one before.
    EXPECT_EQ(ggml_ext_plan_compute_range(plan.get(), gr.g, 0, 1), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_ext_plan_compute_range(plan.get(), gr.g, 1, 3), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_ext_plan_compute_range(plan.get(), gr.g, 3, 4), GGML_STATUS_SUCCESS);
    // For the input 3: 3 + 3 = 6, the fused step gives 2 * (6 * 3) = 36, and the last add gives 36
    // + 3 = 39.
    EXPECT_EQ(Graph::values(gr.g->nodes[3]), (std::vector<float>{5, 18, 39, 68}));
}
