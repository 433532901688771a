// Detection of the SenseNova U1.5 sizes from the tensor catalogue.

#include "model/diffusion/sensenova_u1/sensenova_u1_config.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/log.h"

namespace SenseNovaU1 {

namespace {

// The size test comes first because the offset is an unsigned difference: for a text shorter than
// the tail it would wrap round and compare would throw std::out_of_range.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty head matches every text, so an empty prefix lets the whole catalogue through the scan.
bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// Checkpoint extents are named outermost first; the catalogue stores them
// fastest first.
int64_t first_extent(const TensorStorage& ts) {
    // Needs n_dims of at least 1; the callers below have already checked for two dimensions, so
    // this gives ne[1], the rows of a projection.
    return ts.ne[ts.n_dims - 1];
}

} // namespace

SenseNovaU1Config SenseNovaU1Config::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                         const std::string& prefix) {
    SenseNovaU1Config c;
    // Starts from zero, not the default 42, because the scan keeps a maximum and a shallower
    // checkpoint would otherwise be reported with 42 layers.
    c.num_layers             = 0;
    const std::string scan   = prefix.empty() ? std::string() : prefix + ".";
    const std::string layers = scan + "language_model.model.layers.";
    if (tensor_storage_map.empty()) {
        c.patch_size  = 16;
        c.merge_size  = 2;
        c.in_channels = 3;
    }
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!starts_with(name, scan)) {
            continue;
        }
        if (ends_with(name, "language_model.model.embed_tokens.weight") && ts.n_dims == 2) {
            c.hidden_size = ts.ne[0];
            c.vocab_size  = ts.ne[1];
        } else if (ends_with(name, "language_model.model.layers.0.mlp.gate_proj.weight") && ts.n_dims == 2) {
            c.intermediate_size = first_extent(ts);
        } else if (ends_with(name, "language_model.model.layers.0.self_attn.q_proj.weight") && ts.n_dims == 2) {
            // head_dim keeps its default of 128, so 4096 rows give 32 heads and 1024 key rows give
            // 8 key/value heads. The division truncates; Attention::init_params refuses rows that
            // are not whole heads.
            c.num_heads = first_extent(ts) / c.head_dim;
        } else if (ends_with(name, "language_model.model.layers.0.self_attn.k_proj.weight") && ts.n_dims == 2) {
            c.num_kv_heads = first_extent(ts) / c.head_dim;
        } else if (ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight") &&
                   ts.n_dims == 4) {
            // Kernel extents run width, height, input, output, the order in which
            // StorageConv2d::init_params creates the weight.
            c.patch_size  = ts.ne[0];
            c.in_channels = ts.ne[2];
            c.vision_dim  = ts.ne[3];
        } else if (ends_with(name, "fm_modules.vision_model_mot_gen.embeddings.dense_embedding.weight") &&
                   ts.n_dims == 4) {
            c.merge_size = ts.ne[0];
        }
        if (starts_with(name, layers)) {
            const char* digits = name.c_str() + layers.size();
            char*       stop   = nullptr;
            const long long index = std::strtoll(digits, &stop, 10);
            // Requires at least one digit. The upper bound also rejects the value strtoll returns
            // on overflow and keeps index + 1 within the int TextModel casts layer numbers to.
            if (stop != digits && index >= 0 && index < INT32_MAX) {
                c.num_layers = std::max<int64_t>(c.num_layers, index + 1);
            }
        }
    }
    if (c.num_layers == 0) {
        c.num_layers = 42;
    }
    // Assigned in either case, so an empty catalogue gives false, not the default true.
    c.has_noise_scale_embedder =
        tensor_storage_map.find(scan + "fm_modules.noise_scale_embedder.mlp.0.weight") != tensor_storage_map.end();
    LOG_DEBUG("sensenova-u1.5: layers=%lld, hidden=%lld, intermediate=%lld, heads=%lld, kv_heads=%lld, patch=%lldx%lld",
              (long long)c.num_layers, (long long)c.hidden_size, (long long)c.intermediate_size,
              (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.patch_size, (long long)c.merge_size);
    return c;
}

} // namespace SenseNovaU1
