// Detection of the LLaDA-Image sizes from the tensor catalogue.

#include "model/diffusion/llada_image/llada_image_config.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace LLaDAImage {

namespace {

// Derives the network's sizes from the names and shapes of the stored tensors and rejects those
// that cannot be built. Detection starts from the config's defaults and replaces a value only when
// a matching tensor is found, taking the depths from the highest block numbers. It does not judge
// the result, so check_buildable has to run before a model is constructed from it.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The block number: the leading decimal digits of `part` (0 when there are
// none), kept within what a block index may be.
int64_t block_index(const std::string& part) {
    const long long index = std::strtoll(part.c_str(), nullptr, 10);
    // A number too large for strtoll comes back as its maximum and is cut to INT32_MAX, and a
    // negative one becomes 0, so the caller can add 1 without overflow.
    return std::clamp<long long>(index, 0, INT32_MAX);
}

} // namespace

// Returns the highest block number plus one, or 0 when no name matches. Blocks 0 and 29 alone give
// 30, so gaps count as blocks and the order of the catalogue does not matter.
int64_t LLaDAImageConfig::count_blocks(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                       const std::string& block_prefix) {
    int64_t count = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(block_prefix);
        if (at == std::string::npos) {
            continue;
        }
        // The second "."-separated part from there on ("layers.<index>.<rest>").
        const size_t dot = name.find('.', at);
        if (dot == std::string::npos) {
            continue;
        }
        const size_t      end  = name.find('.', dot + 1);
        // For "layers.12.attention" the dots are at 6 and 9, so two characters from position 7
        // give "12". Without a second dot the rest of the name is taken.
        const std::string part = name.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
        count                  = std::max(count, block_index(part) + 1);
    }
    return count;
}

LLaDAImageConfig LLaDAImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                       const std::string& prefix) {
    LLaDAImageConfig c;
    const int64_t p2 = static_cast<int64_t>(c.patch_size) * c.patch_size;
    int64_t q_out = 0, k_out = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        // All the weights read here are matrices, so tensors of other ranks are passed over even
        // if their names match.
        if (name.compare(0, prefix.size(), prefix) != 0 || ts.n_dims != 2) {
            continue;
        }
        // A packed row stores two values per element: 32 stored elements stand for a width of 64.
        // Only ne[0] is affected, so the output widths below use ne[1] directly.
        const int64_t width = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0]; // packed 4-bit rows
        if (ends_with(name, "x_embedder.weight")) {
            // The embedder reads whole patches, so its input width is channels times patch area:
            // 64 with patch size 2 means 16 channels.
            c.in_channels = width / p2;
            c.hidden_size = ts.ne[1];
        } else if (ends_with(name, "cap_embedder.1.weight")) {
            c.cap_feat_dim = width;
            c.hidden_size  = ts.ne[1];
        } else if (ends_with(name, "sigvq_embedder.1.weight")) {
            c.semantic_feat_dim = width;
        } else if (ends_with(name, "layers.0.attention.to_q.weight")) {
            q_out = ts.ne[1];
        } else if (ends_with(name, "layers.0.attention.to_k.weight")) {
            k_out = ts.ne[1];
        } else if (ends_with(name, "final_layer.linear.weight")) {
            c.out_channels = ts.ne[1] / p2;
        }
    }
    const int64_t layers = count_blocks(tensor_storage_map, prefix, "layers.");
    // A count of 0 means that no block was found, and the default depth stays.
    if (layers > 0) {
        c.num_layers = layers;
    }
    // One depth serves both refiner stacks, so the larger count is taken.
    const int64_t refiners = std::max(count_blocks(tensor_storage_map, prefix, "noise_refiner."),
                                      count_blocks(tensor_storage_map, prefix, "context_refiner."));
    if (refiners > 0) {
        c.num_refiner_layers = refiners;
    }
    if (q_out > 0) {
        // head_dim is not detected but taken from the defaults. With a head_dim of 128, outputs of
        // 3840 for queries and 1280 for keys give 30 heads over 10 key/value heads. Without a key
        // projection each query head is assumed to have its own.
        c.num_heads    = q_out / c.head_dim;
        c.num_kv_heads = k_out > 0 ? k_out / c.head_dim : c.num_heads;
    } else if (k_out > 0) {
        c.num_kv_heads = k_out / c.head_dim;
    }
    LOG_VERBOSE("llada_image: num_layers = %lld, num_refiner_layers = %lld, hidden_size = %lld, num_heads = %lld, "
                "num_kv_heads = %lld, in_channels = %lld, out_channels = %lld, cap_feat_dim = %lld, "
                "semantic_feat_dim = %lld",
                (long long)c.num_layers, (long long)c.num_refiner_layers, (long long)c.hidden_size,
                (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.in_channels,
                (long long)c.out_channels, (long long)c.cap_feat_dim, (long long)c.semantic_feat_dim);
    return c;
}

void check_buildable(const LLaDAImageConfig& c) {
    // Throws at the first condition that fails, so later checks can count on the earlier ones.
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("LLaDA-Image: unsupported model: " + what);
        }
    };
    // Zero refiner layers are accepted, but at least one main layer is needed.
    require(c.num_layers >= 1 && c.num_layers <= kMaxBlocks && c.num_refiner_layers >= 0 &&
                c.num_refiner_layers <= kMaxBlocks,
            vx_format("%lld layers and %lld refiner layers", (long long)c.num_layers,
                      (long long)c.num_refiner_layers));
    // The divisions in detection round down, so an embedder width of 3 with patch size 2 yields 0
    // channels and is refused here.
    require(c.in_channels >= 1 && c.out_channels >= 1 && c.cap_feat_dim >= 1 && c.semantic_feat_dim >= 1,
            vx_format("%lld input channels, %lld output channels, caption width %lld, semantic width %lld",
                      (long long)c.in_channels, (long long)c.out_channels, (long long)c.cap_feat_dim,
                      (long long)c.semantic_feat_dim));
    // The modulations read the 256-wide timestep embedding.
    require(c.hidden_size >= 256,
            vx_format("hidden size %lld below the timestep embedding's 256", (long long)c.hidden_size));
    // Every head carries the whole rotary table; query heads share key/value heads in equal groups.
    require(c.head_dim >= c.axes_dim_sum && c.num_heads >= 1 && c.num_kv_heads >= 1 &&
                c.num_heads % c.num_kv_heads == 0,
            vx_format("%lld heads of %lld over %lld key/value heads", (long long)c.num_heads, (long long)c.head_dim,
                      (long long)c.num_kv_heads));
}

} // namespace LLaDAImage
