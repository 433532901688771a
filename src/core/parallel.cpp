#include "core/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vx {

namespace parallel_detail {

thread_local ParallelExecutor* executor = nullptr;
thread_local bool active                = false;

void throw_bad_range_arguments() {
    throw std::invalid_argument("parallel_for requires begin >= 0 and grain_size > 0");
}

} // namespace parallel_detail

struct ParallelExecutor::Impl {
    struct Worker {
        std::condition_variable wake;
        std::thread thread;
        bool has_work = false;
    };

    ParallelExecutor* owner;
    std::mutex run_mutex;   // held for a whole run: runs from several threads take turns
    std::mutex state_mutex; // guards everything below
    std::condition_variable done;
    std::vector<std::unique_ptr<Worker>> workers;
    bool stop           = false;
    int running_workers = 0;
    int parts           = 0;
    int64_t range_start  = 0;
    int64_t range_length = 0;
    const RangeFunction* function = nullptr;
    std::exception_ptr error;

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
        std::unique_lock<std::mutex> lock(state_mutex);
        Worker& self = *workers[index - 1];
        while (!stop) {
            if (self.has_work) {
                self.has_work = false;
                lock.unlock();
                execute_part(index);
                lock.lock();
                if (--running_workers == 0) {
                    done.notify_one();
                }
                continue;
            }
            self.wake.wait(lock);
        }
    }
};

ParallelExecutor::ParallelExecutor(int threads)
    : threads_(threads < 2 ? 1 : threads), impl_(std::make_unique<Impl>(this)) {}

ParallelExecutor::~ParallelExecutor() {
    {
        std::lock_guard<std::mutex> lock(impl_->state_mutex);
        impl_->stop = true;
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
        impl.workers.push_back(std::make_unique<Impl::Worker>());
        const int index = static_cast<int>(impl.workers.size());
        try {
            impl.workers.back()->thread = std::thread([&impl, index] { impl.worker_loop(index); });
        } catch (...) {
            impl.workers.pop_back();
            throw;
        }
    }

    impl.range_start     = begin;
    impl.range_length    = end - begin;
    impl.parts           = parts;
    impl.function        = &function;
    impl.running_workers = parts - 1;
    impl.error           = nullptr;
    for (int i = 0; i < parts - 1; ++i) {
        impl.workers[i]->has_work = true;
    }
    lock.unlock();
    // Waking after the unlock spares the workers from blocking on the mutex we hold.
    for (int i = 0; i < parts - 1; ++i) {
        impl.workers[i]->wake.notify_one();
    }

    impl.execute_part(0);

    lock.lock();
    impl.done.wait(lock, [&impl] { return impl.running_workers == 0; });
    impl.function = nullptr;
    std::exception_ptr error = impl.error;
    impl.error               = nullptr;
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace vx
