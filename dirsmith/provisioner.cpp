// Construction of dirsmith, Provision and Delete. The helper pods live in helper_pod.cpp.
#include "dirsmith/provisioner.h"

#include <utility>

#include "base/cut_text.h"
#include "base/format.h"
#include "base/sys.h"
#include "dirsmith/dir_attributes.h"
#include "dirsmith/helper_pod_settings.h"
#include "dirsmith/setting_text.h"
#include "kube/objects/errors.h"
#include "logging/log.h"

namespace ds::dirsmith {
namespace {

struct SplitPath {
  bool rooted = false;
  std::vector<std::string_view> elements;  // views into the cleaned text
};

// Splits an already cleaned path; "." has no elements.
SplitPath splitClean(std::string_view cleaned) {
  SplitPath s;
  s.rooted = !cleaned.empty() && cleaned.front() == '/';
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view elem = cleaned.substr(i, j - i);
    if (!elem.empty() && elem != ".") s.elements.push_back(elem);
    i = j + 1;
  }
  return s;
}

// The node named by the volume's first node-affinity term when that term's first expression is
// exactly `kubernetes.io/hostname In [one value]`; empty for every other shape.
std::string hostnameOf(const kube::PersistentVolume& volume) {
  const auto& affinity = volume.spec.nodeAffinity;
  if (!affinity || !affinity->required || affinity->required->empty()) return {};
  const auto& expressions = affinity->required->front().matchExpressions;
  if (expressions.empty()) return {};
  const auto& first = expressions.front();
  if (first.key != kHostnameKey || first.operator_ != "In" || first.values.size() != 1) return {};
  return std::string(first.values.front());
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps the ".." that climb above its start
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool isStrictlyInside(std::string_view base, std::string_view path) {
  const std::string cleanBase = cleanPath(base);
  const std::string cleanTarget = cleanPath(path);
  const SplitPath b = splitClean(cleanBase);
  const SplitPath p = splitClean(cleanTarget);
  if (b.rooted != p.rooted || p.elements.size() <= b.elements.size()) return false;
  for (size_t k = 0; k < b.elements.size(); ++k) {
    if (b.elements[k] != p.elements[k]) return false;
  }
  // A cleaned path holds ".." only at its start; below a base of nothing but ".." (or ".") such a
  // leading ".." climbs out of the base.
  for (size_t k = b.elements.size(); k < p.elements.size(); ++k) {
    if (p.elements[k] == "..") return false;
  }
  return true;
}

std::string baseDirProblem(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (dir.empty()) return "is empty";
  if (dir.front() != '/') return "is relative";
  for (std::string_view elem : splitClean(dir).elements) {
    if (elem == "..") return "holds a \"..\" element";
  }
  if (cleanPath(dir) != dir) return format("is not clean (cleaned: %q)", cleanPath(dir));
  return {};
}

bool isAllowedBaseDir(std::string_view dir, const std::vector<std::string>& allowed) {
  const std::string cleaned = cleanPath(dir);
  for (const std::string& entry : allowed) {
    if (cleanPath(entry) == cleaned || isStrictlyInside(entry, cleaned)) return true;
  }
  return false;
}

Result<std::vector<std::string>> parseAllowedPvDirs(std::string_view text) {
  return parseSeparatedList(text, ':', [](std::string_view entry) {
    std::string problem = baseDirProblem(entry);
    return problem.empty() ? problem : format("entry %q %s", entry, problem);
  });
}

std::string backingPathProblem(std::string_view base, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  // Unlike splitClean, every element counts here, "." too: the raw text is what is judged.
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem == "." || elem == "..") return "it holds a \".\" or \"..\" element";
    i = j + 1;
  }
  if (!isStrictlyInside(base, path)) return format("it is not inside %s", base);
  return {};
}

std::string claimNamesProblem(const kube::PersistentVolumeClaim& claim, std::string_view pvName) {
  // The names are judged as the server sent them, before they are joined and cleaned: once
  // cleaned, "a/../b" is just "b", and nothing would show that a name climbed anywhere.
  const std::string_view ns = claim.metadata.namespace_.view();
  const std::string_view name = claim.metadata.name.view();
  const std::pair<const char*, std::string_view> names[] = {{"namespace", ns},
                                                            {"claim name", name}};
  for (const auto& [what, text] : names) {
    if (text.find('/') != std::string_view::npos || text == "." || text == "..") {
      return format(
          "refusing to create a backing directory for claim %s/%s: its %s %q is \".\", "
          "\"..\" or holds a \"/\"",
          cutServerText(ns), cutServerText(name), what, cutServerText(text));
    }
  }
  // The directory is "<namespace>-<claim>-<volume>"; a node refuses a longer name than this with
  // "File name too long", which the claim would only ever see as a failed helper pod.
  const size_t leafSize = ns.size() + name.size() + pvName.size() + 2;
  if (leafSize > kMaxDirectoryNameBytes) {
    return format(
        "refusing to create a backing directory for claim %s/%s: its name "
        "\"<namespace>-<claim>-<volume>\" would be %d bytes long, over the %d-byte limit of "
        "a directory name on the node",
        cutServerText(ns), cutServerText(name), leafSize, kMaxDirectoryNameBytes);
  }
  return {};
}

