// Wiring of the simulator: state folder, credentials, kubeconfigs, the store, the API server,
// the cluster controllers and the /simulator admin endpoints.
#include "tools/simulator/simulator.h"

#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tools/simulator/apiserver.h"
#include "tools/simulator/certs.h"
#include "tools/simulator/cluster.h"
#include "tools/simulator/store.h"
#include "tools/simulator/util.h"

namespace dirsmith::simulator {
namespace fs = std::filesystem;

// These names appear as "kind" in the answer of /simulator/kubelet-failures. The switch has no
// default, so a compiler with switch warnings on can point out an enumerator added without a name;
// the empty string remains for a value outside the enumeration.
std::string toString(KubeletFailureKind kind) {
  switch (kind) {
    case KubeletFailureKind::kRefused: return "Refused";
    case KubeletFailureKind::kPathEscape: return "PathEscape";
    case KubeletFailureKind::kUnknownCommand: return "UnknownCommand";
    case KubeletFailureKind::kCommandFailed: return "CommandFailed";
    case KubeletFailureKind::kMountFailed: return "MountFailed";
  }
  return "";
}

namespace {

// Turns 24 random bytes into 48 lower-case hex digits, high half first: the byte 0xA7 becomes
// "a7". Throws when RAND_bytes fails, since the buffer would then hold no usable randomness.
std::string randomToken() {
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no randomness for the token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Makes a YAML double-quoted scalar, in which a quote and a backslash need a backslash before
// them: a"b becomes "a\"b". Other characters are copied as they are, so it suits single-line
// values such as paths and tokens.
std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The time goes out as whole milliseconds since the clock's epoch. "seq" is the number a client
// passes back as "since" to read only newer records.
json recordJson(const RequestRecord& r) {
  return {{"seq", r.seq}, {"method", r.method}, {"path", r.path}, {"query", r.query},
          {"contentType", r.contentType}, {"userAgent", r.userAgent}, {"user", r.user},
          {"body", r.body}, {"status", r.status},
          {"time", std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count()}};
}

// The Node object of a simulated node: Ready, labelled with its host name, linux/amd64.
json nodeObject(const std::string& n) {
  // Read once, so that the heartbeat and transition times of a new node are equal.
  std::string now = nowRfc3339();
  // Mind the braces when editing: the JSON library reads a list of pairs that start with a string
  // as an object, so the extra pair of braces around the conditions and addresses is what makes
  // them arrays. No kind is set here; start() names the resource beside the object, and
  // createNode() adds the kind because create() looks the resource up by it.
  return {
      {"metadata", {{"name", n},
                    {"labels", {{"kubernetes.io/hostname", n}, {"kubernetes.io/os", "linux"},
                                {"kubernetes.io/arch", "amd64"}, {"beta.kubernetes.io/os", "linux"},
                                {"beta.kubernetes.io/arch", "amd64"}}}}},
      {"spec", json::object()},
      {"status",
       {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "KubeletReady"},
                         {"message", "kubelet is posting ready status"},
                         {"lastHeartbeatTime", now}, {"lastTransitionTime", now}}}},
        {"addresses", {{{"type", "InternalIP"}, {"address", "127.0.0.1"}}, {{"type", "Hostname"}, {"address", n}}}},
        {"capacity", {{"cpu", "4"}, {"memory", "8Gi"}, {"pods", "110"}}},
        {"allocatable", {{"cpu", "4"}, {"memory", "8Gi"}, {"pods", "110"}}},
        {"nodeInfo", {{"kubeletVersion", "v1.32.0"}, {"operatingSystem", "linux"}, {"architecture", "amd64"},
                      {"containerRuntimeVersion", "simulated://1.0"}}}}}};
}

}  // namespace

// Holds what the public methods and the admin endpoints share. Most of it is filled in by start();
// until then the pointers are null and the state folder is empty.
struct Simulator::Impl {
  explicit Impl(SimulatorOptions o) : options(std::move(o)) {}

  // Returns null for an object without a kind as well as for a failed lookup; create() answers
  // both with 400.
  const ResourceInfo* resourceOf(const json& obj) const {
    std::string kind = obj.value("kind", "");
    const ResourceInfo* r = kind.empty() ? nullptr : findResource(kind);
    return r;
  }

