// A random graph of a few hundred nodes with extension nodes computes the same
// bits through a plan on the CPU back-end, through the scheduler (CPU alone,
// and a simulated GPU with the CPU, where fused runs happen), and as the
// equivalent stock graph computed by the CPU back-end's own function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-cpu.h"
#include "ggml-ext-plan.h"
#include "toy_kernel.h"

using namespace vx_test;

namespace {

constexpr int64_t N = 16; // every tensor is N x N

// "test.double.v1": 2 x, computed by a CPU kernel through the parallel
// procedure; a double followed by an ADD that reads it is computed as one step.
ggml_ext_op_t double_op() {
    static ggml_ext_op_t op = [] {
        ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, "test.double.v1", 0,
                                 [](ggml_tensor* const* srcs, int n, const void*, ggml_ext_tensor_desc* out) {
                                     // The result takes the type and shape of its one source; for
                                     // another source count or a type other than F32, inference
                                     // refuses.
                                     if (n != 1 || srcs[0]->type != GGML_TYPE_F32) return false;
                                     out->type = GGML_TYPE_F32;
                                     for (int i = 0; i < 4; ++i) out->ne[i] = srcs[0]->ne[i];
                                     return true;
                                 }};
        return ggml_ext_register_op(&desc);
    }();
    return op;
}

// Reads element i of a source, but replaces the doubled node by twice its own source. The fused
// step depends on this, because there the doubled tensor's data has not been written.
float value_of(const ggml_tensor* src, const ggml_tensor* doubled, int64_t i) {
    if (src == doubled) {
        return 2.0f * static_cast<const float*>(doubled->src[0]->data)[i];
    }
    return static_cast<const float*>(src->data)[i];
}

// Splits the elements by stride rather than by row: with 256 elements and nth = 4, thread 1 writes
// 1, 5, 9 up to 253. Passing the node as both arguments makes value_of take its doubling branch.
void double_rows(ggml_tensor* node, int ith, int nth, void*) {
    for (int64_t i = ith; i < ggml_nelements(node); i += nth) {
        static_cast<float*>(node->data)[i] = value_of(node, node, i);
    }
}

// Writes the ADD's result straight from the input of the double. Each side is resolved on its own,
// so the double may be either source or both, which gives 4 x.
void double_then_add(ggml_tensor* add, int ith, int nth, void* doubled) {
    const auto* d = static_cast<const ggml_tensor*>(doubled);
    for (int64_t i = ith; i < ggml_nelements(add); i += nth) {
        static_cast<float*>(add->data)[i] = value_of(add->src[0], d, i) + value_of(add->src[1], d, i);
    }
}

struct KernelCounts {
    int single = 0;
    int fused  = 0;
};
KernelCounts g_counts;

// Registered once on the CPU device.
void register_double_kernel() {
    static const bool registered = [] {
        ToyKernel k = toy("test.double.cpu.v1", GGML_OP_CUSTOM);
        k.custom_op = double_op();
        k.supports  = [](const ggml_tensor* node) {
            return ggml_is_contiguous(node) && ggml_is_contiguous(node->src[0]) &&
                   ggml_are_same_shape(node, node->src[0]);
        };
        // Returns how many nodes one step covers: 2 for a double and the ADD right after it, 0 for
        // no match.
        k.fusion_match = [](ggml_cgraph* g, int i) {
            if (i + 1 >= ggml_graph_n_nodes(g)) return 0;
            ggml_tensor* d   = ggml_graph_node(g, i);
            ggml_tensor* add = ggml_graph_node(g, i + 1);
            const bool reads = add->op == GGML_OP_ADD && (add->src[0] == d || add->src[1] == d);
            // ggml_add may broadcast its second source; the flat loop can't, so both sources must
            // have the same shape. The double's own source is checked too, since the fused step
            // reads it in place of the double.
            return reads && ggml_are_same_shape(add->src[0], add->src[1]) && ggml_is_contiguous(add->src[0]) &&
                           ggml_is_contiguous(add->src[1]) && ggml_is_contiguous(add) && ggml_is_contiguous(d->src[0])
                       ? 2
                       : 0;
        };
        k.execute = [](const ggml_ext_execution_context* ctx, ggml_tensor* const* nodes, int n, void*) {
            auto parallel = reinterpret_cast<ggml_ext_cpu_parallel_t>(ggml_backend_reg_get_proc_address(
                ggml_backend_dev_backend_reg(ggml_backend_get_device(ctx->backend)), GGML_EXT_CPU_PARALLEL_PROC));
            if (parallel == nullptr) {
                return GGML_STATUS_FAILED;
            }
            if (n == 1) {
                ++g_counts.single;
                return parallel(ctx->backend, nodes[0], double_rows, nullptr);
            }
            ++g_counts.fused;
            // The ADD is the node written, and the double goes along as user data so that value_of
            // can recognise it among the sources.
            return parallel(ctx->backend, nodes[1], double_then_add, nodes[0]);
        };
        ggml_backend_dev_t cpu = ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0);
        return ToyKernel::add(cpu, k) != nullptr;
    }();
    ASSERT_TRUE(registered);
}

