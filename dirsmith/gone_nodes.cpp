// The provisioner's side of nodes that go away (see dirsmith/node_watch.h): a volume records the
// UID of the node its directory was made on, and the removal of a volume whose node no longer
// exists runs no helper pod, which could never be scheduled.
#include "base/format.h"
#include "dirsmith/node_watch.h"
#include "dirsmith/provisioner.h"
#include "logging/log.h"

namespace ds::dirsmith {

void Dirsmith::recordNodeUid(kube::PersistentVolume& volume,
                             const controller::ProvisionOptions& options,
                             const std::string& node) const {
  std::string uid;
  if (options.SelectedNode && options.SelectedNode->metadata.name == node) {
    uid = options.SelectedNode->metadata.uid;
  } else if (nodes_) {
    uid = nodes_->nodeUid(node);
  }
  if (!uid.empty()) volume.metadata.annotations.emplace(kNodeUidAnnotation, uid);
}

Error Dirsmith::deleteOnGoneNode(const kube::PersistentVolume& volume, const std::string& node,
                                 const std::string& path) const {
  const Duration grace = nodes_ ? nodes_->grace() : Duration::zero();
  const std::optional<Duration> gone = nodes_ ? nodes_->goneFor(node) : std::nullopt;
  const auto seconds = [](Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  if (grace > Duration::zero() && gone && *gone >= grace) {
    LOG_WARNING(
        "node %s has been gone for %d seconds: deleting volume %s without a helper pod; its "
        "directory %s stays on that node should it return",
        node, seconds(*gone), volume.metadata.name, path);
    return Error();
  }
  std::string text = format(
      "node %s no longer exists: volume %s is kept, and no helper pod is sent to remove its "
      "directory %s",
      node, volume.metadata.name, path);
  if (grace > Duration::zero()) {
    text += format("; the volume is deleted once the node has been gone for %d seconds",
                   seconds(grace));
  }
  return newError(text);
}

}  // namespace ds::dirsmith
