// The firm's status document of one job, for each state of the job.
#include <gtest/gtest.h>

#include <ctime>

#include "examples/brelvik-server/server_jobs/job_fixture.h"
#include "routes_brelvik.h"

using json = nlohmann::json;

namespace {

// Formats in the time zone and locale of the test process, so the expected texts hold wherever the
// test runs. In the C locale "%F %X" takes 19 characters, well within the 32 bytes.
std::string local_time(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%F %X", &tm);
    return text;
}

class StatusDocumentTest : public JobServerTest {
protected:
    json status(const std::shared_ptr<AsyncGenerationJob>& job) {
        // Held while the document is built from the job. std::mutex is not recursive, so a test
        // must let go of its own lock before it calls this; hence the inner blocks below.
        std::lock_guard<std::mutex> lock(manager.mutex);
        return brelvik_status(server.runtime, *job);
    }
};


TEST_F(StatusDocumentTest, QueuedRunningAndFinishedJobs) {
    // Whole seconds are cut, not rounded: 1999 ms gives 1, the value expected as "queued" and
    // "started" below.
    now_ms = 1999; // the first second, not the second one
    auto running = add("running");
    auto first = add("first");
    auto second = add("second");
    // Takes "running" off the queue, which leaves "first" at 0 and "second" at 1.
    ASSERT_EQ(take_next(), running);

    // "start_pos" keeps the place the job had when it was added (2), while "pos" follows the queue
    // as it moves (1).
    EXPECT_EQ(status(second), json({{"id", "second"},
                                    {"start_pos", 2},
                                    {"queued", local_time(1)},
                                    {"state", "queued"},
                                    {"pos", 1}}));
    EXPECT_EQ(status(first)["pos"], 0);

    // Generating before any context exists.
    now_ms = 5000;
    // Whole documents are compared, so a surplus key fails too. Both totals are 1 before there is
    // any progress.
    EXPECT_EQ(status(running), json({{"id", "running"},
                                     {"start_pos", 0},
                                     {"queued", local_time(1)},
                                     {"state", "run"},
                                     {"started", local_time(1)},
                                     {"stage", "Init"},
                                     {"p_done", 0},
                                     {"p_total", 1},
                                     {"p_step", 0},
                                     {"p_steps", 1}}));

    // The clock stands at 5000 ms, hence "completed" at second 5. The progress keys give way to
    // the error keys.
    finish(running, AsyncJobStatus::failed);
    EXPECT_EQ(status(running), json({{"id", "running"},
                                     {"start_pos", 0},
                                     {"queued", local_time(1)},
                                     {"state", "done"},
                                     {"started", local_time(1)},
                                     {"completed", local_time(5)},
                                     {"error_code", "generation_failed"},
                                     {"error_message", "invalid generation parameters"}}));

    // Cancelled while queued: started is the queuing time.
    now_ms = 7000;
    EXPECT_EQ(cancel("second").status, 200);
    json cancelled = status(second);
    EXPECT_EQ(cancelled["state"], "done");
    EXPECT_EQ(cancelled["canceled"], true);
    EXPECT_EQ(cancelled["started"], local_time(1));
    EXPECT_EQ(cancelled["completed"], local_time(7));
    EXPECT_FALSE(cancelled.contains("error_code"));

    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        first->detail = "a lighthouse";
    }
    ASSERT_EQ(take_next(), first);
    finish(first, AsyncJobStatus::completed);
    json done = status(first);
    EXPECT_EQ(done["detail"], "a lighthouse");
    EXPECT_FALSE(done.contains("canceled"));

    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        // A value that the document answers with "unknown". The times and the detail set above are
        // then left out.
        first->status = static_cast<AsyncJobStatus>(9);
    }
    EXPECT_EQ(status(first), json({{"id", "first"}, {"start_pos", 1}, {"queued", local_time(1)}, {"state", "unknown"}}));
}

// The job still has the state queued although the queue was emptied, so the search for it ends in
// -1.
TEST_F(StatusDocumentTest, AQueuedJobMissingFromTheQueueHasNoPosition) {
    auto job = add("lost");
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        manager.pending.clear();
    }
    EXPECT_EQ(status(job)["pos"], -1);
}

} // namespace
