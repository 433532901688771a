// Cut-plan figures for a synthetic 20k-node graph (a chain of blocks of 100
// nodes, each block a cut group, with a weight per node): the time to build
// the plan (fingerprint, whole-graph and per-segment measuring) next to the
// time of a cache hit (fingerprint and match), which every graph run pays.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace gc = vx::ggml_graph_cut;

namespace {

using Clock = std::chrono::steady_clock;

// One multiplication per node, each with a weight of its own, so the finished graph holds 20000
// computed nodes.
constexpr int kNodes         = 20000;
// 20000 / 100 gives 200 blocks, named blocks.0 to blocks.199.
constexpr int kNodesPerBlock = 100;

struct Network {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    gc::ParamTensorSet params;

    Network() {
        // The chain needs one input, 20000 weights and 20000 products, 40001 tensors in all; the
        // extra 16 leave a little room.
        const size_t tensors    = 2 * kNodes + 16;
        // The last field turns data allocation off, so the context holds tensor headers and the
        // graph but no values. The graph overhead must be computed with the same size and flag as
        // the graph created below, or the context could run out of room.
        ggml_init_params init   = {tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(3 * kNodes, false),
                                   nullptr, true};
        ctx                     = ggml_init(init);
        ggml_tensor* h          = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 16);
        ggml_set_name(h, "input");
        for (int i = 0; i < kNodes; ++i) {
            ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256);
            ggml_format_name(w, "blocks.%d.w.%d", i / kNodesPerBlock, i % kNodesPerBlock);
            params.insert(w);
            h = ggml_mul(ctx, h, w);
            // The last node of a block closes its group, so i = 99 marks the end of blocks.0. The
            // very last node is left unmarked because no segment follows it, which makes 199 cuts.
            if (i % kNodesPerBlock == kNodesPerBlock - 1 && i != kNodes - 1) {
                gc::mark_graph_cut(h, "blocks." + std::to_string(i / kNodesPerBlock), "out");
            }
        }
        gf = ggml_new_graph_custom(ctx, 3 * kNodes, false);
        ggml_build_forward_expand(gf, h);
    }
    ~Network() { ggml_free(ctx); }
};

} // namespace

int main() {
    ggml_backend_t backend = vx_backend_cpu_init();
    Network net;

    auto start           = Clock::now();
    // Built without a cache, so this time covers the whole construction.
    const gc::Plan built = gc::build_plan(backend, net.gf, net.params, nullptr);
    const double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    gc::PlanCache cache;
    // This untimed call fills the empty cache, so the loop below can measure hits alone.
    gc::resolve_plan(backend, net.gf, &cache, net.params, nullptr);
    std::vector<double> hits;
    for (int i = 0; i < 50; ++i) {
        start             = Clock::now();
        const gc::Plan& p = gc::resolve_plan(backend, net.gf, &cache, net.params, nullptr);
        hits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // A hit must return the entry at the front of the cache; any other address means the
        // sample did not time a lookup, so the run stops.
        if (&p != &cache.front()) {
            std::printf("unexpected cache miss\n");
            return 1;
        }
    }
    std::sort(hits.begin(), hits.end());

    std::printf("graph: %d nodes, %d leaves, %zu segments, valid %d\n", ggml_graph_n_nodes(net.gf),
                gc::leaf_count(net.gf), built.segments.size(), built.valid ? 1 : 0);
    std::printf("plan build:        %10.1f ms\n", build_ms);
    std::printf("plan lookup (hit): %10.1f us (median of %zu)\n", hits[hits.size() / 2], hits.size());
    ggml_backend_free(backend);
    return 0;
}