// One random graph, built with the extension operation or its stock
// equivalent; leaves are allocated in buffers of their own.
struct RandomGraph {
    // The same seed must give the same graph for both values of extension. That holds because the
    // choice between them draws no random number; a draw on one side only would shift the later
    // ones.
    RandomGraph(unsigned seed, bool extension, ggml_backend_buffer_type_t weight_buft) {
        ctx_leaves = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
        ctx_w      = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
        ctx        = ggml_init({ggml_tensor_overhead() * 2048 + ggml_graph_overhead_custom(2048, false), nullptr, true});
        graph      = ggml_new_graph_custom(ctx, 2048, false);

        std::mt19937 rng(seed);
        std::vector<ggml_tensor*> pool;
        for (int i = 0; i < 6; ++i) {
            pool.push_back(ggml_new_tensor_2d(ctx_leaves, GGML_TYPE_F32, N, N));
        }
        for (int i = 0; i < 4; ++i) {
            pool.push_back(ggml_new_tensor_2d(ctx_w, GGML_TYPE_F32, N, N));
        }
        inputs = pool;
        in_buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx_leaves, ggml_backend_cpu_buffer_type());
        w_buf  = ggml_backend_alloc_ctx_tensors_from_buft(ctx_w, weight_buft);
        // The scheduler uses the weights mark to run an operation where its weight lies, so the
        // leaves in w_buf pull work towards the back-end of weight_buft.
        ggml_backend_buffer_set_usage(in_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        ggml_backend_buffer_set_usage(w_buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::uniform_real_distribution<float> values(-1.0f, 1.0f);
        for (ggml_tensor* t : inputs) {
            std::vector<float> v(N * N);
            for (float& x : v) x = values(rng);
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }

        auto pick = [&]() {
            // Picks among the newest 12 tensors, or the 10 leaves at the start. back = 0 is the
            // newest; the bias makes long dependency chains.
            const size_t back = rng() % std::min<size_t>(pool.size(), 12);
            return pool[pool.size() - 1 - back];
        };
        auto doubled = [&](ggml_tensor* a) {
            return extension ? ggml_ext_op_create(ctx, double_op(), &a, 1, nullptr) : ggml_scale(ctx, a, 2.0f);
        };
        int created = 0;
        while (ggml_graph_n_nodes(graph) < 320) {
            // Two statements fix the order of the draws, and b is drawn even where the operation
            // ignores it.
            ggml_tensor* a = pick();
            ggml_tensor* b = pick();
            ggml_tensor* t = nullptr;
            switch (rng() % 11) {
                case 0: t = ggml_tanh(ctx, ggml_add(ctx, a, b)); break;
                case 1: t = ggml_mul(ctx, a, b); break;
                case 2: t = ggml_scale(ctx, a, 0.5f); break;
                case 3: t = ggml_tanh(ctx, a); break;
                case 4: t = ggml_neg(ctx, a); break;
                // Each matrix element sums N products, so the factor 1/16 turns it into a mean and
                // keeps values from growing: inputs within [-1, 1] stay there.
                case 5: t = ggml_scale(ctx, ggml_mul_mat(ctx, a, b), 1.0f / N); break;
                case 6: t = ggml_soft_max(ctx, a); break;
                // Copying the transposed view makes the result contiguous, as the kernel and later
                // matrix products require.
                case 7: t = ggml_cont(ctx, ggml_transpose(ctx, a)); break;
                case 8: t = doubled(a); break;
                // The double and the ADD become neighbours in the graph, since b is already in it
                // or is a leaf; this is the pair that can fuse.
                case 9: t = ggml_add(ctx, doubled(a), b); break;
                default: t = ggml_sub(ctx, a, b); break;
            }
            // Every seventh result is marked as an output, which keeps the allocator from reusing
            // its memory before results() reads it.
            if (++created % 7 == 0) {
                ggml_set_output(t);
                outputs.push_back(t);
            }
            ggml_build_forward_expand(graph, t);
            pool.push_back(t);
        }
        ggml_set_output(pool.back());
        outputs.push_back(pool.back());
    }
    ~RandomGraph() {
        ggml_backend_buffer_free(in_buf);
        ggml_backend_buffer_free(w_buf);
        ggml_free(ctx);
        ggml_free(ctx_leaves);
        ggml_free(ctx_w);
    }
    // Returns raw bytes, so comparison is by bits: 0.0 and -0.0 would differ. Call it while the
    // allocator or scheduler that holds the nodes' data still lives.
    std::vector<std::vector<uint8_t>> results() const {
        std::vector<std::vector<uint8_t>> r;
        for (const ggml_tensor* t : outputs) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
            r.push_back(std::move(bytes));
        }
        return r;
    }

