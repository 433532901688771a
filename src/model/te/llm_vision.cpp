// Blocks of the LLM vision tower in its two layouts.

#include "model/te/llm_vision.h"

#include <algorithm>
#include <cmath>

#include "core/graph/ggml_graph_cut.h"

namespace LLM {

namespace {

// Builds the ggml graph of a vision transformer that turns flattened image patches into tokens of
// the language model's width. VisionModel drives the flow: patch embedding, optional position and
// window steps, the stack of pre-norm blocks, then a merger that folds m² neighbouring patches
// into one token. This predicate picks between the two layouts, and constructors and forward
// methods must branch on it alike, because children are looked up by the name and type they were
// registered with. The patches of one merge group must stay adjacent from input to merger, as
// merging is a plain reshape.
bool layer_norm_layout(LLMVisionArch arch) {
    return arch == LLMVisionArch::QWEN3_VL;
}

// The name must be one that the block's constructor registered for the current layout, as a
// Linear.
ggml_tensor* linear(GGMLBlock& block, GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    return child<Linear>(block, name)->forward(ctx, x);
}

// The m² patch rows of each merged token as one column: [M, tokens].
ggml_tensor* merge_patches(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t merged_width) {
    // The reshape needs contiguous memory. It joins neighbouring columns without looking at the
    // image grid, so the patches of a token must already lie side by side: with hidden 1280 and m
    // = 2, merged_width is 5120 and 64 patch columns become 16 token columns.
    x = ggml_ext_cont(ctx, x);
    return ggml_reshape_2d(ctx->ggml_ctx, x, merged_width, ggml_nelements(x) / merged_width);
}

} // namespace

// ---- VisionPatchEmbed --------------------------------------------------------------------

VisionPatchEmbed::VisionPatchEmbed(bool split_patch_embed, LLMVisionArch arch, int32_t patch_size,
                                   int32_t temporal_patch_size, int64_t in_channels, int64_t hidden_size)
    : split_patch_embed(split_patch_embed),
      layer_norm_layout(::LLM::layer_norm_layout(arch)),
      patch_size(patch_size),
      temporal_patch_size(temporal_patch_size),
      in_channels(in_channels),
      hidden_size(hidden_size) {
    const int p = patch_size;
    if (split_patch_embed) {
        // Stride equals kernel size and there is no padding, so a p×p patch gives exactly one
        // output position. The bias is off here because the two frame convolutions share a single
        // one, added after their sum.
        blocks["proj.0"] = std::make_shared<Conv2d>(in_channels, hidden_size, std::pair<int, int>{p, p},
                                                    std::pair<int, int>{p, p}, std::pair<int, int>{0, 0},
                                                    std::pair<int, int>{1, 1}, false);
        blocks["proj.1"] = std::make_shared<Conv2d>(in_channels, hidden_size, std::pair<int, int>{p, p},
                                                    std::pair<int, int>{p, p}, std::pair<int, int>{0, 0},
                                                    std::pair<int, int>{1, 1}, false);
    } else {
        // Kernel and stride are the same tuple, so one T×p×p patch collapses to a single position.
        // The bias follows the layout and belongs to the convolution itself in this branch.
        const std::tuple<int, int, int> kernel{temporal_patch_size, p, p};
        blocks["proj"] = std::make_shared<Conv3d>(in_channels, hidden_size, kernel, kernel,
                                                  std::tuple<int, int, int>{0, 0, 0},
                                                  std::tuple<int, int, int>{1, 1, 1}, layer_norm_layout);
    }
}

void VisionPatchEmbed::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // Conv3d carries its own bias and layout 0 has none, which leaves the split form of layout 1
    // as the one case that needs a separate parameter. Here layer_norm_layout is the bool member,
    // which hides the free function of that name.
    if (split_patch_embed && layer_norm_layout) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hidden_size);
    }
}

