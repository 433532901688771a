// The PiD network.

#include "model/diffusion/pid_model.h"

#include <memory>

#include "ggml.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/pid_blocks.h"
#include "model/diffusion/pid_lq.h"

namespace Pid {

namespace {

// Width of the timestep features that t_embedder is built to take in.
constexpr int kTimestepFrequencies = 256;

} // namespace

PixelDiT::PixelDiT(const PixelDiTConfig& config) : config(config) {
    const PixelDiTConfig& c   = config;
    // One flattened patch of the input image: 3 channels at patch size 16 give 768 values.
    // s_embedder takes whole patches of this width, while pixel_embedder takes single pixels of
    // in_channels values.
    const int64_t patch_input = c.in_channels * c.patch_size * c.patch_size;
    blocks["pixel_embedder"]  = std::make_shared<PixelTokenEmbedder>(c.in_channels, c.pixel_dim);
    blocks["s_embedder"]      = std::make_shared<PatchTokenEmbedder>(patch_input, c.hidden_size, false, true);
    blocks["t_embedder"]      = std::make_shared<PixelDiTTimestepEmbedder>(c.hidden_size, kTimestepFrequencies);
    blocks["y_embedder"]      = std::make_shared<PatchTokenEmbedder>(c.context_dim, c.hidden_size, true, true);
    for (int64_t i = 0; i < c.patch_depth; i++) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(c.hidden_size, c.num_heads, c.patch_mlp_hidden_dim);
    }
    for (int64_t i = 0; i < c.pixel_depth; i++) {
        blocks["pixel_blocks." + std::to_string(i)] = std::make_shared<PiTBlock>(
            c.pixel_dim, c.hidden_size, c.patch_size, c.pixel_attn_dim, c.pixel_num_heads);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(c.pixel_dim, c.in_channels);
    // Gets the whole configuration because its number of output heads follows from patch_depth and
    // lq_interval; both must agree with the patch blocks built above.
    blocks["lq_proj"]     = std::make_shared<LQProjection2D>(c);
    // Tied to the same flag as the "pit_head" layer inside LQProjection2D, so the head and its
    // gate exist together or not at all.
    if (c.has_pit_head) {
        blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(c.hidden_size, c.scalar_gate);
    }
}

void PixelDiT::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // One learned row per text position, so max_text_tokens bounds the prompt length it can serve.
    // It is F32 whatever type the storage map lists.
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.max_text_tokens, 1);
}

} // namespace Pid
