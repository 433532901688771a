// Cut plans: segments, inputs and keep sets of marked graphs, validation
// reasons, and the per-session plan cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml-graph.h"
#include "ggml.h"
#include "support/capture.h"

namespace gc = vx::ggml_graph_cut;

namespace {

constexpr int64_t kWidth = 1024; // 4 KiB per F32 tensor

// Holds one graph together with its context, back-end and weight set. The context is created with
// no_alloc, so plans are built from shapes and names alone. It frees the context and back-end in
// its destructor, so a copy would free them twice.
struct Fixture {
    ggml_context* ctx       = nullptr;
    ggml_backend_t backend  = nullptr;
    ggml_cgraph* gf         = nullptr;
    gc::ParamTensorSet params;

    Fixture() {
        ggml_init_params init = {64 * 1024 * 1024, nullptr, true};
        ctx                   = ggml_init(init);
        backend               = vx_backend_cpu_init();
    }
    ~Fixture() {
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    ggml_tensor* leaf(const char* name, int64_t width = kWidth) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        ggml_set_name(t, name);
        return t;
    }
    // Differs from a plain leaf only by its place in params. That alone makes the plan list it as
    // a weight and leave it out of the measured compute bytes.
    ggml_tensor* weight(const char* name, int64_t width = kWidth) {
        ggml_tensor* t = leaf(name, width);
        params.insert(t);
        return t;
    }
    // Has to run before leaf_index() and plan(), since both read gf, which is null until then.
    void finish(ggml_tensor* out) {
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
    }
    // The order of leaves follows the graph traversal, not the order of creation, so tests look
    // the index up instead of writing it down. A tensor that is not a leaf gives -1.
    int leaf_index(const ggml_tensor* t) const {
        for (int i = 0; i < ggml_graph_n_leafs(gf); ++i) {
            if (ggml_graph_leaf(gf, i) == t) {
                return i;
            }
        }
        return -1;
    }
    gc::Plan plan(const char* log_name = nullptr) { return gc::build_plan(backend, gf, params, log_name); }
};

using Input = gc::Segment::InputRef;

// The keep sets are unordered, so they are sorted before being compared with a fixed list.
std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
    std::vector<std::string> v(set.begin(), set.end());
    std::sort(v.begin(), v.end());
    return v;
}

// Kind 0 is a plain leaf, 1 the output of a cut node and 2 a weight. Leaves and weights carry a
// leaf index with node index -1, cut inputs the reverse, and the expected lists run in ascending
// kind.
void expect_inputs(const std::vector<Input>& actual, const std::vector<Input>& expected) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test goes
    // on with its other checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].kind, expected[i].kind) << i;
        EXPECT_EQ(actual[i].name, expected[i].name) << i;
        EXPECT_EQ(actual[i].leaf_index, expected[i].leaf_index) << i;
        EXPECT_EQ(actual[i].node_index, expected[i].node_index) << i;
    }
}

} // namespace

