// Detection of the Hunyuan Video sizes from the tensor catalogue.

#include "model/diffusion/hunyuan_video/hunyuan_video_config.h"

#include <algorithm>

#include "core/log.h"
#include "core/records/catalogue_counts.h"
#include "core/util.h"

namespace HunyuanVideo {

namespace {

// prefix + "." + name, or name alone for an empty prefix.
std::string under(const std::string& prefix, const std::string& name) {
    // Builds the full name for an exact lookup: "net" and "a.weight" give "net.a.weight", while an
    // empty prefix must not leave a leading dot.
    return prefix.empty() ? name : prefix + "." + name;
}

} // namespace

// Works in three steps: find the patch bias, scan all names once for sizes and flags, then derive
// the values that depend on several tensors. The last step cannot move into the scan, since the
// catalogue may list those tensors in any order.
HunyuanVideoConfig HunyuanVideoConfig::detect_from_weights(const TensorStorageMap& tensor_storage_map,
                                                           const std::string& prefix) {
    HunyuanVideoConfig c;
    // An empty prefix matches every name.
    auto with_prefix = [&](const std::string& name) { return name.compare(0, prefix.size(), prefix) == 0; };

    int64_t bias_width = 0;
    // The bias has one element per output channel, so its length is the hidden width. It is found
    // beforehand because the merged weight below cannot be split without it and may come first in
    // the scan.
    for (const auto& [name, ts] : tensor_storage_map) {
        if (with_prefix(name) && ends_with(name, "img_in.proj.bias")) {
            bias_width = ts.ne[0];
            break;
        }
    }

    bool found         = false;
    int64_t head_width = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!with_prefix(name)) {
            continue;
        }
        const auto doubles    = static_cast<uint32_t>(block_count_after(name, "double_blocks."));
        const auto singles    = static_cast<uint32_t>(block_count_after(name, "single_blocks."));
        // Taking the maximum over all names makes the result independent of the order in which
        // blocks are listed.
        c.depth               = std::max(c.depth, doubles);
        c.depth_single_blocks = std::max(c.depth_single_blocks, singles);
        // The axes are [pw, ph, pt, in, hidden], width first, while patch_size is kept as frames,
        // height, width; hence the reversed indices.
        if (ends_with(name, "img_in.proj.weight") && ts.n_dims == 5) {
            c.patch_size  = {static_cast<int32_t>(ts.ne[2]), static_cast<int32_t>(ts.ne[1]),
                             static_cast<int32_t>(ts.ne[0])};
            c.in_channels = ts.ne[3];
            c.hidden_size = ts.ne[4];
            found         = true;
        } else if (ends_with(name, "img_in.proj.weight") && ts.n_dims == 4) {
            // A 3-D convolution stored with its channel axes merged: [pw, ph, pt, in·hidden].
            c.patch_size = {static_cast<int32_t>(ts.ne[2]), static_cast<int32_t>(ts.ne[1]),
                            static_cast<int32_t>(ts.ne[0])};
            // With a bias of 2048 and a merged axis of 133120, the input channels are 133120 /
            // 2048 = 65. With no bias, or a remainder, both widths keep their earlier values and
            // only the patch size is taken.
            if (bias_width > 0 && ts.ne[3] % bias_width == 0) {
                c.hidden_size = bias_width;
                c.in_channels = ts.ne[3] / bias_width;
            }
            found = true;
        } else if (ends_with(name, "txt_in.input_embedder.weight")) {
            // Axis 0 of a linear weight is its input width, which is what this and the next two
            // branches read.
            c.context_in_dim = ts.ne[0];
            found            = true;
        } else if (ends_with(name, "vector_in.in_layer.weight")) {
            c.vec_in_dim = ts.ne[0];
        } else if (ends_with(name, "vision_in.proj.0.weight")) {
            c.vision_in_dim = ts.ne[0];
        } else if (ends_with(name, "double_blocks.0.img_attn.norm.key_norm.scale") ||
                   ends_with(name, "double_blocks.0.img_attn.norm.key_norm.weight")) {
            // The key norm works on one head, so its length is the head width. The division waits
            // until after the scan, when hidden_size is settled.
            head_width = ts.ne[0];
        } else if (ends_with(name, "double_blocks.0.img_mlp.0.weight") && ts.ne[0] > 0) {
            // Output width over input width: 8192 / 2048 gives 4. The test for a positive ne[0]
            // keeps the division defined.
            c.mlp_ratio = static_cast<float>(ts.ne[1]) / static_cast<float>(ts.ne[0]);
        }
        // Each flag is set by one matching name and stays set for the rest of the scan.
        c.guidance_embed = c.guidance_embed || name.find("guidance_in.") != std::string::npos;
        c.use_byt5       = c.use_byt5 || name.find("byt5_in.") != std::string::npos;
        c.use_time_r     = c.use_time_r || name.find("time_r_in.") != std::string::npos;
    }
    if (head_width > 0) {
        // For example 2048 / 128 = 16 heads. A head width above the hidden width gives 0 heads,
        // which check() refuses.
        c.num_heads = static_cast<int32_t>(c.hidden_size / head_width);
    }
    c.use_cond_type_embedding = tensor_storage_map.find(under(prefix, "cond_type_embedding.weight")) !=
                                tensor_storage_map.end();
    c.use_vision_in = c.vision_in_dim > 0;
    auto final_linear = tensor_storage_map.find(under(prefix, "final_layer.linear.weight"));
    if (final_linear != tensor_storage_map.end() && c.patch_volume() > 0) {
        // The final layer emits out_channels values for every cell of a patch: 128 outputs with a
        // 1x2x2 patch give 128 / 4 = 32 channels. This needs the patch size from the scan, and a
        // volume of 0 is skipped to avoid dividing by it.
        c.out_channels = final_linear->second.ne[1] / c.patch_volume();
    }
    // Here absence counts as an answer: without this tensor the flag becomes false, whatever its
    // default.
    c.qkv_bias = tensor_storage_map.find(under(prefix, "double_blocks.0.img_attn.qkv.bias")) !=
                 tensor_storage_map.end();
    if (found) {
        LOG_VERBOSE("hunyuan video: depth = %d, single depth = %d, in_channels = %lld, out_channels = %lld, "
                    "hidden_size = %lld, context_in_dim = %lld, patch_size = %dx%dx%d",
                    (int)c.depth, (int)c.depth_single_blocks, (long long)c.in_channels, (long long)c.out_channels,
                    (long long)c.hidden_size, (long long)c.context_in_dim, c.patch_size[0], c.patch_size[1],
                    c.patch_size[2]);
    }
    return c;
}

// The tests are ordered: the head count is proved positive before anything is divided by it. With
// the default sizes 2048 / 16 = 128, which equals 16 + 56 + 56.
std::string HunyuanVideoConfig::check() const {
    if (num_heads <= 0 || hidden_size % num_heads != 0) {
        return "hunyuan video: width " + std::to_string(hidden_size) + " does not split into " +
               std::to_string(num_heads) + " heads";
    }
    if (hidden_size / num_heads != axes_dim_sum) {
        return "hunyuan video: head width " + std::to_string(hidden_size / num_heads) +
               " differs from the rotary width " + std::to_string(axes_dim_sum);
    }
    // The network's forward takes remainders and quotients by these sizes, so zero must be refused
    // here.
    if (patch_size[0] <= 0 || patch_size[1] <= 0 || patch_size[2] <= 0) {
        return "hunyuan video: patch sizes must be positive";
    }
    return "";
}

} // namespace HunyuanVideo
