// The job status document, checked against whole written documents.
#include <gtest/gtest.h>

#include "job_fixture.h"

using json = nlohmann::json;

namespace {

// The written answer of a finished job, byte for byte.
std::string written_info(VxServer& server, const std::string& id) {
    // The body is returned unparsed, so the order of the keys and the spacing are compared as
    // well.
    httplib::Response res;
    server.do_job_info(id, res);
    EXPECT_EQ(res.status, 200);
    return res.body;
}

// A running stage's clock depends on when the test runs: check it, then drop it.
json without_stage_clock(json doc) {
    // The document came by value, so the caller's copy keeps its clock; a missing member reads as
    // null and fails this check.
    EXPECT_TRUE(doc["progress"]["stage_elapsed_ms"].is_number_integer());
    EXPECT_GE(doc["progress"]["stage_elapsed_ms"].get<int64_t>(), 0);
    doc["progress"].erase("stage_elapsed_ms");
    return doc;
}

// Makes a finished job's stage time exact by placing its start elapsed_ns before its end. Call it
// after the job has ended, since finish() sets finished_at, and without holding progress_mutex,
// which is taken here.
void freeze_stage_clock(AsyncGenerationJob& job, int64_t elapsed_ns) {
    std::lock_guard<std::mutex> lock(job.progress_mutex);
    job.stage_started = job.finished_at - elapsed_ns;
}

} // namespace

// Covers the two states before a job ends: one queued, one generating, first without and then with
// a preview.
TEST_F(JobServerTest, PendingJobDocuments) {
    add("first");
    add("second");
    now_ms += 1500;
    auto running = take_next();

    {
        // The manager's mutex is held by the caller while a document is built, as the job table
        // and the queue are read for it.
        std::lock_guard<std::mutex> lock(manager.mutex);
        // "first" has been taken, so "second" has moved up to position 1. A job that has not
        // started shows its creation time as "started" and counts its elapsed time from there:
        // 1500 ms.
        EXPECT_EQ(without_stage_clock(make_async_job_json(manager, *manager.jobs.at("second"))),
                  json::parse(R"({"cancel_requested":false,"completed":null,"created":1700000000000,"error":null,)"
                              R"("id":"second","kind":"img_gen","progress":{"completed":null,"detail":"",)"
                              R"("elapsed_ms":1500,"pass":0,"stage":"waiting","total":null,"unit":null},)"
                              R"("queue_position":1,"result":null,"started":1700000000000,"status":"queued"})"));
        // Generating, no preview yet: no "preview" member at all.
        json doc = make_async_job_json(manager, *running);
        EXPECT_FALSE(doc.contains("preview"));
        EXPECT_EQ(doc["queue_position"], 0);
    }

    // Pass 1 with 3 of 8 steps done; "completed" inside "progress" is this count, while the outer
    // "completed" is the end time and stays null.
    update_job_progress(*running, "sampling", "base", 1, 3, 8, "steps");
    {
        std::lock_guard<std::mutex> lock(running->preview_mutex);
        running->preview_b64 = "iVBORw0KGgo=";
        running->preview_pass = 1;
        running->preview_step = 3;
        running->preview_total_steps = 8;
    }
    // The job was taken at 1500 and the clock now stands at 4000, so 2500 ms have elapsed: the
    // wait in the queue is not counted.
    now_ms += 2500;
    std::lock_guard<std::mutex> lock(manager.mutex);
    EXPECT_EQ(without_stage_clock(make_async_job_json(manager, *running)),
              json::parse(R"({"cancel_requested":false,"completed":null,"created":1700000000000,"error":null,)"
                          R"("id":"first","kind":"img_gen","preview":{"b64_json":"iVBORw0KGgo=","pass":1,"step":3,)"
                          R"("total_steps":8},"progress":{"completed":3,"detail":"base","elapsed_ms":2500,"pass":1,)"
                          R"("stage":"sampling","total":8,"unit":"steps"},"queue_position":0,"result":null,)"
                          R"("started":1700000001500,"status":"generating"})"));
}

// The document of finished images is compared as text, which also fixes that a finished answer
// does not change between polls.
TEST_F(JobServerTest, CompletedImageJobDocument) {
    add("img");
    now_ms += 1500;
    auto job = take_next();
    update_job_progress(*job, "encoding", "image", 1, 2, 2, "images");
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        job->request.output_format = "jpeg";
        job->images_b64 = {"QUJD", "REVG"};
        // Entry i describes image i; the document places each one beside its image.
        job->generation_info = json::array({{{"seed", "1"}}, {{"seed", "2"}}});
        // A preview left from the run is not shown once the job has finished.
        std::lock_guard<std::mutex> preview(job->preview_mutex);
        job->preview_b64 = "iVBORw0KGgo=";
    }
    // Taken at 1500 and finished at 9000, which gives "completed" 1700000009000 and an elapsed
    // time of 7500 ms.
    now_ms += 7500;
    finish(job, AsyncJobStatus::completed);
    // 1234567890 ns must show as 1234 ms: the fraction is cut off, not rounded up.
    freeze_stage_clock(*job, 1234567890);

    // The keys stand in alphabetical order because nlohmann::json keeps its objects sorted by
    // default, and a dump without indentation writes no spaces. There is no "preview" member,
    // although the job still holds one.
    const std::string golden =
        R"({"cancel_requested":false,"completed":1700000009000,"created":1700000000000,"error":null,)"
        R"("id":"img","kind":"img_gen","progress":{"completed":2,"detail":"image","elapsed_ms":7500,"pass":1,)"
        R"("stage":"encoding","stage_elapsed_ms":1234,"total":2,"unit":"images"},"queue_position":0,)"
        R"("result":{"images":[{"b64_json":"QUJD","generation_info":{"seed":"1"},"index":0},)"
        R"({"b64_json":"REVG","generation_info":{"seed":"2"},"index":1}],"output_format":"jpeg"},)"
        R"("started":1700000001500,"status":"completed"})";
    EXPECT_EQ(written_info(server, "img"), golden);
    EXPECT_TRUE(json::parse(golden).is_object());

    // Finished: both clocks stand still between polls.
    now_ms += 60000;
    EXPECT_EQ(written_info(server, "img"), golden);
}

