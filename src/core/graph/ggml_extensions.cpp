// The program's own graph operations: registration, result inference and
// node description. Inference runs when a node is created (through the
// extension layer); description runs when a kernel is offered a node.

#include "core/graph/ggml_extensions.h"

#include "core/cpu/kernels.h"
#include "core/metal/int8.h"
#include "ggml-ext-plan.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max(); // 2^63 - 1
// Counts are capped at 2^61 - 1 because their size as 4-byte values, 2^63 - 4, is then the largest
// that still fits int64_t.
constexpr int64_t kPow61    = int64_t(1) << 61;
constexpr int64_t kPow62    = int64_t(1) << 62;

// Copying the bytes puts no alignment demand on the attribute pointer. On null, *out keeps its
// contents, which is why callers start from a zeroed struct.
template <typename T>
bool read_attrs(const void* attrs, T* out) {
    if (attrs == nullptr) {
        return false;
    }
    std::memcpy(out, attrs, sizeof(T));
    return true;
}

// Gives 8 for both 5 and 8. The argument must not exceed 2^63 - 4, or adding 3 overflows.
int64_t round_up4(int64_t v) {
    return (v + 3) / 4 * 4;
}

// Besides rejecting empty tensors, this lets later checks use the extents as divisors.
bool extents_positive(const ggml_tensor* t) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] < 1) {
            return false;
        }
    }
    return true;
}

bool extents_equal(const ggml_tensor* t, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == ne2 && t->ne[3] == ne3;
}

// The node's sources up to the first empty slot.
int source_count(const ggml_tensor* node) {
    // Sources behind a gap are not counted, so a node with slots 0, 1 and 3 filled has a count of
    // 2.
    int n = 0;
    while (n < GGML_MAX_SRC && node->src[n] != nullptr) {
        ++n;
    }
    return n;
}

// Reruns the operation's inference on the node's sources and attributes and
// checks that the node is what it would have created.
bool matches_inference(const ggml_tensor* node, ggml_ext_infer_t infer, int n_srcs) {
    ggml_ext_tensor_desc desc;
    std::memset(&desc, 0, sizeof(desc));
    // The infer functions reject null sources themselves, so n_srcs may be larger than what the
    // node really has; the result is then false.
    if (!infer(node->src, n_srcs, ggml_ext_op_attributes(node), &desc)) {
        return false;
    }
    return node->type == desc.type && extents_equal(node, desc.ne[0], desc.ne[1], desc.ne[2], desc.ne[3]);
}

void set_out(ggml_ext_tensor_desc* out, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    out->type  = type;
    out->ne[0] = ne0;
    out->ne[1] = ne1;
    out->ne[2] = ne2;
    out->ne[3] = ne3;
}

// A null tensor, or a contiguous F32 tensor of exactly n elements.
bool scale_matches(const ggml_tensor* t, int64_t n) {
    // Null passes because it stands for an absent optional input. A caller for whom the tensor is
    // mandatory has to test for null first, as w4_infer does.
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}

// Row count of the packed quantised rows (quantised bytes, zero rows up to a
// multiple of 4, then the F32 row scales) for `rows` rows of k values; false
// when the packing would not fit 64-bit byte counts.
bool packed_rows(int64_t rows, int64_t k, int64_t* packed) {
    // With rows = 3 and k = 8 there are 4 byte rows, and the 3 scales take 12 bytes. extra is 11 /
    // 8 = 1, so the total is 4 + 1 + 1 = 6 rows, the last two holding the scales.
    const int64_t rows4 = round_up4(rows);
    const int64_t extra = (4 * rows - 1) / k;
    // Compares by division so that the test itself cannot overflow. Together the two parts ensure
    // that packed * k fits int64_t. rows must be from 1 to 2^61 - 1 and k at least 1, which
    // callers check first.
    if (rows4 > kInt64Max / k || extra >= kInt64Max / k - rows4) {
        return false;
    }
    *packed = rows4 + extra + 1;
    return true;
}

// ---- vx.modulate.v1 -------------------------------------------------------------------

bool modulate_operand_ok(const ggml_tensor* t) {
    if (t == nullptr || t->type != GGML_TYPE_F32 || !extents_positive(t)) {
        return false;
    }
    // Operands need not be contiguous: views and permuted tensors pass as long as every stride is
    // a whole number of floats.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->nb[i] % 4 != 0) {
            return false;
        }
    }
    return true;
}

bool modulate_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    // Two sources mean scale only; a third adds the shift.
    if (n_srcs != 2 && n_srcs != 3) {
        return false;
    }
    const ggml_tensor* x = srcs[0];
    if (!modulate_operand_ok(x)) {
        return false;
    }
    for (int s = 1; s < n_srcs; ++s) { // scale, then shift
        const ggml_tensor* m = srcs[s];
        if (!modulate_operand_ok(m)) {
            return false;
        }
        // Each extent of the operand must divide that of x, which allows broadcasting: for x of
        // 1024 x 77, an operand of 1024 x 1 or 1 x 77 passes, and one of 1024 x 2 fails because 77
        // % 2 is 1.
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            if (x->ne[i] % m->ne[i] != 0) {
                return false;
            }
        }
    }
    set_out(out, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    return true;
}

// ---- vx.rope_apply.v1 ----------------------------------------------------------------

