// The LTX audio-video transformer blocks.

#include "model/diffusion/ltxav/ltxav_blocks.h"

namespace LTXAV {

namespace {

// Builds the ggml nodes for one layer of a transformer that carries a video and an audio token
// stream. Each modulation set is a learned table plus a timestep embedding, cut by get_ada_values
// into shifts, scales and gates. A sub-layer normalises its stream, shifts and scales it, runs,
// and has its output gated before the residual add. Video takes self-attention and text first,
// then audio does the same, then the streams exchange information and each ends with its
// feed-forward. The tables sit in params, so init_params has to run before forward reads them.
constexpr float kNormEps = 1e-6f; // the weightless norms in front of every sub-layer

ggml_tensor* rms(GGMLRunnerContext* ctx, ggml_tensor* x) { return ggml_rms_norm(ctx->ggml_ctx, x, kNormEps); }

// Shift and scale are fitted to the same x, so either both apply token by token or both broadcast.
ggml_tensor* modulate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_ext_modulate(ctx, x, per_token(ctx, shift, x), per_token(ctx, scale, x));
}

// x has to stay the first operand: ggml_mul repeats only its second one, and the gate has a single
// row per batch entry unless it is per token.
ggml_tensor* gate(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* g) {
    return ggml_mul(ctx->ggml_ctx, x, per_token(ctx, g, x));
}

// A table [dim, count] of the stored type, as F32 for the element-wise kernels.
ggml_tensor* f32(GGMLRunnerContext* ctx, ggml_tensor* t) {
    // Tables may be stored as F16 or BF16 (see init_params), while the embedding is added to them
    // element by element.
    return t->type == GGML_TYPE_F32 ? t : ggml_ext_cast_f32(ctx, t);
}

// The null test comes first because the other two read the tensor.
bool has_tokens(const ggml_tensor* t) { return t != nullptr && ggml_nelements(t) > 0 && t->ne[1] > 0; }

} // namespace

// Moves the timestep rows from the batch axis to the token axis when they line up. With x [dim,
// 1024, 1], a v of [dim, 1, 1024] becomes [dim, 1024, 1] and each token gets its own vector. A v
// of [dim, 1, 1] stays as it is and broadcasts over the tokens. For x [dim, 1024, 2], a v of [dim,
// 1, 2] also stays, one vector per batch entry. Any other row count reaches the element-wise op
// unchanged and fails ggml's repeat check there.
ggml_tensor* per_token(GGMLRunnerContext* ctx, ggml_tensor* v, const ggml_tensor* x) {
    if (v->ne[1] == 1 && v->ne[2] == x->ne[1] && x->ne[2] == 1) {
        return ggml_reshape_3d(ctx->ggml_ctx, ggml_cont(ctx->ggml_ctx, v), v->ne[0], v->ne[2], 1); // [dim, rows, 1]
    }
    return v;
}

// first + take must not exceed count, since the range is cut from the chunk list without a check.
// The width of emb must be exactly count·dim, or the reshape asserts; a caller that wants part of
// a table therefore slices the table first and passes the matching smaller count.
std::vector<ggml_tensor*> get_ada_values(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* emb, int64_t dim,
                                         int64_t count, int64_t first, int64_t take) {
    ggml_context* g = ctx->ggml_ctx;
    if (take < 0) {
        take = count - first;
    }
    const int64_t rows = emb->ne[1];
    ggml_tensor* e     = ggml_reshape_3d(g, ggml_cont(g, emb), dim, count, rows);            // [dim, count, rows]
    ggml_tensor* t     = ggml_reshape_3d(g, ggml_cont(g, f32(ctx, table)), dim, count, 1); // [dim, count, 1]
    // The embedding goes first because ggml_add takes the result's shape from its first operand:
    // the table, with one row, is repeated over the timestep rows.
    ggml_tensor* sum   = ggml_add(g, e, t);
    std::vector<ggml_tensor*> all = ggml_ext_chunk(ctx, sum, static_cast<int>(count), 1, true); // [dim, 1, rows] each
    // With count 9, first 6 and take 3 this returns vectors 6, 7 and 8; with count 6, first 0 and
    // the default take it returns 0 to 5.
    return std::vector<ggml_tensor*>(all.begin() + first, all.begin() + first + take);
}

// ---- adaLN-single ------------------------------------------------------------------------

