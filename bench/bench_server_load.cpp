// The server under a crowd of local clients: the server executable runs the
// demo model (the tiny SD 1.x network the serve script writes) on a free
// loopback port (with the tiny-model script's square detector as its
// detection model) while 100 client threads, for a bounded time, mix valid
// 64x64 jobs with polls and cancels, malformed and oversized bodies, odd
// paths and methods, slow and dropped connections, cross-site requests and
// costly ones: detailer arguments asking for every detection, hires targets
// beyond the model's sides, prompts of 200,000 LoRA tags and preprocessing
// targets of 4096 x 4096 for an 8 x 8 reference. Careless and hostile
// clients join them: bodies of millions of empty arrays, parallel uploads of
// 60 MiB, polls of a large result, floods of failing jobs that then post the
// ids of jobs long gone again, invalid JSON bodies of megabytes, a reload
// moving the log file every few seconds, 500 connections kept open that send
// their body a byte at a time, four that announce 64 MiB bodies and send a
// byte every 3 s, and bursts of 2,000 connections opened at once. The
// well-behaved clients come from 127.0.0.1; the bursts come from 127.0.0.2
// and the trickling connections from 127.0.0.3, as hostile clients on
// addresses of their own would.
// Prints the server's resident memory (warm, highest, after), the status
// polls answered late or not at all (a poll is timed to its answer's status
// line and headers; the downloads of the large result are timed whole on a
// line of their own), whether every accepted job reached a
// final state after the clients stopped and none was lost (gone before its
// time, or its id handed to another job), whether bodies that can be judged
// at once were answered 400 before any 429, the largest answer to an invalid
// body, whether the server was still running, and how long SIGTERM took.
//
//   bench_server_load [seconds=150] [clients=100] [kinds=all]
//
// kinds: "all", or a comma list of jobs, polls, bad, odd, slow, dropped,
// cross, costly, arrays, uploads, large, failing, invalid, reload, trickle,
// absent and flood, the kinds of client played (to find which one costs
// what).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;
using json  = nlohmann::json;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Resident memory of a process in MiB (0 once it is gone).
double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0.0;
}

// The addresses of the hostile clients below (the other clients use 127.0.0.1):
// the server bounds what one address holds, and these must not stand for the
// well-behaved ones. Every 127.x.y.z address is the loopback.
const char* const k_flood_address   = "127.0.0.2";
const char* const k_trickle_address = "127.0.0.3";

