// The server executable keeping finished jobs: how many it keeps and for how
// long, what an expired id answers, the ids it chooses itself, and what it
// answers once shutdown has begun.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::connect_raw;
using server_test::finished_job;
using server_test::read_until_closed;
using server_test::Reply;
using server_test::Running;
using server_test::send_all;

namespace {

// POSTs an image job under `id` (empty: the server picks one).
Reply post_finishing_job(int port, const std::string& id, const json& body = {{"prompt", "x"}}) {
    return call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body.dump());
}

int job_http_status(int port, const std::string& id) {
    return call(port, "GET", "/veltrix/v1/jobs/" + id).status;
}

} // namespace

TEST(ServerFinishedJobs, TheOldestExpireEarlyAndTheirIdsStayTaken) {
    const std::string dir = vx_test::temp_dir();
    // No model: every job fails as soon as the worker reads it. A time to
    // live of 0 is raised to the floor, so each result can still be read.
    Running server(dir, json::object(), {"--max-finished-jobs", "3", "--completed-ttl-seconds", "0"});
    ASSERT_TRUE(server.ready) << server.process->err();

    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        const std::string id = "flood-" + std::to_string(i);
        ASSERT_EQ(post_finishing_job(server.port, id).status, 202);
        const json job = finished_job(server.port, id);
        ASSERT_EQ(job.value("status", ""), "failed") << id << " " << job.dump();
        ids.push_back(id);
    }
    // The three newest are kept; the older ones expired early, in order.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(job_http_status(server.port, ids[i]), i < 5 ? 410 : 200);
    }
    const json listing = call(server.port, "GET", "/brelvik/v1/status").json();
    EXPECT_EQ(listing["failed"].size(), 3u) << listing.dump();
    EXPECT_EQ(listing["expired"].size(), 5u) << listing.dump();

    // An expired id is not given to another job while it is remembered.
    const Reply reused = post_finishing_job(server.port, ids[0]);
    EXPECT_EQ(reused.status, 409) << reused.body;
    EXPECT_EQ(job_http_status(server.port, ids[0]), 410);

    // Ids the server picks: 128 random bits, never one of another job.
    std::set<std::string> generated;
    for (int i = 0; i < 4; ++i) {
        const Reply added = post_finishing_job(server.port, "");
        ASSERT_EQ(added.status, 202) << added.body;
        const std::string id = added.json()["id"];
        EXPECT_TRUE(std::regex_match(id, std::regex("job_[0-9a-f]{32}"))) << id;
        generated.insert(id);
        ASSERT_EQ(finished_job(server.port, id).value("status", ""), "failed");
    }
    EXPECT_EQ(generated.size(), 4u);
    // The first of them has expired by now (three are kept): it answers 410
    // and a client cannot take its id over.
    int expired = 0;
    for (const std::string& id : generated) {
        if (job_http_status(server.port, id) == 410) {
            expired++;
            EXPECT_EQ(post_finishing_job(server.port, id).status, 409) << id;
        }
    }
    EXPECT_EQ(expired, 1);
}

TEST(ServerFinishedJobs, PostsOnceShutdownHasBegunAreRefused) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();

    // A post whose body is still on its way when SIGTERM arrives.
    const std::string body = R"({"prompt": "x"})";
    const int fd = connect_raw(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Brelvik-Request-ID: late-1\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.process->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(send_all(fd, body));
    const std::string answer = read_until_closed(fd, 10);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"({"error":"server is shutting down"})"), std::string::npos) << answer;
    EXPECT_EQ(server.process->wait_exit(30), 0);
}
