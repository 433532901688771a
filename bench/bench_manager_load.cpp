// Eager loading through the model manager against the bare loader, on a 1 GiB
// safetensors file of 2048 F16 weights (512 x 512; written to a temporary
// folder and removed at the end; page cache warm; 8 loading threads).
//
// Bare loader: ModelLoader::load_tensors into pre-touched host tensors, by
// plain reads and out of a mapping, as bench_load measures it. Manager: the
// 2048 weights registered on the CPU back-end, then load_all_params_eagerly
// with memory mapping off (buffers allocated and filled by reads) and on
// (tensors pointed into the mapping). Goal: the manager reaches at least 90%
// of the bare loader's throughput. The bare loader's figure into fresh memory
// (a new buffer per run) shows what filling untouched pages costs by itself.
// Figures are medians of 5 runs after a warm-up run; every run makes its own
// mapping and its own buffers.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_model_files.h"
#include "core/host_memory.h"
#include "model_io/model_loader.h"
#include "model_io/model_manager.h"
#include "veltrix.h"

namespace {

constexpr int N_TENSORS   = 2048;
constexpr int64_t ROW     = 512;
constexpr int64_t ROWS    = 512;
constexpr uint64_t TENSOR = (uint64_t)ROW * ROWS * 2; // 512 KiB of F16
constexpr uint64_t TOTAL  = TENSOR * N_TENSORS;       // 1 GiB
constexpr int THREADS     = 8;
constexpr int RUNS        = 5;

std::string name_of(int i) {
    return "model.diffusion_model.blocks." + std::to_string(i / 8) + ".w" + std::to_string(i % 8) + ".weight";
}

double gbps(double ms) { return ms > 0 ? (double)TOTAL / (ms / 1e3) / 1e9 : 0.0; }

// F16 weight tensors of the model: without data, as a runner makes them, or
// over pre-touched host memory for the bare loader.
struct Weights : vx_bench::Destinations {
    explicit Weights(bool allocate)
        : vx_bench::Destinations(GGML_TYPE_F16, N_TENSORS, ROW, ROWS, name_of, allocate) {}
};

// Median milliseconds of RUNS calls of `run` after one warm-up call; `reset`
// runs untimed before each call. Negative when a call failed.
template <typename Reset, typename Run>
double median_run_ms(Reset reset, Run run) {
    std::vector<double> ms;
    for (int i = 0; i <= RUNS; i++) {
        reset();
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            return -1.0;
        }
        if (i > 0) {
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    return vx_bench::median(ms);
}

void quiet_progress(int, int, float, void*) {}

} // namespace

int main() {
    vx_set_progress_callback(quiet_progress, nullptr); // no progress bars between the figures
    vx_bench::TempFolder folder("bench_manager_load");
    if (!folder.ok()) {
        return 1;
    }
    const std::string path = folder.path() + "/model.safetensors";
    if (!vx_bench::write_f16_model(path, N_TENSORS, ROW, ROWS, name_of)) {
        return 1;
    }
    vx_bench::warm_page_cache(path);
    std::printf("model: %s, %d F16 weights of %lld x %lld, %.0f MiB; %d loading threads, median of %d runs\n\n",
                path.c_str(), N_TENSORS, (long long)ROWS, (long long)ROW, (double)TOTAL / 1048576.0, THREADS, RUNS);

    ModelLoader loader;
    if (!loader.init_from_file(path)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    loader.n_threads = THREADS;

    // The bare loader.
    Weights host(true);
    auto bare = [&](bool use_mmap) {
        return median_run_ms([&] { loader.invalidate_file_data(); },
                             [&] { return loader.load_tensors(host.callback(), use_mmap, nullptr, false); });
    };
    const double bare_read_ms = bare(false);
    const double bare_mmap_ms = bare(true);

    // The bare loader into memory never touched before: a new host buffer per
    // run, advised to use huge pages as the manager's buffers are.
    Weights fresh(false);
    ggml_backend_buffer_t fresh_buffer = nullptr;
    const double bare_fresh_ms         = median_run_ms(
        [&] {
            if (fresh_buffer != nullptr) {
                ggml_backend_buffer_free(fresh_buffer);
            }
            loader.invalidate_file_data();
            fresh_buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), TOTAL);
            char* base   = (char*)ggml_backend_buffer_get_base(fresh_buffer);
            vx_advise_huge_pages(base, TOTAL);
            int i        = 0;
            for (auto& item : fresh.tensors) {
                item.second->data = base + TENSOR * i++;
            }
        },
        [&] { return loader.load_tensors(fresh.callback(), false, nullptr, false); });
    ggml_backend_buffer_free(fresh_buffer);

    // The manager.
    ggml_backend_t cpu = vx_bench::cpu_backend(THREADS);
    ModelManager manager;
    manager.loader    = loader;
    manager.n_threads = THREADS;
    Weights params(false);
    if (!manager.register_param_tensors(ModelComponent::DiffusionModel, params.tensors,
                                        ModelManager::ResidencyMode::Resident, cpu, cpu) ||
        !manager.validate_registered_tensors()) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    size_t mapped_blocks = 0;
    auto managed = [&](bool use_mmap) {
        manager.enable_mmap = use_mmap;
        return median_run_ms(
            [&] {
                manager.release_params_storage_blocks(true);
                manager.loader.invalidate_file_data();
            },
            [&] {
                const bool ok = manager.load_all_params_eagerly();
                mapped_blocks = 0;
                for (const auto& block : manager.params_blocks) {
                    mapped_blocks += block->buffer == nullptr ? 1 : 0;
                }
                return ok;
            });
    };
    const double manager_read_ms = managed(false);
    const double manager_mmap_ms = managed(true);
    const size_t mapped          = mapped_blocks;
    manager.release_all();

    if (bare_read_ms < 0 || bare_mmap_ms < 0 || bare_fresh_ms < 0 || manager_read_ms < 0 || manager_mmap_ms < 0) {
        std::fprintf(stderr, "a load failed\n");
        return 1;
    }
    const double read_ratio  = bare_read_ms / manager_read_ms;
    const double fresh_ratio = bare_fresh_ms / manager_read_ms;
    const double mmap_ratio  = bare_mmap_ms / manager_mmap_ms;
    std::printf("                                          ms     GB/s\n");
    std::printf("bare loader, read()                 %9.1f %8.2f\n", bare_read_ms, gbps(bare_read_ms));
    std::printf("bare loader, mmap copy              %9.1f %8.2f\n", bare_mmap_ms, gbps(bare_mmap_ms));
    std::printf("bare loader, read() to fresh memory %9.1f %8.2f\n", bare_fresh_ms, gbps(bare_fresh_ms));
    std::printf("manager, mmap off                   %9.1f %8.2f   %4.0f%% of read(), %4.0f%% of read() to fresh "
                "memory\n",
                manager_read_ms, gbps(manager_read_ms), 100.0 * read_ratio, 100.0 * fresh_ratio);
    std::printf("manager, mmap on                    %9.1f %8.2f   %4.0f%% of mmap copy (%zu mapped block(s), no "
                "copy)\n",
                manager_mmap_ms, gbps(manager_mmap_ms), 100.0 * mmap_ratio, mapped);
    std::printf("goal >= 90%% of the bare loader: mmap off %s, mmap on %s\n", read_ratio >= 0.9 ? "met" : "MISSED",
                mmap_ratio >= 0.9 ? "met" : "MISSED");
    return 0;
}
