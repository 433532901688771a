// Job lookup and cancel answered over real HTTP on the loopback address, and
// polls of a large result served from its stored document.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "job_fixture.h"

using json = nlohmann::json;

namespace {

// Puts the base fixture's lookup and cancel handlers behind a real httplib server on its own
// thread, so ids pass through the route pattern and answers are read back from a socket.
class JobHttpTest : public JobServerTest {
protected:
    // The routes are registered before the listening thread starts, and the port is known before
    // any client is built.
    void SetUp() override {
        const char* job_route = R"(/veltrix/v1/jobs/([A-Za-z0-9_\.\-]+))";
        http.Get(job_route, [this](const httplib::Request& req, httplib::Response& res) {
            server.do_job_info(req.matches[1], res);
        });
        http.Post(std::string(job_route) + "/cancel", [this](const httplib::Request& req, httplib::Response& res) {
            server.do_cancel(req.matches[1], res);
        });
        // Binds to a port the system picks, so test processes running side by side do not collide;
        // a failed bind gives no positive port and ends the set-up here.
        port = http.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        listener = std::thread([this] { http.listen_after_bind(); });
        http.wait_until_ready();
    }
    // Stopping makes listen_after_bind return, which lets the join end. The thread is not joinable
    // when the bind failed and it was never started.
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
    // Any method other than "GET" is sent as a POST without a body. A transport failure is
    // recorded and comes back as status 0 with a null body, so the empty result is never
    // dereferenced.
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


TEST_F(JobHttpTest, LookupAndCancelOverHttp) {
    add("first");
    add("second");

    // Positions count from 1, so the second of two queued jobs is at 2.
    Reply polled = call("GET", "/veltrix/v1/jobs/second");
    EXPECT_EQ(polled.status, 200);
    EXPECT_EQ(polled.content_type, "application/json");
    EXPECT_EQ(polled.body["status"], "queued");
    EXPECT_EQ(polled.body["queue_position"], 2);

    Reply cancelled = call("POST", "/veltrix/v1/jobs/second/cancel");
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body["status"], "cancelled");
    EXPECT_EQ(cancelled.body["error"]["message"], "job cancelled by client");

    // The cancelled job has left the queue, so this takes "first".
    take_next();
    Reply busy = call("POST", "/veltrix/v1/jobs/first/cancel");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.content_type, "application/json");
    EXPECT_EQ(busy.body, json({{"error", "job is currently generating and cannot be interrupted yet"}}));

    // The dot is in the route's character class, so this id reaches the handler and the 404 comes
    // from the job lookup, as its JSON body shows.
    Reply missing = call("GET", "/veltrix/v1/jobs/never.was");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, json({{"error", "job not found"}}));

    // The cancellation also ended the job at the old clock value, so 600 s later it has reached
    // the default time to live.
    now_ms += 600 * 1000;
    Reply expired = call("GET", "/veltrix/v1/jobs/second");
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.content_type, "application/json");
    EXPECT_EQ(expired.body, json({{"error", "job expired"}}));
    EXPECT_EQ(call("POST", "/veltrix/v1/jobs/second/cancel").status, 410);
}


// The line's value follows the six characters of "VmRSS:"; stol skips the padding and stops at the
// unit. Where the file or the line is absent the result is 0.
long own_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}


TEST_F(JobHttpTest, PollsOfALargeResultShareItsStoredDocument) {
    add("large");
    auto job = take_next();
    // Four images of 8 MiB of base64 each.
    std::vector<std::string> images(4, std::string(8 << 20, 'A'));
    json info = json::array({{{"seed", "1"}}, {{"seed", "2"}}, {{"seed", "3"}}, {{"seed", "4"}}});
    // Moving the images in leaves no second copy of the 32 MiB in the test.
    store_job_outcome(manager, job, true, std::move(images), std::move(info), "");
    std::shared_ptr<const std::string> stored;
    {
        std::lock_guard<std::mutex> lock(manager.mutex);
        stored = job->document;
        // The document is the only holder of the result.
        EXPECT_TRUE(job->images_b64.empty());
    }
    ASSERT_TRUE(stored);
    ASSERT_GT(stored->size(), size_t(32) << 20);

    // Four clients poll at once and stop reading after the first bytes:
    // whatever the server prepared for them is held while they wait.
    const long before = own_rss_kib();
    // go and waiting are guarded by gate_mutex. The memory sample above was taken after the
    // document was stored, so the document itself is in both samples and cancels out.
    std::mutex gate_mutex;
    std::condition_variable gate;
    int waiting = 0;
    bool go = false;
    std::vector<std::string> bodies(4);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable moves on; the rest is by
        // reference and outlives the threads, which are joined below.
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", port);
            bool first = true;
            client.Get("/veltrix/v1/jobs/large", [&](const char* data, size_t length) {
                if (first) {
                    first = false;
                    std::unique_lock<std::mutex> lock(gate_mutex);
                    waiting++;
                    gate.notify_all();
                    gate.wait(lock, [&] { return go; });
                }
                // Reached only after the gate opens, so the clients' own copies are not in the
                // second sample. Each thread writes its own element and needs no lock.
                bodies[i].append(data, length);
                return true;
            });
        });
    }
    long during = 0;
    {
        std::unique_lock<std::mutex> lock(gate_mutex);
        // The time limit keeps a client that never connects from hanging the test; its body then
        // fails the size check.
        gate.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 4; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        during = own_rss_kib();
        lock.lock();
        go = true;
        gate.notify_all();
    }
    for (std::thread& client : clients) {
        client.join();
    }
    for (const std::string& body : bodies) {
        EXPECT_EQ(body.size(), stored->size());
        // A plain comparison, so that a mismatch does not print two strings of 32 MiB.
        EXPECT_TRUE(body == *stored);
    }
    const json doc = json::parse(*stored);
    EXPECT_EQ(doc["status"], "completed");
    EXPECT_EQ(doc["result"]["images"].size(), 4u);
    EXPECT_EQ(doc["result"]["images"][3]["generation_info"], json({{"seed", "4"}}));
    // A copy per client would be 4 x 32 MiB.
    EXPECT_LT(during - before, 24 * 1024) << "before " << before << " KiB, during " << during << " KiB";
}

} // namespace
