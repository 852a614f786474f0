// The rate-limited, delaying work queue.
//
// A key is in one of four states: absent, waiting (`dirty`, and in `queue`), being processed
// (`processing`), or being processed and added again meanwhile (`processing` and `dirty`, not in
// `queue`: done() moves it to the tail). The states live in one table entry per key that is waiting
// or being processed; the entry holds the key, and `queue` holds copies of that same shared key.
// Independently a key may wait for a delay in `delayed`, where one clock timer per key adds it
// when its time comes; a later addAfter only ever moves that time earlier. Timers hold a weak
// reference to the queue's state, so a timer that fires while the queue is being destroyed finds
// nothing to do.
//
// Allocation: keys are shared, and both the order (a ring) and the states (an open-addressing
// table) live in arrays that keep their room. The table doubles when it would be more than three
// quarters full, and the ring takes as many slots as the table, so the queue grows only when it
// holds more keys at once than ever before and then by doubling: queueing the same keys again, as
// every resync does, allocates nothing. What is kept is 24 bytes a slot (16 in the table, 8 in the
// ring), for 4/3 to 8/3 slots a key at the most held at once.
//
// Thread-safe: every operation takes the one mutex of the shared state. Lock order: the queue's
// mutex, then the clock's (creating and stopping timers); timer callbacks run without the clock's
// lock held.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "kube/machinery/workqueue.h"

namespace ds::kube {
namespace {

// Keys are looked up by any string, without building a SharedString.
template <class V>
using KeyMap = std::unordered_map<SharedString, V, StringKeyHash, std::equal_to<>>;

// First in, first out, in a ring that grows and keeps its room.
class KeyRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Makes room for `n` keys in all.
  void reserve(size_t n) {
    if (n > slots_.size()) resize(n);
  }
  void push(const SharedString& key) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = key;
    ++size_;
  }
  SharedString pop() {
    SharedString key = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return key;
  }

