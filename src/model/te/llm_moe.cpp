// The mixture-of-experts feed-forward layers of the LLM text encoders.

#include "model/te/llm_moe.h"

#include "model/common/block_experts.h"

namespace LLM {

namespace {

using MoE::expert_weight_type;
using MoE::gather_chosen;
using MoE::sum_slots;

// An expert tensor [in, out, E], or [in, out·E] when the file stores it in two
// dimensions (its element count must match).
ggml_tensor* new_expert_tensor(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& name,
                               int64_t in_dim, int64_t out_dim, int64_t num_experts) {
    // The row length passed here is in_dim, so a down projection is looked up with its own input
    // width and not with the hidden size.
    const ggml_type type = expert_weight_type(tensor_storage_map, name, in_dim);
    auto            it   = tensor_storage_map.find(name);
    // The tensor keeps the rank the file uses. With in 4, out 3 and 2 experts, a two-dimensional
    // entry must hold 24 elements and becomes [4, 6]; experts_3d later sees it as [4, 3, 2]. A
    // name absent from the map takes the three-dimensional shape below.
    if (it != tensor_storage_map.end() && it->second.n_dims == 2) {
        int64_t nelements = 1;
        for (int64_t extent : it->second.ne) {
            nelements *= extent;
        }
        ggml_block_require(nelements == in_dim * out_dim * num_experts, name,
                           "storage->second.nelements() == in_dim * out_dim * num_experts");
        return ggml_new_tensor_2d(ctx, type, in_dim, out_dim * num_experts);
    }
    return ggml_new_tensor_3d(ctx, type, in_dim, out_dim, num_experts);
}

// A 2-D expert weight seen as [in, out, E].
ggml_tensor* experts_3d(ggml_context* g, ggml_tensor* w, int64_t num_experts) {
    // ggml_n_dims ignores trailing extents of 1, so a stack of one expert would report two
    // dimensions. LLaDA2MoEMLP::init_params demands at least two experts per group, so a
    // three-dimensional weight does report 3 here.
    if (ggml_n_dims(w) == 3) {
        return w;
    }
    // The rows of one expert lie together, so splitting the second extent by the expert count
    // needs no copy.
    return ggml_reshape_3d(g, w, w->ne[0], w->ne[1] / num_experts, num_experts);
}

// SiLU(gate)·up, element by element. Both branches compute the same product; the first does it in
// one graph node. The argument order matters, since only the first operand passes through SiLU.
ggml_tensor* silu_times(ggml_context* g, ggml_tensor* gate, ggml_tensor* up) {
#ifdef VX_GGML_HAS_GLU_SPLIT
    return ggml_swiglu_split(g, gate, up);
#else
    return ggml_mul(g, ggml_silu(g, gate), up);
#endif
}

// Both init_params call this before creating a tensor, because the top-k selection in forward can
// only pick between 1 and num_experts entries.
void require_routing(const std::string& name, int64_t num_experts, int64_t num_experts_per_tok) {
    ggml_block_require(num_experts > 0 && num_experts_per_tok > 0 && num_experts_per_tok <= num_experts, name,
                       "num_experts > 0 && num_experts_per_tok > 0 && num_experts_per_tok <= num_experts");
}

} // namespace

// ---- GPTOSSMLP ---------------------------------------------------------------------------

GPTOSSMLP::GPTOSSMLP(const LLMConfig& config)
    : hidden_size(config.hidden_size),
      intermediate_size(config.intermediate_size),
      num_experts(config.num_experts),
      num_experts_per_tok(config.num_experts_per_tok) {}

// Parameters are keyed by their local name, while the map is searched with the prefix in front.
// This must run before forward, which reads the fused_gate_up flag and the parameters set here.
void GPTOSSMLP::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    const int64_t H = hidden_size, I = intermediate_size, E = num_experts;
    require_routing(prefix + "router.weight", E, num_experts_per_tok);
    // The stored names decide the layout: one fused gate/up tensor if it is present, otherwise two
    // separate ones.
    fused_gate_up = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();