// The three-node chain: two marked blocks and an unmarked last node.
TEST(GraphCutPlan, ChainOfTwoBlocksAndFinalSegment) {
    Fixture f;
    ggml_tensor* x  = f.leaf("x");
    ggml_tensor* w1 = f.weight("w1");
    ggml_tensor* w2 = f.weight("w2");
    ggml_tensor* w3 = f.weight("w3");
    ggml_tensor* n0 = ggml_mul(f.ctx, x, w1);
    gc::mark_graph_cut(n0, "blk.0", "out");
    ggml_tensor* n1 = ggml_mul(f.ctx, n0, w2);
    gc::mark_graph_cut(n1, "blk.1", "out");
    ggml_tensor* n2 = ggml_mul(f.ctx, n1, w3);
    f.finish(n2);
    ASSERT_EQ(ggml_graph_n_nodes(f.gf), 3);

    const std::string cut0 = "ggml_runner_cut:blk.0|out|";
    const std::string cut1 = "ggml_runner_cut:blk.1|out|";
    const gc::Plan plan    = f.plan("runner");

    EXPECT_TRUE(plan.built);
    EXPECT_TRUE(plan.has_cuts);
    EXPECT_TRUE(plan.valid);
    EXPECT_EQ(plan.layout, gc::graph_layout(f.gf, false));
    EXPECT_EQ(plan.leaf_names.size(), 4u);
    EXPECT_EQ(plan.cut_nodes, (std::vector<std::pair<int32_t, std::string>>{{0, cut0}, {1, cut1}}));
    ASSERT_EQ(plan.segments.size(), 3u);

    const gc::Segment& s0 = plan.segments[0];
    EXPECT_EQ(s0.name, "blk.0");
    EXPECT_EQ(s0.nodes, std::vector<int32_t>{0});
    EXPECT_EQ(s0.outputs, std::vector<int32_t>{0});
    expect_inputs(s0.inputs, {{0, "x", f.leaf_index(x), -1}, {2, "w1", f.leaf_index(w1), -1}});
    // keep_after is the union of the cut inputs of all later segments, including outputs not
    // computed yet. Segment 1 reads cut0 and segment 2 reads cut1, so both names appear here.
    EXPECT_EQ(sorted(s0.keep_after), (std::vector<std::string>{cut0, cut1}));
    // keep_at_start adds the segment's own cut inputs to that union. Segment 0 reads none, so its
    // two sets are equal, while segment 1 starts with cut0 and may drop it afterwards.
    EXPECT_EQ(sorted(s0.keep_at_start), (std::vector<std::string>{cut0, cut1}));

    const gc::Segment& s1 = plan.segments[1];
    EXPECT_EQ(s1.name, "blk.1");
    EXPECT_EQ(s1.nodes, std::vector<int32_t>{1});
    EXPECT_EQ(s1.outputs, std::vector<int32_t>{1});
    expect_inputs(s1.inputs, {{1, cut0, -1, 0}, {2, "w2", f.leaf_index(w2), -1}});
    EXPECT_EQ(sorted(s1.keep_after), (std::vector<std::string>{cut1}));
    EXPECT_EQ(sorted(s1.keep_at_start), (std::vector<std::string>{cut0, cut1}));

    const gc::Segment& s2 = plan.segments[2];
    // The last node has no mark, so it falls to a closing segment with a fixed name.
    EXPECT_EQ(s2.name, "ggml_runner.final");
    EXPECT_EQ(s2.nodes, std::vector<int32_t>{2});
    EXPECT_EQ(s2.outputs, std::vector<int32_t>{2});
    expect_inputs(s2.inputs, {{1, cut1, -1, 1}, {2, "w3", f.leaf_index(w3), -1}});
    EXPECT_TRUE(s2.keep_after.empty());
    EXPECT_EQ(sorted(s2.keep_at_start), (std::vector<std::string>{cut1}));

    // Weights stay out of every measurement; x and the computed tensors count.
    EXPECT_EQ(plan.graph_compute_bytes + 3 * 4096, gc::measure_graph_compute_buffer(f.backend, f.gf, {}));
    EXPECT_EQ(s1.compute_bytes, 4096u); // only n1: n0 is cached, w2 resident
    EXPECT_EQ(s0.compute_bytes, 4096u); // n0 takes x's place once x is read
    // The last argument is a position in the segment's output list, not a node index; past the end
    // the result is null.
    EXPECT_EQ(gc::output_tensor(f.gf, s2, 0), n2);
    EXPECT_EQ(gc::output_tensor(f.gf, s2, 1), nullptr);
    // Only the weight is returned, although the segment also reads the cached n0.
    EXPECT_EQ(gc::param_tensors(f.gf, s1), std::vector<ggml_tensor*>{w2});
}

