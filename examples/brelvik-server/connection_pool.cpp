#include "connection_pool.h"

#include <system_error>
#include <thread>

struct ConnectionPool::Slot {
    ConnectionPool* pool = nullptr;
    bool reserve         = false;
    bool counted         = false; // counted against `peer`
    std::string peer;
};

namespace {

// The connection the calling worker serves; null on any other thread.
thread_local ConnectionPool::Slot* t_slot = nullptr;

} // namespace

ConnectionPool::ConnectionPool(const ConnectionBounds& bounds) : bounds_(bounds) {}

ConnectionPool::~ConnectionPool() {
    shutdown();
}

bool ConnectionPool::enqueue(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_ || open_ >= bounds_.max_connections + bounds_.reserve) {
        return false;
    }
    const bool reserve = open_ >= bounds_.max_connections;
    ++open_;
    connections_.push_back([this, reserve, fn = std::move(fn)] {
        Slot slot;
        slot.pool    = this;
        slot.reserve = reserve;
        t_slot       = &slot;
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
            std::thread([this] { work(); }).detach();
            ++workers_;
        } catch (const std::system_error&) {
            connections_.pop_back();
            --open_;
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
        connection = nullptr;
        lock.lock();
    }
    --workers_;
    ended_.notify_all();
}

void ConnectionPool::end_connection(Slot& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot.counted) {
        auto it = per_peer_.find(slot.peer);
        if (it != per_peer_.end() && --it->second == 0) {
            per_peer_.erase(it);
        }
    }
    --open_;
    ended_.notify_all();
}

void ConnectionPool::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wakeup_.notify_all();
    ended_.wait(lock, [this] { return open_ == 0 && workers_ == 0; });
}

bool ConnectionPool::serving_reserve(const std::string& peer) {
    Slot* slot = t_slot;
    if (slot == nullptr) {
        return false;
    }
    if (!slot->counted) {
        ConnectionPool& pool = *slot->pool;
        std::lock_guard<std::mutex> lock(pool.mutex_);
        slot->counted = true;
        slot->peer    = peer;
        if (++pool.per_peer_[peer] > pool.bounds_.max_per_peer) {
            slot->reserve = true;
        }
    }
    return slot->reserve;
}
