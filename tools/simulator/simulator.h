// A small in-process Kubernetes cluster for tests, demos and benchmarks.
//
// `Simulator` serves the part of the Kubernetes REST API that dirsmith uses (core v1 pods,
// persistentvolumes, persistentvolumeclaims, nodes, events, endpoints, namespaces and
// storage.k8s.io/v1 storageclasses) and the kinds its deployment manifests create (configmaps,
// serviceaccounts, services and apps/v1 deployments - these two stored only - and the
// rbac.authorization.k8s.io/v1 roles, clusterroles and their bindings) over HTTPS or plain HTTP
// on 127.0.0.1, and plays the cluster's own controllers: a volume controller that binds claims to
// volumes, a scheduler and one kubelet per simulated node that runs helper-pod commands for real
// inside the node's root folder (stateDir/nodes/<node>).
//
// Thread-safety: every public method may be called from any thread once start() has returned,
// except start() and stop() themselves, which belong to the owner. The destructor stops the
// server and joins every thread it started.
//
// Authorization: the admin token and the client certificate may do anything. Service-account
// tokens (serviceAccountToken) are held to RBAC: their requests are allowed only as the stored
// ClusterRoleBindings and RoleBindings grant, and are answered 403 otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dirsmith::simulator {

struct SimulatorOptions {
  // Folder for certificates, kubeconfigs, tokens and the node roots. Created when missing.
  // Empty: a fresh folder under $TMPDIR (or /tmp), removed again by the destructor.
  std::string stateDir;
  // Simulated nodes; each gets a Node object and a root folder stateDir/nodes/<name>.
  std::vector<std::string> nodes = {"node-a"};
  bool tls = true;        // false: plain HTTP (bearer token still required)
  uint16_t port = 0;      // 0: any free port on 127.0.0.1
  uint64_t seed = 1;      // names, uids, fault draws and scheduling choices derive from it
  // Kubelet: Pending -> Running after podStartDelay, Running -> Succeeded/Failed after podRunDelay.
  std::chrono::milliseconds podStartDelay{200};
  std::chrono::milliseconds podRunDelay{200};
  // How long the kubelet takes to finish a graceful pod deletion (gracePeriodSeconds > 0).
  std::chrono::milliseconds podTerminationDelay{100};
  // Delay before the volume controller acts on a changed claim or volume.
  std::chrono::milliseconds volumeControllerDelay{50};
  // Interval of BOOKMARK events on watches that allow them.
  std::chrono::milliseconds bookmarkInterval{1000};
  // Watch length when the client gives no timeoutSeconds.
  std::chrono::seconds defaultWatchTimeout{1800};
  // Events are removed this long after their last write, as a real server expires them.
  std::chrono::seconds eventTtl{3600};
  // Registries (the host part of an image name, e.g. "registry.example") whose images the
  // kubelets pull only with an image pull secret of the pod: a Secret of type
  // kubernetes.io/dockerconfigjson (or dockercfg) in the pod's namespace. Until one exists the
  // container waits in ErrImagePull and ImagePullBackOff, tried again every imagePullBackOff.
  std::vector<std::string> privateRegistries;
  std::chrono::milliseconds imagePullBackOff{500};
  // Watch history kept in memory; older versions become "too old" (410).
  size_t maxHistory = 50000;
  // Namespaces that exist at start besides default, kube-system, kube-public, kube-node-lease.
  std::vector<std::string> namespaces;
  // Creating an object in a missing namespace creates the namespace instead of failing 404.
  bool autoCreateNamespaces = false;
  // Add the kubernetes.io/pvc-protection and kubernetes.io/pv-protection finalizers, as the
  // admission plugins of a real cluster do, and remove them as its protection controllers do.
  bool protectionFinalizers = true;
  // User name behind the bearer token (the client certificate's user is "dirsmith-admin").
  std::string tokenUser = "system:serviceaccount:kube-system:dirsmith";
  // Request log entries kept (oldest dropped first).
  size_t maxRequestLog = 100000;
  // When set, every answer on core v1 Endpoints carries the header `Warning: 299 - "<text>"`, as
  // a real server does from Kubernetes 1.33 on (the resource is deprecated there).
  std::string endpointsWarning;
};

enum class AuthMode {
  kToken,              // bearer token written inline in the kubeconfig
  kTokenFile,          // bearer token read from stateDir/token (rewritten by rotateToken)
  kClientCertificate,  // client certificate signed by the simulator's CA
  kPlainHttp,          // http:// server with the inline token (only when tls is false)
};

// Result of an object operation: code 2xx with the object, or the error code with a Status body.
struct ApiResult {
  int code = 0;
  nlohmann::json body;
  bool ok() const { return code >= 200 && code < 300; }
};

// One injected failure rule. Requests matching verb and resource fail with `code` at `rate`
// (0..1), at most `remaining` times when it is set.
struct ErrorRule {
  std::string verb = "*";      // get, list, watch, create, update, patch, delete, deletecollection
  std::string resource = "*";  // plural resource name, e.g. "persistentvolumes"
  double rate = 1.0;
  int code = 500;              // 500, 503, 504 or 429
  int retryAfterSeconds = 1;   // for 429 (sent as Retry-After)
  std::optional<int> remaining;
};

