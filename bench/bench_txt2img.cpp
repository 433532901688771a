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
// OpenVINO (F32, same threads) in the same loop: ours/OpenVINO. Then the same
// generation from a context whose load converts the checkpoint's weights to
// Q8_0 (the context's weight type, as the command line's weight-type option
// sets it: the linear layers' weights quantised; convolution kernels, whose
// rows do not fill Q8_0 blocks, embeddings and biases as stored) in turns
// with the same torch generation (F32): "ours/torch (Q8_0 weights)".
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
#include "support/generation_context.h"

namespace {

constexpr float kCfg = 7.0f;

// What the library's log lines tell: the sampling seconds of the image, the
// largest compute buffer (MB) any network asked for and the memory of the
// networks' weights as loaded (MB).
struct LogFigures {
    std::mutex mutex;
    double sampling_s   = 0.0;
    double peak_compute = 0.0;
    double params_mb    = 0.0;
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
    if (const char* at = std::strstr(text, "total params memory size = ")) {
        figures->params_mb = std::atof(at + std::strlen("total params memory size = "));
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

// Figures of one generation case.
struct CaseFigures {
    vx_bench::PairedMs ms;           // against torch
    vx_bench::PairedMs openvino_ms;  // against the OpenVINO conversion, when timed
    double load_s       = 0.0;       // making the context from the file
    double rss          = 0.0;       // peak resident set (MB) since the case began
    double flop         = 0.0;       // the products' work of one generation
    double sampling_s   = 0.0;       // the last generation's sampling, from the log
    double peak_compute = 0.0;       // the largest compute buffer (MB) any network asked for
    double params_mb    = 0.0;       // the networks' weights as loaded (MB), from the log
};

// Starts the peak-RSS measurement of a case afresh; says so when the kernel
// does not allow it (the peak then covers the program so far).
void reset_peak_rss_or_warn() {
    if (!vx_bench::reset_peak_rss()) {
        std::printf("(peak RSS since the program's start: the kernel does not reset it)\n");
    }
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

    // The generation in turns with torch from a context of the file whose
    // load converts the weights to `wtype` (VX_TYPE_COUNT: as stored), under
    // `label`; the first case's peer runs begin with the peer's set-up, and
    // with `openvino` the same against the OpenVINO conversion follows.
    // False when the context cannot be made or a generation failed.
    bool        torch_ready = false;
    std::string torch_setup;
    const auto  run_case    = [&](vx_type_t wtype, const char* label, bool openvino, CaseFigures& out) {
        LogFigures figures;
        vx_set_log_callback(watch_log, &figures);
        reset_peak_rss_or_warn();
        bool ok = true;
        {
            VeltrixGGML engine;
            vx::ContextConfig context;
            context.model_path = path.c_str();
            context.n_threads  = threads;
            context.rng_type   = VX_RNG_CPU;
            context.wtype      = wtype;
            const auto load_start = std::chrono::steady_clock::now();
            if (!engine.init(context)) {
                vx_bench::log_warnings_to_stderr();
                std::printf("the context could not be made from the checkpoint\n");
                return false;
            }
            out.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

            vx::ImageConfig config;
            config.prompt                  = "a photograph of an astronaut riding a horse";
            config.negative_prompt         = "";
            config.width                   = side;
            config.height                  = side;
            config.seed                    = 42;
            config.sample.method           = VX_SAMPLE_METHOD_EULER;
            config.sample.steps            = steps;
            config.sample.sigmas           = sigmas.data();
            config.sample.sigma_count      = static_cast<int32_t>(sigmas.size());
            config.sample.guidance.txt_cfg = kCfg;
            const auto generate = [&] {
                vx::Image* images = nullptr;
                int32_t count     = 0;
                const auto start  = std::chrono::steady_clock::now();
                ok = vx::pipeline::generate_image(vx::test::generation(&engine), &config, &images, &count, nullptr) &&
                     count == 1 && ok;
                const double elapsed =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                vx::free_images(images, count);
                return elapsed;
            };
            std::printf("generating in turns with torch ...\n");
            std::fflush(stdout);
            out.ms = vx_bench::paired_median_ms(
                runs, generate,
                [&] {
                    if (torch_setup.empty()) { // the peer's warm-up generation is its set-up
                        torch_setup = torch.ask("setup");
                        torch_ready = torch_setup.rfind("ready ", 0) == 0;
                        return torch_ready ? 0.0 : -1.0;
                    }
                    return torch_ready ? torch.run_ms() : -1.0;
                },
                label);
            if (openvino) {
                // The second anchor: the same generation with the torch networks converted to OpenVINO.
                std::printf("converting the torch networks to OpenVINO ...\n");
                std::fflush(stdout);
                out.openvino_ms =
                    vx_bench::paired_with_openvino(runs, generate, torch, vx_bench::openvino_setup(torch, torch_ready));
            }
            out.rss  = peak_rss_mb();
            out.flop = vx_bench::counted_product_flop(generate);
        }
        vx_bench::log_warnings_to_stderr();
        out.sampling_s   = figures.sampling_s;
        out.peak_compute = figures.peak_compute;
        out.params_mb    = figures.params_mb;
        if (!ok) {
            std::printf("the generation failed\n");
        }
        return ok;
    };

    CaseFigures f16;
    if (!run_case(VX_TYPE_COUNT, "ours/torch", true, f16)) {
        std::filesystem::remove_all(dir);
        return 1;
    }
    const vx_bench::PairedMs& ms = f16.ms;
    std::printf("SD 1.5-shaped random-weight checkpoint, %dx%d, %d Euler steps, cfg %.0f, %d threads\n", side, side,
                steps, kCfg, threads);
    std::printf("ours:  total %.2f s, %.3f s/step (context from the file %.2f s), peak RSS %.0f MB "
                "(weights %.0f MB + largest compute buffer %.0f MB = %.0f MB)\n",
                ms.ours / 1000.0, f16.sampling_s / steps, f16.load_s, f16.rss, weights, f16.peak_compute,
                weights + f16.peak_compute);
    vx_bench::print_throughput("generation", f16.flop, ms.ours, ms.peer, threads);
    std::fflush(stdout);

    double sampling = 0.0, peer_steps = 0.0, peak = 0.0, bytes = 0.0;
    const bool peer_figures =
        std::sscanf(torch_setup.c_str(), "ready %lf %lf %lf %lf", &sampling, &peer_steps, &peak, &bytes) == 4 &&
        ms.peer > 0.0 && sampling > 0.0;
    if (peer_figures) {
        std::printf("torch: total %.2f s, %.3f s/step (its first generation), peak RSS %.0f MB (weights as float32 "
                    "%.0f MB)\n",
                    ms.peer / 1000.0, sampling / peer_steps, peak / (1024.0 * 1024.0), 2.0 * bytes / (1024.0 * 1024.0));
        std::printf("ours/torch: total %.2f, per step %.2f (goal <= 0.65: %s)\n", ms.ratio.median,
                    f16.sampling_s / sampling, ms.ratio.median <= 0.65 ? "met" : "missed");
    } else {
        std::printf("torch: not available\n");
    }
    if (f16.openvino_ms.peer > 0.0) {
        std::printf("OpenVINO: total %.2f s; ours/OpenVINO total %.2f\n", f16.openvino_ms.peer / 1000.0,
                    f16.openvino_ms.ratio.median);
    }
    std::fflush(stdout);

    // The same generation with the weights converted to Q8_0 at load.
    std::printf("the same generation from a context that loads the weights as Q8_0:\n");
    CaseFigures q8;
    const std::string q8_label = vx_bench::weights_label("ours/torch", "Q8_0");
    if (!run_case(VX_TYPE_Q8_0, q8_label.c_str(), false, q8)) {
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::printf("ours (Q8_0 weights):  total %.2f s, %.3f s/step (context from the file %.2f s), peak RSS %.0f MB "
                "(weights as loaded %.0f MB + largest compute buffer %.0f MB = %.0f MB)\n",
                q8.ms.ours / 1000.0, q8.sampling_s / steps, q8.load_s, q8.rss, q8.params_mb, q8.peak_compute,
                q8.params_mb + q8.peak_compute);
    vx_bench::print_throughput("generation, Q8_0 weights", q8.flop, q8.ms.ours, q8.ms.peer, threads);
    if (peer_figures && q8.ms.peer > 0.0) {
        std::printf("torch: total %.2f s\n", q8.ms.peer / 1000.0);
        std::printf("%s: total %.2f, per step %.2f (goal <= 0.55: %s)\n", q8_label.c_str(), q8.ms.ratio.median,
                    q8.sampling_s / sampling, q8.ms.ratio.median <= 0.55 ? "met" : "missed");
    } else {
        std::printf("torch: not available\n");
    }
    std::filesystem::remove_all(dir);
    vx_bench::print_load("after");
    return 0;
}
