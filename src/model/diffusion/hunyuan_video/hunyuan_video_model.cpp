// The Hunyuan Video network forward.

#include "model/diffusion/hunyuan_video/hunyuan_video_model.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "model/common/block_dit_embedders.h"
#include "model/common/block_mlp_proj.h"
#include "model/diffusion/flux/flux_blocks.h"
#include "model/diffusion/flux/flux_modulation.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_blocks.h"

namespace HunyuanVideo {

namespace {

// Input width of "byt5_in". Unlike the text and vision widths it is fixed here and not read from
// the stored weights.
constexpr int64_t kGlyphWidth = 1472;

// The 256 channels must equal the input width given to the timestep, guidance and
// reference-timestep embedders in the constructor.
ggml_tensor* timestep_embedding(GGMLRunnerContext* ctx, ggml_tensor* t, float factor) {
    return ggml_ext_timestep_embedding(ctx, t, 256, 10000, factor); // [256, N]
}

// Axes 1 and 2 exchanged, made contiguous.
ggml_tensor* swap12(ggml_context* g, ggml_tensor* x) {
    // The copy matters: unpatchify reshapes the result straight away, and a reshape needs
    // contiguous data, which a bare permute does not give.
    return ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));
}

} // namespace

HunyuanVideoModel::HunyuanVideoModel(HunyuanVideoConfig cfg) : config(std::move(cfg)) {
    // Checked before any block is built, because the code below divides by num_heads and sizes
    // every block from this record.
    const std::string refused = config.check();
    if (!refused.empty()) {
        throw std::runtime_error(refused);
    }
    const int64_t hidden = config.hidden_size;
    const auto& p        = config.patch_size;
    // The refiner uses the model's own head count and head width, so its tokens come out hidden
    // wide and can be joined with the others. Its depth of 2 and MLP ratio of 4 are fixed,
    // whatever the config says.
    blocks["txt_in"]  = std::make_shared<TokenRefiner>(config.context_in_dim, config.num_heads,
                                                       hidden / config.num_heads, 2, 4, true);
    blocks["img_in"]  = std::make_shared<PatchEmbed>(224, std::tuple<int, int, int>{p[0], p[1], p[2]},
                                                     config.in_channels, hidden, true, true, true);
    blocks["time_in"] = std::make_shared<Flux::MLPEmbedder>(256, hidden, true);
    // The optional embedders exist only if the record calls for them. forward_orig tests for the
    // block as well as the input, so an input without its block is ignored.
    if (config.vec_in_dim > 0) {
        blocks["vector_in"] = std::make_shared<Flux::MLPEmbedder>(config.vec_in_dim, hidden, true);
    }
    if (config.vision_in_dim > 0) {
        blocks["vision_in"] = std::make_shared<WAN::MLPProj>(config.vision_in_dim, hidden);
    }
    if (config.guidance_embed) {
        blocks["guidance_in"] = std::make_shared<Flux::MLPEmbedder>(256, hidden, true);
    }
    if (config.use_byt5) {
        blocks["byt5_in"] = std::make_shared<ByT5Mapper>(kGlyphWidth, hidden);
    }
    if (config.use_time_r) {
        blocks["time_r_in"] = std::make_shared<Flux::MLPEmbedder>(256, hidden, true);
    }
    for (uint32_t i = 0; i < config.depth; i++) {
        blocks["double_blocks." + std::to_string(i)] = std::make_shared<Flux::DoubleStreamBlock>(
            hidden, config.num_heads, config.mlp_ratio, static_cast<int>(i), config.qkv_bias, false, false, true,
            false, false);
    }
    for (uint32_t i = 0; i < config.depth_single_blocks; i++) {
        blocks["single_blocks." + std::to_string(i)] = std::make_shared<Flux::SingleStreamBlock>(
            hidden, config.num_heads, config.mlp_ratio, static_cast<int>(i), 0.0f, false, false, true, false, false);
    }
    blocks["final_layer"] = std::make_shared<Flux::LastLayer>(hidden, p[2], config.out_channels, false, true,
                                                              config.patch_volume());
}

// Creates the one parameter this class holds itself instead of in a sub-block. The name is
// appended to prefix directly, so a non-empty prefix must already end in its separator for the
// lookup to match.
void HunyuanVideoModel::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                    std::string prefix) {
    if (!config.use_cond_type_embedding) {
        return;
    }
    ggml_type type = GGML_TYPE_F16;
    auto stored    = tensor_storage_map.find(prefix + "cond_type_embedding.weight");
    if (stored != tensor_storage_map.end()) {
        // GGML_TYPE_COUNT marks a tensor with no target type chosen; the stored type is then kept.
        // F16 applies only when the catalogue has no such tensor.
        type = stored->second.target_type != GGML_TYPE_COUNT ? stored->second.target_type : stored->second.type;
    }
    // One row of hidden width for each kind of token; add_condition_type picks the row by its
    // index, so that index must lie in 0 to 2.
    params["cond_type_embedding.weight"] = ggml_new_tensor_2d(ctx, type, config.hidden_size, 3);
}

