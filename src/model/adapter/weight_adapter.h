// Run-time weight adapters (LoRA and its relatives) that patch weights or add
// low-rank outputs while a network's graph is built.
#pragma once

#include <cstddef>

class WeightAdapter {
public:
    virtual ~WeightAdapter() = default;

    // Extra graph nodes the adapter needs when it patches weights while a
    // graph is built; the runner adds them to its node count.
    virtual size_t get_extra_graph_size() = 0;
};
