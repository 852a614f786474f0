// The polling and the watching helper-pod waits (see pod_end_waiter.h).
#include "dirsmith/pod_end_waiter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "kube/machinery/informer.h"
#include "kube/objects/resource.h"
#include "logging/crash.h"
#include "logging/log.h"

namespace ds::dirsmith {
namespace {

bool hasEnded(const kube::Pod& pod) {
  return pod.status.phase == "Succeeded" || pod.status.phase == "Failed";
}

// One direct read of the pod, as a poll makes it. Sets `last` to what the read returned (an empty
// pod and the error when it failed); true when the wait is over (`onRead` said so, or the pod
// ended).
bool readOnce(const Context& ctx, PodClient& pods, const std::string& name, int poll,
              PodEndWaiter::LastRead& last, const PodEndWaiter::ReadObserver& onRead) {
  VLOG(1, "(retry %d) waiting for pod: %s", poll, name);
  PodClient::GetResult got = pods.Get(ctx, name);
  last.pod = got.pod ? std::move(got.pod) : std::make_shared<const kube::Pod>();
  last.lastReadError = got.error;
  if (got.error) {
    LOG_ERROR("failed to get pod: %s: %s", name, got.error);
    return false;
  }
  if (onRead && onRead(*last.pod)) return true;
  if (hasEnded(*last.pod)) return true;
  VLOG(1, "(retry %d) pod %s: %s", poll, name, last.pod->status.phase);
  return false;
}

class PollingPodEndWaiter final : public PodEndWaiter {
 public:
  PollingPodEndWaiter(PodClient& pods, Clock& clock, PodWaitBound bound)
      : pods_(pods), clock_(clock), bound_(bound) {}

  LastRead waitForEnd(const Context& ctx, const std::string& name,
                      std::shared_ptr<const kube::Pod> created,
                      const ReadObserver& onRead) override {
    LastRead last{std::move(created), Error()};
    for (int i = 0; i < bound_.count; ++i) {
      // Sleep first: the first read comes one interval after the create.
      clock_.sleep(bound_.interval);
      if (readOnce(ctx, pods_, name, i, last, onRead)) break;
    }
    return last;
  }

 private:
  PodClient& pods_;
  Clock& clock_;
  const PodWaitBound bound_;
};

class WatchingPodEndWaiter final : public PodEndWaiter {
 public:
  WatchingPodEndWaiter(kube::ApiClient& client, PodClient& pods, std::string ns,
                       std::string labelSelector, Clock& clock, PodWaitBound bound)
      : pods_(pods),
        ns_(std::move(ns)),
        clock_(clock),
        bound_(bound),
        // No resync: a wait looks at the cache itself and needs no re-delivery.
        informer_(kube::newFilteredSharedInformer(
            client, kube::kPods, ns_, std::move(labelSelector), Duration::zero(), clock)) {
    auto changed = [this] {
      MutexLock lock(mu_);
      ++changes_;
      changed_.notify_all();
    };
    informer_->addEventHandler(kube::EventHandlers{
        [changed](const kube::ObjectPtr&) { changed(); },
        [changed](const kube::ObjectPtr&, const kube::ObjectPtr&) { changed(); },
        [changed](const kube::HandlerObject&) { changed(); }});
  }

  ~WatchingPodEndWaiter() override {
    run_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  LastRead waitForEnd(const Context& ctx, const std::string& name,
                      std::shared_ptr<const kube::Pod> created,
                      const ReadObserver& onRead) override {
    startOnce();
    const std::string key = ns_ + "/" + name;
    const MonoTime begin = clock_.monotonicNow();
    const MonoTime deadline = begin + bound_.count * bound_.interval;
    MonoTime nextRead = begin + bound_.interval;
    LastRead last{std::move(created), Error()};
    std::string lastVersion;  // of the cached state last looked at
    int reads = 0;
    for (;;) {
      uint64_t seen;
      {
        MutexLock lock(mu_);
        seen = changes_;
      }
      // Looked up after `seen` was taken: a change from here on wakes the wait below.
      auto cached = informer_->indexer().getByKey(key);
      if (cached.ok() && *cached) {
        auto pod = kube::as<kube::Pod>(*cached);
        if (pod && pod->metadata.resourceVersion.str() != lastVersion) {
          lastVersion = pod->metadata.resourceVersion.str();
          last = LastRead{pod, Error()};
          if (onRead && onRead(*pod)) return last;
          if (hasEnded(*pod)) return last;
          VLOG(2, "pod %s: %s (watched)", name, pod->status.phase);
        }
      }
      const MonoTime now = clock_.monotonicNow();
      if (now >= deadline) return last;
      if (now >= nextRead) {
        if (readOnce(ctx, pods_, name, reads++, last, onRead)) return last;
        nextRead = now + bound_.interval;
        continue;
      }
      MutexLock lk(mu_);
      // Timed from a fresh reading, so that time passed since `now` (a lookup, a read) does not
      // push the wake-up back.
      const Duration left = std::min(nextRead, deadline) - clock_.monotonicNow();
      clock_.waitFor(lk.native(), changed_, left, [&] {
        mu_.assertHeld();
        return changes_ != seen;
      });
    }
  }

 private:
  void startOnce() {
    std::call_once(started_, [this] {
      thread_ = startTask("helper-pod-informer",
                          [informer = informer_.get(), ctx = run_.ctx] { informer->run(ctx); });
    });
  }

  // Constant after construction.
  PodClient& pods_;
  const std::string ns_;
  Clock& clock_;
  const PodWaitBound bound_;
  const std::unique_ptr<kube::SharedInformer> informer_;  // thread-safe itself
  // The informer's context, cancelled by the destructor.
  const ContextAndCancel run_ = withCancel(Context::background());

  std::once_flag started_;
  std::thread thread_;  // written once under started_, joined by the destructor

  Mutex mu_;
  std::condition_variable changed_;  // changes_ moved; on mu_
  uint64_t changes_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<PodEndWaiter> newPollingPodEndWaiter(PodClient& pods, Clock& clock,
                                                     PodWaitBound bound) {
  return std::make_unique<PollingPodEndWaiter>(pods, clock, bound);
}

std::unique_ptr<PodEndWaiter> newWatchingPodEndWaiter(kube::ApiClient& client, PodClient& pods,
                                                      std::string ns, std::string labelSelector,
                                                      Clock& clock, PodWaitBound bound) {
  return std::make_unique<WatchingPodEndWaiter>(client, pods, std::move(ns),
                                                std::move(labelSelector), clock, bound);
}

}  // namespace ds::dirsmith
