// The LingBot Video transformer: the patch tokens of one video latent and the
// embedded hidden states of a chat language model joined into one sequence
// (video first), blocks of full self-attention with three-axis rotary
// positions, and only the video tokens projected back to a latent.
#pragma once

#include <string>

#include "model/common/ggml_block.h"
#include "model/diffusion/lingbot_video/lingbot_video_blocks.h"
#include "model/diffusion/lingbot_video/lingbot_video_config.h"

namespace LingBotVideo {

class LingBotVideoModel : public GGMLBlock {
public:
    LingBotVideoConfig config;

    explicit LingBotVideoModel(LingBotVideoConfig config);

    // Why forward cannot take a latent of extents x_ne with a context that is
    // given or not; empty when it can. The text is that of the failed
    // condition, e.g. "x->ne[0] % config.patch_w == 0".
    std::string input_error(const int64_t* x_ne, bool has_context) const;

    // x [W, H, T, in_channels] (one video), timesteps [B], context
    // [text_dim, L, B], pe [2, 2, head_dim / 2, T'·H'·W' + L] -> [W, H, T,
    // out_channels]. Inputs input_error refuses are a broken contract.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                         ggml_tensor* pe);
};

} // namespace LingBotVideo
