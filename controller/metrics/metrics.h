// The controller's metric set: provisioning and deletion counted and timed per storage class.
//
// One set exists per process, built at start-up by `New("controller")`; copies of the record share
// the same collectors, so what the workers observe is what a scrape serves. Observations are
// thread-safe and never block the controller for long (see collectors.h).
//
// Usage (the class label is the object's spec.storageClassName, "" when it names none):
//   m.PersistentVolumeClaimProvisionDurationSeconds->observe(cls, elapsedSeconds);
//   m.PersistentVolumeClaimProvisionTotal->inc(cls);
//   m.PersistentVolumeClaimProvisionFailedTotal->inc(cls);
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "controller/metrics/collectors.h"

namespace ds::metrics {

inline constexpr std::string_view kControllerSubsystem = "controller";
inline constexpr std::string_view kClassLabel = "class";

// Upper bounds, in seconds, of both duration histograms (+Inf is implicit).
inline const std::vector<double> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10};

struct Metrics {
  std::shared_ptr<CounterVec> PersistentVolumeClaimProvisionTotal;
  std::shared_ptr<CounterVec> PersistentVolumeClaimProvisionFailedTotal;
  std::shared_ptr<HistogramVec> PersistentVolumeClaimProvisionDurationSeconds;
  std::shared_ptr<CounterVec> PersistentVolumeDeleteTotal;
  std::shared_ptr<CounterVec> PersistentVolumeDeleteFailedTotal;
  std::shared_ptr<HistogramVec> PersistentVolumeDeleteDurationSeconds;
  // Bound volumes whose node no longer exists (set by the provisioner's node watch).
  std::shared_ptr<GaugeVec> PersistentVolumeNodeGone;

  // The collectors in the order of the fields above (the registration order).
  std::vector<std::shared_ptr<Collector>> collectors() const;
};

// Builds the collectors, named "<subsystem>_<base name>", with label "class".
Metrics New(std::string_view subsystem);

}  // namespace ds::metrics