bool rope_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    if (n_srcs != 2) {
        return false;
    }
    const ggml_tensor* x  = srcs[0];
    const ggml_tensor* pe = srcs[1];
    if (x == nullptr || pe == nullptr || x->type != GGML_TYPE_F32 || pe->type != GGML_TYPE_F32) {
        return false;
    }
    // pe holds a 2 x 2 matrix for each pair of values and each position, so x needs an even row
    // length and pe->ne[3] must equal the position count x->ne[2]. pe may cover fewer pairs than x
    // has, but not more.
    if (x->ne[0] % 2 != 0 || pe->ne[0] != 2 || pe->ne[1] != 2 || pe->ne[2] < 1 || pe->ne[2] > x->ne[0] / 2 ||
        pe->ne[3] != x->ne[2]) {
        return false;
    }
    // Positions move to axis 1 and the two remaining axes are merged: x of 128 x 24 x 4096 x 2
    // gives 128 x 4096 x 48 x 1.
    set_out(out, GGML_TYPE_F32, x->ne[0], x->ne[2], x->ne[1] * x->ne[3], 1);
    return true;
}

// ---- vx.quantize_i8_convrot.v1 -------------------------------------------------------

bool convrot_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXConvrotAttributes a{};
    if (n_srcs != 1 || !read_attrs(attrs, &a)) {
        return false;
    }
    const ggml_tensor* x = srcs[0];
    // The group is validated before it is used as a divisor below; a zeroed attribute struct fails
    // here.
    if (x == nullptr || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !vx_ggml_valid_convrot_group(a.group)) {
        return false;
    }
    const int64_t k = x->ne[0];
    if (k < 1 || k % a.group != 0) {
        return false;
    }
    // All higher axes are flattened into rows, so the result is two-dimensional whatever the shape
    // of x.
    const int64_t rows = ggml_nrows(x);
    int64_t       packed = 0;
    if (rows < 1 || rows > kPow61 - 1 || !packed_rows(rows, k, &packed)) {
        return false;
    }
    // For k = 1024 and 10 rows, packed is 12 + 39 / 1024 + 1 = 13: twelve byte rows and one row
    // that holds the ten scales.
    set_out(out, GGML_TYPE_I8, k, packed, 1, 1);
    return true;
}

// ---- vx.linear_i8.v1 -------------------------------------------------------------------

// Shape rules shared by inference and description; sets n (output channels).
bool i8_shape(const ggml_tensor* weight, const ggml_tensor* input, const ggml_tensor* input_scale,
              const ggml_tensor* weight_scale, const ggml_tensor* bias, int32_t group, bool quantized, int64_t d1,
              int64_t d2, int64_t d3, int64_t* n_out) {
    if (weight == nullptr || input == nullptr || weight->type != GGML_TYPE_I8 || weight->ne[2] != 1 ||
        weight->ne[3] != 1 || !ggml_is_contiguous(weight) || !ggml_is_contiguous(input)) {
        return false;
    }
    const int64_t k = input->ne[0];
    if (k != weight->ne[0]) {
        return false;
    }
    // Group 0 is accepted here although vx_ggml_valid_convrot_group refuses it; the quantized
    // branch below rules it out again.
    if (group != 0 && (!vx_ggml_valid_convrot_group(group) || k % group != 0)) {
        return false;
    }
    // The margin of 3 keeps round_up4 from overflowing. Each factor is tested by division before
    // it is multiplied in, so the products d1 * d2 and d1 * d2 * d3 are known to fit.
    const int64_t limit = kInt64Max - 3; // 2^63 - 4
    if (d1 < 1 || d1 > limit || d2 < 1 || d2 > limit / d1 || d3 < 1 || d3 > limit / (d1 * d2) || k < 1) {
        return false;
    }
    const int64_t n = weight->ne[1];
    // With n at most 2^61 - 2, the term 4 * n + 4 stays below 2^63, and the bound on k then lets k
    // + 4 * n + 4 fit as well. The division by that sum below depends on this.
    if (n < 1 || n > kPow61 - 2 || k > kInt64Max - 4 - 4 * n) {
        return false;
    }
    const int64_t m = d1 * d2 * d3;
    int64_t       packed = 0;
    // m is the number of input rows. The cap by k + 4 * n + 4 keeps the combined bytes of m
    // quantised rows and m rows of n floats within 64 bits.
    if (m > kPow61 - 1 || m > limit / (k + 4 * n + 4) || !packed_rows(m, k, &packed)) {
        return false;
    }
    // A packed input carries its row scales in its own trailing rows, so a separate scale tensor
    // is refused and the shape must be exactly what convrot_infer produces for m rows.
    if (quantized) {
        if (input->type != GGML_TYPE_I8 || group == 0 || input_scale != nullptr ||
            !extents_equal(input, k, packed, 1, 1)) {
            return false;
        }
    } else {
        // An unpacked input keeps its own row axes, which must agree with the output axes in the
        // attributes.
        if (input->ne[1] != d1 || input->ne[2] != d2 || input->ne[3] != d3) {
            return false;
        }
        // Two unpacked forms are allowed: F32 without a scale, with or without a group, or I8 with
        // a separate scale and no group.
        const bool f32_input = input->type == GGML_TYPE_F32 && input_scale == nullptr;
        const bool i8_input  = input->type == GGML_TYPE_I8 && group == 0 && input_scale != nullptr;
        if (!f32_input && !i8_input) {
            return false;
        }
    }
    // One input scale per row, and one weight scale and bias value per output channel. Null ones
    // pass as absent.
    if (!scale_matches(input_scale, m) || !scale_matches(weight_scale, n) || !scale_matches(bias, n)) {
        return false;
    }
    *n_out = n;
    return true;
}