AdaLayerNormSingle::AdaLayerNormSingle(int64_t dim, int64_t chunks) : dim(dim), chunks(chunks) {
    // The block keys are parts of the weight names, so renaming one breaks the match with the
    // checkpoint.
    blocks["emb.timestep_embedder"] = std::make_shared<TimestepEmbedder>(dim, 256);
    blocks["linear"]                = std::make_shared<Linear>(dim, chunks * dim, true, true);
}

std::pair<ggml_tensor*, ggml_tensor*> AdaLayerNormSingle::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    auto embedder  = std::static_pointer_cast<TimestepEmbedder>(blocks["emb.timestep_embedder"]);
    ggml_tensor* e = embedder->forward(ctx, t);                                  // [dim, rows]
    // The SiLU is applied only on the way into the projection; the embedding returned as the
    // second value is the one before it.
    ggml_tensor* m = unary(*this, ctx, "linear", ggml_silu(ctx->ggml_ctx, e)); // [chunks·dim, rows]
    return {m, e};
}

// ---- attention ---------------------------------------------------------------------------

CrossAttention::CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                               bool rope_interleaved)
    : heads(heads), dim_head(dim_head), rope_interleaved(rope_interleaved) {
    // The attention width is independent of both input widths. Queries come from query_dim, keys
    // and values from context_dim, and "to_out.0" returns to query_dim, which lets streams of
    // different widths attend to each other.
    const int64_t inner = heads * dim_head;
    blocks["q_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["k_norm"]    = std::make_shared<RMSNorm>(inner, 1e-5f);
    blocks["to_q"]      = std::make_shared<Linear>(query_dim, inner);
    blocks["to_k"]      = std::make_shared<Linear>(context_dim, inner);
    blocks["to_v"]      = std::make_shared<Linear>(context_dim, inner);
    if (gated) {
        // Registered only when gated; forward decides whether to gate by looking for this key, so
        // no separate flag has to be kept in step with it.
        blocks["to_gate_logits"] = std::make_shared<Linear>(query_dim, heads);
    }
    blocks["to_out.0"] = std::make_shared<Linear>(inner, query_dim);
}

// Rotates the heads while they are still packed in one hidden vector, before the attention splits
// them.
ggml_tensor* apply_hidden_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, int64_t heads,
                               int64_t dim_head, bool interleaved) {
    GGML_ASSERT(x->ne[0] == heads * dim_head && "x->ne[0] == heads * dim_head");
    ggml_context* g   = ctx->ggml_ctx;
    const int64_t N   = x->ne[1], B = x->ne[2];
    // Heads lie next to each other inside a token, so this reshape alone puts head h of token t in
    // row t·heads + h, the order of the table. With 32 heads, head 5 of token 2 is row 69. No
    // permute is needed, and adding one would pair heads with the wrong table rows.
    ggml_tensor*  row = ggml_reshape_4d(g, ggml_cont(g, x), dim_head, 1, heads * N, B); // [Dh, 1, heads·N, B]
    ggml_tensor*  out = ggml_ext_rope_apply(ctx, row, table, interleaved);              // [Dh, heads·N, B]
    return ggml_reshape_3d(g, ggml_cont(g, out), heads * dim_head, N, B);               // [inner, N, B]
}

