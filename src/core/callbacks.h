// Process-wide hooks: progress, previews, the back-end evaluation callback and
// the built-in progress record, plus the text progress bar used when no
// progress callback is installed.
#pragma once

#include <cstdint>
#include <string>

#include "core/progress_record.h"
#include "veltrix.h"

void vx_set_preview_callback_impl(vx_preview_cb_t cb, vx_preview_t mode, int interval, bool denoised, bool noisy,
                                  void* data);
vx_preview_cb_t vx_get_preview_callback();
void* vx_get_preview_callback_data();
vx_preview_t vx_get_preview_mode();
int vx_get_preview_interval();
bool vx_should_preview_denoised();
bool vx_should_preview_noisy();
void vx_begin_preview_pass(int id);

vx_backend_eval_cb_t vx_get_backend_eval_callback();
void* vx_get_backend_eval_callback_data();

void vx_set_builtin_progress(vx_progress_t* progress);

// Progress of a step-wise job (sampling, tiles); `seconds` is the time of the
// latest step.
void pretty_progress(int step, int steps, float seconds);
// Progress of a byte transfer (model loading); `seconds` is the elapsed time.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float seconds);
void print_progress_line(int step, int steps, const std::string& rate, char fill, bool arrow,
                         const std::string& estimate);
