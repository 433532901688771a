// The product routes over real HTTP on 127.0.0.1 with a stand-in generation:
// status and body of every answer, the job worker's order, its survival of a
// throwing job, shutdown with queued jobs, and the request reader's table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/brelvik-server/server_routes/route_server.h"
#include "examples/common/frontend_params/frontend_test_util.h"

namespace {

using json = nlohmann::json;
using route_test::RouteServer;
using route_test::StubGeneration;

// Reads a JSON answer and checks its exact Content-Type on the way, so an answer compared through
// here has both header and body checked.
json body_of(const httplib::Result& res) {
    EXPECT_TRUE(res);
    // EXPECT_TRUE does not end the function, and an empty Result must not be dereferenced. The
    // null value makes the caller's comparison fail instead.
    if (!res) {
        return json();
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << res->body;
    // With exceptions switched off, a body that is no JSON comes back as a discarded value and the
    // mismatch shows up in the caller's check.
    return json::parse(res->body, nullptr, false);
}

TEST(ProductRoutes, ImageRouteAnswers) {
    // The limit is lowered so that a small body can exceed it. The one sent below has 1,048,586
    // letters and 14 characters of JSON around them: 1,048,600 bytes against 1,048,576 in one MiB.
    RouteServer rs([](VxServer& s) { s.svr_params.max_request_mb = 1; });
    StubGeneration stub;

    auto res = rs.post("");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res), json({{"error", "empty body"}}));

    res = rs.post("{");
    EXPECT_EQ(res->status, 400);
    json answer = body_of(res);
    EXPECT_EQ(answer["error"], "invalid json");
    // The wording comes from the JSON parser, so only the presence of a text is required.
    EXPECT_TRUE(answer["message"].is_string() && !answer["message"].get<std::string>().empty());

    // A hundred nested arrays are well-formed JSON, yet the answer is the same as for a syntax
    // error: nesting this deep is refused at the parsing step.
    res = rs.post(std::string(100, '[') + std::string(100, ']'));
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["error"], "invalid json");

    // The body is valid here, so the refusal can only concern the id. A null id differs from the
    // empty one further down, which is accepted.
    res = rs.post("{}", nullptr);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["error"], "missing request id");

    // Above the configured size: 413 with JSON, no job.
    res = rs.post("{\"prompt\": \"" + std::string((1 << 20) + 10, 'a') + "\"}", "big");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(body_of(res)["error"], "request body too large");
    // The refused request must leave nothing behind under its id.
    EXPECT_EQ(rs.client().Get("/veltrix/v1/jobs/big")->status, 404);

    res = rs.post(R"({"prompt": "a cat", "batch_count": 2})", "req-42");
    // Fatal, because the wait below needs an accepted job.
    ASSERT_EQ(res->status, 202);
    answer = body_of(res);
    EXPECT_EQ(answer["id"], "req-42");
    EXPECT_EQ(answer["kind"], "img_gen");
    EXPECT_EQ(answer["poll_url"], "/veltrix/v1/jobs/req-42");
    // The worker may pick the job up before the answer is written, so either state is right.
    EXPECT_TRUE(answer["status"] == "queued" || answer["status"] == "generating");
    EXPECT_TRUE(answer["created"].is_number_integer());
    // Exactly the five keys checked above. The lookups on this non-const value would insert a
    // missing key as null, but then the check of that key has already failed.
    EXPECT_EQ(answer.size(), 5u);

    const json done = rs.wait("req-42");
    ASSERT_EQ(done["status"], "completed") << done.dump();
    ASSERT_EQ(done["result"]["images"].size(), 2u) << done.dump();

    // A request id already in use is refused; an empty one gets a generated id.
    res = rs.post("{}", "req-42");
    // The job has completed by now, so a finished job still holds its id.
    EXPECT_EQ(res->status, 409);
    res = rs.post(R"({"prompt": "x"})", "");
    ASSERT_EQ(res->status, 202);
    const std::string generated = body_of(res)["id"];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(generated.rfind("job_", 0), 0u) << generated;
    // The stub is declared after the server and therefore destroyed first, so the job has to end
    // before the test returns.
    rs.wait(generated);
}

