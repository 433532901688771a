// The program's eight graph operations: result inference when nodes are
// created, the describe functions kernels rely on, and the modulate scratch size.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/graph/ggml_extensions.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph_context.h"

using vx_test::GraphContext;

namespace {

using Shape = std::array<int64_t, 4>;

// One row of a table-driven test. When created is false the node must be refused, and ne and type
// are not looked at.
struct Case {
    std::string what;
    std::function<ggml_tensor*(GraphContext&)> create;
    bool created;
    Shape ne = {0, 0, 0, 0}; // expected extents when created
    ggml_type type = GGML_TYPE_F32;
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        GraphContext ctx;
        ggml_tensor* node = c.create(ctx);
        // A wrong outcome here ends run_cases, so the rest of the table is not run. Wrong extents
        // or a wrong type are reported below and the loop goes on.
        ASSERT_EQ(node != nullptr, c.created) << c.what;
        if (node != nullptr) {
            EXPECT_EQ((Shape{node->ne[0], node->ne[1], node->ne[2], node->ne[3]}), c.ne) << c.what;
            EXPECT_EQ(node->type, c.type) << c.what;
        }
    }
}

ggml_tensor* create(GraphContext& ctx, ggml_ext_op_t op, std::vector<ggml_tensor*> srcs, const void* attrs) {
    return ggml_ext_op_create(ctx, op, srcs.data(), static_cast<int>(srcs.size()), attrs);
}

// ---- builders with valid defaults, varied per case -----------------------------------

ggml_tensor* modulate(GraphContext& ctx, std::vector<ggml_tensor*> srcs) {
    return create(ctx, vx_ggml_modulate_op(), std::move(srcs), nullptr);
}

ggml_tensor* rope(GraphContext& ctx, ggml_tensor* x, ggml_tensor* pe) {
    const VXRopeAttributes a = {1};
    return create(ctx, vx_ggml_rope_op(), {x, pe}, &a);
}

ggml_tensor* convrot(GraphContext& ctx, ggml_tensor* x, int32_t group) {
    const VXConvrotAttributes a = {group};
    return create(ctx, vx_ggml_convrot_op(), {x}, &a);
}

// The sizes and attributes of one node. d[0] is unused, so that an index into d is also the index
// of the input extent. The default input has 3 * 2 * 1 = 6 rows of k = 16 values.
struct I8Setup {
    int64_t k = 16, n = 6;
    Shape d   = {0, 3, 2, 1};
    int32_t group  = 0;
    uint32_t flags = 0;
};

// The attributes come from the setup and the sources are passed separately, so a case can make the
// two disagree.
ggml_tensor* linear_i8(GraphContext& ctx, const I8Setup& s, std::vector<ggml_tensor*> srcs) {
    const VXI8Attributes a = {s.d[1], s.d[2], s.d[3], s.group, s.flags};
    return create(ctx, vx_ggml_i8_op(), std::move(srcs), &a);
}

struct W4Setup {
    // kb counts the weight bytes per channel. One byte holds two weights, so kb = 8 goes with
    // inputs that are 2 * 8 = 16 wide.
    int64_t kb = 8, n = 4, m = 3;
    int32_t kind = VX_W4_CHANNEL_SCALE, has_bias = 0;
};

// Weight, packed input (through the rotate-and-quantise node) and the scales
// a valid node of this setup takes.
std::vector<ggml_tensor*> w4_sources(GraphContext& ctx, const W4Setup& s) {
    // The source order is fixed: weight, input, channel scale or codebook, then for a codebook the
    // channel scales and relative scales, and the bias last. Cases replace entries by index and
    // the describe test compares them by index, so both depend on this order.
    std::vector<ggml_tensor*> srcs = {ctx.of(GGML_TYPE_I8, s.kb, s.n), convrot(ctx, ctx.f32(2 * s.kb, s.m), 1)};
    // A codebook has 16 entries, one for each value of a 4-bit weight; the other kind has one
    // scale per channel.
    srcs.push_back(ctx.f32(s.kind == VX_W4_CODEBOOK ? 16 : s.n));
    if (s.kind == VX_W4_CODEBOOK) {
        srcs.push_back(ctx.f32(s.n));
        // One relative scale covers 8 weight bytes, which is 16 weights, so the default kb = 8
        // gives one per channel.
        srcs.push_back(ctx.of(GGML_TYPE_F8_E4M3, s.kb / 8, s.n));
    }
    if (s.has_bias) {
        srcs.push_back(ctx.f32(s.n));
    }
    return srcs;
}

ggml_tensor* linear_w4(GraphContext& ctx, const W4Setup& s, std::vector<ggml_tensor*> srcs) {
    const VXW4Attributes a = {s.m, 1, 1, s.kind, s.has_bias};
    return create(ctx, vx_ggml_w4_op(), std::move(srcs), &a);
}

