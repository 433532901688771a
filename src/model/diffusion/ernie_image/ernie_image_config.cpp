// Detection of the Ernie Image transformer's sizes.

#include "model/diffusion/ernie_image/ernie_image_config.h"

#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace ErnieImage {

namespace {

// Works out the network's sizes from the names and shapes of the stored tensors, and rejects sizes
// that cannot be built. detect_from_weights makes one pass over the map, matching names by prefix
// and ending, and derives the head count and the output channels after the pass, when the widths
// they need have been read. A size whose tensor is not found keeps its default. Detection does not
// judge its result; check_buildable is the separate step that throws.
bool ends_with_name(const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The number after the first "layers." of the name (leading digits, 0 without);
// -1 when the name has no "layers.".
int64_t layer_index(const std::string& name) {
    static const std::string marker = "layers.";
    const size_t at                 = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = at + marker.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
        // Keeps n from overflowing: it is at most 2147483647 when multiplied by ten, which fits
        // easily in 64 bits. check_buildable turns down a layer count that large.
        if (n > INT32_MAX) {
            break; // beyond any buildable count
        }
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

} // namespace

ErnieImageConfig ErnieImageConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                       const std::string& prefix) {
    ErnieImageConfig c;
    int64_t head_width = 0;
    int64_t layers     = 0;
    int64_t final_out  = -1;
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with_name(name, "x_embedder.proj.weight") && t.n_dims == 4) {
            // A convolution weight is laid out as [kernel width, kernel height, in, out], and the
            // kernel spans one patch.
            c.patch_size  = static_cast<int32_t>(t.ne[0]);
            c.in_channels = t.ne[2];
            c.hidden_size = t.ne[3];
        } else if (ends_with_name(name, "text_proj.weight") && t.n_dims == 2) {
            // With a nonzero w4_convrot_kind the stored extent counts half the inputs, so 1536 is
            // read as 3072.
            c.text_in_dim = t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
        } else if (ends_with_name(name, "layers.0.self_attention.norm_q.weight")) {
            head_width = t.ne[0];
        } else if (ends_with_name(name, "layers.0.mlp.gate_proj.weight") && t.n_dims == 2) {
            c.ffn_hidden_size = t.ne[1];
        } else if (ends_with_name(name, "final_linear.weight") && t.n_dims == 2) {
            final_out = t.ne[1];
        }
        const int64_t index = layer_index(name);
        // Indices start at 0, so the highest index plus 1 is the count: "layers.35." gives 36,
        // whatever order the names come in.
        if (index >= 0 && index + 1 > layers) {
            layers = index + 1;
        }
    }
    c.num_layers = layers > 0 ? layers : 36;
    // This waits for the end of the loop because hidden_size comes from another tensor, which may
    // be visited later. A width of 4096 with heads of 128 gives 32 heads.
    if (head_width > 0) {
        c.num_heads = c.hidden_size / head_width;
    }
    if (final_out >= 0 && c.patch_size > 0) {
        // Each token yields p·p·Co values, so 512 outputs at patch size 2 mean 128 channels.
        c.out_channels = final_out / (int64_t{c.patch_size} * c.patch_size);
    }
    c.rope_dim = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_VERBOSE("ernie_image: num_layers = %lld, hidden_size = %lld, num_heads = %lld, ffn_hidden_size = %lld, "
                "in_channels = %lld, out_channels = %lld",
                (long long)c.num_layers, (long long)c.hidden_size, (long long)c.num_heads,
                (long long)c.ffn_hidden_size, (long long)c.in_channels, (long long)c.out_channels);
    return c;
}

void check_buildable(const ErnieImageConfig& c) {
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("Ernie Image: unsupported model: " + what);
        }
    };
    require(c.num_layers >= 1 && c.num_layers <= 1024, vx_format("%lld layers", (long long)c.num_layers));
    require(c.patch_size >= 1, vx_format("patch size %d", c.patch_size));
    // The width must be even because timestep_sinusoid fills one half of it with sines and the
    // other with cosines.
    require(c.hidden_size >= 2 && c.hidden_size % 2 == 0 && c.in_channels >= 1 && c.out_channels >= 1 && c.ffn_hidden_size >= 1 &&
                c.text_in_dim >= 1,
            vx_format("width %lld, %lld input channels, %lld output channels", (long long)c.hidden_size,
                      (long long)c.in_channels, (long long)c.out_channels));
    // Every head carries the whole rotary table.
    require(c.num_heads >= 1 && c.head_dim() >= c.rope_dim && c.rope_dim % 2 == 0,
            vx_format("%lld heads in a width of %lld with a rotary table of %d", (long long)c.num_heads,
                      (long long)c.hidden_size, c.rope_dim));
}

} // namespace ErnieImage