TEST(ProductRoutes, StatusCancelAndQueueLimit) {
    // The limit counts the generating job too: "first" running and "second" queued make 2, and
    // "third" is refused.
    RouteServer rs([](VxServer& s) { s.svr_params.max_pending_jobs = 2; });
    StubGeneration stub;
    httplib::Client client = rs.client();

    auto res = client.Get("/veltrix/v1/jobs/never");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(body_of(res), json({{"error", "job not found"}}));
    res = client.Post("/veltrix/v1/jobs/never/cancel");
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(body_of(res), json({{"error", "job not found"}}));
    // The cancel path is not a status route, and GET is not the cancel route.
    EXPECT_EQ(client.Get("/veltrix/v1/jobs/never/cancel")->status, 404);

    // Holding before the first post keeps that job in the generating state for the cancel checks.
    // Without wait_running() it could still be queued when the cancel arrives, and the answer
    // would be 200 instead of 409.
    stub.hold();
    ASSERT_EQ(rs.post(R"({"prompt": "first"})", "first")->status, 202);
    ASSERT_TRUE(stub.wait_running());
    ASSERT_EQ(rs.post(R"({"prompt": "second"})", "second")->status, 202);
    res = rs.post(R"({"prompt": "third"})", "third");
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(body_of(res), json({{"error", "job queue is full"}}));

    res = client.Post("/veltrix/v1/jobs/first/cancel");
    EXPECT_EQ(res->status, 409);
    EXPECT_EQ(body_of(res), json({{"error", "job is currently generating and cannot be interrupted yet"}}));
    // The refused cancel must leave the job's state as it was.
    EXPECT_EQ(body_of(client.Get("/veltrix/v1/jobs/first"))["status"], "generating");

    res = client.Post("/veltrix/v1/jobs/second/cancel");
    EXPECT_EQ(res->status, 200);
    // Kept for comparison: cancelling the same job again must answer 200 with an identical
    // document, so a client can repeat the call.
    const json cancelled = body_of(res);
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["error"], json({{"code", "cancelled"}, {"message", "job cancelled by client"}}));
    res = client.Post("/veltrix/v1/jobs/second/cancel");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body_of(res), cancelled);

    // With one pending job left, a new one is accepted again.
    ASSERT_EQ(rs.post(R"({"prompt": "fourth"})", "fourth")->status, 202);
    // Released only after "fourth" was accepted. Earlier, "first" could have finished and made
    // room by itself, and the 202 would no longer show that the cancel freed a place.
    stub.release();
    EXPECT_EQ(rs.wait("first")["status"], "completed");
    EXPECT_EQ(rs.wait("fourth")["status"], "completed");
    EXPECT_EQ(stub.prompts(), (std::vector<std::string>{"first", "fourth"})); // the cancelled job never ran
    // A finished job's cancel answers its document unchanged.
    res = client.Post("/veltrix/v1/jobs/first/cancel");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body_of(res)["status"], "completed");
}

TEST(JobWorker, RunsJobsInOrderAndSurvivesFailures) {
    RouteServer rs;
    StubGeneration stub;
    stub.hold();
    // Jobs that succeed stand around one that throws in the generation and two whose parameters
    // are refused, so "b" and "c" show that the worker goes on after each kind of failure.
    const std::vector<std::pair<std::string, std::string>> jobs = {
        {"a", R"({"prompt": "a"})"},
        {"boom", R"({"prompt": "boom"})"},
        {"bad-width", R"({"prompt": "w", "width": 5000})"},
        {"bad-type", R"({"prompt": "t", "output_compression": "high"})"},
        {"b", R"({"prompt": "b", "output_format": "JPEG"})"},
        {"c", R"({"prompt": "c"})"},
    };
    // The faulty bodies get a 202 as well, since they are valid JSON. Their faults appear only in
    // the job documents read below.
    for (const auto& [id, body] : jobs) {
        ASSERT_EQ(rs.post(body, id.c_str())->status, 202) << id;
    }
    stub.release();
    // All six jobs must have ended before the stub's list of prompts is compared as a whole.
    const json a = rs.wait("a"), boom = rs.wait("boom"), width = rs.wait("bad-width"), type = rs.wait("bad-type"),
               b = rs.wait("b"), c = rs.wait("c");
    // "w" and "t" are absent because their jobs failed before the generation was called, while
    // "boom" is listed because it failed inside it.
    EXPECT_EQ(stub.prompts(), (std::vector<std::string>{"a", "boom", "b", "c"}));
    EXPECT_EQ(a["status"], "completed");
    EXPECT_EQ(boom["status"], "failed");
    EXPECT_EQ(boom["error"]["code"], "generation_failed");
    EXPECT_NE(boom["error"]["message"].get<std::string>().find("the stub blew up"), std::string::npos);
    EXPECT_EQ(width["error"]["message"], "invalid generation parameters: width must be an integer from 1 to 4096, not 5000");
    EXPECT_EQ(type["error"]["message"], "invalid generation parameters: output_compression: invalid value type or range");
    // The code separates a faulty request from a failure during generation, which "boom" reports
    // as generation_failed.
    EXPECT_EQ(type["error"]["code"], "invalid_request");
    EXPECT_EQ(b["status"], "completed");
    // The request said "JPEG"; the result carries the lower-case name.
    EXPECT_EQ(b["result"]["output_format"], "jpeg");
    EXPECT_EQ(c["status"], "completed");
    // Queue order: each job started after the one before it ended.
    EXPECT_LE(a["completed"].get<int64_t>(), b["started"].get<int64_t>());
    // Equal times are allowed, because one job can end and the next start within the same tick of
    // these integer timestamps.
    EXPECT_LE(b["completed"].get<int64_t>(), c["started"].get<int64_t>());
}

