// The job manager: ids, the queue cap, time to live, cancellation, waiting and
// progress reports.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "job_fixture.h"

using json = nlohmann::json;

// The names are part of what clients read, so each is fixed here, together with the fallback for
// values that have no name: 5 reads as an image job.
TEST(JobNames, KindsStatusesAndStages) {
    EXPECT_STREQ(async_job_kind_name(AsyncJobKind::img_gen), "img_gen");
    EXPECT_STREQ(async_job_kind_name(AsyncJobKind::vid_gen), "vid_gen");
    EXPECT_STREQ(async_job_kind_name(static_cast<AsyncJobKind>(5)), "img_gen");

    // The index is the enumerator's numeric value, so reordering the enum fails this table. Values
    // 5 and 6 come out as "failed".
    const char* statuses[] = {"queued", "generating", "completed", "failed", "cancelled", "failed", "failed"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(async_job_status_name(static_cast<AsyncJobStatus>(i)), statuses[i]) << i;
    }

    // Again indexed by the numeric value. Both ends of the table, 0 and 10, read as "Unknown", as
    // does -1 below.
    const char* stages[] = {"Unknown", "Init", "Ready", "LORA", "PM", "LLM", "Diff", "VAE", "SRGAN", "IPA", "Unknown"};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(as_string(static_cast<vx_stage_t>(i)), stages[i]) << i;
    }
    EXPECT_EQ(as_string(static_cast<vx_stage_t>(-1)), "Unknown");

    // Only the shape is checked, since the value depends on when the test runs.
    const std::string local = as_string(std::chrono::system_clock::now());
    EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << local;
}

// Both readings are cut to whole milliseconds, so the later one may equal the earlier but not fall
// below it. The second of room is for a slow machine.
TEST(JobClock, UnixMillisecondsTrackTheSystemClock) {
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t now = unix_timestamp_now_ms();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 1000);
}

// An empty request id asks the manager to generate one; a given id is kept as it is.
TEST_F(JobServerTest, AddedJobsAreQueuedInOrderWithTheirIds) {
    auto a = add("client-a");
    now_ms += 5;
    auto b = add("");
    auto c = add("");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->id, "client-a");
    // Generated: "job_" and 128 random bits in hexadecimal, nothing a client
    // could work out from the time or another id.
    const std::regex generated("job_[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(b->id, generated)) << b->id;
    EXPECT_TRUE(std::regex_match(c->id, generated)) << c->id;
    EXPECT_NE(b->id, c->id);
    // The first 20 characters are "job_" and 16 digits, so the ids must differ in their first half
    // and not only in a counter at the end.
    EXPECT_NE(b->id.substr(0, 20), c->id.substr(0, 20));

    // start_pos is the number of jobs ahead at the time of adding and counts from 0, unlike the
    // queue position in the document, which counts from 1.
    EXPECT_EQ(a->start_pos, 0);
    EXPECT_EQ(b->start_pos, 1);
    EXPECT_EQ(c->start_pos, 2);
    EXPECT_EQ(a->status, AsyncJobStatus::queued);
    EXPECT_EQ(a->kind, AsyncJobKind::img_gen);
    EXPECT_EQ(a->request.body, nlohmann::json::object());
    // 0x18bcfe56800 is 1700000000000, the fixture's starting time; the 5 ms added later do not
    // touch it. Until a job is taken its start equals its creation, and a completion time of 0
    // means it has not ended.
    EXPECT_EQ(a->created_ms, 0x18bcfe56800);
    EXPECT_EQ(a->started_ms, 0x18bcfe56800);
    EXPECT_EQ(a->completed_ms, 0);
    {
        std::lock_guard<std::mutex> lock(a->progress_mutex);
        EXPECT_EQ(a->stage, "waiting");
    }
    std::deque<std::string> expected = {"client-a", b->id, c->id};
    EXPECT_EQ(manager.pending, expected);

    EXPECT_EQ(take_next(), a);
    EXPECT_EQ(take_next(), b);
}