// Assigns the sources named by the flags, in order; false unless they are
// exactly the sources given.
bool i8_sources(ggml_tensor* const* srcs, int n_srcs, uint32_t flags, VXI8Operation* op) {
    if (n_srcs < 2 || flags > VX_I8_FLAGS_MAX) {
        return false;
    }
    // Slots 0 and 1 are always weight and input, so the optional sources start at 2.
    int next = 2;
    // A clear bit consumes nothing and leaves its slot as it was. The order of the calls below
    // fixes the source order: with only the weight scale and bias bits set, they are srcs[2] and
    // srcs[3].
    auto take = [&](uint32_t bit, ggml_tensor** slot) {
        if ((flags & bit) == 0) {
            return true;
        }
        if (next >= n_srcs || srcs[next] == nullptr) {
            return false;
        }
        *slot = srcs[next++];
        return true;
    };
    op->weight = srcs[0];
    op->input  = srcs[1];
    if (!take(VX_I8_HAS_INPUT_SCALE, &op->input_scale) || !take(VX_I8_HAS_WEIGHT_SCALE, &op->weight_scale) ||
        !take(VX_I8_HAS_BIAS, &op->bias)) {
        return false;
    }
    op->input_quantized = (flags & VX_I8_INPUT_QUANTIZED) != 0;
    // Sources left over that no flag names make the node invalid.
    return next == n_srcs;
}

bool i8_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXI8Attributes a{};
    VXI8Operation  op;
    int64_t        n = 0;
    // The order matters: the flags come from the attributes, and i8_shape needs the tensors that
    // i8_sources has assigned. i8_shape also does the null checks on weight and input.
    if (!read_attrs(attrs, &a) || !i8_sources(srcs, n_srcs, a.flags, &op) ||
        !i8_shape(op.weight, op.input, op.input_scale, op.weight_scale, op.bias, a.group, op.input_quantized, a.ne1,
                  a.ne2, a.ne3, &n)) {
        return false;
    }
    set_out(out, GGML_TYPE_F32, n, a.ne1, a.ne2, a.ne3);
    return true;
}

// ---- vx.linear_w4_convrot.v1 ----------------------------------------------------------

int w4_source_count(const VXW4Attributes& a) {
    // Counts weight, input and scale or codebook, then the bias and the two extra codebook
    // tensors. A codebook node with bias has 3 + 1 + 2 = 6. has_bias is added as a number, so
    // w4_attrs_valid must have limited it to 0 or 1.
    return 3 + a.has_bias + (a.kind == VX_W4_CODEBOOK ? 2 : 0);
}

bool w4_attrs_valid(const VXW4Attributes& a) {
    return (a.kind == VX_W4_CHANNEL_SCALE || a.kind == VX_W4_CODEBOOK) && (a.has_bias == 0 || a.has_bias == 1);
}

bool w4_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXW4Attributes a{};
    if (!read_attrs(attrs, &a) || !w4_attrs_valid(a) || n_srcs != w4_source_count(a)) {
        return false;
    }
    // This loop has to come before the scale_matches calls, which would accept a null source.
    for (int i = 0; i < n_srcs; ++i) {
        if (srcs[i] == nullptr || !ggml_is_contiguous(srcs[i])) {
            return false;
        }
    }
    const ggml_tensor* weight = srcs[0];
    const int64_t      kb     = weight->ne[0];
    const int64_t      n      = weight->ne[1];
    // The cap on kb keeps k = 2 * kb within int64_t: 2 * (2^62 - 1) is 2^63 - 2.
    if (weight->type != GGML_TYPE_I8 || kb < 1 || kb > kPow62 - 1 || n < 1 || weight->ne[2] != 1 ||
        weight->ne[3] != 1) {
        return false;
    }
    if (a.ne1 < 1 || a.ne2 < 1 || a.ne3 < 1 || a.ne2 > kInt64Max / a.ne1 || a.ne3 > kInt64Max / (a.ne1 * a.ne2)) {
        return false;
    }
    const int64_t m = a.ne1 * a.ne2 * a.ne3;
    // Each weight byte holds two 4-bit values, so a row of kb = 64 bytes stands for k = 128
    // inputs.
    const int64_t k = 2 * kb;
    int64_t       packed = 0;
    // The last test keeps n * m at or below 2^61 - 1, so the F32 output has a byte size that fits.
    if (m > kPow61 - 1 || !packed_rows(m, k, &packed) || n > (kPow61 - 1) / m) {
        return false;
    }
    const ggml_tensor* input = srcs[1];
    // The input is in the packed form that convrot_infer describes: quantised rows followed by
    // their scales.
    if (input->type != GGML_TYPE_I8 || !extents_equal(input, k, packed, 1, 1)) {
        return false;
    }
    // Source 2 has two roles: a codebook of 16 entries, one for each 4-bit value, or one scale per
    // output channel.
    if (!scale_matches(srcs[2], a.kind == VX_W4_CODEBOOK ? 16 : n)) {
        return false;
    }
    // The bias is always last, at index 3 for the channel-scale kind and 5 for the codebook kind.
    if (a.has_bias && !scale_matches(srcs[n_srcs - 1], n)) {
        return false;
    }
    // The codebook kind adds the channel scales as source 3 and a relative scale for every 8
    // weight bytes, that is 16 values, as source 4. With kb = 64 that is 8 relative scales for
    // each of the n rows.
    if (a.kind == VX_W4_CODEBOOK) {
        const ggml_tensor* relative = srcs[4];
        if (kb % 8 != 0 || !scale_matches(srcs[3], n) || relative->type != GGML_TYPE_F8_E4M3 ||
            !extents_equal(relative, kb / 8, n, 1, 1)) {
            return false;
        }
    }
    set_out(out, GGML_TYPE_F32, n, a.ne1, a.ne2, a.ne3);
    return true;
}

