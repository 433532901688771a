// Graph utilities added to the tensor library: leaves, use counts, mapped
// copies, use-count copies, range computation and delaying a run of nodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"
#include "ggml-graph.h"
#include "graph_context.h"

using testing::HasSubstr;
using vx_test::GraphContext;

namespace {

// Builds small tensor graphs and checks the functions that list, count, copy, compute and reorder
// their nodes. Helpers turn nodes and leaves into vectors, so that one expectation compares a
// whole list by tensor pointer and order. The mapped-copy tests keep source and destination
// tensors in separate contexts and translate between them with a Mapping, most often starting from
// SmallGraph. Only the range test computes anything; the others look at graph structure alone.
// Refusals are tested as closely as successes, including that a refused mapped copy or move leaves
// the node list as it was.
std::vector<ggml_tensor*> nodes_of(ggml_cgraph* g) {
    std::vector<ggml_tensor*> v;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        v.push_back(ggml_graph_node(g, i));
    }
    return v;
}

std::vector<ggml_tensor*> leaves_of(ggml_cgraph* g) {
    std::vector<ggml_tensor*> v;
    for (int i = 0; i < ggml_graph_n_leafs(g); ++i) {
        v.push_back(ggml_graph_leaf(g, i));
    }
    return v;
}

// A mapping table: tensors absent from it map to null.
struct Mapping {
    std::unordered_map<ggml_tensor*, ggml_tensor*> table;
    // Static, so that it can be passed as a plain function pointer; the table arrives through
    // user, which must point to a Mapping. It uses find rather than operator[], so a lookup never
    // adds an entry.
    static ggml_tensor* map(ggml_tensor* t, void* user) {
        auto& table = static_cast<Mapping*>(user)->table;
        auto it     = table.find(t);
        return it == table.end() ? nullptr : it->second;
    }
};

// y = (a * b) + (a * c): a is used twice, the products once each.
struct SmallGraph {
    ggml_tensor *a, *b, *c, *ab, *ac, *y;
    ggml_cgraph* graph;
    explicit SmallGraph(GraphContext& ctx) {
        a     = ctx.f32(4);
        b     = ctx.f32(4);
        c     = ctx.f32(4);
        ab    = ggml_mul(ctx, a, b);
        ac    = ggml_mul(ctx, a, c);
        y     = ggml_add(ctx, ab, ac);
        graph = ggml_new_graph(ctx);
        // Expansion visits sources before the node that reads them, left to right. The nodes
        // therefore end up as ab, ac, y and the leaves as a, b, c, the order the tests rely on.
        ggml_build_forward_expand(graph, y);
    }
};

} // namespace

TEST(GraphUtils, LeavesAndUseCounts) {
    GraphContext ctx;
    SmallGraph s(ctx);
    ASSERT_EQ(ggml_graph_n_leafs(s.graph), 3);
    EXPECT_EQ(leaves_of(s.graph), (std::vector<ggml_tensor*>{s.a, s.b, s.c}));
    // Negative indices count from the end: with three leaves, -1 becomes 2 and -3 becomes 0.
    EXPECT_EQ(ggml_graph_leaf(s.graph, -1), s.c);
    EXPECT_EQ(ggml_graph_leaf(s.graph, -3), s.a);

    EXPECT_EQ(ggml_graph_use_count(s.graph, s.a), 2);
    EXPECT_EQ(ggml_graph_use_count(s.graph, s.b), 1);
    EXPECT_EQ(ggml_graph_use_count(s.graph, s.ab), 1);
    // Nothing in the graph reads y, so a member can have a count of 0 as well; the count alone
    // does not tell whether a tensor belongs to the graph.
    EXPECT_EQ(ggml_graph_use_count(s.graph, s.y), 0);
    EXPECT_EQ(ggml_graph_use_count(s.graph, ctx.f32(4)), 0); // not in the graph
    EXPECT_EQ(ggml_graph_use_count(s.graph, nullptr), 0);
    EXPECT_EQ(ggml_graph_use_count(nullptr, s.a), 0);

    ggml_tensor* extra = ctx.f32(4);
    ggml_graph_add_leaf(s.graph, extra);
    EXPECT_EQ(ggml_graph_leaf(s.graph, -1), extra);
    EXPECT_EQ(ggml_graph_n_leafs(s.graph), 4);
}

