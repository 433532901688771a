// Text-to-image on an SD 1.5-shaped single-file checkpoint with random
// weights (UNet of 320 base channels, 12-layer CLIP-L, KL autoencoder of 128
// base channels; F16, written by scripts/make_tiny_models.py into a temporary
// folder): 512 x 512, 20 Euler steps with classifier-free guidance at 7, on
// the CPU with 8 threads, through a context initialised from the file and
// vx::pipeline::generate_image. Prints the total seconds of the generation
// (conditioning, sampling, decoding), seconds per step, the peak resident set
// against the weights plus the largest compute buffer any network asked for.
// The generations run in turns with the reference pipeline in torch on
// the same file with the same threads and noise levels
// (bench/bench_txt2img.py): a warm-up of each, then `runs` (at least 5) of
// each; prints the median ours/torch with its range and the load average
// before and after. Then the same against the torch networks converted to
// OpenVINO (F32, same threads) in the same loop: ours/OpenVINO.
//
// Arguments: [threads (default 8)] [side (default 512)] [steps (default 20)] [runs (default 5)].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"

namespace {

constexpr float kCfg = 7.0f;

// What the library's log lines tell: the sampling seconds of the image and
// the largest compute buffer (MB) any network asked for.
struct LogFigures {
    std::mutex mutex;
    double sampling_s   = 0.0;
    double peak_compute = 0.0;
};

void watch_log(vx_log_level_t level, const char* text, void* data) {
    auto* figures = static_cast<LogFigures*>(data);
    if (level >= VX_LOG_WARN) {
        std::fputs(text, stderr);
    }
    std::lock_guard<std::mutex> lock(figures->mutex);
    if (const char* at = std::strstr(text, "compute buffer size: ")) {
        const double mb = std::atof(at + std::strlen("compute buffer size: "));
        if (std::strstr(at, "(RAM)") != nullptr) {
            figures->peak_compute = std::max(figures->peak_compute, mb);
        }
    }
    if (const char* at = std::strstr(text, "sampling completed, taking ")) {
        figures->sampling_s = std::atof(at + std::strlen("sampling completed, taking "));
    }
}

// Peak resident set of this process in MB (VmHWM), 0 when unknown.
double peak_rss_mb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return 0.0;
    }
    char line[256];
    double kb = 0.0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kb = std::atof(line + 6);
        }
    }
    std::fclose(f);
    return kb / 1024.0;
}

// The tensor bytes of a safetensors file: the file without its header.
double weight_mb(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return 0.0;
    }
    uint64_t header = 0;
    const bool ok   = std::fread(&header, 8, 1, f) == 1;
    std::fclose(f);
    return ok ? static_cast<double>(std::filesystem::file_size(path) - 8 - header) / (1024.0 * 1024.0) : 0.0;
}

