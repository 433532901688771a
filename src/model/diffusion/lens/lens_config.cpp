// Detection of the Lens transformer's sizes.

#include "model/diffusion/lens/lens_config.h"

#include <climits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/util.h"

namespace Lens {

namespace {

// Works out the transformer's sizes from the names and shapes of its stored tensors, then decides
// whether a network can be built from them. Detection starts from a base record, makes one pass
// over the tensors under the prefix and overwrites what it recognises; the head count is derived
// after the pass because it needs two different tensors. Detection itself never rejects anything:
// odd sizes stay in the record, and check_buildable turns them into an exception, so it has to run
// before a model is constructed.
bool ends_with_name(const std::string& name, const std::string& ending) {
    // The length test must come first, since the unsigned subtraction would wrap for a name
    // shorter than the ending.
    return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The logical first extent of a stored weight: packed 4-bit weights hold two values a byte.
int64_t logical_ne0(const TensorStorage& t) {
    // A packed first extent of 64 therefore stands for 128 values.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

// The number after "transformer_blocks." (leading digits; 0 without), or -1
// when the name has no such piece.
int64_t block_index(const std::string& name) {
    static const std::string marker = "transformer_blocks.";
    const size_t at                 = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = at + marker.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
        // Stopping here leaves room for one more multiplication by ten, so n can't overflow 64
        // bits.
        if (n > INT32_MAX) {
            break; // beyond any buildable count
        }
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

} // namespace

LensConfig LensConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                                           LensConfig c) {
    // Ends as the highest block index plus one, not as a count of blocks: indices 0 and 47 alone
    // give 48.
    int64_t blocks       = 0;
    int64_t hidden_width = -1;
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with_name(name, "img_in.weight") && t.n_dims == 2) {
            c.in_channels = logical_ne0(t);
            // Kept aside because the head width may come from a tensor visited later.
            hidden_width  = t.ne[1];
        } else if (ends_with_name(name, "txt_in.weight") && t.n_dims == 2) {
            // 11520 / 2880 = 4 layers. A narrower input gives 0, which check_buildable refuses, as
            // does a text width that isn't positive.
            const int64_t layers   = c.text_hidden_size > 0 ? logical_ne0(t) / c.text_hidden_size : 0;
            c.selected_layer_count = static_cast<int32_t>(std::min<int64_t>(layers, INT32_MAX));
        } else if (ends_with_name(name, "proj_out.weight") && t.n_dims == 2) {
            // Undoes output_channels(): a 128-wide output with patch_size 2 gives 128 / 4 = 32.
            c.out_channels = t.ne[1] / (int64_t{c.patch_size} * c.patch_size);
        } else if (ends_with_name(name, "transformer_blocks.0.attn.norm_q.weight") && t.n_dims == 1) {
            c.attention_head_dim = logical_ne0(t);
        }
        const int64_t index = block_index(name);
        if (index >= 0 && index >= blocks) {
            blocks = index + 1;
        }
    }
    // Without block names the count is 48, whatever base holds. Clamping before the cast keeps a
    // huge index huge, so it is refused instead of wrapping to a plausible count.
    c.num_layers   = blocks == 0 ? 48 : static_cast<int32_t>(std::min<int64_t>(blocks, INT32_MAX));
    c.axes_dim_sum = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    if (hidden_width >= 0 && c.attention_head_dim > 0) {
        // For example 1536 / 64 = 24.
        c.num_attention_heads = hidden_width / c.attention_head_dim;
    }
    LOG_VERBOSE("lens: num_layers = %d, selected_layer_count = %d, hidden_size = %lld, num_attention_heads = %lld, "
                "attention_head_dim = %lld, in_channels = %lld, out_channels = %lld",
                c.num_layers, c.selected_layer_count, (long long)c.hidden_size(), (long long)c.num_attention_heads,
                (long long)c.attention_head_dim, (long long)c.in_channels, (long long)c.out_channels);
    return c;
}

LensConfig LensConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    return detect_from_weights(tensor_storage_map, prefix, LensConfig{});
}

// The first failed requirement throws. The minimum hidden size of 3 keeps the feed-forward width,
// dim / 3 * 8, above zero.
void check_buildable(const LensConfig& c) {
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("Lens: unsupported model: " + what);
        }
    };
    require(c.selected_layer_count >= 1,
            vx_format("txt_in input width below one text layer (%lld)", (long long)c.text_hidden_size));
    require(c.num_layers >= 1 && c.num_layers <= kMaxLensBlocks, vx_format("%d layers", c.num_layers));
    require(c.in_channels >= 1 && c.out_channels >= 1,
            vx_format("%lld input channels, %lld output channels", (long long)c.in_channels,
                      (long long)c.out_channels));
    // Every head carries the whole rotary table.
    require(c.num_attention_heads >= 1 && c.attention_head_dim >= c.axes_dim_sum && c.axes_dim_sum % 2 == 0 &&
                c.hidden_size() >= 3,
            vx_format("%lld heads of %lld with a rotary table of %d", (long long)c.num_attention_heads,
                      (long long)c.attention_head_dim, c.axes_dim_sum));
}

} // namespace Lens
