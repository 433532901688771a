/*
 * Cuts frame ranges out of [W, H, T, C] graph tensors and joins carried frames in front of a new
 * piece. The functions only describe graph nodes; data moves when the graph is computed.
 * join_carried_frames both reads and overwrites its slot within one graph, so the order in which
 * its nodes enter the graph matters.
 */
#include "model/vae/clip_frames.h"

ggml_tensor* clip_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end) {
    if (start == 0 && end == x->ne[2]) {
        return x;
    }
    return ggml_ext_slice(ctx, x, 2, start, end);
}

ggml_tensor* clip_last_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n) {
    const int64_t t = x->ne[2];
    // With n = 2, five frames give the range [3, 5), while a single frame gives [0, 1).
    return clip_frames(ctx, x, t > n ? t - n : 0, t);
}

ggml_tensor* in_graph_now(GGMLRunnerContext* ctx, ggml_tensor* t) {
    if (ctx->graph != nullptr && t != nullptr) {
        ggml_build_forward_expand(ctx->graph, t);
    }
    return t;
}

ggml_tensor* join_carried_frames(GGMLRunnerContext* ctx, ggml_context* kept, ggml_tensor*& slot, ggml_tensor* front,
                                 ggml_tensor* x, int64_t n, int64_t trim, ggml_type type) {
    GGML_ASSERT(ctx->graph != nullptr && x->type == GGML_TYPE_F32 && n >= 1 && trim >= 0 && trim <= x->ne[2]);
    ggml_context* g = ctx->ggml_ctx;
    if (slot == nullptr) {
        GGML_ASSERT(type == GGML_TYPE_F32 || type == GGML_TYPE_F16);
        // Only described here: the slot needs memory before the graph is computed. It is made even
        // when front is given, since the join's frames are written to it below.
        slot = ggml_new_tensor_4d(kept, type, x->ne[0], x->ne[1], n, x->ne[3]);
    }
    GGML_ASSERT(slot->ne[0] == x->ne[0] && slot->ne[1] == x->ne[1] && slot->ne[2] == n && slot->ne[3] == x->ne[3]);
    ggml_tensor* joined = nullptr;
    if (front == nullptr && slot->type != GGML_TYPE_F32) {
        // Widened where it goes: x behind n zero frames, the slot's frames
        // copied over those (no widened copy of the slot beside the join).
        ggml_tensor* padded = ggml_ext_pad_ext(ctx, x, 0, 0, 0, 0, static_cast<int>(n), 0, 0, 0);
        ggml_tensor* head   = ggml_view_4d(g, padded, x->ne[0], x->ne[1], n, x->ne[3], padded->nb[1], padded->nb[2],
                                           padded->nb[3], 0);
        ggml_tensor* filled = ggml_cpy(g, slot, head);
        // The whole join, read after the copy.
        joined = ggml_view_4d(g, filled, padded->ne[0], padded->ne[1], padded->ne[2], padded->ne[3], padded->nb[1],
                              padded->nb[2], padded->nb[3], 0);
    } else {
        joined = ggml_concat(g, front != nullptr ? front : slot, x, 2);
    }
    // [W, H, n + T, C]
    GGML_ASSERT(joined->ne[2] == n + x->ne[2]);
    // With n = 2, four new frames and trim = 0, the join has 6 frames and the view starts at 4;
    // trim = 1 moves it to 3. With one new frame it starts at 1, so one older frame is kept beside
    // the new one. trim <= T keeps the offset from going negative.
    ggml_tensor* kept_frames = ggml_view_4d(g, joined, x->ne[0], x->ne[1], n, x->ne[3], joined->nb[1], joined->nb[2],
                                            joined->nb[3], (joined->ne[2] - trim - n) * joined->nb[2]);
    // Rounded to the slot's precision where it is written.
    ggml_build_forward_expand(ctx->graph, ggml_cpy(g, kept_frames, slot));
    return joined;
}