bool write_checkpoint(const std::string& dir) {
    const std::string script = std::string(VX_BENCH_DIR) + "/../scripts/make_tiny_models.py";
    const std::string cmd    = "/usr/bin/python3 '" + script + "' --out '" + dir +
                            "' --unet-channels 320 --clip-layers 12 --vae-channels 128 sd1 > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int threads = vx_bench::count_arg(argc, argv, 1, 8);
    const int side    = argc > 2 ? std::max(64, std::atoi(argv[2]) / 64 * 64) : 512;
    const int steps   = vx_bench::count_arg(argc, argv, 3, 20);
    const int runs    = vx_bench::count_arg(argc, argv, 4, 5);
    vx_bench::print_load("before");

    char dir_template[] = "/tmp/bench_txt2img.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        std::printf("cannot make a temporary folder\n");
        return 1;
    }
    const std::string dir  = dir_template;
    const std::string path = dir + "/tiny-sd1.safetensors";
    std::printf("writing the SD 1.5-shaped checkpoint ...\n");
    std::fflush(stdout);
    if (!write_checkpoint(dir)) {
        std::printf("the checkpoint could not be written (/usr/bin/python3 with numpy)\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    const double weights = weight_mb(path);

    // Euler steps down geometrically falling noise levels, ending in 0; the
    // torch side gets the same list.
    std::vector<float> sigmas = vx_bench::geometric_sigmas(steps - 1, 14.6146f, 0.0292f);
    sigmas.push_back(0.0f);

    std::vector<std::string> peer_args = {path, std::to_string(side), std::to_string(kCfg)};
    for (float s : sigmas) {
        peer_args.push_back(std::to_string(s));
    }
    vx_bench::TorchPeer torch("bench_txt2img.py", threads, peer_args);

    LogFigures figures;
    vx_set_log_callback(watch_log, &figures);
    double load_s = 0.0, rss = 0.0, flop = 0.0;
    vx_bench::PairedMs ms, openvino_ms;
    std::string torch_setup;
    {
        VeltrixGGML engine;
        vx::ContextConfig context;
        context.model_path = path.c_str();
        context.n_threads  = threads;
        context.rng_type   = CPU_RNG;
        const auto load_start = std::chrono::steady_clock::now();
        if (!engine.init(context)) {
            std::printf("the context could not be made from the checkpoint\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

        vx::ImageConfig config;
        config.prompt                  = "a photograph of an astronaut riding a horse";
        config.negative_prompt         = "";
        config.width                   = side;
        config.height                  = side;
        config.seed                    = 42;
        config.sample.method           = EULER_SAMPLE_METHOD;
        config.sample.steps            = steps;
        config.sample.sigmas           = sigmas.data();
        config.sample.sigma_count      = static_cast<int32_t>(sigmas.size());
        config.sample.guidance.txt_cfg = kCfg;
        bool ok             = true;
        const auto generate = [&] {
            vx::Image* images = nullptr;
            int32_t count     = 0;
            const auto start  = std::chrono::steady_clock::now();
            ok = vx::pipeline::generate_image(&engine, &config, &images, &count, nullptr) && count == 1 && ok;
            const double elapsed =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            vx::free_images(images, count);
            return elapsed;
        };
        std::printf("generating in turns with torch ...\n");
        std::fflush(stdout);
        bool torch_ready = false;
        ms               = vx_bench::paired_median_ms(runs, generate, [&] {
            if (!torch_ready) { // the peer's warm-up generation is its set-up
                torch_setup = torch.ask("setup");
                torch_ready = torch_setup.rfind("ready ", 0) == 0;
                return torch_ready ? 0.0 : -1.0;
            }
            return torch.run_ms();
        });
        // The second anchor: the same generation with the torch networks converted to OpenVINO.
        std::printf("converting the torch networks to OpenVINO ...\n");
        std::fflush(stdout);
        openvino_ms = vx_bench::paired_with_openvino(runs, generate, torch, vx_bench::openvino_setup(torch, torch_ready));
        rss         = peak_rss_mb();
        flop = vx_bench::counted_product_flop(generate);
        if (!ok) {
            std::printf("the generation failed\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
    }
    vx_bench::log_warnings_to_stderr();

    std::printf("SD 1.5-shaped random-weight checkpoint, %dx%d, %d Euler steps, cfg %.0f, %d threads\n", side, side,
                steps, kCfg, threads);
    std::printf("ours:  total %.2f s, %.3f s/step (context from the file %.2f s), peak RSS %.0f MB "
                "(weights %.0f MB + largest compute buffer %.0f MB = %.0f MB)\n",
                ms.ours / 1000.0, figures.sampling_s / steps, load_s, rss, weights, figures.peak_compute,
                weights + figures.peak_compute);
    vx_bench::print_throughput("generation", flop, ms.ours, ms.peer, threads);
    std::fflush(stdout);

    double sampling = 0.0, peer_steps = 0.0, peak = 0.0, bytes = 0.0;
    if (std::sscanf(torch_setup.c_str(), "ready %lf %lf %lf %lf", &sampling, &peer_steps, &peak, &bytes) == 4 &&
        ms.peer > 0.0 && sampling > 0.0) {
        std::printf("torch: total %.2f s, %.3f s/step (its first generation), peak RSS %.0f MB (weights as float32 "
                    "%.0f MB)\n",
                    ms.peer / 1000.0, sampling / peer_steps, peak / (1024.0 * 1024.0), 2.0 * bytes / (1024.0 * 1024.0));
        std::printf("ours/torch: total %.2f, per step %.2f (goal <= 0.70: %s)\n", ms.ratio.median,
                    figures.sampling_s / sampling, ms.ratio.median <= 0.7 ? "met" : "missed");
    } else {
        std::printf("torch: not available\n");
    }
    if (openvino_ms.peer > 0.0) {
        std::printf("OpenVINO: total %.2f s; ours/OpenVINO total %.2f\n", openvino_ms.peer / 1000.0,
                    openvino_ms.ratio.median);
    }
    std::filesystem::remove_all(dir);
    vx_bench::print_load("after");
    return 0;
}
