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
