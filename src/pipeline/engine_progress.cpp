// Progress reports and the cancel mode of the generation context.
#include "pipeline/engine_progress.h"

// The cancel mode is stored with release and loaded with acquire, so a thread that sees a request
// also sees what the requester wrote before it. Stage and block counts go into the progress record
// and are published after each change, while the callback gets a separate record built for each
// report.
void EngineProgress::set_cancel_flag(vx_cancel_mode_t mode) { cancel_mode.store(mode, std::memory_order_release); }

void EngineProgress::reset_cancel_flag() { cancel_mode.store(VX_CANCEL_NONE, std::memory_order_release); }

vx_cancel_mode_t EngineProgress::get_cancel_flag() const {
    return static_cast<vx_cancel_mode_t>(cancel_mode.load(std::memory_order_acquire));
}

void EngineProgress::set_progress_callback(vx_generation_progress_cb_t callback, void* user_data) {
    progress_callback  = callback;
    progress_user_data = user_data;
    progress_index     = 0;
    progress_label.clear();
}

void EngineProgress::set_stage(int32_t stage, int32_t total) {
    progress.stage = stage;
    progress.total = total;
    progress.done  = 0;
    progress.step  = 0;
    progress.steps = 1;
    // Comes last so that it covers all five fields of the new stage.
    progress.publish();
}

void EngineProgress::progress_block_done() {
    progress.done += 1;
    progress.publish();
}

void EngineProgress::report_progress(const char* stage, const char* detail) const {
    if (progress_callback == nullptr) {
        return;
    }
    // The record lives on the stack, so a callback must copy what it wants to keep.
    const vx_generation_progress_t record{stage, detail, "", progress_index, 0, 0};
    progress_callback(&record, progress_user_data);
}
