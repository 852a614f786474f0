// The two containers of the event broadcaster (kube/events/events.cpp): the bounded queues between its
// tasks and the correlator's caches of recent events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "kube/objects/objects.h"

namespace ds::kube {

using EventPtr = std::shared_ptr<const Event>;

// A queue of fixed capacity whose producers never wait. Closing it wakes every consumer; items
// still queued are then discarded. Thread-safe.
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  enum class Put { kOk, kFull, kClosed };
  Put tryPush(EventPtr e) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return Put::kClosed;
    if (items_.size() >= capacity_) return Put::kFull;
    items_.push_back(std::move(e));
    cv_.notify_one();
    return Put::kOk;
  }
  // The next item, or null once the queue is closed.
  EventPtr pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [this] {
      mu_.assertHeld();
      return closed_ || !items_.empty();
    });
    if (closed_) return nullptr;
    EventPtr e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A map of at most `capacity` entries that evicts its least recently used entry. Thread-safe; each
// cache has its own lock.
template <class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  std::optional<V> get(const std::string& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const std::string& key, V value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, V>;
  const size_t capacity_;
  Mutex mu_;
  std::list<Entry> order_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace ds::kube
