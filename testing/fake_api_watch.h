// One watch of FakeApiClient: the queue of events the store's changes produce for it, and the
// stream the code under test reads them from. The store delivers changes with its lock held; the
// client ends, breaks or feeds a watch through its controls.
//
// Thread-safe. Lock order: the store's lock, then a watch's.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "kube/client/api_client.h"
#include "testing/fake_api_backend.h"
#include "tools/simulator/watch_filter.h"

namespace ds::testing {

class FakeWatch {
 public:
  FakeWatch(const kube::Resource& res, sim::WatchFilter filter, bool bookmarks)
      : res_(res), filter_(std::move(filter)), bookmarks_(bookmarks) {}

  const kube::Resource& resource() const { return res_; }
  const sim::WatchFilter& filter() const { return filter_; }
  bool bookmarks() const { return bookmarks_; }

  // Queues what this watch sees of a committed change (nothing when it is not its business).
  void deliver(const sim::ChangeEvent& change, FakeApiBackend& backend) EXCLUDES(mu_);
  // Queues an event unless the watch has ended or failed.
  void push(kube::WatchEvent e) EXCLUDES(mu_);
  // Queues a last event (an ERROR) and ends the watch.
  void finish(kube::WatchEvent e) EXCLUDES(mu_);
  // No more events after the queued ones.
  void end() EXCLUDES(mu_);
  // next() fails with `err` at once, unless the watch already ended.
  void fail(Error err) EXCLUDES(mu_);
  bool open() const EXCLUDES(mu_);

  // Blocks until an event, the end, a failure or the end of `ctx`.
  Result<std::optional<kube::WatchEvent>> next(const Context& ctx) EXCLUDES(mu_);
  // Wakes a blocked next() so that it sees its context ended.
  void wake() EXCLUDES(mu_);

 private:
  // Constant after construction.
  const kube::Resource& res_;
  const sim::WatchFilter filter_;
  const bool bookmarks_;

  mutable Mutex mu_;
  std::condition_variable cv_;  // waits on mu_
  std::deque<kube::WatchEvent> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;  // no more events after the queue
  Error failure_ GUARDED_BY(mu_);       // the stream fails with this at once
};

// The stream handed to the code under test. Its destruction ends the watch and takes it off the
// store; it keeps the backend alive, so it may outlive the client.
class FakeWatchStream final : public kube::WatchStream {
 public:
  FakeWatchStream(std::shared_ptr<FakeApiBackend> backend, std::shared_ptr<FakeWatch> watch,
                  uint64_t subscription, Context ctx);
  ~FakeWatchStream() override;

  // Ends the watch after `timeout` of `clock` (a server-side watch time-out).
  void endAfter(Clock& clock, Duration timeout);

  Result<std::optional<kube::WatchEvent>> next() override { return watch_->next(ctx_); }

 private:
  std::shared_ptr<FakeApiBackend> backend_;
  std::shared_ptr<FakeWatch> watch_;
  uint64_t subscription_;  // 0: not subscribed
  Context ctx_;
  Context::Registration onDone_;
  std::unique_ptr<Timer> timeout_;
};

}  // namespace ds::testing
