// Detection of the Z-Image sizes from the tensor catalogue.

#include "model/diffusion/z_image/z_image_config.h"

#include <algorithm>
#include <cstdint>

#include "core/log.h"
#include "core/records/catalogue_counts.h"
#include "core/util.h"

namespace ZImage {

// Reads the network's sizes from the shapes of tensors recognised by the end of their names, in
// one pass over the catalogue. The loop overwrites plain sizes as it meets them but only gathers
// the head width, the projection rows and the block counts. The values derived from these wait
// until the loop has ended, since the head count needs the final hidden size and the tensors may
// come in either order. A size with no matching tensor keeps its default.
ZImageConfig ZImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    ZImageConfig c;
    int64_t head_dim = 0, qkv_rows = 0;
    int64_t layers = 0, noise_refiners = 0, context_refiners = 0;
    // The patch side is still the default 2 here, so p2 is 4 and an embedder input width of 64
    // gives 16 channels.
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // Tensors with a nonzero w4_convrot_kind are taken to store half their logical width in
        // ne[0], so it is doubled before sizes are derived.
        const int64_t width = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
        if (ends_with(name, "x_embedder.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[1];
            c.in_channels = width / p2;
        } else if (ends_with(name, "cap_embedder.1.weight") && ts.n_dims == 2) {
            c.cap_feat_dim = width;
            c.hidden_size  = ts.ne[1];
        } else if (ends_with(name, "layers.0.attention.q_norm.weight") && ts.n_dims == 1) {
            head_dim = ts.ne[0];
        } else if (ends_with(name, "layers.0.attention.qkv.weight") && ts.n_dims == 2) {
            qkv_rows += ts.ne[1];
        } else if ((ends_with(name, "layers.0.attention.qkv.weight.1") ||
                    ends_with(name, "layers.0.attention.qkv.weight.2")) &&
                   ts.n_dims == 2) {
            // A checkpoint with separate key and value projections: the parts
            // the loader joins into the fused projection.
            qkv_rows += ts.ne[1];
        } else if (ends_with(name, "final_layer.linear.weight") && ts.n_dims == 2) {
            c.out_channels = ts.ne[1] / p2;
        }
        layers           = std::max(layers, block_count_after(name, "layers."));
        noise_refiners   = std::max(noise_refiners, block_count_after(name, "noise_refiner."));
        context_refiners = std::max(context_refiners, block_count_after(name, "context_refiner."));
    }
    if (layers > 0) {
        c.num_layers = layers;
    }
    // One count serves both refiners, so the larger of the two is kept.
    if (noise_refiners > 0 || context_refiners > 0) {
        c.num_refiner_layers = std::max(noise_refiners, context_refiners);
    }
    if (head_dim > 0) {
        c.head_dim  = head_dim;
        c.num_heads = c.hidden_size / head_dim;
        if (qkv_rows > 0) {
            // The rows cover the query heads plus key and value heads. With head_dim 128 and 30
            // query heads, 7680 rows are 60 heads, and (60 - 30) / 2 gives 15 key/value heads. The
            // lower bound keeps the count at 1 when the rows found cover no more than the queries.
            c.num_kv_heads = std::max<int64_t>(1, (qkv_rows / head_dim - c.num_heads) / 2);
        }
    }
    LOG_VERBOSE("z_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
                "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld",
                (long long)c.num_layers, (long long)c.num_refiner_layers, (long long)c.hidden_size,
                (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.in_channels,
                (long long)c.out_channels);
    return c;
}

} // namespace ZImage
