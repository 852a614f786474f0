// How a helper pod's end is awaited: the seam between runOnNode, which creates the pod and acts on
// how it ended, and the wait itself.
//
// Two implementations. The polling waiter reads the pod every kPodPollInterval, up to kPodPollCount
// times, sleeping before each read. The watching waiter keeps one shared watch of every helper
// pod (an informer over the pods carrying the helper-pod label in the helper namespace) and wakes
// as soon as the cache shows the pod changed; a pod that ends within a second is seen within
// that second, not at the first poll. Its bound is the same kPodPollCount x kPodPollInterval. It
// still reads the pod directly whenever kPodPollInterval has passed without the pod having ended,
// so a watch that is down, late or not permitted leaves the wait no worse than polling.
//
// Thread-safety: both implementations accept concurrent waits for different pods (one per
// controller worker).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "dirsmith/pod_client.h"
#include "kube/client/api_client.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

// HELPER_POD_WAIT: how runOnNode learns that its helper pod has ended.
enum class HelperPodWait { kPoll, kWatch };

// The wait's bound: `count` intervals (reads, when polling) of `interval`.
struct PodWaitBound {
  int count;
  Duration interval;
};

class PodEndWaiter {
 public:
  virtual ~PodEndWaiter() = default;

  // Called with every state of the pod read (not with failed reads). Returns true to end the wait
  // there: the pod ended, or it will not end by itself. The wait also ends at a final phase
  // ("Succeeded" or "Failed") whatever the observer says.
  using ReadObserver = std::function<bool(const kube::Pod&)>;

  struct LastRead {
    // The pod as last read: the final state, or the latest state read when the wait ended
    // otherwise (an empty pod when that read failed). Never null.
    std::shared_ptr<const kube::Pod> pod;
    Error lastReadError;  // the error of the read that gave `pod`, if it failed
  };

  // Waits until the pod `name` (as the create answer `created` shows it) is read in phase
  // "Succeeded" or "Failed", until `onRead` ends the wait, or until the bound has passed. The pod
  // client calls get `ctx`; the waits between reads do not watch it.
  virtual LastRead waitForEnd(const Context& ctx, const std::string& name,
                              std::shared_ptr<const kube::Pod> created,
                              const ReadObserver& onRead) = 0;
};

// Reads through `pods` every bound.interval, at most bound.count times; the sleep comes first.
// `pods` and `clock` must outlive the waiter.
std::unique_ptr<PodEndWaiter> newPollingPodEndWaiter(PodClient& pods, Clock& clock,
                                                     PodWaitBound bound);

// Watches the pods of namespace `ns` that match `labelSelector` through `client`, starting the
// watch at the first wait (a standby copy that never provisions never watches); gives up after
// bound.count x bound.interval, and reads through `pods` whenever bound.interval passes without
// the pod having ended. `client`, `pods` and `clock` must outlive the waiter.
std::unique_ptr<PodEndWaiter> newWatchingPodEndWaiter(kube::ApiClient& client, PodClient& pods,
                                                      std::string ns, std::string labelSelector,
                                                      Clock& clock, PodWaitBound bound);

}  // namespace ds::dirsmith