struct RequestRecord {
  uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;        // raw query string, without '?'
  std::string contentType;
  std::string userAgent;
  std::string user;         // authenticated user; empty when unauthenticated
  std::string body;
  int status = 0;
  std::chrono::system_clock::time_point time;
};

enum class KubeletFailureKind {
  kRefused,         // the shell would expand or interpret something (metacharacter, $, glob, ...)
  kPathEscape,      // a path leaves the mounted folder (.., symlink, not under any mount)
  kUnknownCommand,  // a program or form the kubelet does not run
  kCommandFailed,   // a known command that failed (exists, missing, busy, read-only, ...)
  kMountFailed,     // a hostPath volume could not be prepared
};

struct KubeletFailure {
  std::string node;
  std::string namespace_;
  std::string pod;
  KubeletFailureKind kind = KubeletFailureKind::kCommandFailed;
  std::string message;
  std::vector<std::string> command;
};

std::string toString(KubeletFailureKind kind);

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Generates credentials, writes kubeconfigs, creates nodes and namespaces, binds the port and
  // starts serving. Throws std::runtime_error when the port cannot be bound.
  void start();
  // Stops serving and joins all threads. Idempotent; the destructor calls it.
  void stop();

  uint16_t port() const;
  std::string baseUrl() const;  // https://127.0.0.1:PORT or http://127.0.0.1:PORT
  const std::string& stateDir() const;
  std::string kubeconfigPath(AuthMode mode) const;  // empty when the mode is not served
  std::string caCertPath() const;
  std::string clientCertPath() const;
  std::string clientKeyPath() const;
  std::string tokenFilePath() const;
  // stateDir/serviceaccount with token, ca.crt and namespace, laid out as inside a pod.
  std::string serviceAccountDir() const;
  std::string token() const;
  // Issues a new bearer token; the old one is refused from now on. Rewrites the token file and
  // the kubeconfigs that carry the token.
  std::string rotateToken();
  // A bearer token for the service account NS/NAME (the same one on every call). Its requests
  // are made as user "system:serviceaccount:NS:NAME" with the groups system:serviceaccounts,
  // system:serviceaccounts:NS and system:authenticated, are authorized by RBAC, and are refused
  // (401) while the ServiceAccount object does not exist. Throws std::invalid_argument for
  // names that are not DNS labels / subdomains.
  std::string serviceAccountToken(const std::string& ns, const std::string& name);
  // Writes stateDir/kubeconfig-sa-NS-NAME.yaml with that token (context namespace NS) and
  // returns its path.
  std::string kubeconfigForServiceAccount(const std::string& ns, const std::string& name);
  std::string nodeRoot(const std::string& node) const;
  // Creates the Node object of a simulated node again after it was deleted, as a new machine
  // joining under the same name (a new UID; its root folder is kept). A node deleted with
  // remove("nodes", "", name) is gone as in a cluster: the scheduler no longer sees it, and the
  // pods bound to it are deleted at once by the pod garbage collector after podTerminationDelay.
  // Only nodes named in the options have a kubelet.
  ApiResult createNode(const std::string& name);

  // Object access on the store, bypassing HTTP, authentication and faults. `resource` is a
  // plural resource ("pods") or a kind ("Pod"); `ns` is ignored for cluster-scoped kinds.
  ApiResult create(const nlohmann::json& object);
  ApiResult get(const std::string& resource, const std::string& ns, const std::string& name);
  ApiResult update(const nlohmann::json& object);        // honours metadata.resourceVersion
  ApiResult updateStatus(const nlohmann::json& object);  // replaces only .status
  ApiResult remove(const std::string& resource, const std::string& ns, const std::string& name,
                   std::optional<int64_t> gracePeriodSeconds = std::nullopt);
  // Items carry kind and apiVersion (unlike list items on the wire). ns empty: all namespaces.
  std::vector<nlohmann::json> list(const std::string& resource, const std::string& ns = "");
  // Polls the stored object until `pred` holds (a missing object is passed as null).
  bool waitFor(const std::string& resource, const std::string& ns, const std::string& name,
               const std::function<bool(const nlohmann::json&)>& pred,
               std::chrono::milliseconds timeout);
  uint64_t resourceVersion() const;

  // Fault injection; takes effect for the next request.
  void addErrorRule(const ErrorRule& rule);
  void setLatency(std::chrono::milliseconds latency);
  void dropWatches();                           // ends every open watch now, abruptly
  void refuseConnections(std::chrono::milliseconds duration);  // closes the port, reopens later
  uint64_t compact();                           // returns the compaction point
  // 403 for `verb` ("*" for any) on `resource`, as when the caller lacks permissions.
  void forbid(const std::string& resource, const std::string& verb = "*");
  void clearFaults();

  // Records of requests (discovery included; /simulator admin requests excluded).
  std::vector<RequestRecord> requests() const;
  void clearRequests();
  // Highest number of requests seen within any 1-second window, per API group ("" is core).
  std::map<std::string, int> peakRequestRates() const;
  std::vector<KubeletFailure> kubeletFailures() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dirsmith::simulator