// A drawn id is tried against the job table, the expired ids and the longer memory of used ids,
// and drawn again until it is new.
TEST_F(JobServerTest, GeneratedIdsSkipIdsThatAreTaken) {
    // The random source is replaced by one that repeats itself.
    const std::string first(32, 'a'), second(32, 'b'), third(32, 'c');
    int drawn = 0;
    // Draws 0 to 2 give the first string, 3 to 5 the second and later ones the third. The first
    // job uses draw 0; the second job rejects draws 1 and 2 and takes draw 3, which makes four in
    // all.
    manager.id_digits = [&] { return drawn++ < 3 ? first : drawn < 6 ? second : third; };
    auto a = add("");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "job_" + first);
    auto b = add(""); // the first is in the table
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, "job_" + second);
    EXPECT_EQ(drawn, 4);
    // Gone from the table, forgotten as expired, still taken.
    finish(take_next(), AsyncJobStatus::failed);
    // The first round passes the 600 s time to live and moves the job to the expired ids; the
    // second passes the 600 s for which those are kept. The 1400 s in all stay below the hour for
    // which an id is remembered.
    for (int i = 0; i < 2; ++i) {
        now_ms += 700 * 1000;
        // purge_expired_jobs expects its caller to hold the mutex.
        std::lock_guard<std::mutex> lock(manager.mutex);
        purge_expired_jobs(manager);
    }
    // Starting the sequence again makes the next job draw the first string three times, then the
    // second, which still belongs to a queued job, three times, before the third is accepted.
    drawn = 0;
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        EXPECT_EQ(manager.jobs.count("job_" + first), 0u);
        EXPECT_EQ(manager.expired.count("job_" + first), 0u);
        // Taken for the memory's window, so not yet forgotten.
        EXPECT_TRUE(manager.id_taken("job_" + first));
    }
    auto c = add("");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "job_" + third);
}

// The request is moved into the job, so its fields are read back from video_request and not from
// the local object.
TEST_F(JobServerTest, VideoJobsTakeTheirRequest) {
    VidGenJobRequest request;
    request.request_id = "v1";
    request.output_format = "avi";
    request.preview_interval = 3;
    request.params.prompt = "a slow pan over a harbour";
    request.params.video_frames = 33;
    auto job = async_add_job(&server.runtime, std::move(request));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->kind, AsyncJobKind::vid_gen);
    EXPECT_EQ(job->id, "v1");
    EXPECT_EQ(job->video_request.output_format, "avi");
    EXPECT_EQ(job->video_request.preview_interval, 3);
    EXPECT_EQ(job->video_request.params.prompt, "a slow pan over a harbour");
    EXPECT_EQ(job->video_request.params.video_frames, 33);
}

