// Detection of the Iris-3B network's sizes.

#include "model/diffusion/iris/iris_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/log.h"

namespace Iris {

namespace {

// The logical first extent of a stored weight: packed 4-bit weights hold two values a byte.
int64_t logical_ne0(const TensorStorage& t) {
    // Only the first extent is packed, so callers take ne[1] as stored. A packed row of 384 bytes
    // counts as 768 values; kind 0 returns ne[0] unchanged.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

// Empty parts are kept and the last part is added before returning, so the result has at least one
// element: "blocks.3.attn" gives "blocks", "3", "attn", and "a..b" has an empty middle part.
std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// A block index part, or -1 when it is not a small decimal number.
int64_t index_of(const std::string& part) {
    // The limit of nine digits keeps strtoll, and the index + 1 taken later, far from overflow. A
    // sign fails the digit test, so -1 can only mean "not an index".
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtoll(part.c_str(), nullptr, 10);
}

} // namespace

IrisConfig IrisConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                           const IrisConfig& accepted) {
    IrisConfig c;
    // Tensor shapes do not reveal how many heads share text_dim, so this value is carried over
    // from the accepted configuration and only checked for divisibility below.
    c.text_heads  = accepted.text_heads;
    auto weight   = [&](const std::string& relative) -> const TensorStorage& {
        const std::string name = prefix + "." + relative;
        const auto        it   = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            throw std::runtime_error("Iris-3B: missing weight " + name);
        }
        return it->second;
    };
    auto unsupported = [] { return std::runtime_error("Iris-3B: unsupported checkpoint configuration"); };

    const TensorStorage& s_proj = weight("s_embedder.proj.weight");
    c.hidden_size               = s_proj.ne[1];
    // With 768 inputs, 768 / 3 = 256 and the root is 16. Both steps truncate, so 770 would also
    // give 16; the exact comparison with 3·p² further down rejects it.
    c.patch_size = static_cast<int64_t>(std::sqrt(static_cast<double>(logical_ne0(s_proj) / 3)));
    c.head_dim   = logical_ne0(weight("blocks.0.attn.q_norm_x.weight"));
    // Must precede the two divisions by head_dim that follow.
    if (c.head_dim <= 0) {
        throw unsupported();
    }
    // 2560 / 128 gives 20 heads. A remainder is lost here and caught later, where heads · head_dim
    // must equal hidden_size again.
    c.heads           = c.hidden_size / c.head_dim;
    c.kv_heads        = weight("blocks.0.attn.k_proj_x.weight").ne[1] / c.head_dim;
    c.mlp_hidden      = weight("blocks.0.mlp_x.w1.weight").ne[1];
    c.text_dim        = logical_ne0(weight("y_embedder.refiner.proj.weight"));
    c.text_len        = weight("y_pos_embedding").ne[1];
    c.text_layers     = logical_ne0(weight("y_embedder.layer_pool.weight"));
    c.text_mlp_hidden = weight("y_embedder.layer_blocks.0.mlp.0.weight").ne[1];
    c.pixel_dim       = weight("pixel_embedder.proj.weight").ne[1];
    c.pixel_hidden    = weight("pixel_blocks.0.compress.weight").ne[1];
    const int64_t pixel_head_dim = logical_ne0(weight("pixel_blocks.0.attn.q_norm.weight"));
    if (pixel_head_dim <= 0) {
        throw unsupported();
    }
    c.pixel_heads = c.pixel_hidden / pixel_head_dim;

    // The defaults must be cleared first: the loop only ever raises these counts, so a 12-block
    // model would otherwise keep the default depth of 24.
    c.depth = c.dual_depth = c.pixel_depth = 0;
    // The trailing dot stops a prefix such as "net" from also matching tensors under "net2.".
    const std::string head = prefix + ".";
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, head.size(), head) != 0) {
            continue;
        }
        const std::vector<std::string> parts = split_dots(name.substr(head.size()));
        if (parts.size() < 3) {
            continue;
        }
        const int64_t index = index_of(parts[1]);
        if (index < 0) {
            continue;
        }
        if (parts[0] == "blocks") {
            // Taking the highest index plus one makes the result independent of map order and of
            // how many tensors a block has: index 23 gives a depth of 24.
            c.depth = std::max(c.depth, index + 1);
            // Only two-stream blocks own an "adaln_img" bias, so its highest index marks the end
            // of the leading two-stream run.
            if (parts[2] == "adaln_img") {
                c.dual_depth = std::max(c.dual_depth, index + 1);
            }
        } else if (parts[0] == "pixel_blocks") {
            c.pixel_depth = std::max(c.pixel_depth, index + 1);
        }
    }

    const int64_t modulation = weight("modulation_cores.adaln_img.weight").ne[1];
    const int64_t pixel_mod  = weight("pixel_blocks.0.adaln.weight").ne[1];
    // The modulation widths cross-check sizes read from other tensors: 6 · 2560 = 15360 for the
    // trunk, and 4 · 16 · 16² = 16384 for a pixel block, which has four values per feature of each
    // pixel.
    if (c.text_layers != accepted.text_layers || c.text_dim != accepted.text_dim ||
        c.text_len != accepted.text_len || modulation != 6 * c.hidden_size ||
        pixel_mod != 4 * c.pixel_dim * c.patch_size * c.patch_size) {
        throw unsupported();
    }
    // Sizes the network cannot be built for: heads that do not tile their
    // width, rotary heads that are not whole groups of four features, patch
    // inputs of another width than three channels of p x p pixels.
    const int64_t pixel_head_width = c.pixel_hidden / std::max<int64_t>(c.pixel_heads, 1);
    // The order of the tests matters: kv_heads and text_heads are proved positive before they
    // serve as divisors. The max above does the same for pixel_heads, whose zero is then rejected
    // here.
    if (c.patch_size < 1 || logical_ne0(s_proj) != 3 * c.patch_size * c.patch_size || c.heads < 1 ||
        c.heads * c.head_dim != c.hidden_size || c.head_dim % 4 != 0 || c.kv_heads < 1 ||
        c.heads % c.kv_heads != 0 || c.pixel_heads < 1 || c.pixel_heads * pixel_head_width != c.pixel_hidden ||
        pixel_head_width % 4 != 0 || c.text_heads < 1 || c.text_dim % c.text_heads != 0 || c.depth < 1 ||
        c.pixel_depth < 1 || c.pixel_dim < 4 || c.pixel_dim % 4 != 0) {
        throw unsupported();
    }
    LOG_VERBOSE("iris: hidden_size = %lld, depth = %lld, dual_depth = %lld, heads = %lld/%lld, pixel_depth = %lld",
                (long long)c.hidden_size, (long long)c.depth, (long long)c.dual_depth, (long long)c.heads,
                (long long)c.kv_heads, (long long)c.pixel_depth);
    return c;
}

IrisConfig IrisConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    return detect_from_weights(tensor_storage_map, prefix, IrisConfig{});
}

} // namespace Iris