  // Depends on stateDir being set: before start() the result is just the bare relative name.
  std::string path(const std::string& name) const { return (fs::path(stateDir) / name).string(); }

  // Pastes clusterLines and userLines in unchanged, so the caller must indent them by four spaces
  // and end each with a newline; clusterLines may be empty. Cluster and context share one name,
  // which current-context selects. The port comes from apiServer, so that must exist by the time
  // of the call.
  std::string kubeconfigDoc(const std::string& clusterLines, const std::string& userName,
                            const std::string& userLines, const std::string& ns = "default") const {
    std::string server = (pki ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(apiServer->port());
    return "apiVersion: v1\nkind: Config\nclusters:\n- name: dirsmith-simulator\n  cluster:\n    server: " +
           server + "\n" + clusterLines + "users:\n- name: " + userName + "\n  user:\n" + userLines +
           "contexts:\n- name: dirsmith-simulator\n  context:\n    cluster: dirsmith-simulator\n    user: " +
           userName + "\n    namespace: " + ns + "\ncurrent-context: dirsmith-simulator\n";
  }

  // Writes every file that depends on the current token, both at start and after a rotation. The
  // file names must match those kubeconfigPath(), tokenFilePath() and serviceAccountDir() return.
  void writeKubeconfigs() {
    std::string ca = path("ca.crt");
    auto doc = [&](const std::string& clusterLines, const std::string& userName, const std::string& userLines) {
      return kubeconfigDoc(clusterLines, userName, userLines);
    };
    std::string tok;
    {
      // Only the copy is made under the lock, so token() does not have to wait for the file writes
      // below. The mutex is not recursive, so a caller must not hold it here.
      std::lock_guard<std::mutex> l(mu);
      tok = token;
    }
    writeFileAtomic(path("token"), tok, 0600);
    // Has the same three file names as the folder Kubernetes mounts into pods for in-cluster
    // clients: token, namespace and, with TLS, ca.crt. Files that hold a token get mode 0600.
    fs::create_directories(path("serviceaccount"));
    writeFileAtomic(path("serviceaccount/token"), tok, 0600);
    writeFileAtomic(path("serviceaccount/namespace"), "default", 0644);
    if (pki) {
      writeFileAtomic(path("serviceaccount/ca.crt"), pki->caPem(), 0644);
      std::string caLine = "    certificate-authority: " + yamlQuote(ca) + "\n";
      std::string caData = "    certificate-authority-data: " + base64Encode(pki->caPem()) + "\n";
      // Embeds the token itself, so a rotation makes the earlier content stale and this file has
      // to be written again.
      writeFileAtomic(path("kubeconfig-token.yaml"),
                      doc(caLine, "token-user", "    token: " + yamlQuote(tok) + "\n"), 0600);
      // Names the token file instead of holding the token, so a client that rereads that file
      // picks up a rotation without reloading its kubeconfig. The CA is inline here and a path in
      // the other two, which gives clients both forms to handle.
      writeFileAtomic(path("kubeconfig-token-file.yaml"),
                      doc(caData, "token-file-user", "    tokenFile: " + yamlQuote(path("token")) + "\n"), 0600);
      // Refers to the certificate and key that start() has already written; a token rotation does
      // not affect this login.
      writeFileAtomic(path("kubeconfig-client-certificate.yaml"),
                      doc(caLine, "dirsmith-admin",
                          "    client-certificate: " + yamlQuote(path("client.crt")) +
                              "\n    client-key: " + yamlQuote(path("client.key")) + "\n"),
                      0600);
    } else {
      // Without TLS there is no CA to name and no client certificate to present, so a token over
      // plain HTTP is the one login offered.
      writeFileAtomic(path("kubeconfig-plain-http.yaml"),
                      doc("", "token-user", "    token: " + yamlQuote(tok) + "\n"), 0600);
    }
  }

  std::pair<int, std::string> admin(const std::string& method, const std::string& p,
                                    const std::multimap<std::string, std::string>& params,
                                    const std::string& body);

  SimulatorOptions options;
  std::string stateDir;
  // Set only when start() made a temporary folder itself. The destructor deletes the folder just
  // in that case; one given in the options stays, with the node files below it.
  bool ownsStateDir = false;
  // Node name to the canonical path of its root folder, filled by start() from the options.
  std::map<std::string, std::string> nodeRoots;
  // The order of these four matters. Members are destroyed in reverse, so the cluster and the API
  // server go before the store and the key material they were given by reference or pointer.
  std::unique_ptr<Pki> pki;
  std::unique_ptr<Store> store;
  std::unique_ptr<ApiServer> apiServer;
  std::unique_ptr<Cluster> cluster;
  // Lets admin() call public methods such as rotateToken(), so an endpoint does the same as the
  // C++ call.
  Simulator* self = nullptr;

  // Guards token and serviceAccountTokens once the server is running. It is released before calls
  // into the API server and before files are written.
  mutable std::mutex mu;
  std::string token;
  // Keeps one token for each namespace and name, so repeated requests get the same one.
  // rotateToken() leaves these alone.
  std::map<std::pair<std::string, std::string>, std::string> serviceAccountTokens;  // (ns, name) ->
  bool running = false;
};

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->self = this;
}

