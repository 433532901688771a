// The CPU thread pool on which host-tensor loops run, and `parallel_for`, which
// hands a range to the pool installed for the calling thread or runs it inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vx {

class ParallelExecutor;

namespace parallel_detail {

// The pool installed for this thread (null: loops run inline). Plain TLS
// (__thread): GCC's thread_local access wrappers for these constant-initialised
// variables trip its undefined-behaviour checker in sanitizer builds.
extern __thread ParallelExecutor* executor;
// True while this thread runs a part of a parallel loop; loops started then run inline.
extern __thread bool active;

[[noreturn]] void throw_bad_range_arguments();

// Sets `active` for the lifetime of the guard and restores the former value.
class ActiveGuard {
public:
    ActiveGuard() : saved_(active) { active = true; }
    ~ActiveGuard() { active = saved_; }
    ActiveGuard(const ActiveGuard&)            = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;

private:
    bool saved_;
};

} // namespace parallel_detail

using RangeFunction = std::function<void(int64_t, int64_t)>;

// Cuts a range into nearly equal contiguous parts, one per thread used; part 0
// runs on the calling thread, part i on worker i (created on first need and
// kept). The first exception of a run is rethrown once every part has ended.
class ParallelExecutor {
public:
    // A count below 2 gives a pool that runs everything inline.
    explicit ParallelExecutor(int threads);
    ~ParallelExecutor();
    ParallelExecutor(const ParallelExecutor&)            = delete;
    ParallelExecutor& operator=(const ParallelExecutor&) = delete;

    int threads() const { return threads_; }

    void run(int64_t begin, int64_t end, int64_t grain, const RangeFunction& function);

private:
    struct Impl;
    int threads_;
    std::unique_ptr<Impl> impl_;
};

// Runs fn(start, end) over [begin, end): on the calling thread's pool when it
// has at least two threads, the range holds at least two grains and the call
// is not nested inside another loop; otherwise once, inline.
template <typename Fn>
void parallel_for(int64_t begin, int64_t end, int64_t grain, Fn&& fn) {
    if (begin < 0 || grain < 1) {
        parallel_detail::throw_bad_range_arguments();
    }
    if (end <= begin) {
        return;
    }
    ParallelExecutor* pool = parallel_detail::executor;
    if (!parallel_detail::active && pool != nullptr && pool->threads() >= 2 && (end - begin) / grain >= 2) {
        pool->run(begin, end, grain, RangeFunction(std::ref(fn)));
        return;
    }
    parallel_detail::ActiveGuard guard;
    fn(begin, end);
}

} // namespace vx
