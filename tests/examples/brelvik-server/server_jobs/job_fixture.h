// A server whose job manager runs on a clock the test moves, and the steps of
// the job worker the tests play themselves (take the front job, finish it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "async_jobs.h"
#include "runtime.h"

class JobServerTest : public ::testing::Test {
protected:
    JobServerTest() : server(0, nullptr, nullptr), manager(*server.runtime.job_manager) {
        manager.clock = [this] { return now_ms; };
    }

    std::shared_ptr<AsyncGenerationJob> add(const std::string& id, AsyncAddStatus* status = nullptr,
                                            const std::string& peer = "") {
        ImgGenJobRequest request;
        request.request_id = id;
        request.peer = peer;
        request.body = nlohmann::json::object();
        return async_add_job(&server.runtime, std::move(request), status);
    }

    // What the worker does when it takes the front job.
    std::shared_ptr<AsyncGenerationJob> take_next() {
        std::lock_guard<std::mutex> lock(manager.mutex);
        if (manager.pending.empty()) {
            return nullptr;
        }
        auto job = manager.jobs.at(manager.pending.front());
        manager.pending.pop_front();
        job->status = AsyncJobStatus::generating;
        job->started_ms = manager.now_ms();
        return job;
    }

    // What the worker does when a job ends.
    void finish(const std::shared_ptr<AsyncGenerationJob>& job, AsyncJobStatus status) {
        {
            std::lock_guard<std::mutex> lock(manager.mutex);
            job->status = status;
            job->completed_ms = manager.now_ms();
            if (status == AsyncJobStatus::failed) {
                job->error_code = "generation_failed";
                job->error_message = "invalid generation parameters";
            }
            std::lock_guard<std::mutex> progress(job->progress_mutex);
            job->finished_at = steady_now_ns();
        }
        job->done.notify_all();
    }

    // HTTP status and parsed body of the lookup and cancel answers.
    struct Answer {
        int status;
        nlohmann::json body;
    };
    Answer info(const std::string& id) {
        httplib::Response res;
        server.do_job_info(id, res);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        return {res.status, nlohmann::json::parse(res.body)};
    }
    Answer cancel(const std::string& id) {
        httplib::Response res;
        server.do_cancel(id, res);
        EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
        return {res.status, nlohmann::json::parse(res.body)};
    }

    int64_t now_ms = 0x18bcfe56800; // 2023-11-14, fixed
    VxServer server;
    AsyncJobManager& manager;
};
