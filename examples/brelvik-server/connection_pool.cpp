/*
 * Gives each accepted connection a worker thread, or turns it away at once when the bounds are
 * used up. enqueue_from counts the connection, queues a closure and starts a detached thread if
 * too few workers are idle; work runs the closure, whose end gives the place back through
 * end_connection. The counters, the queue and the stop flag are shared by all threads and guarded
 * by one mutex, which is not held while a connection is served. shutdown relies on the counts
 * returning to zero.
 */
#include "connection_pool.h"

#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

struct ConnectionPool::Slot {
    ConnectionPool* pool = nullptr;
    bool reserve         = false;
    std::string peer;
};

namespace {

// The connection the calling worker serves; null on any other thread.
thread_local ConnectionPool::Slot* t_slot = nullptr;

// The numeric address of the socket's peer ("127.0.0.1", "::1"); empty when
// it cannot be had.
std::string peer_address(socket_t sock) {
    sockaddr_storage addr{};
    socklen_t size = sizeof(addr);
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (addr.ss_family == AF_INET) {
        where = &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr;
    } else if (addr.ss_family == AF_INET6) {
        where = &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
    }
    return where != nullptr && inet_ntop(addr.ss_family, where, text, sizeof(text)) != nullptr ? text : "";
}

} // namespace

ConnectionPool::ConnectionPool(const ConnectionBounds& bounds) : bounds_(bounds) {}

ConnectionPool::~ConnectionPool() {
    shutdown();
}

bool ConnectionPool::enqueue_accepted(socket_t sock, std::function<void()> fn) {
    return enqueue_from(peer_address(sock), std::move(fn));
}

bool ConnectionPool::enqueue(std::function<void()> fn) {
    return enqueue_from(std::string(), std::move(fn));
}

bool ConnectionPool::enqueue_from(std::string peer, std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) {
        return false;
    }
    const auto held = per_peer_.find(peer);
    // per_peer_ counts ordinary places, not reserve connections. With the default bounds, the
    // 257th simultaneous connection of one address goes to the reserve although places may be
    // free.
    const bool peer_full = held != per_peer_.end() && held->second >= bounds_.max_per_peer;
    const bool reserve = peer_full || open_ - reserved_ >= bounds_.max_connections;
    if (reserve && reserved_ >= bounds_.reserve) {
        return false;
    }
    ++open_;
    if (reserve) {
        ++reserved_;
    } else {
        ++per_peer_[peer];
    }
    connections_.push_back([this, reserve, peer, fn = std::move(fn)] {
        Slot slot;
        slot.pool    = this;
        slot.reserve = reserve;
        slot.peer    = peer;
        t_slot       = &slot;
        // End is declared after slot and so destroyed first: the thread's pointer is cleared and
        // the counts are given back while slot still exists.
        struct End {
            ConnectionPool* pool;
            Slot& slot;
            ~End() {
                t_slot = nullptr;
                pool->end_connection(slot);
            }
        } end{this, slot};
        fn();
    });
    // Every connection gets a worker at once: none waits behind another.
    if (idle_ < connections_.size()) {
        try {
            // The new thread blocks on the mutex held here, so it cannot reach --workers_ before
            // the line below has counted it.
            std::thread([this] { work(); }).detach();
            ++workers_;
        } catch (const std::system_error&) {
            connections_.pop_back();
            // Undoes the counting above, as the closure that would have done it never runs.
            release_locked(reserve, peer);
            return false;
        }
    }
    lock.unlock();
    wakeup_.notify_one();
    return true;
}

void ConnectionPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (connections_.empty()) {
            if (stopping_) {
                break;
            }
            ++idle_;
            const bool woken =
                wakeup_.wait_for(lock, bounds_.idle_timeout, [this] { return !connections_.empty() || stopping_; });
            --idle_;
            // A worker past the idle ones ends, and its stack goes with it.
            if (!woken && workers_ > bounds_.idle_workers) {
                break;
            }
            continue;
        }
        std::function<void()> connection = std::move(connections_.front());
        connections_.pop_front();
        lock.unlock();
        connection();
        // Destroys the closure and what it captured before the mutex is taken again.
        connection = nullptr;
        lock.lock();
    }
    --workers_;
    // Notified under the mutex: shutdown cannot return, and the pool cannot be destroyed, until
    // this thread has let go of it.
    ended_.notify_all();
}

void ConnectionPool::release_locked(bool reserve, const std::string& peer) {
    if (reserve) {
        --reserved_;
    } else {
        auto it = per_peer_.find(peer);
        // An entry is erased at zero, so the map holds no addresses without a place.
        if (it != per_peer_.end() && --it->second == 0) {
            per_peer_.erase(it);
        }
    }
    --open_;
}

void ConnectionPool::end_connection(Slot& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    release_locked(slot.reserve, slot.peer);
    ended_.notify_all();
}

void ConnectionPool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wakeup_.notify_all();
    ended_.wait(lock, [this] { return open_ == 0 && workers_ == 0; });
}

bool ConnectionPool::serving_reserve() {
    return t_slot != nullptr && t_slot->reserve;
}
