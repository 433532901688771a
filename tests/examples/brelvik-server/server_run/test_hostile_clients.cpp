// The server executable against hostile and careless local clients: a reload
// that moves the log file while jobs log, request texts that would forge log
// lines, bodies of many tiny values or of one large text, uploads in flight
// beyond the pending bound, and hundreds of connections that trickle their
// bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/capture.h"

using json = nlohmann::json;
using server_test::call;
using server_test::connect_raw;
using server_test::finished_job;
using server_test::proc_status_kib;
using server_test::read_until_closed;
using server_test::Reply;
using server_test::Running;
using server_test::send_all;
using server_test::write_config;

namespace hostile {

bool starts_with(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

Reply post_job(int port, const std::string& id, const std::string& body) {
    return call(port, "POST", "/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

unsigned file_mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Runs one job to its end, so that what the server sets up once is in its
// memory figures.
void warm_up(int port) {
    ASSERT_EQ(post_job(port, "warm", R"({"prompt": "x"})").status, 202);
    finished_job(port, "warm");
}

// The head of an image request whose body of `length` bytes the caller sends.
std::string img_gen_head(const std::string& id, size_t length) {
    return "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nBrelvik-Request-ID: " + id +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A request document of exactly `length` bytes (a padding text makes it up).
std::string body_of_length(size_t length) {
    const std::string frame = R"({"prompt": "x", "pad": ""})";
    return R"({"prompt": "x", "pad": ")" + std::string(length - frame.size(), 'a') + "\"}";
}

} // namespace hostile

TEST(ServerHostileClients, AReloadMovingTheLogFileWhileJobsLogLosesNothing) {
    const std::string dir = vx_test::temp_dir();
    const std::string logs[2] = {dir + "/a.log", dir + "/b.log"};
    // Every finished job is kept (the cheap failures pass the default count
    // of finished jobs kept), so that each accepted one can be looked up.
    Running server(dir, json{{"server", {{"log-path", logs[0]}}}}, {"--max-finished-jobs", "1000000"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Clients post jobs that fail at once (no model), each failure a log line.
    std::atomic<bool> stop{false};
    std::mutex accepted_mutex;
    std::vector<std::string> accepted;
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            for (int n = 0; !stop; ++n) {
                const std::string id = "c" + std::to_string(c) + "-" + std::to_string(n);
                if (hostile::post_job(server.port, id, R"({"prompt": "x"})").status == 202) {
                    std::lock_guard<std::mutex> lock(accepted_mutex);
                    accepted.push_back(id);
                }
            }
        });
    }
    // Uploads that trickle their body all along: a reload does not wait
    // for them to listen again.
    std::vector<int> uploads;
    for (int i = 0; i < 8; ++i) {
        const int fd = connect_raw(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, hostile::img_gen_head("upload-" + std::to_string(i), 100000)));
        uploads.push_back(fd);
    }
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : uploads) {
                send_all(fd, " ");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    for (int i = 1; i <= 30; ++i) {
        write_config(dir, json{{"server", {{"log-path", logs[i % 2]}}}});
        const Reply reloaded = call(server.port, "GET", "/brelvik/v1/reload");
        EXPECT_EQ(reloaded.status, 200) << reloaded.body;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(server.process->wait_ready(server.port, 30)) << "reload " << i << "\n" << server.process->err();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << "reload " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    trickle.join();
    for (int fd : uploads) {
        close(fd);
    }
    EXPECT_TRUE(server.process->running()) << server.process->err();
    EXPECT_GT(accepted.size(), 30u);
    // Every accepted job reached its end: none was lost with the log file.
    for (const std::string& id : accepted) {
        EXPECT_EQ(finished_job(server.port, id)["status"], "failed") << id;
    }
    for (const std::string& log : logs) {
        EXPECT_NE(vx_test::read_file(log).find("FAILED"), std::string::npos) << log;
    }
}

TEST(ServerHostileClients, TheLogFileIsOwnerOnlyKeepsToItsLevelEscapesRequestTextsAndIsRotated) {
    const std::string dir = vx_test::temp_dir();
    const std::string log = dir + "/server.log";
    Running server(dir, json::object(), {"--log-path", log, "--log-max-mb", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // A model name that would start a forged error line and colour the console.
    const std::string forged = "m\n[E] forged\x1b[31mred";
    ASSERT_EQ(hostile::post_job(server.port, "forged", json{{"model-name", forged}}.dump()).status, 202);
    EXPECT_EQ(finished_job(server.port, "forged")["status"], "failed");

    EXPECT_EQ(hostile::file_mode(log), 0600u);
    const std::string text = vx_test::read_file(log);
    EXPECT_NE(text.find("m\\n[E] forged\\x1b[31mred"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The server logs at "warn" unless told otherwise: the file shows what
    // the console shows, every line tagged with its level (and the line
    // saying where the server listens, which is always shown).
    const std::string listening = "[I] listening on http://127.0.0.1:" + std::to_string(server.port);
    for (const std::string& line : hostile::lines_of(text)) {
        EXPECT_TRUE(hostile::starts_with(line, "[W] ") || hostile::starts_with(line, "[E] ") || line == listening)
            << line;
        EXPECT_FALSE(hostile::starts_with(line, "[E] forged")) << line;
    }

    // Failed jobs fill the file to its bound; one older file is kept.
    const std::string name(3000, 'z');
    bool rotated = false;
    for (int i = 0; i < 3000 && !rotated; ++i) {
        const std::string id = "fill-" + std::to_string(i);
        if (hostile::post_job(server.port, id, json{{"model-name", name}}.dump()).status == 202) {
            finished_job(server.port, id);
        }
        rotated = std::filesystem::exists(log + ".1");
    }
    ASSERT_TRUE(rotated);
    EXPECT_LE(std::filesystem::file_size(log + ".1"), uint64_t(1) << 20);
    EXPECT_LE(std::filesystem::file_size(log), uint64_t(1) << 20);
    EXPECT_EQ(hostile::file_mode(log), 0600u);
    EXPECT_EQ(hostile::file_mode(log + ".1"), 0600u);
}

TEST(ServerHostileClients, InvalidJsonIsAnsweredWithAnExcerptAndTheByteOffset) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();
    const size_t big = size_t(6) << 20;
    const std::string long_text(big, 'a');
    const std::string digits(big, '7');
    struct Case {
        const char* name;
        std::string body;
        size_t offset; // of the byte the parser stopped at (the end: the body's size)
        bool quotes;   // the message quotes what was read last
    };
    const Case cases[] = {
        // The token the parser last read is the whole long value.
        {"unterminated string", "{\"prompt\": \"" + long_text, 12 + big, true},
        {"control character in a string", "{\"prompt\": \"" + long_text + "\x01\"}", 12 + big, true},
        {"number without its exponent", "{\"n\": " + digits + "e}", 7 + big, true},
        {"garbage after the document", "{\"prompt\": \"x\"} garbage", 16, true},
        {"short", "{", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = hostile::post_job(server.port, "bad-json", c.body);
        ASSERT_EQ(reply.status, 400) << reply.body.substr(0, 300);
        EXPECT_LE(reply.body.size(), 4096u);
        const json answer = reply.json();
        EXPECT_EQ(answer.value("error", ""), "invalid json");
        const std::string message = answer.value("message", "");
        EXPECT_NE(message.find("at byte " + std::to_string(c.offset) + ","), std::string::npos) << message;
        // The quoted token is an excerpt of at most 64 bytes and "...".
        const size_t quote = message.find("last read: '");
        ASSERT_EQ(quote != std::string::npos, c.quotes) << message;
        if (!c.quotes) {
            continue;
        }
        const size_t end = message.find('\'', quote + 12);
        ASSERT_NE(end, std::string::npos) << message;
        EXPECT_LE(end - quote - 12, 67u) << message;
    }
    // No job was queued by any of them, and the server serves on.
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/bad-json").status, 404);
    EXPECT_EQ(hostile::post_job(server.port, "good", json{{"prompt", "x"}}.dump()).status, 202);
}

TEST(ServerHostileClients, ALogFileThatCannotBeRotatedStillKeepsToItsBound) {
    const std::string dir = vx_test::temp_dir();
    const std::string log = dir + "/server.log";
    // A folder where the rotated file would go: the rename fails.
    std::filesystem::create_directories(log + ".1/held");
    Running server(dir, json::object(), {"--log-path", log, "--log-max-mb", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const std::string said = "log file " + log + ": cannot be renamed to " + log + ".1";
    auto count_said = [&] {
        size_t count = 0;
        const std::string err = server.process->err();
        for (size_t at = err.find(said); at != std::string::npos; at = err.find(said, at + 1)) {
            count++;
        }
        return count;
    };
    // Failed jobs fill the file past its bound, then again.
    const std::string name(3000, 'z');
    int after = -1;
    for (int i = 0; i < 3000 && (after < 0 || i < after + 400); ++i) {
        const std::string id = "fill-" + std::to_string(i);
        if (hostile::post_job(server.port, id, json{{"model-name", name}}.dump()).status == 202) {
            finished_job(server.port, id);
        }
        EXPECT_LE(std::filesystem::file_size(log), uint64_t(1) << 20) << i;
        if (after < 0 && i % 25 == 0 && count_said() > 0) {
            after = i;
        }
    }
    ASSERT_GE(after, 0) << server.process->err().substr(0, 2000);
    // Said once on the console, however often the bound is reached.
    EXPECT_EQ(count_said(), 1u) << server.process->err().substr(0, 2000);
    EXPECT_TRUE(std::filesystem::is_directory(log + ".1/held"));
    // The file still takes the newest lines.
    EXPECT_NE(vx_test::read_file(log).find("fill-" + std::to_string(after + 399)), std::string::npos);
}

TEST(ServerHostileClients, ABodyOfManyValuesIsRefusedNamingTheBound) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object(), {"--max-request-elements", "1000"});
    ASSERT_TRUE(server.ready) << server.process->err();
    auto repeated = [](const std::string& item, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += (i ? "," : "") + item;
        }
        return text;
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"empty arrays", "[" + repeated("[]", 1500) + "]", 413},
        {"empty objects", R"({"prompt": "x", "pad": [)" + repeated("{}", 1200) + "]}", 413},
        {"numbers", R"({"prompt": "x", "sample_params": {"custom_sigmas": [)" + repeated("1", 5000) + "]}}", 413},
        // Within the bound: taken (and failed later, there is no model).
        {"within", R"({"prompt": "x", "pad": [)" + repeated("[]", 900) + "]}", 202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = hostile::post_job(server.port, c.name + std::string("-job"), c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 413) {
            EXPECT_EQ(reply.json(),
                      json({{"error", "request body too large"},
                            {"message", "the body holds more than 1000 JSON values (max-request-elements)"}}));
        }
    }
    EXPECT_EQ(finished_job(server.port, "within-job")["status"], "failed");
}

TEST(ServerHostileClients, ABodyIsHeldOnceAndItsMemoryGivenBack) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object());
    ASSERT_TRUE(server.ready) << server.process->err();
    const pid_t pid = server.process->pid();
    hostile::warm_up(server.port);

    // Many small values: their document is held once, and given back once
    // the job is done.
    const long warm_peak = proc_status_kib(pid, "VmHWM");
    const long warm_rss  = proc_status_kib(pid, "VmRSS");
    std::string pad = "[]";
    for (int i = 1; i < 90000; ++i) {
        pad += ",[]";
    }
    ASSERT_EQ(hostile::post_job(server.port, "values", R"({"prompt": "x", "pad": [)" + pad + "]}").status, 202);
    EXPECT_EQ(finished_job(server.port, "values")["status"], "failed");
    const long values_peak = proc_status_kib(pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long values_rss = proc_status_kib(pid, "VmRSS");
    EXPECT_LT(values_peak - warm_peak, 12 * 1024) << "KiB";
    EXPECT_LT(values_rss - warm_rss, 4 * 1024) << "KiB";

    // One large text: read, parsed and held once, not copied on its way to
    // the worker (each copy would add its 16 MiB to the peak).
    ASSERT_EQ(hostile::post_job(server.port, "text",
                                json{{"prompt", "x"}, {"pad", std::string(16 << 20, 'a')}}.dump())
                  .status,
              202);
    EXPECT_EQ(finished_job(server.port, "text")["status"], "failed");
    const long text_peak = proc_status_kib(pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long text_rss = proc_status_kib(pid, "VmRSS");
    std::printf("VmHWM warm %ld KiB, values %ld KiB, text %ld KiB; VmRSS warm %ld KiB, values %ld KiB, text %ld KiB\n",
                warm_peak, values_peak, text_peak, warm_rss, values_rss, text_rss);
    EXPECT_LT(text_peak - values_peak, 5 * 16 * 1024) << "KiB";
    EXPECT_LT(text_rss - warm_rss, 4 * 1024) << "KiB";
}

TEST(ServerHostileClients, BodiesBeingReceivedCountAgainstThePendingBound) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object(), {"--max-pending-mb", "1"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const size_t large = 700 << 10;
    const std::string first = hostile::body_of_length(large);

    // A first upload is under way, half of it sent.
    const int uploading = connect_raw(server.port);
    ASSERT_GE(uploading, 0);
    ASSERT_TRUE(send_all(uploading, hostile::img_gen_head("first", large) + first.substr(0, large / 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // A second one would pass the bound with it: refused before any of its
    // body is kept. A client that waits for "100 Continue" is answered at
    // once and sends none of it.
    const int waiting = connect_raw(server.port);
    ASSERT_GE(waiting, 0);
    std::string head = hostile::img_gen_head("second", large);
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(send_all(waiting, head));
    bool closed = false;
    const std::string answer = read_until_closed(waiting, 5, &closed);
    close(waiting);
    EXPECT_TRUE(hostile::starts_with(answer, "HTTP/1.1 429")) << answer;
    EXPECT_NE(answer.find(R"({"error":"job queue is full"})"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    // One that sends it anyway has it read and dropped, and sees the same answer.
    const Reply sent = hostile::post_job(server.port, "third", first);
    EXPECT_EQ(sent.status, 429) << sent.body;

    // A small one still fits beside it.
    EXPECT_EQ(hostile::post_job(server.port, "small", hostile::body_of_length(100 << 10)).status, 202);

    // The first upload ends and is taken.
    ASSERT_TRUE(send_all(uploading, first.substr(large / 2)));
    const std::string taken = read_until_closed(uploading, 3);
    close(uploading);
    EXPECT_TRUE(hostile::starts_with(taken, "HTTP/1.1 202")) << taken;
    EXPECT_EQ(finished_job(server.port, "first")["status"], "failed");
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/second").status, 404);
    EXPECT_EQ(call(server.port, "GET", "/veltrix/v1/jobs/third").status, 404);
}

TEST(ServerHostileClients, HundredsOfSlowConnectionsLeaveWorkersForOtherClients) {
    const std::string dir = vx_test::temp_dir();
    // All the connections below come from one address: its share is the
    // whole pool here (the transport tests hold one address to its share).
    Running server(dir, json::object(),
                   {"--header-timeout-seconds", "3", "--body-timeout-seconds", "30", "--max-connections-per-peer",
                    "1024"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Connections that send their body a byte at a time, each byte well
    // within the header timeout: to the cancel route, which takes no body,
    // and to the image route, which reads one for up to the body timeout.
    constexpr int kEach = 300;
    std::vector<int> cancels, images;
    for (int i = 0; i < kEach; ++i) {
        const int cancel = connect_raw(server.port);
        const int image  = connect_raw(server.port);
        ASSERT_GE(cancel, 0) << i;
        ASSERT_GE(image, 0) << i;
        ASSERT_TRUE(send_all(cancel, "POST /veltrix/v1/jobs/x/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Length: 1000\r\n\r\n"));
        ASSERT_TRUE(send_all(image, hostile::img_gen_head("slow-" + std::to_string(i), 100000)));
        cancels.push_back(cancel);
        images.push_back(image);
    }
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int i = 0; i < kEach; ++i) {
                send_all(cancels[i], " ");
                send_all(images[i], " ");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    // Another client's polls answer at once all along.
    for (int i = 0; i < 8; ++i) {
        httplib::Client client("127.0.0.1", server.port);
        client.set_read_timeout(5, 0);
        const auto asked = std::chrono::steady_clock::now();
        const httplib::Result status = client.Get("/brelvik/v1/status");
        EXPECT_TRUE(status && status->status == 200) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // The cancel route answered each at once and let go of the connection
    // within the header timeout, however slowly its body came.
    int answered = 0, closed_count = 0;
    for (int fd : cancels) {
        const std::chrono::duration<double> left = started + std::chrono::seconds(6) - std::chrono::steady_clock::now();
        bool closed = false;
        const std::string answer = read_until_closed(fd, std::max(0.05, left.count()), &closed);
        answered += hostile::starts_with(answer, "HTTP/1.1 404") ? 1 : 0;
        closed_count += closed ? 1 : 0;
    }
    EXPECT_EQ(answered, kEach);
    EXPECT_EQ(closed_count, kEach);
    stop = true;
    trickle.join();
    for (int i = 0; i < kEach; ++i) {
        close(cancels[i]);
        close(images[i]);
    }

    // A GET with a body is refused before any of it is read.
    const int get_body = connect_raw(server.port);
    ASSERT_GE(get_body, 0);
    ASSERT_TRUE(send_all(get_body, "GET /brelvik/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"));
    const std::string refused = read_until_closed(get_body, 2);
    close(get_body);
    EXPECT_TRUE(hostile::starts_with(refused, "HTTP/1.1 413")) << refused;
    EXPECT_TRUE(server.process->running());
}

TEST(ServerHostileClients, TheWorkersOfABurstOfConnectionsLeaveNoMemoryBehind) {
    const std::string dir = vx_test::temp_dir();
    // The burst comes from one address, whose share is the whole pool here.
    Running server(dir, json::object(), {"--max-connections-per-peer", "1024"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const pid_t pid = server.process->pid();
    hostile::warm_up(server.port);
    const long warm = proc_status_kib(pid, "VmRSS");

    // Connections open at once, each holding a worker until its poll is
    // answered, twice over.
    constexpr int kBurst = 800;
    long threads_in_burst = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<int> burst;
        for (int i = 0; i < kBurst; ++i) {
            const int fd = connect_raw(server.port);
            ASSERT_GE(fd, 0) << i;
            burst.push_back(fd);
        }
        for (int fd : burst) {
            ASSERT_TRUE(send_all(fd, "GET /brelvik/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        }
        threads_in_burst = std::max(threads_in_burst, proc_status_kib(pid, "Threads"));
        int answered = 0;
        for (int fd : burst) {
            answered += hostile::starts_with(read_until_closed(fd, 10), "HTTP/1.1 200") ? 1 : 0;
            close(fd);
        }
        // A connection made while the listen queue is full may be dropped
        // by the kernel before the server sees it.
        EXPECT_GT(answered, kBurst / 2);
        // The workers go once idle; a job runs after them.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        const std::string id = "after-" + std::to_string(round);
        ASSERT_EQ(hostile::post_job(server.port, id, R"({"prompt": "x"})").status, 202);
        finished_job(server.port, id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = proc_status_kib(pid, "VmRSS");
    std::printf("VmRSS warm %ld KiB, after two bursts of %d connections %ld KiB; %ld threads in a burst, %ld after\n",
                warm, kBurst, after, threads_in_burst, proc_status_kib(pid, "Threads"));
    EXPECT_GT(threads_in_burst, kBurst / 4);
    EXPECT_LT(after - warm, 24 * 1024) << "KiB";
    EXPECT_TRUE(server.process->running());
}

TEST(ServerHostileClients, BodiesAnnouncedAndNeverSentHoldNothingOfThePendingBound) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object(), {"--max-pending-mb", "1", "--max-request-mb", "16"});
    ASSERT_TRUE(server.ready) << server.process->err();

    // Four connections announce 16 MiB bodies and send a byte of them now
    // and then, well within the header timeout.
    std::vector<int> absent;
    for (int i = 0; i < 4; ++i) {
        const int fd = connect_raw(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, hostile::img_gen_head("absent-" + std::to_string(i), 16 << 20) + "{"));
        absent.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int fd : absent) {
                send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int i = 0; i < 10 && !stop; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Another client's small posts are queued all along.
    int queued = 0;
    for (int i = 0; i < 10; ++i) {
        const Reply reply = hostile::post_job(server.port, "small-" + std::to_string(i), hostile::body_of_length(2000));
        queued += reply.status == 202 ? 1 : 0;
        EXPECT_EQ(reply.status, 202) << reply.body;
        finished_job(server.port, "small-" + std::to_string(i));
    }
    EXPECT_EQ(queued, 10);
    stop = true;
    trickle.join();
    for (int fd : absent) {
        close(fd);
    }
    EXPECT_TRUE(server.process->running());
}

TEST(ServerHostileClients, UploadsAtOnceKeepTheirParsingWithinThePendingBound) {
    const std::string dir = vx_test::temp_dir();
    Running server(dir, json::object(), {"--max-pending-mb", "32"});
    ASSERT_TRUE(server.ready) << server.process->err();
    const pid_t pid = server.process->pid();
    hostile::warm_up(server.port);
    const long warm_peak = proc_status_kib(pid, "VmHWM");

    // Eight bodies of one 8 MiB text each, sent at once, announced and
    // chunked: each text and its parsed document may not all be held at once.
    const std::string body = json{{"prompt", "x"}, {"pad", std::string(8 << 20, 'a')}}.dump();
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "announced");
        std::vector<std::thread> uploads;
        std::atomic<int> answered{0};
        for (int i = 0; i < 8; ++i) {
            uploads.emplace_back([&, i] {
                httplib::Client client("127.0.0.1", server.port);
                client.set_read_timeout(60, 0);
                const httplib::Headers headers = {{"Brelvik-Request-ID", "upload-" + std::to_string(chunked) + "-" +
                                                                              std::to_string(i)}};
                httplib::Result result;
                if (chunked) {
                    result = client.Post(
                        "/veltrix/v1/img_gen", headers,
                        [&](size_t offset, httplib::DataSink& sink) {
                            if (offset < body.size()) {
                                sink.write(body.data() + offset, std::min<size_t>(1 << 20, body.size() - offset));
                            } else {
                                sink.done();
                            }
                            return true;
                        },
                        "application/json");
                } else {
                    result = client.Post("/veltrix/v1/img_gen", headers, body, "application/json");
                }
                answered += result && (result->status == 202 || result->status == 429) ? 1 : 0;
            });
        }
        for (std::thread& upload : uploads) {
            upload.join();
        }
        EXPECT_EQ(answered, 8);
        const long peak = proc_status_kib(pid, "VmHWM");
        std::printf("%s: VmHWM %ld KiB above warm\n", chunked ? "chunked" : "announced", peak - warm_peak);
        EXPECT_LT(peak - warm_peak, (32 + 32) * 1024) << "KiB";
    }
    EXPECT_TRUE(server.process->running());
}
