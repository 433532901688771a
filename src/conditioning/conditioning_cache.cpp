#include "conditioning/conditioning_cache.h"

void ConditioningCache::set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}
