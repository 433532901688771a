// Setting and resolving image option objects: microseconds per set and per
// resolve of an object filled with every image key of the table.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "api/option_resolve.h"
#include "core/tensor/tensor_handle.h"
#include "veltrix.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

} // namespace

int main() {
    constexpr int kRounds = 100000;
    // This one handle serves as init_image and as both entries of ref_images in every round, so it
    // is freed once, after the last round.
    vx_tensor_t* image = vx::api::allocate_tensor(1, {3, 64, 64});
    vx_tensor_t* images[] = {image, image};
    // The setters that use these arrays capture them by reference, so the arrays must stay in
    // scope for as long as the setters are called.
    const vx_lora_t loras[] = {{false, 0.8f, "a.safetensors"}, {true, 0.5f, "b.safetensors"}};
    const float sigmas[]    = {14.6f, 7.0f, 3.0f, 1.0f, 0.0f};
    const int32_t layers[]  = {7, 8, 9};

    // One setter per image key the table holds; a round applies them in turn
    // until 60 values are set (keys repeat when the table has fewer).
    const std::vector<std::function<vx_status_t(vx_opt*)>> setters = {
        [](vx_opt* o) { return vx_opt_set_string(o, "prompt", "a lighthouse at dusk, oil painting"); },
        [](vx_opt* o) { return vx_opt_set_int(o, "seed", 1234); },
        [](vx_opt* o) { return vx_opt_set_float(o, "strength", 0.6); },
        [](vx_opt* o) { return vx_opt_set_int(o, "width", 768); },
        [&](vx_opt* o) { return vx_opt_set_loras(o, "loras", loras, 2); },
        [&](vx_opt* o) { return vx_opt_set_tensor(o, "init_image", image); },
        [&](vx_opt* o) { return vx_opt_set_tensors(o, "ref_images", images, 2); },
        [](vx_opt* o) { return vx_opt_set_int(o, "sample.steps", 30); },
        [](vx_opt* o) { return vx_opt_set_string(o, "sample.scheduler", "karras"); },
        [&](vx_opt* o) { return vx_opt_set_floats(o, "sample.sigmas", sigmas, 5); },
        [](vx_opt* o) { return vx_opt_set_float(o, "sample.guidance.txt_cfg", 5.5); },
        [](vx_opt* o) { return vx_opt_set_float(o, "sample.guidance.slg.layer_start", 0.05); },
        [](vx_opt* o) { return vx_opt_set_float(o, "sample.guidance.slg.layer_end", 0.3); },
        [&](vx_opt* o) { return vx_opt_set_ints(o, "sample.guidance.slg.layers", layers, 3); },
        [](vx_opt* o) { return vx_opt_set_string(o, "cache.mode", "easycache"); },
        [](vx_opt* o) { return vx_opt_set_float(o, "cache.start_percent", 0.2); },
        [](vx_opt* o) { return vx_opt_set_float(o, "cache.end_percent", 0.8); },
        [](vx_opt* o) { return vx_opt_set_bool(o, "hires.enabled", true); },
        [](vx_opt* o) { return vx_opt_set_float(o, "hires.scale", 1.5); },
        [](vx_opt* o) { return vx_opt_set_int(o, "hires.target_width", 1024); },
        [](vx_opt* o) { return vx_opt_set_int(o, "hires.target_height", 1024); },
        [](vx_opt* o) { return vx_opt_set_string(o, "hires.upscaler", "none"); },
        [](vx_opt* o) { return vx_opt_set_bool(o, "vae_tiling.enabled", true); },
    };
    // With 23 setters, 60 sets make two full passes plus the first 14 again. Keys from prompt to
    // sample.guidance.slg.layers are therefore set three times and the rest twice, so 37 of the 60
    // sets hit a key already set in that round.
    constexpr int kSetsPerObject = 60;

    double set_us = 0.0, resolve_us = 0.0;
    size_t keys = 0;
    // Declared outside the loop so that constructing it is not part of the resolve time; each
    // round resolves into this same object.
    vx::OptConfig config;
    for (int round = 0; round < kRounds; ++round) {
        // Each round starts from a new object. It is created before t0 and freed after t2, so
        // neither cost enters the two figures.
        vx_opt* opt = vx_img_gen_opt_create();
        const auto t0 = Clock::now();
        for (int i = 0; i < kSetsPerObject; ++i) {
            // The std::function call and the status check are timed along with the set. A failure
            // ends the program, since a rejected set would otherwise be averaged in as if it had
            // stored a value.
            if (setters[i % setters.size()](opt) != VX_STATUS_OK) {
                std::fprintf(stderr, "set failed: %s\n", vx_get_last_error());
                return 1;
            }
        }
        // One reading ends the set phase and starts the resolve phase, so no time between them is
        // lost or counted twice.
        const auto t1 = Clock::now();
        if (vx::api::resolve(opt, vx::api::Operation::ImageGeneration, config) != VX_STATUS_OK) {
            std::fprintf(stderr, "resolve failed: %s\n", vx_get_last_error());
            return 1;
        }
        const auto t2 = Clock::now();
        set_us += micros(t0, t1);
        resolve_us += micros(t1, t2);
        // Read before the object is freed. Every round sets the same keys, so the value kept from
        // the last round holds for all of them.
        keys = opt->values.size();
        vx_opt_free(opt);
    }
    vx_tensor_free(image);
    std::printf("option objects: %d rounds, %d sets each over %zu distinct keys\n", kRounds, kSetsPerObject, keys);
    // The divisor is 100,000 * 60 = 6,000,000 sets, so a total of 3 seconds would print as 0.500
    // us. The goals are only printed: missing one does not change the exit code.
    std::printf("set:     %.3f us per set (goal under 1 us)\n", set_us / (double(kRounds) * kSetsPerObject));
    std::printf("resolve: %.3f us per resolve of %zu keys (goal under 50 us)\n", resolve_us / kRounds, keys);
    return 0;
}
