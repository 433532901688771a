// The generation context's progress record; status readers poll it without
// locking while the generating thread writes it. Each counter is atomic (a
// reader sees it whole, though possibly counters of two different updates);
// the writer then publishes with a release store into `sync`.
#pragma once

#include <atomic>
#include <cstdint>

// Stages of a generation context as status readers name them.
enum vx_stage_t : int32_t {
    VX_STAGE_INIT  = 1, // "Init"
    VX_STAGE_READY = 2, // "Ready"
    VX_STAGE_LORA  = 3, // "LORA"
    VX_STAGE_PM    = 4, // "PM"
    VX_STAGE_LLM   = 5, // "LLM"
    VX_STAGE_DIFF  = 6, // "Diff"
    VX_STAGE_VAE   = 7, // "VAE"
    VX_STAGE_SRGAN = 8, // "SRGAN"
    VX_STAGE_IPA   = 9, // "IPA"
};

struct vx_progress_t {
    std::atomic<int32_t> stage{0}; // a vx_stage_t
    std::atomic<int32_t> done{0};  // blocks of the stage finished
    std::atomic<int32_t> total{0}; // blocks of the stage
    std::atomic<int32_t> step{0};  // current step of a counted loop
    std::atomic<int32_t> steps{0}; // steps of that loop
    std::atomic<uint8_t> sync{0};

    // Release store into `sync`: everything written before is visible to a
    // reader that acquires it.
    void publish() { sync.store(0, std::memory_order_release); }
};