TEST(GraphUtilsDeathTest, LeafContractsAbort) {
    // The threadsafe style starts the test again in a new process for each death check, so an
    // abort there leaves this process and its graphs untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the first abort, so that ggml skips its backtrace and the child ends with just
    // the assertion message.
    setenv("GGML_NO_BACKTRACE", "1", 1);
    GraphContext ctx;
    SmallGraph s(ctx);
    // With three leaves, -4 becomes -1 and is still out of range, while 3 is one past the last
    // index.
    EXPECT_DEATH(ggml_graph_leaf(s.graph, -4), HasSubstr("index >= 0 && index < graph->n_leafs"));
    EXPECT_DEATH(ggml_graph_leaf(s.graph, 3), HasSubstr("index >= 0 && index < graph->n_leafs"));
    EXPECT_DEATH(ggml_graph_add_leaf(s.graph, nullptr), HasSubstr("tensor && graph->n_leafs < graph->size"));
    // A capacity of 1 leaves room for one leaf, so the second one below trips the size check even
    // though the tensor itself is valid.
    ggml_cgraph* full = ggml_new_graph_custom(ctx, 1, false);
    ggml_graph_add_leaf(full, s.a);
    EXPECT_DEATH(ggml_graph_add_leaf(full, s.b), HasSubstr("tensor && graph->n_leafs < graph->size"));
}

TEST(GraphUtils, MappedCopyCarriesOrderLeavesAndUseCounts) {
    GraphContext src_ctx;
    GraphContext dst_ctx;
    SmallGraph s(src_ctx);
    Mapping m;
    for (ggml_tensor* t : {s.a, s.b, s.c, s.ab, s.ac, s.y}) {
        // A duplicate has the type and shape of its original but no operation or sources. The
        // order and use counts expected below must therefore come from the source graph and the
        // mapping, not from links between the duplicates.
        m.table[t] = ggml_dup_tensor(dst_ctx, t);
    }
    ggml_cgraph* dst = ggml_new_graph(dst_ctx);
    ggml_build_forward_expand(dst, ggml_neg(dst_ctx, dst_ctx.f32(4))); // old content is replaced

    ASSERT_TRUE(ggml_graph_cpy_mapped(s.graph, dst, Mapping::map, &m));
    EXPECT_EQ(nodes_of(dst), (std::vector<ggml_tensor*>{m.table[s.ab], m.table[s.ac], m.table[s.y]}));
    EXPECT_EQ(leaves_of(dst), (std::vector<ggml_tensor*>{m.table[s.a], m.table[s.b], m.table[s.c]}));
    EXPECT_EQ(ggml_graph_use_count(dst, m.table[s.a]), 2);
    EXPECT_EQ(ggml_graph_use_count(dst, m.table[s.ac]), 1);
    // Counts are kept under the mapped tensors; the original a is unknown to the copy.
    EXPECT_EQ(ggml_graph_use_count(dst, s.a), 0);
}

