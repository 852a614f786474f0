// `Dirsmith`, the host-directory provisioner. For a claim it creates a directory under a base
// directory of one node and returns a hostPath PersistentVolume pinned to that node; for a
// released volume it removes the directory again. It never touches a node's file system itself:
// each directory operation is one command in a short-lived helper pod on the target node, which
// mounts the base directory of the host at the same path (runOnNode).
//
// The base directory is `pvDir` (PV_DIR), or the class's parameter "pvDir" when it has one. A
// class's base must be PV_DIR or an entry of ALLOWED_PV_DIRS, or lie inside one of them; a volume
// made under a class's base records it in the annotation "dirsmith.io/pv-dir", so that Delete
// neither depends on the class nor removes anything under a base the operator no longer allows.
//
// Volumes carry the provisioner's identity (NODE_NAME) in the annotation "dirsmithIdentity";
// Delete acts only on volumes of its own identity.
//
// Thread-safety: the record is never written after construction, so Provision, Delete and
// runOnNode may run concurrently; each call drives its own helper pod.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "controller/volume.h"
#include "dirsmith/helper_pod_status.h"
#include "dirsmith/pod_client.h"
#include "dirsmith/pod_end_waiter.h"
#include "kube/client/api_client.h"
#include "kube/objects/objects.h"

namespace ds::dirsmith {

class NodeInfo;

// StorageClasses whose `provisioner` names this are served by dirsmith.
inline constexpr std::string_view kProvisionerName = "dirsmith.io/hostpath";
// Label on every helper pod; its value is the provisioner's identity.
inline constexpr std::string_view kManagedByLabel = "dirsmith.io/managed-by";
// Annotation on every volume dirsmith creates; its value is the provisioner's identity.
inline constexpr std::string_view kIdentityAnnotation = "dirsmithIdentity";
// StorageClass parameter naming the base directory of that class's volumes.
inline constexpr std::string_view kPvDirParameter = "pvDir";
// Annotation on a volume made under a class's "pvDir": that base directory. Volumes under PV_DIR
// carry none.
inline constexpr std::string_view kPvDirAnnotation = "dirsmith.io/pv-dir";
inline constexpr std::string_view kHostnameKey = "kubernetes.io/hostname";
inline constexpr std::string_view kDefaultBusyboxImage = "busybox:1.34.1";
inline constexpr std::string_view kHelperVolumeName = "hostpath-pv-dir";
inline constexpr std::string_view kHostPathType = "DirectoryOrCreate";

// The longest directory name (one path element) a node's file system takes.
inline constexpr size_t kMaxDirectoryNameBytes = 255;

// Helper pod polls: the pause before each read and the number of reads before giving up waiting.
inline constexpr Duration kPodPollInterval = std::chrono::seconds(5);
inline constexpr int kPodPollCount = 100;
// What the helper container asks of a node: what mkdir and rm need, so that the pod fits beside
// a node's packed consumers. The limits stay; without requests the API server would copy them
// into the requests, and a whole CPU is what a busy node does not have.
inline constexpr std::string_view kHelperCpuRequest = "10m";
inline constexpr std::string_view kHelperMemoryRequest = "16Mi";
// The namespace label that lets helper pods (hostPath volumes, root) past Pod Security admission.
inline constexpr std::string_view kPodSecurityEnforceLabel = "pod-security.kubernetes.io/enforce";

class Dirsmith final : public controller::Provisioner {
 public:
  struct Config {
    std::string pvDir;
    std::string identity;
    std::string reclaimPolicy;  // empty: the class's policy
    std::string busyboxImage;
    // Base directories a class may name besides PV_DIR, each absolute and clean.
    std::vector<std::string> allowedPvDirs = {};
    // Secrets of the helper pods' namespace put on every helper pod as imagePullSecrets, in order.
    std::vector<std::string> imagePullSecrets = {};
    // When set, the helper container's securityContext.seLinuxOptions.type.
    std::string seLinuxType = {};
    // The namespace of the helper pods, named in the hint of a Pod Security refusal.
    std::string helperNamespace = {};
    // The wait for a helper pod; tests shorten it.
    int podPollCount = kPodPollCount;
    Duration podPollInterval = kPodPollInterval;
  };