Dirsmith::Dirsmith(Config config, std::unique_ptr<PodClient> podClient, Clock& clock,
                   std::unique_ptr<PodEndWaiter> podEndWaiter)
    : pvDir(std::move(config.pvDir)),
      identity(std::move(config.identity)),
      reclaimPolicy(std::move(config.reclaimPolicy)),
      pods(std::move(podClient)),
      busyboxImage(std::move(config.busyboxImage)),
      allowedPvDirs(std::move(config.allowedPvDirs)),
      imagePullSecrets(std::move(config.imagePullSecrets)),
      seLinuxType(std::move(config.seLinuxType)),
      helperNamespace_(std::move(config.helperNamespace)),
      podPollCount_(config.podPollCount),
      podEndWaiter_(podEndWaiter ? std::move(podEndWaiter)
                                 : newPollingPodEndWaiter(
                                       *pods, clock, {podPollCount_, config.podPollInterval})) {}

std::string Dirsmith::classPvDirProblem(std::string_view dir) const {
  if (std::string problem = baseDirProblem(dir); !problem.empty()) return problem;
  if (cleanPath(dir) == cleanPath(pvDir) || isStrictlyInside(pvDir, dir) ||
      isAllowedBaseDir(dir, allowedPvDirs)) {
    return {};
  }
  return "is neither PV_DIR nor an entry of ALLOWED_PV_DIRS, nor inside one";
}

std::unique_ptr<Dirsmith> NewDirsmith(kube::ApiClient& client, Clock& clock, HelperPodWait wait) {
  // Read in this order, so only the first missing variable is reported.
  std::string ns = getEnv("NAMESPACE");
  if (ns.empty())
    LOG_FATAL("env variable NAMESPACE must be set to the namespace of the provisioner");
  std::string nodeName = getEnv("NODE_NAME");
  if (nodeName.empty()) {
    LOG_FATAL("env variable NODE_NAME must be set so that this provisioner can identify itself");
  }
  std::string pvDir = getEnv("PV_DIR");
  if (pvDir.empty()) {
    LOG_FATAL(
        "env variable PV_DIR must be set so that this provisioner knows where to place its data");
  }
  // Every backing directory is checked against this base: "/var/lib/dirsmith/.." would make the
  // base /var/lib, and a relative one means nothing on the node.
  if (std::string problem = baseDirProblem(pvDir); !problem.empty()) {
    LOG_FATAL("env variable PV_DIR must be a clean absolute path: %q %s", pvDir, problem);
  }
  std::string image = getEnv("BUSYBOX_IMAGE");
  if (image.empty()) image = std::string(kDefaultBusyboxImage);
  LOG_INFO("Using busybox image: %q", image);
  std::string reclaimPolicy = getEnv("PV_RECLAIM_POLICY");
  Result<std::vector<std::string>> allowed = parseAllowedPvDirs(getEnv("ALLOWED_PV_DIRS"));
  if (!allowed.ok()) {
    LOG_FATAL(
        "env variable ALLOWED_PV_DIRS must be a colon-separated list of clean absolute paths: %s",
        allowed.error());
  }

  Result<std::vector<std::string>> pullSecrets =
      parseImagePullSecrets(getEnv(kImagePullSecretsEnv));
  if (!pullSecrets.ok()) {
    LOG_FATAL("env variable %s must be a comma-separated list of Secret names: %s",
              kImagePullSecretsEnv, pullSecrets.error());
  }
  std::string seLinuxType = getEnv(kSeLinuxTypeEnv);
  if (std::string problem = seLinuxTypeProblem(seLinuxType);
      !seLinuxType.empty() && !problem.empty()) {
    LOG_FATAL("env variable %s must be an SELinux type name, got %q: it %s", kSeLinuxTypeEnv,
              seLinuxType, problem);
  }
  PodPolls polls{kPodPollCount, kPodPollInterval};
  if (std::string text = getEnv(kTestPodPollsEnv); !text.empty()) {
    Result<PodPolls> parsed = parseTestPodPolls(text);
    if (!parsed.ok()) {
      LOG_FATAL("env variable %s must be <polls>,<milliseconds>: %s", kTestPodPollsEnv,
                parsed.error());
    }
    polls = *parsed;
    LOG_WARNING(
        "env variable %s is set: helper pods are polled %d times every %v (meant for "
        "tests only)",
        kTestPodPollsEnv, polls.count, polls.interval);
  }

  const std::string helperPods = format("%s=%s", kManagedByLabel, nodeName);
  Dirsmith::Config config{
      std::move(pvDir),    std::move(nodeName),     std::move(reclaimPolicy), std::move(image),
      std::move(*allowed), std::move(*pullSecrets), std::move(seLinuxType),   ns,
      polls.count,         polls.interval};
  std::unique_ptr<PodClient> pods = newPodClient(client, ns);
  std::unique_ptr<PodEndWaiter> waiter;
  if (wait == HelperPodWait::kWatch) {
    waiter = newWatchingPodEndWaiter(client, *pods, std::move(ns), helperPods, clock,
                                     {polls.count, polls.interval});
  }
  return std::make_unique<Dirsmith>(std::move(config), std::move(pods), clock, std::move(waiter));
}

