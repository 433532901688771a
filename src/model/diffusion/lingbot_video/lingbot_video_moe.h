// The sparse mixture-of-experts feed-forward of the LingBot Video blocks:
// sigmoid router scores, group-limited top-k choice, the chosen experts'
// SwiGLU outputs summed with their routing weights, plus shared experts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/ggml_block.h"
#include "model/diffusion/lingbot_video/lingbot_video_config.h"

namespace LingBotVideo {

class LingBotVideoSparseMoeBlock : public UnaryBlock {
public:
    int64_t            hidden_size;
    int64_t            moe_intermediate_size;
    int64_t            num_experts;
    int64_t            num_experts_per_tok; // k
    bool               has_shared_experts;
    bool               norm_topk_prob;
    float              routed_scaling_factor;
    int64_t            n_group; // G
    int64_t            topk_group;
    // G rows of num_experts values: row g is 1.0 for the experts of group g
    // (P = num_experts / G consecutive experts), 0.0 elsewhere.
    std::vector<float> group_expert_mask_vec;
    bool               has_score_correction_bias = false; // set by init_params

    explicit LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config);

    // "router.weight" [hidden, E], the optional "router.e_score_correction_bias"
    // [E] (only when the catalogue has it), experts "w1", "w3" [hidden, I, E]
    // and "w2" [I, hidden, E], all but the bias in their stored element type.
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // x [hidden, L, B] -> [hidden, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    // The k experts of each token, best first, among the experts of its
    // topk_group best groups (a group scores the sum of its two best
    // scores): choice_scores [E, N] -> I32 [k, N].
    ggml_tensor* select_experts(GGMLRunnerContext* ctx, ggml_tensor* choice_scores);
};

} // namespace LingBotVideo
