// Detection of the LingBot Video transformer's sizes.

#include "model/diffusion/lingbot_video/lingbot_video_config.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "core/log.h"

namespace LingBotVideo {

namespace {

// Derives the transformer's sizes from tensor names and shapes in one pass over the map, then
// refuses results the attention or the block limit rules out. A tensor that is found overrides a
// default, so a size whose tensor is absent keeps the value set in the struct. Head count and
// expert routing are settled after the loop, because they combine facts that come from different
// tensors.
bool ends_with_name(const std::string& name, const std::string& ending) {
    return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The logical first extent of a stored weight: packed 4-bit weights hold two values a byte.
int64_t logical_ne0(const TensorStorage& t) {
    // The packing shortens the first extent alone, so callers read ne[1] directly. A packed ne[0]
    // of 32 stands for 64 inputs.
    return t.w4_convrot_kind != 0 ? t.ne[0] * 2 : t.ne[0];
}

// The leading digits of the piece after the first "blocks." (0 without
// digits), or -1 when the name has no such piece. Saturates far above any
// buildable block count.
int64_t block_index(const std::string& name) {
    static const std::string marker = "blocks.";
    const size_t             at     = name.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = at + marker.size(); i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) {
        // Clamping at each digit keeps the next n * 10 far inside int64_t, however long the number
        // is. "blocks.12.attn" gives 12, and a clamped index ends up refused as too many blocks.
        n = std::min<int64_t>(n * 10 + (name[i] - '0'), int64_t{1} << 40);
    }
    return n;
}

} // namespace

LingBotVideoConfig LingBotVideoConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                           const std::string&      prefix) {
    LingBotVideoConfig c;
    const int64_t      p          = int64_t{c.patch_t} * c.patch_h * c.patch_w;
    int64_t            head_width = 0; // of blocks.0.attn.norm_q; 0: not found
    for (const auto& [name, t] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (ends_with_name(name, "patch_embedder.weight") && t.n_dims == 2) {
            c.hidden_size   = t.ne[1];
            // One patch token holds in_channels · p inputs: a width of 64 with p = 1 · 2 · 2 = 4
            // gives 16 channels. A width that p does not divide leaves the default in place.
            const int64_t w = logical_ne0(t);
            if (w % p == 0) {
                c.in_channels = w / p;
            }
        } else if (ends_with_name(name, "text_embedder.linear_1.weight") && t.n_dims == 2) {
            c.text_dim = logical_ne0(t);
        } else if (ends_with_name(name, "time_embedder.linear_1.weight") && t.n_dims == 2) {
            c.freq_dim = logical_ne0(t);
        } else if (ends_with_name(name, "blocks.0.attn.norm_q.weight") && t.n_dims == 1 && t.ne[0] >= 1) {
            head_width = t.ne[0];
        } else if (name.find(".attn.to_q.bias") != std::string::npos) {
            // Presence is enough here: a single to_q bias turns on the bias of the q, k and v
            // projections in all blocks.
            c.qkv_bias = true;
        } else if (name.find(".ffn.gate_proj.weight") != std::string::npos && t.n_dims == 2) {
            c.intermediate_size = t.ne[1];
        } else if (ends_with_name(name, "proj_out.weight") && t.n_dims == 2) {
            c.out_channels = t.ne[1] / p;
        }
        // This stands outside the chain above, so a tensor that has already supplied a size still
        // counts towards the depth.
        const int64_t index = block_index(name);
        if (index >= 0) {
            // Depth is the highest index plus one, not a count of blocks seen: an index of 23
            // gives 24 even if lower ones are absent.
            c.depth = std::max(c.depth, index + 1);
            // The bound keeps the narrowing to int32_t exact; names with a larger index still
            // raise the depth and are refused at the end.
            if (index <= kMaxLingBotVideoBlocks &&
                name.find("blocks." + std::to_string(index) + ".ffn.experts.w1") != std::string::npos) {
                c.sparse_layers.insert(static_cast<int32_t>(index));
            }
        }
    }
    if (c.depth == 0) {
        c.depth = 24;
    }
    c.head_dim = std::accumulate(c.axes_dims.begin(), c.axes_dims.end(), 0);
    // The query norm spans one head, so its length is the head width: 2048 / 128 = 16 heads.
    // Without that tensor the default count stays.
    if (head_width > 0) {
        c.heads = c.hidden_size / head_width;
    }
    // One sparse layer switches the whole group, replacing defaults such as a
    // moe_intermediate_size of 512 with 768. A dense checkpoint keeps experts at 0.
    if (!c.sparse_layers.empty()) {
        c.experts               = 128;
        c.experts_per_tok       = 8;
        c.moe_intermediate_size = 768;
        c.n_shared_experts      = 1;
        c.norm_topk_prob        = true;
        c.n_group               = 4;
        c.topk_group            = 2;
        c.route_scale           = 2.5f;
    }
    LOG_VERBOSE("lingbot_video: depth = %lld, hidden_size = %lld, heads = %lld, text_dim = %lld, experts = %lld, "
                "experts_per_tok = %lld, n_group = %lld, topk_group = %lld, route_scale = %.2f, sparse_layers = %zu",
                (long long)c.depth, (long long)c.hidden_size, (long long)c.heads, (long long)c.text_dim,
                (long long)c.experts, (long long)c.experts_per_tok, (long long)c.n_group, (long long)c.topk_group,
                double(c.route_scale), c.sparse_layers.size());

    // The attention splits hidden_size over the heads and rotates the first
    // head_dim values of each head: a narrower head cannot be rotated.
    auto refuse = [](const std::string& what) {
        throw std::runtime_error("LingBot Video: unsupported model: " + what);
    };
    // Testing heads first keeps the division from dividing by zero; a norm wider than the hidden
    // size, 4096 against 2048, gives 0 heads. 2048 over 32 heads leaves 64 values per head, short
    // of the 128 to be rotated, and is refused too.
    if (c.heads < 1 || c.hidden_size / c.heads < c.head_dim) {
        refuse(vx_format("hidden size %lld over %lld heads is narrower than the rotary width %d",
                         (long long)c.hidden_size, (long long)c.heads, c.head_dim));
    }
    if (c.depth > kMaxLingBotVideoBlocks) {
        refuse(vx_format("%lld blocks (at most %lld)", (long long)c.depth, (long long)kMaxLingBotVideoBlocks));
    }
    return c;
}

} // namespace LingBotVideo