TEST(GraphUtils, MappedCopyFailuresLeaveDestinationAlone) {
    GraphContext src_ctx;
    GraphContext dst_ctx;
    SmallGraph s(src_ctx);
    // Each call makes new duplicates, so what one case changes in its mapping cannot reach the
    // next case.
    auto full_mapping = [&] {
        Mapping m;
        for (ggml_tensor* t : {s.a, s.b, s.c, s.ab, s.ac, s.y}) {
            m.table[t] = ggml_dup_tensor(dst_ctx, t);
        }
        return m;
    };
    // One node and one leaf, small enough to fit even the destination of capacity 2. Finding
    // exactly this content afterwards shows that a refused copy changed nothing.
    ggml_tensor* marker = ggml_neg(dst_ctx, dst_ctx.f32(4));

    struct Case {
        const char* what;
        std::function<void(Mapping&)> change;
        int capacity;
        bool grads;
    };
    // Each case breaks one condition and keeps the others valid. Capacity 16 has ample room for
    // the three nodes and three leaves, while 2 cannot hold the three nodes.
    const Case cases[] = {
        {"two nodes map to one tensor", [&](Mapping& m) { m.table[s.ac] = m.table[s.ab]; }, 16, false},
        {"a leaf maps to a node's tensor", [&](Mapping& m) { m.table[s.c] = m.table[s.y]; }, 16, false},
        {"a node maps to nothing", [&](Mapping& m) { m.table.erase(s.ab); }, 16, false},
        {"a leaf maps to nothing", [&](Mapping& m) { m.table.erase(s.b); }, 16, false},
        {"destination too small", [](Mapping&) {}, 2, false},
        {"destination with gradients", [](Mapping&) {}, 16, true},
    };
    for (const Case& c : cases) {
        Mapping m = full_mapping();
        c.change(m);
        ggml_cgraph* dst = ggml_new_graph_custom(dst_ctx, c.capacity, c.grads);
        ggml_build_forward_expand(dst, marker);
        EXPECT_FALSE(ggml_graph_cpy_mapped(s.graph, dst, Mapping::map, &m)) << c.what;
        EXPECT_EQ(nodes_of(dst), std::vector<ggml_tensor*>{marker}) << c.what;
        // The count is checked along with the node list, because a copy that cleared the
        // bookkeeping before it failed would leave the list intact but give 0 here.
        EXPECT_EQ(ggml_graph_use_count(dst, marker->src[0]), 1) << c.what;
    }

    Mapping m = full_mapping();
    // Copying a graph onto itself is refused even with a complete mapping, as are a missing
    // callback and a missing source.
    EXPECT_FALSE(ggml_graph_cpy_mapped(s.graph, s.graph, Mapping::map, &m));
    EXPECT_FALSE(ggml_graph_cpy_mapped(s.graph, ggml_new_graph(dst_ctx), nullptr, &m));
    EXPECT_FALSE(ggml_graph_cpy_mapped(nullptr, ggml_new_graph(dst_ctx), Mapping::map, &m));
}

TEST(GraphUtils, MappedCopyDropsSourcesMappedToNothing) {
    GraphContext src_ctx;
    GraphContext dst_ctx;
    // The graph holds only y = neg(view of base); base is reached through the view.
    ggml_tensor* base = src_ctx.f32(8);
    ggml_tensor* view = ggml_view_1d(src_ctx, base, 4, 0);
    ggml_tensor* y    = ggml_neg(src_ctx, view);
    ggml_cgraph* src  = ggml_new_graph(src_ctx);
    ggml_build_forward_expand(src, y);
    ASSERT_EQ(nodes_of(src), (std::vector<ggml_tensor*>{view, y}));

    Mapping m;
    m.table[view]    = ggml_dup_tensor(dst_ctx, view);
    m.table[y]       = ggml_dup_tensor(dst_ctx, y);
    m.table[base]    = ggml_dup_tensor(dst_ctx, base);
    ggml_cgraph* dst = ggml_new_graph(dst_ctx);

    // base is also a leaf: mapping it to nothing fails ...
    Mapping without_leaf = m;
    without_leaf.table.erase(base);
    EXPECT_FALSE(ggml_graph_cpy_mapped(src, dst, Mapping::map, &without_leaf));

    // ... but reached only as a view source it is simply left out.
    ggml_cgraph* nodes_only = ggml_new_graph(src_ctx);
    ggml_graph_add_node(nodes_only, view);
    ggml_graph_add_node(nodes_only, y);
    // Nodes added by hand carry no use counts. They are taken from src here, so that view has the
    // count of 1 that the mapped copy is expected to pass on.
    ASSERT_TRUE(ggml_graph_cpy_use_counts(src, nodes_only));
    ASSERT_TRUE(ggml_graph_cpy_mapped(nodes_only, dst, Mapping::map, &without_leaf));
    EXPECT_EQ(nodes_of(dst), (std::vector<ggml_tensor*>{m.table[view], m.table[y]}));
    EXPECT_TRUE(leaves_of(dst).empty());
    EXPECT_EQ(ggml_graph_use_count(dst, m.table[view]), 1);

    // A source tensor mapping onto a tensor another one already produced fails.
    Mapping clash     = without_leaf;
    // Here base maps to the tensor that already stands for y. Leaving a source out is allowed, but
    // two different tensors sharing one target is not.
    clash.table[base] = m.table[y];
    EXPECT_FALSE(ggml_graph_cpy_mapped(nodes_only, dst, Mapping::map, &clash));
}

