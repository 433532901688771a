// The workers of the HTTP server. A connection holds one worker from its
// first byte to its last, so the pool bounds connections: past
// `max_connections` a connection is taken only into the reserve, where it is
// answered for requests without a body (polls, cancels, status) and closed
// after its answer; past the reserve too it is closed at accept time, before
// it takes a worker or waits in a queue. A peer address holding
// `max_per_peer` connections has its next ones served as reserve ones. A
// worker idle for a while ends and lets go of its stack at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

struct ConnectionBounds {
    size_t max_connections = 1024; // connections that may send a body
    size_t reserve         = 32;   // further connections, for requests without a body
    size_t max_per_peer    = 256;  // connections of one peer address that may send a body
    size_t idle_workers    = 8;    // workers kept when there is nothing to do
    std::chrono::milliseconds idle_timeout{3000};
};

class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(const ConnectionBounds& bounds);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // False (the HTTP layer closes the connection) past the bounds, after
    // shutdown, or when no worker can be started.
    bool enqueue(std::function<void()> fn) override;
    // Refuses new connections and waits until every open one has ended.
    void shutdown() override;

    // Whether the connection the calling worker serves is a reserve one: it
    // may send no body and is closed after its answer. `peer` is the
    // request's remote address; the connection counts against its peer from
    // its first request on.
    static bool serving_reserve(const std::string& peer);

    struct Slot; // one open connection, as its worker sees it

private:
    void work();
    void end_connection(Slot& slot);

    const ConnectionBounds bounds_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> connections_;
    std::unordered_map<std::string, size_t> per_peer_;
    size_t open_    = 0; // accepted and not yet ended
    size_t workers_ = 0;
    size_t idle_    = 0;
    bool stopping_  = false;
};
