// Every benchmark program is one entry of a single multi-call program
// (vx_benchmarks): each bench_<name>.cpp keeps its own main, compiled in a
// namespace named after the file (bench/batch_source.cmake), and the build
// makes a link bench_<name> to the program for each, so that a benchmark runs
// under its own name with its own arguments.
#pragma once

#include <cstddef>

namespace vx_bench {

// A benchmark's main, however it takes its arguments.
inline int run_main(int (*main)(), int, char**) { return main(); }
inline int run_main(int (*main)(int, char**), int argc, char** argv) { return main(argc, argv); }

struct Program {
    const char* name; // the file's name without ".cpp", the name it is called under
    int (*run)(int argc, char** argv);
};

// Every benchmark of the build, in name order (the generated program table).
extern const Program kPrograms[];
extern const size_t kProgramCount;

} // namespace vx_bench
