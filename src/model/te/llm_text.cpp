// The LLM text stack: norms, the dense feed-forward layer, the transformer
// layer, image splicing and deep-stack insertion, and the root block.

#include <cmath>

#include "core/graph/ggml_graph_cut.h"
#include "model/te/llm.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_moe.h"

namespace LLM {

namespace {

// Looks the norm up by name, so callers can pass the role strings that TransformerBlock picks per
// architecture.
ggml_tensor* norm(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return child<LLMRMSNorm>(block, name)->forward(ctx, x);
}

// Takes positions start up to but not including end along the token axis.
ggml_tensor* tokens(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    return ggml_ext_slice(ctx, x, 1, start, end);
}

// Joins along the token axis. A null out means nothing has been collected yet, so x becomes the
// start and no empty tensor is needed.
ggml_tensor* append(GGMLRunnerContext* ctx, ggml_tensor* out, ggml_tensor* x) {
    return out == nullptr ? x : ggml_concat(ctx->ggml_ctx, out, x, 1);
}

} // namespace

// ---- LLMRMSNorm --------------------------------------------------------------------------

LLMRMSNorm::LLMRMSNorm(int64_t dim, float eps, bool unit_offset) : dim(dim), eps(eps), unit_offset(unit_offset) {}

// Keeps the prefix because forward later uses it to tell the weight adapter which tensor it is
// patching.
void LLMRMSNorm::init_params(ggml_context* ctx, const TensorStorageMap&, std::string prefix) {
    this->prefix     = prefix;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, dim);
}

ggml_tensor* LLMRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    if (ctx->weight_adapter) {
        // The adapter returns a patched tensor for this graph, and params["weight"] stays as
        // loaded. The name is joined without a separator, so the prefix has to bring its own.
        w = ctx->weight_adapter->patch_weight(ctx, w, prefix + "weight");
    }
    ggml_tensor* n = ggml_rms_norm(ctx->ggml_ctx, x, eps);
    ggml_tensor* y = ggml_mul(ctx->ggml_ctx, n, w);
    // With unit_offset the stored weight is the distance from 1: n · w + n equals n · (1 + w), so
    // a weight of 0.25 scales by 1.25. Without it the weight is the factor itself.
    return unit_offset ? ggml_add(ctx->ggml_ctx, y, n) : y;
}

// ---- MLP ---------------------------------------------------------------------------------

MLP::MLP(int64_t in, int64_t width, bool bias, MLPActivation activation) : activation(activation) {
    blocks["gate_proj"] = std::make_shared<Linear>(in, width, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(in, width, bias);
    blocks["down_proj"] = std::make_shared<Linear>(width, in, bias);
}

// A gated layer: the activated gate projection multiplies the up projection element by element,
// and down_proj brings the product back to the input width.
ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* gate = child<Linear>(*this, "gate_proj")->forward(ctx, x);
    ggml_tensor* up   = child<Linear>(*this, "up_proj")->forward(ctx, x);
    const bool   gelu = activation == MLPActivation::GELU;
#ifdef VX_GGML_HAS_GLU_SPLIT
    // Both branches compute activation(gate) · up. The order of arguments matters in the fused
    // form, since the activation is applied to the first one.
    ggml_tensor* h = gelu ? ggml_geglu_split(ctx->ggml_ctx, gate, up) : ggml_swiglu_split(ctx->ggml_ctx, gate, up);
#else
    ggml_tensor* h = ggml_mul(ctx->ggml_ctx, gelu ? ggml_gelu(ctx->ggml_ctx, gate) : ggml_silu(ctx->ggml_ctx, gate), up);
#endif
    return child<Linear>(*this, "down_proj")->forward(ctx, h);
}

// ---- TransformerBlock --------------------------------------------------------------------

