// Frames of a clip in a video decoder's graphs: ranges of frames along the
// time axis ([W, H, T, C] graph tensors), nodes put in the graph as soon as
// they exist, and the frames a decode in several graphs carries from one
// graph to the next.
#pragma once

#include <cstdint>

#include "core/graph/ggml_extend.h"

// Frames [start, end) of x, contiguous (x itself when that is all of it).
ggml_tensor* clip_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t start, int64_t end);
// The last n frames of x (all of them when it has fewer).
ggml_tensor* clip_last_frames(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t n);

// Puts t (and what it reads) in the graph now. A graph that runs a clip piece
// by piece copies the frames a layer keeps as soon as its input is there
// (else that whole input stays until the next piece reads the copy), and
// joins a piece's output before the next piece starts (else every piece's
// last activations wait for the graph's end).
ggml_tensor* in_graph_now(GGMLRunnerContext* ctx, ggml_tensor* t);

// x [W, H, T, C] (F32) with n frames in front: `front` when given, else the
// carried `slot` [W, H, n, C], a tensor of `kept` (made of `type`, F32 or
// F16, when null; a half-precision slot is widened for the join). The slot
// then takes the n frames of the join before its last `trim` frames, written
// in place (rounded to its type) once the join has read it (the copy is put
// in the graph now, ahead of every later reader of the slot). Returns the
// join [W, H, n + T, C], F32.
ggml_tensor* join_carried_frames(GGMLRunnerContext* ctx, ggml_context* kept, ggml_tensor*& slot, ggml_tensor* front,
                                 ggml_tensor* x, int64_t n, int64_t trim, ggml_type type);