ggml_tensor* VisionPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ggml_ctx;
    const int64_t p = patch_size;
    const int64_t n = x->ne[1];
    // Fixes the order of values inside a patch vector: pixels of a row fastest, then rows, frames
    // and channels. With p = 14, T = 2 and C = 3 a column has 1176 values and the result is [14,
    // 14, 2, 3·N].
    x = ggml_reshape_4d(c, ggml_ext_cont(ctx, x), p, p, temporal_patch_size, in_channels * n); // [p, p, T, C·N]
    ggml_tensor* out = nullptr;
    if (split_patch_embed) {
        for (int frame = 0; frame < 2; ++frame) {
            // Cuts one frame out of the temporal axis. Two frames are read whatever
            // temporal_patch_size says, so the split form relies on it being 2.
            ggml_tensor* f = ggml_ext_slice(ctx, x, 2, frame, frame + 1, true);
            // With the frame axis down to size 1, the joint C·N axis can be split, because the
            // channels of one patch are consecutive in it.
            f              = ggml_reshape_4d(c, f, p, p, in_channels, n); // [p, p, C, N]
            f = child<Conv2d>(*this, frame == 0 ? "proj.0" : "proj.1")->forward(ctx, f); // [1, 1, hidden, N]
            // A 3-D convolution whose kernel spans both frames is the sum of one 2-D convolution
            // per frame, so adding the two results gives the same embedding.
            out = out == nullptr ? f : ggml_add(c, out, f);
        }
        if (layer_norm_layout) {
            // The bias is shaped to line up with the hidden axis and broadcasts over the N
            // patches. It is added once, after the sum; adding it per frame would count it twice.
            out = ggml_add_inplace(c, out, ggml_reshape_4d(c, params["bias"], 1, 1, hidden_size, 1));
        }
    } else {
        out = child<Conv3d>(*this, "proj")->forward(ctx, x); // [1, 1, 1, hidden·N]
    }
    // Both branches leave the hidden values of a patch contiguous, so one reshape serves [1, 1,
    // hidden, N] and [1, 1, 1, hidden·N] alike.
    return ggml_reshape_2d(c, out, hidden_size, n); // [hidden, N]
}

// ---- VisionAttention ---------------------------------------------------------------------

