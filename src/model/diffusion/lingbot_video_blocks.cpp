// The LingBot Video transformer blocks.

#include "model/diffusion/lingbot_video_blocks.h"

#include <memory>
#include <string>

namespace LingBotVideo {

namespace {

// Registers three projections by name and chains them into a gated feed-forward: two read the same
// input, and their SwiGLU product passes through the third back to the input width. The lookup
// helper throws for an unregistered name, and its unchecked cast requires every name used to hold
// a UnaryBlock.
ggml_tensor* unary(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(block.blocks.at(name))->forward(ctx, x);
}

} // namespace

LingBotVideoMLP::LingBotVideoMLP(int64_t dim, int64_t inner) {
    blocks["gate_proj"] = std::make_shared<Linear>(dim, inner, false);
    blocks["up_proj"]   = std::make_shared<Linear>(dim, inner, false);
    blocks["down_proj"] = std::make_shared<Linear>(inner, dim, false);
}

ggml_tensor* LingBotVideoMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = unary(*this, ctx, "gate_proj", x); // [inner, ...]
    ggml_tensor* up   = unary(*this, ctx, "up_proj", x);   // [inner, ...]
    return unary(*this, ctx, "down_proj", ggml_swiglu_split(ctx->ggml_ctx, gate, up)); // [dim, ...]
}

} // namespace LingBotVideo