TEST(GraphCutPlan, UnmarkedGraphIsValidWithoutSegments) {
    Fixture f;
    ggml_tensor* x = f.leaf("x");
    ggml_tensor* w = f.weight("w");
    // Without marks the plan is valid but has no segments, so has_cuts, not valid, tells whether
    // there is anything to run in pieces. The full graph is measured all the same.
    f.finish(ggml_add(f.ctx, ggml_mul(f.ctx, x, w), x));
    const gc::Plan plan = f.plan("runner");
    EXPECT_TRUE(plan.built);
    EXPECT_FALSE(plan.has_cuts);
    EXPECT_TRUE(plan.valid);
    EXPECT_TRUE(plan.segments.empty());
    EXPECT_TRUE(plan.cut_nodes.empty());
    EXPECT_EQ(plan.graph_compute_bytes, gc::measure_graph_compute_buffer(f.backend, f.gf, f.params));
    EXPECT_GT(plan.graph_compute_bytes, 0u);
}

// Groups: one segment per group in order of first appearance, group-only and
// empty group names, and a node needed twice but unmarked is recomputed.
TEST(GraphCutPlan, GroupsRecomputationAndKeepSets) {
    Fixture f;
    ggml_tensor* x  = f.leaf("x");
    ggml_tensor* w1 = f.weight("w1");
    ggml_tensor* w2 = f.weight("w2");
    ggml_tensor* a  = ggml_mul(f.ctx, x, w1); // unmarked, used by two segments
    ggml_tensor* b  = ggml_add(f.ctx, a, w2);
    // Named by hand because mark_graph_cut() writes both bars; this form has a group and no output
    // name.
    ggml_set_name(b, "ggml_runner_cut:first|");
    ggml_tensor* c = ggml_add(f.ctx, a, b);
    ggml_set_name(c, "ggml_runner_cut:|c|");
    ggml_tensor* b2 = ggml_scale(f.ctx, b, 2.0f);
    gc::mark_graph_cut(b2, "first", "again"); // same group as b, appended to its outputs
    ggml_tensor* d = ggml_add(f.ctx, ggml_add(f.ctx, c, b), b2);
    f.finish(d);

    const gc::Plan plan = f.plan();
    ASSERT_TRUE(plan.valid) << gc::plan_validation_failure(f.gf, plan);
    ASSERT_EQ(plan.segments.size(), 3u);
    // Indices follow the sources of d, depth first. The inner sum c + b is visited before b2, so
    // it becomes node 3 and b2 node 4, even though b2 was created earlier.
    const int ia = 0, ib = 1, ic = 2, ib2 = 4; // node 3 is c + b
    ASSERT_EQ(ggml_graph_node(f.gf, ia), a);
    ASSERT_EQ(ggml_graph_node(f.gf, ib2), b2);

    EXPECT_EQ(plan.segments[0].name, "first");
    // b2 joins the segment opened by b, although nodes 2 and 3 lie between them and belong
    // elsewhere. A segment's nodes therefore need not be contiguous.
    EXPECT_EQ(plan.segments[0].outputs, (std::vector<int32_t>{ib, ib2}));
    EXPECT_EQ(plan.segments[0].nodes, (std::vector<int32_t>{ia, ib, ib2}));
    EXPECT_EQ(plan.segments[1].name, "");
    // Having no mark, a is not kept between segments, which is why its own sources x and w1 show
    // up among the inputs below. b is marked and arrives as a stored cut output.
    EXPECT_EQ(plan.segments[1].nodes, (std::vector<int32_t>{ia, ic})); // a computed again
    expect_inputs(plan.segments[1].inputs, {{0, "x", f.leaf_index(x), -1},
                                            {1, std::string(b->name), -1, ib},
                                            {2, "w1", f.leaf_index(w1), -1}});
    EXPECT_EQ(plan.segments[2].name, "ggml_runner.final");
    // Node 4 is missing because b2 was already produced by the first segment.
    EXPECT_EQ(plan.segments[2].nodes, (std::vector<int32_t>{3, 5}));

    // b is read by the middle and the final segment: kept from the start through both.
    const std::string cb = b->name, cc = c->name, cb2 = b2->name;
    // The middle segment reads b and the final one reads c, b and b2, so the union of later inputs
    // holds all three names.
    EXPECT_EQ(sorted(plan.segments[0].keep_after), (std::vector<std::string>{cb, cb2, cc}));
    EXPECT_EQ(sorted(plan.segments[1].keep_after), (std::vector<std::string>{cb, cb2, cc}));
    EXPECT_EQ(sorted(plan.segments[1].keep_at_start), (std::vector<std::string>{cb, cb2, cc}));
    EXPECT_TRUE(plan.segments[2].keep_after.empty());
    EXPECT_EQ(sorted(plan.segments[2].keep_at_start), (std::vector<std::string>{cb, cb2, cc}));
}

