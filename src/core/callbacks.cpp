/*
 * Stores the hooks an application installs and reports progress through them. A progress report
 * first updates the built-in record, then goes either to the installed callback or to a text bar
 * on standard output, never to both. The step-wise bar keeps state between calls, so a run has to
 * begin with step 0 to clear the previous run's timing. The variables are plain process-wide
 * globals without a lock.
 */
#include "core/callbacks.h"

#include <cmath>
#include <cstdio>

#include "core/log.h"

static vx_progress_cb_t progress_cb = nullptr;
static void* progress_cb_data       = nullptr;

static vx_preview_cb_t preview_cb  = nullptr;
static void* preview_cb_data       = nullptr;
static vx_preview_t vx_preview_mode   = VX_PREVIEW_NONE;
static int vx_preview_interval     = 1;
static bool vx_preview_denoised    = true;
static bool vx_preview_noisy       = false;
static vx_preview_info_t preview_passes = {0, 0};

static vx_backend_eval_cb_t backend_eval_cb = nullptr;
static void* backend_eval_cb_data           = nullptr;

// The record is borrowed, not owned: it has to stay alive until another pointer or null is set.
static vx_progress_t* builtin_progress = nullptr;

// Text bar state: whether an estimate is shown (-1 undecided) and the summed
// step time of the current run.
static int show_eta         = -1;
static float accumulated_time = 0.0f;

extern "C" void vx_set_progress_callback(vx_progress_cb_t cb, void* data) {
    progress_cb      = cb;
    progress_cb_data = data;
}

void vx_set_preview_callback_impl(vx_preview_cb_t cb, vx_preview_t mode, int interval, bool denoised, bool noisy,
                                  void* data) {
    preview_cb          = cb;
    vx_preview_mode     = mode;
    vx_preview_interval = interval;
    vx_preview_denoised = denoised;
    vx_preview_noisy    = noisy;
    preview_cb_data     = data;
    // Installing a callback restarts the pass count, so counts from an earlier callback do not
    // carry over.
    preview_passes      = {0, 0};
}
vx_preview_cb_t vx_get_preview_callback() { return preview_cb; }
void* vx_get_preview_callback_data() { return preview_cb_data; }
vx_preview_t vx_get_preview_mode() { return vx_preview_mode; }
int vx_get_preview_interval() { return vx_preview_interval; }
bool vx_should_preview_denoised() { return vx_preview_denoised; }
bool vx_should_preview_noisy() { return vx_preview_noisy; }

void vx_begin_preview_pass(int id) {
    // Passes are counted only while a callback is installed.
    if (preview_cb == nullptr) {
        return;
    }
    preview_passes.count += 1;
    preview_passes.id = id;
}

extern "C" vx_preview_info_t vx_get_preview_info(void) { return preview_passes; }

extern "C" void vx_set_backend_eval_callback(vx_backend_eval_cb_t cb, void* data) {
    backend_eval_cb      = cb;
    backend_eval_cb_data = data;
}
vx_backend_eval_cb_t vx_get_backend_eval_callback() { return backend_eval_cb; }
void* vx_get_backend_eval_callback_data() { return backend_eval_cb_data; }

void vx_set_builtin_progress(vx_progress_t* progress) { builtin_progress = progress; }

static void store_builtin_progress(int step, int steps) {
    if (builtin_progress != nullptr) {
        builtin_progress->step  = step;
        builtin_progress->steps = steps;
    }
}

void pretty_progress(int step, int steps, float seconds) {
    store_builtin_progress(step, steps);
    if (progress_cb != nullptr) {
        progress_cb(step, steps, seconds, progress_cb_data);
        return;
    }
    if (step == 0) {
        show_eta         = -1;
        accumulated_time = 0.0f;
        return;
    }
    std::string estimate;
    // The last step shows no estimate, as nothing remains.
    if (step < steps && show_eta != 0) {
        if (show_eta == -1) {
            // The first step's time decides for the whole run. With 20 steps, 0.5 s for step 1
            // projects to 10 s and hides the estimate; 1 s projects to 20 s and shows it.
            const float projected = std::fabs(seconds * (float)steps / (float)step);
            show_eta = (projected >= 15.0f || std::isnan(projected)) ? 1 : 0;
        }
        if (show_eta == 1) {
            accumulated_time += seconds;
            // The mean step time is multiplied by the steps left: 10 s after 5 of 20 steps gives 2
            // * 15 = 30, shown as 00:30.
            const unsigned remaining = (unsigned)(accumulated_time / (float)step * (float)(steps - step));
            if (remaining > 3599) {
                estimate = vx_format("%u:%02u:%02u", remaining / 3600, (remaining / 60) % 60, remaining % 60);
            } else {
                estimate = vx_format("%02u:%02u", remaining / 60, remaining % 60);
            }
        }
    }
    std::string rate;
    // A step of 0.25 s prints as 4.00it/s. Zero seconds takes the other branch, which avoids
    // dividing by it.
    if (seconds > 0.0f && seconds < 1.0f) {
        rate = vx_format("%.2f%s", 1.0f / seconds, "it/s");
    } else {
        rate = vx_format("%.2f%s", seconds, "s/it");
    }
    print_progress_line(step, steps, rate, '=', true, estimate);
}

void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds) {
    store_builtin_progress(step, steps);
    if (progress_cb != nullptr) {
        // The callback expects time per step, while seconds is the total so far, hence the
        // division; the small addend keeps it defined at step 0.
        progress_cb(step, steps, seconds / ((float)step + 0.000001f), progress_cb_data);
        return;
    }
    if (step == 0) {
        return;
    }
    // Units are binary: 3 GiB in 2 s is 1536 MB/s and prints as 1.50GB/s.
    const double mb_per_s = seconds > 0.0f ? (double)bytes / (double)seconds / 1048576.0 : 0.0;
    const std::string rate =
        mb_per_s >= 1024.0 ? vx_format("%.2fGB/s", mb_per_s / 1024.0) : vx_format("%.2fMB/s", mb_per_s);
    print_progress_line(step, steps, rate, '#', false, "");
}

void print_progress_line(int step, int steps, const std::string& rate, char fill, bool arrow,
                         const std::string& estimate) {
    constexpr int width = 50;
    const char head     = arrow ? '>' : fill;
    int filled          = 0;
    if (steps > 0) {
        const int clamped = step < 0 ? 0 : (step > steps ? steps : step);
        // The fraction is cut off: step 5 of 20 gives 12 filled cells, then the head, then 37
        // blanks. A full bar has no room for a head.
        filled            = (int)((float)clamped * 50.0f / (float)steps);
    }
    std::string bar(filled, fill);
    if (filled != width) {
        bar += head;
    }
    bar.resize(width, ' ');
    const std::string line   = "  |" + bar + "|";
    const int steps_digits   = (int)std::to_string(steps).size();
    // The carriage return redraws the same line and the escape sequence erases what a longer
    // previous line left behind. Only the final step ends the line, so the flush is needed to make
    // the others appear.
    printf("\r%s %*i/%i - %10s%s%s\33[K%s", line.c_str(), steps_digits, step, steps, rate.c_str(),
           estimate.empty() ? "" : " - ETA ", estimate.c_str(), step == steps ? "\n" : "");
    fflush(stdout);
}
