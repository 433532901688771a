// The SVD video blocks of the UNet: structure and forwards.

#include "model/diffusion/sd/unet_video.h"

#include <memory>
#include <string>

#include "core/graph/ggml_extend.h"

// Builds the graph nodes of two UNet blocks that first run a spatial pass on each frame, then a
// pass along the frames, and blend the two results by a learned weight. The spatial result serves
// twice, as input of the temporal pass and as one side of the blend. Both forwards rely on the
// frames of a clip lying next to each other in the fourth extent, so that a plain reshape can
// split it into frames and clips. The constructors register sub-blocks by name and the forwards
// fetch them by the same names with an unchecked static cast, so name and type must change in both
// places together.
void AlphaBlender::init_params(ggml_context* ctx, const TensorStorageMap&, std::string) {
    // F32 whatever the checkpoint stores: one scalar read by a sigmoid.
    params["mix_factor"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* AlphaBlender::get_alpha(GGMLRunnerContext* ctx) {
    return ggml_sigmoid(ctx->ggml_ctx, params["mix_factor"]);
}

ggml_tensor* AlphaBlender::blend(GGMLRunnerContext* ctx, ggml_tensor* spatial, ggml_tensor* temporal) {
    ggml_context* g = ctx->ggml_ctx;
    // Rewrites the weighted sum as temporal + (spatial - temporal) · alpha, so alpha enters once.
    // With alpha 0.25, spatial 8 and temporal 4 this gives 4 + 4 · 0.25 = 5. Alpha must stay the
    // second operand, the one ggml_mul broadcasts.
    return ggml_add(g, temporal, ggml_mul(g, ggml_sub(g, spatial, temporal), get_alpha(ctx)));
}

VideoResBlock::VideoResBlock(int64_t channels, int64_t emb_channels, int64_t out_channels,
                             std::pair<int, int> kernel_size, int64_t, int dims)
    : ResBlock(channels, emb_channels, out_channels, kernel_size, dims, false, false) {
    // Input and output width are both out_channels, because this block reads the spatial block's
    // output and the blend needs equal shapes.
    blocks["time_stack"] =
        std::make_shared<ResBlock>(out_channels, emb_channels, out_channels, kernel_size, 3, true, false);
    blocks["time_mixer"] = std::make_shared<AlphaBlender>();
}

SpatialVideoTransformer::SpatialVideoTransformer(int64_t in_channels, int64_t n_head, int64_t d_head, int64_t depth,
                                                 int64_t context_dim, bool use_linear, int64_t time_depth,
                                                 int max_time_embed_period)
    : SpatialTransformer(in_channels, n_head, d_head, depth, context_dim, use_linear),
      max_time_embed_period(max_time_embed_period) {
    const int64_t inner_dim = n_head * d_head;
    // The forward walks both stacks with one index, so they need the same length.
    GGML_ASSERT(depth == time_depth);
    // The temporal blocks and the frame embedding are in_channels wide but meet tokens of width
    // n_head · d_head.
    GGML_ASSERT(in_channels == inner_dim);
    for (int64_t i = 0; i < depth; i++) {
        blocks["time_stack." + std::to_string(i)] =
            std::make_shared<BasicTransformerBlock>(in_channels, n_head, d_head, context_dim, true);
    }
    const int64_t time_embed_dim = in_channels * 4;
    blocks["time_pos_embed.0"]   = std::make_shared<Linear>(in_channels, time_embed_dim, true);
    blocks["time_pos_embed.2"]   = std::make_shared<Linear>(time_embed_dim, in_channels, true);
    blocks["time_mixer"]         = std::make_shared<AlphaBlender>();
}

ggml_tensor* VideoResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* emb, int num_video_frames) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t w      = x->ne[0];
    const int64_t h      = x->ne[1];
    const int64_t n      = x->ne[3];
    const int64_t frames = num_video_frames;
    GGML_ASSERT(frames > 0 && n % frames == 0);
    // A batch of 28 with 14 frames holds 2 clips.
    const int64_t clips = n / frames;

    ggml_tensor* s = ResBlock::forward(ctx, x, emb); // [W, H, C', N]
    const int64_t c = s->ne[2];
    s = ggml_reshape_4d(g, s, w * h, c, frames, clips);
    // Frames move to the second extent, beside the flattened pixels, so the temporal block
    // convolves over them. The permute only changes strides; ggml_cont makes the data contiguous
    // again.
    s = ggml_cont(g, ggml_permute(g, s, 0, 2, 1, 3)); // [W·H, F, C', B]

    // A single embedding shared by the batch is repeated, since the reshape below needs one column
    // per frame of each clip.
    if (emb->ne[1] != n) {
        emb = ggml_repeat_4d(g, emb, emb->ne[0], n, 1, 1);
    }
    ggml_tensor* e = ggml_reshape_3d(g, ggml_ext_cont(ctx, emb), emb->ne[0], frames, clips); // [emb, F, B]

    ggml_tensor* m = std::static_pointer_cast<ResBlock>(blocks["time_stack"])->forward(ctx, s, e);
    ggml_tensor* r = std::static_pointer_cast<AlphaBlender>(blocks["time_mixer"])->blend(ctx, s, m);

    // Swapping the two middle axes a second time undoes the first swap, and the reshape then
    // merges frames and clips back into N.
    r = ggml_cont(g, ggml_permute(g, r, 0, 2, 1, 3)); // [W·H, C', F, B]
    return ggml_reshape_4d(g, r, w, h, c, n);
}

