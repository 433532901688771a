// The back-end layer and the scheduler consulting the extension layer: the
// CPU parallel procedure, supports-op answers, the scheduler's compute
// callback, plan workspaces in its sizes, fused runs without memory of their
// own, and observing nodes with an evaluation callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "ggml-ext-plan.h"
#include "toy_kernel.h"

using namespace vx_test;

namespace {

// Returns one handle for the whole process. The static initialiser registers the operation on the
// first call, since a name can be taken once and a second registration would give null.
ggml_ext_op_t identity_op() {
    static ggml_ext_op_t op = [] {
        ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, "test.hooks_identity.v1", 0,
                                 [](ggml_tensor* const* srcs, int n, const void*, ggml_ext_tensor_desc* out) {
                                     if (n != 1) return false;
                                     out->type = srcs[0]->type;
                                     for (int i = 0; i < 4; ++i) out->ne[i] = srcs[0]->ne[i];
                                     return true;
                                 }};
        return ggml_ext_register_op(&desc);
    }();
    return op;
}

std::vector<float> read(const ggml_tensor* t) {
    // The vector is sized by element count but filled by byte count, so the tensor must be
    // contiguous F32. It must also have a buffer, because the copy goes through the back-end
    // interface.
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Weights of one device, in a buffer marked as weights.
struct Weights {
    Weights(ggml_backend_dev_t dev, std::vector<std::vector<float>> values, int64_t cols = 0) {
        ctx = ggml_init({ggml_tensor_overhead() * values.size(), nullptr, true});
        for (const auto& v : values) {
            tensors.push_back(cols == 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (int64_t)v.size())
                                        : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, (int64_t)v.size() / cols));
        }
        buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_dev_buffer_type(dev));
        // The scheduler prefers to run an operation on the back-end that holds its weights, and it
        // recognises weights by this usage mark. The tests rely on that to place nodes on a chosen
        // device.
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (size_t i = 0; i < values.size(); ++i) {
            ggml_backend_tensor_set(tensors[i], values[i].data(), 0, values[i].size() * sizeof(float));
        }
    }
    ~Weights() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    ggml_context* ctx;
    std::vector<ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer;
};

// A scheduler over back-ends of the given devices followed by the CPU.
struct Sched {
    explicit Sched(std::vector<ggml_backend_dev_t> devices, bool parallel = false) {
        for (ggml_backend_dev_t dev : devices) {
            backends.push_back(ggml_backend_dev_init(dev, nullptr));
        }
        // The scheduler requires the CPU back-end in the last position; earlier entries have
        // higher priority.
        backends.push_back(ggml_backend_cpu_init());
        sched = ggml_backend_sched_new(backends.data(), nullptr, (int)backends.size(), 256, parallel, false);
        ctx   = ggml_init({ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true});
        graph = ggml_new_graph(ctx);
    }
    ~Sched() {
        ggml_backend_sched_free(sched);
        for (ggml_backend_t b : backends) {
            ggml_backend_free(b);
        }
        ggml_free(ctx);
    }
    std::vector<ggml_backend_t> backends;
    ggml_backend_sched_t sched;
    ggml_context* ctx;
    ggml_cgraph* graph;
};

// A kernel computing scale-then-add runs (x * s + other) in one pass.
ToyKernel scale_add_kernel() {
    ToyKernel k    = toy("scale_add", GGML_OP_SCALE);
    // Two nodes are claimed when the next one in graph order is an add; 0 means no fusion. Only
    // the operation is compared, so that add must be the one consuming the scale, as it is in
    // ScaleAddGraph.
    k.fusion_match = [](ggml_cgraph* g, int i) {
        return i + 1 < ggml_graph_n_nodes(g) && ggml_graph_node(g, i + 1)->op == GGML_OP_ADD ? 2 : 0;
    };
    // Runs with one node for a lone scale and with two for a fused run. In a fused run the result
    // goes straight to the add's memory and the scale's own data pointer is left alone, because it
    // is null then.
    k.execute = [](const ggml_ext_execution_context*, ggml_tensor* const* nodes, int n, void*) {
        ggml_tensor* s = nodes[0];
        float scale;
        std::memcpy(&scale, s->op_params, sizeof(float));
        const float* x = static_cast<const float*>(s->src[0]->data);
        ggml_tensor* out = nodes[n - 1];
        // The scale may be either operand of the add, so the one that is not the scale is taken. A
        // lone scale has no second operand and adds 0.
        const float* other = n == 2 ? static_cast<const float*>((out->src[0] == s ? out->src[1] : out->src[0])->data)
                                    : nullptr;
        for (int64_t i = 0; i < ggml_nelements(out); ++i) {
            static_cast<float*>(out->data)[i] = x[i] * scale + (other != nullptr ? other[i] : 0.0f);
        }
        return GGML_STATUS_SUCCESS;
    };
    return k;
}

