// Flux-family configuration: version presets, detection from the stored
// weights and the runner's model arguments.

#include "model/diffusion/flux/flux_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"

namespace Flux {

namespace {

// The most blocks of one kind a model file may declare (the largest released
// network has 19 double and 38 single blocks).
constexpr long long kMaxBlocks = 1024;

// The size test comes first because text.size() - tail.size() would wrap around for a text shorter
// than the tail.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The block count implied by `name`: one more than the decimal number after
// the first `marker` (up to the next '.' or the end); 0 when the marker is
// absent or not followed by a number.
int block_count(const std::string& name, const std::string& marker) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) {
        return 0;
    }
    const size_t      begin = at + marker.size();
    // find gives npos when no further '.' follows, and min turns that into the end of the name, so
    // "double_blocks.7" and "double_blocks.7.img_attn" both yield "7".
    const size_t      end   = std::min(name.find('.', begin), name.size());
    const std::string text  = name.substr(begin, end - begin);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    // strtoll reports overflow through errno, so it is cleared first; a digit string too long for
    // long long then raises the same error as an index of 1024. The largest accepted index is
    // 1023, a count of 1024.
    errno                 = 0;
    const long long index = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || index >= kMaxBlocks) {
        throw std::runtime_error(vx_format("flux: unsupported model: %s declares more than %lld blocks",
                                           name.c_str(), kMaxBlocks));
    }
    return static_cast<int>(index) + 1;
}

// A patch size of 1 makes each latent position its own token, so the token width equals the
// channel count on both sides. The four axes of 32 add up to 128, the same sum as the default 16 +
// 56 + 56.
void apply_flux2(FluxConfig& c, int64_t channels) {
    c.patch_size        = 1;
    c.in_channels       = channels;
    c.out_channels      = channels;
    c.mlp_ratio         = 3.0f;
    c.theta             = 2000;
    c.axes_dim          = {32, 32, 32, 32};
    c.vector_in_dim     = 0;
    c.qkv_bias          = false;
    c.disable_bias      = true;
    c.shared_modulation = true;
    c.silu_gated_mlp    = true;
    c.ref_index_scale   = 10.0f;
}

} // namespace

FluxConfig FluxConfig::preset(VXVersion version) {
    FluxConfig c;
    c.version = version;
    switch (version) {
    case VERSION_FLUX_FILL:
        // With 16 latent channels and patch size 2: 64 from the latent, 64 from the masked image
        // and 64 · 4 = 256 from the mask channels, joined per token in forward_flux_chroma.
        c.in_channels = 384;
        break;
    case VERSION_FLUX_CONTROLS:
        c.in_channels = 128;
        break;
    case VERSION_FLEX_2:
        // 64 from the latent plus (16 + 1 + 16) · 4 = 132 from image, mask and control.
        c.in_channels = 196;
        break;
    case VERSION_CHROMA_RADIANCE:
        c.is_chroma   = true;
        // Pixel channels here, not a token width: a convolution spanning the patch makes the
        // tokens.
        c.in_channels = 3;
        c.patch_size  = 16;
        break;
    case VERSION_CHROMA:
        c.is_chroma = true;
        break;
    case VERSION_OVIS_IMAGE:
        c.use_txt_norm  = true;
        c.yak_mlp       = true;
        c.vector_in_dim = 0;
        break;
    case VERSION_FLUX2:
    case VERSION_FLUX2_KLEIN:
        apply_flux2(c, 128);
        break;
    case VERSION_SEFI_IMAGE:
        c.is_sefi = true;
        apply_flux2(c, 144);
        break;
    case VERSION_LONGCAT_IMAGE:
        c.context_in_dim = 3584;
        c.vector_in_dim  = 0;
        break;
    default:
        break;
    }
    // Summed after the switch because apply_flux2 replaces the axes.
    c.axes_dim_sum = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    return c;
}