TEST(JobWorker, StoppingCancelsTheQueuedJobs) {
    // Held by pointer so that the server can be destroyed in the middle of the test, while the
    // stub and the job records live on.
    auto rs = std::make_unique<RouteServer>();
    StubGeneration stub;
    stub.hold();
    ASSERT_EQ(rs->post(R"({"prompt": "running"})", "running")->status, 202);
    ASSERT_TRUE(stub.wait_running());
    // Shared ownership keeps the records readable after the server that listed them is gone.
    std::vector<std::shared_ptr<AsyncGenerationJob>> queued;
    for (const char* id : {"q1", "q2", "q3"}) {
        ASSERT_EQ(rs->post(R"({"prompt": "queued"})", id)->status, 202);
        // The worker uses the same manager, so the map is read under its mutex. The lock ends with
        // each pass and is not held during the next post. at() throws on an unknown id instead of
        // inserting an empty entry.
        std::lock_guard<std::mutex> lock(rs->server.runtime.job_manager->mutex);
        queued.push_back(rs->server.runtime.job_manager->jobs.at(id));
    }
    std::shared_ptr<AsyncGenerationJob> running;
    {
        // The inner scope gives the mutex back before the other thread starts to tear the server
        // down.
        std::lock_guard<std::mutex> lock(rs->server.runtime.job_manager->mutex);
        running = rs->server.runtime.job_manager->jobs.at("running");
    }
    // Destruction blocks until the held job ends, and only release() below ends it. On this thread
    // the reset would never return.
    std::thread stopper([&] { rs.reset(); }); // waits for the running job
    // Gives the shutdown time to begin before the running job is let go. If the release came
    // first, the worker could take "q1" and its prompt would reach the stub.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stub.release();
    // After the join the server is gone, so the job fields are read without a lock.
    stopper.join();
    EXPECT_EQ(stub.prompts(), std::vector<std::string>{"running"});
    for (const auto& job : queued) {
        EXPECT_EQ(job->status, AsyncJobStatus::cancelled) << job->id;
        EXPECT_EQ(job->error_code, "cancelled");
    }
    // Whether the running job counts as completed or otherwise ended is left open; it must only
    // have reached a final state.
    EXPECT_NE(running->status, AsyncJobStatus::queued);
    EXPECT_NE(running->status, AsyncJobStatus::generating);
}

TEST(JobDocument, TextWithTheBase64SplicedInReadsBackAsTheDocument) {
    // Base64 sits both in the preview and in the images. The first prompt contains quoted text
    // shaped like a marker for spliced data, which must come through as ordinary text. The second
    // image has '+' and '/' in its data and a null generation_info.
    const json doc = {
        {"id", "j"},
        {"preview", {{"b64_json", "UFJFVklFVw=="}, {"pass", 1}, {"step", 2}, {"total_steps", 4}}},
        {"progress", {{"stage", "sampling"}}},
        {"result",
         {{"images",
           {{{"b64_json", "QUFBQQ=="}, {"generation_info", {{"prompt", "\"@b64-0000000000000000-0\" \u00e9"}}}, {"index", 0}},
            {{"b64_json", "+/+/"}, {"generation_info", nullptr}, {"index", 1}}}},
          {"output_format", "png"}}},
        {"status", "generating"},
    };
    const std::string text = dump_job_json(doc);
    // Compares values only; the next check also fixes key order, spacing and escaping.
    EXPECT_EQ(json::parse(text), doc);
    EXPECT_EQ(text, doc.dump()); // the same text the JSON writer gives
    // Documents without images, and a video result.
    const json plain = {{"error", {{"code", "cancelled"}}}, {"result", nullptr}};
    EXPECT_EQ(dump_job_json(plain), plain.dump());
    // A video keeps its base64 directly under "result", without an images array.
    const json video = {{"result", {{"b64_json", "AAAA"}, {"mime_type", "video/x-msvideo"}}}};
    EXPECT_EQ(dump_job_json(video), video.dump());
}

// ---- the request reader -------------------------------------------------------------------