ggml_backend_dev_t device_with_events(bool async) {
    SimulatedDeviceConfig config;
    config.async = async; // events for parallel buffer copies
    return fresh_device(config);
}

// u = (w * 2 + w) * w on a device whose kernel fuses the scale and the add.
struct ScaleAddGraph {
    explicit ScaleAddGraph(bool parallel = false)
        : dev(device_with_events(parallel)), kernel(ToyKernel::add(dev, scale_add_kernel())), w(dev, {{1, 2, 3, 4}}),
          s({dev}, parallel) {
        // With w = {1, 2, 3, 4} the scale gives {2, 4, 6, 8}, the add {3, 6, 9, 12} and the
        // product {3, 12, 27, 48}.
        sc = ggml_scale(s.ctx, w.tensors[0], 2.0f);
        t  = ggml_add(s.ctx, sc, w.tensors[0]);
        u  = ggml_mul(s.ctx, t, w.tensors[0]);
        ggml_build_forward_expand(s.graph, u);
    }
    // Declaration order is initialisation order: the kernel and the weights need the device, and
    // the scheduler is built last and destroyed first.
    ggml_backend_dev_t dev;
    ToyKernel* kernel;
    Weights w;
    Sched s;
    ggml_tensor* sc;
    ggml_tensor* t;
    ggml_tensor* u;
};

// z = B (A x) with A and B on two devices: two splits, x copied from the CPU.
struct TwoDeviceChain {
    // A is the identity and B doubles, so x = {3, 4} gives y = {3, 4} and z = {6, 8}. Each product
    // follows its weights to their device.
    TwoDeviceChain()
        : a(fresh_device()), b(fresh_device()), wa(a, {{1, 0, 0, 1}}, 2), wb(b, {{2, 0, 0, 2}}, 2), s({a, b}) {
        x = ggml_new_tensor_2d(s.ctx, GGML_TYPE_F32, 2, 1);
        // An input is assigned to the last back-end, the CPU, which is why the first split needs a
        // copy of x. Its values can be set only after allocation, when it has memory.
        ggml_set_input(x);
        y = ggml_mul_mat(s.ctx, wa.tensors[0], x);
        z = ggml_mul_mat(s.ctx, wb.tensors[0], y);
        ggml_build_forward_expand(s.graph, z);
    }
    bool allocate() {
        if (!ggml_backend_sched_alloc_graph(s.sched, s.graph)) {
            return false;
        }
        const float xv[2] = {3, 4};
        ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
        return true;
    }
    ggml_backend_dev_t a, b;
    Weights wa, wb;
    Sched s;
    ggml_tensor *x, *y, *z;
};

} // namespace