TEST(GraphUtils, UseCountCopyNeedsRoom) {
    GraphContext ctx;
    SmallGraph s(ctx);

    // A copy of the node list without bookkeeping gets the counts.
    ggml_cgraph* plain = ggml_new_graph(ctx);
    // Adding a node only appends it to the list, which is why the count of a is still 0 before the
    // copy.
    for (ggml_tensor* n : nodes_of(s.graph)) {
        ggml_graph_add_node(plain, n);
    }
    ggml_graph_add_leaf(plain, s.a);
    EXPECT_EQ(ggml_graph_use_count(plain, s.a), 0);
    ASSERT_TRUE(ggml_graph_cpy_use_counts(s.graph, plain));
    EXPECT_EQ(ggml_graph_use_count(plain, s.a), 2);
    EXPECT_EQ(ggml_graph_use_count(plain, s.ab), 1);
    EXPECT_EQ(ggml_graph_use_count(plain, s.b), 0); // not a member of plain

    // A graph of capacity 1 has two hash slots, both taken by its own tensors.
    ggml_tensor* u   = ctx.f32(4);
    ggml_cgraph* tiny = ggml_new_graph_custom(ctx, 1, false);
    ggml_build_forward_expand(tiny, ggml_neg(ctx, u));
    // Writing through the node array bypasses the hash set, so neg(u) and u still hold both slots
    // and y has nowhere to store its count.
    ggml_graph_nodes(tiny)[0] = s.y; // a member the hash set does not hold
    EXPECT_FALSE(ggml_graph_cpy_use_counts(s.graph, tiny));
    // Members already held need no slot: their counts are overwritten.
    ggml_tensor* v     = ctx.f32(4);
    ggml_tensor* neg_v = ggml_neg(ctx, v);
    ggml_cgraph* held  = ggml_new_graph_custom(ctx, 1, false);
    ggml_build_forward_expand(held, neg_v); // slots: neg_v, v
    ggml_cgraph* twice = ggml_new_graph(ctx);
    // The addition reads neg_v through both of its sources, which counts as two uses. In held
    // nothing reads it, so its count there goes from 0 to 2.
    ggml_build_forward_expand(twice, ggml_add(ctx, neg_v, neg_v));
    EXPECT_EQ(ggml_graph_use_count(held, neg_v), 0);
    ASSERT_TRUE(ggml_graph_cpy_use_counts(twice, held));
    EXPECT_EQ(ggml_graph_use_count(held, neg_v), 2);
    // With free slots a new member gets one.
    ggml_cgraph* roomy = ggml_new_graph_custom(ctx, 1, false);
    ggml_graph_add_node(roomy, s.ab);
    ASSERT_TRUE(ggml_graph_cpy_use_counts(s.graph, roomy));
    EXPECT_EQ(ggml_graph_use_count(roomy, s.ab), 1);

    // A null graph on either side is reported as false rather than aborting, unlike the leaf
    // functions above.
    EXPECT_FALSE(ggml_graph_cpy_use_counts(nullptr, plain));
    EXPECT_FALSE(ggml_graph_cpy_use_counts(s.graph, nullptr));
}

