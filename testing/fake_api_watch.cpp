/*
 * Queues the events of one watch and hands them to a blocking reader, through a stream that ties
 * the queue to a store subscription, a context and an optional time-out. Changes pass the watch's
 * filter, join the queue and leave it in order through next(). Ending lets the queue drain first,
 * while a failure or a finished context overtakes it.
 */
#include "testing/fake_api_watch.h"

namespace ds::testing {
namespace {

kube::WatchEvent::Type typeOf(sim::EventType t) {
  switch (t) {
    case sim::EventType::kAdded:
      return kube::WatchEvent::Type::kAdded;
    case sim::EventType::kModified:
      return kube::WatchEvent::Type::kModified;
    case sim::EventType::kDeleted:
      break;
  }
  return kube::WatchEvent::Type::kDeleted;
}

}  // namespace

// The event's type comes from the filter's verdict, not from the change itself.
void FakeWatch::deliver(const sim::ChangeEvent& change, FakeApiBackend& backend) {
  const std::optional<sim::EventType> seen = filter_.classify(change);
  if (!seen) return;
  kube::WatchEvent e{typeOf(*seen), backend.decode(res_, change.obj), {}, {}};
  e.resourceVersion = e.object->metadata.resourceVersion;
  push(std::move(e));
}

void FakeWatch::push(kube::WatchEvent e) {
  MutexLock lock(mu_);
  if (ended_ || failure_) return;
  queue_.push_back(std::move(e));
  cv_.notify_all();
}

void FakeWatch::finish(kube::WatchEvent e) {
  MutexLock lock(mu_);
  if (ended_ || failure_) return;
  queue_.push_back(std::move(e));
  // Set under the same lock as the push, so no other event can slip in behind the last one.
  ended_ = true;
  cv_.notify_all();
}

void FakeWatch::end() {
  MutexLock lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void FakeWatch::fail(Error err) {
  MutexLock lock(mu_);
  if (ended_) return;
  failure_ = std::move(err);
  cv_.notify_all();
}

bool FakeWatch::open() const {
  MutexLock lock(mu_);
  return !ended_ && !failure_;
}

// Taking mu_ keeps the notification from falling between next()'s check of the context and its
// sleep, where it would be lost.
void FakeWatch::wake() {
  MutexLock lock(mu_);
  cv_.notify_all();
}

Result<std::optional<kube::WatchEvent>> FakeWatch::next(const Context& ctx) {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&] {
    mu_.assertHeld();
    return ctx.done() || failure_ || !queue_.empty() || ended_;
  });
  if (ctx.done()) {
    ended_ = true;
    return ctx.err();
  }
  // The failure is not cleared, so later calls return it again.
  if (failure_) return failure_;
  if (!queue_.empty()) {
    kube::WatchEvent e = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<kube::WatchEvent>(std::move(e));
  }
  // Reached only when the watch has ended and its queue is empty; the empty optional marks the
  // end.
  return std::optional<kube::WatchEvent>();
}

FakeWatchStream::FakeWatchStream(std::shared_ptr<FakeApiBackend> backend,
                                 std::shared_ptr<FakeWatch> watch, uint64_t subscription,
                                 Context ctx)
    : backend_(std::move(backend)),
      watch_(std::move(watch)),
      subscription_(subscription),
      ctx_(std::move(ctx)) {
  onDone_ = ctx_.onDone([w = watch_] { w->wake(); });
}

FakeWatchStream::~FakeWatchStream() {
  // The callback and the timer are dropped first. Unsubscribing happens without the watch's lock
  // held, which respects the order of store first, then watch.
  onDone_ = Context::Registration();
  timeout_.reset();
  if (subscription_ != 0) backend_->store().unsubscribe(subscription_);
  watch_->end();
}

void FakeWatchStream::endAfter(Clock& clock, Duration timeout) {
  // A weak pointer, so a pending timer does not keep the watch alive.
  std::weak_ptr<FakeWatch> weak = watch_;
  timeout_ = clock.afterFunc(timeout, [weak] {
    if (auto w = weak.lock()) w->end();
  });
}

}  // namespace ds::testing
