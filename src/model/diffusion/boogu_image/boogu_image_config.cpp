// Detection of the Boogu Image transformer's sizes.

#include "model/diffusion/boogu_image/boogu_image_config.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "core/log.h"
#include "core/util.h"

namespace BooguImage {

namespace {

// Reads the transformer's sizes from the names and shapes of the stored tensors, and tests whether
// a network can be built from them. detect_from_weights walks the catalogue for the widths, has
// count_blocks find the depth of each layer family, and derives the head counts last, because they
// divide one width found in the walk by another. A width that no tensor states keeps its default,
// so the result can mix stored and default sizes. Detection does not judge that mix:
// check_buildable does, by throwing, and has to be called separately.
bool ends_with_name(const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The stored first extent, doubled for packed 4-bit weights (two values per element).
int64_t input_width(const TensorStorage& t) {
    // Extent 0 is a weight's input side in ggml's order, so the output width in ne[1] needs no
    // doubling.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

} // namespace

int64_t BooguImageConfig::ffn_dim() const {
    const int64_t inner = 4 * hidden_size;
    // Integer division rounds up here: a hidden size of 3360 gives 13440, (13440 + 255) / 256 =
    // 53, and 53 * 256 = 13568. A multiple_of of 0 skips the rounding and with it a division by
    // zero.
    return multiple_of > 0 ? (inner + multiple_of - 1) / multiple_of * multiple_of : inner;
}

int64_t BooguImageConfig::count_blocks(const TensorStorageMap& tensors, const std::string& prefix,
                                  const std::string& pattern) {
    int64_t count = 0;
    for (const auto& [name, t] : tensors) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const size_t at = name.find(pattern);
        if (at == std::string::npos) {
            continue;
        }
        // The second dot-separated part of the name from the pattern on.
        const size_t first_dot = name.find('.', at);
        if (first_dot == std::string::npos) {
            continue;
        }
        // In "noise_refiner.1.attn" the digits give n = 1 and a count of 2. A part without digits
        // leaves n at 0 and still counts as one block.
        int64_t n = 0;
        for (size_t i = first_dot + 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
            // Tested before the multiplication, so n * 10 + 9 cannot overflow however many digits
            // follow. The oversized n left behind exceeds kMaxBooguBlocks, which makes
            // check_buildable refuse the model.
            if (n > INT32_MAX) {
                break; // beyond any buildable count
            }
            n = n * 10 + (name[i] - '0');
        }
        // The highest index decides, so gaps in the numbering count as blocks and the order of the
        // names does not matter.
        count = std::max(count, n + 1);
    }
    return count;
}

BooguImageConfig BooguImageConfig::detect_from_weights(const TensorStorageMap& tensors, const std::string& prefix) {
    BooguImageConfig c;
    const int64_t pp     = int64_t{c.patch_size} * c.patch_size;
    int64_t head_width   = 0;
    int64_t key_width    = 0;
    for (const auto& [name, t] : tensors) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with_name(name, "x_embedder.weight") && t.n_dims == 2) {
            // With a patch size of 2, pp is 4, and an embedder input of 64 means 64 / 4 = 16
            // channels.
            c.in_channels = input_width(t) / pp;
            c.hidden_size = t.ne[1];
        } else if (ends_with_name(name, "time_caption_embed.caption_embedder.1.weight") && t.n_dims == 2) {
            c.cap_feat_dim = input_width(t);
            c.hidden_size  = t.ne[1];
        } else if (ends_with_name(name, "single_stream_layers.0.attn.norm_q.weight") && t.n_dims == 1) {
            head_width = t.ne[0];
        } else if (ends_with_name(name, "double_stream_layers.0.img_self_attn.norm_q.weight") && t.n_dims == 1) {
            head_width = t.ne[0];
        } else if (ends_with_name(name, "single_stream_layers.0.attn.to_k.weight") && t.n_dims == 2) {
            key_width = t.ne[1];
        } else if (ends_with_name(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_k.weight") &&
                   t.n_dims == 2) {
            key_width = t.ne[1];
        } else if (ends_with_name(name, "norm_out.linear_2.weight") && t.n_dims == 2) {
            c.out_channels = t.ne[1] / pp;
        }
    }
    // Unlike the widths, the depths do not fall back on the struct's defaults: with no matching
    // name they become 1 single-stream, 0 double-stream and 1 refiner layer.
    c.num_layers               = std::max<int64_t>(1, count_blocks(tensors, prefix, "single_stream_layers."));
    c.num_double_stream_layers = std::max<int64_t>(0, count_blocks(tensors, prefix, "double_stream_layers."));
    // The three refiners share one depth, so the deepest of them sets it.
    c.num_refiner_layers       = std::max<int64_t>(
        {1, count_blocks(tensors, prefix, "noise_refiner."), count_blocks(tensors, prefix, "ref_image_refiner."),
         count_blocks(tensors, prefix, "context_refiner.")});
    // Done after the loop because the hidden, head and key widths come from different tensors, in
    // whatever order the map yields them. A hidden size of 3360 with heads of 120 gives 28 heads,
    // and a key width of 840 gives 7 key/value heads.
    if (head_width > 0) {
        c.head_dim  = head_width;
        c.num_heads = c.hidden_size / c.head_dim;
        c.rope_dim  = c.head_dim;
        if (key_width > 0) {
            c.num_kv_heads = key_width / c.head_dim;
        }
        if (c.head_dim == 120) {
            c.axes_dim = {40, 40, 40};
        } else if (c.head_dim % 3 == 0) {
            // A head width of 96 gives three axes of 32. A width that 3 does not divide keeps the
            // default axes and is turned down by check_buildable.
            const int32_t third = static_cast<int32_t>(c.head_dim / 3);
            c.axes_dim          = {third, third, third};
        }
    }
    c.adaln_embed_dim = std::min<int64_t>(c.hidden_size, 1024);
    LOG_VERBOSE("boogu_image: layers=%lld, double_stream_layers=%lld, refiner_layers=%lld, hidden=%lld, heads=%lld, "
                "kv_heads=%lld, head_dim=%lld, in_channels=%lld, out_channels=%lld",
                (long long)c.num_layers, (long long)c.num_double_stream_layers, (long long)c.num_refiner_layers,
                (long long)c.hidden_size, (long long)c.num_heads, (long long)c.num_kv_heads, (long long)c.head_dim,
                (long long)c.in_channels, (long long)c.out_channels);
    return c;
}

void check_buildable(const BooguImageConfig& c) {
    auto require = [](bool ok, const std::string& what) {
        if (!ok) {
            throw std::runtime_error("Boogu Image: unsupported model: " + what);
        }
    };
    require(c.head_dim == 120 || (c.head_dim > 0 && c.head_dim % 3 == 0),
            vx_format("head width %lld is neither 120 nor divisible by 3", (long long)c.head_dim));
    require(c.num_layers >= 1 && c.num_layers <= kMaxBooguBlocks && c.num_double_stream_layers >= 0 &&
                c.num_double_stream_layers <= kMaxBooguBlocks && c.num_refiner_layers >= 1 &&
                c.num_refiner_layers <= kMaxBooguBlocks,
            vx_format("%lld single-stream, %lld double-stream and %lld refiner layers", (long long)c.num_layers,
                      (long long)c.num_double_stream_layers, (long long)c.num_refiner_layers));
    require(c.patch_size >= 1 && c.in_channels >= 1 && c.out_channels >= 1 && c.cap_feat_dim >= 1 &&
                c.hidden_size >= 1 && c.multiple_of >= 1,
            vx_format("width %lld, %lld input channels, %lld output channels, caption width %lld",
                      (long long)c.hidden_size, (long long)c.in_channels, (long long)c.out_channels,
                      (long long)c.cap_feat_dim));
    // The blocks split the width into heads of D / H; the rotary table covers head_dim.
    const int64_t axes = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), int64_t{0});
    // The tests for at least one head come first, so the modulo cannot divide by zero. The product
    // catches a remainder lost in detection: 3400 / 120 gives 28 heads, but 28 * 120 is 3360, so
    // such a model is refused.
    require(c.num_heads >= 1 && c.num_kv_heads >= 1 && c.num_heads % c.num_kv_heads == 0 &&
                c.hidden_size == c.num_heads * c.head_dim && c.rope_dim == axes && c.rope_dim <= c.head_dim &&
                c.rope_dim % 2 == 0,
            vx_format("hidden size %lld in %lld heads of %lld over %lld key/value heads", (long long)c.hidden_size,
                      (long long)c.num_heads, (long long)c.head_dim, (long long)c.num_kv_heads));
}

} // namespace BooguImage