// ---- attention operations -----------------------------------------------------------

bool attention_operand_ok(const ggml_tensor* t, ggml_type type) {
    // The element cap keeps four bytes per element within 64 bits.
    return t != nullptr && t->type == type && ggml_is_contiguous(t) && extents_positive(t) &&
           ggml_nelements(t) <= kPow61 - 1;
}

bool sage_attn_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXSageAttentionParams p{};
    if (n_srcs != 3 || !read_attrs(attrs, &p)) {
        return false;
    }
    // Infinite and NaN scales are refused along with zero and negative ones.
    if (!std::isfinite(p.scale) || !(p.scale > 0.0f) || p.mode < GGML_SAGE_ATTN_MODE_0 ||
        p.mode > GGML_SAGE_ATTN_MODE_2) {
        return false;
    }
    const ggml_tensor* q = srcs[0];
    const ggml_tensor* k = srcs[1];
    const ggml_tensor* v = srcs[2];
    if (!attention_operand_ok(q, GGML_TYPE_F32) || !attention_operand_ok(k, GGML_TYPE_F32) ||
        !attention_operand_ok(v, GGML_TYPE_F16)) {
        return false;
    }
    // Axis 2 of q may be a multiple of that of k and v, so several query heads can share one key
    // and value head: 32 against 8 passes, 32 against 12 does not.
    if (q->ne[0] != k->ne[0] || !ggml_are_same_shape(k, v) || q->ne[2] % k->ne[2] != 0 || q->ne[3] != k->ne[3]) {
        return false;
    }
    // Axes 1 and 2 change places relative to q: q of 64 x 4096 x 10 x 2 gives 64 x 10 x 4096 x 2.
    set_out(out, GGML_TYPE_F32, q->ne[0], q->ne[2], q->ne[1], q->ne[3]);
    return true;
}

bool sol_attn_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXSolAttentionParams p{};
    if (n_srcs != 3 || !read_attrs(attrs, &p)) {
        return false;
    }
    if (!std::isfinite(p.scale) || !(p.scale > 0.0f) || !std::isfinite(p.value)) {
        return false;
    }
    const ggml_tensor* q = srcs[0];
    const ggml_tensor* k = srcs[1];
    const ggml_tensor* v = srcs[2];
    // Stricter than sage_attn_infer: v is F32 rather than F16, the row length is fixed at 128, and
    // q, k and v share one shape, so heads cannot be shared.
    if (!attention_operand_ok(q, GGML_TYPE_F32) || !attention_operand_ok(k, GGML_TYPE_F32) ||
        !attention_operand_ok(v, GGML_TYPE_F32) || q->ne[0] != 128 || !ggml_are_same_shape(q, k) ||
        !ggml_are_same_shape(q, v)) {
        return false;
    }
    set_out(out, GGML_TYPE_F32, 128, q->ne[2], q->ne[1], q->ne[3]);
    return true;
}

// ---- vx.conv_3d.v1 ----------------------------------------------------------------

// A contiguous vector of `count` elements of the given type.
bool packed_vector(const ggml_tensor* t, ggml_type type, int64_t count) {
    return t != nullptr && t->type == type && ggml_is_contiguous(t) && ggml_nelements(t) == count;
}

// Output extent of one axis; 0 when the kernel does not fit the padded input.
int64_t conv_output_size(int64_t in, int64_t kernel, int64_t stride, int64_t padding, int64_t dilation) {
    // With in = 16, kernel 3, stride 2, padding 1 and dilation 1, span is 16 + 2 - 2 - 1 = 15 and
    // the result 15 / 2 + 1 = 8.
    const int64_t span = in + 2 * padding - dilation * (kernel - 1) - 1;
    // The sign test cannot be dropped: division truncates toward zero, so a span of -1 with stride
    // 2 would give 0 + 1 = 1 instead of no output.
    return span < 0 ? 0 : span / stride + 1;
}