  // `clock` (the helper-pod polls) must outlive the provisioner. `podEndWaiter` waits for the
  // helper pods to end; null: the polling wait over `pods`.
  Dirsmith(Config config, std::unique_ptr<PodClient> pods, Clock& clock,
           std::unique_ptr<PodEndWaiter> podEndWaiter = nullptr);

  controller::ProvisionResult Provision(const Context& ctx,
                                        const controller::ProvisionOptions& options) override;
  Error Delete(const Context& ctx, const kube::PersistentVolume& volume) override;

  struct RunResult {
    std::shared_ptr<const kube::Pod> pod;  // the pod as last read; null when create failed
    Error error;
    // The wait ended before the pod did (see helperPodOutcome): the command may not have run.
    bool unfinished = false;
  };
  // Runs `command` (no shell unless it calls one) in a helper pod on `node` (empty: wherever the
  // scheduler puts it) and waits up to kPodPollCount polls for it to end. Succeeded: the pod, no
  // error. Failed: the pod and "pod failed: <name>". Create rejected: no pod, the error (with a
  // hint naming the namespace label when Pod Security refused it). Wait ran out, or a container
  // waits for a reason that cannot go away: the pod as last read (an empty pod when that read
  // failed), `unfinished`, and an error that says why. The pod is deleted whenever the wait ends.
  // The waits do not watch `ctx`; every pod client call gets it. `tolerations` go into the pod as
  // given when `node` is set (see tolerationsFor), and are ignored without a node. While the pod
  // waits, a warning names each new waiting reason, and one the scheduler's message while it
  // cannot be placed.
  RunResult runOnNode(const Context& ctx, const std::string& node,
                      const std::vector<std::string>& command) const;
  // The same with `tolerations` and with `baseDir` of the host mounted in the helper pod instead
  // of `pvDir`.
  RunResult runOnNode(const Context& ctx, const std::string& node,
                      const std::vector<std::string>& command,
                      const std::vector<kube::Toleration>& tolerations,
                      const std::string& baseDir) const;

  // Lets Provision record node UIDs and Delete give up volumes of nodes gone for longer than the
  // grace (dirsmith/node_watch.h). Call before the controller runs; `nodes` must outlive the
  // provisioner. Without it, a volume of a gone node is never deleted.
  void useNodeInfo(const NodeInfo* nodes) { nodes_ = nodes; }

  // Constant after construction.
  const std::string pvDir;
  const std::string identity;
  const std::string reclaimPolicy;
  const std::unique_ptr<PodClient> pods;
  const std::string busyboxImage;
  const std::vector<std::string> allowedPvDirs;
  const std::vector<std::string> imagePullSecrets;
  const std::string seLinuxType;

 private:
  // The additions of strict clusters to a helper pod: pull secrets, small requests, SELinux type.
  void addClusterFit(kube::Pod& pod) const;
  // Logs the end of the wait for helper pod `name`, deletes the pod, and gives the result.
  RunResult endWait(const Context& ctx, const std::string& name,
                    std::shared_ptr<const kube::Pod> last, HelperPodOutcome outcome) const;

  kube::Pod helperPod(const std::string& node, const std::vector<std::string>& command,
                      const std::vector<kube::Toleration>& tolerations,
                      const std::string& baseDir) const;
  // The tolerations for a helper pod pinned to `node`; none, with a warning, when its taints
  // could not be read (the first reads the node by name through `pods`).
  std::vector<kube::Toleration> tolerationsForNode(
      const std::string& node, const Result<std::shared_ptr<const kube::Node>>& read) const;
  static std::vector<kube::Toleration> tolerationsForNode(const kube::Node& node);
  // Why the class parameter pvDir `dir` cannot be used; empty when it can.
  std::string classPvDirProblem(std::string_view dir) const;
  // Delete of a volume whose node no longer exists (gone_nodes.cpp): no helper pod; the volume is
  // kept (an error) until the node has been gone for the grace, and then deleted.
  Error deleteOnGoneNode(const kube::PersistentVolume& volume, const std::string& node,
                         const std::string& path) const;
  // Records on `volume` the UID of `node`, where its directory was made, when it is known.
  void recordNodeUid(kube::PersistentVolume& volume, const controller::ProvisionOptions& options,
                     const std::string& node) const;

