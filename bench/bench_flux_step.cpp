// The Flux transformer's blocks at full width (3072, 24 heads of 128, MLP
// 12288): 2 double-stream blocks over 4,096 image and 512 text tokens, and 2
// single-stream blocks over the 4,608 joined tokens, against torch
// through bench/bench_flux_step.py (see bench_flux_blocks.h); random F16
// weights, then the same blocks with those weights converted to Q8_0 against
// the same torch blocks ("ours/torch (Q8_0 weights)").
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include "bench_flux_blocks.h"

int main(int argc, char** argv) {
    const vx_bench::flux_blocks::Setup setup{"Flux", "bench_flux_step", 3072, 24, 4096, 512, 2, 20251217, true};
    return vx_bench::flux_blocks::run(setup, argc, argv);
}