ggml_tensor* sage(GraphContext& ctx, float scale, int32_t mode, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    const VXSageAttentionParams p = {scale, mode};
    return create(ctx, vx_ggml_sage_attn_op(), {q, k, v}, &p);
}

ggml_tensor* sol(GraphContext& ctx, VXSolAttentionParams p, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
    return create(ctx, vx_ggml_sol_attn_op(), {q, k, v}, &p);
}

VXWindowAttentionParams window_params() {
    // Value initialisation also zeroes the window extents of the levels not in use, so the struct
    // has known contents when the describe test compares it byte by byte.
    VXWindowAttentionParams p{};
    p.grid_dim0      = 4;
    p.grid_dim1      = 2; // T = 8
    p.heads          = 2;
    p.n_levels       = 2;
    p.window_dim0[0] = 2;
    p.window_dim1[0] = 2;
    p.window_dim0[1] = 4;
    p.window_dim1[1] = 4;
    p.mode           = 0;
    return p;
}

ggml_tensor* window(GraphContext& ctx, const VXWindowAttentionParams& p, int64_t b = 128, int64_t dk = 128) {
    // Queries have one row per grid cell, keys and values one per cell and level: by default 4 * 2
    // = 8 rows and 8 * 2 = 16 rows.
    const int64_t t = int64_t(p.grid_dim0) * p.grid_dim1;
    return create(ctx, vx_ggml_window_attn_op(), {ctx.f32(b, t), ctx.f32(dk, t * p.n_levels), ctx.f32(dk, t * p.n_levels)},
                  &p);
}

} // namespace

TEST(ExtOperations, HandlesAreRegisteredOnceUnderTheirNames) {
    const ggml_ext_op_t ops[] = {vx_ggml_modulate_op(), vx_ggml_rope_op(),      vx_ggml_i8_op(),
                                 vx_ggml_convrot_op(),  vx_ggml_w4_op(),        vx_ggml_sage_attn_op(),
                                 vx_ggml_sol_attn_op(), vx_ggml_window_attn_op(), vx_ggml_conv_3d_op()};
    const char* names[]       = {"vx.modulate.v1",  "vx.rope_apply.v1", "vx.linear_i8.v1",
                                 "vx.quantize_i8_convrot.v1", "vx.linear_w4_convrot.v1", "vx.sage_attn.v1",
                                 "vx.sol_attn.v1", "vx.window_attn.v1", "vx.conv_3d.v1"};
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(ops[i], nullptr) << names[i];
        for (int j = 0; j < i; ++j) {
            EXPECT_NE(ops[i], ops[j]);
        }
        // The name is taken: a second registration is refused.
        ggml_ext_op_desc desc = {GGML_EXT_ABI_VERSION, names[i], 0,
                                 [](ggml_tensor* const*, int, const void*, ggml_ext_tensor_desc*) { return true; }};
        EXPECT_EQ(ggml_ext_register_op(&desc), nullptr) << names[i];
    }
    // After the refused attempts the accessor still returns its first handle, so asking again does
    // not register again.
    EXPECT_EQ(vx_ggml_modulate_op(), ops[0]);
}

TEST(ExtOperations, ConvrotGroups) {
    // The accepted groups are the powers of four from 1 to 256. The refused 2, 8, 32 and 128 are
    // powers of two but not of four, and zero, a negative size and 512 are refused as well.
    for (int32_t g : {1, 4, 16, 64, 256}) {
        EXPECT_TRUE(vx_ggml_valid_convrot_group(g)) << g;
    }
    for (int32_t g : {0, 2, 8, 32, 128, 512, -4}) {
        EXPECT_FALSE(vx_ggml_valid_convrot_group(g)) << g;
    }
}

