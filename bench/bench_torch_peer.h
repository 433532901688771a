// Running a torch re-implementation beside one of our networks in the same
// run: weights and inputs are handed over in a data file of named arrays, the
// peer script (bench/<name>.py, reading them with bench/torch_peer.py) prints
// its figures on one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "ggml.h"

namespace vx_bench {

// One record of (u32 name length, name, u32 rank, rank x i64 torch shape
// (outermost first), f32 values); `ne` lists the extents fastest first.
inline void write_array(FILE* f, const std::string& name, const std::vector<int64_t>& ne,
                        const std::vector<float>& v) {
    const uint32_t len  = static_cast<uint32_t>(name.size());
    const uint32_t rank = static_cast<uint32_t>(ne.size());
    std::fwrite(&len, 4, 1, f);
    std::fwrite(name.data(), 1, len, f);
    std::fwrite(&rank, 4, 1, f);
    for (size_t i = ne.size(); i-- > 0;) {
        std::fwrite(&ne[i], 8, 1, f);
    }
    std::fwrite(v.data(), 4, v.size(), f);
}

// The extents of a tensor up to its number of dimensions.
inline std::vector<int64_t> extents(const ggml_tensor* t) {
    return std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t));
}

// A data file for the peer in the temporary folder, named after the benchmark and this process.
inline std::string peer_data_path(const std::string& bench) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + bench + "." + std::to_string(getpid()) + ".bin";
}

// Both sides share the machine with whatever else runs; the load shows how much.
inline void print_load_average() {
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, load) != nullptr) {
            std::printf("load average: %s", line);
        }
        std::fclose(load);
    }
}

// Runs bench/<script> with the arguments and reads `count` numbers from its
// output; false when python or torch is missing.
inline bool run_torch_peer(const std::string& script, const std::string& args, double* out, int count) {
    const std::string path = std::string(VX_BENCH_DIR) + "/" + script;
    if (access("/usr/bin/python3", X_OK) != 0 || access(path.c_str(), R_OK) != 0) {
        return false;
    }
    FILE* pipe = popen(("/usr/bin/python3 " + path + " " + args).c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    int read = 0;
    while (read < count && std::fscanf(pipe, "%lf", &out[read]) == 1) {
        ++read;
    }
    pclose(pipe);
    return read == count;
}

} // namespace vx_bench
