// Run-time detection of the vector instruction set.

#include "core/cpu/isa.h"

#include "core/cpu/kernel_bodies.h"

#include <algorithm>
#include <atomic>

namespace vx_cpu {

namespace {

// Tests the widest set first. All seven features are required for AVX-512, so a CPU with avx512f
// but no VNNI falls through to the AVX2 test. Other architectures and compilers get the portable
// code.
Isa detect() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("fma") &&
                        __builtin_cpu_supports("bmi2");
    if (avx512) {
        return Isa::avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return Isa::avx2;
    }
#endif
    return Isa::scalar;
}

// Starts at the highest enumerator, which caps nothing.
std::atomic<int> cap{static_cast<int>(Isa::avx512)};

} // namespace

Isa detected_isa() {
    // The static local makes detection run once, even when several threads call first.
    static const Isa isa = detect();
    return isa;
}

Isa active_isa() {
    // Relies on the enumerators rising with capability: detected avx2 (1) under cap avx512 (2)
    // gives 1, and under cap scalar (0) gives 0. Relaxed order suffices because the cap guards no
    // other data.
    return static_cast<Isa>(std::min(static_cast<int>(detected_isa()), cap.load(std::memory_order_relaxed)));
}

void cap_isa(Isa isa) {
    cap.store(static_cast<int>(isa), std::memory_order_relaxed);
}

const Bodies& active_bodies() {
// The initialisers are positional and must follow the field order of Bodies.
#define VX_CPU_BODIES(ns)                                                                                        \
    {                                                                                                          \
        ns::quantize_row, ns::i8_dots, ns::w4_dots, ns::codebook_dot, ns::codebook_coefficients,              \
            ns::rope_interleaved, ns::rope_half, ns::norm_scale, ns::modulate_row, ns::sine_row, ns::fir_row  \
    }
    static const Bodies portable = VX_CPU_BODIES(scalar);
#if VX_CPU_X86
    static const Bodies with_avx2   = VX_CPU_BODIES(avx2);
    static const Bodies with_avx512 = VX_CPU_BODIES(avx512);
    // Evaluated on each call, so a changed cap applies from the next call, while references
    // already handed out stay valid.
    switch (active_isa()) {
    case Isa::avx512:
        return with_avx512;
    case Isa::avx2:
        return with_avx2;
    default:
        break;
    }
#endif
#undef VX_CPU_BODIES
    return portable;
}

const char* isa_name(Isa isa) {
    switch (isa) {
    case Isa::avx512:
        return "avx512";
    case Isa::avx2:
        return "avx2";
    default:
        return "scalar";
    }
}

} // namespace vx_cpu