// Ids appear in the job URLs, so the accepted characters are those the routes can match, with a
// length of at most 128.
TEST_F(JobServerTest, ClientIdsAreCheckedBeforeQueuing) {
    struct Case {
        std::string id;
        bool valid;
    };
    // 128 and 129 characters stand on either side of the length limit. The last case gives its
    // length explicitly, because a plain literal would end at the zero byte and read as the valid
    // id "a".
    const Case cases[] = {
        {"a", true},
        {"Req-2023_11.14", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"a b", false},
        {"a/b", false},
        {"../x", false},
        {"a?x=1", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        AsyncAddStatus status = AsyncAddStatus::added;
        auto job = add(c.id, &status);
        EXPECT_EQ(job != nullptr, c.valid) << c.id;
        EXPECT_EQ(status, c.valid ? AsyncAddStatus::added : AsyncAddStatus::invalid_id) << c.id;
    }
    // Only the three valid ids left anything behind; a refused request changes neither the table
    // nor the queue.
    EXPECT_EQ(manager.jobs.size(), 3u);
    EXPECT_EQ(manager.pending.size(), 3u);

    json body;
    EXPECT_EQ(async_add_status_http(AsyncAddStatus::invalid_id, &body), 400);
    EXPECT_EQ(body["error"], "invalid job id");
    EXPECT_TRUE(body["message"].is_string());
}

// Follows one id from queued through generating, finished, expired and not found to forgotten.
// Only in the last state may it be used again, so that a client polling the old job is never shown
// a new one.
TEST_F(JobServerTest, AReusedIdIsRefusedWhileLiveOrRemembered) {
    auto first = add("same");
    ASSERT_TRUE(first);
    AsyncAddStatus status = AsyncAddStatus::added;
    EXPECT_EQ(add("same", &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::duplicate_id);
    // The stored job is untouched and queued once.
    EXPECT_EQ(manager.jobs.at("same"), first);
    EXPECT_EQ(manager.pending.size(), 1u);
    json body;
    EXPECT_EQ(async_add_status_http(status, &body), 409);
    EXPECT_EQ(body, json({{"error", "job id already in use"}}));

    auto taken = take_next();
    EXPECT_EQ(add("same", &status), nullptr); // generating
    finish(taken, AsyncJobStatus::completed);
    EXPECT_EQ(add("same", &status), nullptr); // finished, still readable
    now_ms += 600 * 1000;
    // The add on the next line is what purges the job, so the id's memory runs from this moment
    // and not from the end of the job.
    const int64_t left = now_ms;
    EXPECT_EQ(add("same", &status), nullptr); // expired: its id still answers 410
    EXPECT_EQ(status, AsyncAddStatus::duplicate_id);
    now_ms += 600 * 1000;
    EXPECT_EQ(info("same").status, 404);
    EXPECT_EQ(add("same", &status), nullptr); // not found, but a client may still poll it
    EXPECT_EQ(status, AsyncAddStatus::duplicate_id);
    // An hour, or twice the expired answer's time when that is longer.
    EXPECT_EQ(manager.id_memory_ms(), 3600 * 1000);
    // Twice 7200 s is 14400 s, or four hours, which exceeds the hour; twice 600 s is only 20
    // minutes, so the hour applies again once the limit is put back.
    manager.set_limits(64, 7200);
    EXPECT_EQ(manager.id_memory_ms(), 4 * 3600 * 1000);
    manager.set_limits(64, 600);
    // One millisecond short of the window the id is still refused; at exactly its end it is free.
    now_ms = left + manager.id_memory_ms() - 1;
    EXPECT_EQ(add("same", &status), nullptr);
    now_ms = left + manager.id_memory_ms();
    auto again = add("same", &status); // forgotten
    ASSERT_TRUE(again);
    // Comparing the pointers is meaningful because first still holds the old job, so its address
    // cannot have been reused.
    EXPECT_NE(again, first);
    EXPECT_EQ(status, AsyncAddStatus::added);
}

// The exact form of a generated id, "job_" and 32 lower-case hexadecimal digits, is reserved for
// the manager.
TEST_F(JobServerTest, IdsOfTheServersFormAreNotAClientsToChoose) {
    for (const std::string id : {"job_" + std::string(32, '0'), std::string("job_0123456789abcdef0123456789abcdef")}) {
        AsyncAddStatus status = AsyncAddStatus::added;
        EXPECT_EQ(add(id, &status), nullptr) << id;
        // The status differs from that of a malformed id, but the client gets the same 400 and the
        // same error.
        EXPECT_EQ(status, AsyncAddStatus::reserved_id);
        json body;
        EXPECT_EQ(async_add_status_http(status, &body), 400);
        EXPECT_EQ(body.value("error", ""), "invalid job id");
    }
    // One digit fewer, one more, capital digits, a capital J or another separator are near misses
    // and stay ordinary client ids.
    for (const std::string id : {"job_" + std::string(31, '0'), "job_" + std::string(33, '0'), "job_" + std::string(32, 'A'),
                                 "Job_" + std::string(32, '0'), "job-" + std::string(32, '0')}) {
        EXPECT_TRUE(add(id)) << id;
    }
}

// Fixes which finished job makes way when there are more than four. Failed jobs go before
// completed ones; within that group the client with the most loses its oldest.
TEST_F(JobServerTest, FinishedJobsPastTheCapFailedFirstAndTheBusiestClientFirst) {
    manager.set_limits(64, 600, 0, 4);
    // Runs one job from adding to purging. The 10 ms step gives each job its own completion time,
    // so "oldest" has one answer.
    auto run = [&](const std::string& id, AsyncJobStatus end, const std::string& peer) {
        ASSERT_TRUE(add(id, nullptr, peer)) << id;
        auto job = take_next();
        now_ms += 10;
        finish(job, end);
        std::lock_guard<std::mutex> lock(manager.mutex);
        purge_expired_jobs(manager);
    };
    // Gives one digit for each id in the order asked: 1 while its document is still served, 0 once
    // it is gone.
    auto kept = [&](std::initializer_list<const char*> ids) {
        std::string out;
        for (const char* id : ids) {
            out += info(id).status == 200 ? "1" : "0";
        }
        return out;
    };
    const std::string a = "10.0.0.1", b = "10.0.0.2";
    run("a-done", AsyncJobStatus::completed, a);
    run("a-failed", AsyncJobStatus::failed, a);
    run("b-done", AsyncJobStatus::completed, b);
    run("b-f1", AsyncJobStatus::failed, b);
    // Five: a failed one goes, the oldest of the client with more of them.
    run("b-f2", AsyncJobStatus::failed, b);
    // One failed job of a stands against two of b, so b-f1, the older of b's, is the 0.
    EXPECT_EQ(kept({"a-done", "a-failed", "b-done", "b-f1", "b-f2"}), "11101");
    // b keeps failing: its own failed jobs make way, a's stays.
    for (int i = 3; i < 20; ++i) {
        // Each new failure brings b to two against a's one, so b's previous failure goes each time
        // and only b-f19 is left at the end.
        run(("b-f" + std::to_string(i)).c_str(), AsyncJobStatus::failed, b);
    }
    EXPECT_EQ(kept({"a-done", "a-failed", "b-done", "b-f18", "b-f19"}), "11101");
    // Completed results outlast failures: b's next completed jobs push out
    // the failed ones (of two clients with as many, the address ranked
    // last first).
    run("b-done2", AsyncJobStatus::completed, b);
    EXPECT_EQ(kept({"a-done", "a-failed", "b-done", "b-f19", "b-done2"}), "11101");
    run("b-done3", AsyncJobStatus::completed, b);
    // a-failed is now the only failed job, so it goes although b has far more finished jobs.
    EXPECT_EQ(kept({"a-done", "a-failed", "b-done", "b-f19", "b-done2", "b-done3"}), "101011");
    // Only completed jobs left: the busiest client's oldest goes.
    run("b-done4", AsyncJobStatus::completed, b);
    // Four completed jobs of b against one of a: b-done is b's oldest.
    EXPECT_EQ(kept({"a-done", "b-done", "b-done2", "b-done3", "b-done4"}), "10111");
    run("a-done2", AsyncJobStatus::completed, a);
    // The job just added belongs to a, but b still leads by three to two, so b-done2 goes.
    EXPECT_EQ(kept({"a-done", "a-done2", "b-done2", "b-done3", "b-done4"}), "11011");
    // Every id that left is still taken.
    for (const char* id : {"a-failed", "b-f1", "b-f10", "b-done", "b-done2"}) {
        AsyncAddStatus status = AsyncAddStatus::added;
        EXPECT_EQ(add(id, &status, b), nullptr) << id;
        EXPECT_EQ(status, AsyncAddStatus::duplicate_id) << id;
    }
}

TEST_F(JobServerTest, TheQueueCapCountsQueuedAndGeneratingJobs) {
    // Built-in cap.
    for (int i = 0; i < 64; ++i) {
        // Empty ids let the manager name the jobs, so no add can be refused as a duplicate.
        ASSERT_TRUE(add("")) << i;
    }
    AsyncAddStatus status = AsyncAddStatus::added;
    EXPECT_EQ(add("", &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::queue_full);
    json body;
    EXPECT_EQ(async_add_status_http(status, &body), 429);
    EXPECT_EQ(body, json({{"error", "job queue is full"}}));

    // The cap from the server options.
    manager.set_limits(66, 600);
    // Raising the cap from 64 to 66 keeps the 64 queued jobs and leaves room for exactly two.
    EXPECT_TRUE(add(""));
    EXPECT_TRUE(add(""));
    EXPECT_EQ(add("", &status), nullptr);

    // The job leaves the queue here but not the count; only its end frees the place.
    auto running = take_next();
    EXPECT_EQ(add(""), nullptr); // a generating job is still pending
    finish(running, AsyncJobStatus::completed);
    EXPECT_TRUE(add("")); // one finished: room for one
    EXPECT_EQ(add(""), nullptr);
}

// The third limit caps the sum of body_bytes over queued and generating jobs, here at 1000.
TEST_F(JobServerTest, TheQueueCapCountsTheRequestBytesOfThePendingJobs) {
    manager.set_limits(64, 600, 1000);
    // Only the declared size matters for this cap, so no body of that length has to be built.
    auto with_body = [&](const std::string& id, size_t bytes, AsyncAddStatus* status = nullptr) {
        ImgGenJobRequest request;
        request.request_id = id;
        request.body_bytes = bytes;
        return async_add_job(&server.runtime, std::move(request), status);
    };
    // A lone request larger than the cap is taken: nothing else is pending.
    ASSERT_TRUE(with_body("large", 1500));
    AsyncAddStatus status = AsyncAddStatus::added;
    EXPECT_EQ(with_body("small", 1, &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::queue_full);
    // Ending the large job returns its 1500 bytes, so the count starts again from nothing.
    finish(take_next(), AsyncJobStatus::failed);

    ASSERT_TRUE(with_body("a", 600));
    // 600 and 600 make 1200, past the cap; the 400 below reach exactly 1000, which is allowed, and
    // a single byte more is not.
    EXPECT_EQ(with_body("b", 600, &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::queue_full);
    ASSERT_TRUE(with_body("c", 400)); // 1000 bytes: at the cap
    EXPECT_EQ(with_body("d", 1), nullptr);
    auto running = take_next();
    EXPECT_EQ(with_body("d", 1), nullptr); // a generating job still holds its bytes
    finish(running, AsyncJobStatus::completed);
    // With "a" finished only the 400 of "c" are pending, so 600 more fit exactly.
    EXPECT_TRUE(with_body("d", 600));
    // A cancelled job lets go of its body at once.
    auto queued = with_body("e", 0);
    // A request of 0 bytes is taken even with the total at the cap.
    ASSERT_TRUE(queued);
    // Removing the 400 of "c" leaves the 600 of "d", which makes room for the 400 of "f" without
    // waiting for the worker.
    EXPECT_EQ(cancel("c").status, 200);
    EXPECT_TRUE(with_body("f", 400));
}

// A finished job stays in the table for its time to live, so what only the run needed is released
// when it ends, whether by failing or by being cancelled.
TEST_F(JobServerTest, AJobThatEndedKeepsNeitherItsBodyNorItsParameters) {
    ImgGenJobRequest request;
    request.request_id = "read";
    request.body = nlohmann::json::parse(R"({"prompt": "a long prompt", "output_format": "jpeg"})");
    auto job = async_add_job(&server.runtime, std::move(request));
    ASSERT_TRUE(job);
    // Puts the job into the generating state first, as the worker does before running it.
    ASSERT_EQ(take_next(), job);
    // Without a model the job fails once its body has been read.
    async_run_job(&server.runtime, job);
    EXPECT_EQ(job->status, AsyncJobStatus::failed);
    EXPECT_TRUE(job->request.body.is_null());
    EXPECT_TRUE(job->request.params.prompt.empty());
    EXPECT_EQ(job->request.output_format, "jpeg"); // the document still shows it

    ImgGenJobRequest queued;
    queued.request_id = "queued";
    queued.body = nlohmann::json::parse(R"({"prompt": "never read"})");
    // A queued job's body has not been read yet, so the parameter is filled by hand to show that
    // cancelling clears it too.
    queued.params.prompt = "never read";
    auto cancelled = async_add_job(&server.runtime, std::move(queued));
    EXPECT_EQ(cancel("queued").status, 200);
    EXPECT_TRUE(cancelled->request.body.is_null());
    EXPECT_TRUE(cancelled->request.params.prompt.empty());
}

// Walks each job to the last millisecond of a state and then one further: 200, then 410, then 404.
// Both limits exclude their end.
TEST_F(JobServerTest, FinishedJobsLiveForTheirTtlThenAnswerExpiredThenNotFound) {
    struct Case {
        int64_t ttl_s;
        AsyncJobStatus end;
        int64_t remembered_s; // how long the id answers "job expired"
    };
    const Case cases[] = {
        {600, AsyncJobStatus::completed, 600},
        {600, AsyncJobStatus::failed, 600},
        {10, AsyncJobStatus::completed, 60}, // remembered at least a minute
        {0, AsyncJobStatus::failed, 60},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        manager.set_limits(64, c.ttl_s);
        // A new id for each case, because the ids of earlier cases are still remembered and would
        // be refused.
        const std::string id = "ttl" + std::to_string(n++);
        ASSERT_TRUE(add(id));
        auto job = take_next();
        now_ms += 1234;
        finish(job, c.end);
        const int64_t finished = now_ms;

        // With a time to live of 0 the job is gone at the moment it ends, so there is no readable
        // span to check.
        if (c.ttl_s > 0) {
            now_ms = finished + c.ttl_s * 1000 - 1;
            EXPECT_EQ(info(id).status, 200);
            EXPECT_EQ(info(id).body["status"], async_job_status_name(c.end));
        }
        now_ms = finished + c.ttl_s * 1000;
        // The lookup on the next line removes the job, and the span in which the id answers 410 is
        // counted from then. For a limit of 10 s that is 60 s, not 10.
        const int64_t purged = now_ms;
        Answer gone = info(id);
        EXPECT_EQ(gone.status, 410);
        EXPECT_EQ(gone.body, json({{"error", "job expired"}}));
        // Cancelling gives the same answers as looking up an expired or unknown id.
        EXPECT_EQ(cancel(id).status, 410);
        // The purged job stays valid for whoever still holds it.
        EXPECT_EQ(job->id, id);

        now_ms = purged + c.remembered_s * 1000 - 1;
        EXPECT_EQ(info(id).status, 410);
        now_ms = purged + c.remembered_s * 1000;
        Answer unknown = info(id);
        EXPECT_EQ(unknown.status, 404);
        EXPECT_EQ(unknown.body, json({{"error", "job not found"}}));
        EXPECT_EQ(cancel(id).status, 404);
    }
}

TEST_F(JobServerTest, FinishedJobsAreBoundByCountAndBytesTheOldestFirst) {
    // At most 3 finished jobs and 10000 bytes; each holds its result and
    // 1024 bytes for its record.
    manager.set_limits(64, 600, 0, 3, 10000);
    // Nothing is purged in here; the limits take effect in the add or lookup that follows.
    auto run = [&](const std::string& id, size_t image_bytes) {
        ASSERT_TRUE(add(id));
        auto job = take_next();
        {
            std::lock_guard<std::mutex> lock(manager.mutex);
            job->images_b64 = {std::string(image_bytes, 'A')};
        }
        now_ms += 10;
        finish(job, AsyncJobStatus::completed);
    };
    auto statuses = [&](std::initializer_list<const char*> ids) {
        std::vector<int> out;
        for (const char* id : ids) {
            out.push_back(info(id).status);
        }
        return out;
    };
    run("a", 10);
    run("b", 10);
    run("c", 10);
    EXPECT_EQ(statuses({"a", "b", "c"}), (std::vector<int>{200, 200, 200}));
    // Four records of 1034 bytes are far below the byte limit, so it is the count of 3 that drops
    // "a".
    run("d", 10); // one too many: the oldest goes
    EXPECT_EQ(statuses({"a", "b", "c", "d"}), (std::vector<int>{410, 200, 200, 200}));
    // Without b there are three jobs and 2 x 1034 + 7024 = 9092 bytes, within both limits, so c
    // and d stay.
    run("e", 6000); // 10126 bytes with b, c and d: b goes
    EXPECT_EQ(statuses({"b", "c", "d", "e"}), (std::vector<int>{410, 200, 200, 200}));
    run("f", 20000); // alone past the bytes: all older go, the newest stays
    EXPECT_EQ(statuses({"c", "d", "e", "f"}), (std::vector<int>{410, 410, 410, 200}));
    // Pending jobs are not counted.
    ASSERT_TRUE(add("queued"));
    EXPECT_EQ(statuses({"f", "queued"}), (std::vector<int>{200, 200}));
    // Expired early, still remembered: the ids stay taken.
    AsyncAddStatus status = AsyncAddStatus::added;
    EXPECT_EQ(add("a", &status), nullptr);
    EXPECT_EQ(status, AsyncAddStatus::duplicate_id);
}

// Even a time to live of 0 applies only to jobs that have ended, however long ago they were added.
TEST_F(JobServerTest, PendingJobsAreNeverPurged) {
    manager.set_limits(64, 0);
    auto queued = add("q");
    add("r");
    // Takes "q", the front job, so one of the two is generating and the other still queued while
    // ten days pass.
    auto running = take_next();
    now_ms += 10LL * 24 * 3600 * 1000;
    EXPECT_EQ(info("q").status, 200);
    EXPECT_EQ(info("r").status, 200);
    EXPECT_EQ(running->id, "q");
}

// The middle one of three is cancelled, to show that the jobs on either side keep their order.
TEST_F(JobServerTest, CancellingAQueuedJobTakesItOutOfTheQueue) {
    add("a");
    add("b");
    add("c");
    Answer answer = cancel("b");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["status"], "cancelled");
    EXPECT_EQ(answer.body["cancel_requested"], true);
    EXPECT_EQ(answer.body["error"], json({{"code", "cancelled"}, {"message", "job cancelled by client"}}));
    // Cancelling ends the job at once: it has a completion time and no place in the queue, and "c"
    // moves up from 3 to 2.
    EXPECT_EQ(answer.body["completed"], now_ms);
    EXPECT_EQ(answer.body["queue_position"], 0);
    EXPECT_EQ(info("a").body["queue_position"], 1);
    EXPECT_EQ(info("c").body["queue_position"], 2);

    // The worker never sees it.
    EXPECT_EQ(take_next()->id, "a");
    EXPECT_EQ(take_next()->id, "c");
    EXPECT_EQ(take_next(), nullptr);

    // A second cancel returns the same finished document.
    now_ms += 5000;
    // Equal bodies mean that the completion time and both progress clocks stayed as they were,
    // although 5 s have passed.
    Answer again = cancel("b");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, answer.body);
}

TEST_F(JobServerTest, ARunningJobCannotBeCancelledAndCompletesNormally) {
    add("run");
    auto job = take_next();
    Answer answer = cancel("run");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, json({{"error", "job is currently generating and cannot be interrupted yet"}}));
    // The refused request leaves no trace: a flag set here would later show in the document of a
    // job that completed normally.
    EXPECT_FALSE(job->cancel_requested.load());
    EXPECT_EQ(job->status, AsyncJobStatus::generating);

    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        job->images_b64 = {"AAAA"};
        job->generation_info = json::array({json::object()});
    }
    finish(job, AsyncJobStatus::completed);
    // The conflict holds only while the job is generating; for a finished job a cancel is answered
    // with its document and changes nothing.
    Answer done = cancel("run");
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body["status"], "completed");
    EXPECT_EQ(done.body["result"]["images"][0]["b64_json"], "AAAA");
    EXPECT_EQ(info("run").body, done.body); // the result stays available
}