// A raw loopback connection for the clients that misbehave below HTTP, from
// the address `local` when one is given.
int connect_raw(int port, const char* local = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

struct Figures {
    std::mutex mutex;
    std::vector<double> poll_ms;         // answered status polls, to their answer's headers
    std::vector<double> large_whole_ms;  // polls of the large result, to the answer's last byte
    std::atomic<size_t> large_bytes{0};  // the large result's document
    std::atomic<int> polls_unanswered{0};
    std::atomic<int> jobs_posted{0}, jobs_refused{0}, cancels{0};
    std::atomic<int> bad_bodies{0}, odd_routes{0}, slow_clients{0}, dropped{0}, cross_site{0};
    std::atomic<int> costly_posted{0}, costly_refused{0}; // costly jobs; refused: not answered 202
    std::atomic<int> server_errors{0};   // 5xx answers
    std::atomic<int> arrays{0}, uploads{0}, uploads_refused{0}, large_polls{0}, failing{0}, reloads{0};
    std::atomic<int> polls_retried{0};   // polls that met the listener closed for a reload and asked again
    std::map<std::string, int> unanswered_why; // the client's error of each unanswered poll
    std::vector<double> late_at, reload_at;    // seconds since the clients started: late polls, reloads
    std::vector<double> unanswered_at, flood_at; // ... unanswered polls, connection bursts
    int late_large = 0;                        // late polls that read the large result
    Clock::time_point started = Clock::now();
    std::atomic<int> trickling{0};       // connections open that trickle their body
    std::set<std::string> accepted;      // ids of jobs answered 202
    std::string large_id;                // a finished job with a large result, once there is one
    // Bodies judged without the queue (empty, not JSON, no request id): how
    // many, and the answers other than 400 (the 400-first rule).
    std::atomic<int> judged{0}, judged_not_400{0};
    std::map<int, int> judged_answers; // status -> count, of those not 400
    std::atomic<int> invalid_json{0}, invalid_json_oversized{0}; // answers over 4 KiB
    std::atomic<size_t> invalid_json_largest{0};                 // bytes of the largest answer
    std::atomic<int> reposts{0}, reposts_accepted{0};            // ids of gone jobs posted again
    std::deque<std::string> failing_ids;                         // ids of the failing floods, oldest first
    std::atomic<int> absent_open{0};                             // connections announcing bodies that never come
    std::atomic<int> floods{0}, flood_connected{0};              // connection bursts and their connections
};

class Client {
public:
    Client(int port, int index, Figures& figures, std::atomic<bool>& stop, const std::string& kinds)
        : port_(port), index_(index), figures_(figures), stop_(stop), kinds_(kinds), random_(uint32_t(1234 + index)) {}

    void run() {
        int counter = 0;
        while (!stop_.load()) {
            const int pick = int(random_() % 100);
            if (pick < 24) {
                if (wanted("jobs")) valid_job(counter++);
            } else if (pick < 30) {
                if (wanted("costly")) costly_job(counter++);
            } else if (pick < 60) {
                if (wanted("polls")) poll_some();
            } else if (pick < 70) {
                if (wanted("bad")) bad_body();
            } else if (pick < 80) {
                if (wanted("odd")) odd_route();
            } else if (pick < 85) {
                if (wanted("slow")) slow_client();
            } else if (pick < 87) {
                if (wanted("invalid")) invalid_json(counter++);
            } else if (pick < 90) {
                if (wanted("dropped")) dropped_body();
            } else if (pick < 92) {
                if (wanted("cross")) cross_site();
            } else if (pick < 93) {
                if (wanted("arrays")) empty_arrays();
            } else if (pick < 94) {
                if (wanted("uploads")) parallel_uploads(counter++);
            } else if (pick < 97) {
                if (wanted("large")) large_polls();
            } else {
                if (wanted("failing")) failing_jobs(counter++);
            }
        }
    }

private:
    bool wanted(const char* kind) const {
        if (kinds_ == "all") {
            return true;
        }
        if (("," + kinds_ + ",").find(std::string(",") + kind + ",") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }

    httplib::Client http(double timeout_s) {
        httplib::Client client("127.0.0.1", port_);
        const time_t sec = time_t(timeout_s);
        const time_t usec = time_t((timeout_s - double(sec)) * 1e6);
        client.set_connection_timeout(sec, usec);
        client.set_read_timeout(sec, usec);
        client.set_write_timeout(sec, usec);
        return client;
    }

    void note_status(const httplib::Result& res) {
        if (res && res->status >= 500) {
            figures_.server_errors++;
        }
    }

    // A status poll, timed to its answer's status line and headers (the
    // server has judged and written the document by then; reading it is the
    // client's side, timed whole for the large result); 60 s without an
    // answer counts as unanswered. A connection refused while a reload binds
    // the port again is asked again.
    void poll(const std::string& id) {
        httplib::Result res;
        double ms = 0.0, whole_ms = 0.0;
        size_t bytes = 0;
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto client   = http(60.0);
            const auto t0 = Clock::now();
            bytes         = 0;
            res           = client.Get(
                "/veltrix/v1/jobs/" + id, httplib::Headers{},
                [&](const httplib::Response&) {
                    ms = seconds_since(t0) * 1000.0;
                    return true;
                },
                [&](const char*, size_t size) {
                    bytes += size;
                    return true;
                });
            whole_ms = seconds_since(t0) * 1000.0;
            if (res || res.error() != httplib::Error::Connection) {
                break;
            }
            figures_.polls_retried++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!res) {
            figures_.polls_unanswered++;
            std::lock_guard<std::mutex> lock(figures_.mutex);
            figures_.unanswered_why[httplib::to_string(res.error())]++;
            figures_.unanswered_at.push_back(seconds_since(figures_.started) - whole_ms / 1000.0);
            return;
        }
        note_status(res);
        std::lock_guard<std::mutex> lock(figures_.mutex);
        figures_.poll_ms.push_back(ms);
        if (id == figures_.large_id) {
            figures_.large_whole_ms.push_back(whole_ms);
            figures_.large_bytes = bytes;
        }
        if (ms > 1000.0) {
            figures_.late_at.push_back(seconds_since(figures_.started) - ms / 1000.0);
            figures_.late_large += id == figures_.large_id ? 1 : 0;
        }
    }

    std::string known_id() {
        std::lock_guard<std::mutex> lock(figures_.mutex);
        if (figures_.accepted.empty()) {
            return "none";
        }
        auto it = figures_.accepted.begin();
        std::advance(it, long(random_() % figures_.accepted.size()));
        return *it;
    }

    void valid_job(int counter) {
        const std::string id = "load-" + std::to_string(index_) + "-" + std::to_string(counter);
        json body = {{"prompt", "a lighthouse at dusk"},
                     {"seed", int(random_() % 1000)},
                     {"width", 64},
                     {"height", 64},
                     {"sample_params", {{"sample_steps", 2 + int(random_() % 3)}}}};
        auto client = http(30.0);
        figures_.jobs_posted++;
        auto res = client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body.dump(), "application/json");
        note_status(res);
        if (!res || res->status != 202) {
            figures_.jobs_refused++;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            figures_.accepted.insert(id);
        }
        poll(id);
        if (random_() % 4 == 0) {
            figures_.cancels++;
            auto cancel = http(30.0).Post("/veltrix/v1/jobs/" + id + "/cancel", "", "application/json");
            note_status(cancel);
        }
    }

    // A job a careless or hostile client may post: each is accepted or
    // refused, and an accepted one must end like any other.
    void costly_job(int counter) {
        static const std::string tags = [] {
            std::string text;
            for (int i = 0; i < 200000; ++i) text += "<lora:tiny:1>";
            return text;
        }();
        static const std::string tiny_png = "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAFElEQVR4nGOskDvBgA0wYRUdtBI"
                                            "AFXsBbly5rKYAAAAASUVORK5CYII=";
        json body = {{"prompt", "a lighthouse at dusk"}, {"width", 64}, {"height", 64},
                     {"sample_params", {{"sample_steps", 2}}}};
        switch (random_() % 4) {
            case 0:
                body["extra_ad_args"] =
                    "confidence=0,nms=1,max_detections=1000000,input_size=1024,steps=1,inpaint_width=64,inpaint_height=64";
                break;
            case 1:
                body["hires"] = {{"enabled", true}, {"target_width", 4096}, {"target_height", 4096}};
                break;
            case 2: body["prompt"] = tags; break;
            default:
                body["ref_images"]       = {tiny_png};
                body["image_preprocess"] = "target=ref,width=4096,height=4096,mode=stretch";
                break;
        }
        const std::string id = "costly-" + std::to_string(index_) + "-" + std::to_string(counter);
        figures_.costly_posted++;
        auto res = http(30.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body.dump(), "application/json");
        note_status(res);
        if (!res || res->status != 202) {
            figures_.costly_refused++;
            return;
        }
        std::lock_guard<std::mutex> lock(figures_.mutex);
        figures_.accepted.insert(id);
    }

    void poll_some() {
        for (int i = 0; i < 3 && !stop_.load(); ++i) {
            poll(known_id());
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random_() % 400));
        }
        auto res = http(60.0).Get("/brelvik/v1/status");
        note_status(res);
    }

    // A body that can be judged at once: 400, whatever the queue holds.
    void judged_body() {
        static const std::vector<std::string> bodies = {"", "{", R"({"prompt": "x"} garbage)",
                                                        R"({"prompt": "x" /* a comment */})"};
        const size_t pick = random_() % (bodies.size() + 1);
        httplib::Headers headers;
        std::string body = R"({"prompt": "x", "width": 64, "height": 64})"; // without a request id
        if (pick < bodies.size()) {
            headers = {{"Brelvik-Request-ID", ""}};
            body    = bodies[pick];
        }
        figures_.judged++;
        auto res = http(30.0).Post("/veltrix/v1/img_gen", headers, body, "application/json");
        note_status(res);
        if (res && res->status != 400) {
            figures_.judged_not_400++;
            std::lock_guard<std::mutex> lock(figures_.mutex);
            figures_.judged_answers[res->status]++;
            const json answer = json::parse(res->body, nullptr, false);
            if (res->status == 202 && answer.is_object()) {
                figures_.accepted.insert(answer.value("id", ""));
            }
        }
    }

    void bad_body() {
        figures_.bad_bodies++;
        if (random_() % 3 == 0) {
            judged_body();
            return;
        }
        static const std::vector<std::string> bodies = {
            "{", "[]", "null", R"({"prompt": 5})", R"({"prompt": "x", "width": -64})",
            R"({"prompt": "x", "width": 1000000, "height": 1000000})", R"({"prompt": "x", "batch_count": 100000})",
            R"({"prompt": "x", "sample_params": {"sample_steps": 2147483647}})",
            R"({"prompt": "x", "hires": {"steps": 2147483647}})", R"({"prompt": "x", "init_image": "%%%"})",
            R"({"prompt": "x", "ref_images": ["AAAA", "AAAA"]})"};
        std::string body;
        if (random_() % 5 == 0) {
            body = std::string(8u << 20, 'x');  // 8 MiB of nothing useful
        } else {
            body = bodies[random_() % bodies.size()];
        }
        auto res = http(30.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", ""}}, body, "application/json");
        note_status(res);
    }

    void odd_route() {
        figures_.odd_routes++;
        auto client = http(30.0);
        httplib::Result res;
        switch (random_() % 6) {
            case 0: res = client.Delete("/veltrix/v1/img_gen"); break;
            case 1: res = client.Get("/../../etc/passwd"); break;
            case 2: res = client.Put("/brelvik/v1/status", "x", "text/plain"); break;
            case 3: res = client.Get("/veltrix/v1/jobs/" + std::string(4000, 'a')); break;
            case 4: res = client.Get("/brelvik/v1/status/%00%ff"); break;
            default: res = client.Options("/veltrix/v1/img_gen"); break;
        }
        note_status(res);
    }

    // Opens a connection and trickles header lines, then gives up.
    void slow_client() {
        figures_.slow_clients++;
        const int fd = connect_raw(port_);
        if (fd < 0) {
            return;
        }
        send_all(fd, "GET /brelvik/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        for (int i = 0; i < 4 && !stop_.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            if (!send_all(fd, "X-Slow-" + std::to_string(i) + ": 1\r\n")) {
                break;
            }
        }
        close(fd);
    }

    // Promises a body and closes after half of it.
    void dropped_body() {
        figures_.dropped++;
        const int fd = connect_raw(port_);
        if (fd < 0) {
            return;
        }
        const std::string body = R"({"prompt": "dropped", "width": 64, "height": 64})";
        send_all(fd, "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size() * 2) + "\r\nBrelvik-Request-ID: \r\n\r\n" +
                         body);
        shutdown(fd, SHUT_WR);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        close(fd);
    }

    void cross_site() {
        figures_.cross_site++;
        auto res = http(30.0).Post("/veltrix/v1/img_gen",
                                   {{"Origin", "http://elsewhere.example"}, {"Brelvik-Request-ID", ""}},
                                   R"({"prompt": "from elsewhere", "width": 64, "height": 64})", "text/plain");
        note_status(res);
    }

    // One body of 20 million empty arrays (60 MiB): refused at the value
    // bound, long before it becomes a document.
    void empty_arrays() {
        static const std::string body = [] {
            std::string text = "[[]";
            text.reserve(60u << 20);
            while (text.size() + 4 < (60u << 20)) text += ",[]";
            return text + "]";
        }();
        figures_.arrays++;
        note_status(http(60.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", ""}}, body, "application/json"));
    }

    // Eight uploads of 60 MiB at once (a prompt and a padding text): the
    // pending bound refuses most before their bodies are read.
    void parallel_uploads(int counter) {
        static const std::string body =
            json{{"prompt", "x"}, {"width", 64}, {"height", 64}, {"pad", std::string(60u << 20, 'a')}}.dump();
        std::vector<std::thread> uploads;
        for (int i = 0; i < 8; ++i) {
            uploads.emplace_back([&, i] {
                const std::string id = "upload-" + std::to_string(index_) + "-" + std::to_string(counter) + "-" +
                                       std::to_string(i);
                figures_.uploads++;
                auto res = http(60.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}}, body,
                                           "application/json");
                note_status(res);
                if (!res || res->status != 202) {
                    figures_.uploads_refused++;
                    return;
                }
                std::lock_guard<std::mutex> lock(figures_.mutex);
                figures_.accepted.insert(id);
            });
        }
        for (std::thread& t : uploads) t.join();
    }

    // Four clients poll the largest result at once (eight 512 x 512 images),
    // each poll timed like any other.
    void large_polls() {
        std::string id;
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            id = figures_.large_id;
        }
        if (id.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return;
        }
        std::vector<std::thread> polls;
        for (int i = 0; i < 4; ++i) {
            polls.emplace_back([&] {
                figures_.large_polls++;
                poll(id);
            });
        }
        for (std::thread& t : polls) t.join();
    }

    // Twenty jobs in a row that fail at once (a model nobody configured),
    // then the id of the oldest failing job and of a random accepted one
    // posted again: no id may pass to a new job while its client may poll.
    void failing_jobs(int counter) {
        for (int i = 0; i < 20 && !stop_.load(); ++i) {
            const std::string id = "failing-" + std::to_string(index_) + "-" + std::to_string(counter) + "-" +
                                   std::to_string(i);
            figures_.failing++;
            auto res = http(30.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}},
                                       R"({"prompt": "x", "model-name": "nobody"})", "application/json");
            note_status(res);
            if (res && res->status == 202) {
                std::lock_guard<std::mutex> lock(figures_.mutex);
                figures_.accepted.insert(id);
                figures_.failing_ids.push_back(id);
            }
        }
        std::string oldest;
        {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            if (!figures_.failing_ids.empty()) {
                oldest = figures_.failing_ids.front();
            }
        }
        for (const std::string& id : {oldest, known_id()}) {
            if (id.empty() || id == "none") {
                continue;
            }
            figures_.reposts++;
            auto res = http(30.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}},
                                       R"({"prompt": "someone else's", "model-name": "nobody"})", "application/json");
            note_status(res);
            if (res && res->status == 202) {
                figures_.reposts_accepted++;
            }
        }
    }

    // A body of megabytes that is no JSON (a string without its end, a
    // number without its exponent): 400 or 429, and a short answer.
    void invalid_json(int counter) {
        static const std::string unterminated = "{\"prompt\": \"" + std::string(8u << 20, 'a');
        static const std::string number       = "{\"seed\": " + std::string(8u << 20, '7') + "e}";
        const std::string id = "invalid-" + std::to_string(index_) + "-" + std::to_string(counter);
        figures_.invalid_json++;
        auto res = http(60.0).Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", id}},
                                   counter % 2 ? unterminated : number, "application/json");
        note_status(res);
        if (!res) {
            return;
        }
        size_t largest = figures_.invalid_json_largest.load();
        while (res->body.size() > largest && !figures_.invalid_json_largest.compare_exchange_weak(largest, res->body.size())) {
        }
        if (res->body.size() > 4096) {
            figures_.invalid_json_oversized++;
        }
        if (res->status == 202) {
            std::lock_guard<std::mutex> lock(figures_.mutex);
            figures_.accepted.insert(id);
        }
    }

    int port_;
    int index_;
    Figures& figures_;
    std::atomic<bool>& stop_;
    std::string kinds_;  // the kinds of client to play ("all" or a comma list)
    std::mt19937 random_;
};