// The final segment takes the named result node and the flagged outputs not
// produced yet; it is left out when nothing remains for it.
TEST(GraphCutPlan, FinalSegmentOutputs) {
    {
        Fixture f;
        ggml_tensor* x = f.leaf("x");
        ggml_tensor* a = ggml_mul(f.ctx, x, x);
        gc::mark_graph_cut(a, "blk", "a");
        ggml_tensor* result = ggml_add(f.ctx, a, x);
        // This exact name makes the node the result. The graph's end node, tail at index 3, is
        // then not among the outputs expected below.
        ggml_set_name(result, "ggml_runner_final_result_tensor");
        ggml_tensor* extra = ggml_scale(f.ctx, a, 3.0f);
        // The output flag asks for this node too. It has no cut mark, so the closing segment has
        // to deliver it.
        ggml_set_output(extra);
        ggml_tensor* tail = ggml_add(f.ctx, result, extra);
        f.finish(tail);
        const gc::Plan plan = f.plan();
        ASSERT_EQ(plan.segments.size(), 2u);
        EXPECT_EQ(plan.segments[1].outputs, (std::vector<int32_t>{1, 2})); // result, then the flagged node
        EXPECT_TRUE(plan.valid);
    }
    {
        Fixture f;
        ggml_tensor* x = f.leaf("x");
        ggml_tensor* a = ggml_mul(f.ctx, x, x);
        gc::mark_graph_cut(a, "blk.0", "a");
        ggml_tensor* b = ggml_add(f.ctx, a, x);
        gc::mark_graph_cut(b, "blk.1", "b");
        // Both nodes are marked and the end node is one of them, so no closing segment is added.
        f.finish(b);
        const gc::Plan plan = f.plan();
        ASSERT_EQ(plan.segments.size(), 2u); // the end node is blk.1's output
        EXPECT_EQ(plan.segments[1].name, "blk.1");
        EXPECT_TRUE(plan.valid);
    }
}

