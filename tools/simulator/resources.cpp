// The kinds the simulator serves, Status errors in the server's words, and the JSON helpers the
// store's files share.
#include <algorithm>
#include <ctime>

#include "tools/simulator/store_internal.h"

namespace dirsmith::simulator {
namespace {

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
  // Stored only: the kubelets read image pull secrets from here.
  r.push_back({"", "v1", "secrets", "Secret", "secret", true, false, false, {}, {"type"}});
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

}  // namespace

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

std::string timeAfter(int64_t seconds, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now) + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

EntryPtr makeEntry(json obj) {
  auto e = std::make_shared<Entry>();
  e->text = obj.dump();
  e->obj = std::move(obj);
  e->written = std::chrono::steady_clock::now();
  return e;
}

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

std::string nowRfc3339() { return timeAfter(0, std::chrono::system_clock::now()); }

}  // namespace dirsmith::simulator