    params["router.weight"] =
        ggml_new_tensor_2d(ctx, expert_weight_type(tensor_storage_map, prefix + "router.weight", H), H, E);
    params["router.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    if (fused_gate_up) {
        const std::string w = prefix + "experts.gate_up_proj.weight";
        params["experts.gate_up_proj.weight"] =
            ggml_new_tensor_3d(ctx, expert_weight_type(tensor_storage_map, w, H), H, 2 * I, E);
        // Biases hold one column per expert, the form ggml_add_id needs to pick a column by expert
        // index.
        params["experts.gate_up_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * I, E);
    } else {
        for (const char* proj : {"experts.gate_proj", "experts.up_proj"}) {
            const std::string local = std::string(proj) + ".weight";
            params[local] = ggml_new_tensor_3d(ctx, expert_weight_type(tensor_storage_map, prefix + local, H), H, I, E);
            params[std::string(proj) + ".bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
        }
    }
    params["experts.down_proj.weight"] = ggml_new_tensor_3d(
        ctx, expert_weight_type(tensor_storage_map, prefix + "experts.down_proj.weight", I), I, H, E);
    params["experts.down_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
}

// Sequence and batch are flattened to T = L·N tokens, because each token is routed on its own; the
// two extents are restored at the end. Each chosen expert fills one of k slots, and the slots are
// summed with the router's weights.
ggml_tensor* GPTOSSMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0 && num_experts_per_tok > 0);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t H = hidden_size, I = intermediate_size, k = num_experts_per_tok;
    const int64_t L = x->ne[1], N = x->ne[2], T = L * N;
    x               = ggml_cont(g, x);

    ggml_tensor* logits = ggml_mul_mat(g, params["router.weight"], ggml_reshape_2d(g, x, H, T));
    logits              = ggml_add(g, logits, params["router.bias"]); // [E, T]
    // The top-k result is a view into a full sort of E entries per token, so its columns lie E
    // entries apart. The copy packs them into a dense [k, T] index tensor.
    ggml_tensor* sel    = ggml_cont(g, ggml_argsort_top_k(g, logits, int(k))); // [k, T], best first
    // The soft-max sees only the k chosen logits, so the weights of a token sum to 1 whatever the
    // other experts scored. Chosen logits 2 and 0 give about 0.88 and 0.12. The leading extent of
    // 1 lets the weights broadcast over the hidden width later.
    ggml_tensor* w      = ggml_reshape_2d(g, gather_chosen(g, logits, sel), k, T);
    w                   = ggml_reshape_3d(g, ggml_soft_max(g, w), 1, k, T); // [1, k, T]

    // The middle extent of 1 makes the indexed product feed the same token vector to all k of its
    // chosen experts.
    ggml_tensor* xe = ggml_reshape_3d(g, x, H, 1, T);
    ggml_tensor *gate, *up;
    if (fused_gate_up) {
        ggml_tensor* gu = ggml_mul_mat_id(g, params["experts.gate_up_proj.weight"], xe, sel);
        gu              = ggml_add_id(g, gu, params["experts.gate_up_proj.bias"], sel); // [2I, k, T]
        // Gate and up rows interleave: gate at even, up at odd entries.
        ggml_tensor* pairs = ggml_reshape_4d(g, gu, 2, I, k, T);
        // Picks entry j of each pair. With I = 3, the six outputs 0..5 split into gate 0, 2, 4 and
        // up 1, 3, 5. The view steps over two entries at a time, so it must be copied before it
        // can be reshaped.
        auto         half  = [&](int64_t j) {
            ggml_tensor* v = ggml_view_4d(g, pairs, 1, I, k, T, pairs->nb[1], pairs->nb[2], pairs->nb[3],
                                          size_t(j) * pairs->nb[0]);
            return ggml_reshape_3d(g, ggml_cont(g, v), I, k, T);
        };
        gate = half(0);
        up   = half(1);
    } else {
        gate = ggml_mul_mat_id(g, params["experts.gate_proj.weight"], xe, sel);
        gate = ggml_add_id(g, gate, params["experts.gate_proj.bias"], sel); // [I, k, T]
        up   = ggml_mul_mat_id(g, params["experts.up_proj.weight"], xe, sel);
        up   = ggml_add_id(g, up, params["experts.up_proj.bias"], sel);
    }
    // 1.702 is the slope inside the sigmoid and 7 the clamp limit. The gate is capped from above
    // only, up is clamped on both sides, and 1 is added to up: gate 10 and up -9 become 7 and -7,
    // giving about 7·(-7 + 1) = -42.
    ggml_tensor* h = ggml_swiglu_oai(g, gate, up, 1.702f, 7.0f); // [I, k, T]

    ggml_tensor* y = ggml_mul_mat_id(g, params["experts.down_proj.weight"], h, sel);
    y              = ggml_add_id(g, y, params["experts.down_proj.bias"], sel); // [H, k, T]
    y              = ggml_mul(g, y, w);
    return ggml_reshape_3d(g, sum_slots(g, y), H, L, N); // [H, L, N]
}

// ---- LLaDA2MoEMLP ------------------------------------------------------------------------

LLaDA2MoEMLP::LLaDA2MoEMLP(const LLMConfig& config)
    : hidden_size(config.hidden_size),
      moe_intermediate_size(config.moe_intermediate_size),
      num_experts(config.num_experts),
      num_experts_per_tok(config.num_experts_per_tok),
      n_group(config.n_group),
      topk_group(config.topk_group),
      routed_scaling_factor(config.routed_scaling_factor),
      has_image_gate(config.arch == LLMArch::BAILING_MOE) {
    // The shared experts are built as one MLP whose width is their count times the expert width.
    // With a count of zero no block is registered, and forward takes its absence as the sign to
    // skip the step.
    if (config.num_shared_experts > 0) {
        blocks["shared_experts"] = std::make_shared<MLP>(
            config.hidden_size, config.moe_intermediate_size * config.num_shared_experts, false, config.mlp_activation);
    }
}

void LLaDA2MoEMLP::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    const int64_t H = hidden_size, I = moe_intermediate_size, E = num_experts;
    // The routing sizes come from the architecture's preset; a record that
    // cannot route is refused here rather than when a graph is built.
    require_routing(prefix + "gate.weight", E, num_experts_per_tok);
    // group_limited_mask relies on these: the experts must divide evenly into groups, a group
    // needs two members because its score sums the best two, and the threshold is read at position
    // topk_group - 1 of the group ranking.
    ggml_block_require(n_group > 0 && topk_group > 0 && topk_group <= n_group && E % n_group == 0 &&
                           E / n_group >= 2,
                       prefix + "gate.weight",
                       "n_group > 0 && topk_group > 0 && topk_group <= n_group && num_experts % n_group == 0 && "
                       "num_experts / n_group >= 2");
    fused_gate_up = tensor_storage_map.find(prefix + "experts.gate_up_proj.weight") != tensor_storage_map.end();

