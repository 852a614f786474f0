/*
 * Tracks which nodes named by this provisioner's volumes have disappeared, and acts on the volumes
 * left behind. Node events from a slimmed informer only set a flag through wake(); run() sleeps on
 * that flag and calls reconcile(), which matches cached volumes to cached nodes, keeps the time
 * each loss was first seen, and then warns, deletes claims or queues volumes. The loss times are
 * shared with goneFor() under mu_, while the sets that keep actions from repeating belong to the
 * reconciling task. This state lives in memory, so a restart begins the grace periods anew.
 */
#include "dirsmith/node_watch.h"

#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "controller/controller.h"
#include "dirsmith/provisioner.h"
#include "kube/objects/errors.h"
#include "kube/objects/resource.h"
#include "logging/log.h"

namespace ds::dirsmith {
namespace {

int64_t wholeSeconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string claimKey(const kube::ObjectReference& ref) {
  return std::string(ref.namespace_) + "/" + std::string(ref.name);
}

// The node cache keeps of each node only what the watch reads: its name and UID (and its
// resourceVersion, which the informer compares on a relist). A Node as the server sends it carries
// kilobytes of status (images, conditions, addresses, capacity) that would otherwise stay cached
// for every node of the cluster.
kube::ObjectPtr slimNode(const kube::ObjectPtr& node) {
  // Fields not copied here read as empty from the cache; code that needs another node field must
  // have it copied here first.
  auto slim = std::make_shared<kube::Node>();
  slim->metadata.name = node->metadata.name;
  slim->metadata.uid = node->metadata.uid;
  slim->metadata.resourceVersion = node->metadata.resourceVersion;
  return slim;
}

// Slims a watch's nodes event by event. An error, an empty optional and an event without an object
// pass through unchanged, so the informer still sees how the inner stream ends or fails.
class SlimNodeStream final : public kube::WatchStream {
 public:
  explicit SlimNodeStream(std::unique_ptr<kube::WatchStream> inner) : inner_(std::move(inner)) {}
  Result<std::optional<kube::WatchEvent>> next() override {
    Result<std::optional<kube::WatchEvent>> event = inner_->next();
    if (event.ok() && *event && (*event)->object) (*event)->object = slimNode((*event)->object);
    return event;
  }

 private:
  std::unique_ptr<kube::WatchStream> inner_;
};

// The client of the node informer: lists and watches give slim nodes.
class SlimNodeClient final : public kube::ApiClient {
 public:
  explicit SlimNodeClient(kube::ApiClient& inner) : inner_(inner) {}
  // Only list and watch alter their results; the other calls are plain forwards, so a get through
  // this client returns the full node.
  Result<kube::ObjectPtr> create(const Context& ctx, const kube::Resource& res,
                                 std::string_view ns, const kube::Object& obj,
                                 const kube::CreateOptions& opts) override {
    return inner_.create(ctx, res, ns, obj, opts);
  }
  Result<kube::ObjectPtr> get(const Context& ctx, const kube::Resource& res, std::string_view ns,
                              std::string_view name) override {
    return inner_.get(ctx, res, ns, name);
  }
  Result<kube::ObjectPtr> update(const Context& ctx, const kube::Resource& res,
                                 std::string_view ns, const kube::Object& obj) override {
    return inner_.update(ctx, res, ns, obj);
  }
  Error remove(const Context& ctx, const kube::Resource& res, std::string_view ns,
               std::string_view name, const kube::DeleteOptions& opts) override {
    return inner_.remove(ctx, res, ns, name, opts);
  }
  Result<kube::ObjectPtr> patch(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                std::string_view name, kube::PatchType type,
                                const std::string& body) override {
    return inner_.patch(ctx, res, ns, name, type, body);
  }
  Result<kube::ObjectList> list(const Context& ctx, const kube::Resource& res, std::string_view ns,
                                const kube::ListOptions& opts) override {
    Result<kube::ObjectList> page = inner_.list(ctx, res, ns, opts);
    if (page.ok()) {
      for (kube::ObjectPtr& item : page->items) item = slimNode(item);
    }
    return page;
  }
  Result<std::unique_ptr<kube::WatchStream>> watch(const Context& ctx, const kube::Resource& res,
                                                   std::string_view ns,
                                                   const kube::ListOptions& opts) override {
    ASSIGN_OR_RETURN(std::unique_ptr<kube::WatchStream> stream, inner_.watch(ctx, res, ns, opts));
    return std::unique_ptr<kube::WatchStream>(std::make_unique<SlimNodeStream>(std::move(stream)));
  }

