/*
 * Builds the compute graph of one evaluation. Latents are cut into tokens and projected to the
 * hidden width, the context is refined, and the pieces are joined in the order of the layout's
 * segments, run through the transformer blocks and turned back into latents. The layout, the
 * positions tensor and the latents must describe the same sequence, since rotary table and
 * modulation spans address tokens by their place in it. Submodules are registered by name in the
 * constructor and fetched by the same name later. A separate helper packs the audio latent into
 * extra channels of the video.
 */
#include "model/diffusion/minimax_h3/minimax_h3_model.h"

#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/dit.h"

namespace MiniMaxH3 {

// The names are also those under which the weights are stored, and detect_from_weights looks for
// several of them, so renaming one breaks loading as well as the casts in the forward methods.
MiniMaxH3Transformer3DModel::MiniMaxH3Transformer3DModel(const Config& config_in) : config(config_in) {
    const int64_t patch_in = config.video_latent_channels * config.patch_t * config.patch_h * config.patch_w;
    blocks["video_patch_proj"] = std::make_shared<Linear>(patch_in, config.hidden, true, true);
    if (config.audio_latent_channels > 0) {
        blocks["audio_patch_proj"] = std::make_shared<Linear>(config.audio_latent_channels, config.hidden, true, true);
    }
    blocks["condition_proj"] = std::make_shared<Linear>(config.text_dim, config.hidden, true);
    // time_embedding branches on the same condition: with a learned table it never asks for the
    // embedders that are left out here.
    if (config.adaln_curve <= 0) {
        blocks["time_embedder"] =
            std::make_shared<TimeEmbedder>(config.time_freq_dim, config.time_hidden_dim, config.time_embed_dim);
        if (config.two_time) {
            blocks["endpoint_time_embedder"] =
                std::make_shared<TimeEmbedder>(config.time_freq_dim, config.time_hidden_dim, config.time_embed_dim);
        }
    }
    blocks["token_refiner"] = std::make_shared<TokenRefiner>(config);
    for (int64_t i = 0; i < config.layers; ++i) {
        // A block without an entry in the rank list gets all ranks 0, that is dense projections; a
        // default Config has 50 layers and an empty list.
        const LowRankShape shape =
            static_cast<size_t>(i) < config.low_rank.size() ? config.low_rank[static_cast<size_t>(i)] : LowRankShape{};
        blocks["blocks." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, shape);
    }
    blocks["final_layer"] = std::make_shared<FinalLayer>(config);
}

// Creates the tensors the model reads directly, outside its submodules. The table's extents are
// the ones detect_from_weights takes time_embed_dim and adaln_curve from.
void MiniMaxH3Transformer3DModel::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    params["rope.inv_freq"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, config.rope_freqs);
    if (config.two_time) {
        params["hyperflow_gate"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    }
    if (config.adaln_curve > 0) {
        params["adaln_t_table"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.time_embed_dim, config.adaln_curve);
    }
}

ggml_tensor* MiniMaxH3Transformer3DModel::refine_context(GGMLRunnerContext* ctx, ggml_tensor* context) {
    // Width alone tells a refined context from raw text features, so a caller can pass an earlier
    // result of this method and skip the refiner. This relies on text_dim and hidden being
    // different.
    if (context->ne[0] == config.hidden) {
        return context;
    }
    GGML_ASSERT(context->ne[0] == config.text_dim);
    auto proj    = std::dynamic_pointer_cast<Linear>(blocks["condition_proj"]);
    auto refiner = std::dynamic_pointer_cast<TokenRefiner>(blocks["token_refiner"]);
    ggml_tensor* x = proj->forward(ctx, context); // [hidden, n_ctx]
    vx::ggml_graph_cut::mark_graph_cut(x, "minimax_h3.condition_proj", "hidden_states");
    return refiner->forward(ctx, x);
}

// Yields one conditioning column per time pair, in the order of the layout's pairs, because the
// modulation spans index these columns.
ggml_tensor* MiniMaxH3Transformer3DModel::time_embedding(GGMLRunnerContext* ctx, const TimeInputs& time) {
    if (config.adaln_curve > 0) {
        ggml_tensor* table = params["adaln_t_table"];
        ggml_tensor* a     = ggml_get_rows(ctx->ggml_ctx, table, time.lower); // [time_embed_dim, pairs]
        ggml_tensor* b     = ggml_get_rows(ctx->ggml_ctx, table, time.upper);
        // Linear interpolation between two table rows: a fraction of 0.25 gives three quarters of
        // the lower row and one quarter of the upper. The fractions are broadcast along the
        // embedding, so there is one per pair.
        ggml_tensor* d     = ggml_mul(ctx->ggml_ctx, ggml_sub(ctx->ggml_ctx, b, a), time.fractions);
        return ggml_add(ctx->ggml_ctx, a, d);
    }
    auto embed     = std::dynamic_pointer_cast<TimeEmbedder>(blocks["time_embedder"]);
    ggml_tensor* e = embed->forward(ctx, time.features); // [time_embed_dim, pairs]
    if (!config.two_time) {
        return e;
    }
    GGML_ASSERT(time.endpoint_features != nullptr);
    auto endpoint   = std::dynamic_pointer_cast<TimeEmbedder>(blocks["endpoint_time_embedder"]);
    ggml_tensor* er = endpoint->forward(ctx, time.endpoint_features);
    // The learned gate blends the two embeddings: 0 leaves the time embedding unchanged, 1
    // replaces it with the endpoint embedding.
    ggml_tensor* d  = ggml_mul(ctx->ggml_ctx, ggml_sub(ctx->ggml_ctx, er, e), params["hyperflow_gate"]);
    return ggml_add(ctx->ggml_ctx, e, d);
}

// Multiplies each of a token's three coordinates by the same F frequencies and joins the results
// as time, height, width. With 16 frequencies a token gets 48 rotations.
ggml_tensor* MiniMaxH3Transformer3DModel::build_rope(GGMLRunnerContext* ctx, ggml_tensor* positions) {
    const int64_t F = config.rope_freqs;
    const int64_t n = positions->ne[1];
    ggml_tensor* f  = ggml_reshape_2d(ctx->ggml_ctx, params["rope.inv_freq"], F, 1);
    // ggml_mul broadcasts its second operand only, so the frequencies must be expanded to the full
    // [F, n] before the [1, n] coordinates can scale them.
    f               = ggml_repeat_4d(ctx->ggml_ctx, f, F, n, 1, 1); // [F, n]
    ggml_tensor* angles = nullptr;
    for (int a = 0; a < 3; ++a) {
        ggml_tensor* p = ggml_ext_slice(ctx, positions, 0, a, a + 1); // [1, n]
        ggml_tensor* x = ggml_mul(ctx->ggml_ctx, f, p);                 // [F, n]
        angles         = angles == nullptr ? x : ggml_concat(ctx->ggml_ctx, angles, x, 0);
    }
    // [3F, n] -> [1, 3F, n]: per frequency the rotation [[cos, -sin], [sin, cos]].
    angles         = ggml_reshape_4d(ctx->ggml_ctx, angles, 1, 3 * F, n, 1);
    ggml_tensor* c = ggml_cos(ctx->ggml_ctx, angles);
    ggml_tensor* s = ggml_sin(ctx->ggml_ctx, angles);
    // The four entries are joined along extent 0 in the order cos, -sin, sin, cos, which the final
    // reshape reads as two rows of two. A coordinate of 0 gives 1, 0, 0, 1, so a context token at
    // (i, 0, 0) is rotated by its time alone.
    ggml_tensor* table = ggml_concat(ctx->ggml_ctx, c, ggml_scale(ctx->ggml_ctx, s, -1.f), 0);
    table              = ggml_concat(ctx->ggml_ctx, table, s, 0);
    table              = ggml_concat(ctx->ggml_ctx, table, c, 0); // [4, 3F, n]
    return ggml_reshape_4d(ctx->ggml_ctx, table, 2, 2, 3 * F, n);
}

// The condition lists must be in the order the layout's source_index values refer to. A null audio
// also drops the condition audios, and a layout that still has audio segments then fails an
// assertion.
std::pair<ggml_tensor*, ggml_tensor*> MiniMaxH3Transformer3DModel::forward(
    GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio, ggml_tensor* context,
    const std::vector<ggml_tensor*>& condition_videos, const std::vector<ggml_tensor*>& condition_audios,
    ggml_tensor* positions, const TimeInputs& time, const PackedSequenceLayout& layout, float t, float sigma_next) {
    const int pt = config.patch_t, ph = config.patch_h, pw = config.patch_w;

    // Video tokens: condition videos first, the generated video last.
    std::vector<std::pair<int64_t, int64_t>> video_ranges;
    ggml_tensor* video_tokens = nullptr;
    int64_t cursor            = 0;
    auto append_video         = [&](ggml_tensor* v) {
        ggml_tensor* p = DiT::patchify_3d(ctx, v, pt, ph, pw, 1, true); // [C·pt·ph·pw, n_i]
        p              = ggml_reshape_2d(ctx->ggml_ctx, p, p->ne[0], p->ne[1]);
        // Ranges count tokens within the joined video tensor, not in the packed sequence. Joining
        // first lets a single projection serve all the videos, which are sliced apart again below.
        video_ranges.push_back({cursor, cursor + p->ne[1]});
        cursor += p->ne[1];
        video_tokens = video_tokens == nullptr ? p : ggml_concat(ctx->ggml_ctx, video_tokens, p, 1);
    };
    for (ggml_tensor* v : condition_videos) {
        append_video(v);
    }
    append_video(video);
    const std::pair<int64_t, int64_t> generated_video = video_ranges.back();
    // Leaves condition videos alone in the list, so the bounds check on source_index below cannot
    // accept the generated one.
    video_ranges.pop_back();
    auto video_proj = std::dynamic_pointer_cast<Linear>(blocks["video_patch_proj"]);
    video_tokens    = video_proj->forward(ctx, video_tokens); // [hidden, n_video_tokens]

    // Audio tokens: each clip as its first stereo row, then its second.
    std::vector<std::pair<int64_t, int64_t>> audio_ranges;
    std::pair<int64_t, int64_t> generated_audio{0, 0};
    ggml_tensor* audio_tokens = nullptr;
    if (audio != nullptr) {
        // Restarted because audio ranges refer to their own joined tensor.
        cursor            = 0;
        auto append_audio = [&](ggml_tensor* a) {
            // [L, 2, C_a] becomes [C_a, L, 2], so that flattening puts the whole first row before
            // the second, the order in which push_audio gives out positions. The copy is needed
            // because a permuted tensor is not contiguous and cannot be reshaped.
            ggml_tensor* p = ggml_ext_torch_permute(ctx, a, 2, 0, 1, 3);
            p              = ggml_cont(ctx->ggml_ctx, p);
            p              = ggml_reshape_2d(ctx->ggml_ctx, p, a->ne[2], 2 * a->ne[0]); // [C_a, 2L]
            audio_ranges.push_back({cursor, cursor + p->ne[1]});
            cursor += p->ne[1];
            audio_tokens = audio_tokens == nullptr ? p : ggml_concat(ctx->ggml_ctx, audio_tokens, p, 1);
        };
        for (ggml_tensor* a : condition_audios) {
            append_audio(a);
        }
        append_audio(audio);
        generated_audio = audio_ranges.back();
        audio_ranges.pop_back();
        auto audio_proj = std::dynamic_pointer_cast<Linear>(blocks["audio_patch_proj"]);
        audio_tokens    = audio_proj->forward(ctx, audio_tokens); // [hidden, n_audio_tokens]
    }

    ggml_tensor* refined = refine_context(ctx, context); // [hidden, n_ctx]

    auto tokens_of = [&](ggml_tensor* x, std::pair<int64_t, int64_t> r) {
        return ggml_ext_slice(ctx, x, 1, r.first, r.second);
    };
    ggml_tensor* h = nullptr;
    // The segment order alone decides the token order; joining in another order would pair tokens
    // with foreign positions and modulation.
    for (const SequenceSegment& s : layout.segments) {
        ggml_tensor* part = nullptr;
        switch (s.kind) {
            case kSegmentContext: part = refined; break;
            case kSegmentConditionVideo:
                GGML_ASSERT(s.source_index >= 0 && s.source_index < static_cast<int32_t>(video_ranges.size()));
                part = tokens_of(video_tokens, video_ranges[static_cast<size_t>(s.source_index)]);
                break;
            case kSegmentConditionAudio:
                GGML_ASSERT(audio_tokens != nullptr);
                GGML_ASSERT(s.source_index >= 0 && s.source_index < static_cast<int32_t>(audio_ranges.size()));
                part = tokens_of(audio_tokens, audio_ranges[static_cast<size_t>(s.source_index)]);
                break;
            case kSegmentGeneratedAudio:
                GGML_ASSERT(audio_tokens != nullptr);
                part = tokens_of(audio_tokens, generated_audio);
                break;
            default: part = tokens_of(video_tokens, generated_video); break;
        }
        h = h == nullptr ? part : ggml_concat(ctx->ggml_ctx, h, part, 1); // [hidden, n]
    }
    GGML_ASSERT(h != nullptr);

    // Both tables are built once and shared by all blocks; the final layer reuses the time table.
    ggml_tensor* table = time_embedding(ctx, time); // [time_embed_dim, pairs]
    ggml_tensor* rope  = build_rope(ctx, positions); // [2, 2, 3F, n]
    for (int64_t i = 0; i < config.layers; ++i) {
        auto block = std::dynamic_pointer_cast<TransformerBlock>(blocks["blocks." + std::to_string(i)]);
        h          = block->forward(ctx, h, table, layout.modulation_spans, rope);
        vx::ggml_graph_cut::mark_graph_cut(h, "minimax_h3.blocks." + std::to_string(i), "hidden_states");
    }
    auto final_layer = std::dynamic_pointer_cast<FinalLayer>(blocks["final_layer"]);
    auto out = final_layer->forward(ctx, h, table, layout.video_span, layout.audio_span, t, sigma_next);

    const int64_t W = video->ne[0], H = video->ne[1], T = video->ne[2];
    // The grid is the latent size divided by the patch: 8 x 6 cells and 2 frames give 4 x 3 x 2 =
    // 24 tokens, which must match the generated video span.
    ggml_tensor* v = DiT::unpatchify_3d(ctx, out.first, T / pt, H / ph, W / pw, pt, ph, pw, true);
    v              = ggml_ext_scale(ctx, v, -1.f); // [W, H, T, C]
    ggml_tensor* a = nullptr;
    if (out.second != nullptr && audio != nullptr) {
        const int64_t L = audio->ne[0];
        // Undoes the flattening of the audio input: [C_a, 2L] becomes [C_a, L, 2] and then [L, 2,
        // C_a]. The result is negated like the video.
        a = ggml_reshape_4d(ctx->ggml_ctx, out.second, config.audio_latent_channels, L, 2, 1);
        a = ggml_cont(ctx->ggml_ctx, ggml_ext_torch_permute(ctx, a, 1, 2, 0, 3));
        a = ggml_ext_scale(ctx, a, -1.f); // [L, 2, C_a, 1]
    }
    return {v, a};
}

// Flattens the audio and appends it to the video as whole channels of W · H · T values. The
// padding is not recorded in the result, so whoever splits it again needs the audio length.
ggml_tensor* merge_av_latents(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio) {
    if (audio == nullptr) {
        return video;
    }
    const int64_t W = video->ne[0], H = video->ne[1], T = video->ne[2];
    const int64_t plane = W * H * T;
    const int64_t d     = ggml_nelements(audio);
    // The outer remainder avoids a full plane of padding when the audio already fits. With planes
    // of 128 values, 640 values need no padding and fill 5 planes; 704 values get 64 more and fill
    // 6.
    const int64_t extra = (plane - d % plane) % plane;
    ggml_tensor* a      = ggml_reshape_1d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, audio), d);
    if (extra > 0) {
        a = ggml_ext_pad(ctx, a, static_cast<int>(extra), 0);
    }
    a = ggml_reshape_4d(ctx->ggml_ctx, a, W, H, T, (d + extra) / plane);
    return ggml_concat(ctx->ggml_ctx, video, a, 3); // [W, H, T, C + planes]
}

} // namespace MiniMaxH3
