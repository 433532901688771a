// The blocks of the LTX audio-video transformer: the adaLN-single modulation
// source, the attention with normalised queries and keys, rotary tables and
// optional per-head gates, and the layer that carries the video and audio
// token streams side by side.
//
// Token streams are [dim, tokens, batch]. A modulation embedding holds
// `count` vectors per timestep row: [count·dim, rows], rows the batch or one
// per token. A shift, scale or gate [dim, 1, rows] whose rows match the
// tokens of a batch-1 stream applies token by token; otherwise it broadcasts
// over the tokens of each batch entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/diffusion/ltxav/ltxav_config.h"

namespace LTXAV {

// Timestep t [rows] -> (modulation [chunks·dim, rows], embedded timestep
// [dim, rows]): "emb.timestep_embedder" (256 sinusoidal channels), then the
// F32 "linear" over its SiLU.
class AdaLayerNormSingle : public GGMLBlock {
public:
    int64_t dim;
    int64_t chunks;

    AdaLayerNormSingle(int64_t dim, int64_t chunks);

    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t);
};

// Multi-head attention: RMS-normalised queries and keys ("q_norm", "k_norm",
// eps 1e-5), rotated by a table when one is given, and with `gated` the
// output of head h times 2·sigmoid of "to_gate_logits"(x) before "to_out.0".
class CrossAttention : public GGMLBlock {
public:
    int64_t heads;
    int64_t dim_head;
    bool rope_interleaved;

    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated,
                   bool rope_interleaved);

    // x [query_dim, tokens, B], context [context_dim, tokens_c, B] or null
    // (self-attention), mask null or additive; table_q rotates the queries
    // and table_k (table_q when null) the keys -> [query_dim, tokens, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* table_q, ggml_tensor* table_k);
};

// x [heads·dim_head, N, B] rotated by `table` [2, 2, pairs, heads·N] (row
// t·heads + h for head h of token t): split halves of each head, or adjacent
// pairs when `interleaved` -> [heads·dim_head, N, B].
ggml_tensor* apply_hidden_rope(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* table, int64_t heads,
                               int64_t dim_head, bool interleaved);

// Vectors first .. first + take - 1 (take < 0: to the end) of table [dim,
// count] plus emb [count·dim, rows], each [dim, 1, rows].
std::vector<ggml_tensor*> get_ada_values(GGMLRunnerContext* ctx, ggml_tensor* table, ggml_tensor* emb, int64_t dim,
                                         int64_t count, int64_t first, int64_t take = -1);

// v·gate (or modulate(v, shift, scale)) with the per-token rule against x.
ggml_tensor* per_token(GGMLRunnerContext* ctx, ggml_tensor* v, const ggml_tensor* x);

class BasicAVTransformerBlock : public GGMLBlock {
public:
    int64_t video_dim;
    int64_t audio_dim;
    int64_t video_context_dim;
    int64_t audio_context_dim;
    bool cross_attention_adaln;

    BasicAVTransformerBlock(int64_t video_dim, int64_t audio_dim, int64_t video_heads, int64_t audio_heads,
                            int64_t video_dim_head, int64_t audio_dim_head, int64_t video_context_dim,
                            int64_t audio_context_dim, bool gated_attention, bool cross_attention_adaln,
                            bool rope_interleaved, bool ff_bias, bool audio_ff_bias);

    // The scale-shift tables, in the type the checkpoint stores them (F32
    // when it has none): "scale_shift_table" [video_dim, n] and
    // "audio_scale_shift_table" [audio_dim, n] (n = 9 with cross-attention
    // adaLN, else 6), the prompt tables [dim, 2] with it, and the
    // cross-modal tables "scale_shift_table_a2v_ca_video" [video_dim, 5] and
    // "scale_shift_table_a2v_ca_audio" [audio_dim, 5]. The prompt tables
    // modulate the text contexts, so with them a context of another width
    // than its stream is refused (a runtime error naming the prompt table).
    void init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) override;

    // The modulation sources and rotary tables of one evaluation; a null
    // audio stream (or one without tokens) runs the video path alone and
    // leaves every audio argument unread.
    struct Inputs {
        ggml_tensor* video_context        = nullptr; // [video_context_dim, tokens, B]
        ggml_tensor* audio_context        = nullptr; // [audio_context_dim, tokens, B]
        ggml_tensor* text_mask            = nullptr;
        ggml_tensor* video_timestep       = nullptr; // [n·video_dim, rows]
        ggml_tensor* audio_timestep       = nullptr; // [n·audio_dim, rows]
        ggml_tensor* video_pe             = nullptr;
        ggml_tensor* audio_pe             = nullptr;
        ggml_tensor* video_cross_pe       = nullptr;
        ggml_tensor* audio_cross_pe       = nullptr;
        ggml_tensor* video_cross_ss       = nullptr; // [4·video_dim, rows]
        ggml_tensor* audio_cross_ss       = nullptr; // [4·audio_dim, rows]
        ggml_tensor* a2v_gate             = nullptr; // [video_dim, rows]
        ggml_tensor* v2a_gate             = nullptr; // [audio_dim, rows]
        ggml_tensor* video_prompt_emb     = nullptr; // [2·video_dim, rows] or null
        ggml_tensor* audio_prompt_emb     = nullptr; // [2·audio_dim, rows] or null
        ggml_tensor* self_attention_mask  = nullptr;
    };

    // (video [video_dim, N, B], audio [audio_dim, A, B] or the audio argument unchanged).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio,
                                                  const Inputs& in);

private:
    // The text cross-attention's gated output (not yet added to x).
    ggml_tensor* apply_text_cross_attention(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                            const std::string& attention, ggml_tensor* table,
                                            ggml_tensor* prompt_table, ggml_tensor* emb, ggml_tensor* prompt_emb,
                                            int64_t dim, ggml_tensor* mask);
};

} // namespace LTXAV
