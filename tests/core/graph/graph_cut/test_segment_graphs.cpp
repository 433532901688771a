// Graph fingerprints, segment graphs over the full graph's tensors, and
// compute-buffer measuring that leaves every tensor as it found it.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-graph.h"
#include "ggml.h"

namespace gc = vx::ggml_graph_cut;

namespace {

// Builds small ggml graphs in contexts without tensor memory, so tensors start with neither data
// nor buffer until a test asks a back-end for one. The layout tests build a graph twice, with at
// most one knob changed, and compare the resulting vectors. The segment tests take a snapshot of
// the full graph and compare it again after planning, measuring or running pieces of it. Buffers
// and back-ends are freed by hand at the end of a test, before the contexts that own the tensors
// go out of scope.
struct Context {
    ggml_context* ctx;
    Context() {
        ggml_init_params init = {32 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
    }
    ~Context() { ggml_free(ctx); }
};

// A small block: (x * w) reshaped, permuted, soft-maxed and scaled, plus a
// residual. Each knob changes one thing about the built graph.
struct Knobs {
    int64_t width     = 8;
    float scale       = 0.5f;
    float eps         = 1e-6f;
    bool swap_sources = false;
};

// With width 8, h goes from 8 x 4 to 4 x 8 for the soft max and back to 8 x 4, so that it matches
// x in the residual addition.
ggml_cgraph* build(ggml_context* ctx, const Knobs& k) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k.width, 4);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k.width, 4);
    ggml_set_name(x, "x");
    ggml_set_name(w, "w");
    // The product has the same values and shape in both orders, so only the wiring can make the
    // layouts differ.
    ggml_tensor* h = k.swap_sources ? ggml_mul(ctx, w, x) : ggml_mul(ctx, x, w);
    h              = ggml_rms_norm(ctx, h, k.eps);
    h              = ggml_cont(ctx, ggml_transpose(ctx, h));
    h              = ggml_scale(ctx, ggml_soft_max(ctx, h), k.scale);
    h              = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, h)), x);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, h);
    return gf;
}

using TensorState = std::tuple<ggml_backend_buffer_t, void*, void*, int32_t>;

// Lists leaves before nodes, each in graph order, so two snapshots of one graph line up element by
// element. Pointers and flags are compared, not the contents of tensor memory.
std::vector<TensorState> snapshot(ggml_cgraph* gf) {
    std::vector<TensorState> state;
    for (int i = 0; i < ggml_graph_n_leafs(gf); ++i) {
        ggml_tensor* t = ggml_graph_leaf(gf, i);
        state.emplace_back(t->buffer, t->data, t->extra, t->flags);
    }
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        ggml_tensor* t = ggml_graph_node(gf, i);
        state.emplace_back(t->buffer, t->data, t->extra, t->flags);
    }
    return state;
}

} // namespace

TEST(GraphLayout, EqualForRebuildsAndSensitiveToStructure) {
    Context a, b;
    const std::vector<uint64_t> base = gc::graph_layout(build(a.ctx, Knobs{}), false);
    // The two graphs live in different contexts, so equal layouts also show that tensor addresses
    // do not enter them.
    EXPECT_EQ(gc::graph_layout(build(b.ctx, Knobs{}), false), base);

    Knobs rescaled;
    rescaled.scale = 8.0f; // scale factors are left out on purpose
    EXPECT_EQ(gc::graph_layout(build(b.ctx, rescaled), false), base);

    const struct {
        const char* what;
        std::function<void(Knobs&)> change;
    } changes[] = {
        {"dimension", [](Knobs& k) { k.width = 16; }},
        {"operation parameter", [](Knobs& k) { k.eps = 1e-5f; }},
        {"source wiring", [](Knobs& k) { k.swap_sources = true; }},
    };
    for (const auto& c : changes) {
        Knobs k;
        c.change(k);
        EXPECT_NE(gc::graph_layout(build(b.ctx, k), false), base) << c.what;
    }
}

