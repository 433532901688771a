// The portable parts of the Metal int8 kernels: which nodes the GPU kernels
// take (32-bit indexing) and the workspace a step asks for.
#include <gtest/gtest.h>

#include "core/graph/ggml_ext/graph_context.h"
#include "core/graph/ggml_extensions.h"
#include "core/metal/int8.h"

namespace {

size_t workspace(ggml_tensor* node) {
    size_t size = 12345;
    EXPECT_EQ(vx_metal::prepare(nullptr, &node, 1, nullptr, &size, nullptr), GGML_STATUS_SUCCESS);
    return size;
}

TEST(MetalInt8, WorkspaceRegions) {
    vx_test::GraphContext c;
    // Linear node, F32 input rotated with group 64, R = 5, K = 64: the rotated
    // rows (1280 bytes) and the packed rows (4R + K * 8 = 532 -> 768).
    ggml_tensor*   w      = c.of(GGML_TYPE_I8, 64, 3);
    ggml_tensor*   x      = c.of(GGML_TYPE_F32, 64, 5);
    ggml_tensor*   srcs[] = {w, x};
    VXI8Attributes a      = {5, 1, 1, 64, 0};
    ggml_tensor*   linear = ggml_ext_op_create(c, vx_ggml_i8_op(), srcs, 2, &a);
    ASSERT_NE(linear, nullptr);
    EXPECT_EQ(workspace(linear), 1280u + 768u);

    // Without rotation only the packed rows.
    a.group              = 0;
    ggml_tensor* plain   = ggml_ext_op_create(c, vx_ggml_i8_op(), srcs, 2, &a);
    EXPECT_EQ(workspace(plain), 768u);

    // Rotate-and-quantise: the rotated rows when the group exceeds 1, nothing else.
    ggml_tensor*        rows = c.of(GGML_TYPE_F32, 32, 3);
    VXConvrotAttributes g16  = {16};
    VXConvrotAttributes g1   = {1};
    EXPECT_EQ(workspace(ggml_ext_op_create(c, vx_ggml_convrot_op(), &rows, 1, &g16)), 512u);
    EXPECT_EQ(workspace(ggml_ext_op_create(c, vx_ggml_convrot_op(), &rows, 1, &g1)), 0u);

    // Any other node is refused.
    ggml_tensor* other = ggml_add(c, rows, rows);
    size_t       size  = 0;
    EXPECT_EQ(vx_metal::prepare(nullptr, &other, 1, nullptr, &size, nullptr), GGML_STATUS_FAILED);
}

TEST(MetalInt8, NodesWithin32BitIndexing) {
    vx_test::GraphContext c;
    struct Case {
        int64_t k, rows;
        bool    taken;
    };
    for (const Case& t : {Case{65536, 32768, true}, Case{65536, 65536, false}, Case{int64_t(1) << 31, 1, false}}) {
        SCOPED_TRACE(testing::Message() << t.k << " x " << t.rows);
        ggml_tensor*        x = c.of(GGML_TYPE_F32, t.k, t.rows);
        VXConvrotAttributes g = {1};
        ggml_tensor*        q = ggml_ext_op_create(c, vx_ggml_convrot_op(), &x, 1, &g);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(vx_metal::supports_convrot(nullptr, q, nullptr), t.taken);

        ggml_tensor*   w      = c.of(GGML_TYPE_I8, t.k, 2);
        ggml_tensor*   srcs[] = {w, x};
        VXI8Attributes a      = {t.rows, 1, 1, 0, 0};
        ggml_tensor*   linear = ggml_ext_op_create(c, vx_ggml_i8_op(), srcs, 2, &a);
        ASSERT_NE(linear, nullptr);
        EXPECT_EQ(vx_metal::supports_i8(nullptr, linear, nullptr), t.taken);
    }
}

} // namespace