TEST(ExtOperations, ModulateInference) {
    // Scale and shift broadcast over x, so each of their extents must divide that of x: 8 x 1 fits
    // 8 x 4, while a width of 3 against 8 or 3 rows against 4 does not. There are two or three
    // sources, all F32. The views have rows of 4 floats, 16 bytes: a stride of 18 bytes is not a
    // whole number of floats and is refused, while 20 bytes are 5 floats and pass.
    run_cases({
        {"scale broadcast over rows", [](GraphContext& c) { return modulate(c, {c.f32(8, 4), c.f32(8, 1)}); }, true,
         {8, 4, 1, 1}},
        {"scale and shift", [](GraphContext& c) { return modulate(c, {c.f32(8, 4, 2), c.f32(8), c.f32(1, 4, 2)}); },
         true, {8, 4, 2, 1}},
        {"scale not dividing x", [](GraphContext& c) { return modulate(c, {c.f32(8, 4), c.f32(3, 1)}); }, false},
        {"shift not dividing x", [](GraphContext& c) { return modulate(c, {c.f32(8, 4), c.f32(8), c.f32(8, 3)}); },
         false},
        {"F16 scale", [](GraphContext& c) { return modulate(c, {c.f32(8, 4), c.of(GGML_TYPE_F16, 8)}); }, false},
        {"F16 x", [](GraphContext& c) { return modulate(c, {c.of(GGML_TYPE_F16, 8), c.f32(8)}); }, false},
        {"x alone", [](GraphContext& c) { return modulate(c, {c.f32(8, 4)}); }, false},
        {"four sources", [](GraphContext& c) { return modulate(c, {c.f32(8), c.f32(8), c.f32(8), c.f32(8)}); }, false},
        {"row stride of 18 bytes",
         [](GraphContext& c) { return modulate(c, {ggml_view_2d(c, c.f32(64), 4, 4, 18, 0), c.f32(4)}); }, false},
        {"row stride of 20 bytes",
         [](GraphContext& c) { return modulate(c, {ggml_view_2d(c, c.f32(64), 4, 4, 20, 0), c.f32(4)}); }, true,
         {4, 4, 1, 1}},
    });
}

// D = 8 makes four pairs of values, so a table of R = 4 or of a single shared frequency is
// accepted and R = 5 is refused; an odd D cannot be split into pairs. In the first case H = 2 and
// N = 2 fold into a last extent of 4. The table must be F32 with 2 x 2 entries and as long as x,
// so 4 positions against L = 3 are refused.
TEST(ExtOperations, RopeInference) {
    // x [D, H, L, N], pe [2, 2, R, L] -> [D, L, H*N]
    run_cases({
        {"full rotation", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3, 2), c.f32(2, 2, 4, 3)); }, true,
         {8, 3, 4, 1}},
        {"one frequency", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3), c.f32(2, 2, 1, 3)); }, true,
         {8, 3, 2, 1}},
        {"odd head size", [](GraphContext& c) { return rope(c, c.f32(7, 2, 3), c.f32(2, 2, 3, 3)); }, false},
        {"more frequencies than pairs", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3), c.f32(2, 2, 5, 3)); },
         false},
        {"table of another length", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3), c.f32(2, 2, 4, 4)); },
         false},
        {"table not 2x2", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3), c.f32(2, 1, 4, 3)); }, false},
        {"F16 table", [](GraphContext& c) { return rope(c, c.f32(8, 2, 3), c.of(GGML_TYPE_F16, 2, 2, 4, 3)); },
         false},
    });
}

// The last two terms are 4R bytes rounded up to whole rows of K: 5 rows of 8 give 8 + floor(19 /
// 8) + 1 = 11. Extents after the first all count as rows, so 3 * 2 * 1 = 6 rows of 16 give 8 + 1 +
// 1 = 10. The group must be a valid one and divide K, which 16 does not for K = 8. The transposed
// input has fitting extents, but its rows are not contiguous in memory.
TEST(ExtOperations, ConvrotInference) {
    // R rows of K values -> [K, round_up(R, 4) + floor((4R - 1) / K) + 1]
    run_cases({
        {"5 rows of 8", [](GraphContext& c) { return convrot(c, c.f32(8, 5), 4); }, true, {8, 11, 1, 1},
         GGML_TYPE_I8},
        {"rows over three extents", [](GraphContext& c) { return convrot(c, c.f32(16, 3, 2, 1), 16); }, true,
         {16, 10, 1, 1}, GGML_TYPE_I8},
        {"one row of one", [](GraphContext& c) { return convrot(c, c.f32(1, 1), 1); }, true, {1, 8, 1, 1},
         GGML_TYPE_I8},
        {"group 2", [](GraphContext& c) { return convrot(c, c.f32(8, 5), 2); }, false},
        {"group 8", [](GraphContext& c) { return convrot(c, c.f32(8, 5), 8); }, false},
        {"group 0", [](GraphContext& c) { return convrot(c, c.f32(8, 5), 0); }, false},
        {"group not dividing K", [](GraphContext& c) { return convrot(c, c.f32(8, 5), 16); }, false},
        {"F16 input", [](GraphContext& c) { return convrot(c, c.of(GGML_TYPE_F16, 8, 5), 4); }, false},
        {"transposed input", [](GraphContext& c) { return convrot(c, ggml_transpose(c, c.f32(8, 8)), 4); }, false},
    });
}

