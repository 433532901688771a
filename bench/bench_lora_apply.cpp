// LoRA applied at run time against LoRA merged into the weights, on an SD
// 1.5-shaped UNet (model channels 320, 77x768 context, 64x64 latent, batch 1)
// through the generation context. The tiny-model script writes the checkpoint
// (random F16 weights) and a rank-16 LoRA on every transformer's attention
// projections, feed-forward layers and proj_in / proj_out plus one 3x3
// convolution; the context applies it merged, at run time, and merged again
// (to bracket drift of the machine). Prints the median seconds per UNet step
// of each, the run-time overhead over the mean of both merged figures (goal:
// under 15%), and the one-time merge cost: the model manager merging the LoRA
// into the UNet weights already loaded (reading the LoRA file included).
// The machine's load average comes first and last.
// Usage: bench_lora_apply [steps per case, 5] [threads, 8] [folder of the files, a new temporary one]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/graph/ggml_extend_backend.h"
#include "model/diffusion/sd/unet.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The checkpoint and the LoRA in `dir`, written unless present.
bool make_files(const std::string& dir) {
    if (std::filesystem::exists(dir + "/tiny-sd1.safetensors") &&
        std::filesystem::exists(dir + "/tiny-sd1-lora.safetensors")) {
        return true;
    }
    const std::string cmd = "/usr/bin/python3 '" VX_BENCH_DIR "/../scripts/make_tiny_models.py' --out '" + dir +
                            "' --unet-channels 320 --clip-layers 12 --vae-channels 128 --lora-rank 16 sd1 sd1-lora > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const int runs    = vx_bench::count_arg(argc, argv, 1, 5);
    const int threads = vx_bench::count_arg(argc, argv, 2, 8);
    const bool own_dir = argc <= 3;
    const std::string dir =
        own_dir ? (std::filesystem::temp_directory_path() / ("bench_lora_apply_" + std::to_string(getpid()))).string()
                : argv[3];
    vx_bench::log_warnings_to_stderr();
    vx_bench::print_load("before");
    std::printf("SD 1.5-shaped UNet step, 64x64 latent, 77x768 context, batch 1, %d threads, %d steps per case, "
                "rank-16 LoRA\n",
                threads, runs);
    std::fflush(stdout);
    std::filesystem::create_directories(dir);
    auto start = Clock::now();
    if (!make_files(dir)) {
        std::printf("the tiny-model script failed\n");
        return 1;
    }
    std::printf("files ready in %.1f s\n", seconds_since(start));

    const std::string model = dir + "/tiny-sd1.safetensors";
    const std::string path  = dir + "/tiny-sd1-lora.safetensors";
    vx::ContextConfig config;
    config.model_path      = model.c_str();
    config.n_threads       = threads;
    config.lora_apply_mode = VX_LORA_APPLY_AT_RUNTIME;
    VeltrixGGML engine;
    if (!engine.init(config)) {
        std::printf("context creation failed\n");
        return 1;
    }
    auto* unet = dynamic_cast<UNetModelRunner*>(EngineInternals::runners(engine).diffusion_model.get());
    if (unet == nullptr) {
        std::printf("no UNet runner\n");
        return 1;
    }
    vx::Tensor<float> x({64, 64, 4, 1}), t({1}, {500.0f}), context({768, 77, 1});
    for (size_t i = 0; i < x.values().size(); ++i) {
        x.values()[i] = (float)((i * 7919) % 2001) / 1000.0f - 1.0f;
    }
    for (size_t i = 0; i < context.values().size(); ++i) {
        context.values()[i] = (float)((i * 104729) % 2001) / 1000.0f - 1.0f;
    }
    const auto step = [&] {
        if (unet->compute(threads, x, t, context, {}, {}, -1, {}, 0.f, {}, 1.f).empty()) {
            std::printf("UNet step failed\n");
            std::exit(1);
        }
    };
    const vx_lora_t lora{false, 1.0f, path.c_str()};
    // Median seconds per step with the LoRA applied one way; the first step
    // (loading, and merging for the merged way) is not counted.
    const auto case_seconds = [&](bool immediately, const char* label) {
        EngineInternals::loras(engine).apply_lora_immediately = immediately;
        if (!engine.apply_loras(&lora, 1)) {
            std::printf("applying the LoRA failed\n");
            std::exit(1);
        }
        const double seconds = vx_bench::median_ms(runs, step) / 1000.0;
        std::printf("%-9s %.3f s/step\n", label, seconds);
        std::fflush(stdout);
        return seconds;
    };

    const double merged_first = case_seconds(true, "merged");
    const double run_time     = case_seconds(false, "run time");

    // The run-time case left the UNet weights loaded without the LoRA: merge it now.
    EngineInternals::loras(engine).apply_lora_immediately = true;
    if (!engine.apply_loras(&lora, 1)) {
        std::printf("applying the LoRA failed\n");
        return 1;
    }
    std::vector<ModelManager::TensorState*> states;
    for (const auto& state : EngineInternals::runners(engine).model_manager->states) {
        if (state->component == ModelComponent::DiffusionModel && state->params_loaded) {
            states.push_back(state.get());
        }
    }
    start             = Clock::now();
    const bool merged          = EngineInternals::runners(engine).model_manager->apply_loras_to_params(states);
    const double merge_seconds = seconds_since(start);
    const double merged_again  = case_seconds(true, "merged");

    const double merged_mean = (merged_first + merged_again) / 2.0;
    std::printf("run-time overhead: %+.1f%% over merged (goal: under 15%%)\n",
                100.0 * (run_time - merged_mean) / merged_mean);
    std::printf("one-time merge: %.2f s for %zu loaded UNet weights%s\n", merge_seconds, states.size(),
                merged ? "" : " (merge failed)");
    vx_bench::print_load("after");
    if (own_dir) {
        std::filesystem::remove_all(dir);
    }
    return 0;
}
