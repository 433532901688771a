#include "remembered_ids.h"

#include <algorithm>
#include <random>

namespace {

// Ids per bucket, and the longest time one bucket spans: a forgotten id was
// kept at most that much longer than asked.
constexpr size_t k_bucket_ids     = 4096;
constexpr int64_t k_bucket_span_ms = 60 * 1000;

uint64_t finish_mix(uint64_t h) {
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

} // namespace

RememberedIds::RememberedIds() {
    // A key of its own per process, so that no client can choose ids whose
    // digests meet another's.
    std::random_device source;
    key_[0] = (uint64_t(source()) << 32) ^ source();
    key_[1] = (uint64_t(source()) << 32) ^ source();
}

uint64_t RememberedIds::digest(const std::string& id) const {
    uint64_t h = key_[0] ^ (uint64_t(id.size()) * 0x9E3779B97F4A7C15ull);
    for (const char c : id) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    return finish_mix(h ^ key_[1]);
}

void RememberedIds::seal_open() {
    if (open_.digests.empty()) {
        return;
    }
    std::sort(open_.digests.begin(), open_.digests.end());
    open_.digests.shrink_to_fit();
    sealed_.push_back(std::move(open_));
    open_ = Bucket();
}

void RememberedIds::add(const std::string& id, int64_t now_ms) {
    if (!open_.digests.empty() &&
        (open_.digests.size() >= k_bucket_ids || now_ms - oldest_open_ms_ >= k_bucket_span_ms)) {
        seal_open();
    }
    if (open_.digests.empty()) {
        oldest_open_ms_ = now_ms;
        open_.digests.reserve(k_bucket_ids);
    }
    open_.digests.push_back(digest(id));
    open_.newest_ms = std::max(open_.newest_ms, now_ms);
    count_++;
}

std::optional<int64_t> RememberedIds::added_at(const std::string& id) const {
    if (count_ == 0) {
        return std::nullopt;
    }
    const uint64_t d = digest(id);
    if (std::find(open_.digests.begin(), open_.digests.end(), d) != open_.digests.end()) {
        return open_.newest_ms;
    }
    // Newest first: an id added again later (after it was forgotten) answers
    // its last time.
    for (auto it = sealed_.rbegin(); it != sealed_.rend(); ++it) {
        if (std::binary_search(it->digests.begin(), it->digests.end(), d)) {
            return it->newest_ms;
        }
    }
    return std::nullopt;
}

void RememberedIds::forget_until(int64_t cutoff_ms) {
    while (!sealed_.empty() && sealed_.front().newest_ms <= cutoff_ms) {
        count_ -= sealed_.front().digests.size();
        sealed_.pop_front();
    }
    if (sealed_.empty() && !open_.digests.empty() && open_.newest_ms <= cutoff_ms) {
        count_ -= open_.digests.size();
        open_ = Bucket();
    }
}