// Controllers and server are stopped before the folder is removed, so they do not work in it
// meanwhile. The error_code overload keeps a failed removal from throwing out of the destructor.
Simulator::~Simulator() {
  stop();
  if (impl_->ownsStateDir && !impl_->stateDir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->stateDir, ec);
  }
}

// Builds the parts in the order they need each other: folders, keys, token, store, controllers,
// API server and last the kubeconfigs. A call while running does nothing; running is set only
// after every step has succeeded.
void Simulator::start() {
  Impl& d = *impl_;
  if (d.running) return;
  SimulatorOptions& o = d.options;
  // Checked before anything is written, because each name becomes a folder name below the state
  // folder.
  for (const auto& n : o.nodes) {
    if (!isDnsSubdomain(n)) throw std::invalid_argument("invalid node name: " + n);
  }
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X's in place,
  // which is why it gets the string's own buffer and why tmpl holds the real path afterwards.
  if (o.stateDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dirsmith-simulator-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a state folder in " + tmpl);
    d.stateDir = tmpl;
    d.ownsStateDir = true;
  } else {
    // The folder has to exist before canonical() can resolve it. The absolute result keeps the
    // paths written into kubeconfigs valid whatever a client's working directory is.
    fs::create_directories(o.stateDir);
    d.stateDir = fs::canonical(o.stateDir).string();
  }
  for (const auto& n : o.nodes) {
    fs::path root = fs::path(d.stateDir) / "nodes" / n;
    fs::create_directories(root);
    // Resolved separately, since a temporary state folder is not made canonical above and TMPDIR
    // may lead through a symbolic link.
    d.nodeRoots[n] = fs::canonical(root).string();
  }
  if (o.tls) {
    // From here on a non-null pki means TLS: the URLs, the kubeconfigs and the path getters test
    // it rather than the option. Only the client's private key goes to disk, readable by the owner
    // alone.
    d.pki = Pki::generate();
    writeFileAtomic(d.path("ca.crt"), d.pki->caPem(), 0644);
    writeFileAtomic(d.path("server.crt"), d.pki->serverCertPem(), 0644);
    writeFileAtomic(d.path("client.crt"), d.pki->clientCertPem(), 0644);
    writeFileAtomic(d.path("client.key"), d.pki->clientKeyPem(), 0600);
  }
  d.token = randomToken();
  StoreOptions storeOptions;
  storeOptions.seed = o.seed;
  storeOptions.maxHistory = o.maxHistory;
  storeOptions.autoCreateNamespaces = o.autoCreateNamespaces;
  storeOptions.protectionFinalizers = o.protectionFinalizers;
  d.store = std::make_unique<Store>(storeOptions);
  const ResourceInfo& nsRes = *findResource("namespaces");
  std::vector<std::string> namespaces = {"default", "kube-system", "kube-public", "kube-node-lease"};
  namespaces.insert(namespaces.end(), o.namespaces.begin(), o.namespaces.end());
  // The results are not checked, unlike those of the nodes below, so a namespace the store refuses
  // does not stop the start.
  for (const auto& ns : namespaces) d.store->create(nsRes, "", json{{"metadata", {{"name", ns}}}});
  const ResourceInfo& nodeRes = *findResource("nodes");
  for (const auto& n : o.nodes) {
    json node = nodeObject(n);
    auto r = d.store->create(nodeRes, "", node);
    if (!r.ok()) throw std::runtime_error("cannot create node " + n + ": " + r.status.message);
  }
  ClusterConfig cc;
  cc.nodeRoots = d.nodeRoots;
  cc.podStartDelay = o.podStartDelay;
  cc.podRunDelay = o.podRunDelay;
  cc.podTerminationDelay = o.podTerminationDelay;
  cc.privateRegistries.insert(o.privateRegistries.begin(), o.privateRegistries.end());
  cc.imagePullBackOff = o.imagePullBackOff;
  cc.volumeControllerDelay = o.volumeControllerDelay;
  cc.eventTtl = o.eventTtl;
  d.cluster = std::make_unique<Cluster>(*d.store, cc);
  // The controllers run before the port opens, so the admin endpoints always find them.
  d.cluster->start();
  ApiServerConfig cfg;
  cfg.bookmarkInterval = o.bookmarkInterval;
  cfg.defaultWatchTimeout = o.defaultWatchTimeout;
  cfg.tokenUser = o.tokenUser;
  cfg.maxRequestLog = o.maxRequestLog;
  cfg.endpointsWarning = o.endpointsWarning;
  d.apiServer = std::make_unique<ApiServer>(*d.store, d.pki.get(), cfg);
  // The token and the admin handler are set before the port opens, so the first request already
  // finds them. The handler may hold a reference to d because the server is itself a member of d.
  d.apiServer->setToken(d.token);
  d.apiServer->setAdminHandler([&d](const std::string& m, const std::string& p,
                                    const std::multimap<std::string, std::string>& params,
                                    const std::string& body) { return d.admin(m, p, params, body); });
  d.apiServer->start(o.port);
  // Comes after the server's start because the files contain its port.
  d.writeKubeconfigs();
  d.running = true;
}