TEST(GraphLayout, CoversTensorsReachedOnlyThroughSourcesAndBufferDetails) {
    Context c;
    auto with_hidden = [&](int64_t hidden_width) {
        ggml_tensor* x      = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
        ggml_tensor* hidden = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, hidden_width);
        ggml_tensor* y      = ggml_add(c.ctx, x, x);
        ggml_cgraph* gf     = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(gf, y);
        // Done after the expansion, which would otherwise visit hidden and list it as a leaf.
        // ggml_add fills just src[0] and src[1], so slot 2 is free.
        y->src[2] = hidden; // in neither the leaf nor the node list
        return gf;
    };
    ggml_cgraph* g4 = with_hidden(4);
    EXPECT_EQ(ggml_graph_n_leafs(g4), 1);
    // Both graphs list the same single leaf and node shapes; only the width of hidden, 4 against
    // 5, can tell them apart.
    EXPECT_NE(gc::graph_layout(g4, false), gc::graph_layout(with_hidden(5), false));
    EXPECT_EQ(gc::graph_layout(g4, false), gc::graph_layout(with_hidden(4), false));

    // Buffer details tell an allocated graph from an unallocated one.
    Context d;
    ggml_cgraph* gf                  = build(d.ctx, Knobs{});
    // Taken before the allocation, which fills in buffers and data pointers on these same tensors.
    const std::vector<uint64_t> bare = gc::graph_layout(gf, true);
    ggml_backend_t cpu               = vx_backend_cpu_init();
    ggml_gallocr_t galloc            = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    EXPECT_NE(gc::graph_layout(gf, true), bare);
    EXPECT_EQ(gc::graph_layout(gf, false), gc::graph_layout(build(d.ctx, Knobs{}), false));
    ggml_gallocr_free(galloc);
    ggml_backend_free(cpu);
}

TEST(GraphLayout, TensorListKeepsFirstPositionsAcrossGrowth) {
    Context c;
    gc::GraphLayoutTensors list(1);
    // Room for 1 tensor means 2 slots, the same ratio that is checked again after growth.
    EXPECT_EQ(list.entries.size(), 2u);
    std::vector<ggml_tensor*> tensors;
    for (int i = 0; i < 300; ++i) {
        tensors.push_back(ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1));
        list.add(tensors.back());
        list.add(tensors.front()); // already listed: no change
        list.add(nullptr);
    }
    ASSERT_EQ(list.tensors, tensors);
    // For 300 tensors that is at least 600 slots, so the first 2 have been outgrown and the
    // positions below come from a larger table.
    EXPECT_GE(list.entries.size(), 2 * tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        // Positions start at 1, which leaves 0 free as the answer for null below.
        EXPECT_EQ(list.position(tensors[i]), i + 1);
    }
    EXPECT_EQ(list.position(nullptr), 0u);
}

// a = x * w is {10, 40, 90, 160}, and b adds its last two elements to the first two of w. The cut
// at a gives two segments. Their graphs refer to the tensors of gf itself, so a passes from the
// first to the second through the shared buffer and must be computed first.
TEST(SegmentGraph, BuiltOverFullGraphTensorsAndComputesTheSame) {
    Context c;
    ggml_tensor* x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_tensor* w = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_set_name(x, "x");
    ggml_set_name(w, "w");
    ggml_tensor* a = ggml_mul(c.ctx, x, w);
    gc::mark_graph_cut(a, "blk", "a");
    ggml_tensor* b    = ggml_add(c.ctx, ggml_view_1d(c.ctx, a, 2, 2 * sizeof(float)), ggml_view_1d(c.ctx, w, 2, 0));
    ggml_cgraph* gf   = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, b);
    ggml_backend_t cpu = vx_backend_cpu_init();
    // Naming w as a parameter makes it a kind 2 input of the last segment, while a arrives as kind
    // 1 from the earlier cut.
    gc::ParamTensorSet params{w};
    const gc::Plan plan = gc::build_plan(cpu, gf, params, nullptr);
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 2u);
    const gc::Segment& last = plan.segments[1];

    // All of it in one real buffer so the pieces can run one after another.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
    const float xs[] = {1, 2, 3, 4}, ws[] = {10, 20, 30, 40};
    ggml_backend_tensor_set(x, xs, 0, sizeof(xs));
    ggml_backend_tensor_set(w, ws, 0, sizeof(ws));

    // Taken after the allocation, so buffers and data pointers are already set and a later
    // difference comes from the segment graphs.
    const std::vector<TensorState> before = snapshot(gf);
    for (const gc::Segment& segment : plan.segments) {
        ggml_context* graph_ctx = nullptr;
        ggml_cgraph* sg         = gc::build_segment_graph(gf, segment, &graph_ctx);
        ASSERT_NE(graph_ctx, nullptr);
        EXPECT_EQ(ggml_graph_n_nodes(sg), static_cast<int>(segment.nodes.size()));
        for (size_t i = 0; i < segment.outputs.size(); ++i) {
            EXPECT_TRUE(gc::output_tensor(gf, segment, i)->flags & GGML_TENSOR_FLAG_OUTPUT);
        }
        for (int i = 0; i < ggml_graph_n_nodes(sg); ++i) {
            ggml_tensor* node = ggml_graph_node(sg, i);
            // Nothing in the first segment reads a, but the full graph does, through a view. The
            // count must still say so, because back-ends consult it when they fuse nodes and could
            // otherwise skip writing a.
            EXPECT_EQ(ggml_graph_use_count(sg, node), ggml_graph_use_count(gf, node));
        }
        ASSERT_EQ(ggml_backend_graph_compute(cpu, sg), GGML_STATUS_SUCCESS);
        // Frees the segment graph alone; its tensors belong to c.ctx and stay usable for the next
        // segment.
        ggml_free(graph_ctx);
    }
    // The final segment reads a (the cut) and w through views; its leaves are
    // the inputs followed by the view sources.
    ASSERT_EQ(last.inputs.size(), 2u);
    EXPECT_EQ(last.inputs[0].kind, 1);
    EXPECT_EQ(last.inputs[1].kind, 2);
    float out[2] = {};
    ggml_backend_tensor_get(b, out, 0, sizeof(out));
    EXPECT_FLOAT_EQ(out[0], 3 * 30 + 10);
    EXPECT_FLOAT_EQ(out[1], 4 * 40 + 20);
    // Output flags set by the segment graphs remain until the caller restores them.
    EXPECT_NE(snapshot(gf), before);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}

