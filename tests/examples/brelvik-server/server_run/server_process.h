// The server executable as a child process on a free loopback port, with its
// standard output and error in files, and a real HTTP client to talk to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <netinet/in.h>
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

#include "support/capture.h"
#include "support/compute_threads.h"

extern char** environ;

namespace server_test {

// A port nothing listens on right now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class ServerProcess {
public:
    // Starts the server with `args` (the program path is put in front);
    // output goes to <dir>/stdout.txt and <dir>/stderr.txt. A
    // `descriptor_limit` becomes the process's hard and soft limit of open
    // descriptors before it starts serving.
    ServerProcess(const std::string& dir, const std::vector<std::string>& args, rlim_t descriptor_limit = 0)
        : dir_(dir) {
        std::vector<std::string> texts = {VX_SERVER_BIN};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, VX_SERVER_BIN, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0 && descriptor_limit > 0) {
            const rlimit limit{descriptor_limit, descriptor_limit};
            prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr);
        }
    }
    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            if (wait_exit(20) == -1 && !exited_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        // A sanitizer build of the server reports what it found on stderr.
        EXPECT_EQ(err().find("WARNING: ThreadSanitizer"), std::string::npos) << err();
        EXPECT_EQ(err().find("ERROR: AddressSanitizer"), std::string::npos) << err();
    }

    // Waits up to `seconds` for the process to end; its exit status, or -1
    // when it is still running (or ended by a signal).
    int wait_exit(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!exited_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }
    bool running() { return wait_exit(0) == -1 && !exited_; }

    // Polls GET "/" on the port until it answers (false after `seconds` or
    // when the process ended).
    bool wait_ready(int port, double seconds = 120) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (!running()) {
                return false;
            }
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(0, 200000);
            if (auto r = client.Get("/")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string out() const { return vx_test::read_file(dir_ + "/stdout.txt"); }
    std::string err() const { return vx_test::read_file(dir_ + "/stderr.txt"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

inline std::string write_config(const std::string& dir, const nlohmann::json& config,
                                const std::string& name = "config.json") {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << config.dump(2);
    return path;
}

// A running server on a free port with a configuration file of its own. It
// computes on the tests' thread count unless the configuration names one.
struct Running {
    Running(const std::string& dir, const nlohmann::json& config, std::vector<std::string> extra = {},
            rlim_t descriptor_limit = 0)
        : port(free_port()), config_path(write_config(dir, config)) {
        std::vector<std::string> args = {"--config", config_path, "--listen-port", std::to_string(port)};
        if (!config.contains("server") || !config["server"].contains("threads")) {
            args.insert(args.end(), {"--threads", std::to_string(vx_test::kComputeThreads)});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ServerProcess>(dir, args, descriptor_limit);
        ready = process->wait_ready(port);
    }
    int port;
    std::string config_path;
    std::unique_ptr<ServerProcess> process;
    bool ready = false;
};

// A plain TCP connection to 127.0.0.1:port for requests an HTTP client
// would not send (cut short, trickled); -1 when it cannot connect.
inline int connect_raw(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// What the server sends until it closes the connection or `seconds` pass;
// `closed` tells which.
inline std::string read_until_closed(int fd, double seconds, bool* closed = nullptr) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            ended = true;
        } else {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    if (closed) {
        *closed = ended;
    }
    return text;
}

struct Reply {
    int status = 0;
    httplib::Headers headers;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// A request from the loopback address `local` (127.0.0.2, ...: another
// client address to the server); empty: the system's choice.
inline Reply call_from(const std::string& local, int port, const std::string& method, const std::string& path,
                       const httplib::Headers& headers = {}, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    if (!local.empty()) {
        client.set_interface(local);
    }
    httplib::Result r;
    if (method == "GET") {
        r = client.Get(path, headers);
    } else if (method == "POST") {
        r = client.Post(path, headers, body, "application/json");
    } else if (method == "OPTIONS") {
        r = client.Options(path, headers);
    }
    Reply reply;
    if (r) {
        reply.status = r->status;
        reply.headers = r->headers;
        reply.body = r->body;
    }
    return reply;
}

inline Reply call(int port, const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                  const std::string& body = "") {
    return call_from("", port, method, path, headers, body);
}

// A memory figure of a process in KiB ("VmRSS", "VmHWM", ...), 0 when unknown.
inline long proc_status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// Polls the job until it has left the queue and the worker; its last
// document (null when the job is not found).
inline nlohmann::json finished_job(int port, const std::string& id, double seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    nlohmann::json job;
    while (std::chrono::steady_clock::now() < until) {
        const Reply reply = call(port, "GET", "/veltrix/v1/jobs/" + id);
        if (reply.status != 200) {
            return nlohmann::json();
        }
        job = reply.json();
        if (job["status"] != "queued" && job["status"] != "generating") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return job;
}

} // namespace server_test
