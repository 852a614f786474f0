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
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "kube/workqueue.h"

namespace ds::kube {
namespace {

struct QueueState {
  struct Delayed {
    MonoTime ready;
    uint64_t id = 0;  // tells a replaced timer's late callback from the current one
    std::unique_ptr<Timer> timer;
  };

  mutable std::mutex mu;
  std::condition_variable cv;                      // a key became waiting, or shut down
  std::deque<std::string> queue;                   // guarded by mu: waiting keys, in order
  std::unordered_set<std::string> dirty;           // guarded by mu: keys that need processing
  std::unordered_set<std::string> processing;      // guarded by mu: keys handed to a worker
  std::unordered_map<std::string, Delayed> delayed;  // guarded by mu
  uint64_t nextTimerId = 0;                        // guarded by mu
  bool shuttingDown = false;                       // guarded by mu

  // Requires mu held.
  void addLocked(const std::string& key) {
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
    std::lock_guard<std::mutex> g(state_->mu);
    state_->addLocked(key);
  }

  std::optional<std::string> get() override {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->cv.wait(lk, [&] { return !state_->queue.empty() || state_->shuttingDown; });
    if (state_->queue.empty()) return std::nullopt;
    std::string key = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->processing.insert(key);
    state_->dirty.erase(key);
    return key;
  }

  void done(const std::string& key) override {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->processing.erase(key) == 0) return;
    if (state_->dirty.count(key)) {
      state_->queue.push_back(key);
      state_->cv.notify_one();
    }
  }

  void addAfter(const std::string& key, Duration delay) override {
    std::unique_ptr<Timer> replaced;  // stopped outside the lock
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->shuttingDown) return;
    if (delay <= Duration::zero()) {
      // Ready now: earlier than any pending delay for the key, which is therefore dropped.
      if (auto it = state_->delayed.find(key); it != state_->delayed.end()) {
        replaced = std::move(it->second.timer);
        state_->delayed.erase(it);
      }
      state_->addLocked(key);
      return;
    }
    MonoTime ready = clock_.monotonicNow() + delay;
    auto it = state_->delayed.find(key);
    if (it != state_->delayed.end()) {
      if (it->second.ready <= ready) return;
      replaced = std::move(it->second.timer);
    } else {
      it = state_->delayed.emplace(key, QueueState::Delayed{}).first;
    }
    uint64_t id = ++state_->nextTimerId;
    it->second.ready = ready;
    it->second.id = id;
    std::weak_ptr<QueueState> weak = state_;
    it->second.timer = clock_.afterFunc(delay, [weak, key, id] {
      auto s = weak.lock();
      if (!s) return;
      std::unique_ptr<Timer> self;  // our own handle; it has fired, dropping it is harmless
      std::lock_guard<std::mutex> g(s->mu);
      auto d = s->delayed.find(key);
      if (d == s->delayed.end() || d->second.id != id) return;
      self = std::move(d->second.timer);
      s->delayed.erase(d);
      s->addLocked(key);
    });
  }

  void addRateLimited(const std::string& key) override { addAfter(key, limiter_->when(key)); }

  void forget(const std::string& key) override { limiter_->forget(key); }

  int numRequeues(const std::string& key) override { return limiter_->numRequeues(key); }

  void shutDown() override {
    std::unordered_map<std::string, QueueState::Delayed> stopped;  // timers stop outside the lock
    {
      std::lock_guard<std::mutex> g(state_->mu);
      state_->shuttingDown = true;
      stopped.swap(state_->delayed);
      state_->cv.notify_all();
    }
  }

  bool shuttingDown() const override {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->shuttingDown;
  }

  size_t len() const override {
    std::lock_guard<std::mutex> g(state_->mu);
    return state_->queue.size();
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