// Marks a run of tokens with its kind by adding the same learned row to each of them. Without the
// embedding the tokens pass through untouched, so callers need not test the flag.
ggml_tensor* HunyuanVideoModel::add_condition_type(GGMLRunnerContext* ctx, ggml_tensor* tokens, int type) {
    if (!config.use_cond_type_embedding) {
        return tokens;
    }
    ggml_context* g     = ctx->ggml_ctx;
    ggml_tensor* weight = params.at("cond_type_embedding.weight");
    // The offset is in bytes: with F16 and a width of 2048 a row takes 4096 bytes, so index 1
    // starts at byte 4096.
    ggml_tensor* row    = ggml_view_1d(g, weight, weight->ne[0], static_cast<size_t>(type) * weight->nb[1]);
    row = ggml_repeat_4d(g, row, tokens->ne[0], tokens->ne[1], tokens->ne[2], tokens->ne[3]); // [hidden, L, N]
    // The weight may be stored in another type than the tokens, so the row is cast to theirs
    // before the add.
    return ggml_add(g, tokens, ggml_cast(g, row, tokens->type));
}

// Turns tokens back into a latent by repeatedly bringing a patch axis next to its grid axis and
// merging the two: first width, then height, then frames. For a 1x2x2 patch, 32 channels and a
// grid of 1 frame, 2 rows and 3 columns, [128, 6] ends as [6, 4, 1, 32].
ggml_tensor* HunyuanVideoModel::unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len,
                                           int64_t w_len) {
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    const int64_t P  = pt * ph * pw;
    const int64_t C  = x->ne[0] / P;
    // The division above drops a remainder, so this stops a token width that is not a whole number
    // of patches.
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t L = x->ne[1];

    x = ggml_reshape_4d(g, x, C, P, L, 1);                                  // [C, P, L, 1]
    // Channels move outermost, where they ride along in the last axis through all the merges and
    // come out as the final axis.
    x = ggml_cont(g, ggml_permute(g, x, 2, 0, 1, 3));                        // [P, L, C, 1]
    // Splitting L this way relies on the token order: column fastest, then row, then frame, the
    // same order as the rotary table. In the example this is [2, 2, 3, 64].
    x = ggml_reshape_4d(g, x, pw, pt * ph, w_len, h_len * t_len * C);        // [pw, ph·pt, w_len, h·t·C]
    // Puts the column index right after the cell's pw so that the next reshape can fuse them into
    // the full width, 3 · 2 = 6.
    x = swap12(g, x);                                                        // [pw, w_len, ph·pt, h·t·C]
    x = ggml_reshape_4d(g, x, w_len * pw, ph, pt, h_len * t_len * C);        // [W', ph, pt, h·t·C]
    // Moves ph beside the trailing axis, whose fastest part is the row index, so the reshape below
    // forms the full height.
    x = swap12(g, x);                                                        // [W', pt, ph, h·t·C]
    x = ggml_reshape_4d(g, x, w_len * pw, pt, h_len * ph, t_len * C);        // [W', pt, H', t·C]
    // Leaves pt beside the frame index, the fastest part of t·C, for the last merge.
    x = swap12(g, x);                                                        // [W', H', pt, t·C]
    return ggml_reshape_4d(g, x, w_len * pw, h_len * ph, t_len * pt, C);     // [W', H', T', C]
}

