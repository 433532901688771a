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
};
