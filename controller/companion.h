// A companion: work that runs beside the controller's two roads while this copy leads, over
// informers of its own (for example a watch of nodes), reading the controller's caches. The
// controller starts the companion's informers with its own, waits for all of them to fill, then
// hands the companion its view of the leading controller and runs it on a task of its own.
//
// Thread-safety: `run` runs on its own task beside the workers; everything in the view is
// thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "controller/metrics/metrics.h"
#include "kube/events/event_recorder.h"
#include "kube/machinery/informer.h"

namespace ds::controller {

// What a companion sees of the leading controller. Everything outlives the companion's run.
struct LeaderView {
  kube::Indexer& claims;   // the claim cache, keyed "namespace/name"
  kube::Indexer& volumes;  // the volume cache, keyed by name
  kube::EventRecorder& recorder;
  const metrics::Metrics& metrics;
  // Puts a volume name on the volume queue, as a change of the volume would.
  std::function<void(const std::string& volumeName)> enqueueVolume;
};

class Companion {
 public:
  virtual ~Companion() = default;
  // The informers the controller runs (until the leader context ends) and waits for before its
  // workers start. Asked once, before the first is started.
  virtual std::vector<kube::SharedInformer*> informers() = 0;
  // Runs until `ctx` (the leader context) is done. Called once the caches are filled.
  virtual void run(const Context& ctx, const LeaderView& view) = 0;
};

}  // namespace ds::controller