TEST(RequestParser, ServerKeysLimitsAndRefusals) {
    VxServer server(0, nullptr, nullptr);
    // These two values differ from anything the cases send, so the "{}" case shows that missing
    // keys fall back to the server's own parameters.
    server.gen_params.prompt                     = "default prompt";
    server.gen_params.sample_params.sample_steps = 20;
    using Check = std::function<void(const ImgGenJobRequest&)>;
    const struct Case {
        const char* body;
        const char* error; // "" passes
        Check check;
    } cases[] = {
        {"{}", "",
         [](const ImgGenJobRequest& r) {
             EXPECT_EQ(r.params.prompt, "default prompt");
             EXPECT_EQ(r.params.sample_params.sample_steps, 20);
             EXPECT_EQ(r.output_format, "png");
             EXPECT_EQ(r.output_compression, 100);
             EXPECT_EQ(r.preview, "none");
             EXPECT_EQ(r.preview_interval, 1);
         }},
        {R"({"prompt": "p", "output_format": "JPEG", "output_compression": 150, "preview": "proj",
             "preview_interval": 3})",
         "",
         [](const ImgGenJobRequest& r) {
             EXPECT_EQ(r.params.prompt, "p");
             // Case is ignored, but names are not guessed: "jpg" is refused below.
             EXPECT_EQ(r.output_format, "jpeg");
             // 150 is clamped to 100, and -5 in the next case to 0. Values beyond the integer
             // range are refused instead: 4294967396 is 2^32 + 100 and would pass as 100 if cut to
             // 32 bits.
             EXPECT_EQ(r.output_compression, 100);
             EXPECT_EQ(r.preview, "proj");
             EXPECT_EQ(r.preview_interval, 3);
         }},
        {R"({"output_compression": -5})", "", [](const ImgGenJobRequest& r) { EXPECT_EQ(r.output_compression, 0); }},
        {R"({"output_format": "jpg"})", "invalid output_format, must be one of [png, jpeg]", nullptr},
        {R"({"output_format": 5})", "invalid generation parameters: output_format: invalid value type or range", nullptr},
        {R"({"output_compression": "high"})", "invalid generation parameters: output_compression: invalid value type or range", nullptr},
        {R"({"preview_interval": 1.5})", "invalid generation parameters: preview_interval: invalid value type or range", nullptr},
        {R"({"output_compression": 1e30})", "invalid generation parameters: output_compression: invalid value type or range", nullptr},
        {R"({"output_compression": 4294967396})", "invalid generation parameters: output_compression: invalid value type or range",
         nullptr},
        {R"([1, 2])", "invalid generation parameters: the request body is no JSON object", nullptr},
        {R"({"width": "wide"})", "invalid generation parameters: width must be an integer from 1 to 4096, not a string",
         nullptr},
        {R"({"batch_count": 9})", "invalid generation parameters: server requests require batch_count in [1, 8], not 9",
         nullptr},
        {R"({"sample_params": {"sample_steps": 0}})",
         "invalid generation parameters: server requests require sample_params.sample_steps in [1, 100], not 0", nullptr},
        {R"({"width": 5000})", "invalid generation parameters: width must be an integer from 1 to 4096, not 5000",
         nullptr},
        {R"({"height": 5000})", "invalid generation parameters: height must be an integer from 1 to 4096, not 5000",
         nullptr},
        {R"({"lora": [{"path": "not-cached.safetensors"}]})",
         "invalid generation parameters: invalid lora: entry 0: no LoRA has the path 'not-cached.safetensors' (the capabilities list them "
         "under \"loras\")",
         nullptr},
        {R"({"model-name": "nope"})", "error switching to model 'nope': no model named 'nope' is configured",
         nullptr},
        {R"({"model-name": 3})", "invalid generation parameters: model-name: invalid value type or range", nullptr},
    };
    for (const Case& c : cases) {
        // The checks in the loop do not stop it, so a failure is reported with the body that
        // caused it and the remaining cases still run.
        SCOPED_TRACE(c.body);
        ImgGenJobRequest request;
        // Starts as the opposite of the expected result, so the reader has to write it both ways:
        // "{}" begins with true and must end with false, the "jpg" case the reverse.
        request.refused    = !*c.error; // the reader says whose fault a failure is
        // Body and id belong to the caller, and the reader must leave them alone whether it
        // succeeds or fails.
        request.body       = "kept";
        request.request_id = "kept";
        std::string error;
        fe_test::FrontendLogCapture quiet;
        const bool ok = parse_img_gen_request(json::parse(c.body), &server.runtime, request, error);
        EXPECT_EQ(ok, *c.error == '\0');
        // Also requires that a successful read leaves the error text empty.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(request.refused, !ok);
        EXPECT_EQ(request.body, "kept");
        EXPECT_EQ(request.request_id, "kept");
        if (ok && c.check) {
            c.check(request);
        }
    }
}

} // namespace
