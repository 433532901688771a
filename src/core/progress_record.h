// The generation context's progress record; status readers poll it without
// locking while the generating thread writes it.
#pragma once

#include <atomic>
#include <cstdint>

struct vx_progress_t {
    int32_t stage = 0;
    int32_t done  = 0;
    int32_t total = 0;
    int32_t step  = 0;
    int32_t steps = 0;
    std::atomic<bool> flag{false};
};
