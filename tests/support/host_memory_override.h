// The host-memory figure of core/host_memory.h set by a test: declared for
// test code only; library code reads the figure and never sets it.
#pragma once

#include <cstdint>

// Makes vx_allocatable_ram_bytes answer `bytes`; -1 restores the system's figure.
void vx_set_allocatable_ram_for_tests(int64_t bytes);

namespace vx_test {

// The figure held for the lifetime of the object (a test's scope).
class ScopedAllocatableRam {
public:
    explicit ScopedAllocatableRam(int64_t bytes) { vx_set_allocatable_ram_for_tests(bytes); }
    ~ScopedAllocatableRam() { vx_set_allocatable_ram_for_tests(-1); }
    ScopedAllocatableRam(const ScopedAllocatableRam&)            = delete;
    ScopedAllocatableRam& operator=(const ScopedAllocatableRam&) = delete;
};

} // namespace vx_test