TEST(GraphCutPlan, ValidationReasons) {
    // One group holding the end node: a single segment.
    {
        Fixture f;
        ggml_tensor* x = f.leaf("x");
        ggml_tensor* a = ggml_mul(f.ctx, x, x);
        gc::mark_graph_cut(a, "blk", "a");
        ggml_tensor* b = ggml_add(f.ctx, a, x);
        gc::mark_graph_cut(b, "blk", "b");
        f.finish(b);
        // The capture must exist before the plan is built, since the failure message is logged
        // during that call.
        vx_test::LogCapture log;
        const gc::Plan plan = f.plan("unet");
        // The marks were found, yet both nodes share one group and no node is left for a closing
        // segment, so splitting would gain nothing and the plan is refused.
        EXPECT_TRUE(plan.has_cuts);
        EXPECT_FALSE(plan.valid);
        EXPECT_EQ(plan.segments.size(), 1u);
        EXPECT_EQ(log.count("unet graph cut plan validation failed (fewer than two segments); using monolithic "
                            "execution"),
                  1u);
    }
    // Hand-made plans over a two-node graph for the remaining checks.
    Fixture f;
    ggml_tensor* x = f.leaf("x");
    ggml_tensor* a = ggml_mul(f.ctx, x, x);
    f.finish(ggml_add(f.ctx, a, x));
    // Builds a segment with only the fields that these checks need; keep sets and byte counts stay
    // at their defaults.
    auto seg = [](const char* name, std::vector<int32_t> nodes, std::vector<int32_t> outputs,
                  std::vector<Input> inputs) {
        gc::Segment s;
        s.name    = name;
        s.nodes   = std::move(nodes);
        s.outputs = std::move(outputs);
        s.inputs  = std::move(inputs);
        return s;
    };
    // The graph has one leaf, x at index 0, and nodes 0 and 1. Segment "b" may read node 0 only
    // because "a" lists it as an output earlier.
    const gc::Segment good0 = seg("a", {0}, {0}, {{0, "x", 0, -1}});
    const gc::Segment good1 = seg("b", {1}, {1}, {{1, "a", -1, 0}});
    // Each bad row breaks one rule of the good pair, and an empty reason means the plan passes. A
    // cut input must come from an earlier segment: reading node 1 fails both in segment 0, before
    // it exists, and in segment 1, which computes it itself.
    const struct {
        std::vector<gc::Segment> segments;
        const char* reason;
    } cases[] = {
        {{good0, good1}, ""},
        {{good0, seg("b", {}, {1}, {})}, "segment 1 ('b') has no internal nodes or outputs"},
        {{good0, seg("b", {1}, {}, {})}, "segment 1 ('b') has no internal nodes or outputs"},
        {{good0, seg("b", {1}, {1}, {{1, "a", -1, 1}})}, "segment 1 ('b') references an unavailable cut node 1"},
        {{seg("a", {0}, {0}, {{1, "b", -1, 1}}), good1}, "segment 0 ('a') references an unavailable cut node 1"},
        {{good0, seg("b", {1}, {1}, {{2, "w", 5, -1}})}, "segment 1 ('b') references an invalid leaf 5"},
        {{good0, seg("b", {1}, {1}, {{0, "stray", -1, -1}})}, "segment 1 ('b') references an invalid leaf -1"},
        {{good0}, "fewer than two segments"},
        {{good0, seg("b", {1, 7}, {1}, {})}, "segment 1 ('b') contains an invalid node 7"},
        {{good0, seg("b", {1, 1}, {1}, {})}, "segment 1 ('b') contains duplicate node 1"},
        {{good0, seg("b", {1}, {0}, {})}, "segment 1 ('b') has an output outside its node set: 0"},
        {{good0, seg("b", {0, 1}, {0}, {})}, "segment 1 ('b') repeats output node 0"},
    };
    for (const auto& c : cases) {
        gc::Plan plan;
        plan.segments = c.segments;
        EXPECT_EQ(gc::plan_validation_failure(f.gf, plan), c.reason);
    }
}

namespace {

// A small network whose build can vary in one respect at a time.
struct Variant {
    float scale      = 0.5f;
    int64_t width    = 64;
    const char* leaf = "x";
};

// Adds fresh tensors to the fixture's context and weight set on each call, so several variants can
// live side by side. It returns the graph without setting f.gf, so plan() and leaf_index() do not
// apply to it.
ggml_cgraph* build_variant(Fixture& f, const Variant& v) {
    ggml_tensor* x = f.leaf(v.leaf, v.width);
    ggml_tensor* w = f.weight("w", v.width);
    ggml_tensor* a = ggml_mul(f.ctx, x, w);
    gc::mark_graph_cut(a, "blk", "a");
    // Left unmarked so that a closing segment follows "blk"; with one segment only, the plan would
    // not be valid.
    ggml_tensor* s = ggml_scale(f.ctx, a, v.scale);
    ggml_cgraph* gf = ggml_new_graph(f.ctx);
    ggml_build_forward_expand(gf, s);
    return gf;
}

} // namespace

