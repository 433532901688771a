// Detection of the Krea2 sizes from the tensor catalogue.

#include "model/diffusion/krea2/krea2_config.h"

#include <algorithm>

#include "core/log.h"
#include "core/records/catalogue_counts.h"

namespace Krea2 {

namespace {

// Derives the transformer's sizes from the names and shapes of its stored tensors. A table of
// rules maps marker tensors to fields, and one pass over the catalogue applies the matching rule
// to each entry. Head counts need a head width from a different tensor, which the pass may meet
// too late, so they are worked out again once it is finished. The rotary axes come last because
// they depend on the final width and head count.
std::string under(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
}

} // namespace

int64_t Krea2Config::count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                  const std::string& stem) {
    // The stem brings its own trailing dot: prefix "m" and stem "blocks." give "m.blocks.",
    // directly followed by the index.
    return count_blocks_under(tensor_storage_map, under(prefix, stem));
}

Krea2Config Krea2Config::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    Krea2Config c;
    int64_t     head_dim = 0, text_head_dim = 0;
    // Patch size is not detected, so this is 4 from the default of 2. The cast makes the product
    // 64-bit.
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;

    // Marker, dimension count and effect of each rule, in rule order.
    struct Rule {
        const char* marker;
        int         n_dims;
        // A plain function pointer, so the lambdas below cannot capture; the two head widths and
        // p2 are handed in instead.
        void (*apply)(Krea2Config&, int64_t&, int64_t&, int64_t ne0, int64_t ne1, int64_t p2);
    };
    static const Rule rules[] = {
        {"first.weight", 2,
         [](Krea2Config& c, int64_t&, int64_t&, int64_t ne0, int64_t ne1, int64_t p2) {
             // The input projection reads whole patches: 64 inputs over 4 pixels per patch give 16
             // channels, and its output width is the model width.
             c.channels = c.out_channels = ne0 / p2;
             c.features                  = ne1;
         }},
        {"blocks.0.attn.qknorm.qnorm.scale", 1,
         [](Krea2Config&, int64_t& hd, int64_t&, int64_t ne0, int64_t, int64_t) { hd = ne0; }},
        {"blocks.0.attn.wq.weight", 2,
         [](Krea2Config& c, int64_t& hd, int64_t&, int64_t, int64_t ne1, int64_t) {
             // hd is still 0 if the norm's scale has not been visited yet; the guard then avoids
             // dividing by zero and leaves the count to the step after the loop.
             if (hd >= 1) c.heads = ne1 / hd;
         }},
        {"blocks.0.attn.wk.weight", 2,
         [](Krea2Config& c, int64_t& hd, int64_t&, int64_t, int64_t ne1, int64_t) {
             if (hd >= 1) c.kv_heads = ne1 / hd;
         }},
        {"txtfusion.projector.weight", 2,
         [](Krea2Config& c, int64_t&, int64_t&, int64_t ne0, int64_t, int64_t) { c.text_layers = ne0; }},
        {"txtfusion.layerwise_blocks.0.prenorm.scale", 1,
         [](Krea2Config& c, int64_t&, int64_t&, int64_t ne0, int64_t, int64_t) { c.text_dim = ne0; }},
        {"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", 1,
         [](Krea2Config&, int64_t&, int64_t& thd, int64_t ne0, int64_t, int64_t) { thd = ne0; }},
        {"txtfusion.layerwise_blocks.0.attn.wq.weight", 2,
         [](Krea2Config& c, int64_t&, int64_t& thd, int64_t, int64_t ne1, int64_t) {
             if (thd >= 1) c.text_heads = ne1 / thd;
         }},
        {"txtfusion.layerwise_blocks.0.attn.wk.weight", 2,
         [](Krea2Config& c, int64_t&, int64_t& thd, int64_t, int64_t ne1, int64_t) {
             if (thd >= 1) c.text_kv_heads = ne1 / thd;
         }},
        {"last.linear.weight", 2,
         [](Krea2Config& c, int64_t&, int64_t&, int64_t, int64_t ne1, int64_t p2) { c.out_channels = ne1 / p2; }},
    };
    for (const auto& [name, ts] : tensor_storage_map) {
        // For entries with a nonzero w4_convrot_kind, twice the stored first dimension is used, so
        // a stored 32 reaches the rules as 64. The second dimension is taken as it is.
        const int64_t ne0 = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        for (const Rule& rule : rules) {
            // The dimension count must match too; a marker stored in another shape is ignored and
            // the field keeps its value.
            if (name == under(prefix, rule.marker) && ts.n_dims == rule.n_dims) {
                rule.apply(c, head_dim, text_head_dim, ne0, ts.ne[1], p2);
                // Markers are distinct, so no further rule can match this name.
                break;
            }
        }
    }

    // Without numbered blocks this gives 1, not the default of 28.
    c.layers = std::max<int64_t>(1, count_blocks(tensor_storage_map, prefix, "blocks."));
    // Replaces what the loop found, now that the head width is known whatever the visiting order:
    // 6144 / 128 gives 48 heads, and a "wk" width of 1536 gives 12 key/value heads. Without a head
    // width the earlier values stand.
    if (head_dim > 0) {
        if (c.features > 0) {
            c.heads = c.features / head_dim;
        }
        auto wk = tensor_storage_map.find(under(prefix, "blocks.0.attn.wk.weight"));
        if (wk != tensor_storage_map.end() && wk->second.n_dims == 2) {
            c.kv_heads = wk->second.ne[1] / head_dim;
        }
    }
    // The same for the text-fusion blocks, with their own head width: 2560 / 128 gives 20 heads.
    if (text_head_dim > 0) {
        if (c.text_dim > 0) {
            c.text_heads = c.text_dim / text_head_dim;
        }
        auto wk = tensor_storage_map.find(under(prefix, "txtfusion.layerwise_blocks.0.attn.wk.weight"));
        if (wk != tensor_storage_map.end() && wk->second.n_dims == 2) {
            c.text_kv_heads = wk->second.ne[1] / text_head_dim;
        }
    }
    const int64_t d = c.heads != 0 ? c.features / c.heads : 0;
    const int64_t q = d / 16;
    // For d = 128, q is 8 and the axes are 32, 48 and 48. The first axis takes what the division
    // leaves over, so d = 136 gives 40, 48 and 48, and a d below 16 goes to it entirely. The sum
    // is d in each case.
    c.axes_dim      = {static_cast<int32_t>(d - 12 * q), static_cast<int32_t>(6 * q), static_cast<int32_t>(6 * q)};
    c.rope_dim      = c.axes_dim[0] + c.axes_dim[1] + c.axes_dim[2];
    LOG_VERBOSE("krea2: layers=%lld, features=%lld, heads=%lld, kv_heads=%lld, text_dim=%lld, text_layers=%lld, "
                "text_heads=%lld, text_kv_heads=%lld, channels=%lld",
                (long long)c.layers, (long long)c.features, (long long)c.heads, (long long)c.kv_heads,
                (long long)c.text_dim, (long long)c.text_layers, (long long)c.text_heads,
                (long long)c.text_kv_heads, (long long)c.channels);
    return c;
}

} // namespace Krea2