bool conv_3d_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXConv3dAttributes a{};
    if ((n_srcs != 2 && n_srcs != 3) || !read_attrs(attrs, &a)) {
        return false;
    }
    const ggml_tensor* w = srcs[0];
    const ggml_tensor* x = srcs[1];
    if (w == nullptr || x == nullptr || (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) ||
        x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !extents_positive(w) || !extents_positive(x)) {
        return false;
    }
    const int64_t c = a.in_channels;
    // Axis 3 combines two counts in both tensors: input times output channels in the weight, and
    // input channels times batch in x. Both must therefore be multiples of in_channels.
    if (c < 1 || w->ne[3] % c != 0 || x->ne[3] % c != 0) {
        return false;
    }
    int64_t ne[3];
    for (int i = 0; i < 3; ++i) {
        // Checked before conv_output_size, which divides by the stride.
        if (a.stride[i] < 1 || a.dilation[i] < 1 || a.padding[i] < 0) {
            return false;
        }
        ne[i] = conv_output_size(x->ne[i], w->ne[i], a.stride[i], a.padding[i], a.dilation[i]);
        if (ne[i] < 1) {
            return false;
        }
    }
    // The bias: one F32 value per output channel.
    if (n_srcs == 3 && !packed_vector(srcs[2], GGML_TYPE_F32, w->ne[3] / c)) {
        return false;
    }
    // Output channels times batch: with 4 input channels, a weight axis of 32 and an input axis of
    // 8 give 8 * 2 = 16.
    set_out(out, GGML_TYPE_F32, ne[0], ne[1], ne[2], w->ne[3] / c * (x->ne[3] / c));
    return true;
}

// ---- vx.resampled_snake.v1 ------------------------------------------------------------

bool resampled_snake_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXResampledSnakeAttributes a{};
    if (n_srcs != 5 || !read_attrs(attrs, &a) || !std::isfinite(a.eps)) {
        return false;
    }
    const ggml_tensor* x    = srcs[0];
    const ggml_tensor* up   = srcs[3];
    const ggml_tensor* down = srcs[4];
    // Values within a row must be adjacent, but rows may have gaps between them as long as the row
    // stride is a whole number of floats.
    if (x == nullptr || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->nb[1] % sizeof(float) != 0 ||
        !extents_positive(x) || x->ne[2] != 1 || x->ne[3] != 1) {
        return false;
    }
    const int64_t c = x->ne[1];
    // Sources 1 and 2 hold one value for each channel, that is for each row of x.
    if (!packed_vector(srcs[1], GGML_TYPE_F32, c) || !packed_vector(srcs[2], GGML_TYPE_F32, c)) {
        return false;
    }
    if (up == nullptr || down == nullptr) {
        return false;
    }
    const int64_t k  = ggml_nelements(up);
    const int64_t kd = ggml_nelements(down);
    // The up filter needs an even length of at least 2 and must be F32, while the down filter may
    // have any length from 1 and may also be F16. Passing k and kd back in makes packed_vector
    // test only type and layout.
    if (k < 2 || k % 2 != 0 || !packed_vector(up, GGML_TYPE_F32, k) || kd < 1 ||
        (!packed_vector(down, GGML_TYPE_F32, kd) && !packed_vector(down, GGML_TYPE_F16, kd))) {
        return false;
    }
    // The result has the same length and channel count as x.
    set_out(out, GGML_TYPE_F32, x->ne[0], c, 1, 1);
    return true;
}

// ---- registration ------------------------------------------------------------------

ggml_ext_op_t register_op(const char* name, uint64_t attr_size, ggml_ext_infer_t infer) {
    ggml_ext_op_desc desc;
    desc.abi_version     = GGML_EXT_ABI_VERSION;
    desc.name            = name;
    desc.attr_size       = attr_size;
    desc.infer           = infer;
    ggml_ext_op_t result = ggml_ext_register_op(&desc);
    // A refused registration stops the program here, so the handle functions below never return a
    // null handle.
    GGML_ASSERT(result);
    return result;
}

// Shared by the three attention operations, which all take exactly three sources; a filled fourth
// slot is refused. out may be null when the caller only wants the yes or no.
template <typename Params>
bool describe_attention(const ggml_tensor* node, ggml_ext_op_t op, ggml_ext_infer_t infer, Params* out) {
    if (node == nullptr || ggml_ext_op_get(node) != op || node->src[3] != nullptr || !ggml_is_contiguous(node) ||
        !matches_inference(node, infer, 3)) {
        return false;
    }
    if (out != nullptr) {
        read_attrs(ggml_ext_op_attributes(node), out);
    }
    return true;
}

} // namespace

// The accepted groups are the powers of 4 from 1 to 256, so 2, 8 and 32 are refused.
bool vx_ggml_valid_convrot_group(int32_t group) {
    return group == 1 || group == 4 || group == 16 || group == 64 || group == 256;
}

