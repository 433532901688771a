// The graph record of the installed tensor library as the graph utilities
// read and write it. A tensor library whose graph record differs must fail to
// build here instead of having its graphs misread.
#pragma once

#include "ggml-impl.h"

#include <cstddef>

static_assert(sizeof(void *) == 8, "the graph utilities expect a 64-bit target");

static_assert(offsetof(struct ggml_hash_set, size) == 0, "ggml_hash_set layout changed");
static_assert(offsetof(struct ggml_hash_set, used) == 8, "ggml_hash_set layout changed");
static_assert(offsetof(struct ggml_hash_set, keys) == 16, "ggml_hash_set layout changed");
static_assert(sizeof(struct ggml_hash_set) == 24, "ggml_hash_set layout changed");

static_assert(offsetof(struct ggml_cgraph, size) == 0, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, n_nodes) == 4, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, n_leafs) == 8, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, nodes) == 16, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, grads) == 24, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, grad_accs) == 32, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, leafs) == 40, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, use_counts) == 48, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, visited_hash_set) == 56, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, order) == 80, "ggml_cgraph layout changed");
static_assert(offsetof(struct ggml_cgraph, uid) == 88, "ggml_cgraph layout changed");
static_assert(sizeof(struct ggml_cgraph) == 96, "ggml_cgraph layout changed");
