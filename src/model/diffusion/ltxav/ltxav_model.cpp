// The LTX audio-video transformer network.

#include "model/diffusion/ltxav/ltxav_model.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/ltxav/ltxav_blocks.h"
#include "model/diffusion/ltxav/ltxav_connector.h"

namespace LTXAV {

namespace {

// Turns video and optional audio latents into token streams, runs them jointly through the
// audio-video layers and projects both back to their latent layouts. The constructor registers
// sub-blocks according to the configuration, and forward tests the same flags before it looks the
// optional ones up, so the two must change together. Text contexts and timestep modulations are
// computed once ahead of the layer loop, and only the two token streams are passed on from layer
// to layer. The timestep embeddings are used again at the end, where they shift and scale the
// normalised output.
constexpr int64_t kModelRefinedContextTokens = 1024; // a split context this long skips the connectors

void require(bool ok, const char* condition) {
    if (!ok) {
        throw std::runtime_error(std::string("LTX-AV: ") + condition);
    }
}

// Returns (modulation rows, embedding). The rows steer the layers; forward keeps the embedding
// only for the two main modulations, where project_out needs it.
std::pair<ggml_tensor*, ggml_tensor*> adaln(GGMLBlock& block, const std::string& name, GGMLRunnerContext* ctx,
                                            ggml_tensor* t) {
    return std::static_pointer_cast<AdaLayerNormSingle>(block.blocks.at(name))->forward(ctx, t);
}

// The learned tables may be stored in another type, so they are converted before being added to
// F32 values.
ggml_tensor* as_f32(GGMLRunnerContext* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_ext_cast_f32(ctx, t);
}

bool has_elements(const ggml_tensor* t) { return t != nullptr && ggml_nelements(t) > 0; }

} // namespace

LTXAVModelBlock::LTXAVModelBlock(const LTXAVConfig& c) : config(c) {
    // Modulated text cross-attention takes three more vectors per timestep than the six used
    // otherwise. The count fixes the output width of both main modulation blocks, so it has to
    // agree with what the layers read.
    const int64_t chunks = c.cross_attention_adaln ? 9 : 6;
    blocks["patchify_proj"]       = std::make_shared<Linear>(c.in_channels, c.hidden_size, true, true);
    blocks["audio_patchify_proj"] = std::make_shared<Linear>(c.audio_in_channels, c.audio_hidden_size, true, true);
    blocks["adaln_single"]        = std::make_shared<AdaLayerNormSingle>(c.hidden_size, chunks);
    blocks["audio_adaln_single"]  = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, chunks);
    if (c.cross_attention_adaln) {
        blocks["prompt_adaln_single"]       = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 2);
        blocks["audio_prompt_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 2);
    }
    blocks["av_ca_video_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 4);
    blocks["av_ca_a2v_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(c.hidden_size, 1);
    blocks["av_ca_audio_scale_shift_adaln_single"] = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 4);
    blocks["av_ca_v2a_gate_adaln_single"]          = std::make_shared<AdaLayerNormSingle>(c.audio_hidden_size, 1);
    if (c.has_video_connector) {
        blocks["video_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
            c.video_connector_dim, c.video_connector_heads, c.video_connector_head_dim, c.video_connector_layers,
            c.video_connector_registers, c.video_connector_rope_interleaved, c.video_connector_gated_attention);
    }
    if (c.has_audio_connector) {
        blocks["audio_embeddings_connector"] = std::make_shared<Embeddings1DConnector>(
            c.audio_connector_dim, c.audio_connector_heads, c.audio_connector_head_dim, c.audio_connector_layers,
            c.audio_connector_registers, c.audio_connector_rope_interleaved, c.audio_connector_gated_attention);
    }
    // One gating flag serves the whole layer, so either configuration flag switches it on. The
    // layer index is part of the block's name, and forward rebuilds the same string.
    for (int64_t i = 0; i < c.num_layers; i++) {
        blocks["transformer_blocks." + std::to_string(i)] = std::make_shared<BasicAVTransformerBlock>(
            c.hidden_size, c.audio_hidden_size, c.num_attention_heads, c.audio_num_attention_heads,
            c.attention_head_dim, c.audio_attention_head_dim, c.cross_attention_dim, c.audio_cross_attention_dim,
            c.gated_self_attention || c.gated_cross_attention, c.cross_attention_adaln, c.rope_interleaved,
            c.ff_bias, c.audio_ff_bias);
    }
    blocks["norm_out"]       = std::make_shared<LayerNorm>(c.hidden_size, 1e-6f, false, false);
    blocks["proj_out"]       = std::make_shared<Linear>(c.hidden_size, c.out_channels, true, true);
    blocks["audio_norm_out"] = std::make_shared<LayerNorm>(c.audio_hidden_size, 1e-6f, false, false);
    blocks["audio_proj_out"] = std::make_shared<Linear>(c.audio_hidden_size, c.audio_out_channels, true, true);
}

void LTXAVModelBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    auto param = [&](const std::string& name, int64_t dim, int64_t rows) {
        ggml_type type = GGML_TYPE_F32;
        // The prefix is joined to the name as it stands, so it must already end in its separator.
        // The name under `params` carries no prefix.
        auto it        = tensor_storage_map.find(prefix + name);
        if (it != tensor_storage_map.end()) {
            // A target type, when one is set, wins over the stored type; GGML_TYPE_COUNT marks it
            // as unset.
            type = it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
        }
        params[name] = ggml_new_tensor_2d(ctx, type, dim, rows);
    };
    param("scale_shift_table", config.hidden_size, 2);
    param("audio_scale_shift_table", config.audio_hidden_size, 2);
    if (config.has_keyframes_abs_pos_embedding) {
        param("keyframes_abs_pos_embedding", config.hidden_size, 1);
    }
}

