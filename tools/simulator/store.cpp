// Store semantics follow the API server's generic registry: server-filled metadata, optimistic
// concurrency on resourceVersion, deletion through finalizers, and the create-time defaults and
// admission steps of a real cluster that clients can observe (claim default class, protection
// finalizers, initial phases).
#include "tools/simulator/store.h"

#include <algorithm>
#include <ctime>

#include "tools/simulator/util.h"

namespace dirsmith::simulator {
namespace {

constexpr char kNameChars[] = "bcdfghjklmnpqrstvwxz2456789";
constexpr char kPvcProtection[] = "kubernetes.io/pvc-protection";
constexpr char kPvProtection[] = "kubernetes.io/pv-protection";

std::vector<ResourceInfo> makeResources() {
  std::vector<ResourceInfo> r;
  r.push_back({"", "v1", "pods", "Pod", "pod", true, true, false, {"po"},
               {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName",
                "spec.serviceAccountName", "status.phase", "status.podIP",
                "status.nominatedNodeName"}});
  r.push_back({"", "v1", "persistentvolumes", "PersistentVolume", "persistentvolume", false, true,
               false, {"pv"}, {}});
  r.push_back({"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim",
               "persistentvolumeclaim", true, true, false, {"pvc"}, {}});
  r.push_back({"", "v1", "nodes", "Node", "node", false, true, false, {"no"},
               {"spec.unschedulable"}});
  r.push_back({"", "v1", "events", "Event", "event", true, false, true, {"ev"},
               {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                "involvedObject.uid", "involvedObject.apiVersion",
                "involvedObject.resourceVersion", "involvedObject.fieldPath", "reason",
                "reportingComponent", "source", "type"}});
  r.push_back({"", "v1", "endpoints", "Endpoints", "endpoints", true, false, true, {"ep"}, {}});
  r.push_back({"", "v1", "namespaces", "Namespace", "namespace", false, true, false, {"ns"},
               {"status.phase"}});
  r.push_back({"", "v1", "configmaps", "ConfigMap", "configmap", true, false, false, {"cm"}, {}});
  r.push_back({"", "v1", "serviceaccounts", "ServiceAccount", "serviceaccount", true, false, false,
               {"sa"}, {}});
  // Stored only: nothing routes traffic to a Service.
  r.push_back({"", "v1", "services", "Service", "service", true, true, false, {"svc"}, {}});
  // Stored only: nothing runs a Deployment's pods.
  r.push_back({"apps", "v1", "deployments", "Deployment", "deployment", true, true, false,
               {"deploy"}, {}});
  r.push_back({"rbac.authorization.k8s.io", "v1", "clusterroles", "ClusterRole", "clusterrole",
               false, false, false, {}, {}});
  r.push_back({"rbac.authorization.k8s.io", "v1", "clusterrolebindings", "ClusterRoleBinding",
               "clusterrolebinding", false, false, false, {}, {}});
  r.push_back({"rbac.authorization.k8s.io", "v1", "roles", "Role", "role", true, false, false, {}, {}});
  r.push_back({"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", "rolebinding", true,
               false, false, {}, {}});
  r.push_back({"storage.k8s.io", "v1", "storageclasses", "StorageClass", "storageclass", false,
               false, false, {"sc"}, {}});
  return r;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const json& metaOf(const json& obj) {
  static const json empty = json::object();
  auto it = obj.find("metadata");
  return it != obj.end() && it->is_object() ? *it : empty;
}

std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool hasFinalizers(const json& obj) {
  const json& m = metaOf(obj);
  auto it = m.find("finalizers");
  return it != m.end() && it->is_array() && !it->empty();
}

void addFinalizer(json& obj, const std::string& f) {
  json& fin = obj["metadata"]["finalizers"];
  if (!fin.is_array()) fin = json::array();
  if (std::find(fin.begin(), fin.end(), f) == fin.end()) fin.push_back(f);
}

std::string timeAfter(int64_t seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct FieldError {
  std::string field;
  std::string type;  // "Required value", "Invalid value: ...", "Forbidden: ..."
  std::string reason;
};

Status invalidStatus(const ResourceInfo& res, const std::string& name,
                     const std::vector<FieldError>& errs) {
  std::string joined;
  json causes = json::array();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) joined += ", ";
    joined += errs[i].field + ": " + errs[i].type;
    causes.push_back({{"reason", errs[i].reason}, {"message", errs[i].type}, {"field", errs[i].field}});
  }
  Status s;
  s.code = 422;
  s.reason = "Invalid";
  s.message = res.kind + " \"" + name + "\" is invalid: " + (errs.size() > 1 ? "[" + joined + "]" : joined);
  s.details = {{"name", name}, {"group", res.group}, {"kind", res.kind}, {"causes", causes}};
  if (res.group.empty()) s.details.erase("group");
  return s;
}

bool nonEmptyObject(const json& parent, const char* key) {
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() && !it->empty();
}
bool nonEmptyArray(const json& parent, const char* key) {
  auto it = parent.find(key);
  return it != parent.end() && it->is_array() && !it->empty();
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

FieldError unsupported(const std::string& field, const std::string& value,
                       const std::vector<std::string>& supported) {
  std::string list;
  for (const auto& v : supported) list += (list.empty() ? "" : ", ") + quoted(v);
  return {field, "Unsupported value: " + quoted(value) + ": supported values: " + list, "FieldValueNotSupported"};
}

size_t listSize(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

// Rules of a Role or ClusterRole: each needs verbs, and either resources with API groups or (in
// a ClusterRole only) non-resource URLs.
void validateRules(const ResourceInfo& res, const json& obj, std::vector<FieldError>& errs) {
  auto it = obj.find("rules");
  if (it == obj.end() || !it->is_array()) return;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& rule = (*it)[i];
    std::string p = "rules[" + std::to_string(i) + "]";
    if (!rule.is_object()) continue;
    if (listSize(rule, "verbs") == 0) {
      errs.push_back({p + ".verbs", "Required value: verbs must contain at least one value", "FieldValueRequired"});
    }
    bool urls = listSize(rule, "nonResourceURLs") > 0;
    bool resources = listSize(rule, "resources") > 0;
    if (urls && res.namespaced) {
      errs.push_back({p + ".nonResourceURLs", "Invalid value: namespaced rules cannot apply to non-resource URLs",
                      "FieldValueInvalid"});
    } else if (urls && resources) {
      errs.push_back({p + ".nonResourceURLs", "Invalid value: rules cannot apply to both regular resources and "
                      "non-resource URLs", "FieldValueInvalid"});
    } else if (!urls) {
      if (listSize(rule, "apiGroups") == 0) {
        errs.push_back({p + ".apiGroups", "Required value: resource rules must supply at least one api group",
                        "FieldValueRequired"});
      }
      if (!resources) {
        errs.push_back({p + ".resources", "Required value: resource rules must supply at least one resource",
                        "FieldValueRequired"});
      }
    }
  }
}

void validateBinding(const ResourceInfo& res, const json& obj, std::vector<FieldError>& errs) {
  const json ref = obj.contains("roleRef") && obj["roleRef"].is_object() ? obj["roleRef"] : json::object();
  std::vector<std::string> kinds = res.namespaced ? std::vector<std::string>{"Role", "ClusterRole"}
                                                  : std::vector<std::string>{"ClusterRole"};
  if (std::find(kinds.begin(), kinds.end(), str(ref, "kind")) == kinds.end()) {
    errs.push_back(unsupported("roleRef.kind", str(ref, "kind"), kinds));
  }
  if (str(ref, "apiGroup") != "rbac.authorization.k8s.io") {
    errs.push_back(unsupported("roleRef.apiGroup", str(ref, "apiGroup"), {"rbac.authorization.k8s.io"}));
  }
  if (str(ref, "name").empty()) errs.push_back({"roleRef.name", "Required value", "FieldValueRequired"});
  auto it = obj.find("subjects");
  if (it == obj.end() || !it->is_array()) return;
  for (size_t i = 0; i < it->size(); ++i) {
    const json& s = (*it)[i];
    std::string p = "subjects[" + std::to_string(i) + "]";
    if (!s.is_object()) continue;
    std::string kind = str(s, "kind");
    if (kind != "ServiceAccount" && kind != "User" && kind != "Group") {
      errs.push_back(unsupported(p + ".kind", kind, {"ServiceAccount", "User", "Group"}));
    }
    if (str(s, "name").empty()) errs.push_back({p + ".name", "Required value", "FieldValueRequired"});
    // A RoleBinding's service account defaults to the binding's namespace; a cluster-wide binding
    // has none to offer.
    if (kind == "ServiceAccount" && !res.namespaced && str(s, "namespace").empty()) {
      errs.push_back({p + ".namespace", "Required value", "FieldValueRequired"});
    }
  }
}

// A Deployment must select the pods of its own template, and the template must be a pod.
void validateDeployment(const json& spec, std::vector<FieldError>& errs) {
  const json sel = spec.contains("selector") && spec["selector"].is_object() ? spec["selector"] : json::object();
  const json tmpl = spec.contains("template") && spec["template"].is_object() ? spec["template"] : json::object();
  const json tmeta = metaOf(tmpl);
  const json labels = tmeta.contains("labels") && tmeta["labels"].is_object() ? tmeta["labels"] : json::object();
  if (sel.empty()) {
    errs.push_back({"spec.selector", "Required value", "FieldValueRequired"});
  } else if (sel.contains("matchLabels") && sel["matchLabels"].is_object()) {
    for (const auto& [k, v] : sel["matchLabels"].items()) {
      if (!labels.contains(k) || labels[k] != v) {
        errs.push_back({"spec.template.metadata.labels",
                        "Invalid value: " + labels.dump() + ": `selector` does not match template `labels`",
                        "FieldValueInvalid"});
        break;
      }
    }
  }
  const json pod = tmpl.contains("spec") && tmpl["spec"].is_object() ? tmpl["spec"] : json::object();
  if (!nonEmptyArray(pod, "containers")) {
    errs.push_back({"spec.template.spec.containers", "Required value", "FieldValueRequired"});
    return;
  }
  for (size_t i = 0; i < pod["containers"].size(); ++i) {
    const json& c = pod["containers"][i];
    std::string p = "spec.template.spec.containers[" + std::to_string(i) + "]";
    if (!c.is_object() || str(c, "name").empty()) errs.push_back({p + ".name", "Required value", "FieldValueRequired"});
    if (!c.is_object() || str(c, "image").empty()) errs.push_back({p + ".image", "Required value", "FieldValueRequired"});
  }
}

// A Service other than ExternalName needs ports, each with a number in range.
void validateService(const json& spec, std::vector<FieldError>& errs) {
  if (str(spec, "type") == "ExternalName") return;
  if (!nonEmptyArray(spec, "ports")) {
    errs.push_back({"spec.ports", "Required value", "FieldValueRequired"});
    return;
  }
  for (size_t i = 0; i < spec["ports"].size(); ++i) {
    const json& port = spec["ports"][i];
    std::string p = "spec.ports[" + std::to_string(i) + "].port";
    auto number = port.is_object() ? port.find("port") : port.end();
    if (!port.is_object() || number == port.end()) {
      errs.push_back({p, "Required value", "FieldValueRequired"});
    } else if (!number->is_number_integer() || *number < 1 || *number > 65535) {
      errs.push_back({p, "Invalid value: " + number->dump() + ": must be between 1 and 65535, inclusive",
                      "FieldValueInvalid"});
    }
  }
}

// The validation a real server applies that clients of this project can trip over.
std::vector<FieldError> validate(const ResourceInfo& res, const json& obj) {
  std::vector<FieldError> errs;
  const json spec = obj.contains("spec") && obj["spec"].is_object() ? obj["spec"] : json::object();
  auto required = [&](const std::string& f) { errs.push_back({f, "Required value", "FieldValueRequired"}); };
  if (res.resource == "persistentvolumes") {
    if (!nonEmptyObject(spec, "capacity")) required("spec.capacity");
    if (!nonEmptyArray(spec, "accessModes")) required("spec.accessModes");
    static const char* kSources[] = {"hostPath", "local", "nfs", "csi", "iscsi", "fc", "rbd",
                                     "cephfs", "gcePersistentDisk", "awsElasticBlockStore",
                                     "azureDisk", "azureFile", "glusterfs", "flexVolume"};
    int sources = 0;
    for (const char* s : kSources) sources += spec.contains(s) ? 1 : 0;
    if (sources == 0) errs.push_back({"spec", "Required value: must specify a volume type", "FieldValueRequired"});
    if (sources > 1) errs.push_back({"spec", "Forbidden: may not specify more than 1 volume type", "FieldValueForbidden"});
    if (spec.contains("hostPath") && str(spec["hostPath"], "path").empty()) required("spec.hostPath.path");
  } else if (res.resource == "persistentvolumeclaims") {
    if (!nonEmptyArray(spec, "accessModes")) required("spec.accessModes");
    const json* req = nullptr;
    if (spec.contains("resources") && spec["resources"].is_object() &&
        spec["resources"].contains("requests")) {
      req = &spec["resources"]["requests"];
    }
    if (!req || !req->is_object() || !req->contains("storage")) required("spec.resources[storage]");
  } else if (res.resource == "pods") {
    if (!nonEmptyArray(spec, "containers")) {
      required("spec.containers");
    } else {
      for (size_t i = 0; i < spec["containers"].size(); ++i) {
        const json& c = spec["containers"][i];
        std::string p = "spec.containers[" + std::to_string(i) + "]";
        if (!c.is_object() || str(c, "name").empty()) required(p + ".name");
        if (!c.is_object() || str(c, "image").empty()) required(p + ".image");
      }
    }
  } else if (res.resource == "storageclasses") {
    if (str(obj, "provisioner").empty()) required("provisioner");
  } else if (res.resource == "roles" || res.resource == "clusterroles") {
    validateRules(res, obj, errs);
  } else if (res.resource == "rolebindings" || res.resource == "clusterrolebindings") {
    validateBinding(res, obj, errs);
  } else if (res.resource == "deployments") {
    validateDeployment(spec, errs);
  } else if (res.resource == "services") {
    validateService(spec, errs);
  } else if (res.resource == "events") {
    const json io = obj.contains("involvedObject") && obj["involvedObject"].is_object()
                        ? obj["involvedObject"] : json::object();
    std::string ns = str(metaOf(obj), "namespace");
    std::string ions = str(io, "namespace");
    if (ions.empty() ? ns != "default" && ns != "" : ions != ns) {
      errs.push_back({"involvedObject.namespace", "Invalid value: \"" + ions + "\": does not match event.namespace", "FieldValueInvalid"});
    }
  }
  return errs;
}

std::string defaultPullPolicy(const std::string& image) {
  auto slash = image.rfind('/');
  auto colon = image.rfind(':');
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  if (image.find('@') != std::string::npos) return "IfNotPresent";
  return !tagged || image.substr(colon + 1) == "latest" ? "Always" : "IfNotPresent";
}

// Create-time defaults of the real server's registry strategies.
void applyCreateDefaults(const ResourceInfo& res, json& obj) {
  if (res.resource == "pods") {
    json& spec = obj["spec"];
    if (!spec.contains("restartPolicy")) spec["restartPolicy"] = "Always";
    if (!spec.contains("dnsPolicy")) spec["dnsPolicy"] = "ClusterFirst";
    if (!spec.contains("schedulerName")) spec["schedulerName"] = "default-scheduler";
    if (!spec.contains("terminationGracePeriodSeconds")) spec["terminationGracePeriodSeconds"] = 30;
    if (!spec.contains("securityContext")) spec["securityContext"] = json::object();
    if (!spec.contains("enableServiceLinks")) spec["enableServiceLinks"] = true;
    for (auto& c : spec["containers"]) {
      if (!c.is_object()) continue;
      if (!c.contains("imagePullPolicy")) c["imagePullPolicy"] = defaultPullPolicy(str(c, "image"));
      if (!c.contains("terminationMessagePath")) c["terminationMessagePath"] = "/dev/termination-log";
      if (!c.contains("terminationMessagePolicy")) c["terminationMessagePolicy"] = "File";
      if (!c.contains("resources")) c["resources"] = json::object();
    }
    obj["status"] = {{"phase", "Pending"}, {"qosClass", "BestEffort"}};
  } else if (res.resource == "persistentvolumeclaims") {
    if (!obj["spec"].contains("volumeMode")) obj["spec"]["volumeMode"] = "Filesystem";
    obj["status"] = {{"phase", "Pending"}};
  } else if (res.resource == "persistentvolumes") {
    json& spec = obj["spec"];
    if (!spec.contains("persistentVolumeReclaimPolicy")) spec["persistentVolumeReclaimPolicy"] = "Retain";
    if (!spec.contains("volumeMode")) spec["volumeMode"] = "Filesystem";
    obj["status"] = {{"phase", "Pending"}};
  } else if (res.resource == "namespaces") {
    obj["spec"] = {{"finalizers", {"kubernetes"}}};
    obj["status"] = {{"phase", "Active"}};
    obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = obj["metadata"]["name"];
  } else if (res.resource == "storageclasses") {
    if (!obj.contains("reclaimPolicy")) obj["reclaimPolicy"] = "Delete";
    if (!obj.contains("volumeBindingMode")) obj["volumeBindingMode"] = "Immediate";
  }
}

EntryPtr makeEntry(json obj) {
  auto e = std::make_shared<Entry>();
  e->text = obj.dump();
  e->obj = std::move(obj);
  e->written = std::chrono::steady_clock::now();
  return e;
}

}  // namespace

const std::vector<ResourceInfo>& allResources() {
  static const std::vector<ResourceInfo> resources = makeResources();
  return resources;
}

const ResourceInfo* findResource(const std::string& nameOrKind) {
  std::string l = lower(nameOrKind);
  for (const auto& r : allResources()) {
    if (r.resource == l || lower(r.kind) == l || r.singular == l) return &r;
    for (const auto& s : r.shortNames) {
      if (s == l) return &r;
    }
  }
  return nullptr;
}

const ResourceInfo* findResource(const std::string& group, const std::string& plural) {
  for (const auto& r : allResources()) {
    if (r.group == group && r.resource == plural) return &r;
  }
  return nullptr;
}

json Status::toJson() const {
  json j = {{"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", json::object()},
            {"status", code >= 200 && code < 300 ? "Success" : "Failure"},
            {"message", message}, {"reason", reason}, {"code", code}};
  if (!details.empty()) j["details"] = details;
  if (reason.empty()) j.erase("reason");
  return j;
}

Status Status::badRequest(const std::string& message) {
  return {400, "BadRequest", message, json::object(), ""};
}

Status Status::notFound(const ResourceInfo& res, const std::string& name) {
  json d = {{"name", name}, {"kind", res.resource}};
  if (!res.group.empty()) d["group"] = res.group;
  std::string qual = res.group.empty() ? res.resource : res.resource + "." + res.group;
  return {404, "NotFound", qual + " \"" + name + "\" not found", d, ""};
}

Status Status::alreadyExists(const ResourceInfo& res, const std::string& name) {
  json d = {{"name", name}, {"kind", res.resource}};
  if (!res.group.empty()) d["group"] = res.group;
  std::string qual = res.group.empty() ? res.resource : res.resource + "." + res.group;
  return {409, "AlreadyExists", qual + " \"" + name + "\" already exists", d, ""};
}

Status Status::conflict(const ResourceInfo& res, const std::string& name) {
  json d = {{"name", name}, {"kind", res.resource}};
  if (!res.group.empty()) d["group"] = res.group;
  std::string qual = res.group.empty() ? res.resource : res.resource + "." + res.group;
  return {409, "Conflict",
          "Operation cannot be fulfilled on " + qual + " \"" + name +
              "\": the object has been modified; please apply your changes to the latest "
              "version and try again",
          d, ""};
}

Status Status::invalid(const ResourceInfo& res, const std::string& name, const std::string& field,
                       const std::string& detail) {
  return invalidStatus(res, name, {{field, detail, "FieldValueInvalid"}});
}

Status Status::gone(const std::string& message) {
  return {410, "Expired", message, json::object(), ""};
}

Status Status::forbidden(const ResourceInfo& res, const std::string& subresource, const std::string& ns,
                         const std::string& name, const std::string& user, const std::string& verb,
                         const std::string& reason) {
  std::string qual = res.group.empty() ? res.resource : res.resource + "." + res.group;
  std::string subject = name.empty() ? qual : qual + " \"" + name + "\"";
  std::string scope = ns.empty() ? "at the cluster scope" : "in the namespace \"" + ns + "\"";
  std::string resName = subresource.empty() ? res.resource : res.resource + "/" + subresource;
  Status s{403, "Forbidden",
           subject + " is forbidden: User \"" + user + "\" cannot " + verb + " resource \"" + resName +
               "\" in API group \"" + res.group + "\" " + scope + (reason.empty() ? "" : ": " + reason),
           json{{"kind", res.resource}}, ""};
  if (!name.empty()) s.details["name"] = name;
  if (!res.group.empty()) s.details["group"] = res.group;
  return s;
}

Status Status::pathNotFound() {
  return {404, "NotFound", "the server could not find the requested resource", json::object(), ""};
}

std::string withKind(const ResourceInfo& res, const std::string& text) {
  std::string out = "{\"apiVersion\":\"" + res.apiVersion() + "\",\"kind\":\"" + res.kind + "\"";
  if (text.size() > 2) out += ",";
  out.append(text, 1, std::string::npos);
  return out;
}

json withKindJson(const ResourceInfo& res, const json& obj) {
  json j = obj;
  j["apiVersion"] = res.apiVersion();
  j["kind"] = res.kind;
  return j;
}

const char* toString(EventType type) {
  switch (type) {
    case EventType::kAdded: return "ADDED";
    case EventType::kModified: return "MODIFIED";
    case EventType::kDeleted: return "DELETED";
  }
  return "";
}

std::string nowRfc3339() { return timeAfter(0); }

Store::Store(const StoreOptions& options) : options_(options), rng_(options.seed) {}

std::string Store::keyOf(const ResourceInfo& res, const std::string& ns, const std::string& name) {
  return res.namespaced ? ns + "/" + name : name;
}

Store::Bucket& Store::bucket(const ResourceInfo& res) { return buckets_[res.resource]; }

const Store::Bucket* Store::bucketIfAny(const ResourceInfo& res) const {
  auto it = buckets_.find(res.resource);
  return it == buckets_.end() ? nullptr : &it->second;
}

std::string Store::randomSuffixLocked(size_t n) {
  std::string s;
  std::uniform_int_distribution<size_t> d(0, sizeof(kNameChars) - 2);
  for (size_t i = 0; i < n; ++i) s += kNameChars[d(rng_)];
  return s;
}

std::string Store::newUidLocked() {
  uint64_t a = rng_(), b = rng_();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffff),
                static_cast<unsigned long long>(a & 0xffff),
                static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string Store::randomSuffix(size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return randomSuffixLocked(n);
}

std::string Store::newUid() {
  std::lock_guard<std::mutex> l(mu_);
  return newUidLocked();
}

double Store::uniform() {
  std::lock_guard<std::mutex> l(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

uint64_t Store::randomIndex(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
}

void Store::recordLocked(const ResourceInfo& res, EventType type, EntryPtr obj, EntryPtr old) {
  history_.push_back({rv_, &res, type, std::move(obj), std::move(old)});
  while (history_.size() > options_.maxHistory) {
    compactedRv_ = history_.front().rv;
    history_.pop_front();
  }
  changed_.notify_all();
}

EntryPtr Store::storeLocked(const ResourceInfo& res, const std::string& key, json obj,
                            EventType type, EntryPtr old) {
  ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  EntryPtr e = makeEntry(std::move(obj));
  bucket(res)[key] = e;
  recordLocked(res, type, e, std::move(old));
  return e;
}

void Store::eraseLocked(const ResourceInfo& res, const std::string& key, EntryPtr old) {
  ++rv_;
  json last = old->obj;
  last["metadata"]["resourceVersion"] = std::to_string(rv_);
  bucket(res).erase(key);
  recordLocked(res, EventType::kDeleted, makeEntry(std::move(last)), std::move(old));
}

Result<EntryPtr> Store::get(const ResourceInfo& res, const std::string& ns,
                            const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  const Bucket* b = bucketIfAny(res);
  if (b) {
    auto it = b->find(keyOf(res, ns, name));
    if (it != b->end()) return {{}, it->second};
  }
  return {Status::notFound(res, name), nullptr};
}

Result<ListPage> Store::list(const ResourceInfo& res, const ListOptions& opt) {
  Result<ListPage> r;
  std::string start;
  uint64_t tokenRv = 0;
  if (!opt.continueToken.empty()) {
    std::string decoded;
    json tok;
    if (base64Decode(opt.continueToken, decoded)) tok = json::parse(decoded, nullptr, false);
    if (!tok.is_object() || !tok.contains("rv") || !tok["rv"].is_number_unsigned() ||
        !tok.contains("start") || !tok["start"].is_string()) {
      r.status = Status::badRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
      return r;
    }
    tokenRv = tok["rv"].get<uint64_t>();
    start = tok["start"].get<std::string>();
  }
  std::string prefix = res.namespaced && !opt.ns.empty() ? opt.ns + "/" : "";
  std::lock_guard<std::mutex> l(mu_);
  if (!opt.continueToken.empty() && tokenRv < compactedRv_) {
    r.status = Status::gone(
        "The provided continue parameter is too old to display a consistent list result. You "
        "can start a new list without the continue parameter, or use the continue token in this "
        "response to retrieve the remainder of the results. Continuing with the provided token "
        "results in an inconsistent list - objects that were created, modified, or deleted "
        "between the time the first chunk was returned and now may show up in the list.");
    return r;
  }
  r.value.rv = opt.continueToken.empty() ? rv_ : tokenRv;
  const Bucket* b = bucketIfAny(res);
  if (!b) return r;
  auto it = b->lower_bound(std::max(start, prefix));
  std::string lastKey;
  for (; it != b->end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    const json& obj = it->second->obj;
    if (!opt.labels.empty() && !opt.labels.matches(metaOf(obj).value("labels", json()))) continue;
    if (!opt.fields.empty() && !opt.fields.matches(obj)) continue;
    if (opt.limit > 0 && r.value.items.size() == opt.limit) {
      json tok = {{"v", "meta.k8s.io/v1"}, {"rv", r.value.rv}, {"start", lastKey + std::string(1, '\0')}};
      r.value.continueToken = base64Encode(tok.dump());
      break;
    }
    r.value.items.push_back(it->second);
    lastKey = it->first;
  }
  return r;
}

Status Store::checkNamespaceLocked(const ResourceInfo& res, const std::string& ns) {
  if (!res.namespaced) return {};
  const ResourceInfo& nsRes = *findResource("namespaces");
  Bucket& b = bucket(nsRes);
  auto it = b.find(ns);
  if (it == b.end()) {
    if (!options_.autoCreateNamespaces || !isDnsLabel(ns)) return Status::notFound(nsRes, ns);
    auto created = createLocked(nsRes, "", json{{"metadata", {{"name", ns}}}});
    return created.status;
  }
  if (metaOf(it->second->obj).contains("deletionTimestamp")) {
    return {403, "Forbidden",
            res.resource + " \"\" is forbidden: unable to create new content in namespace " + ns +
                " because it is being terminated",
            json{{"kind", res.resource}}, ""};
  }
  return {};
}

Result<EntryPtr> Store::create(const ResourceInfo& res, const std::string& ns, json obj) {
  std::lock_guard<std::mutex> l(mu_);
  return createLocked(res, ns, std::move(obj));
}

Result<EntryPtr> Store::createLocked(const ResourceInfo& res, const std::string& ns, json obj) {
  if (!obj.is_object()) return {Status::badRequest("the body of the request was in an unknown format"), nullptr};
  if (obj.contains("kind") && obj["kind"] != res.kind) {
    return {Status::badRequest("the kind of the object (" + obj["kind"].dump() +
                               ") does not match the kind of the endpoint (" + res.kind + ")"), nullptr};
  }
  if (obj.contains("apiVersion") && obj["apiVersion"] != res.apiVersion()) {
    return {Status::badRequest("the API version in the data (" + obj["apiVersion"].dump() +
                               ") does not match the expected API version (" + res.apiVersion() + ")"), nullptr};
  }
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  if (res.namespaced) {
    std::string bodyNs = str(meta, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return {Status::badRequest("the namespace of the provided object does not match the namespace sent on the request"), nullptr};
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = str(meta, "name");
  std::string generateName = str(meta, "generateName");
  if (name.empty() && generateName.empty()) {
    return {invalidStatus(res, "", {{"metadata.name", "Required value: name or generateName is required", "FieldValueRequired"}}), nullptr};
  }
  Status nsStatus = checkNamespaceLocked(res, ns);
  if (!nsStatus.ok()) return {nsStatus, nullptr};
  Bucket& b = bucket(res);
  if (name.empty()) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      name = generateName + randomSuffixLocked(5);
      if (!b.count(keyOf(res, ns, name))) break;
    }
    meta["name"] = name;
  }
  if (!isDnsSubdomain(name)) {
    return {invalidStatus(res, name, {{"metadata.name",
        "Invalid value: \"" + name + "\": a lowercase RFC 1123 subdomain must consist of lower "
        "case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric "
        "character (e.g. 'example.com', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')", "FieldValueInvalid"}}), nullptr};
  }
  std::string key = keyOf(res, ns, name);
  if (b.count(key)) return {Status::alreadyExists(res, name), nullptr};
  auto errs = validate(res, obj);
  if (!errs.empty()) return {invalidStatus(res, name, errs), nullptr};

  meta.erase("resourceVersion");
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = newUidLocked();
  meta["creationTimestamp"] = nowRfc3339();
  if (res.resource == "pods" || res.resource == "persistentvolumeclaims" ||
      res.resource == "persistentvolumes" || res.resource == "namespaces" ||
      res.resource == "storageclasses") {
    applyCreateDefaults(res, obj);
  }
  if (res.resource == "persistentvolumeclaims") {
    json& spec = obj["spec"];
    bool hasClass = spec.contains("storageClassName") ||
                    metaOf(obj).value("annotations", json::object()).contains("volume.beta.kubernetes.io/storage-class");
    if (!hasClass) {
      const ResourceInfo& sc = *findResource("storageclasses");
      for (const auto& [k, e] : bucket(sc)) {
        json ann = metaOf(e->obj).value("annotations", json::object());
        if (ann.value("storageclass.kubernetes.io/is-default-class", "") == "true") {
          spec["storageClassName"] = k;
          break;
        }
      }
    }
    if (options_.protectionFinalizers) addFinalizer(obj, kPvcProtection);
  }
  if (res.resource == "persistentvolumes" && options_.protectionFinalizers) {
    addFinalizer(obj, kPvProtection);
  }
  return {{}, storeLocked(res, key, std::move(obj), EventType::kAdded, nullptr)};
}

Result<EntryPtr> Store::update(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, json obj, bool statusOnly) {
  std::lock_guard<std::mutex> l(mu_);
  return updateLocked(res, ns, name, std::move(obj), statusOnly);
}

Result<EntryPtr> Store::mutate(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, const std::function<Status(json&)>& fn,
                               bool statusOnly) {
  std::lock_guard<std::mutex> l(mu_);
  const Bucket* b = bucketIfAny(res);
  auto it = b ? b->find(keyOf(res, ns, name)) : Bucket::const_iterator();
  if (!b || it == b->end()) return {Status::notFound(res, name), nullptr};
  json copy = it->second->obj;
  Status s = fn(copy);
  if (!s.ok()) return {s, nullptr};
  return updateLocked(res, ns, name, std::move(copy), statusOnly);
}

Result<EntryPtr> Store::updateLocked(const ResourceInfo& res, const std::string& ns,
                                     const std::string& name, json obj, bool statusOnly) {
  if (!obj.is_object()) return {Status::badRequest("the body of the request was in an unknown format"), nullptr};
  if (obj.contains("kind") && obj["kind"] != res.kind) {
    return {Status::badRequest("the kind of the object (" + obj["kind"].dump() +
                               ") does not match the kind of the endpoint (" + res.kind + ")"), nullptr};
  }
  obj.erase("kind");
  obj.erase("apiVersion");
  if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
  json& meta = obj["metadata"];
  std::string bodyName = str(meta, "name");
  if (bodyName.empty()) {
    meta["name"] = name;
  } else if (bodyName != name) {
    return {Status::badRequest("the name of the object (" + bodyName +
                               ") does not match the name on the URL (" + name + ")"), nullptr};
  }
  if (res.namespaced) {
    std::string bodyNs = str(meta, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return {Status::badRequest("the namespace of the provided object does not match the namespace sent on the request"), nullptr};
    }
    meta["namespace"] = ns;
  }
  std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  if (it == b.end()) {
    if (!res.createOnUpdate || statusOnly) return {Status::notFound(res, name), nullptr};
    meta.erase("resourceVersion");
    return createLocked(res, ns, std::move(obj));
  }
  EntryPtr old = it->second;
  const json& oldMeta = metaOf(old->obj);
  std::string bodyRv = str(meta, "resourceVersion");
  if (!bodyRv.empty() && bodyRv != str(oldMeta, "resourceVersion")) {
    return {Status::conflict(res, name), nullptr};
  }
  std::string bodyUid = str(meta, "uid");
  if (!bodyUid.empty() && bodyUid != str(oldMeta, "uid")) {
    Status s = Status::conflict(res, name);
    s.message = "Operation cannot be fulfilled on " + res.resource + " \"" + name +
                "\": Precondition failed: UID in precondition: " + bodyUid +
                ", UID in object meta: " + str(oldMeta, "uid");
    return {s, nullptr};
  }
  json next;
  if (statusOnly) {
    next = old->obj;
    if (obj.contains("status")) {
      next["status"] = obj["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(obj);
    json& nm = next["metadata"];
    for (const char* f : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      if (oldMeta.contains(f)) {
        nm[f] = oldMeta[f];
      } else {
        nm.erase(f);
      }
    }
    if (res.hasStatus) {
      if (old->obj.contains("status")) {
        next["status"] = old->obj["status"];
      } else {
        next.erase("status");
      }
    }
    auto errs = validate(res, next);
    // A binding's role is fixed: granting another role takes a new binding.
    if ((res.resource == "rolebindings" || res.resource == "clusterrolebindings") &&
        next.value("roleRef", json()) != old->obj.value("roleRef", json())) {
      errs.push_back({"roleRef", "Invalid value: " + next.value("roleRef", json()).dump() + ": cannot change roleRef",
                      "FieldValueInvalid"});
    }
    if (!errs.empty()) return {invalidStatus(res, name, errs), nullptr};
  }
  next["metadata"]["resourceVersion"] = oldMeta.value("resourceVersion", "");
  if (metaOf(next).contains("deletionTimestamp") && !hasFinalizers(next)) {
    eraseLocked(res, key, old);
    return {{}, history_.empty() ? old : history_.back().obj};
  }
  if (next == old->obj) return {{}, old};
  return {{}, storeLocked(res, key, std::move(next), EventType::kModified, old)};
}

Result<EntryPtr> Store::remove(const ResourceInfo& res, const std::string& ns,
                               const std::string& name, std::optional<int64_t> grace,
                               const std::optional<std::string>& preconditionUid,
                               const std::optional<std::string>& preconditionRv, bool* deleted) {
  *deleted = false;
  std::lock_guard<std::mutex> l(mu_);
  std::string key = keyOf(res, ns, name);
  Bucket& b = bucket(res);
  auto it = b.find(key);
  if (it == b.end()) return {Status::notFound(res, name), nullptr};
  EntryPtr old = it->second;
  const json& meta = metaOf(old->obj);
  auto precondition = [&](const char* what, const std::string& want, const std::string& have) {
    Status s = Status::conflict(res, name);
    s.message = "Operation cannot be fulfilled on " + res.resource + " \"" + name +
                "\": Precondition failed: " + what + " in precondition: " + want + ", " + what +
                " in object meta: " + have;
    return Result<EntryPtr>{s, nullptr};
  };
  if (preconditionUid && *preconditionUid != str(meta, "uid")) {
    return precondition("UID", *preconditionUid, str(meta, "uid"));
  }
  if (preconditionRv && *preconditionRv != str(meta, "resourceVersion")) {
    return precondition("ResourceVersion", *preconditionRv, str(meta, "resourceVersion"));
  }
  int64_t graceSeconds = 0;
  if (res.resource == "pods") {
    const json& spec = old->obj.value("spec", json::object());
    graceSeconds = grace.value_or(spec.value("terminationGracePeriodSeconds", int64_t{30}));
    std::string phase = old->obj.value("status", json::object()).value("phase", "");
    if (str(spec, "nodeName").empty() || phase == "Succeeded" || phase == "Failed") graceSeconds = 0;
    // A grace period is at most a year: the deletion time must stay a valid date, and a client's
    // absurd number must not overflow the arithmetic.
    graceSeconds = std::clamp<int64_t>(graceSeconds, 0, 365LL * 24 * 3600);
  }
  bool finalizers = hasFinalizers(old->obj);
  if (graceSeconds > 0 || finalizers) {
    bool marked = meta.contains("deletionTimestamp");
    int64_t prevGrace = meta.value("deletionGracePeriodSeconds", int64_t{-1});
    if (marked && (graceSeconds == 0 ? prevGrace == 0 : prevGrace <= graceSeconds)) {
      if (graceSeconds == 0 && !finalizers) {
        eraseLocked(res, key, old);
        *deleted = true;
        return {{}, history_.back().obj};
      }
      return {{}, old};
    }
    if (graceSeconds == 0 && !finalizers) {
      eraseLocked(res, key, old);
      *deleted = true;
      return {{}, history_.back().obj};
    }
    json next = old->obj;
    next["metadata"]["deletionTimestamp"] = timeAfter(graceSeconds);
    next["metadata"]["deletionGracePeriodSeconds"] = graceSeconds;
    return {{}, storeLocked(res, key, std::move(next), EventType::kModified, old)};
  }
  eraseLocked(res, key, old);
  *deleted = true;
  return {{}, history_.back().obj};
}

uint64_t Store::currentRv() const {
  std::lock_guard<std::mutex> l(mu_);
  return rv_;
}

uint64_t Store::compactedRv() const {
  std::lock_guard<std::mutex> l(mu_);
  return compactedRv_;
}

uint64_t Store::compact() {
  std::lock_guard<std::mutex> l(mu_);
  compactedRv_ = rv_;
  history_.clear();
  changed_.notify_all();
  return compactedRv_;
}

bool Store::eventsSince(uint64_t sinceRv, std::vector<ChangeEvent>& out, size_t max) const {
  std::lock_guard<std::mutex> l(mu_);
  if (sinceRv < compactedRv_) return false;
  auto it = std::upper_bound(history_.begin(), history_.end(), sinceRv,
                             [](uint64_t rv, const ChangeEvent& e) { return rv < e.rv; });
  for (; it != history_.end() && out.size() < max; ++it) out.push_back(*it);
  return true;
}

void Store::waitForChange(uint64_t rv, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> l(mu_);
  if (rv_ > rv) return;
  changed_.wait_until(l, deadline);
}

void Store::notifyAll() const {
  std::lock_guard<std::mutex> l(mu_);
  changed_.notify_all();
}

std::vector<EntryPtr> Store::snapshot(const ResourceInfo& res, uint64_t* rv) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<EntryPtr> out;
  if (rv) *rv = rv_;
  if (const Bucket* b = bucketIfAny(res)) {
    out.reserve(b->size());
    for (const auto& [k, e] : *b) out.push_back(e);
  }
  return out;
}

}  // namespace dirsmith::simulator