TEST(ExtOperations, LinearI8Inference) {
    // weight I8 [K, N], input [K, d1, d2, d3] -> [N, d1, d2, d3]
    auto weight = [](GraphContext& c, const I8Setup& s) { return c.of(GGML_TYPE_I8, s.k, s.n); };
    auto input  = [](GraphContext& c, const I8Setup& s) { return c.f32(s.k, s.d[1], s.d[2], s.d[3]); };
    const Shape out = {6, 3, 2, 1};
    I8Setup plain;
    I8Setup bias_flag = plain;
    // The flags for a bias, a weight scale and an input scale each announce one further source.
    // The number of sources has to match them exactly: a flagged source that is absent and an
    // extra one that is not flagged are both refused.
    bias_flag.flags   = VX_I8_HAS_BIAS;
    I8Setup scales    = plain;
    scales.flags      = VX_I8_HAS_WEIGHT_SCALE | VX_I8_HAS_BIAS;
    I8Setup quantized = plain;
    // This flag adds no source. It says that the input is the packed I8 output of a convrot node,
    // and such a node is refused when the group is 0.
    quantized.flags   = VX_I8_INPUT_QUANTIZED;
    quantized.group   = 4;
    I8Setup i8_input  = plain;
    i8_input.flags    = VX_I8_HAS_INPUT_SCALE;
    I8Setup too_many  = plain;
    // Not a flag the operation accepts, so the node is refused although its sources are those of
    // the plain case.
    too_many.flags    = 16;

    run_cases({
        {"F32 input", [&](GraphContext& c) { return linear_i8(c, plain, {weight(c, plain), input(c, plain)}); }, true,
         out},
        {"F32 input with a rotation group",
         [&](GraphContext& c) {
             // A copy is changed, so the setup shared with the other cases stays as it is. The
             // group 16 divides K = 16.
             I8Setup s = plain;
             s.group   = 16;
             return linear_i8(c, s, {weight(c, s), input(c, s)});
         },
         true, out},
        {"group not dividing K",
         [&](GraphContext& c) {
             I8Setup s = plain;
             // 64 is a valid rotation group by itself, but it does not divide K = 16.
             s.group   = 64;
             return linear_i8(c, s, {weight(c, s), input(c, s)});
         },
         false},
        {"flags 16", [&](GraphContext& c) { return linear_i8(c, too_many, {weight(c, plain), input(c, plain)}); },
         false},
        {"bias flagged but missing",
         [&](GraphContext& c) { return linear_i8(c, bias_flag, {weight(c, plain), input(c, plain)}); }, false},
        {"bias", [&](GraphContext& c) { return linear_i8(c, bias_flag, {weight(c, plain), input(c, plain), c.f32(6)}); },
         true, out},
        {"bias of the wrong length",
         [&](GraphContext& c) { return linear_i8(c, bias_flag, {weight(c, plain), input(c, plain), c.f32(5)}); },
         false},
        {"source not flagged",
         [&](GraphContext& c) { return linear_i8(c, plain, {weight(c, plain), input(c, plain), c.f32(6)}); }, false},
        {"weight scale and bias",
         [&](GraphContext& c) {
             return linear_i8(c, scales, {weight(c, plain), input(c, plain), c.f32(6), c.f32(6)});
         },
         true, out},
        {"quantized input",
         [&](GraphContext& c) {
             return linear_i8(c, quantized, {weight(c, plain), convrot(c, input(c, plain), 4)});
         },
         true, out},
        {"quantized input without a group",
         [&](GraphContext& c) {
             I8Setup s = quantized;
             s.group   = 0;
             return linear_i8(c, s, {weight(c, plain), convrot(c, input(c, plain), 4)});
         },
         false},
        {"quantized input of other rows",
         [&](GraphContext& c) {
             // The recorded extents stand for 3 * 2 * 1 = 6 rows, which pack into 8 + 1 + 1 = 10.
             // Here 9 rows of 16 pack into 12 + 2 + 1 = 15, so the input does not match.
             return linear_i8(c, quantized, {weight(c, plain), convrot(c, c.f32(16, 9), 4)});
         },
         false},
        {"I8 input with its scale",
         [&](GraphContext& c) {
             // An I8 input that is not packed is accepted together with a scale tensor. Without
             // the scale it is refused, and so is an F32 input that comes with one.
             return linear_i8(c, i8_input, {weight(c, plain), c.of(GGML_TYPE_I8, 16, 3, 2), c.f32(6)});
         },
         true, out},
        {"I8 input scale of the wrong length",
         [&](GraphContext& c) {
             return linear_i8(c, i8_input, {weight(c, plain), c.of(GGML_TYPE_I8, 16, 3, 2), c.f32(5)});
         },
         false},
        {"I8 input without a scale",
         [&](GraphContext& c) { return linear_i8(c, plain, {weight(c, plain), c.of(GGML_TYPE_I8, 16, 3, 2)}); },
         false},
        {"F32 input with an input scale",
         [&](GraphContext& c) { return linear_i8(c, i8_input, {weight(c, plain), input(c, plain), c.f32(6)}); },
         false},
        {"F16 weight",
         [&](GraphContext& c) { return linear_i8(c, plain, {c.of(GGML_TYPE_F16, 16, 6), input(c, plain)}); }, false},
        {"K mismatch", [&](GraphContext& c) { return linear_i8(c, plain, {c.of(GGML_TYPE_I8, 8, 6), input(c, plain)}); },
         false},
        {"recorded extents differ from the input",
         [&](GraphContext& c) { return linear_i8(c, plain, {weight(c, plain), c.f32(16, 3, 1, 2)}); }, false},
        {"extents overflowing",
         [&](GraphContext& c) {
             I8Setup s = plain;
             // The recorded extents multiply to 2^70 rows, more than int64_t can hold, and the
             // answer has to be a refusal instead of a wrapped size. The input tensor itself keeps
             // its small extents.
             s.d       = {0, int64_t(1) << 40, int64_t(1) << 30, 1};
             return linear_i8(c, s, {weight(c, plain), input(c, plain)});
         },
         false},
    });
}

