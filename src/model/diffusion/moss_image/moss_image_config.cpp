// Detection of the MOSS-Image transformer's sizes.

#include "model/diffusion/moss_image/moss_image_config.h"

#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace MOSSImage {

namespace {

// The stored first extent; a packed 4-bit tensor holds two inputs a value.
int64_t input_extent(const TensorStorage& t) {
    // A nonzero kind marks the packed form, so a stored extent of 1536 reads as 3072 inputs.
    // Output extents are not packed, which is why dim is taken from ne[1] directly.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

// The index of a joint-block name (the rest after "layers."): its leading
// decimal digits.
int64_t block_index(const std::string& rest) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
        digits++;
    }
    if (digits == 0) {
        throw std::invalid_argument("MOSS-Image: the block name \"layers." + rest + "\" has no index");
    }
    // Up to nine digits are parsed, so the largest parsed index is 999999999. Leading zeros count
    // as digits too.
    if (digits > 9) {
        return INT32_MAX; // beyond any buildable count; refused by check_buildable
    }
    return std::stoll(rest.substr(0, digits));
}

} // namespace

// Each size is read from one representative tensor, and each branch writes fields of its own, so
// the order in which the map yields the names does not matter.
MOSSImageConfig MOSSImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix) {
    MOSSImageConfig c;
    // The dot keeps a prefix such as "model" from also matching names that start with "model2.".
    const std::string under = prefix + ".";
    int64_t blocks          = 0;
    bool seen_block         = false;
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.compare(0, under.size(), under) != 0) {
            continue;
        }
        const std::string r = name.substr(under.size());
        if (r == "video_embedder.weight") {
            c.channels = input_extent(t);
            c.dim      = t.ne[1];
        } else if (r == "text_embedder.proj.weight") {
            c.text_dim = input_extent(t);
        } else if (r == "layers.0.proj.ffn_down.weight") {
            c.ffn_dim = input_extent(t);
        } else if (r == "layers.0.q_norm.weight") {
            c.head_dim = t.ne[0];
        } else if (r == "time_embedding.0.weight") {
            c.timestep_freq_dim = input_extent(t);
        }
        // This test stands apart from the chain above because the "layers.0." tensors that give
        // ffn_dim and head_dim must count towards the depth as well.
        if (r.compare(0, 7, "layers.") == 0) {
            seen_block = true;
            const int64_t index = block_index(r.substr(7));
            // The depth is the highest index plus one, not a count of names: blocks 0, 1 and 41
            // give 42.
            if (index + 1 > blocks) {
                blocks = index + 1;
            }
        }
    }
    if (seen_block) {
        c.depth = blocks;
        LOG_VERBOSE("moss_image: dim = %lld, ffn_dim = %lld, depth = %lld, head_dim = %lld", (long long)c.dim,
                    (long long)c.ffn_dim, (long long)c.depth, (long long)c.head_dim);
    }
    return c;
}

// Checks run in order and the first failure throws. In the last one, head_dim >= 8 is tested
// first, so the remainders after it cannot divide by zero. The defaults pass: 3072 / 128 gives 24
// heads, with 32 values to a rotary axis.
void check_buildable(const MOSSImageConfig& c) {
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("MOSS-Image: unsupported model: " + what);
        }
    };
    require(c.depth >= 1 && c.depth <= 1024, vx_format("%lld joint blocks", (long long)c.depth));
    require(c.dim >= 1 && c.ffn_dim >= 1 && c.text_dim >= 1 && c.channels >= 1 && c.timestep_freq_dim >= 1,
            vx_format("width %lld, feed-forward %lld, text width %lld, %lld channels, %lld timestep features",
                      (long long)c.dim, (long long)c.ffn_dim, (long long)c.text_dim, (long long)c.channels,
                      (long long)c.timestep_freq_dim));
    // Four rotary axes of head_dim / 4 values, each an even count.
    require(c.head_dim >= 8 && c.head_dim % 8 == 0 && c.dim % c.head_dim == 0,
            vx_format("width %lld in heads of %lld", (long long)c.dim, (long long)c.head_dim));
}

} // namespace MOSSImage
