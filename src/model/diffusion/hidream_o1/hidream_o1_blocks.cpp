// The HiDream O1 connecting blocks.

#include "model/diffusion/hidream_o1/hidream_o1_blocks.h"

#include <memory>
#include <string>


namespace HiDreamO1 {

namespace {

// The cast is unchecked, so a name passed here must be registered as a Linear in the block's
// constructor; a name that is not registered makes at() throw.
ggml_tensor* linear(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<Linear>(block.blocks.at(name))->forward(ctx, x);
}

} // namespace

TimestepEmbedder::TimestepEmbedder(int64_t hidden) {
    blocks["mlp.0"] = std::make_shared<Linear>(FREQUENCY_WIDTH, hidden, true);
    // Index 1 is left out because the SiLU between the two layers holds no weights; forward
    // applies it directly.
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps) {
    // The factor 1000 stretches t before the sinusoid is taken: t = 0.25 enters as 250.
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx, timesteps, FREQUENCY_WIDTH, 10000, 1000.0f); // [256, N]
    e              = ggml_silu(ctx->ggml_ctx, linear(*this, ctx, "mlp.0", e));                   // [hidden, N]
    return linear(*this, ctx, "mlp.2", e);                                                          // [hidden, N]
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t in, int64_t bottleneck, int64_t out) {
    // With 32-pixel patches and a width of 4096 the sizes run 3072 -> 1024 -> 4096; only the
    // second layer has a bias.
    blocks["proj1"] = std::make_shared<Linear>(in, bottleneck, false);
    blocks["proj2"] = std::make_shared<Linear>(bottleneck, out, true);
}

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* patches) {
    ggml_tensor* h = linear(*this, ctx, "proj1", patches); // [bottleneck, n, N]
    return linear(*this, ctx, "proj2", h);                 // [out, n, N]
}

FinalLayer::FinalLayer(int64_t in, int64_t out) {
    blocks["linear"] = std::make_shared<Linear>(in, out, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return linear(*this, ctx, "linear", x); // [out, n, N]
}

} // namespace HiDreamO1
