#include "controller/volume_road.h"

#include "controller/event_reasons.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "logging/error_reporter.h"
#include "logging/log.h"

namespace ds::controller {

VolumeRoad::VolumeRoad(RoadParts parts, kube::WorkQueue& queue) : parts_(parts), queue_(queue) {}

void VolumeRoad::enqueueVolume(const kube::ObjectPtr& obj) {
  // A volume has no namespace, so its key is its name: shared with the queue rather than copied.
  if (obj && obj->metadata.namespace_.empty()) {
    queue_.add(obj->metadata.name);
    return;
  }
  auto key = volumeKey(obj);
  if (!key.ok()) {
    REPORT_ERROR(key.error());
    return;
  }
  queue_.add(*key);
}

void VolumeRoad::forgetVolume(const kube::HandlerObject& obj) {
  auto key = volumeKey(obj);
  if (!key.ok()) {
    REPORT_ERROR(key.error());
    return;
  }
  // The volume is gone, so its retry history goes too. The key is not marked done here: only the
  // worker that holds it may do that. The queue keeps a key handed to a worker from every other
  // worker until that worker's own done(); a done() from here would end that hold early and let a
  // second worker take the key (re-queued when an update marked it meanwhile) while the first is
  // still deleting. For a key no worker holds, done() has nothing to do.
  queue_.forget(*key);
}

bool VolumeRoad::processNextWorkItem(const Context& ctx) {
  WorkItemRules rules;
  rules.kind = "volume";
  rules.failureThreshold = parts_.settings.failedDeleteThreshold;
  rules.attemptTimeout = parts_.settings.deletionTimeout;
  rules.sync = [this](const Context& attemptCtx, const std::string& key) {
    return syncVolumeHandler(attemptCtx, key);
  };
  return controller::processNextWorkItem(ctx, parts_.clock, queue_, rules);
}

Error VolumeRoad::syncVolumeHandler(const Context& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(kube::ObjectPtr obj, parts_.volumes.getByKey(key));
  if (!obj) return Error();
  return syncVolume(ctx, obj);
}

Error VolumeRoad::syncVolume(const Context& ctx, const kube::ObjectPtr& obj) {
  auto volume = kube::as<kube::PersistentVolume>(obj);
  if (!volume) {
    if (!obj) return errorf("expected volume but got %+v", "<nil>");
    return errorf("expected volume but got %+v", *obj);
  }
  if (!shouldDelete(ctx, *volume)) return Error();
  MonoTime startTime = parts_.clock.monotonicNow();
  Error err = deleteVolumeOperation(ctx, volume);
  updateDeleteStats(*volume, err, startTime);
  return err;
}

bool VolumeRoad::shouldDelete(const Context& ctx, const kube::PersistentVolume& volume) {
  if (auto* guard = dynamic_cast<DeletionGuard*>(&parts_.provisioner)) {
    if (!guard->ShouldDelete(ctx, volume)) return false;
  }
  // A volume already being deleted is never handled here, finalizer or not.
  if (volume.metadata.deletionTimestamp) return false;
  if (volume.status.phase != "Released") return false;
  if (volume.spec.persistentVolumeReclaimPolicy != "Delete") return false;
  const auto& ann = volume.metadata.annotations;
  auto provisionedBy = ann.find(kAnnDynamicallyProvisioned);
  if (provisionedBy == ann.end()) return false;
  if (provisionedBy->second != parts_.provisionerName) {
    auto migratedTo = getString(ann, kAnnMigratedTo);
    if (migratedTo.value_or(std::string()) != parts_.provisionerName) return false;
  }
  return true;
}

Error VolumeRoad::deleteVolumeOperation(
    const Context& ctx, const std::shared_ptr<const kube::PersistentVolume>& volumePtr) {
  const kube::PersistentVolume& volume = *volumePtr;
  const std::string operation = format("delete %q", volume.metadata.name);
  LOG_INFO("%s", logOperation(operation, "started"));

  if (Error err = parts_.provisioner.Delete(ctx, volume); !err.ok()) {
    if (err.as<IgnoredError>()) {
      LOG_INFO("%s", logOperation(operation, "volume deletion ignored: %v", err));
      return Error();
    }
    LOG_ERROR("%s", logOperation(operation, "volume deletion failed: %v", err));
    parts_.recorder.event(volume, kube::kEventTypeWarning, kEventVolumeFailedDelete, err.message());
    return err;
  }

  LOG_INFO("%s", logOperation(operation, "volume deleted"));

  if (Error err = parts_.client.remove(ctx, kube::kPersistentVolumes, "", volume.metadata.name);
      !err.ok()) {
    LOG_INFO("%s", logOperation(operation, "failed to delete persistentvolume: %v", err));
    return err;
  }

  if (parts_.settings.addFinalizer && !volume.metadata.finalizers.empty()) {
    // The deletion just made has changed the object (deletionTimestamp, resourceVersion), so the
    // update must start from the server's current object: an update of the cached one would be
    // refused as stale, and a volume being deleted is never handled here again, which would leave
    // it stuck with our finalizer.
    auto current = parts_.client.get(ctx, kube::kPersistentVolumes, "", volume.metadata.name);
    if (!current.ok() && !kube::isNotFound(current.error())) {
      LOG_INFO("%s",
               logOperation(operation, "failed to get persistentvolume to update finalizer: %v",
                            current.error()));
      return current.error();
    }
    if (!current.ok() || !*current) return Error();
    auto currentVolume = kube::as<kube::PersistentVolume>(*current);
    if (!currentVolume) return errorf("expected volume but got %+v", **current);

    if (currentVolume->metadata.finalizers.contains(kFinalizerPV)) {
      auto copy = std::make_shared<kube::PersistentVolume>(*currentVolume);
      copy->metadata.finalizers.erase(kFinalizerPV);
      auto updated = parts_.client.update(ctx, kube::kPersistentVolumes, "", *copy);
      if (!updated.ok() && !kube::isNotFound(updated.error())) {
        LOG_INFO("%s",
                 logOperation(operation, "failed to remove finalizer for persistentvolume: %v",
                              updated.error()));
        return updated.error();
      }
    }
  }

  LOG_INFO("%s", logOperation(operation, "persistentvolume deleted"));
  if (Error err = parts_.volumes.remove(volumePtr); !err.ok()) REPORT_ERROR(err);
  LOG_INFO("%s", logOperation(operation, "succeeded"));
  return Error();
}

void VolumeRoad::updateDeleteStats(const kube::PersistentVolume& volume, const Error& err,
                                   MonoTime startTime) {
  const std::string& cls = volume.spec.storageClassName;
  if (!err.ok()) {
    parts_.metrics.PersistentVolumeDeleteFailedTotal->inc(cls);
    return;
  }
  parts_.metrics.PersistentVolumeDeleteDurationSeconds->observe(
      cls, secondsSince(parts_.clock, startTime));
  parts_.metrics.PersistentVolumeDeleteTotal->inc(cls);
}

}  // namespace ds::controller
