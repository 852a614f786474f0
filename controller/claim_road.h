// The road of a claim: the claim informer's handlers queue a claim's UID; a claim worker takes it,
// finds the claim (in the cache, else among the claims in progress), decides whether this
// controller should provision it, asks the provisioner for a volume, completes the volume and
// saves it through the volume store.
//
// Thread-safe: the informer's task calls the handler while the workers run steps; a key is on one
// worker at a time (the queue sees to that).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "controller/claims_in_progress.h"
#include "controller/road.h"
#include "controller/volume.h"
#include "controller/volume_store.h"
#include "kube/machinery/informer.h"
#include "kube/objects/objects.h"
#include "kube/machinery/workqueue.h"

namespace ds::controller {

class ClaimRoad {
 public:
  // `claims` is the claim cache with its kUidIndex, `classes` the class cache. Everything passed
  // in must outlive the road.
  ClaimRoad(RoadParts parts, kube::WorkQueue& queue, kube::Indexer& claims, kube::Indexer& classes,
            VolumeStore& volumeStore, ClaimsInProgress& inProgress);
  ClaimRoad(const ClaimRoad&) = delete;
  ClaimRoad& operator=(const ClaimRoad&) = delete;

  // The claim informer's add and update handler: queues the claim's UID.
  void enqueueClaim(const kube::ObjectPtr& obj);

  // One worker step; false once the queue has shut down and is empty.
  bool processNextWorkItem(const Context& ctx);

  Error syncClaimHandler(const Context& ctx, const std::string& key);
  Error syncClaim(const Context& ctx, const kube::ObjectPtr& obj);
  // False with an error when the class cannot be found.
  Result<bool> shouldProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  bool knownProvisioner(std::string_view name) const;

  std::pair<ProvisioningState, Error> provisionClaimOperation(
      const Context& ctx, const std::shared_ptr<const kube::PersistentVolumeClaim>& claim);
  Error canProvision(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  bool supportsBlock(const Context& ctx);
  Result<std::shared_ptr<const kube::StorageClass>> getStorageClass(const std::string& name);
  Error rescheduleProvisioning(const Context& ctx, const kube::PersistentVolumeClaim& claim);
  std::string getProvisionedVolumeNameForClaim(const kube::PersistentVolumeClaim& claim) const;
  void updateProvisionStats(const kube::PersistentVolumeClaim& claim, const Error& err,
                            MonoTime startTime);

 private:
  Result<std::shared_ptr<const kube::Node>> getNode(const Context& ctx, const std::string& name);

  const RoadParts parts_;
  kube::WorkQueue& queue_;
  kube::Indexer& claims_;
  kube::Indexer& classes_;
  VolumeStore& volumeStore_;
  ClaimsInProgress& inProgress_;
};

}  // namespace ds::controller