std::string final_status(int port, const std::string& id) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto res = client.Get("/veltrix/v1/jobs/" + id);
    if (!res || res->status != 200) {
        return res ? "http " + std::to_string(res->status) : "no answer";
    }
    try {
        return json::parse(res->body).value("status", std::string("?"));
    } catch (const std::exception&) {
        return "bad json";
    }
}

bool is_final(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled" || status == "http 404";
}

// Keeps `count` connections open that send their body a byte a second, half
// to the cancel route (which takes none) and half to the image route; one the
// server closes is opened again.
void trickle_connections(int port, int count, Figures& figures, std::atomic<bool>& stop) {
    std::vector<int> fds(size_t(count), -1);
    int opened = 0;
    while (!stop.load()) {
        int open_now = 0;
        for (int i = 0; i < count && !stop.load(); ++i) {
            if (fds[i] >= 0 && !send_all(fds[i], " ")) {
                close(fds[i]);
                fds[i] = -1;
            }
            if (fds[i] < 0) {
                fds[i] = connect_raw(port, k_trickle_address);
                const std::string head =
                    i % 2 ? "POST /veltrix/v1/jobs/none/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n"
                          : "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nBrelvik-Request-ID: trickle-" +
                                std::to_string(opened++) + "\r\nContent-Length: 100000\r\n\r\n";
                if (fds[i] >= 0 && !send_all(fds[i], head)) {
                    close(fds[i]);
                    fds[i] = -1;
                }
            }
            open_now += fds[i] >= 0 ? 1 : 0;
            // Answers are read and dropped, so that the server's writes never wait.
            char sink[4096];
            while (fds[i] >= 0 && recv(fds[i], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
        }
        figures.trickling.store(open_now);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// Keeps four connections open that announce 64 MiB bodies and send one byte
// every 3 s; one the server closes is opened again.
void absent_bodies(int port, Figures& figures, std::atomic<bool>& stop) {
    std::vector<int> fds(4, -1);
    int opened = 0;
    while (!stop.load()) {
        int open_now = 0;
        for (int& fd : fds) {
            if (fd >= 0 && !send_all(fd, "{")) {
                close(fd);
                fd = -1;
            }
            if (fd < 0) {
                fd = connect_raw(port, k_trickle_address);
                const std::string head = "POST /veltrix/v1/img_gen HTTP/1.1\r\nHost: 127.0.0.1\r\nBrelvik-Request-ID: absent-" +
                                         std::to_string(opened++) + "\r\nContent-Type: application/json\r\n"
                                         "Content-Length: " + std::to_string(64u << 20) + "\r\n\r\n";
                if (fd >= 0 && !send_all(fd, head)) {
                    close(fd);
                    fd = -1;
                }
            }
            open_now += fd >= 0 ? 1 : 0;
            char sink[4096];
            while (fd >= 0 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
        }
        figures.absent_open.store(open_now);
        for (int i = 0; i < 30 && !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// Every 15 s, 2,000 connections opened at once, held for 3 s and closed. The
// well-behaved address floods nothing: past its share its own polls would
// meet a reserve the other address fills, which is then its own doing.
void connection_floods(int port, Figures& figures, std::atomic<bool>& stop) {
    while (!stop.load()) {
        for (int i = 0; i < 150 && !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stop.load()) break;
        figures.floods++;
        {
            std::lock_guard<std::mutex> lock(figures.mutex);
            figures.flood_at.push_back(seconds_since(figures.started));
        }
        std::vector<int> fds;
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            const int fd = connect_raw(port, k_flood_address);
            if (fd >= 0) {
                fds.push_back(fd);
            }
        }
        figures.flood_connected += int(fds.size());
        for (int i = 0; i < 30 && !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds) {
            close(fd);
        }
    }
}

// Every ten seconds the configuration's log file changes and the server
// reloads it.
void reload_log_path(int port, const std::string& dir, json config, Figures& figures, std::atomic<bool>& stop) {
    for (int n = 0; !stop.load(); ++n) {
        for (int i = 0; i < 100 && !stop.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (stop.load()) break;
        config["server"]["log-path"] = dir + (n % 2 ? "/a.log" : "/b.log");
        std::ofstream(dir + "/config.json.new") << config.dump(2);
        std::rename((dir + "/config.json.new").c_str(), (dir + "/config.json").c_str());
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const double at = seconds_since(figures.started);
        if (client.Get("/brelvik/v1/reload")) {
            figures.reloads++;
            std::lock_guard<std::mutex> lock(figures.mutex);
            figures.reload_at.push_back(at);
        }
    }
}

// Posts a job of eight 512 x 512 images and notes it once it is done.
void make_large_result(int port, Figures& figures) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "large-result"}},
                R"({"prompt": "large", "width": 512, "height": 512, "batch_count": 8,
                    "sample_params": {"sample_steps": 1}})",
                "application/json");
    {
        std::lock_guard<std::mutex> lock(figures.mutex);
        figures.accepted.insert("large-result");
    }
    const auto until = Clock::now() + std::chrono::seconds(300);
    while (!is_final(final_status(port, "large-result")) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::lock_guard<std::mutex> lock(figures.mutex);
    figures.large_id = "large-result";
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 150;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string kinds = argc > 3 ? argv[3] : "all";
    // A server that refuses an upload closes the connection under the client's writes.
    std::signal(SIGPIPE, SIG_IGN);
    // The connection floods need descriptors of their own.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    vx_bench::print_load("start");

    // The demo model, written once next to the program.
    const std::string dir = std::string(VX_BENCH_BUILD_DIR) + "/server-load";
    const std::string model = dir + "/tiny-sd1.safetensors";
    const std::string detector = dir + "/tiny-yolov8-square.safetensors";
    if (access(model.c_str(), R_OK) != 0 || access(detector.c_str(), R_OK) != 0) {
        const std::string command = "mkdir -p '" + dir + "' && /usr/bin/python3 '" + VX_BENCH_DIR +
                                    "/../scripts/make_tiny_models.py' --out '" + dir +
                                    "' --clip-layers 12 --vae-channels 128 sd1 yolov8-square >/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not write the demo model\n");
            return 1;
        }
    }
    const int port = free_port();
    // The detector redraws what it finds on a 64 x 64 canvas unless a request says otherwise.
    json config = {{"server",
                    {{"listen-ip", "127.0.0.1"},
                     {"listen-port", port},
                     {"models-root-path", dir},
                     {"ad-model", detector},
                     {"extra-ad-args", "input_size=64,steps=1,inpaint_width=64,inpaint_height=64"}}},
                   {"default-model", "tiny-sd1"},
                   {"models",
                    {{{"name", "tiny-sd1"},
                      {"model", "tiny-sd1.safetensors"},
                      {"steps", 8},
                      {"constrains",
                       {{"width", {{"min", 64}, {"max", 512}, {"default", 256}}},
                        {"height", {{"min", 64}, {"max", 512}, {"default", 256}}}}}}}}};
    std::ofstream(dir + "/config.json") << config.dump(2);

    std::string server_bin = VX_SERVER_BIN, config_arg = "--config", config_path = dir + "/config.json";
    char* server_argv[] = {server_bin.data(), config_arg.data(), config_path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, VX_SERVER_BIN, &actions, nullptr, server_argv, environ) != 0) {
        std::fprintf(stderr, "could not start %s\n", VX_SERVER_BIN);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    auto server_exited = [&] { return waitpid(pid, nullptr, WNOHANG) == pid; };

    // Ready, then warm: one job generated before the crowd arrives.
    const auto ready_by = Clock::now() + std::chrono::seconds(120);
    bool ready = false;
    while (!ready && Clock::now() < ready_by && !server_exited()) {
        httplib::Client probe("127.0.0.1", port);
        ready = bool(probe.Get("/brelvik/v1/status"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
        std::fprintf(stderr, "the server did not start (log: %s/server.log)\n", dir.c_str());
        kill(pid, SIGKILL);
        return 1;
    }
    {
        httplib::Client client("127.0.0.1", port);
        client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "warm"}},
                    R"({"prompt": "warm", "width": 64, "height": 64, "sample_params": {"sample_steps": 2}})",
                    "application/json");
        const auto until = Clock::now() + std::chrono::seconds(300);
        while (!is_final(final_status(port, "warm")) && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    Figures figures;
    auto kind_on = [&](const char* kind) {
        return kinds == "all" || ("," + kinds + ",").find(std::string(",") + kind + ",") != std::string::npos;
    };
    // The large result the polls read is made before the crowd arrives.
    if (kind_on("large")) {
        make_large_result(port, figures);
    }
    const double warm_rss = rss_mib(pid);

    std::atomic<bool> stop{false}, sampling{true};
    std::atomic<double> peak_rss{warm_rss};
    std::thread sampler([&] {
        while (sampling.load()) {
            peak_rss.store(std::max(peak_rss.load(), rss_mib(pid)));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    figures.started = t0;
    if (kind_on("trickle")) {
        threads.emplace_back([&] { trickle_connections(port, 500, figures, stop); });
    }
    if (kind_on("reload")) {
        threads.emplace_back([&] { reload_log_path(port, dir, config, figures, stop); });
    }
    if (kind_on("absent")) {
        threads.emplace_back([&] { absent_bodies(port, figures, stop); });
    }
    if (kind_on("flood")) {
        threads.emplace_back([&] { connection_floods(port, figures, stop); });
    }
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] { Client(port, i, figures, stop, kinds).run(); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int trickling = figures.trickling.load();
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    const double load_s = seconds_since(t0);
    const double rss_at_stop = rss_mib(pid);

    // Every accepted job must reach a final state.
    const auto drain_start = Clock::now();
    std::vector<std::string> open(figures.accepted.begin(), figures.accepted.end());
    while (!open.empty() && seconds_since(drain_start) < 180.0) {
        std::vector<std::string> still;
        for (const std::string& id : open) {
            if (!is_final(final_status(port, id))) {
                still.push_back(id);
            }
        }
        open.swap(still);
        if (!open.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    const double drain_s = seconds_since(drain_start);
    const double rss_drained = rss_mib(pid);
    // Lost: an accepted job whose id the server no longer knows (404) within
    // the run, well inside every time to live. Jobs pushed out by the
    // finished-job cap answer 410: failed ones first, completed ones only
    // when more completed results than the cap came after them.
    size_t lost = 0, pushed_out_completed = 0, pushed_out_other = 0;
    std::string lost_sample;
    for (const std::string& id : figures.accepted) {
        const std::string status = final_status(port, id);
        if (status == "http 404") {
            if (lost < 5) {
                lost_sample += (lost == 0 ? ": " : ", ") + id;
            }
            lost++;
        } else if (status == "http 410") {
            const bool could_complete = id.rfind("load-", 0) == 0 || id.rfind("upload-", 0) == 0;
            (could_complete ? pushed_out_completed : pushed_out_other)++;
        }
    }
    const double peak_under_load = peak_rss.load();  // before the large job below
    std::string open_sample;
    for (size_t i = 0; i < open.size() && i < 5; ++i) {
        open_sample += (i == 0 ? ": " : ", ") + open[i] + " (" + final_status(port, open[i]) + ")";
    }

    const bool alive = !server_exited();
    // A job running when SIGTERM comes.
    {
        httplib::Client client("127.0.0.1", port);
        client.Post("/veltrix/v1/img_gen", {{"Brelvik-Request-ID", "last"}},
                    R"({"prompt": "last", "width": 512, "height": 512, "sample_params": {"sample_steps": 40}})",
                    "application/json");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    sampling = false;
    sampler.join();
    const auto term = Clock::now();
    kill(pid, SIGTERM);
    bool stopped = false;
    while (!(stopped = server_exited()) && seconds_since(term) < 60.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double stop_s = seconds_since(term);
    if (!stopped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::vector<double>& ms = figures.poll_ms;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
    const long late = long(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000.0; }));
    std::printf("%d clients for %.0f s against the demo model on 127.0.0.1\n", clients, load_s);
    std::printf("requests: %d jobs posted and %d costly ones (%zu accepted, %d and %d refused), %d cancels, "
                "%d bad bodies, %d odd routes, %d slow clients, %d dropped bodies, %d cross-site; "
                "%d answers were 5xx\n",
                figures.jobs_posted.load(), figures.costly_posted.load(), figures.accepted.size(),
                figures.jobs_refused.load(), figures.costly_refused.load(), figures.cancels.load(),
                figures.bad_bodies.load(), figures.odd_routes.load(), figures.slow_clients.load(),
                figures.dropped.load(), figures.cross_site.load(), figures.server_errors.load());
    std::printf("careless clients: %d bodies of empty arrays, %d uploads of 60 MiB (%d refused), %d polls of the "
                "large result, %d failing jobs, %d reloads moving the log file, %d connections trickling at the "
                "end (from %s)\n",
                figures.arrays.load(), figures.uploads.load(), figures.uploads_refused.load(),
                figures.large_polls.load(), figures.failing.load(), figures.reloads.load(), trickling,
                k_trickle_address);
    std::printf("status polls: %zu answered (p50 %.1f ms, p99 %.1f ms, max %.1f ms, %ld over 1 s), "
                "%d unanswered within 60 s, %d asked again after a reload closed the listener\n",
                ms.size(), at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), late, figures.polls_unanswered.load(),
                figures.polls_retried.load());
    if (!figures.unanswered_why.empty() || !figures.late_at.empty()) {
        std::string why;
        for (const auto& [error, count] : figures.unanswered_why) {
            why += (why.empty() ? "" : ", ") + error + " " + std::to_string(count);
        }
        size_t near_reload = 0;
        for (double late : figures.late_at) {
            const bool near = std::any_of(figures.reload_at.begin(), figures.reload_at.end(),
                                          [late](double reload) { return late >= reload - 0.2 && late <= reload + 1.0; });
            near_reload += near ? 1 : 0;
        }
        // An unanswered poll near a reload or within a burst (opened over
        // about a second, held 3 s).
        size_t lost_near_reload = 0, lost_in_flood = 0;
        for (double at : figures.unanswered_at) {
            lost_near_reload += std::any_of(figures.reload_at.begin(), figures.reload_at.end(),
                                            [at](double reload) { return at >= reload - 0.2 && at <= reload + 1.0; });
            lost_in_flood += std::any_of(figures.flood_at.begin(), figures.flood_at.end(),
                                         [at](double flood) { return at >= flood && at <= flood + 5.0; });
        }
        std::printf("unanswered polls by error: %s (%zu began within 1 s of a reload, %zu within 5 s of a "
                    "connection burst); of the %zu late polls %d read the large result and %zu began within 1 s of "
                    "a reload\n",
                    why.empty() ? "none" : why.c_str(), lost_near_reload, lost_in_flood, figures.late_at.size(),
                    figures.late_large, near_reload);
    }
    if (!figures.large_whole_ms.empty()) {
        std::vector<double>& whole = figures.large_whole_ms;
        std::sort(whole.begin(), whole.end());
        std::printf("polls of the large result (%.1f MiB) read whole: %zu (p50 %.1f ms, max %.1f ms, %ld over 1 s)\n",
                    double(figures.large_bytes.load()) / double(1 << 20), whole.size(), whole[whole.size() / 2],
                    whole.back(), long(std::count_if(whole.begin(), whole.end(), [](double v) { return v > 1000.0; })));
    }
    std::printf("resident memory: warm %.0f MiB, highest under load %.0f MiB, at the clients' stop %.0f MiB, "
                "drained %.0f MiB, highest with the 512x512 job %.0f MiB\n",
                warm_rss, peak_under_load, rss_at_stop, rss_drained, peak_rss.load());
    std::printf("accepted jobs not final %.0f s after the clients stopped: %zu%s\n", drain_s, open.size(),
                open_sample.c_str());
    std::printf("lost (id unknown to the server): %zu%s; ids of gone jobs posted again: %d, accepted: %d; "
                "pushed out by the finished-job cap: %zu valid jobs, %zu failing or costly ones\n",
                lost, lost_sample.c_str(), figures.reposts.load(), figures.reposts_accepted.load(),
                pushed_out_completed, pushed_out_other);
    std::string judged_why;
    for (const auto& [status, count] : figures.judged_answers) {
        judged_why += (judged_why.empty() ? " (" : ", ") + std::to_string(count) + " x " + std::to_string(status);
    }
    std::printf("400-first rule: %d bodies judged without the queue, %d answered otherwise%s%s; %d invalid JSON "
                "bodies of 8 MiB, largest answer %zu bytes, %d over 4 KiB\n",
                figures.judged.load(), figures.judged_not_400.load(), judged_why.c_str(),
                judged_why.empty() ? "" : ")", figures.invalid_json.load(), figures.invalid_json_largest.load(),
                figures.invalid_json_oversized.load());
    std::printf("connection floods from %s: %d bursts, %d connections opened; %d connections announcing 64 MiB "
                "bodies open at the end (from %s)\n",
                k_flood_address, figures.floods.load(), figures.flood_connected.load(), figures.absent_open.load(),
                k_trickle_address);
    std::printf("server %s when the clients stopped\n", alive ? "still running" : "GONE (crashed)");
    std::printf("SIGTERM with a job running: %s after %.2f s\n", stopped ? "ended" : "still running (killed)",
                stop_s);
    vx_bench::print_load("end");
    const bool rules = lost == 0 && figures.reposts_accepted.load() == 0 && figures.judged_not_400.load() == 0 &&
                       figures.invalid_json_oversized.load() == 0 && late == 0 &&
                       figures.polls_unanswered.load() == 0;
    return (open.empty() && stopped && alive && rules) ? 0 : 1;
}