ggml_tensor* CrossAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                                     ggml_tensor* table_q, ggml_tensor* table_k) {
    ggml_context* g  = ctx->ggml_ctx;
    // Without a context the stream attends to itself: keys and values are then projected from x.
    ggml_tensor*  kv = context != nullptr ? context : x;
    // The RMS norm runs over the whole width of heads·dim_head, before the split into heads, and
    // before the rotation below.
    ggml_tensor*  q  = unary(*this, ctx, "q_norm", unary(*this, ctx, "to_q", x));  // [inner, Lq, B]
    ggml_tensor*  k  = unary(*this, ctx, "k_norm", unary(*this, ctx, "to_k", kv)); // [inner, Lk, B]
    ggml_tensor*  v  = unary(*this, ctx, "to_v", kv);
    // Only queries and keys are rotated, since position acts through their dot product; the values
    // stay as projected. Without table_q nothing is rotated, even if table_k is given. Two tables
    // are needed when the token counts of the two sides differ.
    if (table_q != nullptr) {
        q = apply_hidden_rope(ctx, q, table_q, heads, dim_head, rope_interleaved);
        k = apply_hidden_rope(ctx, k, table_k != nullptr ? table_k : table_q, heads, dim_head, rope_interleaved);
    }
    ggml_tensor* o = ggml_ext_attention_ext(ctx, q, k, v, heads, mask, false, ctx->flash_attn_enabled, 1.0f);
    // [inner, Lq, B]
    if (blocks.count("to_gate_logits") != 0) {
        const int64_t L = o->ne[1], B = o->ne[2];
        // The logits come from the layer input x, not from the attention output, so there is one
        // per head and query token.
        ggml_tensor* gl = unary(*this, ctx, "to_gate_logits", x); // [heads, Lq, B]
        // Twice the sigmoid lies between 0 and 2, and a logit of 0 gives exactly 1, which leaves
        // the head unchanged.
        gl = ggml_scale(g, ggml_sigmoid(g, gl), 2.0f);
        // The leading extent of 1 lets one gate value broadcast over the dim_head entries of its
        // head.
        gl = ggml_reshape_4d(g, gl, 1, heads, L, B);
        o  = ggml_reshape_4d(g, ggml_cont(g, o), dim_head, heads, L, B);
        o  = ggml_reshape_3d(g, ggml_mul(g, o, gl), heads * dim_head, L, B);
    }
    return unary(*this, ctx, "to_out.0", o); // [query_dim, Lq, B]
}

// ---- audio-video layer -------------------------------------------------------------------

BasicAVTransformerBlock::BasicAVTransformerBlock(int64_t video_dim, int64_t audio_dim, int64_t video_heads,
                                                 int64_t audio_heads, int64_t video_dim_head, int64_t audio_dim_head,
                                                 int64_t video_context_dim, int64_t audio_context_dim,
                                                 bool gated_attention, bool cross_attention_adaln,
                                                 bool rope_interleaved, bool ff_bias, bool audio_ff_bias)
    : video_dim(video_dim),
      audio_dim(audio_dim),
      video_context_dim(video_context_dim),
      audio_context_dim(audio_context_dim),
      cross_attention_adaln(cross_attention_adaln) {
    // One flag gates all six attentions of the layer.
    const bool gated      = gated_attention;
    // Only the video self-attention takes the configurable rotary layout; the others use split
    // halves. The two text attentions are called without tables, so the setting has no effect on
    // them.
    blocks["attn1"]       = std::make_shared<CrossAttention>(video_dim, video_dim, video_heads, video_dim_head,
                                                             gated, rope_interleaved);
    blocks["audio_attn1"] = std::make_shared<CrossAttention>(audio_dim, audio_dim, audio_heads, audio_dim_head,
                                                             gated, false);
    blocks["attn2"]       = std::make_shared<CrossAttention>(video_dim, video_context_dim, video_heads,
                                                             video_dim_head, gated, false);
    blocks["audio_attn2"] = std::make_shared<CrossAttention>(audio_dim, audio_context_dim, audio_heads,
                                                             audio_dim_head, gated, false);
    // Both cross-modal attentions work in the audio geometry.
    blocks["audio_to_video_attn"] = std::make_shared<CrossAttention>(video_dim, audio_dim, audio_heads,
                                                                     audio_dim_head, gated, false);
    // Because both directions share audio_heads and audio_dim_head, the same pair of cross tables
    // serves as query and key table in one direction and as key and query table in the other.
    blocks["video_to_audio_attn"] = std::make_shared<CrossAttention>(audio_dim, video_dim, audio_heads,
                                                                     audio_dim_head, gated, false);
    blocks["ff"]       = std::make_shared<FeedForward>(video_dim, video_dim, 4, FeedForward::Activation::GELU, false,
                                                 ff_bias);
    blocks["audio_ff"] = std::make_shared<FeedForward>(audio_dim, audio_dim, 4, FeedForward::Activation::GELU, false,
                                                       audio_ff_bias);
}

