/*
 * Creates the metric set and hands it out as one uniform list for registration. New fills each
 * field of the record with a freshly allocated collector, and collectors() returns shared pointers
 * to those same objects, so a sample recorded through a field shows up in whatever gathers the
 * list. A further metric needs both an assignment in New and an entry in collectors(); with the
 * first alone it would count but not be listed.
 */
#include "controller/metrics/metrics.h"

#include <string>

namespace ds::metrics {

std::vector<std::shared_ptr<Collector>> Metrics::collectors() const {
  return {PersistentVolumeClaimProvisionTotal, PersistentVolumeClaimProvisionFailedTotal,
          PersistentVolumeClaimProvisionDurationSeconds, PersistentVolumeDeleteTotal,
          PersistentVolumeDeleteFailedTotal, PersistentVolumeDeleteDurationSeconds,
          PersistentVolumeNodeGone};
}

// Each call allocates a separate set, so two results of New share no counts; only copies of one
// result do. The lambdas capture `sub` and `label` by reference, which holds because they run only
// inside this call.
Metrics New(std::string_view subsystem) {
  const std::string sub(subsystem);
  const std::string label(kClassLabel);
  auto counter = [&](const char* name, const char* help) {
    return std::make_shared<CounterVec>(Opts{sub, name, help}, label);
  };
  auto histogram = [&](const char* name, const char* help) {
    return std::make_shared<HistogramVec>(Opts{sub, name, help}, label, kDurationBuckets);
  };
  // All the pointers start out null here. A field left unassigned would put a null entry into
  // collectors().
  Metrics m;
  m.PersistentVolumeClaimProvisionTotal = counter(
      "persistentvolumeclaim_provision_total",
      "Total number of persistent volumes provisioned succesfully. Broken down by storage class "
      "name.");
  m.PersistentVolumeClaimProvisionFailedTotal = counter(
      "persistentvolumeclaim_provision_failed_total",
      "Total number of persistent volume provision failed attempts. Broken down by storage class "
      "name.");
  m.PersistentVolumeClaimProvisionDurationSeconds = histogram(
      "persistentvolumeclaim_provision_duration_seconds",
      "Latency in seconds to provision persistent volumes. Failed provisioning attempts are "
      "ignored. Broken down by storage class name.");
  m.PersistentVolumeDeleteTotal = counter(
      "persistentvolume_delete_total",
      "Total number of persistent volumes deleted succesfully. Broken down by storage class "
      "name.");
  m.PersistentVolumeDeleteFailedTotal = counter(
      "persistentvolume_delete_failed_total",
      "Total number of persistent volume delete failed attempts. Broken down by storage class "
      "name.");
  m.PersistentVolumeDeleteDurationSeconds = histogram(
      "persistentvolume_delete_duration_seconds",
      "Latency in seconds to delete persistent volumes. Failed deletion attempts are ignored. "
      "Broken down by storage class name.");
  m.PersistentVolumeNodeGone = std::make_shared<GaugeVec>(
      Opts{sub, "persistentvolume_node_gone",
           "Number of bound persistent volumes whose node no longer exists. Broken down by storage "
           "class name."},
      label);
  return m;
}

}  // namespace ds::metrics