 private:
  void grow() { resize(std::max<size_t>(16, 2 * slots_.size())); }
  void resize(size_t n) {
    std::vector<SharedString> bigger(n);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<SharedString> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The states of the keys waiting or being processed, by key: open addressing with linear probing
// in a power-of-two array at most three quarters full. Each slot keeps its key's hash (its low 32
// bits), so a lookup reads one short run of adjacent slots and compares a key's text only where
// the hashes match; a removal shifts the run back over the hole, so no tombstones pile up. The
// array doubles when full and never shrinks.
class KeyTable {
 public:
  struct Entry {
    SharedString key;
    uint32_t hash = 0;
    bool used = false;
    bool dirty = false;       // needs processing
    bool processing = false;  // handed to a worker
  };

  // The hash a key is found by; add() and done() compute it before they take the queue's lock.
  static uint32_t hashOf(std::string_view key) {
    return static_cast<uint32_t>(StringKeyHash{}(key));
  }
  // Slots in all: the most keys the table could hold without growing is three quarters of it.
  size_t slots() const { return slots_.size(); }

  // The key's entry, or null. `hash` is hashOf(key).
  Entry* find(std::string_view key, uint32_t hash) {
    if (slots_.empty()) return nullptr;
    for (size_t i = hash & mask();; i = (i + 1) & mask()) {
      Entry& e = slots_[i];
      if (!e.used) return nullptr;
      if (e.hash == hash && e.key == key) return &e;
    }
  }

  // The key's entry, made (not dirty, not processing) when there is none. `hash` is hashOf(key).
  Entry& findOrAdd(const SharedString& key, uint32_t hash) {
    if (4 * (used_ + 1) > 3 * slots_.size()) grow();
    size_t i = hash & mask();
    for (;; i = (i + 1) & mask()) {
      Entry& e = slots_[i];
      if (!e.used) break;
      if (e.hash == hash && e.key == key) return e;
    }
    Entry& e = slots_[i];
    e.key = key;
    e.hash = hash;
    e.used = true;
    ++used_;
    return e;
  }

  // Removes `e` (an entry of this table) and lets its key go.
  void remove(Entry& e) {
    size_t hole = static_cast<size_t>(&e - slots_.data());
    // Entries after the hole, up to the next free slot, move back into it unless that would put
    // them before their home slot.
    for (size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t home = slots_[j].hash & mask();
      if (((j - home) & mask()) >= ((j - hole) & mask())) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = Entry{};
    --used_;
  }

 private:
  size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<Entry> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (Entry& e : old) {
      if (!e.used) continue;
      size_t i = e.hash & mask();
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = std::move(e);
    }
  }

  std::vector<Entry> slots_;
  size_t used_ = 0;
};

struct QueueState {
  struct Delayed {
    MonoTime ready;
    uint64_t id = 0;  // tells a replaced timer's late callback from the current one
    std::unique_ptr<Timer> timer;
  };

  mutable Mutex mu;
  std::condition_variable cv;                 // a key became waiting, or shut down
  KeyRing queue GUARDED_BY(mu);               // waiting keys, in order
  KeyTable keys GUARDED_BY(mu);               // keys waiting or being processed
  KeyMap<Delayed> delayed GUARDED_BY(mu);
  uint64_t nextTimerId GUARDED_BY(mu) = 0;
  bool shuttingDown GUARDED_BY(mu) = false;

  // `hash` is KeyTable::hashOf(key).
  void addLocked(const SharedString& key, uint32_t hash) REQUIRES(mu) {
    if (shuttingDown) return;
    KeyTable::Entry& state = keys.findOrAdd(key, hash);
    // Every waiting key has an entry, so the ring never needs more room than the table has
    // slots: growing both together leaves one room to grow, the table's.
    queue.reserve(keys.slots());
    if (state.dirty) return;  // already waiting, or re-marked while processing
    state.dirty = true;
    if (state.processing) return;  // done() will queue it
    queue.push(key);
    cv.notify_one();
  }
};

class RateLimitingQueue final : public WorkQueue {
 public:
  RateLimitingQueue(std::string name, std::shared_ptr<RateLimiter> limiter, Clock& clock)
      : name_(std::move(name)),
        limiter_(std::move(limiter)),
        clock_(clock),
        state_(std::make_shared<QueueState>()) {}

  ~RateLimitingQueue() override { shutDown(); }

  void add(const SharedString& key) override {
    const uint32_t hash = KeyTable::hashOf(key);  // outside the lock the workers share
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    s.addLocked(key, hash);
  }

  std::optional<SharedString> get() override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    s.cv.wait(lock.native(), [&] {
      s.mu.assertHeld();
      return !s.queue.empty() || s.shuttingDown;
    });
    if (s.queue.empty()) return std::nullopt;
    SharedString key = s.queue.pop();
    KeyTable::Entry& state = *s.keys.find(key, KeyTable::hashOf(key));  // a waiting key has one
    state.dirty = false;
    state.processing = true;
    return key;
  }

  void done(std::string_view key) override {
    const uint32_t hash = KeyTable::hashOf(key);  // outside the lock the workers share
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    KeyTable::Entry* state = s.keys.find(key, hash);
    if (state == nullptr || !state->processing) return;
    state->processing = false;
    if (state->dirty) {
      s.queue.push(state->key);
      s.cv.notify_one();
    } else {
      s.keys.remove(*state);
    }
  }

  void addAfter(const SharedString& key, Duration delay) override {
    std::unique_ptr<Timer> replaced;  // stopped outside the lock
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    if (s.shuttingDown) return;
    if (delay <= Duration::zero()) {
      // Ready now: earlier than any pending delay for the key, which is therefore dropped.
      if (auto it = s.delayed.find(key); it != s.delayed.end()) {
        replaced = std::move(it->second.timer);
        s.delayed.erase(it);
      }
      s.addLocked(key, KeyTable::hashOf(key));
      return;
    }
    MonoTime ready = clock_.monotonicNow() + delay;
    auto it = s.delayed.find(key);
    if (it != s.delayed.end()) {
      if (it->second.ready <= ready) return;
      replaced = std::move(it->second.timer);
    } else {
      it = s.delayed.emplace(key, QueueState::Delayed{}).first;
    }
    uint64_t id = ++s.nextTimerId;
    it->second.ready = ready;
    it->second.id = id;
    std::weak_ptr<QueueState> weak = state_;
    it->second.timer = clock_.afterFunc(delay, [weak, key, id] {
      auto alive = weak.lock();
      if (!alive) return;
      std::unique_ptr<Timer> self;  // our own handle; it has fired, dropping it is harmless
      QueueState& st = *alive;
      MutexLock lock(st.mu);
      auto d = st.delayed.find(key);
      if (d == st.delayed.end() || d->second.id != id) return;
      self = std::move(d->second.timer);
      st.delayed.erase(d);
      st.addLocked(key, KeyTable::hashOf(key));
    });
  }

  void addRateLimited(const SharedString& key) override { addAfter(key, limiter_->when(key)); }

  void forget(std::string_view key) override { limiter_->forget(key); }

  int numRequeues(std::string_view key) override { return limiter_->numRequeues(key); }

  void shutDown() override {
    KeyMap<QueueState::Delayed> stopped;  // timers stop outside the lock
    {
      QueueState& s = *state_;
      MutexLock lock(s.mu);
      s.shuttingDown = true;
      stopped.swap(s.delayed);
      s.cv.notify_all();
    }
  }

  bool shuttingDown() const override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    return s.shuttingDown;
  }

  size_t len() const override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    return s.queue.size();
  }

 private:
  // Constant after construction.
  const std::string name_;
  const std::shared_ptr<RateLimiter> limiter_;
  Clock& clock_;
  const std::shared_ptr<QueueState> state_;
};

}  // namespace

std::unique_ptr<WorkQueue> newRateLimitingQueue(std::string name,
                                                std::shared_ptr<RateLimiter> limiter,
                                                Clock& clock) {
  return std::make_unique<RateLimitingQueue>(std::move(name), std::move(limiter), clock);
}

}  // namespace ds::kube
