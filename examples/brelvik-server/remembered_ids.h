// The ids of jobs that have left the job table, remembered so that no new job
// takes an id a client may still poll. Each id is kept as a 64-bit keyed
// digest (8 bytes), in buckets by the time it was added, for at least the
// memory's window; the number of ids, and so the bytes, is bounded, and the
// memory says when it is full rather than forget an id early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class RememberedIds {
public:
    // 4 Mi ids: 32 MiB at most.
    static constexpr uint64_t k_default_max_ids = uint64_t(1) << 22;

    RememberedIds();

    // Adds the id at `now_ms`.
    void add(const std::string& id, int64_t now_ms);
    // When the id was added (no earlier than it was: the newest time of the
    // bucket holding it); none when it is not remembered. A digest another id
    // shares counts as that id's: a fresh id is then taken for a used one,
    // one chance in 2^64 per remembered id.
    std::optional<int64_t> added_at(const std::string& id) const;
    // Forgets the ids added at or before `cutoff_ms` (whole buckets: an id is
    // kept up to a bucket's span longer).
    void forget_until(int64_t cutoff_ms);
    // True when it holds `max_ids` ids.
    bool full() const { return count_ >= max_ids; }
    size_t size() const { return count_; }

    uint64_t max_ids = k_default_max_ids;

private:
    struct Bucket {
        int64_t newest_ms = 0;
        std::vector<uint64_t> digests; // sorted once the bucket is sealed
    };
    uint64_t digest(const std::string& id) const;
    void seal_open();

    uint64_t key_[2];
    std::deque<Bucket> sealed_; // oldest first
    Bucket open_;               // the newest ids, unsorted
    int64_t oldest_open_ms_ = 0;
    size_t count_ = 0;
};