VisionAttention::VisionAttention(bool separate_qkv, int64_t hidden_size, int32_t num_heads)
    : separate_qkv(separate_qkv),
      head_dim(num_heads > 0 ? static_cast<int32_t>(hidden_size / num_heads) : 0),
      num_heads(num_heads) {
    // Catches a width that the heads do not divide evenly: 1280 / 16 gives 80 and passes, while
    // 1000 / 16 truncates to 62 and 62 · 16 = 992 fails. A num_heads of zero gives head_dim 0 and
    // fails for any non-zero width.
    GGML_ASSERT(num_heads * head_dim == hidden_size);
    if (separate_qkv) {
        blocks["q_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
        blocks["k_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
        blocks["v_proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden_size, 3 * hidden_size, true);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden_size, hidden_size, true);
}

// Projects x to queries, keys and values split into heads, rotates queries and keys by position,
// attends, and mixes the heads through the output projection. Both projection forms must yield [d,
// h, tokens, batch] so that the rest can be shared.
ggml_tensor* VisionAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* c      = ctx->ggml_ctx;
    const int64_t d      = head_dim;
    const int64_t h      = num_heads;
    const int64_t tokens = x->ne[1];
    const int64_t batch  = x->ne[2];
    ggml_tensor * q, *k, *v;
    if (separate_qkv) {
        q = ggml_reshape_4d(c, linear(*this, ctx, "q_proj", x), d, h, tokens, batch);
        k = ggml_reshape_4d(c, linear(*this, ctx, "k_proj", x), d, h, tokens, batch);
        v = ggml_reshape_4d(c, linear(*this, ctx, "v_proj", x), d, h, tokens, batch);
    } else {
        ggml_tensor* y     = linear(*this, ctx, "qkv", x); // [3·hidden, tokens, batch]
        const size_t es    = ggml_element_size(y);
        auto         split = [&](int64_t i) {
            // Views into the fused output without a copy. The head stride is d elements, but the
            // token stride stays that of the full 3·hidden column, which skips the other two
            // parts. With d = 80 and h = 16, the parts start at elements 0, 1280 and 2560 of each
            // column.
            return ggml_view_4d(c, y, d, h, tokens, batch, d * es, y->nb[1], y->nb[2], i * d * h * es);
        };
        q = split(0);
        k = split(1);
        v = split(2);
    }
    // Position enters through the query-key scores, so v is left unrotated. The entries of pe must
    // follow the current token order of x.
    q = ggml_ext_rope_apply(ctx, q, pe, false); // [d, tokens, H·batch]
    k = ggml_ext_rope_apply(ctx, k, pe, false);
    x = ggml_ext_attention_ext(ctx, q, k, v, h, mask, true, ctx->flash_attn_enabled, 1.0f); // [hidden, tokens, batch]
    return linear(*this, ctx, "proj", x);
}

// ---- VisionMLP ---------------------------------------------------------------------------

VisionMLP::VisionMLP(LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size) : arch(arch) {
    // Layout 1 is a plain two-layer network; layout 0 is gated, with two parallel projections up
    // and one down.
    if (layer_norm_layout(arch)) {
        blocks["linear_fc1"] = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["linear_fc2"] = std::make_shared<Linear>(intermediate_size, hidden_size, true);
    } else {
        blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["up_proj"]   = std::make_shared<Linear>(hidden_size, intermediate_size, true);
        blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size, true);
    }
}

ggml_tensor* VisionMLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (layer_norm_layout(arch)) {
        x = ggml_ext_gelu(ctx, linear(*this, ctx, "linear_fc1", x), false);
        return linear(*this, ctx, "linear_fc2", x);
    }
    ggml_tensor* gate = linear(*this, ctx, "gate_proj", x);
    ggml_tensor* up   = linear(*this, ctx, "up_proj", x);
    // Computes SiLU(gate) · up element by element before projecting down. The argument order
    // matters, since the activation is applied to the first tensor alone.
    return linear(*this, ctx, "down_proj", ggml_swiglu_split(ctx->ggml_ctx, gate, up));
}

// ---- VisionBlock -------------------------------------------------------------------------

VisionBlock::VisionBlock(bool separate_qkv, LLMVisionArch arch, int64_t hidden_size, int64_t intermediate_size,
                         int32_t num_heads, float eps)
    : arch(arch) {
    // Both norms have the same shape and differ in position: norm1 feeds the attention, norm2 the
    // MLP.
    for (const char* name : {"norm1", "norm2"}) {
        if (layer_norm_layout(arch)) {
            blocks[name] = std::make_shared<LayerNorm>(hidden_size, eps, true, true);
        } else {
            blocks[name] = std::make_shared<RMSNorm>(hidden_size, eps, true);
        }
    }
    blocks["attn"] = std::make_shared<VisionAttention>(separate_qkv, hidden_size, num_heads);
    blocks["mlp"]  = std::make_shared<VisionMLP>(arch, hidden_size, intermediate_size);
}

ggml_tensor* VisionBlock::forward_norm(GGMLRunnerContext* ctx, const std::string& name, ggml_tensor* x) {
    // Repeats the constructor's test so that the type asked for is the type stored under this
    // name.
    if (layer_norm_layout(arch)) {
        return child<LayerNorm>(*this, name)->forward(ctx, x);
    }
    return child<RMSNorm>(*this, name)->forward(ctx, x);
}

// Pre-norm residual block: each sublayer sees a normalised input, while the sum adds its output to
// the unnormalised x. The shape is unchanged, so blocks can be chained.
ggml_tensor* VisionBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_tensor* h = child<VisionAttention>(*this, "attn")->forward(ctx, forward_norm(ctx, "norm1", x), pe, mask);
    x              = ggml_add(ctx->ggml_ctx, h, x);
    // x already includes the attention result here, so the MLP works on the updated tokens.
    h              = child<VisionMLP>(*this, "mlp")->forward(ctx, forward_norm(ctx, "norm2", x));
    return ggml_add(ctx->ggml_ctx, h, x);
}

// ---- mergers -----------------------------------------------------------------------------

