// Job lookup and cancel answered over real HTTP on the loopback address.
#include <gtest/gtest.h>

#include <thread>

#include "job_fixture.h"

using json = nlohmann::json;

namespace {

class JobHttpTest : public JobServerTest {
protected:
    void SetUp() override {
        const char* job_route = R"(/veltrix/v1/jobs/([A-Za-z0-9_\.\-]+))";
        http.Get(job_route, [this](const httplib::Request& req, httplib::Response& res) {
            server.do_job_info(req.matches[1], res);
        });
        http.Post(std::string(job_route) + "/cancel", [this](const httplib::Request& req, httplib::Response& res) {
            server.do_cancel(req.matches[1], res);
        });
        port = http.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { http.listen_after_bind(); });
        http.wait_until_ready();
    }
    void TearDown() override {
        http.stop();
        if (listener.joinable()) {
            listener.join();
        }
    }

    struct Reply {
        int status;
        std::string content_type;
        json body;
    };
    Reply call(const std::string& method, const std::string& path) {
        httplib::Client client("127.0.0.1", port);
        httplib::Result r = method == "GET" ? client.Get(path) : client.Post(path);
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) {
            return {0, "", json()};
        }
        return {r->status, r->get_header_value("Content-Type"), json::parse(r->body)};
    }

    httplib::Server http;
    std::thread listener;
    int port = 0;
};

} // namespace

TEST_F(JobHttpTest, LookupAndCancelOverHttp) {
    add("first");
    add("second");

    Reply polled = call("GET", "/veltrix/v1/jobs/second");
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.content_type, "application/json");
    EXPECT_EQ(polled.body["status"], "queued");
    EXPECT_EQ(polled.body["queue_position"], 2);

    Reply cancelled = call("POST", "/veltrix/v1/jobs/second/cancel");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body["status"], "cancelled");
    EXPECT_EQ(cancelled.body["error"]["message"], "job cancelled by client");

    take_next();
    Reply busy = call("POST", "/veltrix/v1/jobs/first/cancel");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.content_type, "application/json");
    EXPECT_EQ(busy.body, json({{"error", "job is currently generating and cannot be interrupted yet"}}));

    Reply missing = call("GET", "/veltrix/v1/jobs/never.was");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, json({{"error", "job not found"}}));

    now_ms += 600 * 1000;
    Reply expired = call("GET", "/veltrix/v1/jobs/second");
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.content_type, "application/json");
    EXPECT_EQ(expired.body, json({{"error", "job expired"}}));
    EXPECT_EQ(call("POST", "/veltrix/v1/jobs/second/cancel").status, 410);
}
