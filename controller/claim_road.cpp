/*
 * Turns claim UIDs from the work queue into stored volumes. enqueueClaim adds the UID, and
 * processNextWorkItem passes it to syncClaimHandler, which finds the claim in the cache or,
 * failing that, among the claims in progress. syncClaim then asks shouldProvision and runs
 * provisionClaimOperation, which returns a state and an error. The state decides whether the claim
 * stays in inProgress_, and the error decides what the queue is told. A "stop" error ends the work
 * without counting as a failure towards the queue.
 */
#include "controller/claim_road.h"

#include <array>

#include "base/cut_text.h"
#include "controller/event_reasons.h"
#include "kube/objects/errors.h"
#include "kube/events/events.h"  // referenceTo
#include "kube/objects/resource.h"
#include "logging/error_reporter.h"
#include "logging/log.h"
#include "util/claim.h"

namespace ds::controller {

namespace {

bool checkFinalizer(const kube::PersistentVolume& volume, std::string_view finalizer) {
  return volume.metadata.finalizers.contains(finalizer);
}

}  // namespace

ClaimRoad::ClaimRoad(RoadParts parts, kube::WorkQueue& queue, kube::Indexer& claims,
                     kube::Indexer& classes, VolumeStore& volumeStore, ClaimsInProgress& inProgress)
    : parts_(parts),
      queue_(queue),
      claims_(claims),
      classes_(classes),
      volumeStore_(volumeStore),
      inProgress_(inProgress) {}

// The queue holds UIDs, not names, so a claim deleted and created again under the same name is a
// different item. A null object is reported and dropped.
void ClaimRoad::enqueueClaim(const kube::ObjectPtr& obj) {
  if (!obj) {
    REPORT_ERROR(getObjectUID(obj).error());
    return;
  }
  const kube::SharedString& uid = obj->metadata.uid;
  if (uid.empty()) {
    // Its volume would be named "pvc-", shared with every other claim without a UID. A real API
    // server always sets one.
    LOG_WARNING("claim %s/%s has no UID; it is not provisioned",
                cutServerText(obj->metadata.namespace_), cutServerText(obj->metadata.name));
    return;
  }
  queue_.add(uid);  // the claim's own UID, shared with the queue rather than copied
}

// The retry settings and callbacks are handed over as rules to the shared work-item routine, which
// takes the key from the queue and calls back into this object.
bool ClaimRoad::processNextWorkItem(const Context& ctx) {
  WorkItemRules rules;
  rules.kind = "claim";
  rules.failureThreshold = parts_.settings.failedProvisionThreshold;
  rules.attemptTimeout = parts_.settings.provisionTimeout;
  rules.sync = [this](const Context& attemptCtx, const std::string& key) {
    return syncClaimHandler(attemptCtx, key);
  };
  // syncClaim returns success early, without touching inProgress_, when shouldProvision says no.
  // This hook removes the entry a former attempt may have left in that case.
  rules.afterSuccess = [this](const std::string& key) { inProgress_.erase(key); };
  // Once the retries for a key end, its saved claim has no further use; without this hook the
  // entry would stay in inProgress_.
  rules.afterGivingUp = [this](const std::string& key) {
    VLOG(2, "Removing PVC %s from claims in progress", key);
    inProgress_.erase(key);
  };
  return controller::processNextWorkItem(ctx, parts_.clock, queue_, rules);
}

// Resolves a UID to a claim. Success is also returned for keys that cannot be worked on, such as a
// shared UID or a claim that is gone, since trying them again at once would change nothing.
Error ClaimRoad::syncClaimHandler(const Context& ctx, const std::string& key) {
  // Two claims are enough to tell a shared UID; the look-up copies no more than that.
  std::array<kube::ObjectPtr, 2> objs;
  ASSIGN_OR_RETURN(const size_t found, claims_.byIndexInto(kUidIndex, key, objs));
  if (found > 1) {
    // The volume is named after the UID: two claims would get (or fight over) one volume. A real
    // API server never hands out a UID twice; neither claim is provisioned while both exist.
    LOG_WARNING("claims %s/%s and %s/%s share the UID %q; neither is provisioned",
                cutServerText(objs[0]->metadata.namespace_), cutServerText(objs[0]->metadata.name),
                cutServerText(objs[1]->metadata.namespace_), cutServerText(objs[1]->metadata.name),
                cutServerText(key));
    return Error();
  }
  // The cached claim goes first because it is the current one; the copy in inProgress_ dates from
  // an earlier attempt.
  if (found == 1) return syncClaim(ctx, objs.front());
  // A claim deleted while its volume was still being made in the background is no longer in the
  // cache. The saved copy lets the attempts go on until the provisioner gives a final answer.
  if (auto claim = inProgress_.load(key)) return syncClaim(ctx, claim);
  REPORT_ERROR(errorf("claim %q in work queue no longer exists", key));
  return Error();
}

// Runs one attempt and translates its result: inProgress_ is changed according to the state, and
// the returned error tells the queue whether the attempt failed.
Error ClaimRoad::syncClaim(const Context& ctx, const kube::ObjectPtr& obj) {
  auto claim = kube::as<kube::PersistentVolumeClaim>(obj);
  if (!claim) {
    if (!obj) return errorf("expected claim but got %+v", "<nil>");
    return errorf("expected claim but got %+v", *obj);
  }

  auto should = shouldProvision(ctx, *claim);
  if (!should.ok()) {
    // An error in the decision itself counts as a failed provision. The empty start time is
    // harmless here because updateProvisionStats reads it only on success.
    updateProvisionStats(*claim, should.error(), MonoTime{});
    return should.error();
  }
  if (!*should) return Error();

  // Taken after shouldProvision, so the observed duration covers the provisioning operation alone.
  MonoTime startTime = parts_.clock.monotonicNow();
  auto [status, err] = provisionClaimOperation(ctx, claim);
  updateProvisionStats(*claim, err, startTime);

  const std::string& uid = claim->metadata.uid;
  if (err.ok()) {
    VLOG(5, "Claim processing succeeded, removing PVC %s from claims in progress", uid);
    inProgress_.erase(uid);
    return Error();
  }
  // Finished means nothing is left running for this claim, so the entry goes, whether or not an
  // error is returned. A later attempt after a final error can then find the claim only through
  // the cache.
  if (status == kProvisioningFinished) {
    // The stop error is a signal between provisionClaimOperation and this method. It becomes
    // success here, so that the queue does not retry a claim that was deliberately left alone.
    if (err == stopProvisioningError()) {
      VLOG(5, "Stop provisioning, removing PVC %s from claims in progress", uid);
      err = Error();
    } else {
      VLOG(2, "Final error received, removing PVC %s from claims in progress", uid);
    }
    inProgress_.erase(uid);
    return err;
  }
  if (status == kProvisioningInBackground) {
    VLOG(2, "Temporary error received, adding PVC %s to claims in progress", uid);
    // Work may still be running in the provisioner. The claim is stored before the error is
    // returned, so the next attempt can find it even if it has left the cache by then.
    inProgress_.store(uid, claim);
    return err;
  }
  // "NoChange" and unknown states leave claimsInProgress as it is.
  return err;
}

// Decides whether this claim is ours to provision now. "No" is an ordinary answer and ends the
// attempt with success, while an error, such as a class missing from the cache, makes the attempt
// fail.
Result<bool> ClaimRoad::shouldProvision(const Context& ctx,
                                        const kube::PersistentVolumeClaim& claim) {
  // A claim that already names a volume is bound or about to be, so a second volume must not be
  // made for it.
  if (!claim.spec.volumeName.empty()) return false;

  // Qualifier is an optional interface: a provisioner that does not implement it has no say here,
  // and the remaining checks decide.
  if (auto* qualifier = dynamic_cast<Qualifier*>(&parts_.provisioner)) {
    if (!qualifier->ShouldProvision(ctx, claim)) return false;
  }

  // The annotation on the claim names the provisioner it is meant for. A missing annotation or
  // another provisioner's name leaves the claim alone.
  auto provisioner = getString(claim.metadata.annotations, kAnnStorageProvisioner);
  if (!provisioner || !knownProvisioner(*provisioner)) return false;

  std::string claimClass = util::GetPersistentVolumeClaimClass(claim);
  ASSIGN_OR_RETURN(std::shared_ptr<const kube::StorageClass> cls, getStorageClass(claimClass));

  // With this binding mode the volume must wait for a node to be chosen. Until the selected-node
  // annotation is present and not empty the answer is no; an unset mode counts as immediate
  // binding.
  if (cls->volumeBindingMode && *cls->volumeBindingMode == "WaitForFirstConsumer") {
    auto selected = getString(claim.metadata.annotations, kAnnSelectedNode);
    return selected.has_value() && !selected->empty();
  }
  return true;
}

bool ClaimRoad::knownProvisioner(std::string_view name) const {
  if (name == parts_.provisionerName) return true;
  for (const auto& n : parts_.settings.additionalProvisionerNames) {
    if (name == n) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Claim provisioning operation

std::pair<ProvisioningState, Error> ClaimRoad::provisionClaimOperation(
    const Context& ctx, const std::shared_ptr<const kube::PersistentVolumeClaim>& claimPtr) {
  // The checks run before Provision is called, so a refusal there leaves no storage behind from
  // this attempt. Finished drops the in-progress entry, while NoChange keeps whatever an earlier
  // attempt recorded.
  const kube::PersistentVolumeClaim& claim = *claimPtr;
  const std::string claimClass = util::GetPersistentVolumeClaimClass(claim);
  const std::string operation = format("provision %q class %q", claimToClaimKey(claim), claimClass);
  LOG_INFO("%s", logOperation(operation, "started"));

  const std::string pvName = getProvisionedVolumeNameForClaim(claim);
  // The name depends only on the claim's UID, so a volume made by an earlier attempt is found here
  // and not made twice. A failed look-up counts as "not found" and the operation goes on.
  if (auto existing = parts_.volumes.getByKey(pvName); existing.ok() && *existing) {
    LOG_INFO("%s", logOperation(operation, "persistentvolume %q already exists, skipping", pvName));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  // Built before provisioning although it is used only afterwards: if it fails, no volume exists
  // yet that would lack its claim.
  auto claimRef = kube::referenceTo(claim);
  if (!claimRef.ok()) {
    LOG_ERROR("%s", logOperation(operation, "unexpected error getting claim reference: %v",
                                 claimRef.error()));
    return {kProvisioningNoChange, claimRef.error()};
  }

  // A block claim the provisioner cannot serve would fail the same way on each retry, so the user
  // gets an event and the work stops.
  if (Error err = canProvision(ctx, claim); !err.ok()) {
    parts_.recorder.event(claim, kube::kEventTypeWarning, kEventProvisioningFailed, err.message());
    LOG_ERROR("%s", logOperation(operation, "failed to provision volume: %v", err));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  auto cls = getStorageClass(claimClass);
  if (!cls.ok()) {
    LOG_ERROR("%s", logOperation(operation, "error getting claim's StorageClass's fields: %v",
                                 cls.error()));
    return {kProvisioningFinished, cls.error()};
  }
  const std::shared_ptr<const kube::StorageClass> storageClass = *cls;

  // shouldProvision checked the name in the claim's annotation; this checks the name in the class
  // itself, which can differ.
  if (!knownProvisioner(storageClass->provisioner)) {
    LOG_ERROR("%s",
              logOperation(operation, "unknown provisioner %q requested in claim's StorageClass",
                           storageClass->provisioner));
    return {kProvisioningFinished, stopProvisioningError()};
  }

  std::shared_ptr<const kube::Node> selectedNode;
  if (auto nodeName =
          getString(claim.metadata.annotations, kAnnSelectedNode, {kAnnAlphaSelectedNode})) {
    auto node = getNode(ctx, *nodeName);
    if (!node.ok()) {
      Error err = errorf("failed to get target node: %v", node.error());
      parts_.recorder.event(claim, kube::kEventTypeWarning, kEventProvisioningFailed,
                            err.message());
      // Failing to read the node says nothing about work an earlier attempt may have left running,
      // so the in-progress entry must not be dropped.
      return {kProvisioningNoChange, err};
    }
    selectedNode = *node;
  }

  ProvisionOptions options;
  options.StorageClass = storageClass;
  options.PVName = pvName;
  options.PVC = claimPtr;
  options.SelectedNode = selectedNode;

  parts_.recorder.eventf(claim, kube::kEventTypeNormal, kEventProvisioning,
                         "External provisioner is provisioning volume for claim %q",
                         claimToClaimKey(claim));

  ProvisionResult result = parts_.provisioner.Provision(ctx, options);
  if (!result.error.ok()) {
    // Only the error itself counts as "ignored", never one wrapped inside another.
    if (result.error.as<IgnoredError>()) {
      // Ignored errors return before the warning event below, so the user sees no failure for
      // them.
      LOG_INFO("%s", logOperation(operation, "volume provision ignored: %v", result.error));
      return {kProvisioningFinished, stopProvisioningError()};
    }
    Error err =
        errorf("failed to provision volume with StorageClass %q: %v", claimClass, result.error);
    parts_.recorder.event(claim, kube::kEventTypeWarning, kEventProvisioningFailed, err.message());

    ProvisioningState state = result.state;
    // Rescheduling withdraws the node choice. For example, when node-a is full, the annotation is
    // removed and the work stops; with WaitForFirstConsumer, shouldProvision then says no until a
    // node is chosen again. If the removal fails, the original provisioning error is returned
    // instead, so the claim can be retried.
    if (claim.metadata.annotations.contains(kAnnSelectedNode) && state == kProvisioningReschedule) {
      if (Error rescheduleErr = rescheduleProvisioning(ctx, claim); !rescheduleErr.ok()) {
        LOG_INFO("%s", logOperation(operation, "volume rescheduling failed: %v", rescheduleErr));
        return {kProvisioningFinished, err};
      }
      LOG_INFO("%s", logOperation(operation, "volume rescheduled because: %v", err));
      return {kProvisioningFinished, stopProvisioningError()};
    }
    // Without the selected-node annotation there is no node choice to withdraw.
    if (state == kProvisioningReschedule) state = kProvisioningFinished;
    return {state, err};
  }

  std::shared_ptr<kube::PersistentVolume> volume = result.volume;
  if (!volume) {
    // A provisioner that breaks its contract (no error, no volume) must not crash the worker.
    Error err = errorf("failed to provision volume with StorageClass %q: %v", claimClass,
                       newError("provisioner returned no volume"));
    LOG_ERROR("%s", logOperation(operation, "%v", err));
    return {kProvisioningFinished, err};
  }
  LOG_INFO("%s", logOperation(operation, "volume %q provisioned", volume->metadata.name));

  // The reference ties the volume to this very claim, so it has to be in place before the volume
  // is stored.
  volume->spec.claimRef = *claimRef;
  // The provisioner may have set the finalizer itself; the check keeps it from being listed twice.
  if (parts_.settings.addFinalizer && !checkFinalizer(*volume, kFinalizerPV)) {
    volume->metadata.finalizers.push_back(kFinalizerPV);
  }
  // The class's provisioner name is recorded, not our main one, so a volume made under an
  // additional name carries that name.
  volume->metadata.annotations.set(kAnnDynamicallyProvisioned, storageClass->provisioner);
  volume->metadata.hasAnnotations = true;
  volume->spec.storageClassName = claimClass;

  LOG_INFO("%s", logOperation(operation, "succeeded"));

  // The volume joins the local cache only after it has been stored. If storing fails, the error is
  // returned and the name check above does not stop the next attempt on account of this one.
  if (Error err = volumeStore_.StoreVolume(claim, volume); !err.ok()) {
    return {kProvisioningFinished, err};
  }
  // Seen before the informer reports it, so a new attempt on this claim stops at the cache check.
  if (Error err = parts_.volumes.add(volume); !err.ok()) REPORT_ERROR(err);
  return {kProvisioningFinished, Error()};
}

Result<std::shared_ptr<const kube::Node>> ClaimRoad::getNode(const Context& ctx,
                                                             const std::string& name) {
  // With a node lister the answer comes from its cache and costs no API request. A node missing
  // there gives a 404 error, as the API server would.
  if (parts_.settings.nodeLister) {
    ASSIGN_OR_RETURN(kube::ObjectPtr obj, parts_.settings.nodeLister->getByKey(name));
    auto node = kube::as<kube::Node>(obj);
    if (!node) return kube::makeStatusError(404, "NotFound", format("node %q not found", name));
    return node;
  }
  // An empty name would address the collection, not a node.
  if (name.empty()) return newError("resource name may not be empty");
  return kube::expect<kube::Node>(parts_.client.get(ctx, kube::kNodes, "", name));
}

Error ClaimRoad::canProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim) {
  if (util::CheckPersistentVolumeClaimModeBlock(claim) && !supportsBlock(ctx)) {
    return errorf("%s does not support block volume provisioning", parts_.provisionerName);
  }
  return Error();
}

// Block support is an optional interface too; a provisioner without it is taken not to support
// block volumes.
bool ClaimRoad::supportsBlock(const Context& ctx) {
  if (auto* block = dynamic_cast<BlockProvisioner*>(&parts_.provisioner)) {
    return block->SupportsBlock(ctx);
  }
  return false;
}

Result<std::shared_ptr<const kube::StorageClass>> ClaimRoad::getStorageClass(
    const std::string& name) {
  ASSIGN_OR_RETURN(kube::ObjectPtr obj, classes_.getByKey(name));
  // The cache reports a missing class as a null object without an error. Turning that into an
  // error here lets callers use the result without a null check.
  if (!obj) return errorf("storageClass %q not found", name);
  auto cls = kube::as<kube::StorageClass>(obj);
  if (!cls) return errorf("cannot convert object to StorageClass: %+v", *obj);
  return cls;
}

Error ClaimRoad::rescheduleProvisioning(const Context& ctx,
                                        const kube::PersistentVolumeClaim& claim) {
  if (!claim.metadata.annotations.contains(kAnnSelectedNode)) return Error();
  // The cached claim is shared and never changed: work on a deep copy.
  auto copy = std::make_shared<kube::PersistentVolumeClaim>(claim);
  // Removing the annotation is what gives the node choice back; the rest of the claim is sent
  // unchanged.
  copy->metadata.annotations.erase(std::string(kAnnSelectedNode));
  auto updated =
      parts_.client.update(ctx, kube::kPersistentVolumeClaims, copy->metadata.namespace_, *copy);
  if (!updated.ok()) {
    return errorf("delete annotation 'annSelectedNode' for PersistentVolumeClaim %q: %v",
                  claimToClaimKey(claim), updated.error());
  }
  // The cache is updated at once so that the next look-up does not see the old node choice. A
  // failure is only logged, because the API server has already taken the change.
  if (Error err = claims_.update(copy); !err.ok()) {
    LOG_WARNING("update claim informer cache for PersistentVolumeClaim %q: %v",
                claimToClaimKey(claim), err);
  }
  return Error();
}

// For example, the UID "1234" gives "pvc-1234". The existing-volume check relies on this name
// being the same on each attempt.
std::string ClaimRoad::getProvisionedVolumeNameForClaim(
    const kube::PersistentVolumeClaim& claim) const {
  return "pvc-" + claim.metadata.uid;
}

void ClaimRoad::updateProvisionStats(const kube::PersistentVolumeClaim& claim, const Error& err,
                                     MonoTime startTime) {
  // The label is the spec's class name, not the beta annotation.
  const std::string cls = claim.spec.storageClassName.value_or(std::string());
  // A failure raises only the failure counter; the duration and the success total are recorded for
  // successes alone.
  if (!err.ok()) {
    parts_.metrics.PersistentVolumeClaimProvisionFailedTotal->inc(cls);
    return;
  }
  parts_.metrics.PersistentVolumeClaimProvisionDurationSeconds->observe(
      cls, secondsSince(parts_.clock, startTime));
  parts_.metrics.PersistentVolumeClaimProvisionTotal->inc(cls);
}

}  // namespace ds::controller
