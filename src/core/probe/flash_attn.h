// Automatic choice of flash attention per back-end.
#pragma once

#include <cstdint>

#include "core/probe/backend_probe.h"

// Whether flash attention should be on for the back-end: by back-end kind, or
// by a timed probe against plain attention. Logs the decision; never throws.
bool vx_probe_flash_attention(ggml_backend_t backend, int n_threads);

// Fills a probe graph with 4-head attention over q [4*D, L, 1] with k and v of
// the same shape, no mask; the output is null when flash was asked for and the
// back-end cannot run it.
void build_flash_attention_probe(BackendProbeGraph& graph, ggml_backend_t backend, int64_t seq_len,
                                 int64_t head_size, bool flash);
