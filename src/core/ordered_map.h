// Insertion-ordered map: iteration follows insertion order, lookups go through
// a hash index. The tensor catalogue is an OrderedMap<std::string, TensorStorage>.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

// Keeps the pairs in a linked list that sets the iteration order, and beside it a hash index from
// each key to its list node. List nodes stay in place as others are added, so the stored iterators
// remain valid while the map grows. Both containers must describe the same entries, so every
// change has to touch both.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class OrderedMap {
public:
    using value_type     = std::pair<const Key, Value>;
    using list_type      = std::list<value_type>;
    using iterator       = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    OrderedMap() { index_.max_load_factor(1.0f); }

    // Copying the index directly would leave its iterators pointing into the other map's list, so
    // the entries are inserted anew, in order.
    OrderedMap(const OrderedMap& other) : OrderedMap() {
        for (const auto& item : other.items_) {
            insert(item);
        }
    }

    // Moving a list hands over its nodes, so the moved index still points at the right entries.
    // Call clear() on the source before using it again.
    OrderedMap(OrderedMap&& other) noexcept = default;

    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            // The copy is built first, so an exception while copying leaves this map unchanged.
            OrderedMap copy(other);
            swap(copy);
        }
        return *this;
    }

    OrderedMap& operator=(OrderedMap&& other) noexcept = default;

    void swap(OrderedMap& other) noexcept {
        items_.swap(other.items_);
        index_.swap(other.index_);
    }

    // Appends the pair unless the key exists; an existing value is left untouched.
    std::pair<iterator, bool> insert(const value_type& item) {
        auto found = index_.find(item.first);
        if (found != index_.end()) {
            return {found->second, false};
        }
        items_.push_back(item);
        auto position = std::prev(items_.end());
        index_.emplace(position->first, position);
        return {position, true};
    }

    std::pair<iterator, bool> insert(value_type&& item) {
        auto found = index_.find(item.first);
        if (found != index_.end()) {
            return {found->second, false};
        }
        // The key is const in the pair, so this move copies the key and moves only the value. A
        // duplicate key returns earlier and leaves the argument untouched.
        items_.push_back(std::move(item));
        auto position = std::prev(items_.end());
        index_.emplace(position->first, position);
        return {position, true};
    }

    // The stored value, appending a default value at the end for a new key.
    Value& operator[](const Key& key) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            return found->second->second;
        }
        // Reading an absent key through this operator adds it, so use find() for a pure lookup.
        // Value must be default-constructible.
        return insert(value_type(key, Value())).first->second;
    }

    iterator find(const Key& key) {
        auto found = index_.find(key);
        return found == index_.end() ? items_.end() : found->second;
    }

    const_iterator find(const Key& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? items_.cend() : const_iterator(found->second);
    }

    void clear() {
        items_.clear();
        index_.clear();
    }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    list_type items_;
    std::unordered_map<Key, iterator, Hash> index_;
};
