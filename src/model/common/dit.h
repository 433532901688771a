// Patch packing of the patch-based networks: a latent image (W, H, C, N) or
// video (W, H, T, C·N) becomes a sequence of patch tokens and back. Only
// reshapes, dimension swaps and copies are added to the graph.
//
// Tokens run patch column fastest, then patch row, then time. Inside a token
// the position in the patch is p = (t·ph + y)·pw + x, P = pt·ph·pw; with
// `channel_major` the feature is c·P + p, otherwise p·C + c. A packing and the
// unpacking with the same sizes, grid and flag restore the input exactly.
//
// Extents that are not multiples of their patch size are a broken contract
// with the caller (families pad before packing) and stop with an assertion.
#pragma once

#include <cstdint>

#include "core/graph/ggml_extend.h"

namespace DiT {

// x (W, H, C, N) -> (C·ph·pw, (H/ph)·(W/pw), N).
ggml_tensor* patchify(GGMLRunnerContext* ctx, ggml_tensor* x, int pw, int ph, bool channel_major);

// x (F, h·w, N) -> (w·pw, h·ph, F/(ph·pw), N).
ggml_tensor* unpatchify(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                        bool channel_major);

// x (W, H, T, C·N) with the channel fastest in dimension 3 ->
// (C·pt·ph·pw, (T/pt)·(H/ph)·(W/pw), N, 1).
ggml_tensor* patchify_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N,
                         bool channel_major);

// x (F, t_len·h_len·w_len, N) -> (w_len·pw, h_len·ph, t_len·pt, C·N), C = F/(pt·ph·pw).
ggml_tensor* unpatchify_3d(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t t_len, int64_t h_len, int64_t w_len,
                           int pt, int ph, int pw, bool channel_major);

} // namespace DiT