TEST(SegmentGraph, MeasuringLeavesTensorsUntouched) {
    Context c;
    ggml_backend_t cpu = vx_backend_cpu_init();
    // The weight lives in a real buffer; the input is unallocated.
    Context weights;
    ggml_tensor* w = ggml_new_tensor_1d(weights.ctx, GGML_TYPE_F32, 1024);
    ggml_set_name(w, "w");
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(weights.ctx, cpu);
    ggml_tensor* x             = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1024);
    ggml_set_name(x, "x");
    ggml_tensor* y = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1024); // unallocated weight
    ggml_set_name(y, "y");
    ggml_tensor* a = ggml_mul(c.ctx, x, w);
    gc::mark_graph_cut(a, "blk.0", "a");
    ggml_tensor* b = ggml_mul(c.ctx, a, ggml_view_1d(c.ctx, y, 1024, 0));
    gc::mark_graph_cut(b, "blk.1", "b");
    ggml_tensor* out = ggml_add(c.ctx, b, a);
    ggml_cgraph* gf  = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, out);

    // Taken before build_plan, which fills compute_bytes by measuring and must leave no trace
    // either.
    const std::vector<TensorState> before = snapshot(gf);
    const gc::Plan plan                   = gc::build_plan(cpu, gf, {w, y}, nullptr);
    ASSERT_TRUE(plan.valid);
    ASSERT_EQ(plan.segments.size(), 3u);
    EXPECT_EQ(snapshot(gf), before);
    // blk.1 reads only a cut output and a weight: it measures just its own node.
    EXPECT_EQ(plan.segments[1].compute_bytes, 4096u);
    EXPECT_EQ(gc::measure_segment_compute_buffer(cpu, gf, plan.segments[1], "unused"), 4096u);
    EXPECT_EQ(snapshot(gf), before);

    gc::Segment empty;
    // Inputs without any node need no compute memory, so the size is 0.
    empty.inputs = plan.segments[1].inputs;
    EXPECT_EQ(gc::measure_segment_compute_buffer(cpu, gf, empty, nullptr), 0u);
    ggml_backend_buffer_free(wbuf);
    ggml_backend_free(cpu);
}

TEST(SegmentGraph, LeafAndCacheHelpers) {
    Context c;
    ggml_tensor* x  = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor* y  = ggml_add(c.ctx, x, x);
    ggml_cgraph* gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, y);
    EXPECT_EQ(gc::leaf_count(gf), 1);
    EXPECT_EQ(gc::leaf_tensor(gf, 0), x);
    EXPECT_EQ(gc::leaf_tensor(gf, -1), nullptr);
    EXPECT_EQ(gc::leaf_tensor(gf, 1), nullptr);

    ggml_tensor* view     = ggml_view_1d(c.ctx, x, 2, 0);
    ggml_tensor* reshaped = ggml_reshape_1d(c.ctx, y, 8);
    ggml_tensor* doubled  = ggml_scale(c.ctx, reshaped, 2.0f);
    // The view spans 2 floats, or 8 bytes, but the size counted is that of the whole x: 4 * 2
    // floats, or 32 bytes.
    EXPECT_EQ(gc::cache_tensor_bytes(view), ggml_nbytes(x));
    EXPECT_EQ(gc::cache_tensor_bytes(nullptr), 0u);
    EXPECT_EQ(gc::tensor_buffer(nullptr), nullptr);
    // Unallocated chains of equal size lead back to their origin.
    EXPECT_EQ(gc::cache_source_tensor(doubled), x);
    EXPECT_EQ(gc::cache_source_tensor(view), x);
    EXPECT_EQ(gc::cache_source_tensor(nullptr), nullptr);

    ggml_backend_t cpu           = vx_backend_cpu_init();
    // Every tensor in the context gets memory here, so the walk from doubled, which reached x a
    // moment ago, now ends where it starts.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
    EXPECT_EQ(gc::tensor_buffer(view), buffer);
    EXPECT_EQ(gc::cache_source_tensor(doubled), doubled); // has a buffer of its own now
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}