bool vx_ggml_window_attn_infer(ggml_tensor* const* srcs, int n_srcs, const void* attrs, ggml_ext_tensor_desc* out) {
    VXWindowAttentionParams p{};
    if (n_srcs != 3 || !read_attrs(attrs, &p)) {
        return false;
    }
    if (p.grid_dim0 < 1 || p.grid_dim1 < 1 || p.heads < 1 || p.n_levels < 1 || p.n_levels > 4 ||
        (p.mode != 0 && p.mode != 1)) {
        return false;
    }
    // Widened before multiplying, so two large grid sides cannot wrap around and slip under the
    // limit.
    const int64_t t = int64_t(p.grid_dim0) * p.grid_dim1;
    if (t >= (int64_t(1) << 29)) {
        return false;
    }
    for (int level = 0; level < p.n_levels; ++level) {
        const int16_t w0 = p.window_dim0[level];
        const int16_t w1 = p.window_dim1[level];
        // Mode 0 also needs both window sides to be even; mode 1 takes any positive size.
        if (w0 < 1 || w1 < 1 || (p.mode == 0 && (w0 % 2 != 0 || w1 % 2 != 0))) {
            return false;
        }
    }
    const ggml_tensor* q = srcs[0];
    const ggml_tensor* k = srcs[1];
    const ggml_tensor* v = srcs[2];
    auto operand_ok = [](const ggml_tensor* x, int64_t rows) {
        return x != nullptr && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[2] == 1 && x->ne[3] == 1 &&
               x->ne[1] == rows;
    };
    // q has one row per grid cell, while k and v have one per cell and level: a 32 x 32 grid with
    // 3 levels needs 1024 rows in q and 3072 in k and v.
    if (!operand_ok(q, t) || !operand_ok(k, t * p.n_levels) || !operand_ok(v, t * p.n_levels)) {
        return false;
    }
    const int64_t b = q->ne[0];
    if (b % p.heads != 0) {
        return false;
    }
    const int64_t head = b / p.heads;
    const int64_t dk   = k->ne[0];
    // k and v may be narrower than q as long as their width is a whole number of heads that
    // divides b. With b = 1024 and 8 heads, head is 128; dk = 256 then gives two key heads, each
    // shared by four query heads.
    if ((head != 64 && head != 128) || dk < 1 || dk > b || b % dk != 0 || dk % head != 0 ||
        !ggml_are_same_shape(k, v)) {
        return false;
    }
    set_out(out, GGML_TYPE_F32, b, t, 1, 1);
    return true;
}

// ---- handles --------------------------------------------------------------------------

ggml_ext_op_t vx_ggml_modulate_op() {
    static const ggml_ext_op_t op = register_op("vx.modulate.v1", 0, modulate_infer);
    return op;
}

ggml_ext_op_t vx_ggml_rope_op() {
    static const ggml_ext_op_t op = register_op("vx.rope_apply.v1", sizeof(VXRopeAttributes), rope_infer);
    return op;
}

ggml_ext_op_t vx_ggml_i8_op() {
    static const ggml_ext_op_t op = register_op("vx.linear_i8.v1", sizeof(VXI8Attributes), i8_infer);
    return op;
}

ggml_ext_op_t vx_ggml_convrot_op() {
    static const ggml_ext_op_t op =
        register_op("vx.quantize_i8_convrot.v1", sizeof(VXConvrotAttributes), convrot_infer);
    return op;
}

ggml_ext_op_t vx_ggml_w4_op() {
    static const ggml_ext_op_t op = register_op("vx.linear_w4_convrot.v1", sizeof(VXW4Attributes), w4_infer);
    return op;
}

ggml_ext_op_t vx_ggml_sage_attn_op() {
    static const ggml_ext_op_t op = register_op("vx.sage_attn.v1", sizeof(VXSageAttentionParams), sage_attn_infer);
    return op;
}

ggml_ext_op_t vx_ggml_sol_attn_op() {
    static const ggml_ext_op_t op = register_op("vx.sol_attn.v1", sizeof(VXSolAttentionParams), sol_attn_infer);
    return op;
}

ggml_ext_op_t vx_ggml_conv_3d_op() {
    static const ggml_ext_op_t op = register_op("vx.conv_3d.v1", sizeof(VXConv3dAttributes), conv_3d_infer);
    return op;
}

ggml_ext_op_t vx_ggml_resampled_snake_op() {
    static const ggml_ext_op_t op =
        register_op("vx.resampled_snake.v1", sizeof(VXResampledSnakeAttributes), resampled_snake_infer);
    return op;
}

ggml_ext_op_t vx_ggml_window_attn_op() {
    static const ggml_ext_op_t op =
        register_op("vx.window_attn.v1", sizeof(VXWindowAttentionParams), vx_ggml_window_attn_infer);
    return op;
}

// ---- describe functions -------------------------------------------------------------

bool vx_ggml_modulate_describe(const ggml_tensor* node) {
    if (node == nullptr || ggml_ext_op_get(node) != vx_ggml_modulate_op() || !ggml_is_contiguous(node) ||
        node->src[3] != nullptr) {
        return false;
    }
    // The presence of a third source decides between the forms with and without shift, and
    // modulate_infer then refuses a missing first or second source.
    const int n_srcs = node->src[2] != nullptr ? 3 : 2;
    return matches_inference(node, modulate_infer, n_srcs);
}

bool vx_ggml_rope_describe(const ggml_tensor* node) {
    if (node == nullptr || node->type != GGML_TYPE_F32 || !ggml_is_contiguous(node) || source_count(node) != 2) {
        return false;
    }
    ggml_ext_tensor_desc desc;
    std::memset(&desc, 0, sizeof(desc));
    // rope_infer does not read its attributes, so null can be passed for them.
    return rope_infer(node->src, 2, nullptr, &desc) && extents_equal(node, desc.ne[0], desc.ne[1], desc.ne[2], desc.ne[3]);
}

bool vx_ggml_convrot_describe(const ggml_tensor* node, int32_t* group) {
    if (node == nullptr || node->src[0] == nullptr || !ggml_is_contiguous(node) ||
        ggml_ext_op_get(node) != vx_ggml_convrot_op()) {
        return false;
    }
    VXConvrotAttributes a{};
    read_attrs(ggml_ext_op_attributes(node), &a);
    // Written before the final check, so the value is meaningful only when the function returns
    // true.
    if (group != nullptr) {
        *group = a.group;
    }
    return matches_inference(node, convrot_infer, source_count(node));
}