TEST(ExtOperations, LinearW4Inference) {
    W4Setup scale;
    W4Setup scale_bias = scale;
    scale_bias.has_bias = 1;
    W4Setup codebook    = scale;
    codebook.kind       = VX_W4_CODEBOOK;
    W4Setup codebook_bias = codebook;
    codebook_bias.has_bias = 1;
    const Shape out       = {4, 3, 1, 1};
    run_cases({
        {"channel scale", [&](GraphContext& c) { return linear_w4(c, scale, w4_sources(c, scale)); }, true, out},
        {"channel scale and bias", [&](GraphContext& c) { return linear_w4(c, scale_bias, w4_sources(c, scale_bias)); },
         true, out},
        {"codebook", [&](GraphContext& c) { return linear_w4(c, codebook, w4_sources(c, codebook)); }, true, out},
        {"codebook and bias",
         [&](GraphContext& c) { return linear_w4(c, codebook_bias, w4_sources(c, codebook_bias)); }, true, out},
        {"bias announced, not given",
         [&](GraphContext& c) { return linear_w4(c, scale_bias, w4_sources(c, scale)); }, false},
        {"kind 3",
         [&](GraphContext& c) {
             // The attribute alone is changed and the sources remain those of a valid node, so the
             // refusal concerns the kind. The has_bias case below works the same way.
             W4Setup s = scale;
             s.kind    = 3;
             return linear_w4(c, s, w4_sources(c, scale));
         },
         false},
        {"has_bias 2",
         [&](GraphContext& c) {
             W4Setup s  = scale_bias;
             // has_bias is either 0 or 1; another non-zero value does not count as true.
             s.has_bias = 2;
             return linear_w4(c, s, w4_sources(c, scale_bias));
         },
         false},
        {"codebook of 8 entries",
         [&](GraphContext& c) {
             auto srcs = w4_sources(c, codebook);
             // Slot 2 holds the codebook for this kind. With 8 entries it would cover half of the
             // 16 values a 4-bit weight can take.
             srcs[2]   = c.f32(8);
             return linear_w4(c, codebook, srcs);
         },
         false},
        {"relative scales not f8",
         [&](GraphContext& c) {
             auto srcs = w4_sources(c, codebook);
             srcs[4]   = c.of(GGML_TYPE_F16, 1, 4);
             return linear_w4(c, codebook, srcs);
         },
         false},
        {"codebook with bytes per channel not a multiple of 8",
         [&](GraphContext& c) {
             W4Setup s = codebook;
             s.kb      = 4;
             auto srcs = w4_sources(c, s);
             // With kb = 4 the builder computes 4 / 8 = 0 relative scales per channel. Putting a
             // tensor with one per channel in that slot leaves the byte count as the reason for
             // the refusal.
             srcs[4]   = c.of(GGML_TYPE_F8_E4M3, 1, 4);
             return linear_w4(c, s, srcs);
         },
         false},
        {"input not packed rows",
         [&](GraphContext& c) {
             auto srcs = w4_sources(c, scale);
             // 3 rows of 16 pack into 4 + 0 + 1 = 5 rows. This tensor has the right type and width
             // but just the 3 bare rows.
             srcs[1]   = c.of(GGML_TYPE_I8, 16, 3);
             return linear_w4(c, scale, srcs);
         },
         false},
        {"scale of the wrong length",
         [&](GraphContext& c) {
             auto srcs = w4_sources(c, scale);
             srcs[2]   = c.f32(3);
             return linear_w4(c, scale, srcs);
         },
         false},
    });
}

