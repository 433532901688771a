// Which vector instruction set the CPU kernels use: detected once at run time,
// optionally capped (tests and benchmarks compare the paths against each other).
#pragma once

namespace vx_cpu {

enum class Isa : int {
    scalar = 0, // portable code
    avx2   = 1, // AVX2 with FMA
    avx512 = 2, // AVX-512 F/BW/VL/DQ with VNNI
};

// The best set this CPU offers.
Isa detected_isa();

// The set kernels use now: the detected one, or lower when capped.
Isa active_isa();

// Caps the set kernels use (never above the detected one); Isa::avx512 lifts the cap.
void cap_isa(Isa isa);

const char* isa_name(Isa isa);

} // namespace vx_cpu