VisionPatchMerger::VisionPatchMerger(LLMVisionArch arch, int64_t out_hidden_size, int64_t hidden_size,
                                     int32_t spatial_merge_size)
    : arch(arch), merged_width(hidden_size * spatial_merge_size * spatial_merge_size) {
    // The norm has the width of a single patch because it runs before merging. Its epsilon is
    // fixed at 1e-6 and does not follow the eps given to VisionModel.
    if (layer_norm_layout(arch)) {
        blocks["norm"]       = std::make_shared<LayerNorm>(hidden_size, 1e-6f, true, true);
        blocks["linear_fc1"] = std::make_shared<Linear>(merged_width, merged_width, true);
        blocks["linear_fc2"] = std::make_shared<Linear>(merged_width, out_hidden_size, true);
    } else {
        blocks["ln_q"]  = std::make_shared<RMSNorm>(hidden_size, 1e-6f, true);
        // Index 1 is skipped because the GELU between the two layers has no weights.
        blocks["mlp.0"] = std::make_shared<Linear>(merged_width, merged_width, true);
        blocks["mlp.2"] = std::make_shared<Linear>(merged_width, out_hidden_size, true);
    }
}

ggml_tensor* VisionPatchMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (layer_norm_layout(arch)) {
        // Normalises patch by patch, then merges. Swapping the two would hand the norm a column m²
        // times wider than its weights.
        x = merge_patches(ctx, child<LayerNorm>(*this, "norm")->forward(ctx, x), merged_width); // [M, N / m²]
        x = ggml_gelu_erf(ctx->ggml_ctx, linear(*this, ctx, "linear_fc1", x));
        return linear(*this, ctx, "linear_fc2", x); // [out_hidden_size, N / m²]
    }
    x = merge_patches(ctx, child<RMSNorm>(*this, "ln_q")->forward(ctx, x), merged_width);
    x = ggml_ext_gelu(ctx, linear(*this, ctx, "mlp.0", x), false);
    return linear(*this, ctx, "mlp.2", x);
}

Qwen3VLDeepStackMerger::Qwen3VLDeepStackMerger(int64_t out_hidden_size, int64_t hidden_size,
                                               int32_t spatial_merge_size)
    : merged_width(hidden_size * spatial_merge_size * spatial_merge_size) {
    // Sized for the merged column, unlike the norm in VisionPatchMerger, so forward has to merge
    // before it normalises.
    blocks["norm"]       = std::make_shared<LayerNorm>(merged_width, 1e-6f, true, true);
    blocks["linear_fc1"] = std::make_shared<Linear>(merged_width, merged_width, true);
    blocks["linear_fc2"] = std::make_shared<Linear>(merged_width, out_hidden_size, true);
}

ggml_tensor* Qwen3VLDeepStackMerger::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = child<LayerNorm>(*this, "norm")->forward(ctx, merge_patches(ctx, x, merged_width)); // [M, N / m²]
    x = ggml_gelu_erf(ctx->ggml_ctx, linear(*this, ctx, "linear_fc1", x));
    return linear(*this, ctx, "linear_fc2", x);
}

// ---- VisionModel -------------------------------------------------------------------------

VisionModel::VisionModel(bool separate_qkv, const LLMVisionConfig& config, float eps)
    : arch(config.arch),
      num_layers(config.num_layers),
      spatial_merge_size(config.spatial_merge_size),
      num_grid_per_side(config.num_position_embeddings >= 1
                            ? static_cast<int32_t>(std::floor(std::sqrt(double(config.num_position_embeddings))))
                            : 0),
      full_attention_blocks(config.full_attention_blocks),
      deepstack_layers(config.deepstack_layers) {
    blocks["patch_embed"] =
        std::make_shared<VisionPatchEmbed>(config.split_patch_embed, config.arch, config.patch_size,
                                           config.temporal_patch_size, config.in_channels, config.hidden_size);
    // The table is registered here but not looked up in forward_outputs, which takes ready-made
    // embeddings through pos_embeds.
    if (config.num_position_embeddings > 0) {
        blocks["pos_embed"] = std::make_shared<Embedding>(config.num_position_embeddings, config.hidden_size);
    }
    for (int32_t i = 0; i < num_layers; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<VisionBlock>(separate_qkv, config.arch, config.hidden_size, config.intermediate_size,
                                          config.num_heads, eps);
    }
    blocks["merger"] = std::make_shared<VisionPatchMerger>(config.arch, config.out_hidden_size, config.hidden_size,
                                                           config.spatial_merge_size);
    // Mergers are numbered by position in deepstack_layers, not by block index: with {8, 16, 24},
    // the merger for block 16 is number 1.
    for (size_t k = 0; k < deepstack_layers.size(); ++k) {
        blocks["deepstack_merger_list." + std::to_string(k)] = std::make_shared<Qwen3VLDeepStackMerger>(
            config.out_hidden_size, config.hidden_size, config.spatial_merge_size);
    }
}

