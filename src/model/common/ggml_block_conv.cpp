// The 1-D, 2-D and 3-D convolution layers.

#include "model/common/ggml_block.h"

namespace {

// The kernel type a catalogue entry asks for: its conversion target when it
// has one, else its stored type.
ggml_type catalogue_type(const TensorStorage& entry) {
    // GGML_TYPE_COUNT marks an entry without a conversion target. An F32 entry with target F16
    // yields F16; with no target it stays F32.
    return entry.target_type != GGML_TYPE_COUNT ? entry.target_type : entry.type;
}

// Has to hold before a type is used to look up ggml's traits, which are indexed by type.
bool known_type(ggml_type type) {
    return type >= 0 && type < GGML_TYPE_COUNT;
}

} // namespace

// ---- Conv2d ------------------------------------------------------------------------------

WeightAdapter::ForwardParams conv2d_adapter_params(const GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                                   std::pair<int, int> padding, std::pair<int, int> dilation,
                                                   float scale) {
    // Layer settings are pairs of (height, width), while ggml counts axes from the width, so
    // .second fills the 0 fields and .first the 1 fields. A stride of {2, 1} becomes s0 = 1, s1 =
    // 2. There is no field for a group count here, which is why the grouped layer calls the
    // adapter either with one group or group by group.
    WeightAdapter::ForwardParams p;
    p.op_type           = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    p.conv2d.s0         = stride.second;
    p.conv2d.s1         = stride.first;
    p.conv2d.p0         = padding.second;
    p.conv2d.p1         = padding.first;
    p.conv2d.d0         = dilation.second;
    p.conv2d.d1         = dilation.first;
    p.conv2d.direct     = ctx->conv2d_direct_enabled;
    p.conv2d.circular_x = ctx->circular_x;
    p.conv2d.circular_y = ctx->circular_y;
    p.conv2d.scale      = scale;
    return p;
}

// Records the shape alone. The tensors come from init_params, which must run before forward reads
// params.
Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias) {}

// The kernel is laid out width first: kernel_size {3, 5} with 4 input and 8 output channels gives
// extents 5, 3, 4, 8. The catalogue is not consulted, so a missing entry goes unnoticed here.
void Conv2d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // Kept for forward, which hands it to the weight adapter along with the tensors.
    this->prefix = prefix;
    // F16 whatever the file stores; the loader converts on load.
    params["weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Takes one of two routes with the same stride, padding, dilation and scale. A new convolution
// setting has to be added to both, through conv2d_adapter_params for the adapter and in the direct
// call below.
ggml_tensor* Conv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    // A layer without bias has no "bias" entry, so a null pointer is passed on instead.
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (ctx->weight_adapter) {
        // The adapter runs the convolution itself and its result is the layer's output, hence it
        // needs the full settings as well as the tensors.
        return ctx->weight_adapter->forward_with_lora(ctx, x, w, b, prefix,
                                                      conv2d_adapter_params(ctx, stride, padding, dilation, scale));
    }
    // Within each setting the width value goes before the height value, the reverse of the pair's
    // own order.
    return ggml_ext_conv_2d(ctx, x, w, b, stride.second, stride.first, padding.second, padding.first, dilation.second,
                            dilation.first, ctx->conv2d_direct_enabled, ctx->circular_x, ctx->circular_y, scale);
}

// ---- Conv2d_grouped ----------------------------------------------------------------------

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                               std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                               bool bias)
    : Conv2d(in_channels, out_channels, kernel_size, stride, padding, dilation, bias), groups(groups) {
    // The sign test comes first so that the remainders never divide by zero. With 3 groups, 6
    // inputs and 9 outputs pass; with 4 groups the same layer stops here.
    GGML_ASSERT(groups > 0 && in_channels % groups == 0 && out_channels % groups == 0);
}

// A kernel sees the inputs of its own group alone, so the third extent shrinks: 8 inputs, 16
// outputs, 4 groups and a 3x3 kernel give extents 3, 3, 2, 16. The constructor's check makes the
// division exact.
void Conv2d_grouped::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix     = prefix;
    params["weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kernel_size.second, kernel_size.first,
                                          in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Chooses between the whole layer through the adapter, one adapter convolution per group, and the
// grouped convolution, which also serves depthwise layers when an adapter is set.
ggml_tensor* Conv2d_grouped::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w            = params["weight"];
    ggml_tensor* b            = bias ? params["bias"] : nullptr;
    // Dereferences the adapter without a test, so it may be called only where ctx->weight_adapter
    // is known to be set, as both uses below check. The tensors are arguments so that it fits the
    // whole layer as well as one group's share.
    auto         adapter_conv = [&](ggml_tensor* xi, ggml_tensor* wi, ggml_tensor* bi) {
        return ctx->weight_adapter->forward_with_lora(ctx, xi, wi, bi, prefix,
                                                      conv2d_adapter_params(ctx, stride, padding, dilation, scale));
    };
    // True when every channel has a single kernel of its own. 8 inputs and 16 outputs in 8 groups
    // do not count, as the output count differs.
    const bool depthwise = groups == in_channels && groups == out_channels;
    // Tested before depthwise is used: a layer with one input, one output and one group is
    // depthwise by the test above, yet takes this route as an ordinary convolution.
    if (ctx->weight_adapter && groups == 1) {
        return adapter_conv(x, w, b);
    }
    if (ctx->weight_adapter && !depthwise) {
        // With 8 inputs, 16 outputs and 4 groups, a group's share is 2 inputs and 4 kernels, which
        // the adapter can treat as a plain convolution.
        return ggml_ext_per_group(ctx, x, w, b, groups, adapter_conv);
    }
    return ggml_ext_conv_2d_grouped(ctx, x, w, b, groups, stride.second, stride.first, padding.second, padding.first,
                                    dilation.second, dilation.first, ctx->conv2d_direct_enabled, ctx->circular_x,
                                    ctx->circular_y, scale);
}

