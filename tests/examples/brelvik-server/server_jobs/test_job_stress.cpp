// Sixteen threads add, poll, cancel and run jobs at once for a few seconds;
// meant to run under ThreadSanitizer as well (VX_SANITIZE=thread).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "runtime.h"

using json = nlohmann::json;

namespace {

// Ids seen so far, shared by the threads that pick one to poll or cancel.
class IdPool {
public:
    // Ids are never removed, so the pool also keeps those of jobs that were cancelled, finished or
    // purged.
    void add(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(id);
    }
    // Returns a copy, so the caller can use the id after the lock is gone. An empty pool gives a
    // word that names no job; pollers and cancellers accept the 404 that such an id may bring.
    std::string pick(std::mt19937& rng) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ids_.empty()) {
            return "none";
        }
        // Mostly recent ids, which are still queued or running.
        const size_t window = std::min<size_t>(ids_.size(), 32);
        // With 100 ids the window is 32 and the index falls in 68..99; with 5 ids it is 5 and the
        // index falls in 0..4. The empty check above also keeps the modulo from dividing by zero.
        return ids_[ids_.size() - 1 - rng() % window];
    }

private:
    std::mutex mutex_;
    std::vector<std::string> ids_;
};

} // namespace

TEST(JobStress, AddPollCancelAndRunConcurrently) {
    VxServer server(0, nullptr, nullptr);
    AsyncJobManager& manager = *server.runtime.job_manager;
    manager.set_limits(48, 0); // finished jobs expire at the next purge

    // Ends the adders, pollers and cancellers. The worker ignores it and watches manager.stop,
    // because it has to outlive them.
    std::atomic<bool> running{true};
    IdPool pool;
    std::mutex record_mutex;
    std::set<std::string> taken_by_worker;
    std::set<std::string> cancelled_in_queue;
    std::atomic<int> added{0}, refused{0}, polls{0}, failures{0};

    // Takes record_mutex, which is not recursive, so a caller must not hold it already. The worker
    // calls this while holding manager.mutex, which fixes the order: manager.mutex first, then
    // record_mutex.
    auto fail = [&](const std::string& what) {
        failures++;
        std::lock_guard<std::mutex> lock(record_mutex);
        ADD_FAILURE() << what;
    };

    // The one worker: takes the front job, reports progress, completes it.
    std::thread worker([&] {
        // Each thread owns a generator, since std::mt19937 must not be shared without a lock.
        // Fixed seeds repeat the random choices, though not the interleaving.
        std::mt19937 rng(1);
        for (;;) {
            std::shared_ptr<AsyncGenerationJob> job;
            {
                std::unique_lock<std::mutex> lock(manager.mutex);
                // The timeout lets the loop go round about every 5 ms without a notification, so
                // finished jobs are purged even while the queue is idle.
                manager.wakeup.wait_for(lock, std::chrono::milliseconds(5),
                                        [&] { return manager.stop || !manager.pending.empty(); });
                purge_expired_jobs(manager);
                if (manager.pending.empty()) {
                    // Stop is looked at only when nothing is pending, so the worker drains the
                    // queue before it returns. The final checks for an empty queue rest on this.
                    if (manager.stop) {
                        return;
                    }
                    continue;
                }
                // The shared_ptr keeps the job alive once the lock is released, even if its map
                // entry goes away. An id in pending must have an entry in jobs, or at() throws and
                // ends the process.
                job = manager.jobs.at(manager.pending.front());
                manager.pending.pop_front();
                if (job->status != AsyncJobStatus::queued) {
                    fail("a queued id named a job that is " + std::string(async_job_status_name(job->status)));
                }
                // Changed under the same lock as the pop, so nobody holding manager.mutex can see
                // a job that has left the queue but is still marked queued.
                job->status = AsyncJobStatus::generating;
                job->started_ms = unix_timestamp_now_ms();
                update_job_progress(*job, "waiting", "", -1, 0, 0, "");
            }
            {
                std::lock_guard<std::mutex> lock(record_mutex);
                taken_by_worker.insert(job->id);
            }
            // The steps run without manager.mutex, which leaves room for adds, lookups and cancels
            // while a job is generating.
            for (int step = 1; step <= 4; ++step) {
                update_job_progress(*job, "sampling", "base", 1, step, 4, "steps");
                std::lock_guard<std::mutex> lock(job->preview_mutex);
                job->preview_b64 = "UA==";
                job->preview_step = step;
            }
            {
                // Results and status change in one locked section, because the pollers demand a
                // result object exactly when the status is completed. progress_mutex is taken
                // inside manager.mutex; taking them the other way round elsewhere could deadlock.
                std::lock_guard<std::mutex> lock(manager.mutex);
                job->images_b64 = {"QUJD"};
                job->generation_info = json::array({{{"seed", std::to_string(rng())}}});
                job->status = AsyncJobStatus::completed;
                job->completed_ms = unix_timestamp_now_ms();
                std::lock_guard<std::mutex> progress(job->progress_mutex);
                job->finished_at = steady_now_ns();
            }
            job->done.notify_all();
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) { // adders, some waiting for their job
        // The loop counter is captured by value because it moves on while the thread runs;
        // everything else is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            int n = 0;
            while (running) {
                ImgGenJobRequest request;
                // About half the requests bring their own id, such as t3-0 and then t3-1. The
                // thread number keeps these ids distinct between adders.
                if (rng() % 2) {
                    request.request_id = "t" + std::to_string(t) + "-" + std::to_string(n++);
                }
                request.body = nlohmann::json::object();
                AsyncAddStatus status = AsyncAddStatus::added;
                auto job = async_add_job(&server.runtime, std::move(request), &status);
                if (job) {
                    added++;
                    std::string id;
                    {
                        std::lock_guard<std::mutex> lock(manager.mutex);
                        id = job->id;
                    }
                    pool.add(id);
                    // Roughly one added job in eight is waited for. The wait must also end for a
                    // job that a canceller took out of the queue, or the join below would hang.
                    if (rng() % 8 == 0) {
                        async_wait_job(&server.runtime, job);
                    }
                } else if (status == AsyncAddStatus::queue_full) {
                    refused++;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } else {
                    fail("an add was refused for another reason than a full queue");
                }
            }
        });
    }
    for (int t = 0; t < 5; ++t) { // pollers
        threads.emplace_back([&, t] {
            std::mt19937 rng(200 + t);
            while (running) {
                httplib::Response res;
                server.do_job_info(pool.pick(rng), res);
                polls++;
                // 404 and 410 are normal here, since the picked id may be unknown or its job
                // already expired.
                if (res.status != 200) {
                    if (res.status != 404 && res.status != 410) {
                        fail("lookup answered " + std::to_string(res.status));
                    }
                    continue;
                }
                const json doc = json::parse(res.body);
                const std::string status = doc["status"];
                // Both values come from one reply, so this tests that it is a consistent snapshot:
                // queued with position 0 fails, and so does generating with position 2.
                if ((status == "queued") != (doc["queue_position"].get<int>() >= 1)) {
                    fail("queue position " + doc["queue_position"].dump() + " for a " + status + " job");
                }
                // Checked one way only: a set flag together with another status passes.
                if (status == "cancelled" && !doc["cancel_requested"].get<bool>()) {
                    fail("cancelled without the cancel flag");
                }
                if ((status == "completed") != doc["result"].is_object()) {
                    fail("result of a " + status + " job: " + doc["result"].dump());
                }
            }
        });
    }
    for (int t = 0; t < 4; ++t) { // cancellers
        threads.emplace_back([&, t] {
            std::mt19937 rng(300 + t);
            while (running) {
                const std::string id = pool.pick(rng);
                httplib::Response res;
                server.do_cancel(id, res);
                const json doc = json::parse(res.body);
                // Only ids whose cancel reply says cancelled are recorded, for comparison with the
                // worker's set. A 409 passes only with the exact message below, so a change to
                // that text must be made here too.
                if (res.status == 200 && doc["status"] == "cancelled") {
                    std::lock_guard<std::mutex> lock(record_mutex);
                    cancelled_in_queue.insert(id);
                } else if (res.status == 409 &&
                           doc["error"] != "job is currently generating and cannot be interrupted yet") {
                    fail("cancel conflict: " + res.body);
                } else if (res.status != 200 && res.status != 409 && res.status != 404 && res.status != 410) {
                    fail("cancel answered " + std::to_string(res.status));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(3));
    running = false;
    // The worker is still running during these joins, so adders blocked on a job can finish.
    // Stopping it first could leave them waiting forever.
    for (auto& thread : threads) {
        thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        // Set under the mutex so that the change cannot slip in between the worker's predicate
        // check and its wait.
        manager.stop = true;
    }
    manager.wakeup.notify_all();
    worker.join();

    EXPECT_EQ(failures.load(), 0);
    // The lower bounds guard against a run that passes because hardly anything happened; likewise,
    // with no cancelled id the loop below would check nothing.
    EXPECT_GT(added.load(), 100);
    EXPECT_GT(polls.load(), 100);
    EXPECT_FALSE(cancelled_in_queue.empty());
    // A job cancelled in the queue never reached the worker.
    for (const std::string& id : cancelled_in_queue) {
        // The sets are read without record_mutex because all threads that write them have been
        // joined.
        EXPECT_EQ(taken_by_worker.count(id), 0u) << id;
    }
    std::lock_guard<std::mutex> lock(manager.mutex);
    EXPECT_TRUE(manager.pending.empty());
    EXPECT_EQ(count_pending_jobs(manager), 0u);
}
