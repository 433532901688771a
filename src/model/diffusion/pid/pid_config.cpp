// Detection of the PiD network's sizes and checkpoint version.

#include "model/diffusion/pid/pid_config.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/log.h"

namespace Pid {

namespace {

// Derives the network's sizes from the names and shapes of the stored tensors. The main
// detect_from_weights copies a base configuration, makes one pass over the tensor map to raise the
// block counts and read widths, and only then settles what needs the finished pass: the gate
// interval and the reference-latent layout. Small helpers split names at dots and read the part
// behind a marker as a block index. Sizes that the pass does not read, such as num_heads, stay as
// the base has them, and a configuration that cannot be built ends in a std::runtime_error.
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

// Block counts past this are no checkpoint of this network: building them
// would only exhaust memory.
constexpr int64_t kMaxBlocks = 256;

std::runtime_error unsupported(const std::string& why) {
    return std::runtime_error("PiD: unsupported checkpoint configuration: " + why);
}

// A block index part, or -1 when it is not a decimal number. Throws for an
// index of kMaxBlocks or more.
int64_t index_of(const std::string& part, const std::string& name) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    // Leading zeros are skipped before counting, so std::stoll only ever sees up to nine
    // significant digits and cannot overflow. "0012" has two of them and gives 12; "000" finds no
    // other digit, skips the test and gives 0. Index 255 passes, 256 is refused.
    const size_t digits = part.find_first_not_of('0');
    if (digits != std::string::npos && (part.size() - digits > 9 || std::stoll(part) >= kMaxBlocks)) {
        throw unsupported("block index " + part + " in " + name + " (at most " + std::to_string(kMaxBlocks) +
                          " blocks)");
    }
    return std::strtoll(part.c_str(), nullptr, 10);
}

// Raises `depth` to one past the block index that follows `marker` in `name`.
void raise_depth(const std::string& name, const std::string& marker, int64_t& depth) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return;
    }
    // The substring starts at the marker, so parts[0] is the marker's own word and parts[1] the
    // index, however many parts the prefix has. "net.patch_blocks.13.mlp" gives "13" and a depth
    // of 14.
    const std::vector<std::string> parts = split_dots(name.substr(at));
    if (parts.size() >= 2) {
        const int64_t index = index_of(parts[1], name);
        if (index >= 0) {
            // Taking the maximum makes the result independent of the map's order and keeps the
            // depth passed in as a lower bound.
            depth = std::max(depth, index + 1);
        }
    }
}

} // namespace

PixelDiTConfig PixelDiTConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                   const std::string& prefix, const PixelDiTConfig& base) {
    PixelDiTConfig c       = base;
    const std::string lq   = prefix + ".lq_proj.";
    // The presence of this one weight decides the version; it overrides whatever the base says.
    c.has_pit_head         = tensor_storage_map.find(lq + "pit_head.weight") != tensor_storage_map.end();
    // Kept apart from lq_latent_channels because the first convolution sees the latent after
    // unpatchifying. With a factor of 2 its input width is a quarter of the channels handed to the
    // network.
    int64_t lq_in_channels = base.lq_latent_channels;
    int64_t gates          = 0;

    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        raise_depth(name, "patch_blocks.", c.patch_depth);
        raise_depth(name, "pixel_blocks.", c.pixel_depth);
        if (name == lq + "latent_proj.0.weight") {
            // [out, in, 3, 3] stored; extents fastest first here
            lq_in_channels  = storage.ne[2];
            c.lq_hidden_dim = storage.ne[3];
        }
        // 13 is the length of "gate_modules.". A name too short to hold it compares unequal and is
        // skipped.
        if (name.compare(0, lq.size() + 13, lq + "gate_modules.") == 0) {
            const std::vector<std::string> parts = split_dots(name.substr(lq.size()));
            if (parts.size() >= 2) {
                const int64_t index = index_of(parts[1], name);
                if (index >= 0) {
                    gates = std::max(gates, index + 1);
                }
            }
        }
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) {
            // A linear weight is stored as [in, out] with the fastest extent first, so ne[1] is
            // the hidden width.
            c.patch_mlp_hidden_dim = storage.ne[1];
        }
    }
    if (gates >= 1) {
        // Rounds up, and has to wait for the loop because both counts are final only then. 14
        // blocks with 7 gates give (14 + 7 - 1) / 7 = 2, and LQProjection2D gets back (14 + 2 - 1)
        // / 2 = 7 heads from it. Without gates the base interval stays.
        c.lq_interval = (c.patch_depth + gates - 1) / gates;
    }
    if (lq_in_channels < 1 || c.lq_hidden_dim < 1) {
        throw unsupported("empty reference-latent projection");
    }

    const char* version = "1";
    if (!c.has_pit_head) {
        c.lq_latent_channels          = lq_in_channels;
        c.lq_latent_down_factor       = lq_in_channels >= 64 ? 16 : 8;
        c.lq_latent_unpatchify_factor = 1;
    } else {
        version = "1.5";
        if (lq_in_channels == 16) {
            c.lq_latent_channels          = 16;
            c.lq_latent_down_factor       = 8;
            c.lq_latent_unpatchify_factor = 1;
        } else if (lq_in_channels == 32) {
            // The stored convolution takes 32 channels, but the latent arrives packed 2 x 2 per
            // cell: 32 · 2 · 2 = 128.
            c.lq_latent_channels          = 128;
            c.lq_latent_down_factor       = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else {
            throw unsupported("reference-latent input width " + std::to_string(lq_in_channels) +
                              " (16 or 32 expected)");
        }
        const auto gate0 = tensor_storage_map.find(lq + "gate_modules.0.content_proj.weight");
        // One output row in the gate's weight means one value per token. A missing weight counts
        // as a gate per feature.
        c.scalar_gate    = gate0 != tensor_storage_map.end() && gate0->second.ne[1] == 1;
        c.lq_replicate_pad = true;
        c.rope_ref_h = c.rope_ref_w = 128;
    }
    const int64_t unpatchify_area = c.lq_latent_unpatchify_factor * c.lq_latent_unpatchify_factor;
    // The area is tested first so that the remainder never divides by zero. LQProjection2D asserts
    // the same divisibility, which would abort, whereas this throws.
    if (unpatchify_area < 1 || c.lq_latent_channels % unpatchify_area != 0) {
        throw unsupported("reference-latent channels " + std::to_string(c.lq_latent_channels) +
                          " are not whole " + std::to_string(c.lq_latent_unpatchify_factor) + "x" +
                          std::to_string(c.lq_latent_unpatchify_factor) + " packs");
    }

    LOG_VERBOSE("pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, "
                "lq_latent_channels = %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, "
                "lq_latent_unpatchify_factor = %lld, lq_interval = %lld",
                version, (long long)c.patch_depth, (long long)c.pixel_depth, (long long)c.patch_mlp_hidden_dim,
                (long long)c.lq_latent_channels, (long long)c.lq_hidden_dim, (long long)c.lq_latent_down_factor,
                (long long)c.lq_latent_unpatchify_factor, (long long)c.lq_interval);
    return c;
}

PixelDiTConfig PixelDiTConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                   const std::string& prefix) {
    return detect_from_weights(tensor_storage_map, prefix, PixelDiTConfig{});
}

} // namespace Pid
