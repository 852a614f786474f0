// The rate-limited, delaying work queue.
//
// A key is in one of four states: absent, waiting (`dirty`, and in `queue`), being processed
// (`processing`), or being processed and added again meanwhile (`processing` and `dirty`, not in
// `queue`: done() moves it to the tail). The states live in one map entry per key that is waiting
// or being processed; the entry holds the key, and `queue` holds copies of that same shared key.
// Independently a key may wait for a delay in `delayed`, where one clock timer per key adds it
// when its time comes; a later addAfter only ever moves that time earlier. Timers hold a weak
// reference to the queue's state, so a timer that fires while the queue is being destroyed finds
// nothing to do.
//
// Allocation: keys are shared, the order is a ring that keeps its room, and the map nodes of keys
// that went are kept (`spareNodes`) for the next keys, so queueing the same number of keys again,
// as every resync does, allocates nothing. What is kept is at most the most keys waiting or in
// process at once.
//
// Thread-safe: every operation takes the one mutex of the shared state. Lock order: the queue's
// mutex, then the clock's (creating and stopping timers); timer callbacks run without the clock's
// lock held.
#include <condition_variable>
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
  void grow() {
    std::vector<SharedString> bigger(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<SharedString> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct QueueState {
  struct KeyState {
    bool dirty = false;       // needs processing
    bool processing = false;  // handed to a worker
  };
  using Keys = KeyMap<KeyState>;
  struct Delayed {
    MonoTime ready;
    uint64_t id = 0;  // tells a replaced timer's late callback from the current one
    std::unique_ptr<Timer> timer;
  };

  mutable Mutex mu;
  std::condition_variable cv;                 // a key became waiting, or shut down
  KeyRing queue GUARDED_BY(mu);               // waiting keys, in order
  Keys keys GUARDED_BY(mu);                   // keys waiting or being processed
  std::vector<Keys::node_type> spareNodes GUARDED_BY(mu);  // emptied nodes for the next keys
  KeyMap<Delayed> delayed GUARDED_BY(mu);
  uint64_t nextTimerId GUARDED_BY(mu) = 0;
  bool shuttingDown GUARDED_BY(mu) = false;

  void addLocked(const SharedString& key) REQUIRES(mu) {
    if (shuttingDown) return;
    KeyState& state = entryLocked(key)->second;
    if (state.dirty) return;  // already waiting, or re-marked while processing
    state.dirty = true;
    if (state.processing) return;  // done() will queue it
    queue.push(key);
    cv.notify_one();
  }

  // The key's entry; a new one is made from a spare node when there is one.
  Keys::iterator entryLocked(const SharedString& key) REQUIRES(mu) {
    if (auto it = keys.find(key); it != keys.end()) return it;
    if (spareNodes.empty()) return keys.try_emplace(key).first;
    Keys::node_type node = std::move(spareNodes.back());
    spareNodes.pop_back();
    node.key() = key;
    node.mapped() = KeyState{};
    return keys.insert(std::move(node)).position;
  }

  // Keeps an entry's node for a later key; the key it held is let go.
  void spareLocked(Keys::node_type node) REQUIRES(mu) {
    node.key() = SharedString();
    spareNodes.push_back(std::move(node));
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
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    s.addLocked(key);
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
    QueueState::KeyState& state = s.keys.find(key)->second;  // a waiting key has its entry
    state.dirty = false;
    state.processing = true;
    return key;
  }

  void done(std::string_view key) override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    auto it = s.keys.find(key);
    if (it == s.keys.end() || !it->second.processing) return;
    it->second.processing = false;
    if (it->second.dirty) {
      s.queue.push(it->first);
      s.cv.notify_one();
    } else {
      s.spareLocked(s.keys.extract(it));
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
      s.addLocked(key);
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
      st.addLocked(key);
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
