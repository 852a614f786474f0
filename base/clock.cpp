#include "base/clock.h"

#include <map>
#include <thread>

#include "base/thread_annotations.h"

namespace ds {

void Clock::sleep(Duration d) {
  Mutex mu;
  std::condition_variable cv;
  MutexLock lock(mu);
  waitFor(lock.native(), cv, d, [] { return false; });
}

namespace {

// Real time. Timers run on one lazily started thread, in order of their due time.
class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Time now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> afterFunc(Duration delay, std::function<void()> fn) override
      EXCLUDES(mu_) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    {
      MutexLock lock(mu_);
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
    // Ran, running or stopped. Guarded by the owning clock's mu_: the entry is shared with its
    // Handle and has no way to name that mutex, so the analysis cannot check this one.
    bool done = false;
  };
  class Handle final : public Timer {
   public:
    Handle(RealClock* c, std::shared_ptr<Entry> e) : clock_(c), entry_(std::move(e)) {}
    ~Handle() override { stop(); }
    bool stop() override {
      MutexLock lock(clock_->mu_);
      if (entry_->done) return false;
      entry_->done = true;
      clock_->pending_.erase(entry_->key);
      return true;
    }

   private:
    RealClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (pending_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      auto it = pending_.begin();
      // A copy: the entry may be stopped and erased while this thread waits.
      const auto due = it->first.first;
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock.native(), due);
        continue;
      }
      auto entry = it->second;
      pending_.erase(it);
      entry->done = true;
      auto fn = std::move(entry->fn);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::shared_ptr<Entry>> pending_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first timer
};

}  // namespace

Clock& realClock() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may fire during exit
  return *clock;
}

}  // namespace ds
