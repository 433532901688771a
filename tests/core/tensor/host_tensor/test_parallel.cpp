/*
 * Checks how vx::parallel_for and vx::ParallelExecutor cut a range into parts, which threads run
 * them and how errors come back. Most tests build a pool, make it the current executor with a
 * PoolScope, run a loop and then compare the recorded parts or counters with worked-out numbers.
 * Range functions may run on several threads at once, so what they share is guarded by a mutex,
 * atomic, or split so that parts touch different elements. Parts finish in no fixed order, so logs
 * are sorted before they are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "core/tensor/host_tensor/helpers.h"
#include "core/tensor/tensor_loops.h"

namespace {

using vx_test::PoolScope;

// One call of a range function, covering begin up to but not including end, with the thread that
// made it. Ordering by begin alone is enough for parts of one loop, because their starts differ.
struct Part {
    int64_t begin;
    int64_t end;
    std::thread::id thread;
    bool operator<(const Part& other) const { return begin < other.begin; }
};

// Records every call of a range function.
class PartLog {
public:
    void add(int64_t begin, int64_t end) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The id is taken inside the call, so it names the thread that runs the part and not the
        // one that later reads the log.
        parts_.push_back({begin, end, std::this_thread::get_id()});
    }
    std::vector<Part> sorted() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sorting a copy leaves the log in arrival order and lets the caller use the result
        // without holding the lock.
        std::vector<Part> parts = parts_;
        std::sort(parts.begin(), parts.end());
        return parts;
    }

private:
    std::mutex mutex_;
    std::vector<Part> parts_;
};

// Counts the live threads of this process through the Linux task directory, which has one entry
// per thread. Names starting with a dot are the directory's own links and are not counted. If the
// directory cannot be opened the result is 0.
int thread_count() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

TEST(ParallelExecutor, PoolBelowTwoThreadsRunsInlineWithoutThreads) {
    for (int requested : {-3, 0, 1}) {
        // Taken before the pool exists, so a thread started by the constructor would show up in
        // the comparison at the end of the round.
        const int before = thread_count();
        vx::ParallelExecutor pool(requested);
        EXPECT_EQ(pool.threads(), 1);
        PoolScope scope(&pool);
        PartLog log;
        vx::parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) { log.add(b, e); });
        pool.run(0, 1000, 1, [&](int64_t b, int64_t e) { log.add(b, e); });
        auto parts = log.sorted();
        // One part comes from parallel_for and one from the direct run. Both must cover the whole
        // range, although a grain of 1 would allow 1000 parts.
        ASSERT_EQ(parts.size(), 2u);
        for (const Part& p : parts) {
            EXPECT_EQ(p.begin, 0);
            EXPECT_EQ(p.end, 1000);
            EXPECT_EQ(p.thread, std::this_thread::get_id());
        }
        EXPECT_EQ(thread_count(), before);
    }
}

// The number of parts is the range length divided by the grain, rounded down and capped at the
// thread count. Leftover elements go one each to the first parts: 10 elements on 4 threads give
// lengths 3, 3, 2, 2. With 100 elements and grain 40 only 2 parts are made, so that none is
// shorter than the grain.
TEST(ParallelExecutor, CutsRangeIntoContiguousNearlyEqualParts) {
    struct Case {
        int threads;
        int64_t begin, end, grain;
        std::vector<std::pair<int64_t, int64_t>> parts;
    };
    const std::vector<Case> cases = {
        {4, 0, 10, 1, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {8, 0, 100, 40, {{0, 50}, {50, 100}}},
        {3, 5, 12, 1, {{5, 8}, {8, 10}, {10, 12}}},
        {8, 0, 1000, 300, {{0, 334}, {334, 667}, {667, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, [" << c.begin << "," << c.end << ") grain "
                                        << c.grain);
        vx::ParallelExecutor pool(c.threads);
        PoolScope scope(&pool);
        PartLog log;
        vx::parallel_for(c.begin, c.end, c.grain, [&](int64_t b, int64_t e) { log.add(b, e); });
        auto parts = log.sorted();
        ASSERT_EQ(parts.size(), c.parts.size());
        std::vector<std::thread::id> threads;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].begin, c.parts[i].first);
            EXPECT_EQ(parts[i].end, c.parts[i].second);
            threads.push_back(parts[i].thread);
        }
        // The first part runs on the calling thread, every part on its own thread.
        EXPECT_EQ(parts[0].thread, std::this_thread::get_id());
        // std::unique only drops neighbours that are equal, so the ids must be sorted first.
        // Getting the end back means no thread ran two parts.
        std::sort(threads.begin(), threads.end());
        EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end());
    }
}

TEST(ParallelExecutor, WorkersAreCreatedOnDemandAndReused) {
    const int before = thread_count();
    vx::ParallelExecutor pool(8);
    // Constructing a pool of eight starts no thread yet.
    EXPECT_EQ(thread_count(), before);
    PoolScope scope(&pool);
    std::vector<int64_t> sizes = {2, 8, 3, 8, 1};
    // The caller runs one part itself, so 2 parts need 1 worker and 8 parts need 7. Later, smaller
    // rounds keep those 7 alive instead of ending them.
    std::vector<int> expected_threads = {1, 7, 7, 7, 7};
    for (size_t round = 0; round < sizes.size(); ++round) {
        std::vector<int> hits(64, 0);
        // The grain is chosen to give sizes[round] parts: for 3 it is 64 / 3 = 21, and 64 / 21 is
        // 3 again. The plain int counters need no lock because the parts do not overlap.
        vx::parallel_for(0, 64, 64 / sizes[round], [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                hits[i]++;
            }
        });
        for (int h : hits) {
            EXPECT_EQ(h, 1);
        }
        EXPECT_EQ(thread_count(), before + expected_threads[round]) << "round " << round;
        // Idle long enough for the workers to go to sleep before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(ParallelExecutor, RangeOfOneGrainRunsInline) {
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    // Both lengths hold just one full grain: 19 / 10 rounds down to 1. Cutting 19 in two would
    // leave a part shorter than the grain.
    for (int64_t end : {10, 19}) {
        PartLog log;
        vx::parallel_for(0, end, 10, [&](int64_t b, int64_t e) { log.add(b, e); });
        auto parts = log.sorted();
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].end, end);
        EXPECT_EQ(parts[0].thread, std::this_thread::get_id());
    }
}

TEST(ParallelExecutor, NestedLoopsRunInlineOnThePartsThread) {
    vx::ParallelExecutor pool(4);
    PoolScope scope(&pool);
    std::mutex mutex;
    int outer_parts = 0;
    int bad_inner   = 0;
    // Results are gathered in plain locals of each part and merged under the mutex at its end. The
    // locals need no lock as long as the inner loops stay on this thread, which is what
    // same_thread checks.
    vx::parallel_for(0, 4, 1, [&](int64_t, int64_t) {
        const std::thread::id self = std::this_thread::get_id();
        const bool sees_pool       = vx::parallel_detail::executor == &pool && vx::parallel_detail::active;
        int calls                  = 0;
        bool same_thread           = true;
        vx::parallel_for(0, 1 << 20, 1, [&](int64_t b, int64_t e) {
            ++calls;
            same_thread = same_thread && std::this_thread::get_id() == self && b == 0 && e == (1 << 20);
        });
        // A direct run on the pool from inside a part must not wait on the pool either.
        pool.run(0, 100, 1, [&](int64_t b, int64_t e) { ++calls; });
        std::lock_guard<std::mutex> lock(mutex);
        ++outer_parts;
        // Two calls are expected, one from the inner parallel_for and one from the direct run,
        // since neither may be cut.
        bad_inner += !(sees_pool && calls == 2 && same_thread);
    });
    EXPECT_EQ(outer_parts, 4);
    EXPECT_EQ(bad_inner, 0);
    // Once the outer loop is over the active flag must be down again, or later loops on this
    // thread would be taken for nested ones.
    EXPECT_FALSE(vx::parallel_detail::active);
    EXPECT_EQ(vx::parallel_detail::executor, &pool);
}

TEST(ParallelExecutor, RethrowsFirstExceptionAfterAllPartsFinished) {
    vx::ParallelExecutor pool(4);
    PoolScope scope(&pool);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> finished{0};
        bool caught = false;
        try {
            vx::parallel_for(0, 4, 1, [&](int64_t b, int64_t) {
                // Parts 1 and 3 throw at once while 0 and 2 are still sleeping, so a run that
                // rethrew early would be caught with finished below 2.
                if (b == 1 || b == 3) {
                    throw std::runtime_error(b == 1 ? "part 1" : "part 3");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                finished++;
            });
        } catch (const std::runtime_error& e) {
            caught = true;
            // Either part may fail first, so both messages are accepted.
            EXPECT_TRUE(std::string(e.what()) == "part 1" || std::string(e.what()) == "part 3") << e.what();
            EXPECT_EQ(finished.load(), 2) << "rethrown while parts were still running";
        }
        EXPECT_TRUE(caught);
        EXPECT_FALSE(vx::parallel_detail::active);
    }
    // The pool stays usable after a failed run.
    std::atomic<int64_t> sum{0};
    vx::parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            sum += i;
        }
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

TEST(ParallelExecutor, InlineExceptionPropagatesAndRestoresActiveFlag) {
    vx::ParallelExecutor pool(1);
    PoolScope scope(&pool);
    // With one thread the function runs directly on the caller, and the exception must still lower
    // the active flag on its way out.
    EXPECT_THROW(vx::parallel_for(0, 10, 1, [](int64_t, int64_t) { throw std::logic_error("inline"); }),
                 std::logic_error);
    EXPECT_FALSE(vx::parallel_detail::active);
}

TEST(ParallelExecutor, RejectsBadArgumentsWithoutRunning) {
    vx::ParallelExecutor pool(4);
    PoolScope scope(&pool);
    int calls      = 0;
    auto count     = [&](int64_t, int64_t) { ++calls; };
    const char* msg = "parallel_for requires begin >= 0 and grain_size > 0";
    struct Args {
        int64_t begin, end, grain;
    };
    // The last entry has a bad begin and also an empty range, which shows that the arguments are
    // tested before an empty range returns early.
    for (Args a : {Args{-1, 10, 1}, Args{0, 10, 0}, Args{0, 10, -5}, Args{-1, -2, 1}}) {
        testing::internal::CaptureStderr();
        for (int via_pool = 0; via_pool < 2; ++via_pool) {
            try {
                if (via_pool) {
                    pool.run(a.begin, a.end, a.grain, count);
                } else {
                    vx::parallel_for(a.begin, a.end, a.grain, count);
                }
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), msg);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Ranges whose end is not above begin are valid and do nothing.
    vx::parallel_for(5, 5, 1, count);
    vx::parallel_for(5, 2, 1, count);
    pool.run(7, 3, 1, count);
    EXPECT_EQ(calls, 0);
}

TEST(ParallelExecutor, RunsFromSeveralThreadsTakeTurns) {
    vx::ParallelExecutor pool(4);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            // Each calling thread sets up the shared pool for itself.
            PoolScope scope(&pool);
            for (int round = 0; round < 50; ++round) {
                std::vector<int> out(4096, 0);
                vx::parallel_for(0, 4096, 256, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) {
                        // Adding instead of assigning exposes parts that run twice: element 5
                        // would hold 10, and 0 if its part were skipped.
                        out[i] += static_cast<int>(i);
                    }
                });
                for (int i = 0; i < 4096; ++i) {
                    wrong += out[i] != i;
                }
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TensorForEach, SplitsOnlyRangesOfTwoGrainsOrMore) {
    vx::ParallelExecutor pool(8);
    PoolScope scope(&pool);
    struct Case {
        int64_t n;
        size_t threads;
    };
    // With a grain of 65536, 100000 elements make 1 part and 200000 make 3. The last case has 20
    // grains and is capped at the 8 threads.
    for (Case c : {Case{100000, 1}, Case{200000, 3}, Case{65536 * 20, 8}}) {
        std::vector<std::thread::id> ids(c.n);
        vx::tensor_for_each(c.n, [&](int64_t i) { ids[i] = std::this_thread::get_id(); }, 65536);
        // Must be read before the sort, which moves the ids away from their elements.
        EXPECT_EQ(ids.front(), std::this_thread::get_id());
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin()), c.threads) << c.n;
    }
}

} // namespace