ggml_tensor* LTXAVModelBlock::apply_keyframes_abs_pos_embedding(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                 int64_t tokens_per_frame) {
    auto it         = params.find("keyframes_abs_pos_embedding");
    const int64_t P = tokens_per_frame, N = x->ne[1];
    // A stream shorter than one frame is returned unchanged, since the slice below needs P tokens
    // to exist.
    if (!config.has_keyframes_abs_pos_embedding || it == params.end() || P <= 0 || N < P) {
        return x;
    }
    ggml_context* g   = ctx->ggml_ctx;
    // Tokens run through the width, then the height, then the frames, so the first P tokens are
    // exactly latent frame 0. With W = 4, H = 3 and F = 2, tokens 0 to 11 receive the vector and
    // 12 to 23 pass through. The single stored row is broadcast over the P tokens.
    ggml_tensor* head = ggml_add(g, ggml_ext_slice(ctx, x, 1, 0, P), as_f32(ctx, it->second)); // [hidden, P, B]
    // A single-frame latent has nothing left to append, and the slice from P to N would be empty.
    if (P == N) {
        return head;
    }
    return ggml_concat(g, head, ggml_ext_slice(ctx, x, 1, P, N), 1); // [hidden, N, B]
}

std::pair<ggml_tensor*, ggml_tensor*> LTXAVModelBlock::preprocess_contexts(GGMLRunnerContext* ctx,
                                                                           ggml_tensor* context,
                                                                           ggml_tensor* video_connector_pe,
                                                                           ggml_tensor* audio_connector_pe,
                                                                           bool audio_wanted) {
    if (context == nullptr) {
        return {nullptr, nullptr};
    }
    const int64_t width = context->ne[0], tokens = context->ne[1];
    const int64_t vdim = config.cross_attention_dim, adim = config.audio_cross_attention_dim;
    const int64_t caption = config.caption_channels;
    ggml_tensor* cv = nullptr;
    ggml_tensor* ca = nullptr;
    // The width alone tells how the context was packed. With the default configuration 4096 + 2048
    // = 6144 is split at 4096, 2 * 3840 = 7680 is split at 3840, and any other width is shared
    // whole by both streams. This test comes first, so it wins if both sums happen to be equal.
    if (width == vdim + adim) {
        // The conditioner's split output: video features, then audio features.
        cv = ggml_ext_slice(ctx, context, 0, 0, vdim);
        ca = audio_wanted ? ggml_ext_slice(ctx, context, 0, vdim, vdim + adim) : nullptr;
        // A connector with registers never returns fewer than 1024 tokens, so a context this long
        // is passed on as it is. A shorter one goes on to the width tests below.
        if (tokens >= kModelRefinedContextTokens) {
            return {cv, ca};
        }
    } else if (width == 2 * caption) {
        cv = ggml_ext_slice(ctx, context, 0, 0, caption);
        ca = audio_wanted ? ggml_ext_slice(ctx, context, 0, caption, 2 * caption) : nullptr;
    } else {
        cv = context;
        ca = audio_wanted ? context : nullptr;
    }
    // The width test decides for each half separately: a half whose width differs from its
    // connector's goes through unchanged, even when the connector exists.
    if (config.has_video_connector && cv->ne[0] == config.video_connector_dim) {
        auto connector = std::static_pointer_cast<Embeddings1DConnector>(blocks["video_embeddings_connector"]);
        cv             = connector->forward(ctx, cv, video_connector_pe, nullptr);
    }
    if (audio_wanted && config.has_audio_connector && ca != nullptr && ca->ne[0] == config.audio_connector_dim) {
        auto connector = std::static_pointer_cast<Embeddings1DConnector>(blocks["audio_embeddings_connector"]);
        ca             = connector->forward(ctx, ca, audio_connector_pe, nullptr);
    }
    return {cv, ca};
}