// Stops the activity but keeps the objects, so the store can still be read afterwards. The null
// checks cover a simulator that was never started; the destructor calls this again after an
// explicit stop.
void Simulator::stop() {
  Impl& d = *impl_;
  if (d.cluster) d.cluster->stop();
  if (d.apiServer) d.apiServer->stop();
  d.running = false;
}

uint16_t Simulator::port() const { return impl_->apiServer ? impl_->apiServer->port() : 0; }

std::string Simulator::baseUrl() const {
  return (impl_->pki ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

const std::string& Simulator::stateDir() const { return impl_->stateDir; }

// Returns an empty string for a login the current scheme lacks: with TLS that is kPlainHttp,
// without it the other three. It does not check that the file exists.
std::string Simulator::kubeconfigPath(AuthMode mode) const {
  bool tls = impl_->pki != nullptr;
  switch (mode) {
    case AuthMode::kToken: return tls ? impl_->path("kubeconfig-token.yaml") : "";
    case AuthMode::kTokenFile: return tls ? impl_->path("kubeconfig-token-file.yaml") : "";
    case AuthMode::kClientCertificate: return tls ? impl_->path("kubeconfig-client-certificate.yaml") : "";
    case AuthMode::kPlainHttp: return tls ? "" : impl_->path("kubeconfig-plain-http.yaml");
  }
  return "";
}

std::string Simulator::caCertPath() const { return impl_->pki ? impl_->path("ca.crt") : ""; }
std::string Simulator::clientCertPath() const { return impl_->pki ? impl_->path("client.crt") : ""; }
std::string Simulator::clientKeyPath() const { return impl_->pki ? impl_->path("client.key") : ""; }
std::string Simulator::tokenFilePath() const { return impl_->path("token"); }
std::string Simulator::serviceAccountDir() const { return impl_->path("serviceaccount"); }

std::string Simulator::token() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->token;
}

// Needs a started simulator. The inner block ends the lock before writeKubeconfigs(), which takes
// the same mutex and would otherwise deadlock. The server learns the new token first, so the files
// do not name one it has yet to be told about.
std::string Simulator::rotateToken() {
  std::string t = randomToken();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->token = t;
  }
  impl_->apiServer->setToken(t);
  impl_->writeKubeconfigs();
  return t;
}

