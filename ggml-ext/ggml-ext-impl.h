// Internal records of the extension layer, shared by its sources inside the
// tensor library (registry, plans, node order).
#pragma once

#include "ggml-ext.h"

#include <cstdint>
#include <string>
#include <vector>

// A registered operation: owned name, and the descriptor whose name points at it.
struct ggml_ext_op {
    std::string             name;
    struct ggml_ext_op_desc desc;
};

// A registered kernel: owned name, the descriptor whose name points at it, and
// its flags. Records live until process exit, their addresses are stable.
struct ggml_ext_kernel {
    std::string                 name;
    struct ggml_ext_kernel_desc desc;
    uint32_t                    flags;
};

// The device's kernels in priority order (highest first, ties in registration
// order), restricted to those for `op` (GGML_OP_COUNT: every op) and, with
// require_supports, to those having a supports callback. A snapshot: the
// callbacks may be called without holding the registry lock.
std::vector<const ggml_ext_kernel *> ggml_ext_kernels(ggml_backend_dev_t dev, int op, bool require_supports);

// True for a node of a registered operation.
bool ggml_ext_is_extension_node(const struct ggml_tensor * node);

// Whether computing the node has no effect beyond writing its own result.
// Without allow_view_src, a node that has a view source and is not one of the
// four view operations is never pure; with it, only the operation decides.
bool ggml_ext_is_pure(const struct ggml_tensor * node, bool allow_view_src);

// True for RESHAPE, VIEW, PERMUTE and TRANSPOSE.
bool ggml_ext_is_view_op(const struct ggml_tensor * node);

// Follows view sources to the end; the tensor itself when it has none.
const struct ggml_tensor * ggml_ext_ultimate_view_src(const struct ggml_tensor * tensor);
