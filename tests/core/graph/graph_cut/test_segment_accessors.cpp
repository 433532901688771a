// Accessors from a segment's index lists to the tensors of its graph.

#include <gtest/gtest.h>

#include "core/graph/ggml_graph_cut.h"
#include "ggml.h"

namespace gc = vx::ggml_graph_cut;

// Resolves a hand-made segment's references against a graph with nodes a (0) and b (1) and leaves
// x (0) and w (1). The context is created without tensor memory, so only pointers are compared.
TEST(SegmentAccessors, IndicesResolveToTensorsOrNull) {
    ggml_init_params params = {16 * 1024 * 1024, nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    ggml_tensor* x          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* w          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* a          = ggml_mul(ctx, x, w);
    ggml_tensor* b          = ggml_add(ctx, a, w);
    ggml_cgraph* gf         = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, b);
    ASSERT_EQ(ggml_graph_n_nodes(gf), 2);

    gc::Segment seg;
    // Positions 0 to 3 cover a valid node, an index past the two nodes, a negative index and a
    // position past the list.
    seg.outputs = {1, 7, -1};
    EXPECT_EQ(gc::output_tensor(gf, seg, 0), b);
    EXPECT_EQ(gc::output_tensor(gf, seg, 1), nullptr);
    EXPECT_EQ(gc::output_tensor(gf, seg, 2), nullptr);
    EXPECT_EQ(gc::output_tensor(gf, seg, 3), nullptr);

    const struct {
        gc::Segment::InputRef ref;
        ggml_tensor* expected;
    } inputs[] = {
        {{1, "a", -1, 0}, a}, {{1, "a", 0, 5}, nullptr}, {{0, "x", 0, -1}, x},
        {{2, "w", 1, -1}, w}, {{2, "w", 2, -1}, nullptr}, {{0, "?", -1, -1}, nullptr},
    };
    for (const auto& c : inputs) {
        EXPECT_EQ(gc::input_tensor(gf, c.ref), c.expected) << c.ref.kind << " " << c.ref.name;
    }

    // The repeated w comes back once, x is skipped as kind 0, and leaf 9 resolves to nothing and
    // is dropped.
    seg.inputs = {{0, "x", 0, -1}, {2, "w", 1, -1}, {2, "w", 1, -1}, {2, "bad", 9, -1}};
    EXPECT_EQ(gc::param_tensors(gf, seg), (std::vector<ggml_tensor*>{w}));
    ggml_free(ctx);
}