TEST(ExtCpuHook, RunsTheFunctionOnEveryThreadWithTheNodeUnchanged) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 4);
    auto parallel = reinterpret_cast<ggml_ext_cpu_parallel_t>(ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), GGML_EXT_CPU_PARALLEL_PROC));
    ASSERT_NE(parallel, nullptr);

    // no_alloc is false here, so both tensors have host memory inside the context, which the
    // worker threads write directly.
    ggml_context* ctx = ggml_init({1 << 20, nullptr, false});
    ggml_tensor* a    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor* node = ggml_add(ctx, a, a);

    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<int, int>> calls;
        const ggml_tensor* node;
        bool unchanged = true;
    } seen;
    seen.node = node;
    // A lambda without captures converts to the plain function pointer the procedure takes, so its
    // state travels through user. The lock is needed because four threads append to the same
    // vector.
    auto fn   = [](ggml_tensor* t, int ith, int nth, void* user) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->calls.emplace_back(ith, nth);
        // The function receives a tensor other than the node: a custom operation with the same
        // data pointer and sources. The flag can go from true to false but not back, so one bad
        // call on any thread fails the test.
        s->unchanged = s->unchanged && t != s->node && t->data == s->node->data && t->src[0] == s->node->src[0] &&
                       t->src[1] == s->node->src[1] && t->op == GGML_OP_CUSTOM;
        // every thread takes its share: elements ith, ith + nth, ...
        for (int64_t i = ith; i < ggml_nelements(t); i += nth) {
            static_cast<float*>(t->data)[i] = (float)ith;
        }
    };
    EXPECT_EQ(parallel(cpu, node, fn, &seen), GGML_STATUS_SUCCESS);
    std::sort(seen.calls.begin(), seen.calls.end());
    EXPECT_EQ(seen.calls, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    EXPECT_TRUE(seen.unchanged);
    // Thread 1 writes elements 1 and 5, thread 2 elements 2 and 6, and so on, so each element
    // holds the number of its thread and none is missed.
    EXPECT_EQ(std::vector<float>((float*)node->data, (float*)node->data + 8),
              (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(node->op, GGML_OP_ADD);

    // misuse runs nothing
    seen.calls.clear();
    // Each call below spoils one argument of the working call: first a back-end that is not the
    // CPU, then null for the back-end, the node and the function.
    ggml_backend_t sim = ggml_backend_dev_init(fresh_device(), nullptr);
    EXPECT_EQ(parallel(sim, node, fn, &seen), GGML_STATUS_FAILED);
    EXPECT_EQ(parallel(nullptr, node, fn, &seen), GGML_STATUS_FAILED);
    EXPECT_EQ(parallel(cpu, nullptr, fn, &seen), GGML_STATUS_FAILED);
    EXPECT_EQ(parallel(cpu, node, nullptr, &seen), GGML_STATUS_FAILED);
    EXPECT_TRUE(seen.calls.empty());

    ggml_backend_free(sim);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(ExtCpuHook, OnlyTheCpuRegistryOffersIt) {
    ggml_backend_dev_t sim = fresh_device();
    EXPECT_EQ(ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(sim), GGML_EXT_CPU_PARALLEL_PROC), nullptr);
    ggml_backend_reg_t blas = ggml_backend_reg_by_name("BLAS");
    if (blas != nullptr) {
        EXPECT_EQ(ggml_backend_reg_get_proc_address(blas, GGML_EXT_CPU_PARALLEL_PROC), nullptr);
    }
}

TEST(ExtSupportsOp, ExtensionNodesNeedAClaimingKernel) {
    ggml_backend_dev_t dev = fresh_device();
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    ggml_context* ctx      = ggml_init({1 << 20, nullptr, true});
    ggml_tensor* a         = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* ext       = ggml_ext_op_create(ctx, identity_op(), &a, 1, nullptr);
    ggml_tensor* add       = ggml_add(ctx, a, a);
    // The F16 second operand makes a product the simulated device refuses by itself, so the later
    // acceptance has to come from the added kernel.
    ggml_tensor* mm        = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4),
                                          ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 4));
    ASSERT_NE(ext, nullptr);

    ASSERT_TRUE(dev->iface.supports_op(dev, ext)); // the device itself would take any custom node
    // These queries pass through the extension layer, which refuses an extension node until a
    // kernel on that device claims it. The ordinary add keeps the device's own answer.
    EXPECT_FALSE(ggml_backend_dev_supports_op(dev, ext));
    EXPECT_FALSE(ggml_backend_supports_op(backend, ext));
    EXPECT_TRUE(ggml_backend_dev_supports_op(dev, add));
    EXPECT_FALSE(ggml_backend_dev_supports_op(dev, mm));

    ToyKernel k = toy("identity", GGML_OP_CUSTOM);
    k.custom_op = identity_op();
    ToyKernel::add(dev, k);
    ToyKernel::add(dev, toy("mul_mat", GGML_OP_MUL_MAT));
    // The back-end was created before the kernels were added and still gives the new answer, so
    // support is not fixed at initialisation.
    EXPECT_TRUE(ggml_backend_dev_supports_op(dev, ext));
    EXPECT_TRUE(ggml_backend_supports_op(backend, ext));
    EXPECT_TRUE(ggml_backend_dev_supports_op(dev, mm));

    ggml_backend_free(backend);
    ggml_free(ctx);
}

