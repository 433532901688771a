// The generation context's progress and cancellation, with the guard of one
// generation at a time: the recursive mutex and the executing mark an
// execution scope or a context operation takes, the progress callback and the
// stage it reports, the progress record status readers poll without a lock,
// and the cancel mode any thread may set.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/progress_record.h"
#include "veltrix.h"

struct EngineProgress {
    std::recursive_mutex mutex;
    bool executing                                 = false;
    vx_generation_progress_cb_t progress_callback = nullptr;
    void* progress_user_data                       = nullptr;
    int32_t progress_index                         = 0;
    std::string progress_label;
    vx_progress_t progress;
    std::atomic<int32_t> cancel_mode{VX_CANCEL_NONE};

    // From any thread (release store).
    void set_cancel_flag(vx_cancel_mode_t mode);
    // Back to VX_CANCEL_NONE at the start of a generation.
    void reset_cancel_flag();
    // Acquire load.
    vx_cancel_mode_t get_cancel_flag() const;

    // Installs the progress callback; the stage index and label start again.
    void set_progress_callback(vx_generation_progress_cb_t callback, void* user_data);
    // Sets the stage and its block total, zeroes done and step, one step; then
    // publishes.
    void set_stage(int32_t stage, int32_t total);
    // Counts one finished block of the current stage and publishes.
    void progress_block_done();
    // Reports a stage to the progress callback, when one is set: the two texts,
    // an empty unit, progress_index and zero counts.
    void report_progress(const char* stage, const char* detail) const;
};
