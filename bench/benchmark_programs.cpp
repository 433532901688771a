// The multi-call program's main: runs the benchmark named by the name it is
// called under (a link bench_<name> in the build's bench folder).
#include <cstdio>
#include <cstring>

#include "benchmark_programs.h"

int main(int argc, char** argv) {
    const char* called = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const char* slash  = std::strrchr(called, '/');
    const char* name   = slash != nullptr ? slash + 1 : called;
    for (size_t i = 0; i < vx_bench::kProgramCount; i++) {
        if (std::strcmp(name, vx_bench::kPrograms[i].name) == 0) {
            return vx_bench::kPrograms[i].run(argc, argv);
        }
    }
    std::fprintf(stderr, "%s: run a benchmark through its link of the same folder, one of:\n", name);
    for (size_t i = 0; i < vx_bench::kProgramCount; i++) {
        std::fprintf(stderr, "  %s\n", vx_bench::kPrograms[i].name);
    }
    return 2;
}