// The names are appended to prefix as they stand, so prefix must already end in its separator.
void BasicAVTransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                          std::string prefix) {
    auto table = [&](const std::string& name, int64_t dim, int64_t rows) {
        ggml_type type = GGML_TYPE_F32;
        auto it        = tensor_storage_map.find(prefix + name);
        if (it != tensor_storage_map.end()) {
            // A target type set for the tensor wins over its stored type; GGML_TYPE_COUNT marks
            // that none was set.
            const ggml_type stored =
                it->second.target_type != GGML_TYPE_COUNT ? it->second.target_type : it->second.type;
            // Only the two half-precision types are kept. Any other type, quantised ones included,
            // falls back to F32.
            if (stored == GGML_TYPE_F16 || stored == GGML_TYPE_BF16) {
                type = stored;
            }
        }
        params[name] = ggml_new_tensor_2d(ctx, type, dim, rows);
    };
    // Rows 0 to 2 are shift, scale and gate of the self-attention, rows 3 to 5 those of the
    // feed-forward. Rows 6 to 8 exist only with cross-attention adaLN and serve the text
    // attention. forward uses the same count, and the two must agree.
    const int64_t n = cross_attention_adaln ? 9 : 6;
    table("scale_shift_table", video_dim, n);
    table("audio_scale_shift_table", audio_dim, n);
    if (cross_attention_adaln) {
        // The prompt tables are as wide as the stream but are applied to the text context, so the
        // element-wise shift and scale need equal widths.
        ggml_block_require(video_context_dim == video_dim, prefix + "prompt_scale_shift_table",
                           "video_context_dim == video_dim");
        ggml_block_require(audio_context_dim == audio_dim, prefix + "audio_prompt_scale_shift_table",
                           "audio_context_dim == audio_dim");
        table("prompt_scale_shift_table", video_dim, 2);
        table("audio_prompt_scale_shift_table", audio_dim, 2);
    }
    // Four rows of scale and shift for the two directions, and a fifth for the gate of the
    // direction that writes into this stream.
    table("scale_shift_table_a2v_ca_audio", audio_dim, 5);
    table("scale_shift_table_a2v_ca_video", video_dim, 5);
}

ggml_tensor* BasicAVTransformerBlock::apply_text_cross_attention(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                 ggml_tensor* context, const std::string& attention,
                                                                 ggml_tensor* table, ggml_tensor* prompt_table,
                                                                 ggml_tensor* emb, ggml_tensor* prompt_emb,
                                                                 int64_t dim, ggml_tensor* mask) {
    auto attn = std::static_pointer_cast<CrossAttention>(blocks[attention]);
    if (!cross_attention_adaln) {
        // Without adaLN the text attention has no modulation and no gate; table, emb and the
        // prompt arguments are not read.
        return attn->forward(ctx, rms(ctx, x), context, mask, nullptr, nullptr);
    }
    // The count can be the literal 9 because this point is reached only with cross-attention
    // adaLN, where the table has nine rows.
    std::vector<ggml_tensor*> m = get_ada_values(ctx, table, emb, dim, 9, 6, 3); // shift, scale, gate
    ggml_tensor* h              = modulate(ctx, rms(ctx, x), m[0], m[1]);
    if (prompt_table != nullptr && prompt_emb != nullptr) {
        std::vector<ggml_tensor*> p = get_ada_values(ctx, prompt_table, prompt_emb, dim, 2, 0);
        // The per-token rule is applied against the context here: one prompt row broadcasts over
        // the text tokens, while several rows on a batch of 1 must equal the number of text
        // tokens, not of stream tokens.
        context                     = modulate(ctx, context, p[0], p[1]);
    }
    return gate(ctx, attn->forward(ctx, h, context, mask, nullptr, nullptr), m[2]);
}

