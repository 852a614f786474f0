// The road of a released volume: the volume informer's handlers queue a volume's name (and forget
// its retry history once it is gone); a volume worker takes the name, decides whether this
// controller should delete the volume, has the provisioner remove its storage and then deletes the
// PersistentVolume object (taking this controller's finalizer off when it carries one).
//
// Thread-safe: the informer's task calls the handlers while the workers run steps; a key is on one
// worker at a time (the queue sees to that).
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "controller/road.h"
#include "kube/machinery/informer.h"
#include "kube/objects/objects.h"
#include "kube/machinery/workqueue.h"

namespace ds::controller {

class VolumeRoad {
 public:
  // Everything passed in must outlive the road.
  VolumeRoad(RoadParts parts, kube::WorkQueue& queue);
  VolumeRoad(const VolumeRoad&) = delete;
  VolumeRoad& operator=(const VolumeRoad&) = delete;

  // The volume informer's add and update handler: queues the volume's name.
  void enqueueVolume(const kube::ObjectPtr& obj);
  // The volume informer's delete handler: drops the name's retry history.
  void forgetVolume(const kube::HandlerObject& obj);

  // One worker step; false once the queue has shut down and is empty.
  bool processNextWorkItem(const Context& ctx);

  Error syncVolumeHandler(const Context& ctx, const std::string& key);
  Error syncVolume(const Context& ctx, const kube::ObjectPtr& obj);
  bool shouldDelete(const Context& ctx, const kube::PersistentVolume& volume);
  Error deleteVolumeOperation(const Context& ctx,
                              const std::shared_ptr<const kube::PersistentVolume>& volume);
  void updateDeleteStats(const kube::PersistentVolume& volume, const Error& err,
                         MonoTime startTime);

 private:
  const RoadParts parts_;
  kube::WorkQueue& queue_;
};

}  // namespace ds::controller