bool vx_ggml_i8_describe(const ggml_tensor* node, VXI8Operation* out) {
    if (node == nullptr || node->type != GGML_TYPE_F32 || !ggml_is_contiguous(node) ||
        ggml_ext_op_get(node) != vx_ggml_i8_op()) {
        return false;
    }
    VXI8Attributes a{};
    read_attrs(ggml_ext_op_attributes(node), &a);
    // The output axes are compared with the attributes first; only axis 0 remains, which is
    // compared with the channel count from i8_shape below.
    if (a.flags > VX_I8_FLAGS_MAX || node->ne[1] != a.ne1 || node->ne[2] != a.ne2 || node->ne[3] != a.ne3) {
        return false;
    }
    VXI8Operation op;
    int64_t       n = 0;
    // Applies the same two steps as i8_infer instead of calling matches_inference, because the
    // caller also needs the assigned sources.
    if (!i8_sources(node->src, source_count(node), a.flags, &op) ||
        !i8_shape(op.weight, op.input, op.input_scale, op.weight_scale, op.bias, a.group, op.input_quantized, a.ne1,
                  a.ne2, a.ne3, &n) ||
        node->ne[0] != n) {
        return false;
    }
    // i8_sources fills in the tensors and the quantized flag but not the group, so it is added
    // here.
    op.group = a.group;
    if (out != nullptr) {
        *out = op;
    }
    return true;
}

bool vx_ggml_w4_describe(const ggml_tensor* node, VXW4Operation* out) {
    if (node == nullptr || ggml_ext_op_get(node) != vx_ggml_w4_op() || !ggml_is_contiguous(node)) {
        return false;
    }
    VXW4Attributes a{};
    read_attrs(ggml_ext_op_attributes(node), &a);
    // Must precede w4_source_count, which relies on valid attributes to give the right number.
    if (!w4_attrs_valid(a)) {
        return false;
    }
    const int n_srcs = w4_source_count(a);
    if (source_count(node) != n_srcs || !matches_inference(node, w4_infer, n_srcs)) {
        return false;
    }
    if (out != nullptr) {
        // The indices used here have to stay in step with the source order that w4_infer checks.
        VXW4Operation op;
        op.weight            = node->src[0];
        op.input             = node->src[1];
        op.scale_or_codebook = node->src[2];
        if (a.kind == VX_W4_CODEBOOK) {
            op.channel_scale  = node->src[3];
            op.relative_scale = node->src[4];
        }
        if (a.has_bias) {
            op.bias = node->src[n_srcs - 1];
        }
        op.kind = a.kind;
        *out    = op;
    }
    return true;
}

bool vx_ggml_sage_attn_describe(const ggml_tensor* node, VXSageAttentionParams* out) {
    return describe_attention(node, vx_ggml_sage_attn_op(), sage_attn_infer, out);
}

bool vx_ggml_sol_attn_describe(const ggml_tensor* node, VXSolAttentionParams* out) {
    return describe_attention(node, vx_ggml_sol_attn_op(), sol_attn_infer, out);
}

bool vx_ggml_window_attn_describe(const ggml_tensor* node, VXWindowAttentionParams* out) {
    return describe_attention(node, vx_ggml_window_attn_op(), vx_ggml_window_attn_infer, out);
}

bool vx_ggml_conv_3d_describe(const ggml_tensor* node, VXConv3dAttributes* out) {
    if (node == nullptr || node->src[3] != nullptr || !ggml_is_contiguous(node)) {
        return false;
    }
    VXConv3dAttributes a{};
    // Accepts both ggml's own 3D convolution and the extension operation, and reports either
    // through the same attribute struct. Only the extension form may carry a bias in source 2.
    if (node->op == GGML_OP_CONV_3D) {
        if (node->src[2] != nullptr) {
            return false;
        }
        // s0, s1, s2, p0, p1, p2, d0, d1, d2, c, n, oc
        const int32_t* p = reinterpret_cast<const int32_t*>(node->op_params);
        // The parameters lie in groups of three, so for axis 1 the stride is p[1], the padding
        // p[4] and the dilation p[7].
        for (int i = 0; i < 3; ++i) {
            a.stride[i]   = p[i];
            a.padding[i]  = p[3 + i];
            a.dilation[i] = p[6 + i];
        }
        a.in_channels = p[9];
        ggml_ext_tensor_desc desc;
        std::memset(&desc, 0, sizeof(desc));
        // The built-in node has no extension attributes for matches_inference to read, so
        // inference runs on the attributes rebuilt above. The stored output channel count p[11]
        // must also agree with the weight.
        if (!conv_3d_infer(node->src, 2, &a, &desc) || node->type != desc.type ||
            !extents_equal(node, desc.ne[0], desc.ne[1], desc.ne[2], desc.ne[3]) ||
            node->src[0]->ne[3] != int64_t(a.in_channels) * p[11]) {
            return false;
        }
    } else if (ggml_ext_op_get(node) != vx_ggml_conv_3d_op() || !matches_inference(node, conv_3d_infer, source_count(node))) {
        return false;
    } else {
        read_attrs(ggml_ext_op_attributes(node), &a);
    }
    if (out != nullptr) {
        *out = a;
    }
    return true;
}