ggml_tensor* SpatialVideoTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context,
                                              int timesteps) {
    ggml_context* g      = ctx->ggml_ctx;
    const int64_t width  = x->ne[0];
    const int64_t height = x->ne[1];
    const int64_t n      = x->ne[3];
    const int64_t pixels = width * height;
    const int64_t inner  = n_head * d_head;
    // Admits one clip only, which is why repeating the context once per pixel is enough for the
    // temporal batch.
    GGML_ASSERT(n == timesteps);
    auto unary = [&](const std::string& name) { return std::static_pointer_cast<UnaryBlock>(blocks[name]); };

    // The temporal blocks see the first frame's context, once per pixel.
    ggml_tensor* time_context = ggml_view_3d(g, context, context->ne[0], context->ne[1], 1, context->nb[1],
                                             context->nb[2], 0);
    time_context = ggml_repeat_4d(g, time_context, context->ne[0], context->ne[1], pixels, 1); // [ctx, L, W·H]

    // [W, H, C, N] <-> tokens [C, W·H, N].
    auto to_tokens = [&](ggml_tensor* t) {
        // Token y · W + x holds pixel (x, y); to_image depends on this order to restore the
        // picture.
        t = ggml_cont(g, ggml_permute(g, t, 1, 2, 0, 3)); // [C, W, H, N]
        return ggml_reshape_3d(g, t, t->ne[0], pixels, n);
    };
    auto to_image = [&](ggml_tensor* t) {
        const int64_t channels = t->ne[0];
        return ggml_reshape_4d(g, ggml_cont(g, ggml_transpose(g, t)), width, height, channels, n);
    };

    ggml_tensor* t = std::static_pointer_cast<GroupNorm32>(blocks["norm"])->forward(ctx, x);
    // The linear projection works on channel-first tokens, the other kind on the image layout, so
    // projection and reshape change places here and again at the end.
    if (use_linear) {
        t = unary("proj_in")->forward(ctx, to_tokens(t));
    } else {
        t = to_tokens(unary("proj_in")->forward(ctx, t));
    }
    // [D, W·H, N]

    // Frame positions 0 .. F-1, embedded like timesteps.
    ggml_tensor* frames = ggml_arange(g, 0.0f, (float)timesteps, 1.0f);
    ggml_tensor* emb    = ggml_ext_timestep_embedding(ctx, frames, (int)in_channels, max_time_embed_period, 1.0f);
    emb                 = unary("time_pos_embed.0")->forward(ctx, emb);
    emb                 = ggml_silu_inplace(g, emb);
    emb                 = unary("time_pos_embed.2")->forward(ctx, emb);    // [C, F]
    emb                 = ggml_reshape_3d(g, emb, emb->ne[0], 1, timesteps); // [C, 1, F]

    auto mixer = std::static_pointer_cast<AlphaBlender>(blocks["time_mixer"]);
    for (int64_t i = 0; i < depth; i++) {
        const std::string index = std::to_string(i);
        auto spatial  = std::static_pointer_cast<BasicTransformerBlock>(blocks["transformer_blocks." + index]);
        auto temporal = std::static_pointer_cast<BasicTransformerBlock>(blocks["time_stack." + index]);

        ggml_tensor* s     = spatial->forward(ctx, t, context); // [D, W·H, N]
        // The sum goes to a new tensor, so the blend below still sees s without the frame
        // embedding. The extent of 1 in emb spreads each frame's vector over its pixels.
        ggml_tensor* m     = ggml_add(g, s, emb);
        const int64_t clips = m->ne[2] / timesteps;
        // With 14 frames of 32x32 pixels, 14 sequences of 1024 tokens become 1024 sequences of 14,
        // so the temporal block relates one pixel's values across frames.
        m = ggml_reshape_4d(g, m, inner, pixels, timesteps, clips);
        m = ggml_cont(g, ggml_permute(g, m, 0, 2, 1, 3));          // [D, F, W·H, B]
        m = ggml_reshape_3d(g, m, inner, timesteps, pixels * clips); // one sequence of frames per pixel
        m = temporal->forward(ctx, m, time_context);
        m = ggml_reshape_4d(g, m, inner, timesteps, pixels, clips);
        m = ggml_cont(g, ggml_permute(g, m, 0, 2, 1, 3)); // [D, W·H, F, B]
        m = ggml_reshape_3d(g, m, inner, pixels, clips * timesteps);
        t = mixer->blend(ctx, s, m);
    }

    if (use_linear) {
        t = to_image(unary("proj_out")->forward(ctx, t));
    } else {
        t = unary("proj_out")->forward(ctx, to_image(t));
    }
    return ggml_add(g, t, x);
}
