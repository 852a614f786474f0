// Compiled (never linked) by a test of the Clang build, twice: as it stands it must compile with
// -Werror=thread-safety; with FORGET_THE_LOCK defined it must not, which shows the analysis is on
// and catches an unguarded access.
#include <condition_variable>

#include "base/thread_annotations.h"

namespace {

class Counter {
 public:
  void add() EXCLUDES(mu_) {
    ds::MutexLock lock(mu_);
    addLocked();
    cv_.notify_all();
  }

  void waitForOne() EXCLUDES(mu_) {
    ds::MutexLock lock(mu_);
    cv_.wait(lock.native(), [this] {
      mu_.assertHeld();
      return n_ > 0;
    });
  }

  int read() EXCLUDES(mu_) {
#ifndef FORGET_THE_LOCK
    ds::MutexLock lock(mu_);
#endif
    return n_;
  }

 private:
  void addLocked() REQUIRES(mu_) { ++n_; }

  ds::Mutex mu_;
  std::condition_variable cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int useCounter() {
  Counter c;
  c.add();
  c.waitForOne();
  return c.read();
}