TEST_F(JobServerTest, ACancelRacingTheWorkerIsAConflict) {
    auto job = add("gone");
    {
        // The job still says queued but its id has left the queue.
        std::lock_guard<std::mutex> lock(manager.mutex);
        manager.pending.clear();
    }
    // With the id no longer queued there is nothing to take out, so the job must not be marked
    // cancelled: whoever took it may be about to run it.
    Answer answer = cancel("gone");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, json({{"error", "job queue state changed before cancellation"}}));
    EXPECT_EQ(job->status, AsyncJobStatus::queued);
    EXPECT_FALSE(job->cancel_requested.load());
}

// Both ways for a job to end, a cancel and a finish, must wake the waiter. A job that ended before
// its wait began has to return as well, since nothing fixes when the thread starts.
TEST_F(JobServerTest, WaitingReturnsWhenTheJobEnds) {
    auto cancelled = add("w1");
    auto completed = add("w2");
    std::thread waiter([&] {
        async_wait_job(&server.runtime, cancelled);
        async_wait_job(&server.runtime, completed);
    });
    EXPECT_EQ(cancel("w1").status, 200);
    // "w1" was taken out by the cancel, so "w2" is now at the front.
    auto job = take_next();
    ASSERT_EQ(job, completed);
    finish(job, AsyncJobStatus::completed);
    waiter.join();
    EXPECT_EQ(cancelled->status, AsyncJobStatus::cancelled);
    EXPECT_EQ(completed->status, AsyncJobStatus::completed);
}

