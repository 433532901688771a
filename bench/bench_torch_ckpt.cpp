// PyTorch checkpoint figures: a 512 MiB zip checkpoint of 2,000 F16 tensors,
// written by torch.save (the peer's python, vx_bench::peer_python) into a temporary folder and
// removed at the end, read through the model loader with a warm page cache
// (goal: at least 1 GB/s with 8 threads), and the time to evaluate its
// state-dictionary pickle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "model_io/model_loader.h"
#include "model_io/torch_pickle.h"
#include "model_io/zip_reader.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int N_TENSORS  = 2000;
constexpr int64_t ROWS   = 128;
constexpr int64_t COLS   = 1024;
// The cast comes first so that the product is unsigned 64-bit: 2000 x 128 x 1024 x 2 = 524,288,000
// bytes, or 262,144 per tensor. The same number sizes the destination memory and is the numerator
// of the GB/s figures.
constexpr uint64_t TOTAL = (uint64_t)N_TENSORS * ROWS * COLS * 2; // 500 MiB of F16

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool write_checkpoint(const std::string& path) {
    // Each entry is a clone because torch.save writes a storage shared by several tensors only
    // once; without it the file would hold the data of a single tensor. The names must match the
    // keys of dst in main.
    const std::string script = "import torch\n"
                               "torch.manual_seed(0)\n"
                               "base = torch.randn(" + std::to_string(ROWS) + ", " + std::to_string(COLS) +
                               ").half()\n"
                               "sd = {'model.blocks.%d.weight' % i: base.clone() for i in range(" +
                               std::to_string(N_TENSORS) + ")}\n"
                               "torch.save(sd, '" + path + "')\n";
    const std::string script_path = path + ".py";
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python reads it.
    std::ofstream(script_path) << script;
    const std::string command = vx_bench::shell_quoted(vx_bench::peer_python()) + " '" + script_path + "'";
    // Both a zero exit status and an existing file are required.
    return std::system(command.c_str()) == 0 && fs::exists(path);
}

void warm_page_cache(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(1 << 24);
    // The last, partial chunk sets the fail bit, so gcount keeps the loop going for it. A 40 MiB
    // file takes two full reads, one of 8 MiB, and one that gets nothing and ends the loop.
    while (in.read(chunk.data(), (std::streamsize)chunk.size()) || in.gcount() > 0) {
    }
}

} // namespace

int main() {
    // mkdtemp overwrites the X's in place and returns a pointer to this array, so it must be
    // writable and outlive folder.
    char folder_template[] = "/tmp/bench_torch_ckpt_XXXXXX";
    const char* folder     = mkdtemp(folder_template);
    if (folder == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(folder) + "/model.pt";
    int status             = 0;
    // A single-pass loop: break on a failure skips the remaining steps but still reaches the
    // removal of the folder.
    do {
        if (!write_checkpoint(path)) {
            std::fprintf(stderr, "cannot write %s with torch.save (has the peer's python, VX_PEER_PYTHON, torch? "
                                 "scripts/bench.sh makes a venv with it)\n", path.c_str());
            status = 1;
            break;
        }
        std::printf("wrote %s: %d F16 tensors of %lld x %lld, %.0f MiB\n", path.c_str(), N_TENSORS, (long long)ROWS,
                    (long long)COLS, (double)TOTAL / 1048576.0);
        warm_page_cache(path);

        // The state-dictionary pickle alone.
        vx::ZipReader zip;
        std::vector<uint8_t> pickle;
        if (zip.open(path)) {
            std::string name;
            uint64_t size = 0;
            for (int64_t i = 0; i < zip.entries_total(); i++) {
                // entry_info has to run first, as it fills the name that is searched and the size
                // the buffer gets.
                if (zip.entry_info(i, name, size) && name.find("data.pkl") != std::string::npos &&
                    zip.open_entry(i)) {
                    pickle.resize(size);
                    zip.read_entry(pickle.data(), size);
                    break;
                }
            }
        }
        size_t records = 0;
        // The containers are new in every run, so each evaluation fills them from empty; records
        // keeps the count of the last run.
        const double parse_ms = vx_bench::median_ms(9, [&] {
            std::vector<TensorStorage> tensors;
            std::unordered_map<std::string, uint64_t> sizes;
            parse_torch_state_dict_pickle(pickle.data(), pickle.size(), tensors, sizes);
            records = tensors.size();
        });
        std::printf("pickle: %zu bytes, %zu records, evaluated in %.3f ms (median of 9)\n", pickle.size(), records,
                    parse_ms);

        ModelLoader loader;
        const auto open_start = Clock::now();
        if (!loader.init_from_file(path)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            status = 1;
            break;
        }
        std::printf("opening the checkpoint (zip listing + pickle): %.3f ms\n", seconds_since(open_start) * 1e3);

        // With no_alloc set, the context holds tensor headers only; the data pointers are set by
        // hand below.
        ggml_init_params params = {(size_t)(N_TENSORS + 1) * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx       = ggml_init(params);
        // Filling with ones touches every page now, so first-use page faults do not fall into the
        // first timed load.
        std::vector<char> memory(TOTAL, 1);
        std::map<std::string, ggml_tensor*> dst;
        for (int i = 0; i < N_TENSORS; i++) {
            // ggml lists the fastest extent first, so torch's 128 x 1024 becomes 1024, 128 here.
            ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, COLS, ROWS);
            // Tensors lie back to back: number 1 starts at byte 262,144, and number 1999 ends
            // exactly at TOTAL.
            t->data        = memory.data() + (size_t)i * ROWS * COLS * 2;
            dst["model.blocks." + std::to_string(i) + ".weight"] = t;
        }
        std::printf("\nread into host F16 tensors (best of 3, warm cache):\n  threads   GB/s\n");
        double best8 = 0.0;
        for (int threads : {1, 8}) {
            double best = 1e30;
            for (int rep = 0; rep < 3 && status == 0; rep++) {
                loader.invalidate_file_data();
                loader.n_threads = threads;
                const auto start = Clock::now();
                // The callback points each record at its prepared tensor by name; at() throws for
                // a name that dst lacks.
                if (!loader.load_tensors(
                        [&](const TensorStorage& record, ggml_tensor** out) {
                            *out = dst.at(record.name);
                            return true;
                        },
                        false, nullptr, false)) {
                    std::fprintf(stderr, "load failed\n");
                    status = 1;
                }
                best = std::min(best, seconds_since(start));
            }
            // Decimal gigabytes: a best time of 0.25 s gives 524,288,000 / 0.25 / 1e9 = 2.10 GB/s.
            const double gbs = (double)TOTAL / best / 1e9;
            std::printf("  %7d   %5.2f\n", threads, gbs);
            if (threads == 8) {
                best8 = gbs;
            }
        }
        // Frees the headers only, the values belong to memory. No break lies between ggml_init and
        // this line, so the context is freed on every path that made it.
        ggml_free(ctx);
        if (status == 0) {
            std::printf("  goal >= 1 GB/s with 8 threads: %s (%.2f GB/s)\n", best8 >= 1.0 ? "met" : "MISSED", best8);
        }
    } while (false);
    // Takes the generated script along with the checkpoint.
    fs::remove_all(folder);
    return status;
}