TransformerBlock::TransformerBlock(const LLMConfig& config, int64_t layer_index)
    : arch(config.arch), has_layer_scalar(config.has_layer_scalar) {
    const auto& pattern = config.sliding_window_pattern;
    // The pattern repeats over the layers: with six entries, layer 7 takes entry 1. A value of 0
    // means the layer has no sliding window, as does an empty pattern.
    sliding_window      = pattern.empty() ? 0 : pattern[static_cast<size_t>(layer_index) % pattern.size()];

    // A layer gets either linear or ordinary attention, never both. forward finds out which by
    // looking for the "linear_attn" block, so the choice isn't stored elsewhere.
    const bool linear_layer = arch == LLMArch::QWEN3_5 && config.linear_attention_layers.count(int32_t(layer_index));
    if (linear_layer) {
        blocks["linear_attn"] = std::make_shared<Qwen35DeltaNet>(config);
    } else {
        blocks["self_attn"] = std::make_shared<Attention>(config, sliding_window == 0);
    }
    if (arch == LLMArch::GPT_OSS_20B) {
        // The mixture layers start at first_k_dense_replace; with a value of 1, layer 0 stays
        // dense and layer 1 is the first mixture. All three kinds share the name "mlp", so forward
        // has to tell them apart by architecture or type.
        blocks["mlp"] = std::make_shared<GPTOSSMLP>(config);
    } else if ((arch == LLMArch::LLADA2_MOE || arch == LLMArch::BAILING_MOE) &&
               layer_index >= config.first_k_dense_replace) {
        blocks["mlp"] = std::make_shared<LLaDA2MoEMLP>(config);
    } else {
        blocks["mlp"] = std::make_shared<MLP>(config.hidden_size, config.intermediate_size, false, config.mlp_activation);
    }

    // The same weight name plays different roles. "post_attention_layernorm" normalizes the
    // attention output in the first case, but the feed-forward input in GEMMA3_12B and in the
    // default case. The three role strings hide this from forward; one left empty means that step
    // is skipped.
    switch (arch) {
        case LLMArch::GEMMA2_2B:
        case LLMArch::GEMMA4_12B:
            post_attention_norm   = "post_attention_layernorm";
            pre_feedforward_norm  = "pre_feedforward_layernorm";
            post_feedforward_norm = "post_feedforward_layernorm";
            break;
        case LLMArch::GEMMA3_12B:
            post_attention_norm   = "post_attention_norm";
            pre_feedforward_norm  = "post_attention_layernorm";
            post_feedforward_norm = "post_ffw_norm";
            break;
        case LLMArch::GPT_OSS_20B:
            pre_feedforward_norm = "post_attention_norm";
            break;
        default:
            pre_feedforward_norm = "post_attention_layernorm";
            break;
    }
    for (const std::string* name :
         {&pre_feedforward_norm, &post_attention_norm, &post_feedforward_norm}) {
        if (!name->empty()) {
            blocks[*name] =
                std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_unit_offset);
        }
    }
    blocks["input_layernorm"] =
        std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_unit_offset);
}

// The scalar exists only for configurations that have it, and forward tests the same flag before
// reading it.
void TransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    if (has_layer_scalar) {
        params["layer_scalar"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    }
}

