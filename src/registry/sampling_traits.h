// What the engine's sampling reads of a model version's record beyond plain
// flags: how its diffusion network takes the timestep, the noise schedule of
// its discrete-time denoiser and the Flux scheduler's resolution shift for it.
// The family sets them on its records (src/families/<family>.cpp).
#pragma once

#include <cstdint>

// How the diffusion network takes the denoiser's timestep t (0 to 1000).
enum class TimestepInput : uint8_t {
    AsIs,         // t
    Reversed,     // 1000 - t
    UnitReversed, // 1 - t / 1000
    Unit,         // t / 1000
};

// The betas of the cumulative alpha table of a discrete-time denoiser, when
// the model files carry no table of their own.
enum class BetaSchedule : uint8_t {
    ScaledLinear, // an even ramp of their square roots from 0.00085 to 0.012
    Linear,       // an even ramp from 0.0001 to 0.02
};

// The Flux scheduler's shift by sequence length: the length at which the
// shift reaches max_shift, and the sigma the last step before 0 is stretched
// to. A max_seq_len of 0 keeps the scheduler's own (4096 tokens, 1.15, none).
struct FluxScheduleShift {
    int32_t max_seq_len  = 0;
    float max_shift      = 0.0f;
    float shift_terminal = 0.0f;
};
