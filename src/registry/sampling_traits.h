// What the engine's sampling reads of a model version's record beyond plain
// flags: how its diffusion network takes the timestep.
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