// Runs attention and then the feed-forward layer, each on a normalized copy of x whose result is
// added back to x. Shape is preserved, so layers can be chained and token positions keep their
// meaning for deep-stack insertion.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions,
                                       ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask,
                                       ggml_tensor* moe_image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* g          = ctx->ggml_ctx;
    int           is_sliding = 0;
    ggml_tensor*  mask       = attention_mask;
    // Just these three architectures swap in the sliding mask; others keep attention_mask even
    // when their sliding_window is above 0. Callers must supply sliding_window_mask when such a
    // layer is present.
    if ((arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA4_12B || arch == LLMArch::GPT_OSS_20B) &&
        sliding_window > 0) {
        is_sliding = 1;
        mask       = sliding_window_mask;
    }

    ggml_tensor* h = norm(*this, ctx, "input_layernorm", x);
    auto         linear = blocks.find("linear_attn");
    // The linear layer takes neither positions nor mask, so those arguments have no effect on it.
    ggml_tensor* a      = linear != blocks.end()
                              ? std::static_pointer_cast<Qwen35DeltaNet>(linear->second)->forward(ctx, h)
                              : child<Attention>(*this, "self_attn")->forward(ctx, h, positions, mask, is_sliding,
                                                                              rope_cos, rope_sin);
    // Applied to the attention output before the residual addition; normalizing after it would
    // also change the path that carries x.
    if (!post_attention_norm.empty()) {
        a = norm(*this, ctx, post_attention_norm, a);
    }
    x = ggml_add(g, a, x);

    h              = norm(*this, ctx, pre_feedforward_norm, x);
    ggml_tensor* m = nullptr;
    if (arch == LLMArch::GPT_OSS_20B) {
        m = child<GPTOSSMLP>(*this, "mlp")->forward(ctx, h);
    } else if (auto moe = std::dynamic_pointer_cast<LLaDA2MoEMLP>(blocks.at("mlp"))) {
        m = moe->forward(ctx, h, moe_image_mask);
    } else {
        m = child<MLP>(*this, "mlp")->forward(ctx, h);
    }
    if (!post_feedforward_norm.empty()) {
        m = norm(*this, ctx, post_feedforward_norm, m);
    }
    x = ggml_add(g, m, x);

    // Scales the whole state, residual included, not just this layer's contribution.
    if (has_layer_scalar) {
        x = ggml_mul(g, x, params["layer_scalar"]);
    }
    return x; // [hidden_size, T, N]
}

// ---- TextModel ---------------------------------------------------------------------------

TextModel::TextModel(const LLMConfig& config, const std::string& cut_name)
    : num_layers(config.num_layers), config(config), cut_name(cut_name) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    for (int64_t i = 0; i < num_layers; ++i) {
        // forward_embeds rebuilds these same names to find the layers, so the two must change
        // together.
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, i);
    }
    if (config.final_norm) {
        blocks["norm"] = std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_unit_offset);
    }
}

ggml_tensor* TextModel::embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids) {
    return child<Embedding>(*this, "embed_tokens")->forward(ctx, input_ids); // [hidden_size, T, N]
}

// Replaces one placeholder token per image with that image's n tokens. Image positions refer to
// the expanded sequence. With 6 tokens, placeholders at 2 and 4 and images of 3 and 2 tokens, the
// positions are 2 and 6, and the result has 6 + 2 + 1 = 9 tokens. Entries must be sorted by
// position.
ggml_tensor* TextModel::splice_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* x, const ImageEmbeds& image_embeds) {
    if (image_embeds.empty()) {
        return x;
    }
    GGML_ASSERT(x->ne[2] == 1);
    // ggml_concat needs matching types, so the text follows the first image; the remaining images
    // must share its type.
    ggml_tensor* raw_x = ggml_cast(ctx->ggml_ctx, x, image_embeds[0].second->type);
    ggml_tensor* input_embed    = nullptr;
    int64_t      removed_tokens = 0;
    int64_t      prev_end       = 0; // expanded position after the previous image
    for (size_t i = 0; i < image_embeds.size(); ++i) {
        const int64_t p     = image_embeds[i].first;
        ggml_tensor*  image = image_embeds[i].second;
        const int64_t n     = image->ne[1];
        if (i == 0) {
            GGML_ASSERT(p >= 0 && p < raw_x->ne[1]);
            if (p > 0) {
                input_embed = tokens(ctx, raw_x, 0, p);
            }
        } else {
            // removed_tokens is how much the sequence has grown so far; subtracting it turns
            // expanded positions into indices of the original text. In the example, the second
            // image sees 5 - 2 = 3 and 6 - 2 = 4, so text token 3 lies between the images.
            const int64_t txt_token_start = prev_end - removed_tokens;
            const int64_t txt_token_end   = p - removed_tokens;
            // Rejects unsorted or overlapping images. The last comparison is strict because a
            // placeholder must still exist at txt_token_end.
            GGML_ASSERT(txt_token_start >= 0 && txt_token_end >= txt_token_start && txt_token_end < raw_x->ne[1]);
            // Adjacent images have no text between them, and the empty slice is skipped.
            if (txt_token_end > txt_token_start) {
                input_embed = append(ctx, input_embed, tokens(ctx, raw_x, txt_token_start, txt_token_end));
            }
        }
        input_embed = append(ctx, input_embed, ggml_reshape_3d(ctx->ggml_ctx, image, image->ne[0], n, 1));
        // The image adds n tokens and its placeholder disappears, so growth is n - 1.
        removed_tokens += n - 1;
        prev_end = p + n;
    }
    // First text token after the last placeholder; in the example 8 - 3 = 5. When the placeholder
    // was the final token, nothing is left to append.
    const int64_t tail = prev_end - removed_tokens;
    if (tail < raw_x->ne[1]) {
        input_embed = append(ctx, input_embed, tokens(ctx, raw_x, tail, raw_x->ne[1]));
    }
    GGML_ASSERT(raw_x->ne[1] + removed_tokens == input_embed->ne[1]);
    return input_embed; // [hidden_size, T + removed_tokens, 1]
}

