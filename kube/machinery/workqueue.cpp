// The rate-limited, delaying work queue.
//
// A key is in one of four states: absent, waiting (in `queue` and `dirty`), being processed (in
// `processing`), or being processed and added again meanwhile (in `processing` and `dirty`, not in
// `queue`: done() moves it to the tail). Independently a key may wait for a delay in `delayed`,
// where one clock timer per key adds it when its time comes; a later addAfter only ever moves that
// time earlier. Timers hold a weak reference to the queue's state, so a timer that fires while the
// queue is being destroyed finds nothing to do.
//
// Thread-safe: every operation takes the one mutex of the shared state. Lock order: the queue's
// mutex, then the clock's (creating and stopping timers); timer callbacks run without the clock's
// lock held.
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "kube/machinery/workqueue.h"

namespace ds::kube {
namespace {

struct QueueState {
  struct Delayed {
    MonoTime ready;
    uint64_t id = 0;  // tells a replaced timer's late callback from the current one
    std::unique_ptr<Timer> timer;
  };

  mutable Mutex mu;
  std::condition_variable cv;                       // a key became waiting, or shut down
  std::deque<std::string> queue GUARDED_BY(mu);     // waiting keys, in order
  std::unordered_set<std::string> dirty GUARDED_BY(mu);       // keys that need processing
  std::unordered_set<std::string> processing GUARDED_BY(mu);  // keys handed to a worker
  std::unordered_map<std::string, Delayed> delayed GUARDED_BY(mu);
  uint64_t nextTimerId GUARDED_BY(mu) = 0;
  bool shuttingDown GUARDED_BY(mu) = false;

  void addLocked(const std::string& key) REQUIRES(mu) {
    if (shuttingDown) return;
    if (!dirty.insert(key).second) return;  // already waiting, or re-marked while processing
    if (processing.count(key)) return;      // done() will queue it
    queue.push_back(key);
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

  void add(const std::string& key) override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    s.addLocked(key);
  }

  std::optional<std::string> get() override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    s.cv.wait(lock.native(), [&] {
      s.mu.assertHeld();
      return !s.queue.empty() || s.shuttingDown;
    });
    if (s.queue.empty()) return std::nullopt;
    std::string key = std::move(s.queue.front());
    s.queue.pop_front();
    s.processing.insert(key);
    s.dirty.erase(key);
    return key;
  }

  void done(const std::string& key) override {
    QueueState& s = *state_;
    MutexLock lock(s.mu);
    if (s.processing.erase(key) == 0) return;
    if (s.dirty.count(key)) {
      s.queue.push_back(key);
      s.cv.notify_one();
    }
  }

  void addAfter(const std::string& key, Duration delay) override {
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

  void addRateLimited(const std::string& key) override { addAfter(key, limiter_->when(key)); }

  void forget(const std::string& key) override { limiter_->forget(key); }

  int numRequeues(const std::string& key) override { return limiter_->numRequeues(key); }

  void shutDown() override {
    std::unordered_map<std::string, QueueState::Delayed> stopped;  // timers stop outside the lock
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