TEST(GraphUtils, ComputeRange) {
    GraphContext ctx;
    ggml_tensor* a   = ctx.f32(4);
    ggml_tensor* b   = ctx.f32(4);
    ggml_tensor* sum = ggml_add(ctx, a, b);
    ggml_tensor* out = ggml_scale(ctx, sum, 2.0f);
    ggml_cgraph* g   = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ASSERT_EQ(ggml_graph_n_nodes(g), 2);

    ggml_backend_t cpu           = ggml_backend_cpu_init();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    // The results are zeroed so that a node that was not computed can be told from one that was.
    const float av[4] = {1, 2, 3, 4}, bv[4] = {10, 20, 30, 40}, zero[4] = {};
    ggml_backend_tensor_set(a, av, 0, sizeof(av));
    ggml_backend_tensor_set(b, bv, 0, sizeof(bv));
    ggml_backend_tensor_set(sum, zero, 0, sizeof(zero));
    ggml_backend_tensor_set(out, zero, 0, sizeof(zero));
    auto read = [](ggml_tensor* t, int i) {
        float v[4];
        ggml_backend_tensor_get(t, v, 0, sizeof(v));
        return v[i];
    };

    // A range includes its start and excludes its end: 1 to 1 is empty and still succeeds, and 0
    // to 1 computes just sum. The last elements give 4 + 40 = 44.
    EXPECT_EQ(ggml_backend_graph_compute_async_range(cpu, g, 1, 1), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_backend_graph_compute_async_range(cpu, g, 0, 1), GGML_STATUS_SUCCESS);
    // The range is started asynchronously, so results are read only after this call.
    ggml_backend_synchronize(cpu);
    EXPECT_EQ(read(sum, 3), 44.0f);
    EXPECT_EQ(read(out, 3), 0.0f); // outside the range
    // This range computes only out and relies on the sum left in the buffer by the earlier call:
    // 44 * 2 = 88.
    EXPECT_EQ(ggml_backend_graph_compute_async_range(cpu, g, 1, 2), GGML_STATUS_SUCCESS);
    ggml_backend_synchronize(cpu);
    EXPECT_EQ(read(out, 3), 88.0f);

    // The graph has two nodes, so these ranges start below 0, start after their end, and end past
    // the last node.
    for (auto [start, end] : {std::pair{-1, 1}, std::pair{2, 1}, std::pair{0, 3}}) {
        EXPECT_EQ(ggml_backend_graph_compute_async_range(cpu, g, start, end), GGML_STATUS_FAILED)
            << start << ".." << end;
    }
    EXPECT_EQ(ggml_backend_graph_compute_async_range(nullptr, g, 0, 1), GGML_STATUS_FAILED);
    // The range 0 to 0 is empty, yet a missing graph still fails.
    EXPECT_EQ(ggml_backend_graph_compute_async_range(cpu, nullptr, 0, 0), GGML_STATUS_FAILED);

    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}