controller::ProvisionResult Dirsmith::Provision(const Context& ctx,
                                                const controller::ProvisionOptions& options) {
  controller::ProvisionResult result;
  result.state = controller::kProvisioningFinished;
  if (!options.PVC) {
    // The controller always passes the claim; refuse rather than fault if it ever does not.
    result.error = newError("failed to create backing directory: no claim in provision options");
    return result;
  }
  const kube::PersistentVolumeClaim& claim = *options.PVC;

  // The class's own base, when it names one; it must be a base the operator allows.
  std::string base = pvDir;
  bool classBase = false;
  if (options.StorageClass) {
    if (auto classDir = options.StorageClass->parameters.get(kPvDirParameter)) {
      if (std::string problem = classPvDirProblem(*classDir); !problem.empty()) {
        const std::string text =
            format("storage class parameter %s %q %s", kPvDirParameter, *classDir, problem);
        LOG_INFO("%s", text);
        result.error = newError(text);
        return result;
      }
      base = std::string(*classDir);
      classBase = true;
    }
  }
  // The mode and owner the class asks for; an invalid one fails the claim before any pod runs.
  Result<DirAttributes> dirAttributes = dirAttributesOf(options.StorageClass.get());
  if (!dirAttributes.ok()) {
    LOG_INFO("%s", dirAttributes.error());
    result.error = dirAttributes.error();
    return result;
  }

  if (std::string problem = claimNamesProblem(claim, options.PVName); !problem.empty()) {
    LOG_WARNING("%s", problem);
    result.error = newError(problem);
    return result;
  }
  const std::string leaf =
      format("%s-%s-%s", claim.metadata.namespace_, claim.metadata.name, options.PVName);
  const std::string path = cleanPath(base + "/" + leaf);
  // Object names never hold "/" or NUL, but nothing here has checked them: a name that climbs out
  // of the base, or leads back to it, must not give a directory (or a volume) anywhere else.
  if (std::string problem = backingPathProblem(base, path); !problem.empty()) {
    const std::string text = format("refusing to create backing directory %q: %s", path, problem);
    LOG_WARNING("%s", text);
    result.error = newError(text);
    return result;
  }
  LOG_INFO("creating backing directory: %v", path);

  std::string node;
  std::vector<kube::Toleration> tolerations;
  if (options.SelectedNode) {
    node = options.SelectedNode->metadata.name;
    tolerations = tolerationsForNode(*options.SelectedNode);
  } else {
    LOG_WARNING(
        "persistent volume for %q does not have a selected node, this could cause node affinity "
        "issues. you can avoid these issues by setting \"VolumeBindingMode: "
        "WaitForFirstConsumer\" on the storage class",
        claim.metadata.name);
  }

  RunResult run = runOnNode(ctx, node, makeDirCommand(path, *dirAttributes), tolerations, base);
  if (run.error) {
    const std::string text = run.error.message();
    LOG_INFO("failed to create backing directory: %s", text);
    result.error = newError(format("failed to create backing directory: %s", text));
    return result;
  }
  const std::string hostNode = run.pod ? run.pod->spec.nodeName : std::string();
  if (hostNode.empty()) {
    // The wait ran out before the helper pod was placed on a node (or its last read failed): a
    // volume pinned to an empty host name could never be used, yet the claim would be bound to it.
    // Fail the attempt so that the claim is retried; the directory path is the same next time.
    LOG_WARNING("helper pod for %s was not seen on any node before the wait ran out", path);
    LOG_INFO("failed to create backing directory: %s", path);
    result.error = newError(format("failed to create backing directory: %s", path));
    return result;
  }

  auto volume = std::make_shared<kube::PersistentVolume>();
  volume->metadata.name = options.PVName;
  volume->metadata.annotations.emplace(std::string(kIdentityAnnotation), identity);
  if (classBase) volume->metadata.annotations.emplace(kPvDirAnnotation, base);
  recordDirAttributes(*dirAttributes, volume->metadata.annotations);
  recordNodeUid(*volume, options, hostNode);
  volume->metadata.hasAnnotations = true;
  if (!reclaimPolicy.empty()) {
    volume->spec.persistentVolumeReclaimPolicy = reclaimPolicy;
  } else if (options.StorageClass && options.StorageClass->reclaimPolicy) {
    volume->spec.persistentVolumeReclaimPolicy = *options.StorageClass->reclaimPolicy;
  } else {
    // The API server fills a class's reclaimPolicy with "Delete" when the class omits it, so a
    // class read from a cluster always has one; a class object without it gets that same default.
    volume->spec.persistentVolumeReclaimPolicy = "Delete";
  }
  volume->spec.accessModes = claim.spec.accessModes;
  // Claims always request storage (the API server requires it); a missing request would be a zero
  // quantity.
  auto storage = claim.spec.requests.find("storage");
  volume->spec.capacity.emplace("storage",
                                storage != claim.spec.requests.end() ? storage->second : "0");
  volume->spec.hostPath = kube::HostPathVolumeSource{path, std::string(kHostPathType)};
  kube::NodeSelectorRequirement hostname{std::string(kHostnameKey), "In", {hostNode}};
  volume->spec.nodeAffinity = kube::VolumeNodeAffinity{
      std::vector<kube::NodeSelectorTerm>{kube::NodeSelectorTerm{{std::move(hostname)}}}};
  result.volume = std::move(volume);
  return result;
}