TEST(ExtOperations, AttentionInference) {
    auto q = [](GraphContext& c, int64_t d, int64_t l, int64_t h) { return c.f32(d, l, h, 1); };
    auto kv16 = [](GraphContext& c, int64_t d, int64_t l, int64_t h) { return c.of(GGML_TYPE_F16, d, l, h, 1); };
    // Both need an explicit check for a finite scale: infinity is positive, and NaN makes every
    // ordered comparison false, so testing for scale <= 0 would let either one through.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Sage takes the head count and length of its result from the queries: 4 heads over 5 queries
    // against 2 heads over 7 keys give [64, 4, 5]. The query heads must be a multiple of the key
    // heads, so 3 against 2 is refused. Its scale must be finite and positive and its values F16.
    // Sol takes F32 values and needs keys as long as the queries; its scale must not be zero and
    // its second value must be finite, though it may be negative, as in the describe test.
    run_cases({
        // sage: q, k F32 and v F16 as [D, L, H, N] -> [D, H, L_q, N]
        {"sage grouped heads",
         [&](GraphContext& c) { return sage(c, 0.125f, 0, q(c, 64, 5, 4), q(c, 64, 7, 2), kv16(c, 64, 7, 2)); }, true,
         {64, 4, 5, 1}},
        {"sage mode 2", [&](GraphContext& c) { return sage(c, 1.f, 2, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); },
         true, {64, 2, 5, 1}},
        {"sage mode 3", [&](GraphContext& c) { return sage(c, 1.f, 3, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); },
         false},
        {"sage mode -1",
         [&](GraphContext& c) { return sage(c, 1.f, -1, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); }, false},
        {"sage scale 0", [&](GraphContext& c) { return sage(c, 0.f, 0, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); },
         false},
        {"sage negative scale",
         [&](GraphContext& c) { return sage(c, -0.5f, 0, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); }, false},
        {"sage infinite scale",
         [&](GraphContext& c) { return sage(c, inf, 0, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); }, false},
        {"sage NaN scale",
         [&](GraphContext& c) { return sage(c, nan, 0, q(c, 64, 5, 2), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); }, false},
        {"sage F32 values",
         [&](GraphContext& c) { return sage(c, 1.f, 0, q(c, 64, 5, 2), q(c, 64, 5, 2), q(c, 64, 5, 2)); }, false},
        {"sage heads not grouping",
         [&](GraphContext& c) { return sage(c, 1.f, 0, q(c, 64, 5, 3), q(c, 64, 5, 2), kv16(c, 64, 5, 2)); }, false},
        {"sage head sizes differ",
         [&](GraphContext& c) { return sage(c, 1.f, 0, q(c, 64, 5, 2), q(c, 32, 5, 2), kv16(c, 32, 5, 2)); }, false},
        // sol: head size 128 only -> [128, H, L, N]
        {"sol", [&](GraphContext& c) { return sol(c, {0.1f, 2.f}, q(c, 128, 5, 2), q(c, 128, 5, 2), q(c, 128, 5, 2)); },
         true, {128, 2, 5, 1}},
        {"sol head size 64",
         [&](GraphContext& c) { return sol(c, {0.1f, 2.f}, q(c, 64, 5, 2), q(c, 64, 5, 2), q(c, 64, 5, 2)); }, false},
        {"sol infinite second value",
         [&](GraphContext& c) { return sol(c, {0.1f, inf}, q(c, 128, 5, 2), q(c, 128, 5, 2), q(c, 128, 5, 2)); },
         false},
        {"sol zero scale",
         [&](GraphContext& c) { return sol(c, {0.f, 1.f}, q(c, 128, 5, 2), q(c, 128, 5, 2), q(c, 128, 5, 2)); }, false},
        {"sol keys of another length",
         [&](GraphContext& c) { return sol(c, {0.1f, 1.f}, q(c, 128, 5, 2), q(c, 128, 6, 2), q(c, 128, 5, 2)); },
         false},
    });
}