TEST(GraphUtils, DelayRun) {
    struct Case {
        const char* what;
        // builds the node list; returns (start, count, end)
        std::function<std::array<int, 3>(GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph*)> build;
        bool moved;
    };
    // In each triple, the run of count nodes from start is to move to just before end, and the
    // nodes it passes keep their order.
    const Case cases[] = {
        {"over unrelated pure nodes",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             // The run r moves over o1 and o2, which share no data with it, giving o1, o2, r, add.
             // It stops before add, which reads it.
             ggml_tensor* r  = ggml_scale(ctx, a, 2.f);
             ggml_tensor* o1 = ggml_scale(ctx, b, 3.f);
             ggml_tensor* o2 = ggml_mul(ctx, o1, b);
             ggml_build_forward_expand(g, ggml_add(ctx, r, o2)); // r, o1, o2, add
             return std::array<int, 3>{0, 1, 3};
         },
         true},
        {"over a node reading the run",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             // If r moved behind o, the product would be computed before its factor.
             ggml_tensor* r = ggml_scale(ctx, a, 2.f);
             ggml_tensor* o = ggml_mul(ctx, r, b);
             ggml_build_forward_expand(g, ggml_add(ctx, o, b)); // r, o, add
             return std::array<int, 3>{0, 1, 2};
         },
         false},
        {"over a node reading a view of the run",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             ggml_tensor* r = ggml_scale(ctx, a, 2.f);
             // The negation has the view as its source, not r, but reads the memory r writes.
             // Sources alone do not show this dependency.
             ggml_tensor* o = ggml_neg(ctx, ggml_view_1d(ctx, r, 2, 0));
             ggml_build_forward_expand(g, o); // r, view, neg
             return std::array<int, 3>{0, 1, 3};
         },
         false},
        {"over a node writing into what the run reads",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             ggml_tensor* r = ggml_scale(ctx, a, 2.f);
             // No source links w to r, but w overwrites a. With a = 1 and b = 10, r is 2 in the
             // original order and would become 2 * 11 = 22 behind w.
             ggml_tensor* w = ggml_add_inplace(ctx, a, b);
             ggml_build_forward_expand(g, r);
             ggml_build_forward_expand(g, w); // r, w
             return std::array<int, 3>{0, 1, 2};
         },
         false},
        {"a run updating its own result in place",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             ggml_tensor* r  = ggml_scale(ctx, a, 2.f);
             // The in-place write to r stays inside the run, and r2 still follows r after the
             // move. The passed node o reads only b, so the result is o, r, r2.
             ggml_tensor* r2 = ggml_add_inplace(ctx, r, b);
             ggml_tensor* o  = ggml_scale(ctx, b, 3.f);
             ggml_build_forward_expand(g, r2);
             ggml_build_forward_expand(g, o); // r, r2, o
             return std::array<int, 3>{0, 2, 3};
         },
         true},
        {"a run of an operation not known to be pure",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             // The two nodes share no data, so the operation of the run is the only ground for
             // refusal.
             ggml_tensor* r = ggml_sum_rows(ctx, a);
             ggml_tensor* o = ggml_scale(ctx, b, 3.f);
             ggml_build_forward_expand(g, r);
             ggml_build_forward_expand(g, o);
             return std::array<int, 3>{0, 1, 2};
         },
         false},
        {"end inside the run",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             // The run covers indices 0 and 1, so the smallest valid end is 2.
             ggml_build_forward_expand(g, ggml_scale(ctx, ggml_scale(ctx, a, 2.f), 2.f));
             return std::array<int, 3>{0, 2, 1};
         },
         false},
        {"run past the last node",
         [](GraphContext& ctx, ggml_tensor* a, ggml_tensor* b, ggml_cgraph* g) {
             // There is one node, so a run of two reaches beyond the list.
             ggml_build_forward_expand(g, ggml_scale(ctx, a, 2.f));
             return std::array<int, 3>{0, 2, 2};
         },
         false},
    };
    for (const Case& c : cases) {
        GraphContext ctx;
        ggml_cgraph* g           = ggml_new_graph(ctx);
        auto [start, count, end] = c.build(ctx, ctx.f32(4), ctx.f32(4), g);
        // Taken after the build, since that is what fills the graph; a refused move must give back
        // exactly this list.
        const std::vector<ggml_tensor*> before = nodes_of(g);
        EXPECT_EQ(ggml_ext_graph_delay(g, start, count, end), c.moved) << c.what;
        std::vector<ggml_tensor*> expected = before;
        if (c.moved) {
            // The expected order comes from an independent rotation: for start 0, count 2 and end
            // 3, the list r, r2, o becomes o, r, r2.
            std::rotate(expected.begin() + start, expected.begin() + start + count, expected.begin() + end);
        }
        EXPECT_EQ(nodes_of(g), expected) << c.what;
    }

    GraphContext ctx;
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, ggml_scale(ctx, ctx.f32(4), 2.f));
    // An end equal to start + count counts as success with the order unchanged, whereas an empty
    // run, a negative start or a null graph is refused.
    EXPECT_TRUE(ggml_ext_graph_delay(g, 0, 1, 1)); // nothing to move over
    EXPECT_FALSE(ggml_ext_graph_delay(g, 0, 0, 1));
    EXPECT_FALSE(ggml_ext_graph_delay(g, -1, 1, 1));
    EXPECT_FALSE(ggml_ext_graph_delay(nullptr, 0, 1, 1));
}
