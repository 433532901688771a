// The workers of the HTTP server. A connection holds one worker from its
// first byte to its last, so the pool bounds connections, and it decides at
// accept time, from the peer address, where each one goes: a peer holding
// fewer than `max_per_peer` connections takes one of the `max_connections`
// places while there is one; otherwise the connection is taken into the
// reserve, where it is answered for requests without a body (polls, cancels,
// status) and for small bodies that can be judged at once, and closed after
// its answer; past the reserve too it is closed at accept time, before it
// takes a worker or waits in a queue. So one address flooding connections
// holds its share and the reserve at most, and other addresses keep their
// places. A worker idle for a while ends and lets go of its stack at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

#include "connection_bounds.h"

class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(const ConnectionBounds& bounds);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // The accepted connection `sock`, placed by its peer address. False (the
    // HTTP layer closes the connection) past the bounds, after shutdown, or
    // when no worker can be started.
    bool enqueue_accepted(socket_t sock, std::function<void()> fn) override;
    // The same for a connection whose peer is not known: all such count as
    // one peer.
    bool enqueue(std::function<void()> fn) override;
    // Refuses new connections and waits until every open one has ended.
    void shutdown() override;

    // Whether the connection the calling worker serves is a reserve one: it
    // may send no body but a small one that is judged, and is closed after
    // its answer.
    static bool serving_reserve();

    struct Slot; // one open connection, as its worker sees it

private:
    bool enqueue_from(std::string peer, std::function<void()> fn);
    void work();
    // Gives back the place or reserve connection; the caller holds the mutex.
    void release_locked(bool reserve, const std::string& peer);
    void end_connection(Slot& slot);

    const ConnectionBounds bounds_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> connections_;
    std::unordered_map<std::string, size_t> per_peer_; // places held, by peer address
    size_t open_     = 0; // accepted and not yet ended, reserve ones included
    size_t reserved_ = 0; // of them, reserve ones
    size_t workers_  = 0;
    size_t idle_     = 0;
    bool stopping_   = false;
};