namespace {

// norm(x)·(1 + scale) + shift with (shift, scale) = table [dim, 2] + emb
// [dim, rows], then the projection: [out, tokens, B].
ggml_tensor* project_out(GGMLRunnerContext* ctx, GGMLBlock& model, ggml_tensor* x, ggml_tensor* table,
                         ggml_tensor* emb, const std::string& norm, const std::string& proj) {
    ggml_context* g    = ctx->ggml_ctx;
    const int64_t dim  = emb->ne[0], rows = emb->ne[1];
    // Serves only as the shape for the two repeats; its contents are never read.
    ggml_tensor* like  = ggml_new_tensor_3d(g, emb->type, dim, 2, rows);
    // The table is the same for every timestep and the embedding is the same for shift and scale,
    // so each is repeated along the axis it lacks before they are added.
    ggml_tensor* sum   = ggml_add(g, ggml_repeat(g, ggml_reshape_3d(g, as_f32(ctx, table), dim, 2, 1), like),
                                  ggml_repeat(g, ggml_reshape_3d(g, emb, dim, 1, rows), like)); // [dim, 2, rows]
    std::vector<ggml_tensor*> ss = ggml_ext_chunk(ctx, sum, 2, 1, true);                      // [dim, 1, rows]
    ggml_tensor* h     = unary(model, ctx, norm, x);
    // Chunk 0 is the shift and chunk 1 the scale, following the row order of the stored table;
    // swapping them would still run but give wrong output.
    h                  = ggml_ext_modulate(ctx, h, per_token(ctx, ss[0], h), per_token(ctx, ss[1], h));
    return unary(model, ctx, proj, h);
}

} // namespace