// Both ends without a result: "result" is null and "error" carries a code and a message. Only the
// cancelled job has cancel_requested set.
TEST_F(JobServerTest, FailedAndCancelledJobDocuments) {
    add("bad");
    add("cancel-me");
    auto job = take_next();
    now_ms += 200;
    finish(job, AsyncJobStatus::failed);
    // A stage that starts at the moment the job ends shows 0 ms.
    freeze_stage_clock(*job, 0);
    const std::string failed =
        R"({"cancel_requested":false,"completed":1700000000200,"created":1700000000000,)"
        R"("error":{"code":"generation_failed","message":"invalid generation parameters"},"id":"bad",)"
        R"("kind":"img_gen","progress":{"completed":null,"detail":"","elapsed_ms":200,"pass":0,)"
        R"("stage":"waiting","stage_elapsed_ms":0,"total":null,"unit":null},"queue_position":0,)"
        R"("result":null,"started":1700000000000,"status":"failed"})";
    EXPECT_EQ(written_info(server, "bad"), failed);
    EXPECT_TRUE(json::parse(failed).is_object());

    // 200 and 300 ms since creation give 500. This job never ran, so its elapsed time covers its
    // whole wait.
    now_ms += 300;
    ASSERT_EQ(cancel("cancel-me").status, 200);
    // The cancelled job is still in the table, and 5000000 ns show as 5 ms.
    freeze_stage_clock(*manager.jobs.at("cancel-me"), 5000000);
    const std::string cancelled =
        R"({"cancel_requested":true,"completed":1700000000500,"created":1700000000000,)"
        R"("error":{"code":"cancelled","message":"job cancelled by client"},"id":"cancel-me",)"
        R"("kind":"img_gen","progress":{"completed":null,"detail":"","elapsed_ms":500,"pass":0,)"
        R"("stage":"waiting","stage_elapsed_ms":5,"total":null,"unit":null},"queue_position":0,)"
        R"("result":null,"started":1700000000000,"status":"cancelled"})";
    EXPECT_EQ(written_info(server, "cancel-me"), cancelled);
    EXPECT_TRUE(json::parse(cancelled).is_object());
}

// The type of the request selects the job's kind, and with it the shape of the result: one encoded
// video with its rate and frame count in place of a list of images.
TEST_F(JobServerTest, CompletedVideoJobDocument) {
    VidGenJobRequest request;
    request.request_id = "vid";
    request.output_format = "avi";
    // The status pointer is left out here; the returned job alone tells whether the request was
    // added.
    ASSERT_TRUE(async_add_job(&server.runtime, std::move(request)));
    auto job = take_next();
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        job->video_b64 = "UklGRg==";
        job->video_mime_type = "video/x-msvideo";
        job->fps = 16;
        job->frame_count = 33;
        // For a video this is one object shown whole, not an array with an entry for each picture.
        job->generation_info = {{"kind", "video"}};
    }
    now_ms += 100;
    finish(job, AsyncJobStatus::completed);
    freeze_stage_clock(*job, 0);
    const std::string golden =
        R"({"cancel_requested":false,"completed":1700000000100,"created":1700000000000,"error":null,)"
        R"("id":"vid","kind":"vid_gen","progress":{"completed":null,"detail":"","elapsed_ms":100,"pass":0,)"
        R"("stage":"waiting","stage_elapsed_ms":0,"total":null,"unit":null},"queue_position":0,)"
        R"("result":{"b64_json":"UklGRg==","fps":16,"frame_count":33,"generation_info":{"kind":"video"},)"
        R"("mime_type":"video/x-msvideo","output_format":"avi"},"started":1700000000000,"status":"completed"})";
    EXPECT_EQ(written_info(server, "vid"), golden);
    EXPECT_TRUE(json::parse(golden).is_object());
}

// Fewer info entries than images must not read past the array: the second image has no entry at
// index 1 and shows null.
TEST_F(JobServerTest, ImagesWithoutTheirInfoDocumentShowNull) {
    add("short-info");
    auto job = take_next();
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        job->images_b64 = {"QQ==", "Qg=="};
        job->generation_info = json::array({{{"seed", "9"}}});
    }
    finish(job, AsyncJobStatus::completed);
    // A copy, because the answer it is taken from is gone at the end of this statement.
    json images = info("short-info").body["result"]["images"];
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0]["generation_info"], json({{"seed", "9"}}));
    EXPECT_TRUE(images[1]["generation_info"].is_null());
}

// nlohmann's dump throws on invalid UTF-8 by default, so a stray byte in an error text could
// otherwise cost the client the whole answer.
TEST_F(JobServerTest, AnErrorTextThatIsNotUtf8StillAnswers) {
    add("latin1");
    auto job = take_next();
    finish(job, AsyncJobStatus::failed);
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        // Set after finish(), which writes its own message for a failed job. The byte e9 is not
        // followed by continuation bytes, so it is not valid UTF-8.
        job->error_message = "cannot open caf\xe9.png";
    }
    Answer answer = info("latin1");
    EXPECT_EQ(answer.status, 200);
    // The three bytes ef bf bd are U+FFFD, the replacement character; the text around it is kept.
    EXPECT_EQ(answer.body["error"]["message"], "cannot open caf\xef\xbf\xbd.png");
}
