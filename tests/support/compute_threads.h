// The compute thread count of every test that runs a model or a sizeable
// graph. The suite runs many test processes at once; the programs of these
// tests ask the test runner for as many processors (tests/CMakeLists.txt sets
// both from VX_TEST_COMPUTE_THREADS), so a parallel run never starts more
// compute threads than it was given cores. A 64x64 generation on a tiny
// model keeps two threads busy. Tests of the thread option itself keep
// their own values.
#pragma once

namespace vx_test {

inline constexpr int kComputeThreads = VX_TEST_COMPUTE_THREADS;

} // namespace vx_test