std::string Simulator::serviceAccountToken(const std::string& ns, const std::string& name) {
  // The names end up in a file name and a user name: only what the API server accepts.
  if (!isDnsLabel(ns)) throw std::invalid_argument("invalid namespace name: " + ns);
  // A service account name may contain dots, unlike a namespace name, hence the wider check.
  if (!isDnsSubdomain(name)) throw std::invalid_argument("invalid service account name: " + name);
  if (!impl_->apiServer) throw std::logic_error("serviceAccountToken before start()");
  std::string t;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // The lookup inserts an empty string for a new pair, which marks that a token is still to be
    // made. A second call finds it filled and returns the same token; registering it with the
    // server again happens on each call.
    std::string& slot = impl_->serviceAccountTokens[{ns, name}];
    if (slot.empty()) slot = randomToken();
    t = slot;
  }
  impl_->apiServer->addServiceAccountToken(t, ns, name);
  return t;
}

// Getting the token first also validates both names before they become part of a path: "apps" and
// "builder" give kubeconfig-sa-apps-builder.yaml. The context's namespace is the account's own,
// not "default".
std::string Simulator::kubeconfigForServiceAccount(const std::string& ns, const std::string& name) {
  std::string tok = serviceAccountToken(ns, name);
  Impl& d = *impl_;
  std::string clusterLines = d.pki ? "    certificate-authority: " + yamlQuote(d.path("ca.crt")) + "\n" : "";
  std::string file = d.path("kubeconfig-sa-" + ns + "-" + name + ".yaml");
  writeFileAtomic(file, d.kubeconfigDoc(clusterLines, "serviceaccount-" + ns + "-" + name,
                                        "    token: " + yamlQuote(tok) + "\n", ns),
                  0600);
  return file;
}

// Adds only the API object. It makes no folder and no nodeRoots entry, so nodeRoot() returns an
// empty string for a name that was not in the options.
ApiResult Simulator::createNode(const std::string& name) {
  return create(withKindJson(*findResource("nodes"), nodeObject(name)));
}

std::string Simulator::nodeRoot(const std::string& node) const {
  auto it = impl_->nodeRoots.find(node);
  return it == impl_->nodeRoots.end() ? "" : it->second;
}

// Writes straight to the store, so these calls do not pass through the API server and its injected
// faults. A namespaced object with a missing or empty namespace goes to "default".
ApiResult Simulator::create(const json& object) {
  const ResourceInfo* r = impl_->resourceOf(object);
  if (!r) return {400, Status::badRequest("object has no known kind").toJson()};
  std::string ns = object.value("metadata", json::object()).value("namespace", "");
  if (r->namespaced && ns.empty()) ns = "default";
  auto res = impl_->store->create(*r, ns, object);
  if (!res.ok()) return {res.status.code, res.status.toJson()};
  return {201, withKindJson(*r, res.value->obj)};
}

// An unknown resource gives the 404 for an unknown path, and the namespace is ignored for
// cluster-scoped resources.
ApiResult Simulator::get(const std::string& resource, const std::string& ns, const std::string& name) {
  const ResourceInfo* r = findResource(resource);
  if (!r) return {404, Status::pathNotFound().toJson()};
  auto res = impl_->store->get(*r, r->namespaced ? ns : "", name);
  if (!res.ok()) return {res.status.code, res.status.toJson()};
  return {200, withKindJson(*r, res.value->obj)};
}

namespace {
// Shared by update() and updateStatus(), which differ only in the flag handed to the store. The
// target is taken from the object's own kind, namespace and name.
ApiResult updateWith(Store& store, const json& object, bool statusOnly) {
  const ResourceInfo* r = findResource(object.value("kind", ""));
  if (!r) return {400, Status::badRequest("object has no known kind").toJson()};
  const json meta = object.value("metadata", json::object());
  std::string ns = r->namespaced ? meta.value("namespace", "default") : "";
  auto res = store.update(*r, ns, meta.value("name", ""), object, statusOnly);
  if (!res.ok()) return {res.status.code, res.status.toJson()};
  return {200, withKindJson(*r, res.value->obj)};
}
}  // namespace