std::pair<ggml_tensor*, ggml_tensor*> LTXAVModelBlock::forward(
    GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax, ggml_tensor* timestep, ggml_tensor* audio_timestep,
    ggml_tensor* context, ggml_tensor* video_pe, ggml_tensor* audio_pe, ggml_tensor* video_cross_pe,
    ggml_tensor* audio_cross_pe, ggml_tensor* video_connector_pe, ggml_tensor* audio_connector_pe) {
    namespace cut = vx::ggml_graph_cut;
    ggml_context* g     = ctx->ggml_ctx;
    const LTXAVConfig& c = config;
    // Falls back before the checks, so a null here means that both timesteps are missing. The
    // checks must stay ahead of the first use of the tensors' extents.
    ggml_tensor* ta     = audio_timestep != nullptr ? audio_timestep : timestep;
    // The batch is folded into the channel extent: 256 channels with in_channels = 128 are a batch
    // of 2.
    require(vx != nullptr && vx->ne[3] % c.in_channels == 0,
            "the video latent's channel extent is not a multiple of the input channels");
    require(timestep != nullptr && ta != nullptr, "no timestep");
    require(ta->ne[0] == timestep->ne[0] || ta->ne[0] == 1,
            "the audio timesteps are neither one value nor as many as the video timesteps");

    // Video tokens.
    const int64_t W = vx->ne[0], H = vx->ne[1], F = vx->ne[2], B = vx->ne[3] / c.in_channels, N = W * H * F;
    // Flattening keeps the memory order, so the token at (f, y, x) gets index (f * H + y) * W + x.
    // The rotary tables are built in that same order, and changing one without the other would
    // give tokens the wrong positions.
    ggml_tensor* x = ggml_reshape_3d(g, vx, N, c.in_channels, B);
    // The permutation only changes the view, so the copy is needed to make the data contiguous for
    // the projection.
    x = ggml_cont(g, ggml_ext_torch_permute(ctx, x, 1, 0, 2, 3)); // [C, N, B]
    x = unary(*this, ctx, "patchify_proj", x);                  // [hidden, N, B]
    x = apply_keyframes_abs_pos_embedding(ctx, x, W * H);

    // Audio tokens.
    ggml_tensor* a = nullptr;
    const int64_t Ta = ax != nullptr ? ax->ne[1] : 0;
    if (has_elements(ax) && Ta >= 1) {
        // Brings the latent channels next to the mel bins, so that one frame becomes one token.
        // With 16 bins and 8 channels a token has 128 values, and bin 3 of channel 2 lands at 2 *
        // 16 + 3 = 35. This product has to equal audio_in_channels.
        a = ggml_cont(g, ggml_ext_torch_permute(ctx, ax, 0, 2, 1, 3));                 // [mel, Cl, Ta, B]
        a = ggml_reshape_3d(g, a, c.audio_mel_bins * c.audio_latent_channels, Ta, ax->ne[3]); // [mel·Cl, Ta, B]
        a = unary(*this, ctx, "audio_patchify_proj", a);                               // [audio hidden, Ta, B]
        if (!has_elements(a)) {
            a = nullptr;
        }
    }

    // Contexts.
    auto [cv, ca] = preprocess_contexts(ctx, context, video_connector_pe, audio_connector_pe, a != nullptr);
    // Without a separate audio context the audio side points at the video context, and both stay
    // null when there is no text at all.
    ca            = ca != nullptr ? ggml_cont(g, ca) : cv;

    // Timestep modulations.
    const float m = c.timestep_scale_multiplier;
    // With the default multiplier of 1000, a timestep of 0.5 enters the embedding as 500.
    auto [v_mod, v_emb] = adaln(*this, "adaln_single", ctx, ggml_ext_scale(ctx, timestep, m));
    auto [a_mod, a_emb] = adaln(*this, "audio_adaln_single", ctx, ggml_ext_scale(ctx, ta, m));
    ggml_tensor* p_v = nullptr;
    ggml_tensor* p_a = nullptr;
    if (c.cross_attention_adaln) {
        p_v = adaln(*this, "prompt_adaln_single", ctx, ggml_ext_scale(ctx, ta, m)).first;
        p_a = adaln(*this, "audio_prompt_adaln_single", ctx, ggml_ext_scale(ctx, ta, m)).first;
    }
    // A single audio value is repeated to the video's count, so the video-side modulations get one
    // entry per video timestep: 24 per-token timesteps and one audio value give 24 equal entries.
    ggml_tensor* t_b = ta->ne[0] == timestep->ne[0] ? ta : ggml_repeat(g, ta, timestep);
    const float gate = c.av_ca_timestep_scale_multiplier / c.timestep_scale_multiplier;
    ggml_tensor* vss = adaln(*this, "av_ca_video_scale_shift_adaln_single", ctx, t_b).first;
    ggml_tensor* a2v = adaln(*this, "av_ca_a2v_gate_adaln_single", ctx, ggml_ext_scale(ctx, t_b, gate)).first;
    ggml_tensor* ass = adaln(*this, "av_ca_audio_scale_shift_adaln_single", ctx, ta).first;
    ggml_tensor* v2a = adaln(*this, "av_ca_v2a_gate_adaln_single", ctx, ggml_ext_scale(ctx, ta, gate)).first;

    cut::mark_graph_cut(x, "ltxav.prelude", "vx");
    cut::mark_graph_cut(a, "ltxav.prelude", "ax");

    // Filled once and handed to each layer; a field left unset here would be missing from all of
    // them.
    BasicAVTransformerBlock::Inputs in;
    in.video_context    = cv;
    in.audio_context    = ca;
    in.video_timestep   = v_mod;
    in.audio_timestep   = a_mod;
    in.video_pe         = video_pe;
    in.audio_pe         = audio_pe;
    in.video_cross_pe   = video_cross_pe;
    in.audio_cross_pe   = audio_cross_pe;
    in.video_cross_ss   = vss;
    in.audio_cross_ss   = ass;
    in.a2v_gate         = a2v;
    in.v2a_gate         = v2a;
    in.video_prompt_emb = p_v;
    in.audio_prompt_emb = p_a;
    // Each layer reads both streams and replaces both, so the layers have to run in index order.
    // Their outputs are marked under the layer's own name, which keeps the cut points distinct.
    for (int64_t i = 0; i < c.num_layers; i++) {
        const std::string name = "transformer_blocks." + std::to_string(i);
        auto block             = std::static_pointer_cast<BasicAVTransformerBlock>(blocks[name]);
        std::tie(x, a)         = block->forward(ctx, x, a, in);
        cut::mark_graph_cut(x, "ltxav." + name, "vx");
        cut::mark_graph_cut(a, "ltxav." + name, "ax");
    }

    // Back to latent layout.
    ggml_tensor* vout = project_out(ctx, *this, x, params["scale_shift_table"], v_emb, "norm_out", "proj_out");
    // Undoes the flattening at the start: tokens become the fastest axis again, so the reshape
    // recovers W, H and F without moving data. The batch is folded back into the channel extent.
    vout = ggml_cont(g, ggml_ext_torch_permute(ctx, vout, 1, 0, 2, 3)); // [N, out, B]
    vout = ggml_reshape_4d(g, vout, W, H, F, c.out_channels * B);

    ggml_tensor* aout = nullptr;
    if (a != nullptr && Ta >= 1) {
        aout = project_out(ctx, *this, a, params["audio_scale_shift_table"], a_emb, "audio_norm_out",
                           "audio_proj_out"); // [audio out, Ta, B]
        if (has_elements(aout)) {
            // Reverses the audio token packing: each token is split into channels of mel bins,
            // then frames and channels trade places. The batch comes from the token stream, whose
            // third extent is B.
            aout = ggml_reshape_4d(g, aout, c.audio_mel_bins, c.audio_latent_channels, Ta, a->ne[2]);
            aout = ggml_cont(g, ggml_ext_torch_permute(ctx, aout, 0, 2, 1, 3)); // [mel, Ta, Cl, B]
        } else {
            aout = nullptr;
        }
    }
    return {vout, aout};
}

} // namespace LTXAV
