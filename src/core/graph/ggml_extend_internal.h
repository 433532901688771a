// Shared between the graph-helper source files; not for network code.
#pragma once

#include "ggml.h"

// The dense-rows rule applied before every scaling.
ggml_tensor* vx_dense_rows(ggml_context* ctx, ggml_tensor* x);
