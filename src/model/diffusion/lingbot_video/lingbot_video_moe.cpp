// The LingBot Video sparse mixture-of-experts feed-forward.

#include "model/diffusion/lingbot_video/lingbot_video_moe.h"

#include <cmath>
#include <memory>

#include "model/common/block_experts.h"
#include "model/diffusion/lingbot_video/lingbot_video_blocks.h"

namespace LingBotVideo {

namespace {

// Floor of a token's weight sum before renormalisation (2^-14).
constexpr float kMinWeightSum = 6.103515625e-05f;
// Experts compared within a group to score it.
constexpr int64_t group_score_k = 2;

} // namespace

// Builds the graph that sends each token to k experts and sums their weighted outputs. The
// constructor fixes the sizes and the group table, init_params declares the weights and records
// whether a bias is stored, and forward relies on both. It flattens the batch to N = L·B tokens,
// scores the experts, and gets the chosen indices from select_experts. The same index tensor then
// gathers the weights and drives the expert products, so slot j of the weights belongs to slot j
// of the outputs.
LingBotVideoSparseMoeBlock::LingBotVideoSparseMoeBlock(const LingBotVideoConfig& config)
    : hidden_size(config.hidden_size),
      moe_intermediate_size(config.moe_intermediate_size),
      num_experts(config.experts),
      num_experts_per_tok(config.experts_per_tok),
      has_shared_experts(config.n_shared_experts > 0),
      norm_topk_prob(config.norm_topk_prob),
      routed_scaling_factor(config.route_scale),
      n_group(config.n_group),
      topk_group(config.topk_group) {
    // This has to precede the next check, which divides by n_group.
    GGML_ASSERT(n_group > 0);
    GGML_ASSERT(num_experts % n_group == 0);
    const int64_t experts_per_group = num_experts / n_group;
    group_expert_mask_vec.assign(size_t(n_group * num_experts), 0.0f);
    for (int64_t g = 0; g < n_group; ++g) {
        // With 8 experts in 2 groups, g = 1 covers e = 4..7 and sets entries 12..15 of the flat
        // table, which select_experts reads as an [E, G] tensor.
        for (int64_t e = g * experts_per_group; e < (g + 1) * experts_per_group; ++e) {
            group_expert_mask_vec[size_t(g * num_experts + e)] = 1.0f;
        }
    }
    if (has_shared_experts) {
        blocks["shared_experts"] =
            std::make_shared<LingBotVideoMLP>(hidden_size, moe_intermediate_size * config.n_shared_experts);
    }
}

void LingBotVideoSparseMoeBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                             std::string prefix) {
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts;
    auto          type = [&](const std::string& local, int64_t in_dim) {
        return MoE::expert_weight_type(tensor_storage_map, prefix + local, in_dim);
    };
    params["router.weight"] = ggml_new_tensor_2d(ctx, type("router.weight", H), H, E);
    // forward adds the bias only when this flag is set, so the parameter and the flag must stay in
    // step.
    has_score_correction_bias =
        tensor_storage_map.find(prefix + "router.e_score_correction_bias") != tensor_storage_map.end();
    if (has_score_correction_bias) {
        params["router.e_score_correction_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    }
    params["experts.w1"] = ggml_new_tensor_3d(ctx, type("experts.w1", H), H, I, E);
    params["experts.w2"] = ggml_new_tensor_3d(ctx, type("experts.w2", I), I, H, E);
    params["experts.w3"] = ggml_new_tensor_3d(ctx, type("experts.w3", H), H, I, E);
}

ggml_tensor* LingBotVideoSparseMoeBlock::select_experts(GGMLRunnerContext* ctx, ggml_tensor* choice_scores) {
    ggml_context* g = ctx->ggml_ctx;
    GGML_ASSERT(choice_scores->ne[0] == num_experts);
    GGML_ASSERT(num_experts % n_group == 0);
    GGML_ASSERT(topk_group > 0 && topk_group <= n_group);
    GGML_ASSERT(!group_expert_mask_vec.empty());
    const int64_t experts_per_group = num_experts / n_group;
    // Each group must hold at least the two experts whose scores are added.
    GGML_ASSERT(experts_per_group >= group_score_k);
    const int64_t E = num_experts, G = n_group, P = experts_per_group, N = choice_scores->ne[1];

    // Group scores: the two best scores of each group added.
    ggml_tensor* grouped = ggml_reshape_2d(g, ggml_cont(g, choice_scores), P, G * N);         // [P, G·N]
    // Experts of a group are consecutive, so each row of grouped is one group of one token. Scores
    // 0.9, 0.2 against 0.7, 0.6 give 1.1 and 1.3: the second group wins although the best single
    // expert is in the first.
    ggml_tensor* best    = ggml_cont(g, ggml_argsort_top_k(g, grouped, int(group_score_k))); // [2, G·N]
    ggml_tensor* pair    = ggml_reshape_2d(g, MoE::gather_chosen(g, grouped, best), group_score_k, G * N);
    ggml_tensor* group_score = ggml_reshape_2d(g, ggml_sum_rows(g, pair), G, N); // [G, N]
    ggml_tensor* kept        = ggml_cont(g, ggml_argsort_top_k(g, group_score, int(topk_group))); // [topk_group, N]

    // Membership of the kept groups: 1 for their experts, 0 for the others.
    ggml_tensor* membership = ggml_new_tensor_3d(g, GGML_TYPE_F32, E, G, 1);
    ctx->set_backend_tensor_data(membership, group_expert_mask_vec.data());
    // The table is repeated for each token because kept selects different rows per token.
    ggml_tensor* rows = ggml_get_rows(g, ggml_repeat_4d(g, membership, E, G, N, 1), kept); // [E, topk_group, N]
    // The kept groups are distinct and share no expert, so each sum is 0 or 1.
    ggml_tensor* m    = MoE::sum_slots(g, rows);                                           // [E, N]

    // Experts outside the kept groups lose 1e9.
    ggml_tensor* masked = ggml_add(g, choice_scores, ggml_scale_bias(g, m, 1e9f, -1e9f));
    // A member of a kept group had 0 added, the others -1e9. The choice stays within the kept
    // groups while k is at most topk_group · P.
    return ggml_cont(g, ggml_argsort_top_k(g, masked, int(num_experts_per_tok))); // [k, N]
}

ggml_tensor* LingBotVideoSparseMoeBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0);
    GGML_ASSERT(num_experts_per_tok > 0 && num_experts_per_tok <= num_experts);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t H = hidden_size, k = num_experts_per_tok;
    const int64_t L = x->ne[1], B = x->ne[2], N = L * B;
    // The reshapes below need contiguous data, which a view passed in may not have.
    x               = ggml_cont(g, x);

    ggml_tensor* logits = ggml_mul_mat(g, params["router.weight"], ggml_reshape_2d(g, x, H, N)); // [E, N]
    ggml_tensor* scores = ggml_sigmoid(g, logits);
    // The bias steers the choice only; the weights come from the plain scores.
    ggml_tensor* choice = has_score_correction_bias ? ggml_add(g, scores, params["router.e_score_correction_bias"])
                                                    : scores;
    ggml_tensor* idx    = select_experts(ctx, choice); // [k, N]

    ggml_tensor* w = ggml_reshape_2d(g, MoE::gather_chosen(g, scores, idx), k, N); // [k, N]
    // Scores 0.6 and 0.2 become 0.75 and 0.25. With k = 1 the division would turn the weight into
    // 1 and lose the router's score, so it is skipped.
    if (norm_topk_prob && k > 1) {
        ggml_tensor* sum = ggml_clamp(g, ggml_sum_rows(g, w), kMinWeightSum, INFINITY); // [1, N]
        w                = ggml_div(g, w, sum);
    }
    // Scaling follows the normalisation, which would otherwise cancel the factor.
    if (routed_scaling_factor != 1.0f) {
        w = ggml_scale(g, w, routed_scaling_factor);
    }

    // The middle extent of 1 lets the product broadcast one token to its k experts; for w2 each
    // slot already has its own input.
    ggml_tensor* xe   = ggml_reshape_3d(g, x, H, 1, N);
    ggml_tensor* gate = ggml_mul_mat_id(g, params["experts.w1"], xe, idx); // [I, k, N]
    ggml_tensor* up   = ggml_mul_mat_id(g, params["experts.w3"], xe, idx); // [I, k, N]
    ggml_tensor* act  = ggml_swiglu_split(g, gate, up);
    ggml_tensor* down = ggml_mul_mat_id(g, params["experts.w2"], act, idx);    // [H, k, N]
    down              = ggml_mul(g, down, ggml_reshape_3d(g, w, 1, k, N));     // [H, k, N]
    ggml_tensor* out  = ggml_reshape_3d(g, MoE::sum_slots(g, down), H, L, B); // [H, L, B]

    // The shared experts see every token and bypass the routing weights and their scale.
    if (has_shared_experts) {
        out = ggml_add(g, out, std::static_pointer_cast<UnaryBlock>(blocks.at("shared_experts"))->forward(ctx, x));
    }
    return out;
}

} // namespace LingBotVideo
