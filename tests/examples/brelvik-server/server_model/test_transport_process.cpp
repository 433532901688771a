// The server executable's transport with the tiny SD 1.x checkpoint as its
// model, so that a job really generates while clients misbehave: requests a
// full queue must still judge, a flood of slow uploads against a low
// descriptor limit, one address flooding connections past its share,
// requests a reserve connection must still judge, and SIGTERM with uploads
// trickling and jobs queued.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <thread>
#include <vector>

#include "examples/brelvik-server/server_model/model_process_fixture.h"
#include "examples/brelvik-server/server_run/server_process.h"
#include "support/capture.h"
#include "support/tiny_checkpoint.h"

using json = nlohmann::json;
using server_test::call;
using server_test::proc_status_kib;
using server_test::Reply;
using server_test::Running;
using server_test::send_all;
namespace fs = std::filesystem;

namespace transport_process {

const auto* const kTransportCheckpoint = ::testing::AddGlobalTestEnvironment(new vx_test::TinySd1Files);

// A job that generates for many seconds on one thread.
const json kLongJob = {{"prompt", "x"}, {"width", 256}, {"height", 256}, {"sample_params", {{"sample_steps", 100}}}};

// Waits until the job samples (it holds the worker); false after a minute.
bool wait_generating(int port, const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
        const json job = call(port, "GET", "/veltrix/v1/jobs/" + id).json();
        if (job["status"] == "generating" && job["progress"]["stage"] != "waiting") {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A connection to 127.0.0.1:port made within `seconds`, from the loopback
// address `local` when one is given; -1 when it is not.
int connect_within(int port, double seconds, const char* local = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (local != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, local, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof(error);
        if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(seconds * 1000)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string upload_head(const std::string& id, size_t length) {
    return "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nBrelvik-Request-ID: " + id +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{";
}

// Connections that each announce a large image body and send a byte of it
// every second from a thread of their own, until stopped or refused.
class Trickle {
public:
    Trickle(int port, int count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < count && std::chrono::steady_clock::now() < until; ++i) {
            const int fd = connect_within(port, 1.0);
            if (fd >= 0 && send_all(fd, upload_head("trickle-" + std::to_string(i), 1 << 20))) {
                fds_.push_back(fd);
            } else if (fd >= 0) {
                close(fd);
            }
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int fd : fds_) {
                    send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                for (int i = 0; i < 10 && !stop_; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    ~Trickle() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) {
            close(fd);
        }
    }
    size_t connected() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace transport_process

TEST(ServerTransport, WhatTheHeadersAndASmallBodyShowIsJudgedBeforeAFullQueue) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"threads", 1}}}},
                   {"--max-pending-jobs", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();
    model_process_test::post_job(server.port, "long", transport_process::kLongJob);
    ASSERT_TRUE(transport_process::wait_generating(server.port, "long"));

    const std::string valid = R"({"prompt": "x"})";
    const struct {
        const char* name;
        bool with_id;
        std::string body;
        int status;
        const char* error;
    } cases[] = {
        {"empty", true, "", 400, "empty body"},
        {"an open brace", true, "{", 400, "invalid json"},
        {"text after the document", true, R"({"prompt":"x"} garbage)", 400, "invalid json"},
        {"a comment", true, R"({"prompt":"x" /* note */})", 400, "invalid json"},
        {"no request id", false, valid, 400, "missing request id"},
        {"a few KB, invalid", true, R"({"prompt": ")" + std::string(8000, 'p') + R"(", })", 400, "invalid json"},
        // Bodies that are fine wait for a place in the queue.
        {"valid", true, valid, 429, "job queue is full"},
        {"a few KB, valid", true, R"({"prompt": ")" + std::string(8000, 'p') + "\"}", 429, "job queue is full"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (c.with_id) {
            headers.emplace("Brelvik-Request-ID", "judged-" + std::to_string(index));
        }
        ++index;
        const Reply reply = call(server.port, "POST", "/veltrix/v1/img_gen", headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), c.error) << reply.body;
    }
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/long").json()["status"], "generating");
}

TEST(ServerTransport, AFloodOfSlowUploadsLeavesPollsAndModelFilesTheirRoom) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/a.safetensors");
    fs::copy_file(vx_test::TinySd1Files::path, dir + "/b.safetensors");
    const json config = {{"server", {{"models-root-path", dir}, {"threads", 1}}},
                         {"default-model", "a"},
                         {"models", {{{"name", "a"}, {"model", "a.safetensors"}},
                                     {{"name", "b"}, {"model", "b.safetensors"}}}}};
    // A descriptor limit the flood passes, and bounds below it.
    constexpr rlim_t kDescriptors = 256;
    Running server(dir, config,
                   {"--max-connections", "64", "--max-connections-per-peer", "40", "--body-timeout-seconds", "120"},
                   kDescriptors);
    ASSERT_TRUE(server.ready) << server.process->err();
    const pid_t pid = server.process->pid();

    transport_process::Trickle flood(server.port, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = proc_status_kib(pid, "Threads");

    // Polls are answered at once, from the flood's own address (in the
    // connections kept for them) and from another one. 127.0.0.2 is the
    // loopback as well.
    auto client_from = [&](const char* address) {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", server.port);
        client->set_interface(address);
        client->set_connection_timeout(3, 0);
        client->set_read_timeout(3, 0);
        return client;
    };
    for (int i = 0; i < 6; ++i) {
        const char* address = i % 2 == 0 ? "127.0.0.1" : "127.0.0.2";
        SCOPED_TRACE(address);
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Result status = client_from(address)->Get("/brelvik/v1/status");
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(status && status->status == 200) << i;
        EXPECT_LT(took, std::chrono::seconds(3)) << i;
        std::printf("poll from %s answered in %.0f ms\n", address,
                    std::chrono::duration<double, std::milli>(took).count());
    }
    // Another client's job that switches models opens its files.
    const httplib::Result posted = client_from("127.0.0.2")->Post(
        "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "switch"}},
        json{{"prompt", "x"}, {"model-name", "b"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 1}}}}
            .dump(),
        "application/json");
    ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : "no answer");
    json job;
    for (int i = 0; i < 600; ++i) {
        const httplib::Result polled = client_from("127.0.0.2")->Get("/veltrix/v1/jobs/switch");
        job = polled ? json::parse(polled->body, nullptr, false) : json();
        if (job.is_object() && job["status"] != "queued" && job["status"] != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(job["status"], "completed") << job.dump().substr(0, 2000);
    std::printf("%zu of 400 connections made, %ld threads\n", flood.connected(), threads);
    // A worker for each connection held, not for each one tried.
    EXPECT_LT(threads, 64 + 32 + 48);
    EXPECT_TRUE(server.process->running());
}

TEST(ServerTransport, OneAddressFloodingConnectionsLeavesOtherAddressesTheirPlaces) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    // Connections that send nothing are held for the header timeout.
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"threads", 1}}}},
                   {"--max-connections", "16", "--max-connections-per-peer", "8", "--header-timeout-seconds", "60"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // More silent connections from 127.0.0.2 than the pool and the reserve
    // (32) hold together; the server closes those it does not take.
    constexpr size_t kHeld = 16 + 32;
    constexpr size_t kFlood = kHeld + 24;
    std::vector<int> flood;
    for (size_t i = 0; i < kFlood; ++i) {
        const int fd = transport_process::connect_within(server.port, 5.0, "127.0.0.2");
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    ASSERT_EQ(flood.size(), kFlood);
    // Closed ones read as ended; once those past the pool and reserve are,
    // the flood holds every place it can.
    size_t closed = 0;
    std::vector<bool> ended(kFlood, false);
    for (int round = 0; round < 300 && closed < kFlood - kHeld; ++round) {
        for (size_t i = 0; i < kFlood; ++i) {
            char byte = 0;
            if (!ended[i] && recv(flood[i], &byte, 1, MSG_DONTWAIT) == 0) {
                ended[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("%zu of %zu silent connections closed at accept\n", closed, kFlood);
    EXPECT_GE(closed, kFlood - kHeld);

    // Another address polls and posts as if there were no flood.
    const Reply status = call(server.port, "GET", "/brelvik/v1/status");
    EXPECT_EQ(status.status, 200) << status.body;
    const Reply posted = call(server.port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "beside"}},
                              json{{"prompt", "x"}, {"width", 64}, {"height", 64},
                                   {"sample_params", {{"sample_steps", 1}}}}.dump());
    EXPECT_EQ(posted.status, 202) << posted.body;
    for (int fd : flood) {
        close(fd);
    }
    EXPECT_EQ(server_test::finished_job(server.port, "beside")["status"], "completed");
}

TEST(ServerTransport, AReserveConnectionJudgesASmallBodyBeforeRefusingIt) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"threads", 1}}}},
                   {"--max-connections", "4", "--header-timeout-seconds", "60"});
    ASSERT_TRUE(server.ready) << server.process->err();
    // Four kept-alive connections of another address take every place but
    // the reserve.
    std::vector<std::unique_ptr<httplib::Client>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<httplib::Client>("127.0.0.1", server.port));
        holders.back()->set_interface("127.0.0.3");
        holders.back()->set_keep_alive(true);
        const httplib::Result held = holders.back()->Get("/brelvik/v1/status");
        ASSERT_TRUE(held && held->status == 200) << i;
    }

    const std::string valid = R"({"prompt": "x", "width": 64, "height": 64})";
    const std::string padded = std::string(20 << 10, ' ');  // past the size judged at once
    const struct {
        const char* name;
        const char* id;  // null: no request id header
        std::string body;
        int status;
        const char* error;
    } cases[] = {
        {"an open brace", "reserve-0", "{", 400, "invalid json"},
        {"text after the document", "reserve-1", valid + " garbage", 400, "invalid json"},
        {"empty", "reserve-2", "", 400, "empty body"},
        {"no request id", nullptr, valid, 400, "missing request id"},
        {"an id that is no job id", "not an id!", valid, 400, "invalid job id"},
        // Bodies that are fine, and bigger ones unread, are refused for the load.
        {"valid", "reserve-3", valid, 503, "too many connections"},
        {"large, invalid", "reserve-4", "{" + padded, 503, "too many connections"},
        {"large, valid", "reserve-5", valid + padded, 503, "too many connections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (c.id != nullptr) {
            headers.emplace("Brelvik-Request-ID", c.id);
        }
        const Reply reply = call(server.port, "POST", "/veltrix/v1/img_gen", headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), c.error) << reply.body;
    }
    // Nothing was queued.
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/reserve-3").status, 404);
}

TEST(ServerTransport, SigtermEndsTheProcessWithinSecondsWhateverIsInFlight) {
    VX_REQUIRE_TINY_SD1();
    const std::string dir = vx_test::temp_dir();
    // The worker names each job it takes in a debug line.
    Running server(dir, json{{"server", {{"model", vx_test::TinySd1Files::path}, {"threads", 1}}}},
                   {"--log-level", "debug", "--body-timeout-seconds", "120"});
    ASSERT_TRUE(server.ready) << server.process->err();
    model_process_test::post_job(server.port, "long", transport_process::kLongJob);
    for (int i = 0; i < 3; ++i) {
        model_process_test::post_job(server.port, "queued-" + std::to_string(i), transport_process::kLongJob);
    }
    ASSERT_TRUE(transport_process::wait_generating(server.port, "long"));
    transport_process::Trickle uploads(server.port, 4);
    ASSERT_EQ(uploads.connected(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto signalled = std::chrono::steady_clock::now();
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait_exit(60), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("ended %.2f s after SIGTERM\n", took);
    EXPECT_LT(took, 15.0);
    const std::string out = server.process->out();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.find("job_id = queued-" + std::to_string(i)), std::string::npos) << i;
    }
}