 private:
  kube::ApiClient& inner_;
};

// The node informer over slim nodes; it owns the client it lists and watches through.
class SlimNodeInformer final : public kube::SharedInformer {
 public:
  SlimNodeInformer(kube::ApiClient& client, Clock& clock)
      // No resync: a node's updates (status heartbeats) change nothing here, only its coming and
      // going does.
      : client_(client),
        inner_(kube::newSharedInformer(client_, kube::kNodes, "", Duration::zero(), clock)) {}
  void addEventHandler(kube::EventHandlers handlers) override {
    inner_->addEventHandler(std::move(handlers));
  }
  kube::Indexer& indexer() override { return inner_->indexer(); }
  void run(const Context& ctx) override { inner_->run(ctx); }
  bool hasSynced() const override { return inner_->hasSynced(); }

 private:
  // Must stay declared before inner_, which is built over a reference to it: members are
  // constructed in this order and destroyed in reverse.
  SlimNodeClient client_;
  std::unique_ptr<kube::SharedInformer> inner_;
};

}  // namespace

Result<Duration> parseNodeLossGrace(std::string_view text) {
  if (text.empty()) return Duration::zero();
  // Bounds the sum before it is built: 12 digits fit easily in 64 bits. Leading zeros count too,
  // so "0000000000060", 13 characters, is refused although its value is small.
  if (text.size() > 12) return newError(format("%q is too large", text));
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return newError(format("%q is not a whole number of seconds", text));
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kMaxNodeLossGraceSeconds) return newError(format("%q is too large", text));
  return Duration(std::chrono::seconds(seconds));
}

NodeWatch::NodeWatch(Config config, kube::ApiClient& client, Clock& clock)
    : NodeWatch(std::move(config), std::make_shared<SlimNodeInformer>(client, clock), client,
                clock) {}

NodeWatch::NodeWatch(Config config, std::shared_ptr<kube::SharedInformer> nodes,
                     kube::ApiClient& client, Clock& clock)
    : config_(std::move(config)), client_(client), clock_(clock), nodes_(std::move(nodes)) {
  // The handlers hold a bare this, so the informer must not deliver events once the watch is
  // destroyed. Updates do not wake the loop; whatever they change is seen at the next look.
  nodes_->addEventHandler(kube::EventHandlers{[this](const kube::ObjectPtr&) { wake(); },
                                              [](const kube::ObjectPtr&, const kube::ObjectPtr&) {},
                                              [this](const kube::HandlerObject&) { wake(); }});
}

