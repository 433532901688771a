// The fully connected layer over every weight form.

#include "model/common/ggml_block.h"

#include "ggml-cpu.h"

namespace {

// Whether rows of `in_features` values fill whole blocks of the type; a type
// without blocks (removed types) or outside the library's range never does.
bool rows_fit_type(int64_t in_features, ggml_type type) {
    // Must come before ggml_blck_size, which looks the type up by index.
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return false;
    }
    const int64_t block = ggml_blck_size(type);
    // The test for a positive block guards the remainder against division by zero. 4096 features
    // fit Q8_0 blocks of 32; 100 leave 4 over and do not.
    return block > 0 && in_features % block == 0;
}

} // namespace

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32, float scale)
    : in_features(in_features),
      out_features(out_features),
      bias(bias),
      force_f32(force_f32),
      force_prec_f32(force_prec_f32),
      scale(scale) {}

// Settles which of three weight forms the layer has: a plain or scaled matrix, int8 with a scale,
// or packed 4-bit values in I8 bytes. forward relies on the flags set here to know which entries
// params holds.
void Linear::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    this->prefix       = prefix;
    // Cleared first because the code below sets these flags only when the catalogue calls for
    // them.
    has_weight_scale   = false;
    convrot_enabled    = false;
    convrot_group_size = 0;

    const std::string weight_name    = prefix + "weight";
    const auto        weight_storage = tensor_storage_map.find(weight_name);
    const bool        stored         = weight_storage != tensor_storage_map.end();
    // Zero means the weight is not packed, which is also the answer for a weight without an entry.
    w4_convrot_kind                  = stored ? weight_storage->second.w4_convrot_kind : 0;

    ggml_type wtype = GGML_TYPE_F32;
    if (stored) {
        const TensorStorage& entry = weight_storage->second;
        wtype                      = entry.target_type != GGML_TYPE_COUNT ? entry.target_type : entry.type;
    }

    ggml_tensor* weight = nullptr;
    if (w4_convrot_kind == 0) {
        // Testing the fit first also replaces an out-of-range type before the trait lookup below.
        // Since force_f32 turns I8 into F32 as well, an int8_tensorwise entry combined with it is
        // refused by the later I8 check.
        if (!rows_fit_type(in_features, wtype) || force_f32) {
            wtype = GGML_TYPE_F32;
        }
        // Integer and F64 weights (and the types that exist only as the other
        // operand of a product) have no matrix product: computing would stop
        // the process. I8 takes the int8 path.
        ggml_block_require(wtype == GGML_TYPE_I8 || ggml_get_type_traits_cpu(wtype)->vec_dot != NULL, weight_name,
                           "wtype == GGML_TYPE_I8 || ggml_get_type_traits_cpu(wtype)->vec_dot != NULL");
        weight = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    } else {
        // Two 4-bit values per byte along the row.
        ggml_block_require(wtype == GGML_TYPE_I8 && in_features % 2 == 0, weight_name,
                           "wtype == GGML_TYPE_I8 && in_features % 2 == 0");
        // The catalogue must already show the packed width: 4096 features are stored as rows of
        // 2048 bytes.
        ggml_block_require(
            weight_storage->second.ne[0] == in_features / 2 && weight_storage->second.ne[1] == out_features,
            weight_name, "weight_storage->second.ne[0] == in_features / 2 && weight_storage->second.ne[1] == out_features");
        weight = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, in_features / 2, out_features);
    }
    params["weight"] = weight;
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }

    const auto scale_storage = tensor_storage_map.find(prefix + "weight_scale");
    // Looked up for every weight form, so a float matrix may carry a scale too; forward has a
    // separate branch for that.
    if (scale_storage != tensor_storage_map.end()) {
        int64_t scale_nelements = 1;
        for (int64_t extent : scale_storage->second.ne) {
            scale_nelements *= extent;
        }
        // One scale for the whole output or one per output feature, the two lengths that can be
        // multiplied onto a row of the product.
        ggml_block_require(scale_nelements == 1 || scale_nelements == out_features, prefix + "weight_scale",
                           "scale_nelements == 1 || scale_nelements == out_features");
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, scale_nelements);
        has_weight_scale       = true;
    }

    // The codebook has 16 entries, one for each value 4 bits can take. weight_s_channel has one
    // value per output, and weight_s_rel one per 16 inputs in each row, so 4096 inputs give rows
    // of 256.
    if (w4_convrot_kind == VX_W4_CODEBOOK) {
        params["weight_codebook"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        params["weight_s_channel"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
        params["weight_s_rel"]     = ggml_new_tensor_2d(ctx, GGML_TYPE_F8_E4M3, in_features / 16, out_features);
    }

    if (stored && (weight_storage->second.int8_tensorwise || w4_convrot_kind != 0)) {
        ggml_block_require(wtype == GGML_TYPE_I8, weight_name, "wtype == GGML_TYPE_I8");
        // The codebook form has scale tensors of its own and may go without weight_scale; the
        // other int8 forms may not.
        ggml_block_require(w4_convrot_kind == VX_W4_CODEBOOK || has_weight_scale, weight_name,
                           "w4_convrot_kind == 2 || has_weight_scale");
        // Read only for int8 and packed weights. For the rest the rotation stays off, as set at
        // the start.
        convrot_enabled    = weight_storage->second.convrot;
        convrot_group_size = weight_storage->second.convrot_group_size;
    }
}

// Branches on the weight type: I8 goes to the int8 or packed product, a float weight with a scale
// is multiplied step by step, and the rest is one plain product. The adapter joins in differently
// in each branch.
ggml_tensor* Linear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const bool  prec            = ggml_ext_force_prec_f32(ctx, force_prec_f32, force_prec_f32_backends);
    ggml_tensor* w              = params["weight"];
    // A positive scale in the context overrides the layer's own: 0 in the context and 0.5 here
    // give 0.5, while 2 in the context gives 2.
    const float effective_scale = ctx->linear_scale > 0.0f ? ctx->linear_scale : scale;
    ggml_tensor* ws             = has_weight_scale ? params["weight_scale"] : nullptr;
    w                           = ggml_ext_prepare_linear_weight(ctx, w, x, prec);
    ggml_tensor* b              = bias ? params["bias"] : nullptr;

    // A borrowed pointer; the context keeps ownership.
    WeightAdapter*               adapter = ctx->weight_adapter.get();
    WeightAdapter::ForwardParams forward_params;
    forward_params.op_type               = WeightAdapter::ForwardParams::op_type_t::OP_LINEAR;
    forward_params.linear.force_prec_f32 = prec;
    forward_params.linear.scale          = effective_scale;

    if (w->type == GGML_TYPE_I8) {
        ggml_tensor* xi = ggml_ext_prepare_i8_input(ctx, x);
        // The product below adds the bias itself, so the bias has to be patched beforehand.
        if (adapter != nullptr && b != nullptr) {
            b = adapter->patch_weight(ctx, b, prefix + "bias");
        }
        // A group of 0 tells both products that there is no rotation.
        const int    group = convrot_enabled ? convrot_group_size : 0;
        ggml_tensor* y     = nullptr;
        if (w4_convrot_kind != 0) {
            // The third operand depends on the kind: the codebook for VX_W4_CODEBOOK, otherwise
            // weight_scale, which init_params has made sure exists. The last two stay null outside
            // the codebook kind.
            ggml_tensor* t3 = ws;
            ggml_tensor* t4 = nullptr;
            ggml_tensor* t5 = nullptr;
            if (w4_convrot_kind == VX_W4_CODEBOOK) {
                t3 = params["weight_codebook"];
                t4 = params["weight_s_channel"];
                t5 = params["weight_s_rel"];
            }
            y = ggml_ext_linear_w4_convrot(ctx, xi, w, t3, t4, t5, b, static_cast<VXW4Kind>(w4_convrot_kind), group,
                                           effective_scale);
        } else {
            y = ggml_ext_linear_i8_tensorwise(ctx, xi, w, ws, b, group, effective_scale);
        }
        // The catalogue's rotation sizes are checked on reading, so only a
        // caller's wrong input width gets here.
        GGML_ASSERT(y != nullptr && "int8 product rejected its operands");
        // The int8 weight is left as it is and the adapter's part is added to the finished
        // product, computed from the same prepared input.
        if (adapter != nullptr) {
            y = adapter->add_lora_to_output(ctx, xi, w, y, prefix, forward_params);
        }
        return y;
    }

    if (has_weight_scale) {
        // The bias is held back because the scale applies to the product alone. With product 3,
        // scale 2 and bias 1 the result is 7; adding the bias first would give 8.
        ggml_tensor* y = ggml_ext_linear(ctx, x, w, nullptr, prec, effective_scale);
        y              = ggml_mul(ctx->ggml_ctx, y, ws);
        if (adapter != nullptr) {
            // Comes after the multiplication, so weight_scale does not touch the adapter's part.
            y = adapter->add_lora_to_output(ctx, x, w, y, prefix, forward_params);
            if (b != nullptr) {
                // Patched here because this branch adds the bias itself.
                b = adapter->patch_weight(ctx, b, prefix + "bias");
            }
        }
        if (b != nullptr) {
            y = ggml_add_inplace(ctx->ggml_ctx, y, b);
        }
        return y;
    }

    if (adapter != nullptr) {
        // The adapter carries out the whole product, bias included, from the settings collected
        // above.
        return adapter->forward_with_lora(ctx, x, w, b, prefix, forward_params);
    }
    return ggml_ext_linear(ctx, x, w, b, prec, effective_scale);
}