    params["gate.weight"]      = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
    params["gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    if (has_image_gate) {
        params["image_gate.weight"]      = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
        params["image_gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    }
    if (fused_gate_up) {
        params["experts.gate_up_proj.weight"] =
            new_expert_tensor(ctx, tensor_storage_map, prefix + "experts.gate_up_proj.weight", H, 2 * I, E);
    } else {
        params["experts.gate_proj.weight"] =
            new_expert_tensor(ctx, tensor_storage_map, prefix + "experts.gate_proj.weight", H, I, E);
        params["experts.up_proj.weight"] =
            new_expert_tensor(ctx, tensor_storage_map, prefix + "experts.up_proj.weight", H, I, E);
    }
    params["experts.down_proj.weight"] =
        new_expert_tensor(ctx, tensor_storage_map, prefix + "experts.down_proj.weight", I, H, E);
}

// Example with 3 groups of 2 and topk_group 1: scores 0.9 0.1 | 0.6 0.6 | 0.2 0.3 give group sums
// 1.0, 1.2 and 0.5. The threshold is 1.2, so the mask is 0 for experts 2 and 3 and -1e30 for the
// other four. The single best expert is thus shut out by its weak partner.
ggml_tensor* LLaDA2MoEMLP::group_limited_mask(GGMLRunnerContext* ctx, ggml_tensor* scores, int64_t T) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t G = n_group, S = num_experts / n_group;

    ggml_tensor* grouped = ggml_reshape_2d(g, ggml_cont(g, scores), S, G * T); // consecutive experts form a group
    ggml_tensor* best2   = ggml_cont(g, ggml_argsort_top_k(g, grouped, 2));    // [2, G·T]
    ggml_tensor* group_score =
        ggml_reshape_2d(g, ggml_sum_rows(g, ggml_reshape_2d(g, gather_chosen(g, grouped, best2), 2, G * T)), G, T);

    // The ranking is in descending order, so entry topk_group - 1 is the weakest group still kept
    // and its score is the threshold.
    ggml_tensor* order = ggml_argsort_top_k(g, group_score, int(topk_group)); // [topk_group, T]
    ggml_tensor* last  = ggml_cont(g, ggml_view_2d(g, order, 1, T, order->nb[1], size_t(topk_group - 1) * order->nb[0]));
    // The leading extent of 1 lets the threshold broadcast over the G groups. Only the second
    // operand of ggml_sub broadcasts, hence the subtraction as score minus threshold followed by a
    // negation.
    ggml_tensor* threshold = ggml_reshape_2d(g, gather_chosen(g, group_score, last), 1, T); // [1, T]

    // keep = 1 − step(threshold − score): groups tied with the threshold stay.
    ggml_tensor* below = ggml_step(g, ggml_neg(g, ggml_sub(g, group_score, threshold)));
    // The step is 1 only for a strictly positive argument: at threshold 1.2, a score of 1.2 yields
    // 0 and is kept, while 1.0 yields 1 and is dropped.
    ggml_tensor* keep  = ggml_scale_bias(g, below, -1.0f, 1.0f);
    ggml_tensor* mask  = ggml_scale_bias(g, keep, 1e30f, -1e30f); // [G, T]
    // Repeating along a new first axis puts the S copies of a group's value next to each other,
    // matching the consecutive grouping above.
    mask = ggml_repeat_4d(g, ggml_reshape_3d(g, mask, 1, G, T), S, G, T, 1);
    return ggml_reshape_2d(g, mask, num_experts, T); // [E, T]
}

ggml_tensor* LLaDA2MoEMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* image_mask) {
    GGML_ASSERT(num_experts > 0 && num_experts_per_tok > 0);
    GGML_ASSERT(n_group > 0 && topk_group > 0 && num_experts % n_group == 0);
    ggml_context* g = ctx->ggml_ctx;
    const int64_t H = hidden_size, E = num_experts, k = num_experts_per_tok;
    const int64_t L = x->ne[1], N = x->ne[2], T = L * N;
    x               = ggml_cont(g, x);
    ggml_tensor* xt = ggml_reshape_2d(g, x, H, T);

    ggml_tensor* logits = ggml_mul_mat(g, params["gate.weight"], xt); // [E, T]
    ggml_tensor* bias   = params["gate.expert_bias"];
    if (has_image_gate) {
        GGML_ASSERT(image_mask != nullptr);
        // The mask becomes [1, T] so that it broadcasts over the experts. Both routers run for all
        // tokens, and the mask then blends their logits and biases: m = 1 leaves only the image
        // router's values, m = 0 only the text router's.
        ggml_tensor* m    = ggml_reshape_2d(g, ggml_cont(g, image_mask), 1, T);
        ggml_tensor* text = ggml_scale_bias(g, m, -1.0f, 1.0f); // 1 − m
        ggml_tensor* image_logits = ggml_mul_mat(g, params["image_gate.weight"], xt);
        logits = ggml_add(g, ggml_mul(g, logits, text), ggml_mul(g, image_logits, m));
        // The bias is expanded to [E, T] first, because ggml_mul broadcasts its second operand
        // only and could not widen an [E] tensor over the tokens.
        bias   = ggml_add(g, ggml_mul(g, ggml_repeat_4d(g, bias, E, T, 1, 1), text),
                          ggml_mul(g, ggml_repeat_4d(g, params["image_gate.expert_bias"], E, T, 1, 1), m));
    }

    ggml_tensor* scores = ggml_sigmoid(g, logits);     // [E, T]
    ggml_tensor* choice = ggml_add(g, scores, bias);   // the bias steers the choice only
    // The groups are ranked on the biased scores, so the bias influences which groups survive as
    // well as which experts.
    choice              = ggml_add(g, choice, group_limited_mask(ctx, choice, T));
    ggml_tensor* sel    = ggml_cont(g, ggml_argsort_top_k(g, choice, int(k))); // [k, T]

    // Weights are read from the plain sigmoid scores, without bias or mask; otherwise the steering
    // terms would leak into the output.
    ggml_tensor* w = ggml_reshape_2d(g, gather_chosen(g, scores, sel), k, T);
    // Sigmoid scores do not sum to 1, so they are normalised here: 0.9 and 0.3 become 0.75 and
    // 0.25. The tiny offset keeps the division defined if the scores are all zero. With k = 1 the
    // raw score stays as the weight, since dividing would turn it into a constant 1.
    if (k > 1) {
        ggml_tensor* sum = ggml_scale_bias(g, ggml_sum_rows(g, w), 1.0f, 1e-20f); // [1, T]
        w                = ggml_div(g, w, sum);
    }
    w = ggml_reshape_3d(g, ggml_scale(g, w, routed_scaling_factor), 1, k, T);

    ggml_tensor* xe = ggml_reshape_3d(g, x, H, 1, T);
    ggml_tensor* h;
    if (fused_gate_up) {
        ggml_tensor* gu = ggml_mul_mat_id(g, experts_3d(g, params["experts.gate_up_proj.weight"], E), xe, sel);
        h               = ggml_ext_silu_act(ctx, gu, true); // gate: first half, up: second half
    } else {
        ggml_tensor* gate = ggml_mul_mat_id(g, experts_3d(g, params["experts.gate_proj.weight"], E), xe, sel);
        ggml_tensor* up   = ggml_mul_mat_id(g, experts_3d(g, params["experts.up_proj.weight"], E), xe, sel);
        h                 = silu_times(g, gate, up); // [I, k, T]
    }
    ggml_tensor* y   = ggml_mul_mat_id(g, experts_3d(g, params["experts.down_proj.weight"], E), h, sel);
    y                = ggml_mul(g, y, w);                                   // [H, k, T]
    ggml_tensor* out = ggml_reshape_3d(g, sum_slots(g, y), H, L, N);        // [H, L, N]

    auto shared = blocks.find("shared_experts");
    // The shared expert sees the unrouted tokens in their [H, L, N] shape, and its output is added
    // without the router weights or routed_scaling_factor. The cast holds because the constructor
    // stores an MLP under this name.
    if (shared != blocks.end()) {
        out = ggml_add(g, out, std::static_pointer_cast<MLP>(shared->second)->forward(ctx, x));
    }
    return out;
}

} // namespace LLM