TEST(GraphCutPlanCache, ReusesMatchingPlansAndDropsTheLeastRecent) {
    Fixture f;
    gc::PlanCache cache;
    vx_test::LogCapture log;
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the address comparisons below would no longer say anything about the cache.
    auto resolve = [&](const Variant& v) -> const gc::Plan& {
        ggml_cgraph* gf = build_variant(f, v);
        return gc::resolve_plan(f.backend, gf, &cache, f.params, "dit");
    };
    // Each build logs one line with this text, so the count of such lines stands for the number of
    // plans really built.
    auto builds = [&] { return log.count("dit build cached graph cut plan done (taking "); };

    const gc::Plan& first = resolve(Variant{});
    EXPECT_EQ(builds(), 1u);
    EXPECT_TRUE(first.valid);
    // Different scale factor, different tensor addresses: the same plan.
    Variant scaled;
    scaled.scale = 4.0f;
    // Equal addresses show that the stored plan itself came back, not an equal one built again.
    EXPECT_EQ(&resolve(scaled), &first);
    EXPECT_EQ(builds(), 1u);

    // Another leaf name or another shape builds a plan of its own.
    Variant renamed;
    renamed.leaf = "y";
    Variant wider;
    wider.width = 128;
    const gc::Plan& second = resolve(renamed);
    const gc::Plan& third  = resolve(wider);
    EXPECT_NE(&second, &first);
    EXPECT_NE(&third, &second);
    EXPECT_EQ(builds(), 3u);
    EXPECT_EQ(cache.size(), 3u);
    // A hit moves the plan to the front without moving it in memory.
    EXPECT_EQ(&resolve(Variant{}), &first);
    // The order is now base, wider, renamed, from most to least recent. This hit is what makes
    // renamed the next to go rather than the base plan.
    EXPECT_EQ(&cache.front(), &first);

    // Two more distinct graphs: the least recently used (renamed) is dropped.
    Variant w2, w3;
    w2.width = 256;
    w3.width = 512;
    // Fills the fourth place. The next call goes past the limit of four and drops renamed, after
    // which the reference second must not be read any more.
    resolve(w2);
    resolve(w3);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(builds(), 5u);
    // These two hits confirm that the surviving plans kept their addresses through the insertions
    // and the removal; the build count stays at 5.
    EXPECT_EQ(&resolve(wider), &third);
    EXPECT_EQ(&resolve(Variant{}), &first);
    EXPECT_EQ(builds(), 5u);
    // Same graph as before, but its plan is gone, so it is built a sixth time.
    resolve(renamed);
    EXPECT_EQ(builds(), 6u);
}

TEST(GraphCutPlanCache, MatchingComparesLeafNamesAndCutNodes) {
    Fixture f;
    ggml_cgraph* gf      = build_variant(f, Variant{});
    // Each copy below changes one field of this matching plan, so every failed match can be traced
    // to that field.
    const gc::Plan built = gc::build_plan(f.backend, gf, f.params, nullptr);
    EXPECT_TRUE(gc::plan_matches_graph(gf, built));

    gc::Plan other_cut = built;
    other_cut.cut_nodes[0].second += "x";
    EXPECT_FALSE(gc::plan_matches_graph(gf, other_cut));
    gc::Plan fewer_cuts = built;
    fewer_cuts.cut_nodes.clear();
    EXPECT_FALSE(gc::plan_matches_graph(gf, fewer_cuts));
    gc::Plan extra_cut = built;
    // Node 1 is the scale node, which carries no mark in the graph, so a plan that claims a cut
    // there must not match.
    extra_cut.cut_nodes.emplace_back(1, "ggml_runner_cut:z|z|");
    EXPECT_FALSE(gc::plan_matches_graph(gf, extra_cut));
    gc::Plan other_leaf = built;
    other_leaf.leaf_names[0] = "q";
    EXPECT_FALSE(gc::plan_matches_graph(gf, other_leaf));
    gc::Plan other_layout = built;
    // Flips one bit of the last element and keeps the length, so the comparison has to look at the
    // content right to the end.
    other_layout.layout.back() ^= 1;
    EXPECT_FALSE(gc::plan_matches_graph(gf, other_layout));
}