std::pair<ggml_tensor*, ggml_tensor*> BasicAVTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* video,
                                                                       ggml_tensor* audio, const Inputs& in) {
    ggml_context* g = ctx->ggml_ctx;
    const int64_t n = cross_attention_adaln ? 9 : 6;
    auto attention  = [&](const char* name) { return std::static_pointer_cast<CrossAttention>(blocks[name]); };
    auto ff         = [&](const char* name) { return std::static_pointer_cast<FeedForward>(blocks[name]); };
    ggml_tensor* xv = video;
    ggml_tensor* xa = audio;

    // Video self-attention and text cross-attention.
    std::vector<ggml_tensor*> V = get_ada_values(ctx, params["scale_shift_table"], in.video_timestep, video_dim, n, 0);
    ggml_tensor* y = attention("attn1")->forward(ctx, modulate(ctx, rms(ctx, xv), V[0], V[1]), nullptr,
                                                 in.self_attention_mask, in.video_pe, nullptr);
    xv = ggml_add(g, xv, gate(ctx, y, V[2])); // [video_dim, N, B]
    // Reads xv after the self-attention was added, so the text attention works on the updated
    // stream.
    xv = ggml_add(g, xv,
                  apply_text_cross_attention(ctx, xv, in.video_context, "attn2", params["scale_shift_table"],
                                             cross_attention_adaln ? params["prompt_scale_shift_table"] : nullptr,
                                             in.video_timestep, in.video_prompt_emb, video_dim, in.text_mask));

    // Without audio tokens the exchanges are skipped too, and the audio argument is returned as it
    // came.
    if (has_tokens(xa)) {
        std::vector<ggml_tensor*> A =
            get_ada_values(ctx, params["audio_scale_shift_table"], in.audio_timestep, audio_dim, n, 0);
        y  = attention("audio_attn1")->forward(ctx, modulate(ctx, rms(ctx, xa), A[0], A[1]), nullptr, nullptr,
                                               in.audio_pe, nullptr);
        xa = ggml_add(g, xa, gate(ctx, y, A[2])); // [audio_dim, A, B]
        xa = ggml_add(g, xa,
                      apply_text_cross_attention(
                          ctx, xa, in.audio_context, "audio_attn2", params["audio_scale_shift_table"],
                          cross_attention_adaln ? params["audio_prompt_scale_shift_table"] : nullptr,
                          in.audio_timestep, in.audio_prompt_emb, audio_dim, in.text_mask));

        // Both exchanges read the streams as they were before either of them.
        ggml_tensor* nv = rms(ctx, xv);
        // nv and na are kept as snapshots because xv is updated by the first exchange below;
        // taking the norm of xv again for the second one would feed audio that has just been mixed
        // in back to the audio stream.
        ggml_tensor* na = rms(ctx, xa);
        ggml_tensor* video_table = params["scale_shift_table_a2v_ca_video"];
        ggml_tensor* audio_table = params["scale_shift_table_a2v_ca_audio"];
        // Rows 0 .. 3: scale and shift of the audio-to-video input, then of the video-to-audio input.
        std::vector<ggml_tensor*> CV =
            get_ada_values(ctx, ggml_ext_slice(ctx, video_table, 1, 0, 4), in.video_cross_ss, video_dim, 4, 0);
        std::vector<ggml_tensor*> CA =
            get_ada_values(ctx, ggml_ext_slice(ctx, audio_table, 1, 0, 4), in.audio_cross_ss, audio_dim, 4, 0);

        // These rows hold scale before shift, the reverse of the main tables, hence index 1 in the
        // shift position and 0 in the scale position. Video supplies the queries, so its cross
        // table comes first and the audio one rotates the keys.
        ggml_tensor* o = attention("audio_to_video_attn")
                             ->forward(ctx, modulate(ctx, nv, CV[1], CV[0]), modulate(ctx, na, CA[1], CA[0]),
                                       nullptr, in.video_cross_pe, in.audio_cross_pe);
        // The gate has an embedding of its own, one vector wide, so row 4 is sliced off and split
        // with a count of 1.
        ggml_tensor* a2v =
            get_ada_values(ctx, ggml_ext_slice(ctx, video_table, 1, 4, 5), in.a2v_gate, video_dim, 1, 0)[0];
        xv = ggml_add(g, xv, gate(ctx, o, a2v));

        // The roles swap: audio queries read video keys and values, with rows 2 and 3 of each
        // table and the rotary tables exchanged.
        o = attention("video_to_audio_attn")
                ->forward(ctx, modulate(ctx, na, CA[3], CA[2]), modulate(ctx, nv, CV[3], CV[2]), nullptr,
                          in.audio_cross_pe, in.video_cross_pe);
        ggml_tensor* v2a =
            get_ada_values(ctx, ggml_ext_slice(ctx, audio_table, 1, 4, 5), in.v2a_gate, audio_dim, 1, 0)[0];
        xa = ggml_add(g, xa, gate(ctx, o, v2a));

        // Runs after the exchange, so the audio feed-forward sees what came from the video; it
        // normalises xa afresh instead of reusing na.
        y  = ff("audio_ff")->forward(ctx, modulate(ctx, rms(ctx, xa), A[3], A[4]));
        xa = ggml_add(g, xa, gate(ctx, y, A[5]));
    }

    // The video feed-forward comes last and runs with or without audio. With audio, its input
    // already contains the gated audio-to-video output.
    y  = ff("ff")->forward(ctx, modulate(ctx, rms(ctx, xv), V[3], V[4]));
    xv = ggml_add(g, xv, gate(ctx, y, V[5]));
    return {xv, xa};
}

} // namespace LTXAV
