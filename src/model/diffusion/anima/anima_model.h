// The Anima network: the tree of blocks whose parameter names are the
// checkpoint's names under the runner's prefix followed by ".net".
#pragma once

#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/anima/anima_config.h"

namespace Anima {

class AnimaNet : public GGMLBlock {
public:
    AnimaConfig config;

    explicit AnimaNet(AnimaConfig config);

    // x [W, H, C, 1] (a batch of one), timesteps [1], context [llm_dim, S, 1] or
    // null, image_pe [2, 2, R, M] for the image and reference tokens, T5 ids
    // I32 [T] with weights [T] (or null) and the adapter tables [2, 2, 32, T]
    // and [2, 2, 32, S], reference latents [Wr, Hr, C, 1] -> [W, H, Co, 1].
    // With ids the context becomes the adapter's output fixed at 512 tokens.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* image_pe, ggml_tensor* target_input_ids, ggml_tensor* target_input_weights,
                         ggml_tensor* adapter_q_pe, ggml_tensor* adapter_k_pe,
                         const std::vector<ggml_tensor*>& ref_latents);

    // The adapter's output [W, T, 1] scaled per token by weights [T] (or
    // [1, T, 1]; null leaves it), then cut or padded with zero vectors to
    // 512 tokens -> [W, 512, 1].
    static ggml_tensor* weigh_and_fix_context(GGMLRunnerContext* ctx, ggml_tensor* context, ggml_tensor* weights);
};

} // namespace Anima