// Entry from token ids: embeds, splices the images, then hands over to forward_embeds without a
// mixture image mask or rotary tables. positions and masks must already match the expanded length.
ggml_tensor* TextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* positions,
                                ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask,
                                const ImageEmbeds& image_embeds, const std::vector<ImageEmbeds>& deepstack_image_embeds,
                                const std::set<int>& output_layers, bool all_hidden_states) {
    ggml_tensor* x = splice_image_embeds(ctx, embed(ctx, input_ids), image_embeds);
    return forward_embeds(ctx, x, positions, attention_mask, output_layers, deepstack_image_embeds,
                          sliding_window_mask, all_hidden_states, nullptr, nullptr, nullptr);
}

// Runs the layers on ready embeddings. What comes back depends on the request: all states, a
// chosen set joined along the feature axis, or just the final state.
ggml_tensor* TextModel::forward_embeds(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* positions,
                                       ggml_tensor* attention_mask, const std::set<int>& output_layers,
                                       const std::vector<ImageEmbeds>& deepstack_image_embeds,
                                       ggml_tensor* sliding_window_mask, bool all_hidden_states,
                                       ggml_tensor* moe_image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* g         = ctx->ggml_ctx;
    auto          norm_it   = blocks.find("norm");
    auto          final_nrm = config.final_norm && norm_it != blocks.end()
                                  ? std::static_pointer_cast<LLMRMSNorm>(norm_it->second)
                                  : nullptr;
    if (config.scale_embeddings) {
        // A hidden_size of 2304 gives a factor of 48. The operation reuses x's memory, so the
        // unscaled embeddings can't be read afterwards, and image tokens spliced in earlier are
        // scaled too.
        x = ggml_scale_inplace(g, x, std::sqrt(static_cast<float>(config.hidden_size)));
    }

    std::vector<ggml_tensor*> outputs;
    if (all_hidden_states) {
        outputs.push_back(x);
    }
    vx::ggml_graph_cut::mark_graph_cut(x, cut_name + ".prelude", "x");

    for (int64_t i = 0; i < num_layers; ++i) {
        auto layer = child<TransformerBlock>(*this, "layers." + std::to_string(i));
        x = layer->forward(ctx, x, positions, attention_mask, sliding_window_mask, moe_image_mask, rope_cos, rope_sin);

        // Entry i is added to the output of layer i. Unlike the splice before the layers, this
        // adds to existing tokens, so the length stays the same. Layers beyond the list, or with
        // an empty entry, are left alone.
        if (static_cast<size_t>(i) < deepstack_image_embeds.size() && !deepstack_image_embeds[i].empty()) {
            const ImageEmbeds& entry = deepstack_image_embeds[i];
            GGML_ASSERT(x->ne[2] == 1);
            ggml_tensor* raw_x       = ggml_cast(g, x, entry[0].second->type);
            ggml_tensor* output      = nullptr;
            int64_t      token_start = 0;
            for (const auto& [index, image_embed] : entry) {
                // Entries must be sorted and must not overlap; otherwise tokens would be repeated
                // in the rebuilt sequence.
                GGML_ASSERT(index >= token_start);
                GGML_ASSERT(index + image_embed->ne[1] <= raw_x->ne[1]);
                // The sequence is rebuilt from slices. For 10 tokens and an image of 4 at index 3,
                // these are 0 to 3 unchanged, 3 to 7 with the image added, and 7 to 10 unchanged.
                if (index > token_start) {
                    output = append(ctx, output, tokens(ctx, raw_x, token_start, index));
                }
                ggml_tensor* image = ggml_reshape_3d(g, image_embed, image_embed->ne[0], image_embed->ne[1], 1);
                output = append(ctx, output, ggml_add(g, tokens(ctx, raw_x, index, index + image_embed->ne[1]), image));
                token_start = index + image_embed->ne[1];
            }
            if (token_start < raw_x->ne[1]) {
                output = append(ctx, output, tokens(ctx, raw_x, token_start, raw_x->ne[1]));
            }
            GGML_ASSERT(output != nullptr && output->ne[1] == raw_x->ne[1]);
            x = output;
        }

        if (all_hidden_states || output_layers.size() > 1) {
            x = ggml_cont(g, x);
        }
        vx::ggml_graph_cut::mark_graph_cut(x, cut_name + ".layers." + std::to_string(i), "x");

        if (all_hidden_states) {
            // The last layer's raw output is left out because its final form is appended after the
            // loop. Together with the embeddings, 28 layers thus give 29 states.
            if (i + 1 < num_layers) {
                outputs.push_back(x);
            }
        } else if (output_layers.count(static_cast<int>(i + 1))) {
            outputs.push_back(x);
        }
    }

    if (final_nrm) {
        x = final_nrm->forward(ctx, x);
    }

    if (all_hidden_states) {
        outputs.push_back(x);
        return ggml_ext_vec_concat(ctx, outputs, 0); // [(num_layers + 1)·hidden_size, T, N]
    }
    // Nothing was collected, so the caller gets the final state. A request for num_layers + 1
    // alone ends here as well, with the same tensor.
    if (outputs.empty()) {
        return x;
    }
    // num_layers + 1 names the state after the final norm, while num_layers is the last layer's
    // output before it. States are joined in rising order, whatever order the caller had in mind.
    if (output_layers.count(static_cast<int>(num_layers + 1))) {
        outputs.push_back(x);
    }
    return ggml_ext_vec_concat(ctx, outputs, 0); // [k·hidden_size, T, N]
}

