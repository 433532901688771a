// One tiny generation alone and beside copies of itself: how gracefully the
// compute threads share a machine that other processes also use. The tests'
// tiny SD 1.x-shaped checkpoint (scripts/make_tiny_models.py with the tests'
// arguments) makes a context, then 64 x 64 images in 4 Euler-ancestral steps
// with guidance, decoded; each run is its own process. First `runs` runs one
// after the other (their median is the time alone), then `copies` + 1 runs at
// once; prints every time and the ratio of the concurrent median to the time
// alone. Figures mean something only on an otherwise idle machine: the load
// average comes first and last.
//
// Arguments: [threads (default: the physical cores)] [copies (default 3)]
//            [runs alone (default 3)] [images per run (default 3)]
// A run on its own: bench_contention --one <checkpoint> <threads> <images>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_model_files.h"
#include "core/records/config_records.h"
#include "core/records/result_records.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_pipeline.h"
#include "support/generation_context.h"

namespace {

// Context from the file plus the generation, in seconds; negative on failure.
double one_run(const std::string& path, int threads, int images) {
    const auto start = std::chrono::steady_clock::now();
    VeltrixGGML engine;
    vx::ContextConfig context;
    context.model_path = path.c_str();
    context.n_threads  = threads;
    context.rng_type   = VX_RNG_CPU;
    if (!engine.init(context)) {
        return -1.0;
    }
    vx::ImageConfig config;
    config.prompt                  = "a red cube";
    config.negative_prompt         = "";
    config.width                   = 64;
    config.height                  = 64;
    config.batch_count             = images;
    config.seed                    = 100;
    config.sample.steps            = 4;
    config.sample.method           = VX_SAMPLE_METHOD_EULER_A;
    config.sample.guidance.txt_cfg = 7.0f;
    vx::Image* out    = nullptr;
    int32_t count     = 0;
    const bool ok = vx::pipeline::generate_image(vx::test::generation(&engine), &config, &out, &count, nullptr);
    vx::free_images(out, count);
    if (!ok || count != images) {
        return -1.0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts this program (`self`, called `name`: the multi-call benchmark program
// picks the benchmark by the name) with --one; its standard output comes back
// through a pipe.
Child start_run(const std::string& self, const std::string& name, const std::string& path, int threads,
                int images) {
    Child child;
    int fds[2];
    if (pipe(fds) != 0) {
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> texts = {name, "--one", path, std::to_string(threads), std::to_string(images)};
    std::vector<char*> argv;
    for (std::string& t : texts) {
        argv.push_back(t.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.out = fdopen(fds[0], "r");
    return child;
}

// The child's seconds, negative when it failed.
double finish_run(Child& child) {
    double seconds = -1.0;
    if (child.out != nullptr) {
        char line[128];
        while (std::fgets(line, sizeof line, child.out) != nullptr) {
            std::sscanf(line, "seconds %lf", &seconds);
        }
        std::fclose(child.out);
    }
    int status = 0;
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--one") == 0) {
        vx_bench::log_warnings_to_stderr();
        const double seconds = one_run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        std::printf("seconds %.6f\n", seconds);
        return seconds < 0.0 ? 1 : 0;
    }
    const int threads = vx_bench::count_arg(argc, argv, 1, vx_get_num_physical_cores());
    const int copies  = vx_bench::count_arg(argc, argv, 2, 3);
    const int runs    = vx_bench::count_arg(argc, argv, 3, 3);
    const int images  = vx_bench::count_arg(argc, argv, 4, 3);
    vx_bench::print_load("before");

    vx_bench::TempFolder folder("bench_contention");
    const std::string& dir   = folder.path();
    const std::string script = std::string(VX_BENCH_DIR) + "/../scripts/make_tiny_models.py";
    const std::string cmd    = "/usr/bin/python3 '" + script + "' --out '" + dir +
                            "' --clip-layers 12 --vae-channels 128 sd1 > /dev/null";
    if (!folder.ok() || std::system(cmd.c_str()) != 0) {
        std::printf("the tiny checkpoint could not be written (/usr/bin/python3 with numpy)\n");
        return 1;
    }
    const std::string path = dir + "/tiny-sd1.safetensors";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::printf("tiny SD 1.x-shaped checkpoint: %d image(s) of 64x64, 4 steps, cfg 7, %d threads per process\n",
                images, threads);
    std::vector<double> alone;
    for (int i = 0; i < runs; i++) {
        Child child        = start_run(self, argv[0], path, threads, images);
        const double taken = finish_run(child);
        if (taken < 0.0) {
            std::printf("a run failed\n");
            return 1;
        }
        alone.push_back(taken);
    }
    std::vector<Child> children;
    for (int i = 0; i <= copies; i++) {
        children.push_back(start_run(self, argv[0], path, threads, images));
    }
    std::vector<double> together;
    for (Child& child : children) {
        const double taken = finish_run(child);
        if (taken < 0.0) {
            std::printf("a concurrent run failed\n");
            return 1;
        }
        together.push_back(taken);
    }
    std::printf("alone:");
    for (double t : alone) {
        std::printf(" %.2f", t);
    }
    std::printf(" s (median %.2f s)\n", vx_bench::median(alone));
    std::printf("beside %d copies:", copies);
    for (double t : together) {
        std::printf(" %.2f", t);
    }
    const double ratio = vx_bench::median(together) / vx_bench::median(alone);
    std::printf(" s (median %.2f s)\nratio %.2f (goal <= 5: %s)\n", vx_bench::median(together), ratio,
                ratio <= 5.0 ? "met" : "missed");
    vx_bench::print_load("after");
    return 0;
}