bool vx_ggml_resampled_snake_describe(const ggml_tensor* node, VXResampledSnakeAttributes* out) {
    if (node == nullptr || ggml_ext_op_get(node) != vx_ggml_resampled_snake_op() || !ggml_is_contiguous(node) ||
        source_count(node) != 5 || !matches_inference(node, resampled_snake_infer, 5)) {
        return false;
    }
    if (out != nullptr) {
        read_attrs(ggml_ext_op_attributes(node), out);
    }
    return true;
}

// ---- modulate workspace -----------------------------------------------------------

namespace {

// Where a tensor's bytes are: its own data, or its view sources' data plus the
// view offsets along the chain; false when the chain ends without data.
bool resolve_bytes(const ggml_tensor* t, const char** data, ggml_backend_buffer_t* buffer) {
    // Offsets add up along the chain: a view at 64 into a view at 256 of a tensor with data starts
    // at that data plus 320. A tensor with data of its own is used directly, without any offset.
    size_t             offset = 0;
    const ggml_tensor* base   = t;
    while (base->data == nullptr && base->view_src != nullptr) {
        offset += base->view_offs;
        base = base->view_src;
    }
    if (base->data == nullptr) {
        return false;
    }
    *data   = static_cast<const char*>(base->data) + (base == t ? 0 : offset);
    *buffer = t->buffer != nullptr ? t->buffer : base->buffer;
    return true;
}

} // namespace

// The answer is either 0 or the node's full byte size, the latter when its output may share memory
// with a source or when that cannot be ruled out.
size_t vx_ggml_modulate_workspace_size(const ggml_tensor* node) {
    const size_t node_bytes = ggml_nbytes(node);
    if (node->data == nullptr) {
        return node->view_src == nullptr ? 0 : node_bytes;
    }
    // For a view, or a node whose buffer is unknown, the overlap test below is not attempted.
    if (node->view_src != nullptr || node->buffer == nullptr) {
        return node_bytes;
    }
    const char* start = static_cast<const char*>(node->data);
    const char* end   = start + node_bytes;
    for (const ggml_tensor* src : node->src) {
        if (src == nullptr) {
            continue;
        }
        const char*           src_start  = nullptr;
        ggml_backend_buffer_t src_buffer = nullptr;
        if (!resolve_bytes(src, &src_start, &src_buffer)) {
            continue;
        }
        // Without a buffer there is no telling whether the addresses can be compared, so the full
        // size is returned.
        if (src_buffer == nullptr) {
            return node_bytes;
        }
        if (src_buffer != node->buffer) {
            continue;
        }
        const char* src_end = src_start + ggml_nbytes(src);
        // Both ranges exclude their end, so a source that finishes exactly where the node starts
        // does not count as overlap. A source at the node's own address does.
        if (src_start < end && start < src_end) {
            return node_bytes;
        }
    }
    return 0;
}

// ---- kernel registration -----------------------------------------------------------

namespace {

// The families' CPU kernel registrars, and for each device seen how many of
// them have run on it (a registrar added later runs at the device's next
// registration).
struct Registrations {
    // Guards both containers below.
    std::mutex                           mutex;
    std::vector<VXKernelRegistrar>       cpu_registrars;
    std::map<ggml_backend_dev_t, size_t> registrars_run;
};

// Created on first use, so registrars can be added from static initialisers in other source files,
// whatever order those run in.
Registrations& registrations() {
    static Registrations r;
    return r;
}

} // namespace

bool vx_ggml_add_cpu_registrar(VXKernelRegistrar registrar) {
    Registrations&              r = registrations();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Duplicates are not filtered: a registrar added twice also runs twice on each CPU device.
    // Adding one does not run it; that happens at the next vx_ggml_register_extensions call.
    r.cpu_registrars.push_back(registrar);
    return true;
}

void vx_ggml_register_extensions(ggml_backend_t backend) {
    if (backend == nullptr) {
        return;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // The device kind is judged by whether its registry exports the CPU hook, not by its name or
    // type.
    const bool has_cpu_hook =
        reg != nullptr && ggml_backend_reg_get_proc_address(reg, GGML_EXT_CPU_PARALLEL_PROC) != nullptr;

    Registrations&              r = registrations();
    // The lock is held while the registrars run, so a registrar must not call
    // vx_ggml_add_cpu_registrar or this function; the mutex is not recursive and would deadlock.
    std::lock_guard<std::mutex> lock(r.mutex);
    // emplace leaves an existing entry alone, so a second back-end on the same device finds the
    // old count with first false, and the built-in kernels are registered once per device.
    const auto [seen, first]      = r.registrars_run.emplace(dev, 0);
    if (first) {
        if (has_cpu_hook) {
            vx_cpu::register_extensions(dev);
        } else {
            vx_ggml_register_metal_i8(dev);
        }
    }
    if (has_cpu_hook) {
        // run is a reference into the map, so progress is remembered between calls. If 3
        // registrars ran earlier and 2 were added since, the loop starts at index 3 and runs just
        // those two.
        for (size_t& run = seen->second; run < r.cpu_registrars.size(); ++run) {
            r.cpu_registrars[run](dev);
        }
    }
}
