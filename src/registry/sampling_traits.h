// What the engine's sampling reads of a model version's record beyond plain
// flags: how its diffusion network takes the timestep and the noise schedule
// of its discrete-time denoiser.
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