// The stage clock measures the current stage, so a mere change of its counters must leave it
// running.
TEST(JobProgress, TheStageClockRestartsOnlyWhenStageDetailOrPassChange) {
    AsyncGenerationJob job;
    update_job_progress(job, "sampling", "base", 1, 0, 20, "steps");
    auto started = [&] {
        std::lock_guard<std::mutex> lock(job.progress_mutex);
        return job.stage_started;
    };
    // Long enough for a restarted clock to read a later value, which the comparisons below depend
    // on.
    auto wait_tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };

    int64_t t = started();
    wait_tick();
    update_job_progress(job, "sampling", "base", 1, 5, 20, "steps"); // counters only
    EXPECT_EQ(started(), t);
    wait_tick();
    // A pass of -1 means "leave it as it is" and so does not count as a change.
    update_job_progress(job, "sampling", "base", -1, 6, 20, "steps"); // pass kept
    EXPECT_EQ(started(), t);
    EXPECT_EQ(job.pass, 1);
    EXPECT_EQ(job.units_done, 6);

    struct Change {
        const char* stage;
        const char* detail;
        int32_t pass;
    };
    // Each row changes one thing against the state before it: the pass, then the detail, then the
    // stage. The -1 in the last two keeps pass 2.
    const Change changes[] = {{"sampling", "base", 2}, {"sampling", "hires", -1}, {"decoding", "hires", -1}};
    for (const Change& c : changes) {
        wait_tick();
        update_job_progress(job, c.stage, c.detail, c.pass, 0, 0, "");
        EXPECT_GT(started(), t) << c.stage << " " << c.detail << " " << c.pass;
        // The new start becomes the base for the next row, so every row has to restart the clock
        // by itself.
        t = started();
    }
    EXPECT_EQ(job.pass, 2);
    EXPECT_EQ(job.stage, "decoding");
    EXPECT_EQ(job.stage_detail, "hires");
    // Unlike a pass of -1, an empty unit is stored and replaces "steps".
    EXPECT_EQ(job.unit, "");
}
