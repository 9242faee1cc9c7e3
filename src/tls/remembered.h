#pragma once
// Keys remembered until a time, at most `capacity` of them: when full, the one added or
// refreshed longest ago goes. Every operation is constant work (amortised). Not locked.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace zorvtls {

class Remembered {
public:
    explicit Remembered(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Remembers `key` until `until` (a time after `now`), as the newest.
    void add(const std::string& key, unsigned long long until, unsigned long long now) {
        expire(now);
        auto found = index_.find(key);
        if (found != index_.end()) {
            order_.erase(found->second);
            index_.erase(found);
        } else if (index_.size() >= capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        order_.emplace_back(key, until);
        index_.emplace(key, std::prev(order_.end()));
    }

    // Whether `key` is remembered beyond `now`.
    bool has(const std::string& key, unsigned long long now) {
        expire(now);
        auto found = index_.find(key);
        if (found == index_.end()) return false;
        if (found->second->second > now) return true;
        order_.erase(found->second);
        index_.erase(found);
        return false;
    }

    size_t size() const { return index_.size(); }

private:
    // The oldest come first and, all being kept equally long, also lapse first.
    void expire(unsigned long long now) {
        while (!order_.empty() && order_.front().second <= now) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    size_t capacity_;
    std::list<std::pair<std::string, unsigned long long>> order_;  // oldest first
    std::unordered_map<std::string, std::list<std::pair<std::string, unsigned long long>>::iterator> index_;
};

}  // namespace zorvtls