// ---- LLM ---------------------------------------------------------------------------------

LLM::LLM(const LLMConfig& config, bool enable_vision, bool vision_split_qkv)
    : enable_vision(enable_vision), config(config) {
    blocks["model"] = std::make_shared<TextModel>(config, "llm.text");
    // The "visual" block is present only when vision is enabled, which vision_model relies on.
    if (enable_vision) {
        blocks["visual"] = std::make_shared<VisionModel>(vision_split_qkv, config.vision, 1e-6f);
    }
}

ggml_tensor* LLM::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* positions,
                          ggml_tensor* attention_mask, ggml_tensor* sliding_window_mask, ImageEmbeds image_embeds,
                          const std::vector<ImageEmbeds>& deepstack_image_embeds, std::set<int> output_layers,
                          bool all_hidden_states) {
    return child<TextModel>(*this, "model")->forward(ctx, input_ids, positions, attention_mask, sliding_window_mask,
                                                     image_embeds, deepstack_image_embeds, output_layers,
                                                     all_hidden_states);
}

ggml_tensor* LLM::embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids) {
    return child<TextModel>(*this, "model")->embed(ctx, input_ids);
}

// Returns null when the model was built without vision, so callers have to test the result before
// using it.
std::shared_ptr<VisionModel> LLM::vision_model() {
    auto it = blocks.find("visual");
    return it == blocks.end() ? nullptr : std::dynamic_pointer_cast<VisionModel>(it->second);
}

} // namespace LLM