  const std::string helperNamespace_;
  const int podPollCount_;
  const std::unique_ptr<PodEndWaiter> podEndWaiter_;  // refers to `pods`
  const NodeInfo* nodes_ = nullptr;  // set before the controller runs
};

// Builds the provisioner from NAMESPACE, NODE_NAME, PV_DIR (all required: a missing one is a fatal
// line, exit status 255), BUSYBOX_IMAGE, PV_RECLAIM_POLICY, ALLOWED_PV_DIRS,
// HELPER_IMAGE_PULL_SECRETS, HELPER_SELINUX_TYPE and DIRSMITH_TEST_POD_POLLS (malformed: a fatal
// line). Helper pods go to NAMESPACE through `client`; `client` and `clock` must outlive the
// result. `wait` chooses how their end is awaited; kWatch watches the pods of NAMESPACE that carry
// this identity's kManagedByLabel.
std::unique_ptr<Dirsmith> NewDirsmith(kube::ApiClient& client, Clock& clock = realClock(),
                                      HelperPodWait wait = HelperPodWait::kPoll);

// The tolerations that let a helper pod onto a node with `taints`, and nowhere else it could not
// go anyway (the pod is pinned to that node): for each taint of effect NoSchedule,
// PreferNoSchedule or NoExecute, one toleration with the same key and effect, operator "Equal"
// with the taint's value, or "Exists" when the taint has no value, and no tolerationSeconds.
// Taints without a key or with another effect, which an API server does not accept, get none.
std::vector<kube::Toleration> tolerationsFor(const std::vector<kube::Taint>& taints);

// The node a volume is pinned to: the one value of its first node-affinity term's first expression
// when that is exactly `kubernetes.io/hostname In [value]`; empty for every other shape.
std::string volumeNodeName(const kube::PersistentVolume& volume);

// Path helpers, exposed for tests.

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);
// `s` in POSIX shell single quotes, each `'` written as `'\''`: the shell takes it as one word.
std::string shellQuote(std::string_view s);
// Whether `path` lies strictly below `base`, compared element-wise after cleaning both; the base
// itself, paths outside it and paths that leave it through ".." are not.
bool isStrictlyInside(std::string_view base, std::string_view path);

// Why `dir` cannot be a base directory ("is relative", "holds a NUL byte", ...); empty when it is
// absolute, clean and free of NUL bytes.
std::string baseDirProblem(std::string_view dir);
// Whether the base directory `dir` equals an entry of `allowed` or lies strictly inside one.
bool isAllowedBaseDir(std::string_view dir, const std::vector<std::string>& allowed);
// The entries of ALLOWED_PV_DIRS: absolute clean paths separated by colons; empty text gives none.
// An empty, relative or unclean entry is an error naming it.
Result<std::vector<std::string>> parseAllowedPvDirs(std::string_view text);
// Why no backing directory may be made for `claim` as volume `pvName`; empty when one may. Its
// namespace and name are judged before they are joined and cleaned: each must be neither "." nor
// ".." and hold no "/" (a real API server never sends such a name), and the directory name
// "<namespace>-<claim>-<volume>" must fit in kMaxDirectoryNameBytes.
std::string claimNamesProblem(const kube::PersistentVolumeClaim& claim, std::string_view pvName);
// Why a helper pod must not act on `path` below `base`; empty when it may. The path must hold no
// NUL byte and no "." or ".." element, and lie strictly inside `base`. Callers hand the helper pod
// the cleaned form of a path that passes: it differs only in repeated and trailing slashes, and
// without a trailing slash "rm" removes a symbolic link itself, not what it points to.
std::string backingPathProblem(std::string_view base, std::string_view path);

}  // namespace ds::dirsmith