ApiResult Simulator::update(const json& object) { return updateWith(*impl_->store, object, false); }
ApiResult Simulator::updateStatus(const json& object) { return updateWith(*impl_->store, object, true); }

ApiResult Simulator::remove(const std::string& resource, const std::string& ns, const std::string& name,
                            std::optional<int64_t> gracePeriodSeconds) {
  const ResourceInfo* r = findResource(resource);
  if (!r) return {404, Status::pathNotFound().toJson()};
  bool deleted = false;
  auto res = impl_->store->remove(*r, r->namespaced ? ns : "", name, gracePeriodSeconds, std::nullopt,
                                  std::nullopt, &deleted);
  if (!res.ok()) return {res.status.code, res.status.toJson()};
  return {200, withKindJson(*r, res.value->obj)};
}

// An unknown resource gives an empty list, so a caller cannot tell it from one without objects.
std::vector<json> Simulator::list(const std::string& resource, const std::string& ns) {
  std::vector<json> out;
  const ResourceInfo* r = findResource(resource);
  if (!r) return out;
  ListOptions opt;
  opt.ns = r->namespaced ? ns : "";
  auto res = impl_->store->list(*r, opt);
  for (const auto& e : res.value.items) out.push_back(withKindJson(*r, e->obj));
  return out;
}