ggml_tensor* HunyuanVideoModel::forward_orig(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                             ggml_tensor* timesteps, ggml_tensor* pe, ggml_tensor* guidance,
                                             ggml_tensor* y, ggml_tensor* byt5_context, ggml_tensor* vision_context,
                                             ggml_tensor* timestep_r, int64_t N) {
    // unpatchify has no batch axis in its reshapes, so only a single entry can be evaluated.
    GGML_ASSERT(N == 1);
    ggml_context* g = ctx->ggml_ctx;

    img = std::static_pointer_cast<PatchEmbed>(blocks.at("img_in"))->forward(ctx, img); // [hidden, L_img, N]
    // The refiner receives the raw timesteps because it embeds them itself. The null mask lets
    // every text token attend to all the others, padding included.
    txt = std::static_pointer_cast<TokenRefiner>(blocks.at("txt_in"))->forward(ctx, txt, timesteps, nullptr);

    // vec gathers every global condition and is handed to each block and to the final layer.
    ggml_tensor* vec = unary(*this, ctx, "time_in", timestep_embedding(ctx, timesteps, 1.0f)); // [hidden, N]
    if (timestep_r != nullptr && blocks.count("time_r_in") != 0) {
        vec = ggml_add(g, vec, unary(*this, ctx, "time_r_in", timestep_embedding(ctx, timestep_r, 1000.0f)));
        // Without a vision block the two time embeddings are averaged, so 4 and 2 give 3; with one
        // they are summed to 6. The halving must stay ahead of the pooled vector and guidance,
        // which are added at full strength.
        if (blocks.count("vision_in") == 0) {
            vec = ggml_scale(g, vec, 0.5f);
        }
    }
    if (y != nullptr && blocks.count("vector_in") != 0) {
        vec = ggml_add(g, vec, unary(*this, ctx, "vector_in", y));
    }
    if (guidance != nullptr && blocks.count("guidance_in") != 0) {
        vec = ggml_add(g, vec, unary(*this, ctx, "guidance_in", timestep_embedding(ctx, guidance, 1.0f)));
    }

    // The kind is added before joining, while each run of tokens is still separate.
    txt = add_condition_type(ctx, txt, kTextTokens);
    if (byt5_context != nullptr && blocks.count("byt5_in") != 0) {
        ggml_tensor* glyphs = add_condition_type(ctx, unary(*this, ctx, "byt5_in", byt5_context), kGlyphTokens);
        // Glyph tokens go before the text when the type embedding is present and after it
        // otherwise. The text side sits at one rotary position, so the table does not depend on
        // this order, only on the token count.
        txt = config.use_cond_type_embedding ? ggml_concat(g, glyphs, txt, 1) : ggml_concat(g, txt, glyphs, 1);
    }
    if (vision_context != nullptr && blocks.count("vision_in") != 0) {
        auto vision         = std::static_pointer_cast<WAN::MLPProj>(blocks.at("vision_in"));
        ggml_tensor* tokens = add_condition_type(ctx, vision->forward(ctx, vision_context), kVisionTokens);
        // Vision tokens lead the sequence in either case. The text side is now complete, and its
        // length must equal the text length pe was built for.
        txt                 = ggml_concat(g, tokens, txt, 1); // [hidden, Lv + Lt, N]
    }

    for (uint32_t i = 0; i < config.depth; i++) {
        auto block = std::static_pointer_cast<Flux::DoubleStreamBlock>(blocks.at("double_blocks." + std::to_string(i)));
        // Each block returns both streams updated, and the next one reads the two new values.
        std::tie(img, txt) = block->forward(ctx, img, txt, vec, pe, nullptr);
    }
    if (config.depth_single_blocks > 0) {
        const int64_t txt_len = txt->ne[1], img_len = img->ne[1];
        // Text comes first, matching the row order of pe, in which the text-side rows precede the
        // patch grid.
        ggml_tensor* x        = ggml_concat(g, txt, img, 1); // [hidden, Lt + L_img, N]
        for (uint32_t i = 0; i < config.depth_single_blocks; i++) {
            auto block =
                std::static_pointer_cast<Flux::SingleStreamBlock>(blocks.at("single_blocks." + std::to_string(i)));
            x = block->forward(ctx, x, vec, pe, nullptr);
        }
        // Keeps the image tokens and drops the text: with 256 text and 1024 image tokens the view
        // starts at row 256 and spans 1024 rows. With no single blocks img is already separate and
        // this is skipped.
        img = ggml_cont(g, ggml_view_3d(g, x, x->ne[0], img_len, x->ne[2], x->nb[1], x->nb[2],
                                        static_cast<size_t>(txt_len) * x->nb[1])); // [hidden, L_img, N]
    }
    return std::static_pointer_cast<Flux::LastLayer>(blocks.at("final_layer"))->forward(ctx, img, vec);
}

// Pads the latent to whole patches, runs the network, rebuilds the latent and crops it to the
// input size, so callers may pass sizes that are not multiples of the patch.
ggml_tensor* HunyuanVideoModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                        ggml_tensor* context, ggml_tensor* pe, ggml_tensor* guidance, ggml_tensor* y,
                                        ggml_tensor* byt5_context, ggml_tensor* vision_context,
                                        ggml_tensor* timestep_r, int64_t N) {
    GGML_ASSERT(N == 1);
    ggml_context* g  = ctx->ggml_ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int64_t pt = config.patch_size[0], ph = config.patch_size[1], pw = config.patch_size[2];
    // A width of 45 with pw = 2 gets (2 - 1) % 2 = 1 extra column. The outer remainder matters for
    // 46, where it turns 2 into 0 instead of adding an empty patch.
    x = ggml_pad(g, x, static_cast<int>((pw - W % pw) % pw), static_cast<int>((ph - H % ph) % ph),
                 static_cast<int>((pt - T % pt) % pt), 0); // [W', H', T', C]

    // forward_orig takes the context before the timesteps, the reverse of this method. Both are
    // plain tensor pointers, so the compiler would not notice a swap.
    ggml_tensor* out = forward_orig(ctx, x, context, timesteps, pe, guidance, y, byt5_context, vision_context,
                                    timestep_r, 1);
    // Rounded-up divisions give the padded grid: (45 + 1) / 2 = 23 columns, the same as 46 / 2.
    out = unpatchify(ctx, out, (T + pt - 1) / pt, (H + ph - 1) / ph, (W + pw - 1) / pw); // [W', H', T', C]
    // The padding was added at the far end of each axis, so keeping the first T, H and W entries
    // removes exactly that.
    out = ggml_ext_slice(ctx, out, 2, 0, T);
    out = ggml_ext_slice(ctx, out, 1, 0, H);
    return ggml_ext_slice(ctx, out, 0, 0, W); // [W, H, T, out_channels]
}

} // namespace HunyuanVideo