// ---- Conv1d ------------------------------------------------------------------------------

Conv1d::Conv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride, int padding, int dilation,
               int groups, bool bias, bool force_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      force_f32(force_f32) {
    // Positive groups must be established before the remainders on the next line divide by it.
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && groups > 0);
    GGML_ASSERT(in_channels % groups == 0 && out_channels % groups == 0);
    // Zero is allowed for padding alone; a zero kernel, stride or dilation describes no
    // convolution.
    GGML_ASSERT(kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

// Unlike the 2-D and 3-D layers, this one takes the kernel type from the catalogue and falls back
// to F16 when the weight has no entry. It refuses unsuitable types here, before any graph is
// built.
void Conv1d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    // No separator is inserted, so the prefix must already end with one: "enc." gives
    // "enc.weight".
    const std::string weight_name = prefix + "weight";
    const auto        entry       = tensor_storage_map.find(weight_name);
    ggml_type         wtype       = entry != tensor_storage_map.end() ? catalogue_type(entry->second) : GGML_TYPE_F16;

    // The library's unfold and product takes F32, F16 and BF16 kernels as
    // they are; the F32 path casts the kernel first, which needs a type that
    // converts to F32. Any other type would stop the process at compute time.
    const bool as_is    = wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16 || wtype == GGML_TYPE_BF16;
    // The range test comes first and keeps an out-of-range type from reaching the trait lookup.
    const bool castable = known_type(wtype) && ggml_get_type_traits(wtype)->to_float != NULL;
    // A Q8_0 kernel therefore passes only with force_f32, and an I32 one, which has no conversion
    // to F32, fails either way.
    ggml_block_require(as_is || (force_f32 && castable), weight_name,
                       "wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16 || wtype == GGML_TYPE_BF16 || "
                       "(force_f32 && ggml_get_type_traits(wtype)->to_float != NULL)");
    // The kernel length is the row length of the weight, and a ggml row must consist of whole
    // blocks. F16 has blocks of one value, so any length passes; Q8_0 has blocks of 32, so a
    // length of 3 is refused.
    ggml_block_require(kernel_size % ggml_blck_size(wtype) == 0, weight_name,
                       "kernel_size % ggml_blck_size(wtype) == 0");

    // With kernel 3, 8 inputs, 16 outputs and 2 groups the extents are 3, 4, 16.
    params["weight"] = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Channels lie on the second axis of the input, after the length.
    GGML_ASSERT(x->ne[1] == in_channels);
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    // force_f32 must still have the value it had in init_params, because the kernel type was
    // accepted on the strength of that cast.
    return ggml_ext_conv_1d(ctx, x, w, b, stride, padding, dilation, groups, force_f32);
}

// ---- Conv3d ------------------------------------------------------------------------------

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
               std::tuple<int, int, int> stride, std::tuple<int, int, int> padding,
               std::tuple<int, int, int> dilation, bool bias, bool im2col_prec_f32)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      im2col_prec_f32(im2col_prec_f32) {}

void Conv3d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    this->prefix               = prefix;
    // The tuple runs time, height, width; the tensor below takes them in the reverse order.
    const auto [kt, kh, kw]    = kernel_size;
    // ggml tensors have four axes, so both channel counts share the last one: a 3x3x3 kernel with
    // 4 inputs and 8 outputs has extents 3, 3, 3, 32. forward passes in_channels along so that the
    // two can be told apart again.
    params["weight"]           = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kw, kh, kt, in_channels * out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Here the adapter patches the weight and bias first and the layer then runs its own convolution,
// in contrast to Conv2d, which hands the whole operation over.
ggml_tensor* Conv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(ctx, w, prefix + "weight");
        // Patching may give back another type, so the kernel is returned to the F16 that
        // init_params allocates.
        if (w->type != GGML_TYPE_F16) {
            w = ggml_cast(ctx->ggml_ctx, w, GGML_TYPE_F16);
        }
        if (b != nullptr) {
            b = ctx->weight_adapter->patch_weight(ctx, b, prefix + "bias");
        }
    }
    // Unpacked as time, height, width, and passed below as width, height, time: a stride of (1, 2,
    // 2) arrives as 2, 2, 1.
    const auto [st, sh, sw] = stride;
    const auto [pt, ph, pw] = padding;
    const auto [dt, dh, dw] = dilation;
    return ggml_ext_conv_3d(ctx, x, w, b, in_channels, sw, sh, st, pw, ph, pt, dw, dh, dt, im2col_prec_f32,
                            ctx->conv3d_direct_enabled, 1.0f, false);
}