// Chains the stages and collects the deep-stack outputs on the way. Reordering happens on whole
// merge groups, so N must be a multiple of m².
std::vector<ggml_tensor*> VisionModel::forward_outputs(GGMLRunnerContext* ctx, ggml_tensor* pixel_values,
                                                       ggml_tensor* pe, ggml_tensor* window_index,
                                                       ggml_tensor* window_inverse_index, ggml_tensor* window_mask,
                                                       ggml_tensor* pos_embeds) {
    ggml_context* c  = ctx->ggml_ctx;
    const int64_t m2 = int64_t{spatial_merge_size} * spatial_merge_size;

    ggml_tensor* x = child<VisionPatchEmbed>(*this, "patch_embed")->forward(ctx, pixel_values); // [hidden, N]
    vx::ggml_graph_cut::mark_graph_cut(x, "llm.vision.prelude", "x");
    if (pos_embeds != nullptr) {
        // Added before any window reordering, so pos_embeds must be in the same patch order as
        // pixel_values.
        x = ggml_add(c, x, pos_embeds);
    }
    const int64_t hidden = x->ne[0];
    const int64_t n      = x->ne[1];
    if (window_index != nullptr) {
        // Whole merge groups move together.
        x = ggml_reshape_2d(c, ggml_ext_cont(ctx, x), hidden * m2, n / m2); // [hidden·m², N / m²]
        // Selects groups, not patches, which keeps each group intact for the mergers. With m = 2,
        // N = 16 and index {0, 2, 1, 3}, patches 8 to 11 move to places 4 to 7. From here on x is
        // in window order, so pe and window_mask must be given in that order too.
        x = ggml_get_rows(c, x, window_index);
        x = ggml_reshape_2d(c, x, hidden, n); // [hidden, N]
    }

    std::vector<ggml_tensor*> deepstack;
    for (int32_t i = 0; i < num_layers; ++i) {
        // Blocks listed in full_attention_blocks drop the mask and attend across all patches; the
        // others stay within their windows. Without a window_mask every block attends fully.
        ggml_tensor* mask = full_attention_blocks.count(i) != 0 ? nullptr : window_mask;
        x = child<VisionBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, x, pe, mask);
        // The tap reads the output of block i and leaves x itself untouched. Results are pushed in
        // block order, so deepstack_layers has to be ascending for outputs to match it, and an
        // entry of num_layers or more yields no output.
        const auto tap = std::find(deepstack_layers.begin(), deepstack_layers.end(), i);
        if (tap != deepstack_layers.end()) {
            const std::string name = "deepstack_merger_list." + std::to_string(tap - deepstack_layers.begin());
            deepstack.push_back(child<Qwen3VLDeepStackMerger>(*this, name)->forward(ctx, x));
        }
        vx::ggml_graph_cut::mark_graph_cut(x, "llm.vision.blocks." + std::to_string(i), "x");
    }

    x = child<VisionPatchMerger>(*this, "merger")->forward(ctx, x); // [out_hidden_size, N / m²]
    vx::ggml_graph_cut::mark_graph_cut(x, "llm.vision.final", "x");
    if (window_inverse_index != nullptr) {
        // Undone after merging, when each group is a single column, so the inverse index also has
        // N / m² entries. It must be the inverse of window_index, and the two are given or left
        // out together.
        x = ggml_get_rows(c, x, window_inverse_index); // back to row-major token order
    }

    // The merged tokens come first, so callers find them at index 0 and the deep-stack outputs
    // from index 1.
    std::vector<ggml_tensor*> outputs{x};
    outputs.insert(outputs.end(), deepstack.begin(), deepstack.end());
    return outputs;
}

} // namespace LLM