TEST(ExtOperations, WindowAttentionInference) {
    // Applies a change to a copy of the valid parameters, so a case states just what departs from
    // an accepted set.
    auto with = [](std::function<void(VXWindowAttentionParams&)> change) {
        VXWindowAttentionParams p = window_params();
        change(p);
        return p;
    };
    const Shape out = {128, 8, 1, 1};
    // The head size is 128 / heads: 64 and 128 pass, 32 does not. Keys 64 wide hold one head of 64
    // and are accepted, while 32 is less than one head. In mode 0 the window extents must be even,
    // and zero is refused. Only levels below n_levels are checked, so an odd extent at index 2
    // does no harm with two levels.
    run_cases({
        {"two levels", [](GraphContext& c) { return window(c, window_params()); }, true, out},
        {"narrower keys", [](GraphContext& c) { return window(c, window_params(), 128, 64); }, true, out},
        {"head size 128",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.heads = 1; })); }, true, out},
        {"head size 32",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.heads = 4; })); }, false},
        {"odd window, even mode",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.window_dim1[1] = 3; })); },
         false},
        {"odd window, mode 1",
         [&](GraphContext& c) {
             return window(c, with([](VXWindowAttentionParams& p) {
                               p.window_dim1[1] = 3;
                               // Mode 1 drops the rule of even windows, so the extent of 3 that
                               // mode 0 refuses is accepted.
                               p.mode           = 1;
                           }));
         },
         true, out},
        {"odd window in an unused level",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.window_dim0[2] = 3; })); },
         true, out},
        {"mode 2", [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.mode = 2; })); },
         false},
        {"five levels",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.n_levels = 5; })); }, false},
        {"zero window",
         [&](GraphContext& c) { return window(c, with([](VXWindowAttentionParams& p) { p.window_dim0[0] = 0; })); },
         false},
        {"key width not a multiple of the head size",
         [](GraphContext& c) { return window(c, window_params(), 128, 32); }, false},
        {"grid of 2^29 cells",
         [&](GraphContext& c) {
             return window(c, with([](VXWindowAttentionParams& p) {
                               // 2^15 * 2^14 gives 2^29 cells and, with two levels, 2^30 key rows.
                               // The source tensors can still be created, because the context
                               // keeps metadata and reserves no data.
                               p.grid_dim0 = 1 << 15;
                               p.grid_dim1 = 1 << 14;
                           }));
         },
         false},
        {"keys for one level only",
         [](GraphContext& c) {
             const VXWindowAttentionParams p = window_params();
             // Two levels over 8 cells need 16 rows of keys and values; these have 8, enough for
             // one level.
             return create(c, vx_ggml_window_attn_op(), {c.f32(128, 8), c.f32(128, 8), c.f32(128, 8)}, &p);
         },
         false},
    });
}

TEST(ExtOperations, DescribeDecodesOwnNodesOnly) {
    GraphContext c;
    ggml_tensor* x    = c.f32(16, 3, 2);
    ggml_tensor* mod  = modulate(c, {c.f32(8, 4), c.f32(8), c.f32(8, 4)});
    ggml_tensor* rot  = rope(c, c.f32(8, 2, 3), c.f32(2, 2, 4, 3));
    ggml_tensor* quant = convrot(c, x, 4);
    I8Setup i8s;
    i8s.flags    = VX_I8_INPUT_QUANTIZED | VX_I8_HAS_WEIGHT_SCALE | VX_I8_HAS_BIAS;
    i8s.group    = 4;
    ggml_tensor* w8 = c.of(GGML_TYPE_I8, 16, 6);
    ggml_tensor* ws = c.f32(6);
    ggml_tensor* b8 = c.f32(6);
    ggml_tensor* i8 = linear_i8(c, i8s, {w8, quant, ws, b8});
    W4Setup w4s;
    w4s.kind     = VX_W4_CODEBOOK;
    w4s.has_bias = 1;
    const std::vector<ggml_tensor*> w4src = w4_sources(c, w4s);
    ggml_tensor* w4 = linear_w4(c, w4s, w4src);
    ggml_tensor* sg = sage(c, 0.25f, 1, c.f32(64, 5, 2), c.f32(64, 5, 2), c.of(GGML_TYPE_F16, 64, 5, 2));
    ggml_tensor* sl = sol(c, {0.5f, -3.f}, c.f32(128, 5, 2), c.f32(128, 5, 2), c.f32(128, 5, 2));
    VXWindowAttentionParams wp = window_params();
    ggml_tensor* win = window(c, wp);
    // The order is that of the describe functions below, so equal indices mean that a function
    // meets its own node.
    const std::vector<ggml_tensor*> all = {mod, rot, quant, i8, w4, sg, sl, win};
    for (ggml_tensor* n : all) {
        ASSERT_NE(n, nullptr);
    }

    int32_t group = 0;
    VXI8Operation i8op;
    VXW4Operation w4op;
    VXSageAttentionParams sgp{};
    VXSolAttentionParams slp{};
    VXWindowAttentionParams wpp{};
    std::vector<std::function<bool(ggml_tensor*)>> describe = {
        [](ggml_tensor* n) { return vx_ggml_modulate_describe(n); },
        [](ggml_tensor* n) { return vx_ggml_rope_describe(n); },
        [&](ggml_tensor* n) { return vx_ggml_convrot_describe(n, &group); },
        [&](ggml_tensor* n) { return vx_ggml_i8_describe(n, &i8op); },
        [&](ggml_tensor* n) { return vx_ggml_w4_describe(n, &w4op); },
        [&](ggml_tensor* n) { return vx_ggml_sage_attn_describe(n, &sgp); },
        [&](ggml_tensor* n) { return vx_ggml_sol_attn_describe(n, &slp); },
        [&](ggml_tensor* n) { return vx_ggml_window_attn_describe(n, &wpp); },
    };
    // Eight functions over eight nodes give 64 checks, with true expected on the diagonal alone.
    // All the nodes passed creation, so a refusal is about whose node it is and not about a
    // malformed one.
    for (size_t d = 0; d < describe.size(); ++d) {
        for (size_t n = 0; n < all.size(); ++n) {
            // rope's describe does not look at the operation; the other
            // nodes fail its source rules.
            EXPECT_EQ(describe[d](all[n]), d == n) << "describe " << d << " on node " << n;
        }
    }

    // The outputs are read after the loops. By then the convrot function, for example, has refused
    // the five nodes that follow its own, so these checks also show that a refusal leaves the
    // decoded values in place.
    EXPECT_EQ(group, 4);
    EXPECT_EQ(i8op.weight, w8);
    EXPECT_EQ(i8op.input, quant);
    // No input scale was flagged, so the field is null and the weight scale is the source directly
    // after the input.
    EXPECT_EQ(i8op.input_scale, nullptr);
    EXPECT_EQ(i8op.weight_scale, ws);
    EXPECT_EQ(i8op.bias, b8);
    EXPECT_EQ(i8op.group, 4);
    EXPECT_TRUE(i8op.input_quantized);
    EXPECT_EQ(w4op.weight, w4src[0]);
    EXPECT_EQ(w4op.input, w4src[1]);
    EXPECT_EQ(w4op.scale_or_codebook, w4src[2]);
    EXPECT_EQ(w4op.channel_scale, w4src[3]);
    EXPECT_EQ(w4op.relative_scale, w4src[4]);
    EXPECT_EQ(w4op.bias, w4src[5]);
    EXPECT_EQ(w4op.kind, VX_W4_CODEBOOK);
    EXPECT_EQ(sgp.scale, 0.25f);
    EXPECT_EQ(sgp.mode, 1);
    EXPECT_EQ(slp.scale, 0.5f);
    EXPECT_EQ(slp.value, -3.f);
    // Comparing bytes covers the whole struct, including the levels not in use.
    EXPECT_EQ(std::memcmp(&wpp, &wp, sizeof(wp)), 0);

    // A node changed after creation no longer describes: the kernel declines it.
    i8->ne[0] = 5;
    // The weight has 6 channels, so a result 6 wide is what the sources imply; the altered extent
    // of 5 contradicts them.
    EXPECT_FALSE(vx_ggml_i8_describe(i8, &i8op));
    // Index 7 is byte 28: the scale fills bytes 24 to 27 and the mode follows it.
    sg->op_params[7] = 3; // sage mode 3: the attribute block starts at byte 24
    EXPECT_FALSE(vx_ggml_sage_attn_describe(sg, &sgp));
    // Modulate accepts at most three sources, and this fills a fourth slot.
    mod->src[3] = c.f32(8);
    EXPECT_FALSE(vx_ggml_modulate_describe(mod));
}

