// The Hunyuan Video transformer's blocks at the released width (2048, 16
// heads of 128, MLP 8192): one double-stream block over 8,100 video tokens
// (9 latent frames of 30 x 30 patches) and 256 text tokens, and one
// single-stream block over the 8,356 joined tokens, against torch
// through bench/bench_hunyuan_step.py (see bench_flux_blocks.h).
//
// Arguments: [runs (default 3)] [threads (default 8)].
#include "bench_flux_blocks.h"

int main(int argc, char** argv) {
    const vx_bench::flux_blocks::Setup setup{"Hunyuan Video", "bench_hunyuan_step", 2048, 16, 9 * 30 * 30, 256, 1,
                                             20251218};
    return vx_bench::flux_blocks::run(setup, argc, argv);
}
