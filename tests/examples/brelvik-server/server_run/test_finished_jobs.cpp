// The server executable keeping finished jobs: how many it keeps and for how
// long, what an expired id answers, and the ids it chooses itself.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::finished_job;
using server_test::Reply;
using server_test::Running;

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
    // and a client cannot take its id over (no client id has that form).
    int expired = 0;
    for (const std::string& id : generated) {
        if (job_http_status(server.port, id) == 410) {
            expired++;
            EXPECT_EQ(post_finishing_job(server.port, id).status, 400) << id;
        }
    }
    EXPECT_EQ(expired, 1);
}

TEST(ServerFinishedJobs, AFloodOfFailingJobsFromAnotherClientFreesNoIdNorPushesOutItsJobs) {
    const std::string dir = vx_test::temp_dir();
    // No model: every job fails at once. Eight finished jobs are kept; the
    // ids the table lets go of far outnumber the ones it names as expired.
    Running server(dir, json::object(), {"--max-finished-jobs", "8"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string flooder = "127.0.0.2";
    auto post_from = [&](const std::string& local, const std::string& id) {
        return server_test::call_from(local, server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}},
                                      json{{"prompt", "x"}}.dump());
    };

    ASSERT_EQ(post_finishing_job(server.port, "mine").status, 202);
    ASSERT_EQ(finished_job(server.port, "mine").value("status", ""), "failed");
    const int flood = 600;
    for (int i = 0; i < flood; ++i) {
        const std::string id = "flood-" + std::to_string(i);
        const Reply posted = post_from(flooder, id);
        ASSERT_EQ(posted.status, 202) << id << " " << posted.body;
        ASSERT_FALSE(finished_job(server.port, id).is_null()) << id;
    }
    // The flooding client's jobs made way for its own, not for the job of
    // the client that posted once.
    EXPECT_EQ(job_http_status(server.port, "mine"), 200);
    const json listing = call(server.port, "GET", "/brelvik/v1/status").json();
    EXPECT_EQ(listing["failed"].size(), 8u) << listing.dump();

    // No id of the flood is free again, nor the first client's: a client
    // polling one of them never reads another client's job.
    for (const std::string id : {"mine", "flood-0", "flood-1", "flood-300"}) {
        SCOPED_TRACE(id);
        const Reply repost = post_from(flooder, id);
        EXPECT_EQ(repost.status, 409) << repost.body;
        EXPECT_EQ(repost.json(), json({{"error", "job id already in use"}}));
    }
    // The early ids still answer "job expired" within their time.
    EXPECT_EQ(job_http_status(server.port, "flood-0"), 410);
    EXPECT_EQ(job_http_status(server.port, "flood-" + std::to_string(flood - 1)), 200);

    // Ids of the server's own form are not a client's to choose, neither
    // one the server has given nor any other.
    const Reply generated = post_finishing_job(server.port, "");
    ASSERT_EQ(generated.status, 202) << generated.body;
    const std::string given = generated.json()["id"];
    const std::vector<std::string> reserved = {given, "job_" + std::string(32, '0'),
                                               "job_0123456789abcdef0123456789abcdef"};
    for (const std::string& id : reserved) {
        SCOPED_TRACE(id);
        const Reply taken = post_from(flooder, id);
        EXPECT_EQ(taken.status, 400) << taken.body;
        EXPECT_EQ(taken.json().value("error", ""), "invalid job id");
    }
    // Other ids that start alike are a client's.
    const std::vector<std::string> alike = {"job_" + std::string(31, '0'), "job_" + std::string(32, 'A'), "job_x"};
    for (const std::string& id : alike) {
        EXPECT_EQ(post_from(flooder, id).status, 202) << id;
    }
}
