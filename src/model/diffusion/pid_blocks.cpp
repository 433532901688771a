// The transformer blocks of PiD.

#include "model/diffusion/pid_blocks.h"

#include <memory>

#include "model/common/block_dit_embedders.h"
#include "model/diffusion/pid.h"

namespace Pid {

namespace {

// Shared by all RMS norms built in these constructors, so a change here moves both the patch and
// the pixel blocks.
constexpr float kNormEps = 1e-6f;

} // namespace

// Registers one set of layers per stream under the suffixes x and y. The q and k norms span one
// head, not the full width: dim 1536 over 24 heads gives norms of 64. num_heads must be non-zero
// and should divide dim, as the division drops a remainder.
MMDiTJointAttention::MMDiTJointAttention(int64_t dim, int64_t num_heads) : dim(dim), num_heads(num_heads) {
    const int64_t head_dim = dim / num_heads;
    for (const char* stream : {"x", "y"}) {
        const std::string s   = stream;
        blocks["qkv_" + s]    = std::make_shared<Linear>(dim, 3 * dim, false);
        blocks["q_norm_" + s] = std::make_shared<RMSNorm>(head_dim, kNormEps);
        blocks["k_norm_" + s] = std::make_shared<RMSNorm>(head_dim, kNormEps);
        blocks["proj_" + s]   = std::make_shared<Linear>(dim, dim, true);
    }
}

// Image and text share the attention child but have their own norms, feed-forwards and
// modulations. Each modulation layer yields six vectors of width dim from one vector of that
// width. The ".0" belongs to the child's key, so the key is a part of the name under which the
// weights are found.
MMDiTBlockT2I::MMDiTBlockT2I(int64_t dim, int64_t num_heads, int64_t mlp_hidden) : dim(dim) {
    blocks["norm_x1"]                = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["norm_y1"]                = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["attn"]                   = std::make_shared<MMDiTJointAttention>(dim, num_heads);
    blocks["norm_x2"]                = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["norm_y2"]                = std::make_shared<RMSNorm>(dim, kNormEps);
    blocks["mlp_x"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["mlp_y"]                  = std::make_shared<FeedForward>(dim, mlp_hidden);
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(dim, 6 * dim, true);
}

// The single-stream counterpart of MMDiTJointAttention: one qkv layer emits query, key and value
// side by side, hence 3 * dim outputs, and its keys carry no stream suffix.
RotaryAttention::RotaryAttention(int64_t dim, int64_t num_heads) : dim(dim), num_heads(num_heads) {
    const int64_t head_dim = dim / num_heads;
    blocks["qkv"]          = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["q_norm"]       = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["k_norm"]       = std::make_shared<RMSNorm>(head_dim, kNormEps);
    blocks["proj"]         = std::make_shared<Linear>(dim, dim, true);
}

PiTBlock::PiTBlock(int64_t pixel_dim, int64_t hidden_size, int64_t patch_size, int64_t pixel_attn_dim,
                   int64_t pixel_num_heads)
    : pixel_dim(pixel_dim),
      hidden_size(hidden_size),
      pixel_attn_dim(pixel_attn_dim),
      pixel_num_heads(pixel_num_heads),
      patch_size(patch_size) {
    // With a patch size of 16 and pixel_dim 16 this is 256 * 16 = 4096 features, which
    // compress_to_attn reduces to pixel_attn_dim so that attention works on one token per patch
    // rather than 256.
    const int64_t patch_features = patch_size * patch_size * pixel_dim; // [p²·d] per patch
    blocks["compress_to_attn"]   = std::make_shared<Linear>(patch_features, pixel_attn_dim, true);
    blocks["expand_from_attn"]   = std::make_shared<Linear>(pixel_attn_dim, patch_features, true);
    blocks["norm1"]              = std::make_shared<RMSNorm>(pixel_dim, kNormEps);
    blocks["attn"]               = std::make_shared<RotaryAttention>(pixel_attn_dim, pixel_num_heads);
    blocks["norm2"]              = std::make_shared<RMSNorm>(pixel_dim, kNormEps);
    blocks["mlp"]                = std::make_shared<Mlp>(pixel_dim, 4 * pixel_dim, pixel_dim, true);
    // Sized by patch_features and not by pixel_dim, which leaves room for six vectors of its own
    // for each pixel of a patch: 6 * 4096 = 24576 outputs in the example above.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(hidden_size, 6 * patch_features, true);
}

} // namespace Pid