TEST(ExtSched, ComputeCallbackSeesEverySplitBeforeItRuns) {
    TwoDeviceChain c;
    ASSERT_TRUE(c.allocate());
    // y forms one split on the first device and z another on the second; the CPU holds x but
    // computes nothing.
    ASSERT_EQ(ggml_backend_sched_get_n_splits(c.s.sched), 2);

    struct Seen {
        std::vector<ggml_backend_t> backends;
        ggml_tensor* y;
        std::vector<std::vector<float>> y_seen;
    } seen{{}, c.y, {}};
    ggml_backend_sched_set_compute_callback(
        c.s.sched,
        [](ggml_backend_t backend, void* user) {
            auto* sn = static_cast<Seen*>(user);
            sn->backends.push_back(backend);
            // y is read on both calls. At the first it has not been computed and its contents are
            // undefined, which is why only the second reading is compared.
            sn->y_seen.push_back(read(sn->y));
        },
        &seen);
    ASSERT_EQ(ggml_backend_sched_graph_compute(c.s.sched, c.s.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(seen.backends, (std::vector<ggml_backend_t>{c.s.backends[0], c.s.backends[1]}));
    ASSERT_EQ(seen.y_seen.size(), 2u);
    EXPECT_EQ(seen.y_seen[1], (std::vector<float>{3, 4})); // the first split ran before the second's callback
    EXPECT_EQ(read(c.z), (std::vector<float>{6, 8}));

    // A null callback removes the hook, so the second compute leaves the two recorded calls as
    // they are.
    ggml_backend_sched_set_compute_callback(c.s.sched, nullptr, nullptr);
    ASSERT_EQ(ggml_backend_sched_graph_compute(c.s.sched, c.s.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(seen.backends.size(), 2u);
}

TEST(ExtSched, EvaluationCallbackStoppingAbortsTheCompute) {
    TwoDeviceChain c;
    // With ask true the answer true requests the node; with ask false the answer false stops the
    // compute. So y is computed on the first device and the second device does not start.
    ggml_backend_sched_set_eval_callback(
        c.s.sched, [](ggml_tensor*, bool ask, void*) { return ask; }, nullptr); // observe all, stop at the first
    ASSERT_TRUE(c.allocate());
    EXPECT_EQ(ggml_backend_sched_graph_compute(c.s.sched, c.s.graph), GGML_STATUS_ABORTED);
    EXPECT_EQ(simulated_graph_computes(c.a), 1u);
    EXPECT_EQ(simulated_graph_computes(c.b), 0u);
}

TEST(ExtSched, PlanWorkspacesCountInTheBufferSizes) {
    SimulatedDeviceConfig config;
    config.alignment = 64;
    // Results come back through pointers because ASSERT_TRUE needs a function that returns void.
    auto sizes_for   = [&](bool with_kernel, size_t* reserved, size_t* allocated) {
        ggml_backend_dev_t dev = fresh_device(config);
        if (with_kernel) {
            ToyKernel k = toy("scale_ws", GGML_OP_SCALE);
            k.prepare   = [](ggml_tensor* const*, int, void**, size_t* ws) {
                *ws = 1000;
                return GGML_STATUS_SUCCESS;
            };
            ToyKernel::add(dev, k);
        }
        Weights w(dev, {{1, 2, 3, 4}});
        Sched s({dev});
        ggml_build_forward_expand(s.graph, ggml_add(s.ctx, ggml_scale(s.ctx, w.tensors[0], 2.0f), w.tensors[0]));
        size_t sizes[2] = {0, 0};
        ggml_backend_sched_reserve_size(s.sched, s.graph, sizes);
        *reserved = sizes[0];
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, s.graph));
        *allocated = ggml_backend_sched_get_buffer_size(s.sched, s.backends[0]);
    };
    size_t plain_reserved = 0, plain_allocated = 0, reserved = 0, allocated = 0;
    sizes_for(false, &plain_reserved, &plain_allocated);
    sizes_for(true, &reserved, &allocated);
    // The 1000 bytes round up to 16 blocks of the 64-byte alignment, 1024. The same increase over
    // the run without a kernel must show in the estimate and in the buffer really allocated.
    EXPECT_EQ(reserved, plain_reserved + 1024);
    EXPECT_EQ(allocated, plain_allocated + 1024);
}

TEST(ExtSched, FusedRunsGetNoMemoryForTheirInnerNodes) {
    ScaleAddGraph g;
    int reallocs = 0;
    ggml_backend_sched_set_realloc_callback(
        g.s.sched, [](ggml_backend_sched_t, ggml_cgraph*, bool, bool, void* user) { ++*static_cast<int*>(user); },
        &reallocs);
    for (int run = 0; run < 2; ++run) {
        // A scheduler has to be reset before it allocates a graph again, so the second round
        // repeats the planning and must leave the scale without memory once more.
        ggml_backend_sched_reset(g.s.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(g.s.sched, g.s.graph));
        EXPECT_EQ(g.sc->data, nullptr);
        EXPECT_EQ(g.sc->buffer, nullptr);
        EXPECT_NE(g.t->data, nullptr);
        ASSERT_EQ(ggml_backend_sched_graph_compute(g.s.sched, g.s.graph), GGML_STATUS_SUCCESS);
        EXPECT_EQ(read(g.u), (std::vector<float>{3, 12, 27, 48}));
    }
    EXPECT_EQ(reallocs, 1); // the skipped node does not force a new reservation
    EXPECT_EQ(g.kernel->executed_sizes, (std::vector<int>{2, 2}));
}

TEST(ExtSched, TwoBufferCopiesOrAnEvaluationCallbackNeverFuse) {
    // The first round has several buffer copies and no callback, the second a single copy and a
    // callback, so each reason against fusion is tested alone.
    for (bool parallel : {true, false}) {
        ScaleAddGraph g(parallel);
        if (!parallel) {
            ggml_backend_sched_set_eval_callback(g.s.sched, [](ggml_tensor*, bool, void*) { return true; }, nullptr);
        }
        // Nothing was allocated beforehand, so this call also plans and allocates the graph. In
        // the second round the callback is therefore already known when fusion is decided.
        ASSERT_EQ(ggml_backend_sched_graph_compute(g.s.sched, g.s.graph), GGML_STATUS_SUCCESS) << parallel;
        EXPECT_NE(g.sc->data, nullptr) << parallel;
        EXPECT_EQ(g.kernel->executed_sizes, std::vector<int>{1}) << parallel;
        EXPECT_EQ(read(g.u), (std::vector<float>{3, 12, 27, 48})) << parallel;
    }
}

TEST(ExtSched, NodesOfAFusedSplitCanBeObservedOnceACallbackIsSet) {
    ScaleAddGraph g;
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(g.s.sched, g.s.graph)); // planned with fusion
    ASSERT_EQ(g.sc->data, nullptr);

    struct Seen {
        std::vector<ggml_tensor*> asked;
        std::vector<std::vector<float>> observed;
    } seen;
    ggml_backend_sched_set_eval_callback(
        g.s.sched,
        [](ggml_tensor* node, bool ask, void* user) {
            auto* sn = static_cast<Seen*>(user);
            if (ask) {
                sn->asked.push_back(node);
            } else {
                sn->observed.push_back(read(node));
            }
            return true;
        },
        &seen);
    ASSERT_EQ(ggml_backend_sched_graph_compute(g.s.sched, g.s.graph), GGML_STATUS_SUCCESS);
    // The scale is not offered to the callback, because the plan gave it no memory to read. The
    // fused run is observed through its last node, t, whose values are complete once the kernel
    // returns.
    EXPECT_EQ(seen.asked, (std::vector<ggml_tensor*>{g.t, g.u}));
    EXPECT_EQ(seen.observed, (std::vector<std::vector<float>>{{3, 6, 9, 12}, {3, 12, 27, 48}}));
    EXPECT_EQ(g.kernel->executed_sizes, std::vector<int>{2});
}