// The predicate gets a null JSON value when the object cannot be read, so it can also wait for a
// deletion. It runs before the deadline is checked, so even a zero timeout tests once.
bool Simulator::waitFor(const std::string& resource, const std::string& ns, const std::string& name,
                        const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    ApiResult r = get(resource, ns, name);
    if (pred(r.ok() ? r.body : json())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The version is read after the object, so a change in between goes unnoticed by the wait: if
    // get() saw version 10 and a write made it 11, the wait starts from 11. The 50 ms cap bounds
    // that delay, as the loop then reads again.
    uint64_t rv = impl_->store->currentRv();
    impl_->store->waitForChange(rv, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

uint64_t Simulator::resourceVersion() const { return impl_->store->currentRv(); }

// This and the other fault and request-log calls go directly to the API server, so they need
// start() to have run.
void Simulator::addErrorRule(const ErrorRule& rule) { impl_->apiServer->addErrorRule(rule); }
void Simulator::setLatency(std::chrono::milliseconds latency) { impl_->apiServer->setLatency(latency); }
void Simulator::dropWatches() { impl_->apiServer->dropWatches(); }
void Simulator::refuseConnections(std::chrono::milliseconds duration) {
  impl_->apiServer->refuseConnections(duration);
}
uint64_t Simulator::compact() { return impl_->store->compact(); }
void Simulator::forbid(const std::string& resource, const std::string& verb) {
  impl_->apiServer->forbid(resource, verb);
}
void Simulator::clearFaults() { impl_->apiServer->clearFaults(); }
std::vector<RequestRecord> Simulator::requests() const { return impl_->apiServer->requests(); }
void Simulator::clearRequests() { impl_->apiServer->clearRequests(); }
std::map<std::string, int> Simulator::peakRequestRates() const { return impl_->apiServer->peakRequestRates(); }
std::vector<KubeletFailure> Simulator::kubeletFailures() const {
  return impl_->cluster ? impl_->cluster->failures() : std::vector<KubeletFailure>{};
}

// Returns the HTTP status and the JSON body. Paths are tried in turn; those before the POST check
// handle their own methods, those after it change state or hand out tokens.
std::pair<int, std::string> Simulator::Impl::admin(const std::string& method, const std::string& p,
                                                   const std::multimap<std::string, std::string>& params,
                                                   const std::string& body) {
  // Returns a copy of the value or of the default. If a key is given more than once, which of its
  // values is found is unspecified.
  auto paramOr = [&](const char* k, const std::string& def) {
    auto it = params.find(k);
    return it == params.end() ? def : it->second;
  };
  auto ok = [](json j) { return std::make_pair(200, j.dump()); };
  auto bad = [](const std::string& m) { return std::make_pair(400, Status::badRequest(m).toJson().dump()); };
  try {
    if (p == "/simulator/info" && method == "GET") {
      json nodes = json::object();
      for (const auto& [n, r] : nodeRoots) nodes[n] = r;
      // Resource versions are sent as strings, as in the Kubernetes API, so a reader that keeps
      // numbers as doubles loses no digits.
      return ok({{"server", self->baseUrl()}, {"stateDir", stateDir}, {"nodes", nodes},
                 {"resourceVersion", std::to_string(store->currentRv())},
                 {"compactedResourceVersion", std::to_string(store->compactedRv())}});
    }
    if (p == "/simulator/requests") {
      if (method == "DELETE") {
        apiServer->clearRequests();
        return ok(json::object());
      }
      // The bound is exclusive: since=12 returns records from 13 on, so a client can pass the last
      // number it saw. Text that does not start with a number makes stoull throw, which ends as a
      // 400.
      uint64_t since = std::stoull(paramOr("since", "0"));
      json arr = json::array();
      for (const auto& r : apiServer->requests()) {
        if (r.seq > since) arr.push_back(recordJson(r));
      }
      return ok(arr);
    }
    if (p == "/simulator/rates") return ok(apiServer->peakRequestRates());
    if (p == "/simulator/kubelet-failures") {
      json arr = json::array();
      for (const auto& f : cluster->failures()) {
        arr.push_back({{"node", f.node}, {"namespace", f.namespace_}, {"pod", f.pod},
                       {"kind", toString(f.kind)}, {"message", f.message}, {"command", f.command}});
      }
      return ok(arr);
    }
    // Applies to unknown paths too: a GET on one gets 405, and only a POST reaches the 404 at the
    // end.
    if (method != "POST") return {405, Status{405, "MethodNotAllowed", "use POST", json::object(), ""}.toJson().dump()};
    if (p == "/simulator/faults/errors") {
      // An empty body counts as an empty object and so gives a rule with all the defaults below:
      // "*" for verb and resource, rate 1.0 and code 500.
      json j = json::parse(body.empty() ? "{}" : body);
      ErrorRule r;
      r.verb = j.value("verb", "*");
      r.resource = j.value("resource", "*");
      r.rate = j.value("rate", 1.0);
      r.code = j.value("code", 500);
      r.retryAfterSeconds = j.value("retryAfterSeconds", 1);
      // When absent, the field keeps the default ErrorRule gives it.
      if (j.contains("remaining")) r.remaining = j["remaining"].get<int>();
      apiServer->addErrorRule(r);
      return ok(json::object());
    }
    if (p == "/simulator/faults/latency") {
      apiServer->setLatency(std::chrono::milliseconds(std::stoll(paramOr("ms", "0"))));
      return ok(json::object());
    }
    if (p == "/simulator/faults/forbid") {
      apiServer->forbid(paramOr("resource", "*"), paramOr("verb", "*"));
      return ok(json::object());
    }
    if (p == "/simulator/faults/drop-watches") {
      apiServer->dropWatches();
      return ok(json::object());
    }
    if (p == "/simulator/faults/refuse") {
      // The close waits a moment so that this answer still gets out.
      apiServer->refuseConnections(std::chrono::milliseconds(std::stoll(paramOr("ms", "1000"))),
                                   std::chrono::milliseconds(100));
      return ok(json::object());
    }
    if (p == "/simulator/faults/compact") {
      return ok({{"compactedResourceVersion", std::to_string(store->compact())}});
    }
    if (p == "/simulator/faults/clear") {
      apiServer->clearFaults();
      return ok(json::object());
    }
    if (p == "/simulator/token/rotate") return ok({{"token", self->rotateToken()}});
    if (p == "/simulator/serviceaccounts/token") {
      std::string ns = paramOr("namespace", ""), name = paramOr("name", "");
      return ok({{"token", self->serviceAccountToken(ns, name)},
                 {"kubeconfig", self->kubeconfigForServiceAccount(ns, name)}});
    }
  } catch (const std::exception& e) {
    // Bad numbers, malformed JSON and refused names all arrive here as exceptions and become a 400
    // with their message; so does a failure on the simulator's own side, such as an exception
    // while writing a kubeconfig.
    return bad(e.what());
  }
  return {404, Status::pathNotFound().toJson().dump()};
}

}  // namespace dirsmith::simulator