TEST(ExtOperations, ModulateWorkspaceAvoidsOverwritingInputs) {
    GraphContext c;
    ggml_tensor* x     = c.f32(8, 4);
    ggml_tensor* scale = c.f32(8);
    ggml_tensor* node  = modulate(c, {x, scale});
    ASSERT_NE(node, nullptr);
    // 8 * 4 floats, 128 bytes. When scratch memory is needed, its size is that of the whole
    // result, however small the overlap.
    const size_t bytes = ggml_nbytes(node);

    // Not allocated yet: nothing to overlap, unless the node is a view.
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), 0u);

    ggml_backend_t cpu          = ggml_backend_cpu_init();
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c, cpu);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), 0u); // separate memory

    void* own_data = node->data;
    // Moving the pointer is enough to imitate an in-place plan, because the size function looks at
    // addresses and nothing is computed here.
    node->data     = x->data; // computed in place over its input
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), bytes);
    // x occupies 128 bytes, so a result starting at byte 124 shares just its first 4 bytes with x.
    // That single float still calls for the full scratch size.
    node->data = static_cast<char*>(x->data) + ggml_nbytes(x) - 4; // last float shared
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), bytes);
    // The node gets its separate memory back, so in the checks below a missing buffer is the one
    // remaining reason for scratch memory.
    node->data = own_data;

    ggml_backend_buffer_t scale_buffer = scale->buffer;
    // The address ranges are still apart, but a source that has data and no buffer counts as a
    // possible overlap, so the full size is requested. The same holds below for the result's own
    // buffer.
    scale->buffer                      = nullptr; // memory of unknown origin
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), bytes);
    scale->buffer = scale_buffer;

    ggml_backend_buffer_t node_buffer = node->buffer;
    node->buffer                      = nullptr;
    EXPECT_EQ(vx_ggml_modulate_workspace_size(node), bytes);
    node->buffer = node_buffer;

    // The buffer is released before its back-end. The tensor records belong to the context, which
    // is freed when c goes out of scope.
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}
