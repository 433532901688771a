#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {

namespace parallel_detail {

__thread ParallelExecutor* executor = nullptr;
__thread bool active                  = false;

void throw_bad_range_arguments() {
    throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0");
}

} // namespace parallel_detail

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// How long a worker waits for the next part, and the caller for the workers,
// before going to sleep on a condition variable. Host-tensor loops come in
// bursts; a short spin spares the wake-up latency of the operating system
// between loops of one burst while idle pools still sleep.
constexpr auto kSpinWindow = std::chrono::microseconds(100);

// Spins until ready() holds or the window has passed; returns ready().
template <typename Ready>
bool spin_until(Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kSpinWindow;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ready();
        }
    }
}

} // namespace

struct ParallelExecutor::Impl {
    struct Worker {
        std::condition_variable wake;
        std::thread thread;
        std::atomic<bool> has_work{false};
        bool sleeping = false; // guarded by the state mutex
    };

    ParallelExecutor* owner;
    std::mutex run_mutex;   // held for a whole run: runs from several threads take turns
    std::mutex state_mutex; // guards the worker list, the sleeping flags and the error
    std::condition_variable done;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<bool> stop{false};
    std::atomic<int> running_workers{0};
    // The current run; written by the caller before any worker is handed a
    // part, read by the parts.
    int parts                     = 0;
    int64_t range_start           = 0;
    int64_t range_length          = 0;
    const RangeFunction* function = nullptr;
    std::exception_ptr error;
    std::vector<Worker*> to_wake; // sleeping workers of the current run (under the run mutex)

    explicit Impl(ParallelExecutor* owner_) : owner(owner_) {}

    void execute_part(int index) {
        ParallelExecutor* saved_executor = parallel_detail::executor;
        const bool saved_active          = parallel_detail::active;
        parallel_detail::executor        = owner;
        parallel_detail::active          = true;

        const int64_t n     = parts;
        const int64_t q     = range_length / n;
        const int64_t r     = range_length % n;
        const int64_t start = range_start + std::min<int64_t>(r, index) + q * index;
        const int64_t count = q + (index < r ? 1 : 0);
        try {
            (*function)(start, start + count);
        } catch (...) {
            std::lock_guard<std::mutex> lock(state_mutex);
            if (!error) {
                error = std::current_exception();
            }
        }

        parallel_detail::executor = saved_executor;
        parallel_detail::active   = saved_active;
    }

    void worker_loop(int index) {
        Worker* self;
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            self = workers[index - 1].get();
        }
        for (;;) {
            auto ready = [&] { return self->has_work.load(std::memory_order_acquire) || stop.load(std::memory_order_acquire); };
            if (!spin_until(ready)) {
                std::unique_lock<std::mutex> lock(state_mutex);
                self->sleeping = true;
                self->wake.wait(lock, ready);
                self->sleeping = false;
            }
            if (stop.load(std::memory_order_acquire)) {
                return;
            }
            self->has_work.store(false, std::memory_order_relaxed);
            execute_part(index);
            if (running_workers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // Taking the mutex orders this wake-up after a caller's check of the count.
                { std::lock_guard<std::mutex> lock(state_mutex); }
                done.notify_one();
            }
        }
    }
};

ParallelExecutor::ParallelExecutor(int threads)
    : threads_(threads < 2 ? 1 : threads), impl_(std::make_unique<Impl>(this)) {}

ParallelExecutor::~ParallelExecutor() {
    {
        std::lock_guard<std::mutex> lock(impl_->state_mutex);
        impl_->stop.store(true, std::memory_order_release);
        for (auto& worker : impl_->workers) {
            worker->wake.notify_one();
        }
    }
    for (auto& worker : impl_->workers) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

void ParallelExecutor::run(int64_t begin, int64_t end, int64_t grain, const RangeFunction& function) {
    if (begin < 0 || grain < 1) {
        parallel_detail::throw_bad_range_arguments();
    }
    if (end <= begin) {
        return;
    }

    int parts = 1;
    if (!parallel_detail::active) {
        const uint64_t grains = static_cast<uint64_t>(end - begin) / static_cast<uint64_t>(grain);
        parts                 = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads_), grains));
    }
    if (parts <= 1) {
        parallel_detail::ActiveGuard guard;
        function(begin, end);
        return;
    }

    Impl& impl = *impl_;
    std::lock_guard<std::mutex> run_lock(impl.run_mutex);
    std::unique_lock<std::mutex> lock(impl.state_mutex);

    while (static_cast<int>(impl.workers.size()) < parts - 1) {
        impl.to_wake.reserve(impl.workers.size() + 1);
        impl.workers.push_back(std::make_unique<Impl::Worker>());
        const int index = static_cast<int>(impl.workers.size());
        try {
            impl.workers.back()->thread = std::thread([&impl, index] { impl.worker_loop(index); });
        } catch (...) {
            impl.workers.pop_back();
            throw;
        }
    }

    impl.range_start  = begin;
    impl.range_length = end - begin;
    impl.parts        = parts;
    impl.function     = &function;
    impl.error        = nullptr;
    impl.running_workers.store(parts - 1, std::memory_order_relaxed);
    impl.to_wake.clear();
    for (int i = 0; i < parts - 1; ++i) {
        Impl::Worker& worker = *impl.workers[i];
        worker.has_work.store(true, std::memory_order_release);
        if (worker.sleeping) {
            impl.to_wake.push_back(&worker);
        }
    }
    lock.unlock();
    // Waking after the unlock spares the workers from blocking on the mutex we
    // hold; spinning workers pick their part up without any wake-up.
    for (Impl::Worker* worker : impl.to_wake) {
        worker->wake.notify_one();
    }

    impl.execute_part(0);

    auto finished = [&impl] { return impl.running_workers.load(std::memory_order_acquire) == 0; };
    const bool spun_out = spin_until(finished);
    lock.lock();
    if (!spun_out) {
        impl.done.wait(lock, finished);
    }
    impl.function            = nullptr;
    std::exception_ptr error = impl.error;
    impl.error               = nullptr;
    lock.unlock();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace vx
