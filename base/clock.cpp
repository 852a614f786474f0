#include "base/clock.h"

#include <map>
#include <thread>

namespace ds {

void Clock::sleep(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  waitFor(lk, cv, d, [] { return false; });
}

namespace {

// Real time. Timers run on one lazily started thread, in order of their due time.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Time now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> afterFunc(Duration delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      entry->key = {std::chrono::steady_clock::now() + delay, nextId_++};
      pending_.emplace(entry->key, entry);
    }
    cv_.notify_all();
    return std::make_unique<Handle>(this, entry);
  }

  bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration timeout,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lk, timeout, pred);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  struct Entry {
    Key key;
    std::function<void()> fn;
    bool done = false;  // guarded by the clock's mutex: ran, running or stopped
  };
  class Handle final : public Timer {
   public:
    Handle(RealClock* c, std::shared_ptr<Entry> e) : clock_(c), entry_(std::move(e)) {}
    ~Handle() override { stop(); }
    bool stop() override {
      std::lock_guard<std::mutex> g(clock_->mu_);
      if (entry_->done) return false;
      entry_->done = true;
      clock_->pending_.erase(entry_->key);
      return true;
    }

   private:
    RealClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = pending_.begin();
      // A copy: the entry may be stopped and erased while this thread waits.
      const auto due = it->first.first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto entry = it->second;
      pending_.erase(it);
      entry->done = true;
      auto fn = std::move(entry->fn);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> pending_;  // guarded by mu_
  uint64_t nextId_ = 0;                            // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_
  std::thread thread_;
};

}  // namespace

Clock& realClock() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may fire during exit
  return *clock;
}

}  // namespace ds