    ggml_context* ctx_leaves;
    ggml_context* ctx_w;
    ggml_context* ctx;
    ggml_cgraph* graph;
    ggml_backend_buffer_t in_buf;
    ggml_backend_buffer_t w_buf;
    std::vector<ggml_tensor*> inputs;
    std::vector<ggml_tensor*> outputs;
};

// Allocates the graph's nodes on the CPU and computes it; `stock` calls the
// CPU back-end's own function, otherwise the back-end layer (through a plan).
std::vector<std::vector<uint8_t>> compute_on_cpu(RandomGraph& g, bool stock) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 4);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    const ggml_status status =
        stock ? cpu->iface.graph_compute(cpu, g.graph) : ggml_backend_graph_compute(cpu, g.graph);
    EXPECT_EQ(status, GGML_STATUS_SUCCESS);
    auto r = g.results();
    ggml_gallocr_free(alloc);
    ggml_backend_free(cpu);
    return r;
}

// A null gpu means the CPU alone. The order in backends is the scheduler's priority, and the CPU
// has to come last.
std::vector<std::vector<uint8_t>> compute_with_sched(RandomGraph& g, ggml_backend_dev_t gpu, int* splits) {
    std::vector<ggml_backend_t> backends;
    if (gpu != nullptr) {
        backends.push_back(ggml_backend_dev_init(gpu, nullptr));
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 4);
    backends.push_back(cpu);
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, (int)backends.size(), 4096, false, false);
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    *splits = ggml_backend_sched_get_n_splits(sched);
    // Read before the scheduler is freed, as it owns the nodes' buffers; the scheduler in turn
    // goes before the back-ends it uses.
    auto r  = g.results();
    ggml_backend_sched_free(sched);
    for (ggml_backend_t b : backends) {
        ggml_backend_free(b);
    }
    return r;
}

// Guards against an empty success: runs that overflow to the same NaN bytes would still compare
// equal. An empty list counts as finite.
bool all_finite(const std::vector<std::vector<uint8_t>>& results) {
    for (const auto& bytes : results) {
        for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
            float v;
            std::memcpy(&v, bytes.data() + i, sizeof(v));
            if (!std::isfinite(v)) return false;
        }
    }
    return true;
}

} // namespace

TEST(ExtRandomGraph, PlanSchedulerAndStockComputeAgreeBitForBit) {
    register_double_kernel();
    ggml_backend_dev_t gpu = fresh_device();
    for (unsigned seed : {1u, 2u, 3u}) {
        // Each run builds a graph of its own, because allocation writes data pointers into its
        // tensors.
        RandomGraph stock(seed, false, ggml_backend_cpu_buffer_type());
        const auto expected = compute_on_cpu(stock, true);
        ASSERT_GT(ggml_graph_n_nodes(stock.graph), 300);
        ASSERT_TRUE(all_finite(expected)) << seed;

        RandomGraph planned(seed, true, ggml_backend_cpu_buffer_type());
        g_counts = {};
        EXPECT_EQ(compute_on_cpu(planned, false), expected) << seed;
        EXPECT_GT(g_counts.single, 0) << seed;
        EXPECT_EQ(g_counts.fused, 0) << seed; // the back-end layer's plans do not fuse

        RandomGraph on_cpu(seed, true, ggml_backend_cpu_buffer_type());
        int splits = 0;
        g_counts   = {};
        EXPECT_EQ(compute_with_sched(on_cpu, nullptr, &splits), expected) << seed;
        EXPECT_GT(g_counts.fused, 0) << seed;

        RandomGraph mixed(seed, true, ggml_backend_dev_buffer_type(gpu));
        g_counts                  = {};
        // The device is shared by the three seeds and its counter runs on, so the growth is
        // checked.
        const uint64_t gpu_before = simulated_graph_computes(gpu);
        EXPECT_EQ(compute_with_sched(mixed, gpu, &splits), expected) << seed;
        // More than two splits means that work passes between the two back-ends repeatedly, not in
        // one block each.
        EXPECT_GT(splits, 2) << seed;
        EXPECT_GT(simulated_graph_computes(gpu), gpu_before) << seed;
        // Single and fused counts are summed because a split may separate a double from its ADD.
        EXPECT_GT(g_counts.single + g_counts.fused, 0) << seed;
    }
}