void NodeWatch::wake() {
  {
    // Setting the flag under the lock keeps a wake from being lost between the loop's test of it
    // and its sleep. A wake during reconcile leaves it set, so the wait that follows returns at
    // once.
    MutexLock lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void NodeWatch::run(const Context& ctx, const controller::LeaderView& view) {
  LOG_INFO("watching nodes; volumes on gone nodes are %s",
           config_.grace > Duration::zero()
               ? format("given up after %d seconds", wholeSeconds(config_.grace))
               : std::string("kept (NODE_LOSS_GRACE_SECONDS is 0)"));
  // Lets cancellation end the wait early, instead of at the next node change or timeout.
  const Context::Registration onDone = ctx.onDone([this] { wake(); });
  while (!ctx.done()) {
    const Duration next = reconcile(ctx, view);
    MutexLock lock(wakeMu_);
    clock_.waitFor(lock.native(), wakeCv_, next, [&] {
      wakeMu_.assertHeld();
      return woken_ || ctx.done();
    });
    // Cleared before the next look starts, under the lock that guards the test, so a node change
    // during that look is kept for the wait after it.
    woken_ = false;
  }
}

// Null stands for an absent node and for a failed lookup alike, and reconcile takes null as gone;
// the node cache must therefore be filled before the first look.
std::shared_ptr<const kube::Node> NodeWatch::node(const std::string& name) const {
  auto got = nodes_->indexer().getByKey(name);
  return got.ok() ? kube::as<kube::Node>(*got) : nullptr;
}

std::string NodeWatch::nodeUid(std::string_view name) const {
  auto n = node(std::string(name));
  return n ? std::string(n->metadata.uid) : std::string();
}

// Answers from the last reconcile, not from the node cache: a node that no volume of ours names,
// or that vanished since that look, gives none.
std::optional<Duration> NodeWatch::goneFor(std::string_view name) const {
  MutexLock lock(mu_);
  auto it = goneSince_.find(name);
  if (it == goneSince_.end()) return std::nullopt;
  return clock_.since(it->second);
}

bool NodeWatch::isOurs(const kube::PersistentVolume& volume) const {
  const auto& ann = volume.metadata.annotations;
  return ann.get(controller::kAnnDynamicallyProvisioned) == config_.provisionerName &&
         ann.get(kIdentityAnnotation) == config_.identity;
}

// Finds the claim by the reference's namespace and name, then checks the binding from both sides.
// A reference without a UID is judged by the claim's volumeName alone.
std::shared_ptr<const kube::PersistentVolumeClaim> NodeWatch::boundClaim(
    const kube::PersistentVolume& volume, const controller::LeaderView& view) const {
  if (!volume.spec.claimRef) return nullptr;
  const kube::ObjectReference& ref = *volume.spec.claimRef;
  auto got = view.claims.getByKey(claimKey(ref));
  if (!got.ok()) return nullptr;
  auto claim = kube::as<kube::PersistentVolumeClaim>(*got);
  // The claim of that name must be the one the volume is bound to, not a later one.
  if (!claim || (!ref.uid.empty() && claim->metadata.uid != ref.uid) ||
      claim->spec.volumeName != volume.metadata.name) {
    return nullptr;
  }
  return claim;
}

// Collects our volumes, takes one snapshot of their nodes, updates the loss times, acts on each
// volume, then sets the gauge and works out the wait. The clock is read once, so ages and
// remaining times are measured from the same instant.
Duration NodeWatch::reconcile(const Context& ctx, const controller::LeaderView& view) {
  const MonoTime now = clock_.monotonicNow();
  std::vector<std::shared_ptr<const kube::PersistentVolume>> ours;
  for (const kube::ObjectPtr& obj : view.volumes.list()) {
    auto volume = kube::as<kube::PersistentVolume>(obj);
    if (volume && isOurs(*volume) && !volumeNodeName(*volume).empty()) ours.push_back(volume);
  }

  // The nodes that volumes of ours name, each read once, so that the whole look sees one state of
  // the node cache (the informer changes it meanwhile).
  std::map<std::string, std::shared_ptr<const kube::Node>> nodes;
  for (const auto& volume : ours) {
    const std::string name = volumeNodeName(*volume);
    if (!nodes.count(name)) nodes.emplace(name, node(name));
  }
  // The gone ones, with the time each was first seen gone; a node no volume names is forgotten,
  // and so is one that is back.
  std::map<std::string, MonoTime, std::less<>> since;
  {
    MutexLock lock(mu_);
    for (const auto& [name, present] : nodes) {
      if (present) continue;
      auto it = goneSince_.find(name);
      // Keeps the first time from look to look; only a newly missing node starts at now. With a
      // grace of 300 s and a node first seen gone at 100 s, the look at 400 s gets 300 s, which
      // counts as past the grace.
      since.emplace(name, it != goneSince_.end() ? it->second : now);
    }
    // Copied, not moved: the code below still reads since, without the lock, while other threads
    // query goneSince_.
    goneSince_ = since;
  }

  std::set<std::string> boundOnGone;
  std::map<std::string, double> perClass;
  for (const auto& volume : ours) {
    const std::string& name = volume->metadata.name;
    const std::string nodeName = volumeNodeName(*volume);
    // claimRef is part of the test because warnGone and deleteClaim dereference it.
    const bool bound = volume->status.phase == "Bound" && volume->spec.claimRef;
    if (const auto& present = nodes.at(nodeName)) {
      // Once the node is back, the volume may be queued again after a later loss.
      requeued_.erase(name);
      if (bound) warnRecreated(*volume, *present, view);
      continue;
    }
    const Duration gone = now - since.at(nodeName);
    const bool pastGrace = config_.grace > Duration::zero() && gone >= config_.grace;
    if (bound) {
      boundOnGone.insert(name);
      perClass[volume->spec.storageClassName] += 1;
      if (!lossWarned_.count(name)) warnGone(*volume, nodeName, view);
      // Reached at every look past the grace; deleteClaim filters out repeats itself, which lets a
      // failed deletion be tried again.
      if (pastGrace) deleteClaim(ctx, *volume, nodeName, gone, view);
    } else if (volume->status.phase == "Released" && pastGrace && requeued_.insert(name).second) {
      // Its deletion has been refused while the node was gone for less than the grace; now it
      // may go without a helper pod.
      view.enqueueVolume(name);
    }
  }
  // A volume warned about is warned again only after its node has come back and gone again.
  std::erase_if(lossWarned_, [&](const std::string& v) { return !boundOnGone.count(v); });

  for (const std::string& cls : view.metrics.PersistentVolumeNodeGone->labelValues()) {
    // Classes reported before but with no such volume now are set to 0, or the gauge would keep
    // their last count. try_emplace leaves the counts made above alone.
    perClass.try_emplace(cls, 0);
  }
  for (const auto& [cls, count] : perClass) view.metrics.PersistentVolumeNodeGone->set(cls, count);

  Duration next = kNodeWatchPeriod;
  if (config_.grace > Duration::zero()) {
    for (const auto& [name, at] : since) {
      // With a grace of 300 s and a loss at 100 s, a look at 390 s leaves 10 s, less than the 15 s
      // period, so the next look comes in 10 s. Graces already over give zero or less and are
      // skipped; using them would make the loop spin.
      const Duration left = at + config_.grace - now;
      if (left > Duration::zero() && left < next) next = left;
    }
  }
  return next;
}

void NodeWatch::warnGone(const kube::PersistentVolume& volume, const std::string& node,
                         const controller::LeaderView& view) {
  // Recorded before the claim is looked up, so a volume whose claim is not in the cache gets just
  // the log line for this loss.
  lossWarned_.insert(volume.metadata.name);
  const std::string key = claimKey(*volume.spec.claimRef);
  LOG_WARNING("node %s of volume %s (claim %s) no longer exists", node, volume.metadata.name, key);
  auto claim = boundClaim(volume, view);
  if (!claim) return;
  std::string text =
      format("node %s of volume %s no longer exists: pods that use this claim cannot start there",
             node, volume.metadata.name);
  if (config_.grace > Duration::zero()) {
    text += format("; the claim is deleted once the node has been gone for %d seconds",
                   wholeSeconds(config_.grace));
  }
  view.recorder.event(*claim, kube::kEventTypeWarning, kEventNodeGone, std::move(text));
}

void NodeWatch::warnRecreated(const kube::PersistentVolume& volume, const kube::Node& node,
                              const controller::LeaderView& view) {
  auto recorded = volume.metadata.annotations.get(kNodeUidAnnotation);
  if (!recorded || recorded->empty() || node.metadata.uid.empty() ||
      *recorded == std::string_view(node.metadata.uid)) {
    return;
  }
  // The key includes the new UID: repeated looks stay quiet, but a node re-created once more under
  // a third UID is warned about again.
  if (!recreatedWarned_.insert(volume.metadata.name + "/" + std::string(node.metadata.uid)).second) {
    return;
  }
  const std::string path = volume.spec.hostPath ? std::string(volume.spec.hostPath->path) : "";
  const std::string text =
      format("node %s of volume %s was re-created (UID %s, the volume was made on UID %s): the "
             "directory %s may be empty",
             node.metadata.name, volume.metadata.name, node.metadata.uid, *recorded, path);
  LOG_WARNING("%s", text);
  view.recorder.event(volume, kube::kEventTypeWarning, kEventNodeRecreated, text);
  if (auto claim = boundClaim(volume, view)) {
    view.recorder.event(*claim, kube::kEventTypeWarning, kEventNodeRecreated, text);
  }
}

void NodeWatch::deleteClaim(const Context& ctx, const kube::PersistentVolume& volume,
                            const std::string& node, Duration gone,
                            const controller::LeaderView& view) {
  // Returning before the event is sent keeps claims from being told at every look of a deletion
  // that the server refuses.
  if (claimDeleteForbidden_) return;
  auto claim = boundClaim(volume, view);
  if (!claim || claim->metadata.deletionTimestamp) return;
  const std::string uid = claim->metadata.uid;
  // Keyed by UID, not name: a claim still in the cache after its deletion is not deleted twice,
  // while a new claim of the same name counts as another one.
  if (!claimsDeleted_.insert(uid).second) return;
  const std::string key = claimKey(*volume.spec.claimRef);
  view.recorder.event(
      *claim, kube::kEventTypeWarning, kEventNodeGoneDeletingClaim,
      format("deleting this claim: node %s of volume %s has been gone for %d seconds (%s is %d); "
             "a new claim gets a volume on a live node",
             node, volume.metadata.name, wholeSeconds(gone), kNodeLossGraceEnv,
             wholeSeconds(config_.grace)));
  LOG_INFO("deleting claim %s of volume %s: node %s has been gone for %d seconds", key,
           volume.metadata.name, node, wholeSeconds(gone));
  // The cached claim may be out of date. With the UID as a precondition the server refuses to
  // delete a claim re-created under this name, and that refusal is the conflict accepted below.
  Error err = client_.remove(ctx, kube::kPersistentVolumeClaims, claim->metadata.namespace_,
                             claim->metadata.name, kube::DeleteOptions{.preconditionUid = uid});
  // Not found: already gone. Conflict: the name now belongs to a new claim, which is not ours
  // to delete.
  if (!err || kube::isNotFound(err) || kube::isConflict(err)) return;
  // Only a failed attempt is forgotten, so that the next look can send the event and try the
  // deletion again.
  claimsDeleted_.erase(uid);
  if (kube::isForbidden(err)) {
    claimDeleteForbidden_ = true;
    LOG_ERROR(
        "cannot delete claim %s of volume %s on gone node %s: %v; giving up volumes of gone nodes "
        "needs the permission to delete persistentvolumeclaims (the kustomize component "
        "deploy/components/node-loss-recovery): no claim is deleted until dirsmith restarts",
        key, volume.metadata.name, node, err);
    return;
  }
  LOG_WARNING("deleting claim %s failed, tried again at the next look: %v", key, err);
}

}  // namespace ds::dirsmith