Error Dirsmith::Delete(const Context& ctx, const kube::PersistentVolume& volume) {
  const auto& annotations = volume.metadata.annotations;
  auto found = annotations.find(kIdentityAnnotation);
  if (found == annotations.end()) return newError("identity annotation not found on PV");
  if (found->second != identity) {
    return controller::newIgnoredError("identity annotation on PV does not match ours");
  }

  const std::string node = hostnameOf(volume);
  if (node.empty()) {
    LOG_WARNING("could not find node for volume: %s", volume.metadata.name);
    return Error();
  }
  if (!volume.spec.hostPath) {
    // Provision never makes such a volume; without a hostPath source there is no directory of ours
    // to remove, so the volume object may go.
    LOG_WARNING("volume %s has no hostPath source, no backing directory to remove",
                volume.metadata.name);
    return Error();
  }
  const std::string& rawPath = volume.spec.hostPath->path;
  // The base the volume was made under: the one it recorded, or PV_DIR for a volume without a
  // record. A recorded base must still be one the operator allows.
  std::string base = pvDir;
  if (auto recorded = volume.metadata.annotations.get(kPvDirAnnotation)) {
    if (std::string problem = classPvDirProblem(*recorded); !problem.empty()) {
      LOG_WARNING("refusing to remove %q of volume %s: its base directory %q %s", rawPath,
                  volume.metadata.name, *recorded, problem);
      return Error();
    }
    base = std::string(*recorded);
  }
  // "rm -rf" runs as root on the node with the whole base directory mounted: only a directory
  // strictly below that base may be removed, never the base itself or anything outside it. The
  // check is lexical, so the path must hold nothing that the node would read otherwise ("." and
  // ".." through symbolic links, text after a NUL byte), and rm gets exactly the checked path.
  if (std::string problem = backingPathProblem(base, rawPath); !problem.empty()) {
    LOG_WARNING("refusing to remove %q of volume %s: %s", rawPath, volume.metadata.name, problem);
    return Error();
  }
  const std::string path = cleanPath(rawPath);

  // The node's taints are read now; a node that no longer exists gets no helper pod, which could
  // never run.
  auto nodeRead = pods->GetNode(ctx, node);
  if (!nodeRead.ok() && kube::isNotFound(nodeRead.error())) {
    return deleteOnGoneNode(volume, node, path);
  }
  LOG_INFO("removing backing directory: %s", path);
  RunResult run =
      runOnNode(ctx, node, {"rm", "-rf", path}, tolerationsForNode(node, nodeRead), base);
  if (run.error) LOG_WARNING("failed to remove backing directory: %s", path);
  // A removal pod that never ended may not have run rm at all: the volume stays, so that the
  // deletion is tried again rather than the directory forgotten.
  if (run.unfinished) {
    return newError(format("failed to remove backing directory %s: %s", path, run.error.message()));
  }
  return Error();
}

std::string volumeNodeName(const kube::PersistentVolume& volume) { return hostnameOf(volume); }

}  // namespace ds::dirsmith