FluxConfig FluxConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                           VXVersion version) {
    FluxConfig  c                = preset(version);
    int64_t     radiance_kernel  = 0;
    std::string radiance_tensor;
    int64_t     head_width       = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (name.find("guidance_in.in_layer.weight") != std::string::npos) {
            c.guidance_embed = true;
        }
        if (name.find("__x0__") != std::string::npos) {
            c.x0_prediction = true;
            LOG_VERBOSE("using x0 prediction");
        }
        if (name.find("__32x32__") != std::string::npos) {
            c.patch_size = 32;
            LOG_VERBOSE("using patch size 32");
        }
        if (name.find("img_in_patch.weight") != std::string::npos) {
            radiance_kernel = ts.ne[0];
            radiance_tensor = name;
            LOG_VERBOSE("actual radiance patch size: %lld", (long long)radiance_kernel);
        }
        // The depth is the highest index seen plus one, so the order of the map does not matter
        // and a gap in the numbering still counts.
        c.depth               = std::max(c.depth, block_count(name, "double_blocks."));
        c.depth_single_blocks = std::max(c.depth_single_blocks, block_count(name, "single_blocks."));
        if (ends_with(name, "txt_in.weight")) {
            // With a non-zero w4_convrot_kind the stored first dimension is half the layer's input
            // width: 2048 stored means 4096.
            c.context_in_dim = ts.w4_convrot_kind != 0 ? ts.ne[0] * 2 : ts.ne[0];
            c.hidden_size    = ts.ne[1];
        }
        // The norm scale has one value per head channel, so its length is the head width. Looking
        // at both block kinds covers a model that has just one of them.
        if (ends_with(name, "single_blocks.0.norm.key_norm.scale") ||
            ends_with(name, "double_blocks.0.txt_attn.norm.key_norm.scale")) {
            head_width = ts.ne[0];
        }
        if (name.find("pulid_ca.") != std::string::npos) {
            c.has_pulid = true;
        }
    }
    // Checked after the loop because the "__32x32__" marker may come later in the map than the
    // kernel. Patch size 32 with a kernel of 16 sets fake_patch_x2; with a kernel of 8 it throws.
    if (radiance_kernel > 0 && radiance_kernel != c.patch_size) {
        if (c.patch_size != 2 * radiance_kernel) {
            throw std::runtime_error(vx_format(
                "flux: unsupported model: the patch kernel of %s is %lld wide, neither the patch size %d nor half "
                "of it",
                radiance_tensor.c_str(), (long long)radiance_kernel, c.patch_size));
        }
        LOG_VERBOSE("using fake x2 patch size");
        c.fake_patch_x2 = true;
    }
    // Waits for the loop to end because hidden_size comes from another tensor: 3072 / 128 = 24
    // heads. Without a norm scale the preset's head count stays.
    if (head_width > 0) {
        c.num_heads = static_cast<int>(c.hidden_size / head_width);
    }
    c.axes_dim_sum = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_VERBOSE("flux: depth = %d, depth_single_blocks = %d, guidance_embed = %s, context_in_dim = %lld, "
                "hidden_size = %lld, num_heads = %d",
                c.depth, c.depth_single_blocks, c.guidance_embed ? "true" : "false", (long long)c.context_in_dim,
                (long long)c.hidden_size, c.num_heads);
    return c;
}

int FluxConfig::pulid_block_count() const {
    // Both divisions round up because forward_orig injects after blocks 0, 2, 4 and so on: 19
    // double blocks give 10, 38 single blocks at interval 4 give 10, so 20 in all. The intervals
    // must be positive.
    return (depth + pulid_double_interval - 1) / pulid_double_interval +
           (depth_single_blocks + pulid_single_interval - 1) / pulid_single_interval;
}

FluxModelArgs FluxModelArgs::parse(const std::string& model_args) {
    FluxModelArgs args;
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        // The value is parsed only when the key matches, so a foreign key causes no warning.
        if (key == "chroma_use_dit_mask" && !parse_strict_bool(value, args.use_dit_mask)) {
            LOG_WARN("ignoring invalid Chroma DiT model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    return args;
}

} // namespace Flux
