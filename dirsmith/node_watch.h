// The node watch: what dirsmith does about nodes that go away. A hostPath volume lives and dies
// with its node, and a node counts as gone only when its Node object no longer exists (NotReady,
// cordoned or tainted nodes are not gone).
//
// While this copy leads, the watch keeps a cache of the nodes (an informer that holds of each node
// only its name and UID, not the kilobytes of status a Node carries) and looks at every
// volume of ours (provisioned under our provisioner name and carrying our identity) whenever a
// node appears or disappears, every kNodeWatchPeriod, and when a grace period ends:
// - a bound volume whose node is gone gets one Warning event on its claim and one log line per
//   loss, and is counted in the gauge controller_persistentvolume_node_gone;
// - a bound volume whose node exists under another UID than the one the volume recorded at
//   provisioning (kNodeUidAnnotation) gets one Warning event on its claim and on itself: the node
//   was re-created, and its directory may be empty;
// - with a grace period (NODE_LOSS_GRACE_SECONDS above 0), once a node has been gone that long as
//   this process has seen it, the claims bound to our volumes there are deleted (after a Warning
//   event that says why), and released volumes there are queued again, so that the provisioner
//   deletes them without a helper pod. A node that comes back before cancels all of it.
// The provisioner asks the watch (as NodeInfo) for a node's UID and for how long it has been gone.
//
// Thread-safety: run() and reconcile() belong to one task; the NodeInfo queries may come from any
// thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "controller/companion.h"
#include "kube/client/api_client.h"
#include "kube/machinery/informer.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

// Annotation on a volume: the UID of the node its directory was made on.
inline constexpr std::string_view kNodeUidAnnotation = "dirsmith.io/node-uid";
// Seconds a node must have been gone before its volumes are given up; unset or 0: never.
inline constexpr const char* kNodeLossGraceEnv = "NODE_LOSS_GRACE_SECONDS";
inline constexpr int64_t kMaxNodeLossGraceSeconds = int64_t{10} * 365 * 24 * 3600;
// How often the watch looks at every volume, besides node changes and grace ends.
inline constexpr Duration kNodeWatchPeriod = std::chrono::seconds(15);

// Event reasons.
inline constexpr std::string_view kEventNodeGone = "NodeGone";
inline constexpr std::string_view kEventNodeGoneDeletingClaim = "NodeGoneDeletingClaim";
inline constexpr std::string_view kEventNodeRecreated = "NodeRecreated";

// A NODE_LOSS_GRACE_SECONDS value: empty or decimal digits, at most kMaxNodeLossGraceSeconds.
// Empty gives zero (off).
Result<Duration> parseNodeLossGrace(std::string_view text);

// What the provisioner asks about nodes.
class NodeInfo {
 public:
  virtual ~NodeInfo() = default;
  // The UID of the node as last seen; empty when it is not known.
  virtual std::string nodeUid(std::string_view name) const = 0;
  // How long the node has been gone as this process has seen it; none when it is not known to be
  // gone.
  virtual std::optional<Duration> goneFor(std::string_view name) const = 0;
  // The grace period; zero: volumes on gone nodes are never given up.
  virtual Duration grace() const = 0;
};

class NodeWatch final : public controller::Companion, public NodeInfo {
 public:
  struct Config {
    std::string provisionerName;
    std::string identity;
    Duration grace{};
  };

  // Watches the nodes through `client`, which also deletes claims in the recovery. `client` and
  // `clock` must outlive the watch.
  NodeWatch(Config config, kube::ApiClient& client, Clock& clock);
  // The same over a node informer of the caller's.
  NodeWatch(Config config, std::shared_ptr<kube::SharedInformer> nodes, kube::ApiClient& client,
            Clock& clock);

  std::vector<kube::SharedInformer*> informers() override { return {nodes_.get()}; }
  void run(const Context& ctx, const controller::LeaderView& view) override EXCLUDES(wakeMu_);

  std::string nodeUid(std::string_view name) const override;
  std::optional<Duration> goneFor(std::string_view name) const override;
  Duration grace() const override { return config_.grace; }

  // One look at every volume of ours (see the top of this file). Returns how long the next look
  // may wait at most: until the next grace period ends, else kNodeWatchPeriod.
  Duration reconcile(const Context& ctx, const controller::LeaderView& view);

 private:
  bool isOurs(const kube::PersistentVolume& volume) const;
  std::shared_ptr<const kube::Node> node(const std::string& name) const;
  std::shared_ptr<const kube::PersistentVolumeClaim> boundClaim(
      const kube::PersistentVolume& volume, const controller::LeaderView& view) const;
  void warnGone(const kube::PersistentVolume& volume, const std::string& node,
                const controller::LeaderView& view);
  void warnRecreated(const kube::PersistentVolume& volume, const kube::Node& node,
                     const controller::LeaderView& view);
  void deleteClaim(const Context& ctx, const kube::PersistentVolume& volume,
                   const std::string& node, Duration gone, const controller::LeaderView& view);
  void wake() EXCLUDES(wakeMu_);

  const Config config_;
  kube::ApiClient& client_;
  Clock& clock_;
  const std::shared_ptr<kube::SharedInformer> nodes_;

  // Nodes that volumes of ours name and that do not exist, with the time each was first seen
  // gone. Read by the provisioner's workers.
  mutable Mutex mu_;
  std::map<std::string, MonoTime, std::less<>> goneSince_ GUARDED_BY(mu_);

  // Wakes the run loop: a node appeared or went.
  Mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ GUARDED_BY(wakeMu_) = false;

  // Confined to the task that reconciles.
  std::set<std::string> lossWarned_;       // volumes warned about for their node's current loss
  std::set<std::string> recreatedWarned_;  // "<volume>/<node uid>"
  std::set<std::string> requeued_;         // released volumes queued again after the grace
  std::set<std::string> claimsDeleted_;    // claim UIDs
  bool claimDeleteForbidden_ = false;
};

}  // namespace ds::dirsmith
